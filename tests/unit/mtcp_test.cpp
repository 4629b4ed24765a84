/*
 * Tests the decisions of the TCP server's event loop: which action follows a step, which events a
 * quick wait asks for, and what its result means. These are plain functions and are checked by
 * tables. The remaining tests create a server state on fake system, sync and network layers, to
 * check how its size is fitted to the event limit and how a closed instance is taken out of it.
 */
#include "server/mtcp.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "host/fake/fake_net.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"
#include "server/multi.h"
#include "transport/socket.h"
#include "tunnel/forward.h"

using namespace kelmar;

namespace {

// Installs the fakes for each test and resets the error state before and after it. Member order
// matters: sync takes a pointer to sys, and scoped comes last, so the host is released before the
// fakes it refers to are destroyed.
class TcpLoop : public ::testing::Test {
 protected:
  void SetUp() override { error_reset(); }
  void TearDown() override { error_reset(); }
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeNet net;
  host::ScopedHost scoped{&sys, &sync, &net};
};

}  // namespace

TEST(TcpActions, NamesFollowTheValueTable) {
  // The index in this list is the action's number, so inserting or reordering actions requires the
  // same change here. Numbers on either side of the range give a question mark.
  const char* names[] = {"TA_UNDEF", "TA_SOCKET_READ", "TA_SOCKET_READ_RESIDUAL", "TA_SOCKET_WRITE",
                         "TA_SOCKET_WRITE_READY", "TA_SOCKET_WRITE_DEFERRED", "TA_TUN_READ", "TA_TUN_WRITE",
                         "TA_INITIAL", "TA_TIMEOUT", "TA_TUN_WRITE_TIMEOUT"};
  for (int v = 0; v <= 10; ++v) EXPECT_STREQ(tcp_action_name(v), names[v]) << v;
  EXPECT_STREQ(tcp_action_name(-1), "?");
  EXPECT_STREQ(tcp_action_name(11), "?");
  EXPECT_EQ(TA_TUN_WRITE_TIMEOUT, 10);
}

TEST(TcpActions, PostStepChoosesFromWhatWaits) {
  // A waiting adapter write wins even when everything waits. A residual read needs an instance to
  // read from, but a link write is chosen with or without one.
  struct {
    bool instance, residual, to_adapter, to_link;
    int next;
  } cases[] = {
      {true, false, false, false, TA_UNDEF},
      {true, true, false, false, TA_SOCKET_READ_RESIDUAL},
      {false, true, false, false, TA_UNDEF},   // the top context has no stream
      {true, false, true, false, TA_TUN_WRITE},
      {true, true, true, true, TA_TUN_WRITE},   // the adapter goes first
      {true, false, false, true, TA_SOCKET_WRITE},
      {false, false, false, true, TA_SOCKET_WRITE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tcp_post_decide(c.instance, c.residual, c.to_adapter, c.to_link), c.next)
        << c.instance << c.residual << c.to_adapter << c.to_link;
}

TEST(TcpActions, QuickWaitFlagsAndOutcomes) {
  // A timeout on a socket write defers it, and one on an adapter write gives its own timeout
  // action, while a socket read simply ends undefined. A socket write also watches the adapter:
  // TUN_READ sets adapter_input but does not count as the write being ready, so on its own it
  // still gives the deferred action.
  struct {
    int action;
    unsigned flags;
    unsigned status;
    int next;
    bool adapter_input;
  } cases[] = {
      {TA_SOCKET_READ, want_read_link, SOCKET_READ, TA_SOCKET_READ, false},
      {TA_SOCKET_READ, want_read_link, ES_TIMEOUT, TA_UNDEF, false},
      {TA_SOCKET_WRITE, want_to_link | want_read_adapter_force, SOCKET_WRITE, TA_SOCKET_WRITE, false},
      {TA_SOCKET_WRITE, want_to_link | want_read_adapter_force, ES_TIMEOUT, TA_SOCKET_WRITE_DEFERRED, false},
      {TA_SOCKET_WRITE, want_to_link | want_read_adapter_force, SOCKET_WRITE | TUN_READ, TA_SOCKET_WRITE, true},
      {TA_SOCKET_WRITE, want_to_link | want_read_adapter_force, TUN_READ, TA_SOCKET_WRITE_DEFERRED, true},
      {TA_TUN_READ, want_read_adapter, TUN_READ, TA_TUN_READ, false},
      {TA_TUN_READ, want_read_adapter, SOCKET_READ, TA_UNDEF, false},
      {TA_TUN_WRITE, want_to_adapter, TUN_WRITE, TA_TUN_WRITE, false},
      {TA_TUN_WRITE, want_to_adapter, ES_TIMEOUT, TA_TUN_WRITE_TIMEOUT, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcp_wait_flags(c.action), c.flags) << tcp_action_name(c.action);
    // Starts as false in each case, so that a true from an earlier row cannot carry over.
    bool input = false;
    EXPECT_EQ(tcp_wait_outcome(c.action, c.status, &input), c.next) << tcp_action_name(c.action) << " " << c.status;
    EXPECT_EQ(input, c.adapter_input) << tcp_action_name(c.action) << " " << c.status;
  }
}

TEST(TcpActionsDeathTest, QuickWaitRefusesOtherActions) {
  // Each death statement runs in a child process, so the fatal exit with code 1 does not end the
  // test run.
  EXPECT_EXIT((void)tcp_wait_flags(TA_TIMEOUT), ::testing::ExitedWithCode(1), "");
  bool input = false;
  EXPECT_EXIT((void)tcp_wait_outcome(TA_INITIAL, SOCKET_READ, &input), ::testing::ExitedWithCode(1), "");
}

TEST_F(TcpLoop, InitFollowsTheEventCapacity) {
  // The state needs four events beyond the clients: 1024 clients give 1028 and one client gives 5.
  // At the host limit there is no room for them, so the event count stays at the limit and the
  // clients drop by four.
  const int limit = host::max_wait_handles();
  struct {
    int configured, maxevents, max_clients;
  } cases[] = {
      {1024, 1028, 1024},
      {1, 5, 1},
      {limit, limit, limit - 4},   // the set lowers the capacity, the clients follow
  };
  for (const auto& c : cases) {
    tcp_state t;
    // The client count is passed in and written back, which is why each case uses its own copy.
    int m = c.configured;
    tcp_server_init(&t, &m);
    EXPECT_EQ(t.maxevents, c.maxevents) << c.configured;
    EXPECT_EQ(m, c.max_clients) << c.configured;
    EXPECT_EQ(static_cast<int>(t.results.size()), c.maxevents);
    tcp_server_free(&t);
  }
}

// A closed instance leaves the event set at once, and the wait results still to be
// handled are dropped: they may name it.
TEST_F(TcpLoop, ForgettingAnInstanceDropsItsEntryAndTheBatch) {
  tcp_state t;
  int m = 8;
  tcp_server_init(&t, &m);
  link_conn ls;
  ls.rw_handle = handle_pair{sync.event_create(false), sync.event_create(true)};
  client_instance a, b;
  a.context.c2.link_socket = &ls;
  b.context.c2.link_socket = nullptr;
  // Registers the instance by hand; the two fields set next record that registration and are what
  // the call under test must clear again.
  ASSERT_TRUE(wait_set_ctl(t.es, ls.rw_handle, EVENT_WRITE, &a));
  a.socket_set_called = true;
  a.tcp_rwflags = EVENT_WRITE;
  // The set may already hold entries of the server itself, so the test compares against this count
  // and not against zero.
  const int before = t.es->n_events;
  // Only the number of waiting results is set, since dropping the batch means bringing this count
  // to zero.
  t.n_results = 3;

  tcp_forget_instance(&t, &a);
  EXPECT_EQ(t.es->n_events, before - 1);
  EXPECT_EQ(t.n_results, 0);
  EXPECT_FALSE(a.socket_set_called);
  EXPECT_EQ(a.tcp_rwflags, 0u);

  // Never registered: nothing to remove, the batch still ends.
  t.n_results = 2;
  tcp_forget_instance(&t, &b);
  EXPECT_EQ(t.es->n_events, before - 1);
  EXPECT_EQ(t.n_results, 0);
  // The socket is a local variable that the instance merely pointed to, so the link is cut before
  // the state is freed.
  a.context.c2.link_socket = nullptr;
  tcp_server_free(&t);
}
