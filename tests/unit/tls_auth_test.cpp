// Deferred authentication of key slots: the decision table, the plugin's control file, the
// peer's status over the key-scan slots, management decisions by key ID and the locked
// username. Slots are set up by hand (states, flags) on a server peer; the clock is the
// host fake's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/options.h"
#include "control/ssl.h"
#include "control/ssl_verify.h"
#include "core/otime.h"
#include "host/fake/fake_system.h"

using namespace kelmar;

namespace {

TEST(AuthDecision, combination_table) {
  constexpr int U = DECISION_UNDEFINED, S = DECISION_SUCCEEDED, D = DECISION_DISABLED, F = DECISION_FAILED;
  // Rows: control file; columns: management.
  const int table[4][4] = {
      {U, U, U, F},
      {U, S, S, F},
      {U, S, D, F},
      {F, F, F, F},
  };
  for (int file = 0; file < 4; ++file)
    for (int mgmt = 0; mgmt < 4; ++mgmt)
      EXPECT_EQ(auth_decision_combine(file, mgmt), table[file][mgmt]) << file << "," << mgmt;
}

class AuthSlots : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
  tls_verify_settings vs;
  tls_peer* p = nullptr;
  std::string dir = ::testing::TempDir();

  void SetUp() override {
    sys.sec = 1700000000;
    time_reset();
    update_time();
    tls_settings s;
    s.server = true;
    s.verify = &vs;
    p = tls_peer_new(s);
  }
  void TearDown() override {
    tls_peer_free(p);
    time_reset();
  }
  void advance(int seconds) {
    sys.sec += seconds;
    update_time();
  }
  key_slot& slot(int session, int k = slot_primary) { return p->session[session]->key[k]; }
  // A server slot whose key can decrypt, authenticated or not, with a decision deadline.
  key_slot& ready(int session, unsigned key_id, bool authenticated, bool deferred, int expire_in = 60,
                  int k = slot_primary) {
    key_slot& ks = slot(session, k);
    ks.state = S_SENT_KEY;
    ks.mda_key_id = key_id;
    ks.authenticated = authenticated;
    ks.auth_deferred = deferred;
    ks.auth_deferred_expire = now + expire_in;
    return ks;
  }
  void write_file(const std::string& path, const char* text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  }
};

TEST_F(AuthSlots, status_without_pending_decisions) {
  EXPECT_EQ(auth_status_check(p, 0), AUTH_DEFERRED);   // nothing can decrypt yet
  key_slot& ks = ready(TM_ACTIVE, 0, false, false);
  EXPECT_EQ(auth_status_check(p, 0), AUTH_FAILED);     // refused credentials
  ks.authenticated = true;
  ks.auth_deferred = true;
  EXPECT_EQ(auth_status_check(p, 0), AUTH_SUCCEEDED);  // no decision source: done
  EXPECT_FALSE(ks.auth_deferred);
  // Latency: a second evaluation within it is not made.
  EXPECT_EQ(auth_status_check(p, 10), AUTH_UNDEFINED);
  advance(11);
  EXPECT_EQ(auth_status_check(p, 10), AUTH_SUCCEEDED);
}

TEST_F(AuthSlots, management_decision_by_key_id) {
  p->opt.mgmt_client_auth = true;
  key_slot& ks = ready(TM_ACTIVE, 7, true, true);
  EXPECT_EQ(auth_status_check(p, 0), AUTH_DEFERRED);
  EXPECT_FALSE(tls_authenticate_key(p, 8, true, nullptr));   // no slot has key ID 8
  EXPECT_EQ(auth_status_check(p, 0), AUTH_DEFERRED);
  EXPECT_TRUE(tls_authenticate_key(p, 7, true, nullptr));
  EXPECT_EQ(auth_status_check(p, 0), AUTH_SUCCEEDED);
  EXPECT_FALSE(ks.auth_deferred);

  // A renegotiated key denied later: that slot fails, the reason is kept for AUTH_FAILED.
  key_slot& next = ready(TM_ACTIVE, 9, true, true, 60, slot_retiring);
  EXPECT_TRUE(tls_authenticate_key(p, 9, false, "expired account"));
  EXPECT_EQ(auth_status_check(p, 0), AUTH_SUCCEEDED);   // the first key still counts
  EXPECT_FALSE(next.authenticated);
  EXPECT_EQ(p->client_reason, "expired account");
  EXPECT_TRUE(tls_authenticate_key(p, 7, false, ""));
  EXPECT_EQ(auth_status_check(p, 0), AUTH_FAILED);
  EXPECT_EQ(p->client_reason, "");
}

TEST_F(AuthSlots, undecided_until_the_deadline_then_failed) {
  p->opt.mgmt_client_auth = true;
  ready(TM_ACTIVE, 1, true, true, 60);
  advance(59);
  EXPECT_EQ(auth_status_check(p, 0), AUTH_DEFERRED);
  advance(1);
  EXPECT_EQ(auth_status_check(p, 0), AUTH_FAILED);
  EXPECT_TRUE(tls_authenticate_key(p, 1, true, nullptr));   // too late still decides
  EXPECT_EQ(auth_status_check(p, 0), AUTH_SUCCEEDED);
}

TEST_F(AuthSlots, control_file_decides_and_is_removed_with_the_slot) {
  key_slot& ks = ready(TM_ACTIVE, 0, true, true);
  EXPECT_EQ(control_file_status(&ks), DECISION_DISABLED);
  control_file_create(&ks, dir.c_str(), vs.es);
  const std::string path = ks.auth_control_file;
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(auth_status_check(p, 0), AUTH_DEFERRED);   // empty file: undecided
  write_file(path, "1\n");
  EXPECT_EQ(auth_status_check(p, 0), AUTH_SUCCEEDED);
  write_file(path, "0\n");
  EXPECT_EQ(control_file_status(&ks), DECISION_SUCCEEDED);   // cached once decided

  control_file_create(&ks, dir.c_str(), nullptr);   // a new file replaces the old one
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  write_file(ks.auth_control_file, "0");
  EXPECT_EQ(auth_status_check(p, 0), AUTH_FAILED);
  EXPECT_FALSE(ks.authenticated);
  const std::string second = ks.auth_control_file;
  tls_peer_free(p);   // freeing the slot deletes its file
  p = nullptr;
  EXPECT_NE(access(second.c_str(), F_OK), 0);
  p = tls_peer_new(tls_settings{});
}

TEST_F(AuthSlots, username_is_locked_across_renegotiations) {
  ready(TM_ACTIVE, 0, true, false);
  ready(TM_UNTRUSTED, 1, true, false);   // a session that is not in the key scan too
  EXPECT_EQ(peer_username(p, true), nullptr);
  EXPECT_STREQ(peer_username(p, false), "UNDEF");
  EXPECT_TRUE(lock_username(p, "alice"));
  EXPECT_TRUE(lock_username(p, "alice"));
  EXPECT_STREQ(peer_username(p, true), "alice");
  EXPECT_FALSE(lock_username(p, "mallory"));
  EXPECT_FALSE(slot(TM_ACTIVE).authenticated);
  EXPECT_FALSE(slot(TM_UNTRUSTED).authenticated);
  EXPECT_FALSE(lock_username(p, nullptr));
}

}  // namespace
