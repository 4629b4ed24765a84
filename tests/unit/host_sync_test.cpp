// The Linux events and waits, the named objects and the console's signal and key input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/fake/fake_system.h"
#include "host/host.h"
#include "host/linux_console.h"

namespace {

// Exercises the Linux events and waits, the named objects on disk, signals arriving as console
// input, and the terminal key decoder. An event can be armed with a descriptor and a hook: a wait
// polls the descriptor and runs the hook when it is ready, and the hook signals the event once its
// operation is done. A signalled event stays so until it is reset. The named object tests keep
// their files under a temporary directory.
std::int64_t mono_ms() {
  timespec ts{};
  // The monotonic clock isn't moved by changes to the system time, so the elapsed times measured
  // with it hold.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Goes to linux_host() directly, so the real Linux waits are under test even where a fake system
// is installed.
host::Sync& S() { return *host::linux_host().sync; }

// An event fed by a pipe: tests write to fds[1], and the hook reads from fds[0]. The pipe is
// non-blocking, so a hook call that finds no data returns instead of hanging the wait.
struct pipe_source {
  int fds[2] = {-1, -1};
  host::Handle ev;
  int calls = 0;
  std::string got;
  pipe_source() {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ev = S().event_create(false);
  }
  // Disarms before closing, so no wait can poll a closed descriptor or call the hook with a
  // destroyed object. One test has already disarmed the event by then, so a second disarm must do
  // no harm.
  ~pipe_source() {
    host::linux_event_disarm(ev);
    S().close(ev);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Completes a read when data is there; "would block" leaves the event unsignalled.
  static void hook(void* ctx, short) {
    auto* p = static_cast<pipe_source*>(ctx);
    ++p->calls;
    char buf[64];
    const ssize_t r = ::read(p->fds[0], buf, sizeof buf);
    if (r > 0) {
      p->got.append(buf, static_cast<std::size_t>(r));
      S().set(p->ev);
    }
  }
};

}  // namespace

TEST(LinuxSync, LowestSignalledIndexAndManualReset) {
  host::Handle h[4];
  for (auto& x : h) x = S().event_create(false);
  S().set(h[3]);
  S().set(h[1]);
  // Events 3 and 1 are set in that order, but the lowest index wins, not the first one set.
  EXPECT_EQ(S().wait_any(h, 4, 1000), 1);
  EXPECT_EQ(S().wait_any(h, 4, 1000), 1);   // manual reset: still signalled
  S().reset(h[1]);
  EXPECT_EQ(S().wait_any(h, 4, 0), 3);
  EXPECT_TRUE(S().signalled(h[3]));
  S().reset(h[3]);
  EXPECT_FALSE(S().signalled(h[3]));
  // Created already signalled, so a wait of zero time succeeds without a set.
  host::Handle initial = S().event_create(true);
  EXPECT_EQ(S().wait_one(initial, 0), 0);
  for (auto& x : h) S().close(x);
  S().close(initial);
  EXPECT_FALSE(S().set(h[0]));               // closed handle
  EXPECT_EQ(host::last_error(), host::ERR_INVALID_HANDLE);
}

TEST(LinuxSync, TimeoutAndFailures) {
  host::Handle h[2] = {S().event_create(false), S().event_create(false)};
  const std::int64_t t0 = mono_ms();
  EXPECT_EQ(S().wait_any(h, 2, 60), host::kWaitTimeout);
  // Five milliseconds of slack, because mono_ms() cuts both readings down to whole milliseconds.
  EXPECT_GE(mono_ms() - t0, 55);
  EXPECT_EQ(S().wait_any(h, 2, 0), host::kWaitTimeout);
  EXPECT_EQ(S().wait_any(h, 0, 10), host::kWaitTimeout);   // an empty set just sleeps

  // One handle over the limit. The same valid event is repeated, so the count is the reason for
  // the refusal.
  std::vector<host::Handle> many(static_cast<std::size_t>(host::max_wait_handles()) + 1, h[0]);
  EXPECT_EQ(S().wait_any(many.data(), static_cast<int>(many.size()), 0), host::kWaitFailed);
  EXPECT_EQ(host::last_error(), host::ERR_INVALID_PARAMETER);
  host::Handle bad{9999};
  // An unknown handle makes the wait fail; it is not treated as an event that never fires.
  EXPECT_EQ(S().wait_any(&bad, 1, 0), host::kWaitFailed);
  S().close(h[0]);
  S().close(h[1]);
}

TEST(LinuxSync, ArmedSourceCompletesThroughItsHook) {
  pipe_source p;
  host::linux_event_arm(p.ev, p.fds[0], POLLIN, &pipe_source::hook, &p);
  host::Handle other = S().event_create(false);
  host::Handle set[2] = {other, p.ev};

  // Nothing to read: the wait times out and the hook is never asked.
  EXPECT_EQ(S().wait_any(set, 2, 30), host::kWaitTimeout);
  EXPECT_EQ(p.calls, 0);

  ASSERT_EQ(::write(p.fds[1], "abc", 3), 3);
  EXPECT_EQ(S().wait_any(set, 2, 1000), 1);
  EXPECT_EQ(p.got, "abc");
  // Signalled stays signalled until the owner resets it; the source is not polled again.
  EXPECT_EQ(S().wait_any(set, 2, 0), 1);
  // The second wait found the event already signalled and returned without running the hook again.
  EXPECT_EQ(p.calls, 1);
  S().reset(p.ev);

  // A zero-time wait looks at the sources and runs the hook; the event test then sees it.
  ASSERT_EQ(::write(p.fds[1], "d", 1), 1);
  EXPECT_EQ(S().wait_any(&p.ev, 1, 0), 0);
  EXPECT_TRUE(S().signalled(p.ev));
  EXPECT_EQ(p.got, "abcd");
  S().reset(p.ev);

  // A disarmed event no longer watches the descriptor.
  host::linux_event_disarm(p.ev);
  // The byte stays unread in the pipe, so the descriptor is ready, yet the wait must time out.
  ASSERT_EQ(::write(p.fds[1], "e", 1), 1);
  EXPECT_EQ(S().wait_any(set, 2, 20), host::kWaitTimeout);
  EXPECT_EQ(p.got, "abcd");
  S().close(other);
}

TEST(LinuxSync, LevelTriggeredReadinessWithoutCompletionDoesNotSpin) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  struct counter {
    int calls = 0;
  } c;
  host::Handle ev = S().event_create(false);
  // Always writable, and the hook never completes anything.
  host::linux_event_arm(ev, sv[0], POLLOUT, [](void* ctx, short) { ++static_cast<counter*>(ctx)->calls; }, &c);
  const std::int64_t t0 = mono_ms();
  // A hook that signals nothing must not end the wait early: it has to last the full 200 ms
  // although the socket is writable throughout.
  EXPECT_EQ(S().wait_any(&ev, 1, 200), host::kWaitTimeout);
  EXPECT_GE(mono_ms() - t0, 190);
  EXPECT_GE(c.calls, 1);
  EXPECT_LE(c.calls, 20);   // a spinning wait would call it hundreds of thousands of times
  host::linux_event_disarm(ev);
  S().close(ev);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(LinuxSync, HookSignalledDuringWaitReturnsLowestReadyIndex) {
  pipe_source a, b;
  host::linux_event_arm(a.ev, a.fds[0], POLLIN, &pipe_source::hook, &a);
  host::linux_event_arm(b.ev, b.fds[0], POLLIN, &pipe_source::hook, &b);
  ASSERT_EQ(::write(b.fds[1], "b", 1), 1);
  ASSERT_EQ(::write(a.fds[1], "a", 1), 1);
  host::Handle set[2] = {b.ev, a.ev};
  // Both pipes hold data, so the answer depends on position in the set and not on which byte was
  // written first.
  EXPECT_EQ(S().wait_any(set, 2, 1000), 0);
  host::Handle rev[2] = {a.ev, b.ev};
  // The event of b is already signalled at index 1. A result of 0 therefore needs the hook of a to
  // have run, either in the first wait or in this one.
  EXPECT_EQ(S().wait_any(rev, 2, 1000), 0);
}

TEST(LinuxSync, AnEventThatIsAlwaysReadyDoesNotStarveTheSources) {
  pipe_source p;
  host::linux_event_arm(p.ev, p.fds[0], POLLIN, &pipe_source::hook, &p);
  host::Handle busy = S().event_create(true);   // completes at once on every pass
  host::Handle set[2] = {busy, p.ev};
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  int waits = 0;
  // The limit of 100 ends the loop if the pipe is never looked at, so starvation fails the test
  // instead of hanging it.
  while (!S().signalled(p.ev) && waits < 100) {
    // Index 0 is returned on each pass because the busy event is never reset; the pipe's
    // completion shows only through signalled().
    EXPECT_EQ(S().wait_any(set, 2, 1000), 0);
    ++waits;
  }
  EXPECT_TRUE(S().signalled(p.ev));
  EXPECT_LE(waits, 8);   // the other sources are looked at every few quick waits
  EXPECT_EQ(p.got, "x");
  S().close(busy);
}

TEST(LinuxSync, OperationThatWouldBlockWatchesAgainAndAReusedDescriptorIsWatched) {
  // Unlike pipe_source, this hook disarms its own event when it finishes, as a one-off operation
  // would.
  struct op_source {
    int fds[2] = {-1, -1};
    host::Handle ev;
    int calls = 0;
    bool skip_first = true;   // the first report ends in "would block"
    static void hook(void* ctx, short) {
      auto* o = static_cast<op_source*>(ctx);
      ++o->calls;
      // The first call returns without reading, so the byte is still there and the descriptor must
      // be watched again for the wait to complete.
      if (o->skip_first) {
        o->skip_first = false;
        return;
      }
      char c;
      if (::read(o->fds[0], &c, 1) == 1) {
        host::linux_event_disarm(o->ev);
        S().set(o->ev);
      }
    }
  };
  // The kernel gives out the lowest free descriptor numbers. State left over from the first round
  // under the same number would make the second wait miss its byte.
  for (int round = 0; round < 2; ++round) {   // the second round gets the same descriptor numbers
    op_source o;
    ASSERT_EQ(::pipe2(o.fds, O_NONBLOCK | O_CLOEXEC), 0);
    o.ev = S().event_create(false);
    host::linux_event_arm(o.ev, o.fds[0], POLLIN, &op_source::hook, &o, true);
    ASSERT_EQ(::write(o.fds[1], "y", 1), 1);
    EXPECT_EQ(S().wait_any(&o.ev, 1, 1000), 0) << "round " << round;
    // One call that skipped and one that read the byte.
    EXPECT_EQ(o.calls, 2);
    S().close(o.ev);
    ::close(o.fds[0]);
    ::close(o.fds[1]);
  }
}

// Points SystemRoot of a fake system at a fresh directory, so the named objects are created there
// and removed afterwards.
class NamedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelmar-sync-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    sys.envs["SystemRoot"] = root;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string root;
  // Must be declared before scoped, which holds its address: members are built in this order and
  // destroyed in reverse.
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
};

TEST_F(NamedObjects, ExitEventIsAnOwnerOnlyFifo) {
  host::Handle a = S().named_event("kelmar_exit", false);
  ASSERT_TRUE(a.valid());
  struct ::stat st{};
  ASSERT_EQ(::stat((root + "/objects/event.kelmar_exit").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The mask keeps the permission bits alone; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(S().signalled(a));

  // Another holder (as another process would) sets it; both see it until a reset.
  host::Handle b = S().named_event("kelmar_exit", false);
  ASSERT_TRUE(S().set(b));
  // Set twice on purpose: the single reset below must clear both, since an event is a state and
  // not a count.
  ASSERT_TRUE(S().set(b));
  EXPECT_TRUE(S().signalled(a));
  EXPECT_EQ(S().wait_any(&a, 1, 1000), 0);
  EXPECT_TRUE(S().signalled(a));
  S().reset(a);
  // Reset through one handle, checked through the other: the state belongs to the name, not to the
  // handle.
  EXPECT_FALSE(S().signalled(b));
  S().close(b);
  S().close(a);

  // The second argument is the initial state, so this new event is signalled from the start.
  host::Handle c = S().named_event("started_set", true);
  EXPECT_TRUE(S().signalled(c));
  S().close(c);
}

TEST_F(NamedObjects, SemaphoreIsALockFile) {
  host::Handle a = S().named_semaphore("kelmar_netcmd", 1, 1);
  host::Handle b = S().named_semaphore("kelmar_netcmd", 1, 1);
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(b.valid());
  struct ::stat st{};
  ASSERT_EQ(::stat((root + "/objects/semaphore.kelmar_netcmd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(S().wait_one(a, 0), 0);
  // Both handles are in one process, yet the second has to wait, so the lock is held per handle
  // and not per process.
  EXPECT_EQ(S().wait_one(b, 120), host::kWaitTimeout);
  EXPECT_TRUE(S().release(a));
  // Releasing what isn't held reports failure, so it can't free a lock that another handle has
  // since taken.
  EXPECT_FALSE(S().release(a));            // not held any more
  EXPECT_EQ(S().wait_one(b, 120), 0);
  EXPECT_TRUE(S().release(b));
  S().close(a);
  S().close(b);
}

TEST(LinuxConsole, PosixSignalsMakeTheInputReady) {
  host::Console* con = host::linux_host().con;
  ASSERT_NE(con, nullptr);
  host::Handle in = con->input();
  // Takes out signals left from earlier, so that the next check starts with an empty input.
  while (con->posix_signal() != 0) {
  }
  EXPECT_EQ(S().wait_any(&in, 1, 0), host::kWaitTimeout);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);   // blocked: it waits in the signalfd
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(S().wait_any(&in, 1, 1000), 0);
  std::vector<int> got;
  for (int s; (s = con->posix_signal()) != 0;) got.push_back(s);
  // Two pending signals need not come out in the order they were sent, so the list is sorted
  // before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{SIGHUP, SIGUSR2}));
  // Once the last signal has been read the input is quiet again, with no explicit reset.
  EXPECT_FALSE(S().signalled(in));
}

TEST(ConsoleKeys, DecodesTerminalSequences) {
  // consumed is the number of bytes used up. An unfinished sequence stays for the next call: "z"
  // followed by a lone escape uses 1 byte. The bytes C3 A9 make the single key 0xE9. The overlong
  // sequence is skipped whole, 2 + 40 + 1 bytes, and with the "q" that makes 44.
  struct {
    const char* name;
    std::string bytes;
    std::size_t consumed;
    std::vector<host::Key> keys;
  } cases[] = {
      {"ss3_f1", "\x1bOP", 3, {{true, 0x3B, 0, 0}}},
      {"ss3_f4", "\x1bOS", 3, {{true, 0x3E, 0, 0}}},
      {"csi_f2", "\x1b[12~", 5, {{true, 0x3C, 0, 0}}},
      {"linux_f3", "\x1b[[C", 4, {{true, 0x3D, 0, 0}}},
      {"alt_f1_xterm", "\x1b[1;3P", 6, {{true, 0x3B, 0, host::CON_LEFT_ALT}}},
      {"ctrl_f4_csi", "\x1b[14;5~", 7, {{true, 0x3E, 0, 0}}},
      {"alt_char", "\x1bx", 2, {{true, 0, 'x', host::CON_LEFT_ALT}}},
      {"utf8", "a\xc3\xa9", 3, {{true, 0, 'a', 0}, {true, 0, 0xE9, 0}}},
      {"arrow_skipped", "\x1b[A" "b", 4, {{true, 0, 'b', 0}}},
      {"incomplete_esc", "z\x1b", 1, {{true, 0, 'z', 0}}},
      {"incomplete_csi", "\x1b[1", 0, {}},
      {"incomplete_utf8", "\xe2\x82", 0, {}},
      {"invalid_utf8", "\xff", 1, {{true, 0, 0xFFFD, 0}}},
      {"overlong_csi_dropped", "\x1b[" + std::string(40, '>') + "~q", 44, {{true, 0, 'q', 0}}},
  };
  for (const auto& c : cases) {
    host::Key out[8];
    // Starts at -1, so a case without keys passes only if the decoder writes the 0 itself.
    int n = -1;
    const std::size_t used = host::console_decode_keys(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                                       c.bytes.size(), out, 8, &n);
    EXPECT_EQ(used, c.consumed) << c.name;
    ASSERT_EQ(n, static_cast<int>(c.keys.size())) << c.name;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].scan, c.keys[i].scan) << c.name;
      EXPECT_EQ(out[i].ch, c.keys[i].ch) << c.name;
      EXPECT_EQ(out[i].ctrl, c.keys[i].ctrl) << c.name;
      EXPECT_TRUE(out[i].down) << c.name;
    }
  }
  // The output bound stops decoding without losing input.
  host::Key one[1];
  int n = 0;
  // With room for one key, one byte is used and "b" is left for the next call.
  EXPECT_EQ(host::console_decode_keys(reinterpret_cast<const std::uint8_t*>("ab"), 2, one, 1, &n), 1u);
  EXPECT_EQ(n, 1);
}
