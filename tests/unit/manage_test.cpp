// The console's line engine without a socket: input bytes to lines, the password
// prompt, query answers and the history ring.
#include "management/manage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/options.h"
#include "core/error.h"
#include "core/otime.h"

using namespace kelmar;

namespace {

// A console with no socket, no password and no open query, so a typed command is answered at once
// unless a test sets one up.
class ManagementConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_debug_level(0, false);
    m = mgmt_get();
    m->detached_engine = true;
    mgmt_connection_reset(m);
    m->password.clear();
    m->query_mode = 0;
    m->answer_user.clear();
    m->answer_pass.clear();
    m->answer_defined = false;
    m->out.clear();
    m->out_bytes = 0;
  }
  void TearDown() override { mgmt_free(); }

  // Feeds text; returns the queued output lines (without CR LF) and clears them.
  std::vector<std::string> type(const std::string& text) {
    // Requires the whole input to be consumed, so this helper does not suit text cut short by a
    // failed password.
    std::size_t used = 0;
    mgmt_input(m, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &used);
    EXPECT_EQ(used, text.size());
    // Queue entries are joined before splitting, so a line spread over several entries comes out
    // whole; a tail without CR LF is returned as the last line.
    std::string all;
    for (const std::string& s : m->out) all += s;
    m->out.clear();
    m->out_bytes = 0;
    std::vector<std::string> lines;
    std::size_t pos = 0, e;
    while ((e = all.find("\r\n", pos)) != std::string::npos) {
      lines.push_back(all.substr(pos, e - pos));
      pos = e + 2;
    }
    if (pos < all.size()) lines.push_back(all.substr(pos));
    return lines;
  }
  std::string first(const std::string& text) {
    auto l = type(text);
    return l.empty() ? "" : l[0];
  }

  management* m = nullptr;
};

TEST_F(ManagementConsole, password_with_trailing_cr_matches_and_three_failures_halt) {
  m->password = "pw";
  EXPECT_EQ(type("pw\r\n"), (std::vector<std::string>{
                                "SUCCESS: password is correct",
                                ">INFO:Corvane Management Interface Version 1 -- type 'help' for more info"}));
  mgmt_connection_reset(m);
  for (int i = 1; i <= 3; ++i) {
    // A failure starts a delay during which input is not read; clearing it lets the next attempt
    // through. The third failure sets halt.
    m->backoff_until = 0;
    EXPECT_EQ(first("nope\n"), "ERROR: bad password");
    EXPECT_EQ(m->halt, i == 3);
  }
}

TEST_F(ManagementConsole, failed_password_stops_input_until_the_backoff_ends) {
  m->password = "pw";
  const std::string text = "bad\npw\n";
  std::size_t used = 0;
  mgmt_input(m, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &used);
  // Four bytes are the wrong password and its newline; the caller keeps the rest and has to offer
  // it again.
  EXPECT_EQ(used, 4u);   // "pw" waits for the delay
  EXPECT_EQ(m->backoff_until, mgmt_clock_us() + 1000000);
  EXPECT_TRUE(mgmt_backing_off(m));
  EXPECT_FALSE(m->password_ok);
}

TEST_F(ManagementConsole, overlong_line_is_dropped_whole_and_control_bytes_vanish) {
  // The 1500 bytes and their newline vanish without a reply, and the next line is read normally.
  EXPECT_EQ(type(std::string(1500, 'x') + "\nhold\n"), std::vector<std::string>{"SUCCESS: hold=0"});
  // The literal is split because the d would otherwise be read as part of the hex escape before
  // it. With the tab and the two control bytes gone, the line reads hold.
  EXPECT_EQ(first(std::string("ho\tl\x01\x7f" "d\r\n")), "SUCCESS: hold=0");
}

TEST_F(ManagementConsole, help_lists_every_command_in_order) {
  const std::vector<std::string> expect = {
      "Management Interface for KELMAR 2.0",
      "Commands:",
      "auth-retry t           : Auth failure retry mode (none,interact,nointeract).",
      "bytecount n            : Show bytes in/out, update every n secs (0=off).",
      "echo [on|off] [N|all]  : Like log, but only show messages in echo buffer.",
      "exit|quit              : Close management session.",
      "forget-passwords       : Forget passwords entered so far.",
      "help                   : Print this message.",
      "hold [on|off|release]  : Set/show hold flag to on/off state, or",
      "                         release current hold and start tunnel.",
      "kill cn                : Kill the client instance(s) having common name cn.",
      "kill IP:port           : Kill the client instance connecting from IP:port.",
      "load-stats             : Show global server load stats.",
      "log [on|off] [N|all]   : Turn on/off realtime log display",
      "                         + show last N lines or 'all' for entire history.",
      "mute [n]               : Set log mute level to n, or show level if n is absent.",
      "needok type action     : Enter confirmation for NEED-OK request of 'type',",
      "                         where action = 'ok' or 'cancel'.",
      "needstr type action    : Enter confirmation for NEED-STR request of 'type',",
      "                         where action is reply string.",
      "net                    : (Windows only) Show network info and routing table.",
      "password type p        : Enter password p for a queried Corvane password.",
      "remote type [host port] : Override remote directive, type=ACCEPT|MOD|SKIP.",
      "proxy type [host port flags] : Enter dynamic proxy server info.",
      "pid                    : Show process ID of the current Corvane process.",
      "pkcs11-id-count        : Get number of available PKCS#11 identities.",
      "pkcs11-id-get index    : Get PKCS#11 identity at index.",
      "client-auth CID KID    : Authenticate client-id/key-id CID/KID (MULTILINE)",
      "client-auth-nt CID KID : Authenticate client-id/key-id CID/KID",
      "client-deny CID KID R [CR] : Deny auth client-id/key-id CID/KID with log reason",
      "                             text R and optional client reason text CR",
      "client-kill CID [M]    : Kill client instance CID with message M (def=RESTART)",
      "env-filter [level]     : Set env-var filter level",
      "client-pf CID          : Define packet filter for client CID (MULTILINE)",
      "rsa-sig                : Enter an RSA signature in response to >RSA_SIGN challenge",
      "                         Enter signature base64 on subsequent lines followed by END",
      "signal s               : Send signal s to daemon,",
      "                         s = SIGHUP|SIGTERM|SIGUSR1|SIGUSR2.",
      "state [on|off] [N|all] : Like log, but show state history.",
      "status [n]             : Show current daemon status info using format #n.",
      "test n                 : Produce n lines of output for testing/debugging.",
      "username type u        : Enter username u for a queried Corvane username.",
      "verb [n]               : Set log verbosity level to n, or show if n is absent.",
      "version                : Show current version number.",
      "END",
  };
  EXPECT_EQ(type("help\n"), expect);
}

// A null want marks the reply whose process id varies, so just its start is compared.
TEST_F(ManagementConsole, parameter_counts) {
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"client-deny 1\n", "ERROR: the 'client-deny' command requires at least 3 parameters"},
      {"client-auth 1\n", "ERROR: the 'client-auth' command requires 2 parameters"},
      {"echo\n", "ERROR: the 'echo' command requires at least 1 parameter"},
      {"kill 1.2.3.4:70000\n", "ERROR: port number is out of range: 70000"},
      {"pid 1 2 3 4 5\n", nullptr},   // extra parameters are no error
      {"hold on off\n", "SUCCESS: hold flag set to ON"},
  };
  for (const auto& c : cases) {
    const std::string got = first(c.line);
    if (c.want)
      EXPECT_EQ(got, c.want) << c.line;
    else
      EXPECT_EQ(got.rfind("SUCCESS: pid=", 0), 0u) << got;
  }
}

TEST_F(ManagementConsole, query_answers_check_kind_and_type_and_complete) {
  m->query_mode = 1;
  m->query_type = "Auth";
  EXPECT_EQ(first("needok Auth ok\n"), "ERROR: no needok-confirmation is currently needed at this time");
  EXPECT_EQ(first("username Proxy u\n"), "ERROR: username of type 'Proxy' entered, but we need one of type 'Auth'");
  EXPECT_EQ(first("username Auth joe\n"), "SUCCESS: 'Auth' username entered, but not yet verified");
  // A username alone does not finish the query; the password does.
  EXPECT_FALSE(m->answer_defined);
  EXPECT_EQ(first("password Auth \"\"\n"), "SUCCESS: 'Auth' password entered, but not yet verified");
  EXPECT_TRUE(m->answer_defined);
  EXPECT_EQ(m->answer_pass, "[[BLANK]]");   // becomes an empty password on completion
}

TEST_F(ManagementConsole, history_replay_is_oldest_first_and_resize_keeps_the_newest) {
  for (int i = 0; i < 5; ++i) mgmt_echo(("line " + std::to_string(i)).c_str(), 0);
  auto replay = type("echo 3\n");
  ASSERT_EQ(replay.size(), 4u);
  EXPECT_NE(replay[0].find(",line 2"), std::string::npos);
  EXPECT_NE(replay[2].find(",line 4"), std::string::npos);
  EXPECT_EQ(replay[3], "END");
  mgmt_history_resize(&m->echo, 2);
  EXPECT_EQ(m->echo.size, 2);
  // Index 0 is the newest entry, the reverse of the replay order; an index past the end gives
  // null.
  EXPECT_EQ(mgmt_history_get(m->echo, 0)->text, "line 4");
  EXPECT_EQ(mgmt_history_get(m->echo, 1)->text, "line 3");
  EXPECT_EQ(mgmt_history_get(m->echo, 2), nullptr);
}


struct usage_exit {};

void capture_fn(void* arg, msg_flags, const char* text) {
  static_cast<std::vector<std::string>*>(arg)->emplace_back(text);
}

// The loopback rule for a console without a password: a password file that reads as
// empty (nothing, or only a line end) counts as none.
TEST(ManagementOptions, empty_password_file_counts_as_no_password) {
  char dir[] = "/tmp/kelmar-mgmt-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  std::ofstream(d + "/empty");
  std::ofstream(d + "/newline") << "\n";
  std::ofstream(d + "/crlf") << "\r\n";
  std::ofstream(d + "/pw") << "secret\n";
  struct row {
    const char* addr;
    const char* file;  // in the directory, or nullptr for none
    const char* error;  // the start of the refusal, or nullptr when accepted
  };
  const row rows[] = {
      {"127.0.0.1", nullptr, nullptr},
      {"127.0.0.1", "empty", nullptr},
      {"10.1.2.3", "pw", nullptr},
      {"tunnel", "pw", nullptr},
      {"10.1.2.3", "missing", nullptr},  // reported when the console opens
      {"10.1.2.3", nullptr, "--management on 10.1.2.3 needs a password file"},
      {"10.1.2.3", "empty", "--management on 10.1.2.3 needs a password, but the password file"},
      {"0.0.0.0", "newline", "--management on 0.0.0.0 needs a password, but the password file"},
      {"10.1.2.3", "crlf", "--management on 10.1.2.3 needs a password, but the password file"},
      {"tunnel", "empty", "--management on tunnel needs a password, but the password file"},
      {"tunnel", nullptr, "--management on tunnel needs a password file"},
  };
  std::vector<std::string> log;
  error_reset();
  set_virtual_output(capture_fn, &log);
  set_fatal_exit_hook([](int) { throw usage_exit(); });
  for (const row& r : rows) {
    option_set o;
    option_set_init(&o, true);
    const std::string path = r.file ? d + "/" + r.file : "";
    o.management_addr = r.addr;
    o.management_port = 7505;
    o.management_user_pass = r.file ? path.c_str() : nullptr;
    log.clear();
    std::string error;
    try {
      mgmt_check_options(o);
    } catch (const usage_exit&) {
      for (const std::string& l : log)
        if (l.find("--management") != std::string::npos) error = l;
      if (error.empty()) error = "?";
    }
    SCOPED_TRACE(std::string(r.addr) + " " + (r.file ? r.file : "(none)"));
    if (!r.error) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
    o.management_user_pass = nullptr;
    option_set_uninit(&o);
  }
  set_fatal_exit_hook(nullptr);
  set_virtual_output(nullptr, nullptr);
  for (const char* f : {"empty", "newline", "crlf", "pw"}) ::unlink((d + "/" + f).c_str());
  ::rmdir(dir);
}

}  // namespace
