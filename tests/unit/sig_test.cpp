/*
 * Checks how exit and restart signals are raised, recorded and acted on. Console keys, process
 * signals and a service's exit event are picked up by win32_signal_poll, which stores them in one
 * process-wide signal_record; throw_signal and register_signal write to that record directly.
 * process_signal then decides whether the main loop goes on, and the print, status and remap
 * helpers work on what is pending. Because the record and the signal source outlive a single test,
 * the fixture resets both before and after each one. Log output is captured as lines, so messages
 * can be compared exactly.
 */
#include "core/sig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/event.h"
#include "core/otime.h"
#include "core/win32.h"
#include "host/fake/fake_console.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"

using namespace kelmar;

namespace {

// Scan codes of the function keys. The same numbers are the character codes of ';', '<', '=' and
// '>', which the key table below makes use of.
constexpr std::uint16_t F1 = 0x3B, F2 = 0x3C, F3 = 0x3D, F4 = 0x3E;

struct captured {
  std::vector<std::string> lines;
};
// arg is the captured object handed to set_virtual_output. The text is copied into a string, so
// the caller's buffer may be reused afterwards.
void capture(void* arg, msg_flags, const char* text) { static_cast<captured*>(arg)->lines.push_back(text); }

// Fixture for tests that need the fake host. GoogleTest builds a new object for each test, but the
// signal record it points to is shared by the whole process.
class Signals : public ::testing::Test {
 protected:
  // The members are already constructed here, so the fakes are in place before the signal and time
  // functions are called.
  void SetUp() override {
    error_reset();
    set_virtual_output(capture, &out);
    signal_reset(process_signal_record());
    win32_signal_clear();
    window_title_clear();
    time_reset();
    update_time();
  }
  // The source is closed while the fake console still exists, and the capture is detached before
  // out is destroyed; otherwise a later message would be written through a dangling pointer.
  void TearDown() override {
    win32_signal_close();
    signal_reset(process_signal_record());
    set_virtual_output(nullptr, nullptr);
    error_reset();
  }
  // Matches whole lines only, so a message with extra text before or after it doesn't count.
  bool logged(const std::string& line) const {
    for (const auto& l : out.lines)
      if (l == line) return true;
    return false;
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : out.lines) n += l == line;
    return n;
  }
  // The order matters: sync refers to sys, con to sync, and scoped to all three. Destruction runs
  // the other way, so scoped goes before the fakes it points to.
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeConsole con{&sync};
  host::ScopedHost scoped{&sys, &sync, nullptr, &con};
  captured out;
  // The same record that throw_signal and the poll write to, so the tests can read results through
  // sr.
  signal_record* sr = process_signal_record();
};

}  // namespace

TEST(SignalTable, NamesAndDescriptions) {
  struct {
    const char* upper;
    const char* lower;
    int value;
  } table[] = {{"SIGINT", "sigint", 2}, {"SIGTERM", "sigterm", 15}, {"SIGHUP", "sighup", 1},
               {"SIGUSR1", "sigusr1", 10}, {"SIGUSR2", "sigusr2", 12}};
  for (const auto& t : table) {
    EXPECT_EQ(parse_signal(t.upper), t.value);
    EXPECT_EQ(parse_signal(t.lower), -1);   // only the upper-case names parse
    EXPECT_STREQ(signal_name(t.value, true), t.upper);
    EXPECT_STREQ(signal_name(t.value, false), t.lower);
  }
  EXPECT_EQ(parse_signal("SIGKILL"), -1);
  EXPECT_EQ(parse_signal(nullptr), -1);
  EXPECT_STREQ(signal_name(9, true), "UNKNOWN");
  // Without a text the description falls back to the lower-case name; with one, the text is
  // returned as it is.
  EXPECT_STREQ(signal_description(SIGNAL_TERM, nullptr), "sigterm");
  EXPECT_STREQ(signal_description(SIGNAL_TERM, "ping-exit"), "ping-exit");
}

TEST_F(Signals, PendingTermIsReplacedOnlyByHardSignals) {
  // From here the signal and the text can come from different calls: after the next line the
  // record holds SIGTERM together with "connection-reset".
  register_signal(sr, SIGNAL_TERM, "ping-exit");
  register_signal(sr, SIGNAL_USR1, "connection-reset");   // soft: SIGTERM stays
  EXPECT_EQ(sr->signal, SIGNAL_TERM);
  EXPECT_STREQ(sr->text, "connection-reset");             // the text is always stored
  throw_signal(SIGNAL_HUP);                               // hard: replaces it
  EXPECT_EQ(sr->signal, SIGNAL_HUP);
  EXPECT_TRUE(sr->hard);

  signal_reset(sr);
  EXPECT_EQ(sr->signal, 0);
  EXPECT_FALSE(sr->hard);
  EXPECT_EQ(sr->text, nullptr);
  register_signal(sr, SIGNAL_USR1, "tls-error");
  register_signal(sr, SIGNAL_HUP, "again");               // anything but SIGTERM is replaced
  EXPECT_EQ(sr->signal, SIGNAL_HUP);
  // A soft signal may replace the pending SIGHUP, as only SIGTERM resists soft ones. The record
  // also takes over the soft state.
  throw_signal_soft(SIGNAL_TERM, "management");
  EXPECT_EQ(sr->signal, SIGNAL_TERM);
  EXPECT_FALSE(sr->hard);
  EXPECT_STREQ(sr->text, "management");
}

TEST_F(Signals, PrintForms) {
  // The fields are signal, hard flag and text. A null text leaves the part after the comma empty,
  // and a null title is printed as "process". Other signal numbers and a null record give the
  // "Unknown signal" forms.
  signal_record r{SIGNAL_TERM, true, nullptr};
  print_signal(&r, nullptr, M_INFO);
  r = {SIGNAL_USR1, false, "ping-restart"};
  print_signal(&r, "client", M_INFO);
  r = {SIGNAL_HUP, true, nullptr};
  print_signal(&r, nullptr, M_INFO);
  r = {7, false, "x"};
  print_signal(&r, nullptr, M_INFO);
  print_signal(nullptr, nullptr, M_INFO);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"SIGTERM[hard,] received, process exiting",
                                                 "SIGUSR1[soft,ping-restart] received, client restarting",
                                                 "SIGHUP[hard,] received, process restarting",
                                                 "Unknown signal 7 [soft,x] received by process",
                                                 "Unknown signal received"}));
}

TEST_F(Signals, RestartStatusAndRemap) {
  std::vector<std::string> states;
  // Captures nothing, so it converts to a plain function pointer; the vector travels through arg.
  auto fn = [](void* arg, const char* state, const char* detail) {
    static_cast<std::vector<std::string>*>(arg)->push_back(std::string(state) + "," + detail);
  };
  signal_record r{SIGNAL_USR1, false, "ping-restart"};
  signal_restart_status(&r, fn, &states);
  r = {SIGNAL_TERM, true, nullptr};
  signal_restart_status(&r, fn, &states);
  r = {SIGNAL_USR2, true, nullptr};
  signal_restart_status(&r, fn, &states);
  // Three calls give two states, because SIGUSR2 neither restarts nor ends anything. With no text,
  // the detail is the upper-case signal name.
  EXPECT_EQ(states, (std::vector<std::string>{"RECONNECTING,ping-restart", "EXITING,SIGTERM"}));

  // Only a pending SIGUSR1 is remapped, and a remap value of 0 turns this off. SIGHUP therefore
  // stays SIGHUP even with SIGTERM as the target.
  struct {
    int pending, remap, want;
  } cases[] = {{SIGNAL_USR1, SIGNAL_HUP, SIGNAL_HUP}, {SIGNAL_USR1, SIGNAL_TERM, SIGNAL_TERM},
               {SIGNAL_USR1, 0, SIGNAL_USR1}, {SIGNAL_HUP, SIGNAL_TERM, SIGNAL_HUP}};
  for (const auto& c : cases) {
    signal_record x{c.pending, true, nullptr};
    remap_signal(&x, c.remap);
    EXPECT_EQ(x.signal, c.want);
  }
}

TEST_F(Signals, ProcessDecidesWhetherTheLoopEnds) {
  int stats = 0;
  signal_loop loop;
  loop.print_statistics = [](void* arg) { ++*static_cast<int*>(arg); };
  loop.arg = &stats;

  // True means the loop goes on. SIGUSR2 is used up by printing statistics, while the others stay
  // pending so that the code after the loop can see why it ended.
  struct {
    int sig;
    bool continues;
    int pending_after;
  } cases[] = {{SIGNAL_USR2, true, 0}, {SIGNAL_USR1, false, SIGNAL_USR1}, {SIGNAL_HUP, false, SIGNAL_HUP},
               {SIGNAL_TERM, false, SIGNAL_TERM}, {SIGNAL_INT, false, SIGNAL_INT}};
  for (const auto& c : cases) {
    signal_reset(sr);
    throw_signal(c.sig);
    EXPECT_EQ(process_signal(sr, loop), c.continues) << c.sig;
    EXPECT_EQ(sr->signal, c.pending_after) << c.sig;
  }
  // Only the SIGUSR2 row may print statistics.
  EXPECT_EQ(stats, 1);
}

TEST_F(Signals, ExplicitExitNotificationSendsOneMessagePerSecondThenExits) {
  con.console = true;
  // The source is opened so that its closing by process_signal can be observed further down.
  win32_signal_open(WSO_FORCE_CONSOLE, nullptr, false);
  ASSERT_TRUE(win32_signal_defined());
  exit_notify en;
  int coarse_resets = 0;
  signal_loop loop;
  loop.explicit_exit_notify = 3;
  loop.notify = &en;
  loop.reset_coarse_timers = [](void* arg) { ++*static_cast<int*>(arg); };
  loop.arg = &coarse_resets;

  // The first SIGTERM doesn't end the loop: it is cleared from the record, the notification is
  // started and the coarse timers are reset once.
  throw_signal(SIGNAL_TERM);
  EXPECT_TRUE(process_signal(sr, loop));
  EXPECT_TRUE(logged("SIGTERM received, sending exit notification to peer"));
  EXPECT_EQ(sr->signal, 0);
  EXPECT_EQ(coarse_resets, 1);
  EXPECT_FALSE(win32_signal_defined());          // the key cannot fire again
  EXPECT_TRUE(exit_notify_running(en));
  // Nor can a process signal: it stays queued while the source is closed.
  con.raise(10);
  con.raise(15);
  EXPECT_EQ(win32_signal_poll(), 0);
  EXPECT_EQ(sr->signal, 0);

  // Each round stands for one second. Three messages are due before SIGTERM is raised; the limit
  // of six rounds keeps the test finite if it never is.
  int messages = 0;
  for (int second = 0; second < 6 && sr->signal == 0; ++second) {
    // The timer has to lower this 10 s wait to at most 1 s, or the loop would sleep past the next
    // message.
    time_value wait{10, 0};
    if (exit_notify_timer(&en, sr, 3, &wait)) ++messages;
    EXPECT_LE(wait.sec, 1);
    sys.advance_ms(1000);
    update_time();
  }
  EXPECT_EQ(messages, 3);
  // This SIGTERM comes from the timer, not from the user, hence the soft form in the printed line.
  ASSERT_EQ(sr->signal, SIGNAL_TERM);
  EXPECT_STREQ(sr->text, "exit-with-notification");
  EXPECT_FALSE(periodic_timer_defined(en.timer));
  out.lines.clear();
  print_signal(sr, nullptr, M_INFO);
  EXPECT_TRUE(logged("SIGTERM[soft,exit-with-notification] received, process exiting"));

  // A SIGTERM during a running notification ends the loop.
  signal_reset(sr);
  throw_signal(SIGNAL_TERM);
  EXPECT_FALSE(process_signal(sr, loop));
}

TEST_F(Signals, ConsoleKeysRaiseHardSignals) {
  win32_signal_open(WSO_FORCE_CONSOLE, nullptr, false);
  ASSERT_EQ(win32_signal_source()->mode, WSO_MODE_CONSOLE);
  // Each key gives one code: the character if there is one, otherwise the scan code. With Alt and
  // a character, the scan code is moved up eight bits, so F1's 0x3B becomes 0x3B00 and no longer
  // matches.
  struct {
    const char* name;
    std::uint16_t scan;
    std::uint32_t ch;
    host::u32 ctrl;
    int want;
  } keys[] = {
      {"F1", F1, 0, 0, SIGNAL_USR1},
      {"F2", F2, 0, 0, SIGNAL_USR2},
      {"F3", F3, 0, 0, SIGNAL_HUP},
      {"F4", F4, 0, 0, SIGNAL_TERM},
      {"Alt+F1", F1, 0, host::CON_LEFT_ALT, SIGNAL_USR1},      // no character: scan code first
      {"RightAlt+F4", F4, 0, host::CON_RIGHT_ALT, SIGNAL_TERM},
      {"Alt+a", 0x1E, 'a', host::CON_LEFT_ALT, 0},             // 0x1E00: no signal key
      {"Alt+char_with_F1_scan", F1, ';', host::CON_LEFT_ALT, 0},   // 0x3B00
      {"char 'q'", 0x10, 'q', 0, 0},                           // the character, not the scan
      {"char '>'", 0x34, '>', 0, SIGNAL_TERM},                 // 0x3E: a character equal to F4's code
      {"Ctrl-C", 0x2E, 3, 0, 0},
  };
  for (const auto& k : keys) {
    // Needed because the poll doesn't read the console while a signal is pending; a leftover from
    // the previous row would hide this key.
    signal_reset(sr);
    con.press(k.scan, k.ch, k.ctrl);
    EXPECT_EQ(win32_signal_poll(), k.want) << k.name;
    EXPECT_EQ(sr->signal, k.want) << k.name;
    EXPECT_EQ(sr->hard, k.want != 0) << k.name;
  }
}

TEST_F(Signals, ConsolePollReadsUpToFirstKeyDownAndNotWhilePending) {
  win32_signal_open(WSO_FORCE_CONSOLE, nullptr, false);
  // This is the release of F4, so if key-up records counted, the first poll would return SIGTERM
  // instead of 0.
  con.release_key(F4);     // key-up records are skipped
  con.press(0x2D, 'x');
  con.press(F4);
  EXPECT_EQ(win32_signal_poll(), 0);           // 'x' consumed, F4 still queued
  EXPECT_EQ(con.queued_keys(), 1u);
  throw_signal_soft(SIGNAL_USR1, "x");
  EXPECT_EQ(win32_signal_poll(), SIGNAL_USR1); // pending: the console is not read
  EXPECT_EQ(con.queued_keys(), 1u);
  signal_reset(sr);
  EXPECT_EQ(win32_signal_poll(), SIGNAL_TERM);
  EXPECT_EQ(con.queued_keys(), 0u);
  // With the queue empty the input handle must be unsignalled, or a wait on it would return at
  // once with nothing to read.
  EXPECT_FALSE(sync.signalled(con.input()));
}

TEST_F(Signals, PosixSignalsArriveAsHardSignalsInEveryMode) {
  con.console = false;                         // standard input is not a terminal
  win32_signal_open(WSO_FORCE_CONSOLE, nullptr, false);
  // No console source exists in this case, yet the steps below still deliver a signal through the
  // wait set.
  EXPECT_FALSE(win32_signal_defined());
  int m = 4;
  wait_set* ws = wait_set_create(&m, EVENT_METHOD_FAST);
  // The shifted argument tags the event, which lets event_status_from report it as ES_SIGNAL after
  // the wait.
  win32_signal_event_set(ws, event_shift_arg(ES_SHIFT));
  ASSERT_EQ(ws->n_events, 1);
  // Raised before the wait, so the wait finds it ready and needn't run into its 5 s timeout.
  con.raise(15);
  wait_event_out outv[4];
  time_value tv{5, 0};
  ASSERT_EQ(wait_set_wait(ws, &tv, outv, 4), 1);
  EXPECT_EQ(event_status_from(outv, 1), ES_SIGNAL);
  EXPECT_EQ(win32_signal_poll(), SIGNAL_TERM);
  EXPECT_TRUE(sr->hard);
  EXPECT_FALSE(sync.signalled(con.input()));
  wait_set_free(ws);
}

TEST_F(Signals, ConsoleModeClearedAndRestored) {
  // Opening clears every console mode flag and closing must put this value back, or the shell
  // would be left without echo and line input.
  const host::u32 before = con.mode;
  win32_signal_open(WSO_FORCE_NONE, "unused", false);
  EXPECT_EQ(win32_signal_source()->mode, WSO_MODE_CONSOLE);   // a console wins over the event
  EXPECT_EQ(con.mode, 0u);
  win32_signal_close();
  EXPECT_EQ(con.mode, before);
  EXPECT_FALSE(win32_signal_defined());
}

TEST_F(Signals, ServiceExitEvent) {
  win32_signal_open(WSO_FORCE_SERVICE, "kelmar_exit", false);
  ASSERT_EQ(win32_signal_source()->mode, WSO_MODE_SERVICE);
  EXPECT_TRUE(con.mode_history.empty());        // the console is left alone
  EXPECT_EQ(win32_signal_poll(), 0);
  // Setting the event by name stands for another process doing so; the next poll turns it into a
  // hard SIGTERM.
  sync.set_named("kelmar_exit");                // a service controller sets it
  EXPECT_EQ(win32_signal_poll(), SIGNAL_TERM);
  EXPECT_TRUE(sr->hard);
  win32_signal_close();

  // A failed event creation isn't fatal: the source stays undefined and a note is logged.
  sync.fail_create = true;
  win32_signal_open(WSO_FORCE_SERVICE, "other", false);
  EXPECT_FALSE(win32_signal_defined());
  ASSERT_FALSE(out.lines.empty());
  // rfind with position 0 is a starts-with test, so the rest of the message may vary.
  EXPECT_EQ(out.lines.back().rfind("NOTE: CreateEvent 'other' failed", 0), 0u) << out.lines.back();
}

TEST_F(Signals, ServiceExitEventAlreadySignalledIsFatal) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the set_named call below takes effect there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches its pattern against the child's stderr, so the capture has to be removed
  // and errors sent there first.
  auto open_signalled = [&](const char* name, bool initial) {
    set_virtual_output(nullptr, nullptr);
    errors_to_stderr();
    win32_signal_open(WSO_FORCE_SERVICE, name, initial);
  };
  EXPECT_EXIT(open_signalled("kelmar_exit", true), ::testing::ExitedWithCode(1),
              "ERROR: Exit Event \\('kelmar_exit'\\) is signaled");
  sync.set_named("ev2");   // set by someone else before the start
  EXPECT_EXIT(open_signalled("ev2", false), ::testing::ExitedWithCode(1), "Exit Event \\('ev2'\\) is signaled");
}

TEST_F(Signals, WindowTitleAndPause) {
  // Saving has to come before the first generated title; the saved "shell" is what the restore
  // writes back at the end.
  window_title_save();
  window_title_generate("client.conf");
  window_title_generate(nullptr);
  window_title_restore();
  EXPECT_EQ(con.titles, (std::vector<std::string>{"[client.conf] KELMAR 2.0 F4:EXIT F1:USR1 F2:USR2 F3:HUP",
                                                  "[] KELMAR 2.0 F4:EXIT F1:USR1 F2:USR2 F3:HUP", "shell"}));

  win32_signal_open(WSO_FORCE_CONSOLE, nullptr, false);
  // The key is pressed only once the pause blocks. There is no second thread to do it, so without
  // this hook nothing would end the wait.
  sync.on_block = [&](host::u32) { con.press(0x1C, '\r'); };
  win32_pause();
  EXPECT_TRUE(logged("Press any key to continue..."));
  EXPECT_EQ(con.queued_keys(), 0u);
}

TEST_F(Signals, StatisticsReport) {
  traffic_counters c;
  c.tun_read_bytes = 1;
  c.tun_write_bytes = 2;
  c.link_read_bytes = 3;
  // 2^40 doesn't fit in 32 bits, so the expected 1099511627776 shows that counters are printed at
  // full width.
  c.link_write_bytes = 1ull << 40;
  c.link_read_bytes_auth = 5;
  // Holds two finished lines that the report splits at the newlines. They make up the total of 11:
  // title, time, five counters, these two, driver and END.
  c.compression = "pre-compress bytes,10\npost-compress bytes,7\n";
  c.driver_info = "vnt0 mode=tap";
  std::vector<std::string> lines;
  print_statistics(c, [](void* arg, const char* l) { static_cast<std::vector<std::string>*>(arg)->push_back(l); },
                   &lines);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Corvane STATISTICS");
  // The time in this line changes from run to run, so only its start is checked, and that it
  // carries no newline of its own.
  EXPECT_EQ(lines[1].rfind("Updated,", 0), 0u);
  EXPECT_EQ(lines[1].find('\n'), std::string::npos);
  const std::vector<std::string> rest(lines.begin() + 2, lines.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"TUN/TAP read bytes,1", "TUN/TAP write bytes,2", "TCP/UDP read bytes,3",
                                            "TCP/UDP write bytes,1099511627776", "Auth read bytes,5",
                                            "pre-compress bytes,10", "post-compress bytes,7",
                                            "VANTETH driver status,\"vnt0 mode=tap\"", "END"}));
  print_statistics_to_log(traffic_counters{});
  EXPECT_TRUE(logged("Corvane STATISTICS"));
  EXPECT_TRUE(logged("TUN/TAP read bytes,0"));
  // The first report went to the lines vector and not to the log, so exactly one END may be found
  // here.
  EXPECT_EQ(count("END"), 1);
}
