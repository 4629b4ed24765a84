#include "transport/proxy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <openssl/evp.h>

#include "core/error.h"
#include "host/fake/fake_net.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"
#include "transport/digest.h"
#include "transport/ntlm.h"
#include "transport/socket_addr.h"

using namespace kelmar;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes unhex(const std::string& h) {
  bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

bytes u16(const std::string& s) {
  bytes b;
  for (char c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

// ---- Digest: the RFC examples ------------------------------------------------------------------

TEST(digest, RfcExamples) {
  // RFC 2617 section 3.5.
  std::string ha1 = digest_calc_ha1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b");
  EXPECT_EQ(digest_calc_response(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                                 "/dir/index.html"),
            "6629fae49393a05397450978507c4ef1");
  // RFC 7616 section 3.9.1, MD5.
  ha1 = digest_calc_ha1("MD5", "Mufasa", "http-auth@example.org", "Circle of Life",
                        "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  EXPECT_EQ(digest_calc_response(ha1, "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                                 "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth", "GET", "/dir/index.html"),
            "8ca523f5e9506fed4657c9700eebdbec");
}

TEST(digest, SessionKeyIsTakenOverTheRawDigest) {
  // md5-sess (any case): MD5(raw MD5(user:realm:pass) ":" nonce ":" cnonce).
  const std::string plain = digest_calc_ha1("MD5", "u", "r", "p", "n", "c");
  const std::string sess = digest_calc_ha1("MD5-sess", "u", "r", "p", "n", "c");
  EXPECT_NE(plain, sess);
  EXPECT_EQ(sess, digest_calc_ha1("md5-SESS", "u", "r", "p", "n", "c"));
  // MD5 over the 16 raw bytes of MD5("u:r:p") and ":n:c", not over its hex text.
  std::string raw;
  for (std::size_t i = 0; i < 32; i += 2) raw += static_cast<char>(std::stoi(plain.substr(i, 2), nullptr, 16));
  raw += ":n:c";
  std::uint8_t d[16];
  unsigned int n = 16;
  EVP_Digest(raw.data(), raw.size(), d, &n, EVP_md5(), nullptr);
  std::string want;
  for (std::uint8_t x : d) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", x);
    want += h;
  }
  EXPECT_EQ(sess, want);
}

TEST(digest, ChallengeParameters) {
  const char* ch = R"(realm="kelmar proxy", nonce="a\"b,c", qop="auth", algorithm=MD5-sess, stale=false)";
  std::string v;
  ASSERT_TRUE(digest_get_param(ch, "realm", &v));
  EXPECT_EQ(v, "kelmar proxy");
  ASSERT_TRUE(digest_get_param(ch, "nonce", &v));
  EXPECT_EQ(v, "a\"b,c");
  ASSERT_TRUE(digest_get_param(ch, "ALGORITHM", &v));
  EXPECT_EQ(v, "MD5-sess");
  EXPECT_FALSE(digest_get_param(ch, "opaque", &v));
  const std::string long_value = "realm=\"" + std::string(300, 'x') + "\"";
  EXPECT_FALSE(digest_get_param(long_value.c_str(), "realm", &v));
}

// ---- NTLM: the MS-NLMP examples (user "User", domain "Domain", password "Password") -----------

const bytes kServerChallenge = unhex("0123456789abcdef");

bytes target_info() {
  bytes t = {2, 0, 12, 0};
  bytes d = u16("Domain"), s = u16("Server");
  t.insert(t.end(), d.begin(), d.end());
  t.insert(t.end(), {1, 0, 12, 0});
  t.insert(t.end(), s.begin(), s.end());
  t.insert(t.end(), {0, 0, 0, 0});
  return t;
}

bytes challenge_message(std::uint32_t flags, const bytes& ti) {
  bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 56, 0, 0, 0};
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
  m.insert(m.end(), kServerChallenge.begin(), kServerChallenge.end());
  m.insert(m.end(), 8, 0);
  const std::size_t n = ti.size();
  m.insert(m.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
                     static_cast<std::uint8_t>(n >> 8), 56, 0, 0, 0});
  m.insert(m.end(), 8, 0);   // version
  m.insert(m.end(), ti.begin(), ti.end());
  return m;
}

TEST(ntlm, PublishedResponses) {
  std::uint8_t nt[16];
  ntlm_nt_hash("Password", nt);
  EXPECT_EQ(bytes(nt, nt + 16), unhex("a4f49c406510bdcab6824ee7c30fd852"));
  std::uint8_t v1[24];
  ntlm_v1_response(nt, kServerChallenge.data(), v1);
  EXPECT_EQ(bytes(v1, v1 + 24), unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
  std::uint8_t v2h[16];
  ntlm_v2_hash(nt, "User", "Domain", v2h);
  EXPECT_EQ(bytes(v2h, v2h + 16), unhex("0c868a403bfd7a93a3001ef22ef02e3f"));
  const std::uint8_t zero_time[8] = {};
  const std::uint8_t client[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  const bytes blob = ntlm_v2_blob(zero_time, client, target_info());
  // 0x01 0x01, two zero bytes, four zero bytes, time, client challenge, four zero bytes,
  // target information, four zero bytes.
  bytes want_blob = unhex("0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
  const bytes ti = target_info();
  want_blob.insert(want_blob.end(), ti.begin(), ti.end());
  want_blob.insert(want_blob.end(), 4, 0);
  EXPECT_EQ(blob, want_blob);
  const bytes resp = ntlm_v2_response(v2h, kServerChallenge.data(), blob);
  EXPECT_EQ(bytes(resp.begin(), resp.begin() + 16), unhex("68cd0ab851e51c96aabc927bebef6a1c"));
}

TEST(ntlm, ChallengeBoundsAreChecked) {
  const bytes good = challenge_message(0xe28a8233, target_info());
  struct {
    const char* name;
    bytes msg;
    bool ok;
    std::size_t ti;
  } cases[] = {
      {"good", good, true, 36},
      {"no target info flag", challenge_message(0x00000201, target_info()), true, 0},
      {"header only", bytes(good.begin(), good.begin() + 32), false, 0},
      {"short", bytes(good.begin(), good.begin() + 20), false, 0},
      {"target info cut", bytes(good.begin(), good.end() - 1), false, 0},
      {"wrong type", [&] { bytes b = good; b[8] = 3; return b; }(), false, 0},
      {"offset past end", [&] { bytes b = good; b[44] = 0xff; b[45] = 0xff; return b; }(), false, 0},
      {"long target info (full 16-bit length)", challenge_message(0x00800000, bytes(300, 7)), true, 300},
  };
  for (const auto& c : cases) {
    ntlm_challenge ch;
    EXPECT_EQ(ntlm_challenge_parse(c.msg.data(), c.msg.size(), &ch), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(ch.target_info.size(), c.ti) << c.name;
      EXPECT_EQ(bytes(ch.server_challenge, ch.server_challenge + 8), kServerChallenge);
    }
  }
}

TEST(ntlm, AuthenticateMessageLayout) {
  const bytes ch = challenge_message(0xe28a8233, target_info());
  char* b64 = nullptr;
  ASSERT_GT(base64_encode(ch.data(), static_cast<int>(ch.size()), &b64), 0);
  const std::uint8_t t[8] = {}, cc[8] = {};
  std::string out;
  ASSERT_TRUE(ntlm_phase3("Domain\\User", "Password", b64, false, t, cc, &out));
  std::free(b64);
  bytes m(out.size());
  const int n = base64_decode(out.c_str(), m.data(), static_cast<int>(m.size()));
  ASSERT_EQ(n, 64 + 24 + 6 + 4);
  m.resize(static_cast<std::size_t>(n));
  auto field = [&](int at) {
    const int len = m[at] | m[at + 1] << 8, off = m[at + 4] | m[at + 5] << 8;
    return bytes(m.begin() + off, m.begin() + off + len);
  };
  EXPECT_EQ(bytes(m.begin(), m.begin() + 12), bytes({'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0}));
  EXPECT_EQ(field(20), unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
  EXPECT_EQ(field(28), bytes({'D', 'o', 'm', 'a', 'i', 'n'}));
  EXPECT_EQ(field(36), bytes({'U', 's', 'e', 'r'}));
  EXPECT_TRUE(field(12).empty());
  EXPECT_EQ(m[60], 2);
  EXPECT_EQ(m[61], 2);
  // Unusable challenges.
  for (const char* bad : {"", "!!!!", "TlRMTVNTUAACAAAA"}) EXPECT_FALSE(ntlm_phase3("u", "p", bad, true, t, cc, &out));
}

// ---- the CONNECT exchange over a fake socket ----------------------------------------------------

class proxy_test : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeNet net;
  host::ScopedHost scoped{&sys, &sync, &net};
  std::vector<std::string> log;
  signal_record sr;
  std::string authfile;
  bytes spare_storage = bytes(256);
  buffer lookahead;
  static proxy_test* cur;

  void SetUp() override {
    cur = this;
    set_virtual_output([](void*, msg_flags, const char* t) { cur->log.push_back(t); }, nullptr);
    lookahead = buf_on_memory(spare_storage.data(), spare_storage.size());
    lookahead.len = 0;
    authfile = ::testing::TempDir() + "proxy-auth-" + std::to_string(::getpid());
    std::FILE* f = std::fopen(authfile.c_str(), "w");
    std::fprintf(f, "Aladdin\nopen sesame\n");
    std::fclose(f);
  }
  void TearDown() override {
    set_virtual_output(nullptr, nullptr);
    std::remove(authfile.c_str());
    cur = nullptr;
  }
  http_proxy_options opts(const char* method, int auth_retry = 0, bool retry = false) {
    http_proxy_options o;
    o.server = "proxy";
    o.port = 3128;
    o.auth_method_string = method;
    o.auth_file = method && std::string(method) != "none" ? authfile.c_str() : nullptr;
    o.auth_retry = auth_retry;
    o.retry = retry;
    return o;
  }
  std::string sent(int sd) {
    const bytes b = net.sent_bytes(sd);
    return std::string(b.begin(), b.end());
  }
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : log) n += l.find(part) != std::string::npos;
    return n;
  }
  void inject(int sd, const std::string& s) { net.inject_stream(sd, bytes(s.begin(), s.end())); }
};
proxy_test* proxy_test::cur = nullptr;

TEST_F(proxy_test, BasicConnectAndBytesAfterTheAnswer) {
  http_proxy_info* p = http_proxy_new(opts("basic"));
  const int sd = net.socket(AF_WIN_INET, true);
  inject(sd, "HTTP/1.0 200 Connection established\r\nProxy-Agent: x\r\n\r\n");
  net.inject_stream(sd, {0x00, 0x2a, 0x38, 0x01});
  bool retry = true;
  EXPECT_TRUE(http_proxy_connect(p, sd, "10.1.2.3", 1194, &lookahead, &retry, &sr));
  EXPECT_FALSE(retry);
  EXPECT_EQ(sent(sd),
            "CONNECT 10.1.2.3:1194 HTTP/1.0\r\nHost: 10.1.2.3\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  // The first tunnel byte ended the header scan; it and the rest reach the framer.
  ASSERT_EQ(buf_len(lookahead), 1);
  EXPECT_EQ(buf_bptr(lookahead)[0], 0x00);
  std::uint8_t rest[3];
  EXPECT_EQ(net.recv(sd, rest, 3), 3);
  EXPECT_EQ(sr.signal, 0);
  http_proxy_free(p);
}

TEST_F(proxy_test, AutoDiscoversTheMethodAndAsksForARetry) {
  struct {
    int auth_retry;
    const char* header;
    bool ok;
    int method;
    const char* line;
  } cases[] = {
      {1, "Proxy-Authenticate: Basic realm=\"x\"", true, HTTP_AUTH_BASIC, "PROXY AUTH BASIC: 'realm=\"x\"'"},
      {1, "Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\"", true, HTTP_AUTH_DIGEST, "PROXY AUTH DIGEST:"},
      {2, "Proxy-Authenticate: NTLM", true, HTTP_AUTH_NTLM, "PROXY AUTH HTLM:"},
      {2, "Proxy-Authenticate: Basic realm=\"x\"", false, 0,
       "HTTP proxy: support for basic auth and other cleartext proxy auth methods is disabled"},
      {1, "Proxy-Authenticate: Negotiate", false, 0,
       "HTTP proxy: do not recognize the authentication method required by proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    log.clear();
    sr = signal_record{};
    http_proxy_info* p = http_proxy_new(opts(nullptr, c.auth_retry, true));
    const int sd = net.socket(AF_WIN_INET, true);
    inject(sd, std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") + c.header + "\r\n\r\n");
    bool retry = false;
    EXPECT_EQ(http_proxy_connect(p, sd, "peer", 1194, &lookahead, &retry, &sr), c.ok);
    EXPECT_EQ(retry, c.ok);
    if (c.ok) {
      EXPECT_EQ(p->auth_method, c.method);
      EXPECT_EQ(p->proxy_authenticate.empty(), c.method == HTTP_AUTH_NTLM);
      EXPECT_EQ(sr.signal, 0);
    } else {
      EXPECT_EQ(count(c.line), 1);
      EXPECT_EQ(sr.signal, SIGNAL_USR1);
    }
    http_proxy_free(p);
  }
}

TEST_F(proxy_test, BadAnswersFailWithTheirSignal) {
  struct {
    const char* answer;
    bool close;
    const char* line;
  } cases[] = {
      {"HTTP/1.0\r\n\r\n", false, "HTTP proxy returned bad status"},
      {"garbage garbage\r\n", false, "HTTP proxy returned bad status"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", false, "HTTP proxy returned bad status"},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false,
       "HTTP proxy: no support for proxy authentication method"},
      {"HTTP/1.0 20", true, "recv_line: TCP port read failed on recv(): the proxy closed the connection"},
      {"HTTP/1.0 200 OK", false, "recv_line: TCP port read timeout expired"},
      {"HTTP/1.0 \x01\x02", false, "recv_line: Non-ASCII character (1) read on recv()"},
  };
  for (bool retry_opt : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.answer);
      log.clear();
      sr = signal_record{};
      http_proxy_info* p = http_proxy_new(opts("none", 0, retry_opt));
      const int sd = net.socket(AF_WIN_INET, true);
      inject(sd, c.answer);
      if (c.close) net.inject_close(sd);
      host::set_last_error(10035);   // left over from an earlier call: not the cause
      bool retry = false;
      EXPECT_FALSE(http_proxy_connect(p, sd, "peer", 1194, &lookahead, &retry, &sr));
      EXPECT_FALSE(retry);
      EXPECT_EQ(count(c.line), 1);
      if (c.close) {
        EXPECT_EQ(count("WSAEWOULDBLOCK"), 0);
      }
      EXPECT_EQ(sr.signal, retry_opt ? SIGNAL_USR1 : SIGNAL_TERM);
      http_proxy_free(p);
    }
  }
}

TEST_F(proxy_test, OversizedHeaderLineIsCutNotOverrun) {
  http_proxy_info* p = http_proxy_new(opts("none"));
  const int sd = net.socket(AF_WIN_INET, true);
  inject(sd, "HTTP/1.0 200 OK\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n");
  bool retry = false;
  EXPECT_TRUE(http_proxy_connect(p, sd, "peer", 1194, &lookahead, &retry, &sr));
  http_proxy_free(p);
}

TEST_F(proxy_test, AnswerParsers) {
  int status = 0;
  EXPECT_TRUE(http_parse_status("HTTP/1.1 407 Proxy Authentication Required", &status));
  EXPECT_EQ(status, 407);
  EXPECT_FALSE(http_parse_status("HTTP/1.1", &status));
  EXPECT_FALSE(http_parse_status("", &status));
  std::string token;
  EXPECT_TRUE(http_parse_ntlm_token("Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA", &token));
  EXPECT_EQ(token, "TlRMTVNTUAACAAAA");
  EXPECT_FALSE(http_parse_ntlm_token("Proxy-Authenticate: NTLM", &token));
  EXPECT_FALSE(http_parse_ntlm_token("Proxy-Authenticate: Basic realm=x", &token));
}

}  // namespace
