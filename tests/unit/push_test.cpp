// Push and pull: the reply builder's splitting, the client's handling of reply parts
// (digest, continuation, permission mask), log masking, iroute pruning and the
// server-pushed RESTART/HALT signals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/env_set.h"
#include "tunnel/push.h"

using namespace kelmar;

namespace {

class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_debug_level(1, true);
    option_set_init(&c.options, true);
    c.es = env_set_new();
    c.sig = &sr;
    c.options.pull = true;
  }
  void TearDown() override {
    option_set_uninit(&c.options);
    env_set_free(c.es);
  }
  int handle(const std::string& text, option_class* found = nullptr) {
    option_class f = 0;
    return process_incoming_push_msg(&c, text.c_str(), c.options.pull, pull_permission_mask(&c), found ? found : &f);
  }
  tunnel_context c;
  signal_record sr;
};

TEST(PushBuild, empty_list_gives_a_bare_reply) {
  std::vector<std::string> parts;
  ASSERT_TRUE(push_reply_build(push_list{}, push_addrs{}, &parts));
  EXPECT_EQ(parts, std::vector<std::string>{"PUSH_REPLY"});
}

TEST(PushBuild, addresses_follow_the_entries) {
  option_set o;
  option_set_init(&o, true);
  ASSERT_TRUE(push_entry_add(&o, "route 10.8.0.1", 1));
  ASSERT_TRUE(push_entry_add(&o, "topology net30", 1));
  EXPECT_FALSE(push_entry_add(&o, "dhcp-option DNS 1.1.1.1,route 1.2.3.4", 1));
  push_addrs a;
  a.ipv4 = true;
  a.local = 0x0A080006;
  a.remote_netmask = 0x0A080005;
  std::vector<std::string> parts;
  ASSERT_TRUE(push_reply_build(o.push_entries, a, &parts));
  EXPECT_EQ(parts, std::vector<std::string>{"PUSH_REPLY,route 10.8.0.1,topology net30,ifconfig 10.8.0.6 10.8.0.5"});
  option_set_uninit(&o);
}

TEST(PushBuild, long_lists_split_with_continuation_and_stay_below_the_bundle_size) {
  option_set o;
  option_set_init(&o, true);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(push_entry_add(&o, ("route 10." + std::to_string(i) + ".0.0 255.255.0.0").c_str(), 1));
  push_addrs a;
  a.ipv4 = true;
  a.local = 0x0A080006;
  a.remote_netmask = 0x0A080005;
  std::vector<std::string> parts;
  ASSERT_TRUE(push_reply_build(o.push_entries, a, &parts));
  ASSERT_GE(parts.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LT(parts[i].size(), 1024u);
    const std::string tail = i + 1 < parts.size() ? ",push-continuation 2" : ",push-continuation 1";
    ASSERT_GE(parts[i].size(), tail.size());
    EXPECT_EQ(parts[i].substr(parts[i].size() - tail.size()), tail) << i;
    joined += parts[i];
  }
  for (int i = 0; i < 60; ++i)
    EXPECT_NE(joined.find(",route 10." + std::to_string(i) + ".0.0 255.255.0.0,"), std::string::npos) << i;
  EXPECT_NE(parts.back().find(",ifconfig 10.8.0.6 10.8.0.5,push-continuation 1"), std::string::npos);

  // An entry that alone does not fit fails the whole reply.
  push_reset(&o);
  ASSERT_TRUE(push_entry_add(&o, std::string(935, 'x').c_str(), 1));
  EXPECT_FALSE(push_reply_build(o.push_entries, a, &parts));
  option_set_uninit(&o);
}

TEST(PushMask, secrets_and_session_ids_are_cut_from_the_log) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"PUSH_REPLY,route 10.8.0.1,echo secret words,ping 10", "PUSH_REPLY,route 10.8.0.1,echo,ping 10"},
      {"PUSH_REPLY,auth-token SECRET123,ping 10", "PUSH_REPLY,auth-token,ping 10"},
      {"PUSH_REPLY,setenv SESS_ID_abc def", "PUSH_REPLY,setenv SESS_ID"},
      {"PUSH_REPLY,ping 10", "PUSH_REPLY,ping 10"},
  };
  for (const auto& t : cases) EXPECT_EQ(push_log_mask(t.in), t.out);
}

TEST_F(Push, reply_forms) {
  EXPECT_EQ(handle("PUSH_REPLY"), PUSH_MSG_REPLY);
  EXPECT_EQ(handle("PUSH_REPLYX"), PUSH_MSG_ERROR);
  EXPECT_EQ(handle("PUSH_REPLY;ping 10"), PUSH_MSG_ERROR);
  option_class found = 0;
  EXPECT_EQ(handle("PUSH_REPLY,ping 10,ping-restart 60,ifconfig 10.8.0.6 10.8.0.5", &found), PUSH_MSG_REPLY);
  EXPECT_EQ(c.options.ping_send_timeout, 10);
  EXPECT_STREQ(c.options.ifconfig_local, "10.8.0.6");
  EXPECT_TRUE(found & OPTCLASS_TIMERS);
  EXPECT_TRUE(found & OPTCLASS_ADAPTER);
  EXPECT_TRUE(md5_digest_defined(c.c2.pulled_options_digest));
}

TEST_F(Push, split_reply_digest_equals_over_all_parts_and_differs_from_one_part) {
  EXPECT_EQ(handle("PUSH_REPLY,ping 10,push-continuation 2"), PUSH_MSG_CONTINUATION);
  EXPECT_FALSE(md5_digest_defined(c.c2.pulled_options_digest));
  EXPECT_EQ(handle("PUSH_REPLY,ping-restart 60,push-continuation 1"), PUSH_MSG_REPLY);
  const md5_digest split = c.c2.pulled_options_digest;
  EXPECT_EQ(c.options.ping_send_timeout, 10);
  EXPECT_EQ(c.options.ping_rec_timeout, 60);

  // The same reply again gives the same digest; a different one does not.
  c.c2.pre_pull_restore_done = false;
  EXPECT_EQ(handle("PUSH_REPLY,ping 10,push-continuation 2"), PUSH_MSG_CONTINUATION);
  EXPECT_EQ(handle("PUSH_REPLY,ping-restart 60,push-continuation 1"), PUSH_MSG_REPLY);
  EXPECT_TRUE(md5_digest_equal(split, c.c2.pulled_options_digest));
  EXPECT_EQ(handle("PUSH_REPLY,ping 11"), PUSH_MSG_REPLY);
  EXPECT_FALSE(md5_digest_equal(split, c.c2.pulled_options_digest));
  EXPECT_EQ(handle("PUSH_REPLY,ping 10,push-continuation 7"), PUSH_MSG_ERROR);
}

TEST_F(Push, route_nopull_refuses_pushed_routes_and_without_pull_nothing_is_applied) {
  c.options.route_nopull = true;
  option_class found = 0;
  EXPECT_EQ(handle("PUSH_REPLY,route 10.9.0.0 255.255.0.0,ping 7", &found), PUSH_MSG_REPLY);
  EXPECT_EQ(c.options.routes, nullptr);
  EXPECT_FALSE(found & OPTCLASS_ROUTES);
  EXPECT_EQ(c.options.ping_send_timeout, 7);

  c.options.pull = false;
  c.options.ping_send_timeout = 0;
  EXPECT_EQ(handle("PUSH_REPLY,ping 9"), PUSH_MSG_ERROR);
  EXPECT_EQ(c.options.ping_send_timeout, 0);
}

TEST_F(Push, pre_pull_restore_undoes_the_last_pull) {
  c.options.ifconfig_local = nullptr;
  pull_state_save(&c.options);
  EXPECT_EQ(handle("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,topology subnet"), PUSH_MSG_REPLY);
  EXPECT_EQ(c.options.topology, 3);
  // A new instance: the first part restores the saved state before applying.
  c.c2.pre_pull_restore_done = false;
  EXPECT_EQ(handle("PUSH_REPLY,ping 10"), PUSH_MSG_REPLY);
  EXPECT_EQ(c.options.ifconfig_local, nullptr);
  EXPECT_EQ(c.options.topology, 1);
  pull_state_free(&c.options);
}

TEST_F(Push, server_side_request_states) {
  c.options.pull = false;
  c.c2.client_auth_state = 1;
  EXPECT_EQ(handle("PUSH_REQUEST"), PUSH_MSG_REQUEST_DEFERRED);
  c.c2.client_auth_state = 0;
  c.c2.connect_pending = true;
  EXPECT_EQ(handle("PUSH_REQUEST"), PUSH_MSG_REQUEST_DEFERRED);
  c.c2.connect_pending = false;
  update_time();
  c.c2.sent_push_reply_expiry = now + 30;
  EXPECT_EQ(handle("PUSH_REQUEST"), PUSH_MSG_ALREADY_REPLIED);
  c.c2.sent_push_reply_expiry = 0;
  EXPECT_EQ(handle("PUSH_REQUEST"), PUSH_MSG_REQUEST);   // no TLS: the send is a no-op
  EXPECT_GT(c.c2.sent_push_reply_expiry, now);
}

TEST_F(Push, iroute_pushes_removed) {
  ASSERT_TRUE(push_entry_add(&c.options, "route 10.1.0.0 255.255.0.0", 1));
  ASSERT_TRUE(push_entry_add(&c.options, "route 10.1.0.0 255.255.255.0", 1));
  ASSERT_TRUE(push_entry_add(&c.options, "route 10.1.0.0 255.255.0.0 10.8.0.1", 1));
  ASSERT_TRUE(push_entry_add(&c.options, "topology net30", 1));
  iroute ir;
  ir.network = 0x0A010000;
  ir.netbits = 16;
  c.options.iroutes = &ir;
  remove_iroutes_from_push_route_list(&c.options);
  std::vector<bool> enabled;
  for (const push_entry* e = c.options.push_entries.head; e; e = e->next) enabled.push_back(e->enable);
  EXPECT_EQ(enabled, (std::vector<bool>{false, true, true, true}));
  c.options.iroutes = nullptr;
}

TEST_F(Push, request_schedule_gives_up_after_hand_window_over_five) {
  c.options.handshake_window = 60;
  push_request_start(&c);
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(send_push_request(&c)) << i;
    EXPECT_EQ(sr.signal, 0) << i;
  }
  EXPECT_EQ(c.c2.push_request_interval.n, 5);
  EXPECT_FALSE(send_push_request(&c));
  EXPECT_EQ(sr.signal, SIGNAL_USR1);
  EXPECT_STREQ(sr.text, "no-push-reply");
}

TEST_F(Push, server_pushed_restart_and_halt) {
  server_pushed_signal(&c, "RESTART,[P]", true, 7);
  EXPECT_EQ(sr.signal, SIGNAL_USR1);
  EXPECT_STREQ(sr.text, "server-pushed-connection-reset");
  signal_reset(&sr);
  server_pushed_signal(&c, "HALT", false, 4);
  EXPECT_EQ(sr.signal, SIGNAL_TERM);
  EXPECT_STREQ(sr.text, "server-pushed-halt");
  signal_reset(&sr);
  c.options.pull = false;
  server_pushed_signal(&c, "HALT", false, 4);
  EXPECT_EQ(sr.signal, 0);
}

}  // namespace
