/*
 * Checks how credentials are read from a file, the console and management hooks, and how the
 * process-wide records, challenges and tokens build on that. The fixture installs fake host
 * objects and captures output in a log, so a test feeds input through a temporary file or queued
 * console lines, then compares the record and the messages. A defined record is not read again, so
 * tests purge it or take a fresh one before they load another source. The hooks, the output
 * function and the shared records outlive a single test, which is why TearDown resets them.
 */
#include "core/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "core/error.h"
#include "host/fake/fake_console.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"

using namespace kelmar;

namespace {

struct answer {
  bool ok;
  std::string user, pass;
};

// Credentials from each source, with the control bytes taken out of what was read.
class credentials_test : public ::testing::Test {
 protected:
  // Order matters here: sync takes the address of sys, con that of sync, and scoped refers to the
  // other three. Members are destroyed in reverse, so scoped goes before the objects it points to.
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeConsole con{&sync};
  host::ScopedHost scoped{&sys, &sync, nullptr, &con};
  // The process ID keeps test processes that run side by side from sharing one file.
  std::string file = ::testing::TempDir() + "creds-" + std::to_string(::getpid());
  std::vector<std::string> log;
  // The lambdas given to the output and management hooks capture nothing, so they reach the
  // running test through these static members.
  static credentials_test* cur;
  static answer mgmt;
  static std::vector<std::string> queried;

  void SetUp() override {
    cur = this;
    set_virtual_output([](void*, msg_flags, const char* t) { cur->log.push_back(t); }, nullptr);
    queried.clear();
  }
  void TearDown() override {
    credentials_set_mgmt_hooks(credentials_mgmt_hooks{});
    set_virtual_output(nullptr, nullptr);
    std::remove(file.c_str());
  }
  // Binary mode keeps carriage returns and control bytes exactly as given. Opening with "wb" also
  // truncates, so a test can call this again to replace the content.
  void write(const std::string& text) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
};
credentials_test* credentials_test::cur = nullptr;
answer credentials_test::mgmt;
std::vector<std::string> credentials_test::queried;

TEST_F(credentials_test, AuthFile) {
  // Control bytes vanish from the middle of a line, while the UTF-8 bytes above 0x7f stay. The
  // literal is split after \x7f because the following c is a hex digit and would otherwise join
  // the escape. With CRED_PASSWORD_ONLY the first line is the password and the user name stays
  // empty.
  struct {
    const char* text;
    unsigned flags;
    const char* user;
    const char* pass;
  } cases[] = {
      {"alice\nsecret\n", 0, "alice", "secret"},
      {"alice\r\nsecret\r\n", 0, "alice", "secret"},
      {"alice\nsecret", 0, "alice", "secret"},
      {"al\x01ice\nse\x7f" "cr\tet\n", 0, "alice", "secret"},
      {"caf\xc3\xa9\np\xc3\xa4ss\n", 0, "caf\xc3\xa9", "p\xc3\xa4ss"},
      {"only-a-password\nignored\n", CRED_PASSWORD_ONLY, "", "only-a-password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    credentials cr;
    ASSERT_TRUE(get_credentials(&cr, file.c_str(), "HTTP Proxy", c.flags, nullptr));
    EXPECT_TRUE(cr.defined);
    EXPECT_STREQ(cr.username, c.user);
    EXPECT_STREQ(cr.password, c.pass);
    // Defined credentials are not read again.
    write("other\nother\n");
    ASSERT_TRUE(get_credentials(&cr, file.c_str(), "HTTP Proxy", c.flags, nullptr));
    EXPECT_STREQ(cr.password, c.pass);
  }
}

// Thrown by the exit hook, so a fatal error unwinds back into the test instead of ending the
// process.
struct fatal_exit {};

// Only a file that cannot be opened carries the system error; a short file says what is
// missing and nothing else, whatever error an earlier call left behind.
TEST_F(credentials_test, auth_file_failures) {
  struct {
    const char* text;  // nullptr: no file
    unsigned flags;
    std::string line;
  } cases[] = {
      {"alice\n", 0,
       "Error reading username and password (must be on two consecutive lines) from Auth authfile: " + file},
      {"", 0, "Error reading username and password (must be on two consecutive lines) from Auth authfile: " + file},
      {"", CRED_PASSWORD_ONLY, "Error reading password from Auth authfile: " + file},
      {"\nsecret\n", 0, "ERROR: username from Auth authfile '" + file + "' is empty"},
      {nullptr, 0, "Error opening 'Auth' auth file: " + file + ": "},
  };
  // TearDown does not touch this hook, so the test clears it at its end. The loop uses EXPECT
  // checks, which do not return early and skip that.
  set_fatal_exit_hook([](int) { throw fatal_exit(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::remove(file.c_str());
    if (c.text) write(c.text);
    log.clear();
    // Plants a stale error. The rows with a file must then match their line exactly, with no error
    // text added, while the row without a file must show "(errno=".
    host::set_last_error(2);
    credentials cr;
    EXPECT_THROW(get_credentials(&cr, file.c_str(), "Auth", c.flags, nullptr), fatal_exit);
    bool found = false;
    for (const std::string& l : log) {
      if (l.find(c.line) == std::string::npos) continue;
      found = true;
      if (c.text)
        EXPECT_EQ(l, c.line);
      else
        EXPECT_NE(l.find("(errno="), std::string::npos) << l;
    }
    EXPECT_TRUE(found);
  }
  set_fatal_exit_hook(nullptr);
}

TEST_F(credentials_test, ConsoleAndManagement) {
  // No hooks are set yet, so CRED_MANAGEMENT alone does not divert the request and the console
  // answers, user name first.
  con.lines = {"bob", "hunter2"};
  credentials cr;
  ASSERT_TRUE(get_credentials(&cr, nullptr, "SOCKS Proxy", CRED_MANAGEMENT, nullptr));
  EXPECT_STREQ(cr.username, "bob");
  EXPECT_STREQ(cr.password, "hunter2");

  credentials_mgmt_hooks h;
  h.available = [] { return true; };
  h.query = [](credentials* c, const char* prefix, unsigned, const char*) {
    // Recorded before the result is decided, so failed queries count too.
    queried.push_back(prefix);
    if (!mgmt.ok) return false;
    std::snprintf(c->username, sizeof c->username, "%s", mgmt.user.c_str());
    std::snprintf(c->password, sizeof c->password, "%s", mgmt.pass.c_str());
    return true;
  };
  credentials_set_mgmt_hooks(h);
  // The trailing control byte must be gone from the password below: cleaning covers management
  // answers as well as files.
  mgmt = {true, "carol", "pw\x02"};
  credentials m;
  ASSERT_TRUE(get_credentials(&m, nullptr, "HTTP Proxy", CRED_MANAGEMENT, nullptr));
  EXPECT_STREQ(m.username, "carol");
  EXPECT_STREQ(m.password, "pw");
  // A file source is read even while management answers queries.
  write("dave\nx\n");
  credentials f;
  ASSERT_TRUE(get_credentials(&f, file.c_str(), "HTTP Proxy", CRED_MANAGEMENT, nullptr));
  EXPECT_STREQ(f.username, "dave");
  EXPECT_EQ(queried.size(), 1u);
  // A failed query under CRED_NOFATAL returns false and leaves the record undefined.
  mgmt = {false, "", ""};
  credentials n;
  EXPECT_FALSE(get_credentials(&n, "management", "HTTP Proxy", CRED_NOFATAL, nullptr));
  EXPECT_FALSE(n.defined);
}

TEST_F(credentials_test, PurgeKeepsTheNoCacheFlag) {
  credentials c;
  write("u\np\n");
  ASSERT_TRUE(get_credentials(&c, file.c_str(), "Auth", 0, nullptr));
  // An unforced purge leaves a cacheable record in place and a forced one clears it. Once nocache
  // is set, the unforced purge clears it too, and the flag survives so that the next read follows
  // the same rule.
  purge_credentials(&c, false);
  EXPECT_TRUE(c.defined);   // cached, with a warning
  purge_credentials(&c, true);
  EXPECT_FALSE(c.defined);
  EXPECT_STREQ(c.password, "");
  c.nocache = true;
  ASSERT_TRUE(get_credentials(&c, file.c_str(), "Auth", 0, nullptr));
  purge_credentials(&c, false);
  EXPECT_FALSE(c.defined);
  EXPECT_TRUE(c.nocache);
}

// ---- challenges, tokens and the process-wide records -----------------------------------

TEST(dynamic_challenge, Parse) {
  // The fields are split at the first four colons and the text is whatever remains, so "Enter PIN:
  // a:b" keeps its own colons. An empty text is valid, but a missing fourth colon is not. The user
  // name arrives base64-encoded: Ym9i gives bob.
  struct {
    const char* text;
    bool ok;
    bool echo = false, required = false;
    const char* state = "";
    const char* user = "";
    const char* challenge = "";
  } cases[] = {
      {"CRV1:R,E:state42:YWxpY2U=:Enter PIN: a:b", true, true, true, "state42", "alice", "Enter PIN: a:b"},
      {"CRV1::s:Ym9i:", true, false, false, "s", "bob", ""},
      {"CRV1:R:st:YWxpY2U=", false},          // no challenge text field
      {"CRV2:R:st:YWxpY2U=:text", false},     // not CRV1
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dynamic_challenge dc;
    ASSERT_EQ(parse_dynamic_challenge(c.text, &dc), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(dc.echo, c.echo);
    EXPECT_EQ(dc.response_required, c.required);
    EXPECT_EQ(dc.state_id, c.state);
    EXPECT_EQ(dc.username, c.user);
    EXPECT_EQ(dc.text, c.challenge);
  }
}

class auth_record_test : public credentials_test {
 protected:
  // The records belong to the process, so they are emptied for the next test. The flags are
  // cleared by hand because a purge keeps them. The base class comes last, so the log still
  // receives output during the purge.
  void TearDown() override {
    auth_credentials()->nocache = false;
    private_key_credentials()->nocache = false;
    purge_auth(false);
    credentials_test::TearDown();
  }
  bool logged(const std::string& text) {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(auth_record_test, DynamicChallengeAnsweredAtTheNextRequest) {
  // The stored challenge takes precedence over the static one passed to setup. It already names
  // the user, so the console is asked only for the response and one queued line is enough.
  store_dynamic_challenge("CRV1:E,R:st-9:Ym9i:Code from your token:");
  con.lines = {"123456"};
  auth_credentials_setup(nullptr, "ignored static challenge", false);
  // Still used after the purge and the second setup, since the record is refilled in place.
  const credentials* a = auth_credentials();
  ASSERT_TRUE(a->defined);
  EXPECT_STREQ(a->username, "bob");
  EXPECT_STREQ(a->password, "CRV1::st-9::123456");
  EXPECT_TRUE(logged("CHALLENGE: Code from your token:"));
  // The challenge is answered once: a purge forgets it with the record.
  purge_auth(true);
  EXPECT_FALSE(a->defined);
  con.lines = {"carol", "pw"};
  auth_credentials_setup(nullptr, nullptr, false);
  EXPECT_STREQ(a->username, "carol");
  EXPECT_STREQ(a->password, "pw");
}

TEST_F(auth_record_test, StaticChallengeSendsBothAnswersEncoded) {
  // The answers are taken as user name, password and challenge response. The last two are
  // base64-encoded separately and joined behind SCRV1.
  con.lines = {"alice", "pw", "otp1"};
  auth_credentials_setup(nullptr, "Token?", true);
  EXPECT_STREQ(auth_credentials()->username, "alice");
  EXPECT_STREQ(auth_credentials()->password, "SCRV1:cHc=:b3RwMQ==");
  EXPECT_TRUE(logged("CHALLENGE: Token?"));
}

TEST_F(auth_record_test, TokenReplacesACachedPasswordOnly) {
  write("alice\nsecret\n");
  auth_credentials_setup(file.c_str(), nullptr, false);
  // An empty token leaves the password alone.
  replace_password_with_token(auth_credentials(), "");
  EXPECT_STREQ(auth_credentials()->password, "secret");
  replace_password_with_token(auth_credentials(), "tok-1");
  EXPECT_STREQ(auth_credentials()->password, "tok-1");
  EXPECT_STREQ(auth_credentials()->username, "alice");

  credentials_no_cache();
  // Without this forced purge the record would still be defined, and setup would not read the file
  // again.
  purge_auth(true);
  auth_credentials_setup(file.c_str(), nullptr, false);
  replace_password_with_token(auth_credentials(), "tok-2");
  EXPECT_STREQ(auth_credentials()->password, "secret");
  purge_credentials(auth_credentials(), false);   // after use
  EXPECT_FALSE(auth_credentials()->defined);
}

TEST_F(auth_record_test, PrivateKeyCallbackCopiesBoundedAndPurgeAuthKeepsIt) {
  write("pass-phrase\n");
  private_key_password_setup(file.c_str());
  // Room for four characters and the terminator. The return value is the copied length without the
  // terminator, here 4 of 11.
  char small[5];
  EXPECT_EQ(private_key_password_callback(small, sizeof small), 4);
  EXPECT_STREQ(small, "pass");
  EXPECT_EQ(private_key_password_callback(nullptr, 10), 0);
  purge_auth(true);   // user name and password only
  char out[64];
  EXPECT_EQ(private_key_password_callback(out, sizeof out), 11);
  EXPECT_STREQ(out, "pass-phrase");
  // With false the private key record is cleared as well.
  purge_auth(false);
  EXPECT_FALSE(private_key_credentials()->defined);
}

}  // namespace
