// The console's notifications about server clients, without a socket: the ENV blocks
// and their filter levels, the peer-information lines a client sent, and which events
// a client's record lets through.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/credentials.h"
#include "core/env_set.h"
#include "core/error.h"
#include "management/manage.h"

using namespace kelmar;

namespace {

// Global because the peer_info hook captures nothing and so cannot reach the fixture; it keeps its
// value from one test to the next.
std::string g_peer_info;

// A console with no socket and hooks that report two clients, plus one client record (id 42) and
// four environment entries, chosen so that the filter levels let different sets through.
class ManagementClients : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_debug_level(0, false);
    m = mgmt_get();
    m->detached_engine = true;
    mgmt_connection_reset(m);
    m->password.clear();
    // Emptied after the reset, so that lines() returns just what the test provokes.
    m->out.clear();
    m->out_bytes = 0;
    mgmt_hooks h;
    h.n_clients = [](void*) { return 2; };
    h.peer_info = [](void*, unsigned long) { return g_peer_info; };
    mgmt_set_hooks(h);
    m->loop_integrated = true;   // keep the output queued for the test to read
    env_set_set(&es, "common_name", "alice");
    env_set_set(&es, "X509_0_O", "Example");
    env_set_set(&es, "untrusted_ip", "192.0.2.7");
    env_set_set(&es, "config", "/etc/x.conf");
    mc.cid = 42;
  }
  void TearDown() override { mgmt_free(); }

  // Treats each queue entry as one line, strips its CR LF and empties the queue, so a call returns
  // what was queued since the last one. out_bytes is zeroed with out to keep the two in step.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string s : m->out) {
      if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0) s.resize(s.size() - 2);
      out.push_back(s);
    }
    m->out.clear();
    m->out_bytes = 0;
    return out;
  }

  management* m = nullptr;
  env_set es;
  mgmt_client mc;
};

TEST_F(ManagementClients, connect_block_carries_count_peer_info_and_environment) {
  // Two of the four lines reach the console: one has a space in its name and IV_PLAT a control
  // byte in its value, so both are dropped. The rest follow the client count, ahead of the
  // environment.
  g_peer_info = "IV_VER=2.0\nbad name=x\nIV_PLAT=win\x01\nIV_PROTO=2\n";
  mgmt_client_connect(&mc, 3, false, &es);
  EXPECT_EQ(lines(), (std::vector<std::string>{">CLIENT:CONNECT,42,3", ">CLIENT:ENV,n_clients=2",
                                               ">CLIENT:ENV,IV_VER=2.0", ">CLIENT:ENV,IV_PROTO=2",
                                               ">CLIENT:ENV,common_name=alice", ">CLIENT:ENV,X509_0_O=Example",
                                               ">CLIENT:ENV,untrusted_ip=192.0.2.7", ">CLIENT:ENV,config=/etc/x.conf",
                                               ">CLIENT:ENV,END"}));
  // A renegotiation, or any key of an established client, asks again as REAUTH.
  mgmt_client_connect(&mc, 4, true, &es);
  EXPECT_EQ(lines().front(), ">CLIENT:REAUTH,42,4");
}

TEST_F(ManagementClients, env_filter_levels) {
  const struct {
    int level;
    std::vector<std::string> env;
  } cases[] = {
      {1, {">CLIENT:ENV,X509_0_O=Example", ">CLIENT:ENV,untrusted_ip=192.0.2.7"}},
      {2, {">CLIENT:ENV,untrusted_ip=192.0.2.7"}},
      {3, {}},
  };
  for (const auto& c : cases) {
    m->env_filter = c.level;
    mgmt_client_established(&mc, &es);
    auto got = lines();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), ">CLIENT:ESTABLISHED,42");
    EXPECT_EQ(got.back(), ">CLIENT:ENV,END");
    std::vector<std::string> env;
    // Entry 0 is the event and entry 1 the client count, which is sent at each level tested; the
    // last is END. The ASSERT above makes sure these three exist.
    for (std::size_t i = 2; i + 1 < got.size(); ++i) env.push_back(got[i]);   // after n_clients
    EXPECT_EQ(env, c.env) << "level " << c.level;
  }
  EXPECT_FALSE(mgmt_env_filter_pass(2, "common_name=alice"));
  // The filter can split one certificate's fields: at level 2 the CN passes although the O in the
  // table above does not.
  EXPECT_TRUE(mgmt_env_filter_pass(2, "X509_0_CN=alice"));
}

TEST_F(ManagementClients, disconnect_and_address_only_for_an_announced_open_client) {
  mgmt_client_disconnect(&mc, &es);
  mgmt_client_address(&mc, "10.8.0.6", true);
  EXPECT_TRUE(lines().empty());
  mgmt_client_connect(&mc, 0, false, &es);
  (void)lines();
  mgmt_client_address(&mc, "10.8.0.6", true);
  EXPECT_EQ(lines(), std::vector<std::string>{">CLIENT:ADDRESS,42,10.8.0.6,1"});
  mgmt_client_disconnect(&mc, &es);
  EXPECT_EQ(lines().front(), ">CLIENT:DISCONNECT,42");
  mgmt_client_disconnect(&mc, &es);
  // A disconnected record stays closed: even a new connect on it reports nothing.
  mgmt_client_connect(&mc, 1, false, &es);
  mgmt_client_address(&mc, "10.8.0.6", true);
  EXPECT_TRUE(lines().empty());
}

TEST_F(ManagementClients, bytecount_per_client_follows_its_own_interval) {
  update_time();
  m->bytecount_interval = 5;
  // Exactly one interval ago is enough: with 5 seconds passed the first call reports and stamps
  // the record, which silences the second.
  mc.bytecount_last = static_cast<std::int32_t>(now) - 5;
  mgmt_bytecount_client(&mc, 100, 200);
  EXPECT_EQ(lines(), std::vector<std::string>{">BYTECOUNT_CLI:42,100,200"});
  mgmt_bytecount_client(&mc, 300, 400);   // the interval has not passed again
  EXPECT_TRUE(lines().empty());
}

TEST_F(ManagementClients, forget_passwords_purges_the_remembered_credentials) {
  credentials* auth = auth_credentials();
  auth->defined = true;
  std::snprintf(auth->username, sizeof auth->username, "%s", "joe");
  std::snprintf(auth->password, sizeof auth->password, "%s", "secret");
  const std::string line = "forget-passwords\n";
  // No password is set, so the command is taken at once; it clears the same credentials object
  // that auth points at.
  mgmt_input(m, reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), nullptr);
  EXPECT_EQ(lines(), std::vector<std::string>{"SUCCESS: Passwords were forgotten"});
  EXPECT_FALSE(auth->defined);
  EXPECT_EQ(std::string(auth->password), "");
}

}  // namespace
