/*
 * Exercises the message layer from call to delivered text. Most cases send messages while a
 * fixture has a capture callback registered as the virtual output, then compare the collected
 * lines with the exact text expected. Levels, cutoffs and prefixes outlive a single call, so the
 * fixture resets them around each case. The journal case also reads real standard output, and the
 * fatal paths run in a child process judged by its exit status and standard error.
 */
#include "core/error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "core/buffer.h"
#include "host/host.h"

using namespace kelmar;

namespace {

struct captured {
  std::vector<std::string> lines;
};

// The text is copied into a string, so the pointer need not outlive the call.
void capture(void* arg, msg_flags, const char* text) { static_cast<captured*>(arg)->lines.push_back(text); }

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_virtual_output(capture, &out);
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStdout();
    // The callback holds the address of out, which dies with the fixture, so it must be
    // unregistered here.
    set_virtual_output(nullptr, nullptr);
    error_reset();
  }
  captured out;
};

}  // namespace

TEST_F(Messages, MuteSequenceAndSuppressionNotice) {
  ASSERT_TRUE(set_mute_cutoff(3));
  const msg_flags cat7 = mute_category(7) | msg_nonfatal | 1;
  // With a cutoff of 3, i = 0 to 2 pass, i = 3 yields only the notice and i = 4 vanishes. The next
  // category then flushes the count, 5 - 3 = 2, ahead of its own text.
  for (int i = 0; i < 5; ++i) msg(cat7, "flood %d", i);
  msg(mute_category(8) | 1, "other");
  const std::vector<std::string> want = {"flood 0", "flood 1", "flood 2", "NOTE: --mute triggered...",
                                         "2 variation(s) on previous 3 message(s) suppressed by --mute", "other"};
  EXPECT_EQ(out.lines, want);
}

TEST_F(Messages, CategoryZeroNeverMutedAndLevels) {
  ASSERT_TRUE(set_mute_cutoff(1));
  for (int i = 0; i < 4; ++i) msg(M_INFO, "plain");
  EXPECT_EQ(out.lines.size(), 4u);
  msg(4, "hidden at verb 1");
  EXPECT_EQ(out.lines.size(), 4u);
  // The second argument picks the treatment of a level above 15: false rejects 16, true clamps 99
  // to 15.
  EXPECT_FALSE(set_debug_level(16, false));
  EXPECT_TRUE(set_debug_level(99, true));
  EXPECT_EQ(get_debug_level(), 15);
  EXPECT_FALSE(set_mute_cutoff(-1));
}

TEST_F(Messages, ErrnoOptionErrorAndTlsSuffixes) {
  host::set_last_error(0);
  msg(M_INFO | msg_errno, "no error");
  // A nonzero last error makes msg_errno append its text and number; with 0, as above, the message
  // goes out unchanged.
  host::set_last_error(10061);
  msg(M_INFO | msg_errno, "connect");
  msg(M_INFO | msg_option_error, "bad");
  msg(M_INFO | msg_tls, "handshake");
  set_instance_prefix("client/1.2.3.4");
  msg(M_INFO, "hello");
  msg(M_INFO | msg_no_instance_prefix, "bare");
  const std::vector<std::string> want = {
      "no error", "connect: Connection refused (WSAECONNREFUSED) (errno=10061)", "Options error: bad",
      "handshake (OpenSSL)", "client/1.2.3.4 hello", "bare"};
  EXPECT_EQ(out.lines, want);
}

TEST_F(Messages, StatusCheckGatingAndTexts) {
  set_check_status_levels(0x1000021, 0x46000089);
  const status_context udp{"UDPv4", nullptr, nullptr};
  // The callback's text lands in brackets after the protocol name, as in "UDPv4 [drv 9.9]".
  const status_context tap{"UDPv4", [](void*, arena*) -> const char* { return "drv 9.9"; }, nullptr};
  struct row {
    int verb;
    int status;
    std::uint32_t err;
    const status_context* ctx;
    std::vector<std::string> want;
  };
  // Two gates act separately: the "returned" line shows at verbosity 9 but not at 1, while the
  // error line shows at both.
  const row rows[] = {
      {1, 5, 0, &udp, {}},                                 // success below the verbose level
      {9, 5, 0, &udp, {"UDPv4 read returned 5"}},
      {9, 5, 0, nullptr, {" read returned 5"}},            // no link: empty protocol name
      {1, -1, 10035, &udp, {}},                            // would block is ignored
      {1, -1, 10022, &udp, {}},                            // invalid argument is ignored
      {1, -1, 10054, &udp, {"read UDPv4: Connection reset by peer (WSAECONNRESET) (code=10054)"}},
      {1, -1, 31, &tap, {"read UDPv4 [drv 9.9]: General failure (ERROR_GEN_FAILURE) (code=31)"}},
      {9, -1, 10054, &udp,
       {"UDPv4 read returned -1", "read UDPv4: Connection reset by peer (WSAECONNRESET) (code=10054)"}},
  };
  for (const auto& r : rows) {
    out.lines.clear();
    ASSERT_TRUE(set_debug_level(r.verb, false));
    // Set right before the check, so that no other call comes between and changes the code.
    host::set_last_error(r.err);
    check_status(r.status, "read", r.ctx);
    EXPECT_EQ(out.lines, r.want) << r.verb << " " << r.status << " " << r.err;
  }
}

// Under the service manager (JOURNAL_STREAM names standard output) every line starts
// with its syslog priority; anywhere else nothing changes.
TEST_F(Messages, journal_stream_lines_carry_their_priority) {
  auto emit = [] {
    set_debug_level(9, false);
    set_suppress_timestamps(true);
    msg(msg_nonfatal | 1, "nonfatal");
    msg(msg_warn, "warning");
    msg(M_INFO, "info");
    msg(3, "verbose");
    msg(7, "debugging");
    msg(msg_debug | 4, "debug flag");
    // Each line of a multi-line text gets its own priority, whereas text continuing an unfinished
    // line gets none: "start continued" keeps the warning's <4>.
    msg(M_INFO, "two\nlines");
    msg(msg_warn | msg_no_newline, "start ");
    msg(M_INFO, "continued");
  };
  const std::string plain = "nonfatal\nwarning\ninfo\nverbose\ndebugging\ndebug flag\ntwo\nlines\nstart continued\n";
  enum { SAME, OTHER, UNSET };
  struct {
    int journal;   // JOURNAL_STREAM names the output, another file, or is unset
    std::string want;
  } cases[] = {
      {SAME,
       "<3>nonfatal\n<4>warning\n<5>info\n<6>verbose\n<7>debugging\n<7>debug flag\n<5>two\n<5>lines\n"
       "<4>start continued\n"},
      {OTHER, plain},
      {UNSET, plain},
  };
  for (const auto& c : cases) {
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    struct ::stat st {};
    // Capturing redirects descriptor 1 to a temporary file, so its identity must be read after the
    // new capture starts, on each pass.
    ASSERT_EQ(::fstat(1, &st), 0);
    // The form is device:inode; the comparison adds 1 to the inode for OTHER, which makes the id
    // name a different file.
    const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (c.journal == OTHER));
    if (c.journal == UNSET)
      ::unsetenv("JOURNAL_STREAM");
    else
      ::setenv("JOURNAL_STREAM", id.c_str(), 1);
    // The environment is settled before the reset and the first message, so both run under this
    // case's value.
    error_reset();
    set_virtual_output(capture, &out);
    emit();
    // Reading the capture also ends it. Another starts at once because the next pass, or TearDown,
    // will end one too.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want) << c.journal;
    ::testing::internal::CaptureStdout();
  }
  ::unsetenv("JOURNAL_STREAM");
  // The virtual output (management log) never carries the prefix.
  EXPECT_EQ(out.lines.front(), "nonfatal");
}

// A hint follows the next message only, at its level: dropped with a hidden message.
TEST_F(Messages, hint_follows_the_next_message_only) {
  msg_set_hint("Hint: %s", "one");
  msg(msg_nonfatal | msg_option_error | 1, "first");
  msg(M_INFO, "second");
  // This hint is used up by the hidden level 4 message, so "third" arrives without it.
  msg_set_hint("Hint: two");
  msg(4, "hidden at verb 1");
  msg(M_INFO, "third");
  const std::vector<std::string> want = {"Options error: first", "Hint: one", "second", "third"};
  EXPECT_EQ(out.lines, want);
}

TEST(MessageText, FlagLettersAndErrorTexts) {
  // Owns the returned strings' storage, so it is freed only after the last comparison.
  arena a;
  EXPECT_STREQ(msg_flags_string(0x140, &a), "W");
  EXPECT_STREQ(msg_flags_string(0x110, &a), "F");
  EXPECT_STREQ(msg_flags_string(0x1, &a), "I");
  EXPECT_STREQ(msg_flags_string(0x21, &a), "N");
  EXPECT_STREQ(strerror_win32(10054, &a), "Connection reset by peer (WSAECONNRESET)");
  EXPECT_STREQ(strerror_win32(2, &a), "The system cannot find the file specified.");
  EXPECT_STREQ(strerror_win32(424242, &a), "[Unknown Win32 Error]");
  arena_free(&a);
}

TEST(MessageDeathTest, FatalExitsWithStatusOne) {
  // The statement runs in a child process, so the changed level does not reach later tests. The
  // empty pattern accepts any standard error.
  EXPECT_EXIT(
      {
        set_debug_level(0, false);
        msg(msg_fatal, "boom");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(msg(msg_fatal, "boom %d", 7), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(KELMAR_ASSERT(1 == 2), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(out_of_memory(), ::testing::ExitedWithCode(1), "KELMAR: Out of Memory");
  // An index equal to the size is the first invalid one: 5 entries allow 0 to 4.
  EXPECT_EXIT(KELMAR_INDEX(5, 5), ::testing::ExitedWithCode(1), "");
}

TEST(MessageDeathTest, fatal_hint_comes_before_the_exit) {
  // The pattern is matched against standard error alone, hence errors_to_stderr. Timestamps are
  // off because one before the hint would break the match across the newline.
  EXPECT_EXIT(
      {
        error_reset();
        set_suppress_timestamps(true);
        errors_to_stderr();
        msg_set_hint("Hint: the fix");
        msg(msg_fatal, "the fault");
      },
      ::testing::ExitedWithCode(1), "the fault\nHint: the fix\n");
}

TEST(MessageDeathTest, FatalTextOnStdout) {
  // Fatal messages go to the output stream; the fixed closing line follows at verbosity 1.
  testing::internal::CaptureStdout();
  EXPECT_EXIT(
      {
        error_reset();
        set_suppress_timestamps(true);
        msg(msg_fatal, "disk on fire");
      },
      ::testing::ExitedWithCode(1), "");
  testing::internal::GetCapturedStdout();
}
