// Two TLS objects of this binding talk through their memory channels in one process:
// handshakes by version, the key exchange on top, credentials from files and PKCS#12,
// and the certificate checks that refuse a peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "config/options.h"
#include "control/key_exchange.h"
#include "control/ssl_openssl.h"
#include "control/ssl_verify.h"
#include "tests/fixtures/tls_certs.h"
#include "tests/fixtures/tls_offer.h"

using namespace kelmar;
using kelmar::testing::cert_path;
using kelmar::testing::fatal_exit;
using log_capture = kelmar::testing::tls_log_capture;
using kelmar::testing::tls_default_offers;
using kelmar::testing::tls_library_has;
using kelmar::testing::tls_library_speaks;
using kelmar::testing::tls_version_text;

namespace {

// Sets a client and a server end against each other and checks what they negotiate, log and
// export. A tls_end starts with default credentials for its role; a test alters its option_set and
// then calls setup(), which builds the context, the verify settings and the TLS object from it.
// handshake() relies on pump() to carry the bytes, after which tests inspect the sessions, the
// environment sets and the captured log. obj stays empty until setup() succeeds, so finished() and
// pump() must come after it. The password source, its call counter and the compat flags are
// process-wide, so tests that use them set them per row.
struct tls_end {
  option_set o;
  std::vector<std::string> strings;
  tls_context ctx;
  tls_verify_settings vs;
  env_set es;
  verify_session session;
  tls_object_ptr obj;

  explicit tls_end(bool server, const char* cert = nullptr, const char* key = nullptr) {
    option_set_init(&o, true);
    o.tls_server = server;
    o.tls_client = !server;
    o.ca_file = path("ca.crt");
    // An explicit name wins, otherwise the role decides: tls_end(false) loads client.crt, while
    // tls_end(false, "expired.crt", "client.key") presents the expired certificate with the usual
    // key.
    o.cert_file = path(cert ? cert : server ? "server.crt" : "client.crt");
    o.priv_key_file = path(key ? key : server ? "server.key" : "client.key");
    if (server) o.dh_file = path("dh.pem");
  }
  ~tls_end() {
    // A destructor body runs before the members are destroyed. Without this reset the options
    // would be uninitialised while the TLS object still existed.
    obj.reset();
    option_set_uninit(&o);
  }
  const char* path(const char* name) { return keep(cert_path(name)); }
  const char* keep(const std::string& s) {
    strings.push_back(s);
    return strings.back().c_str();
  }
  // Returns false only when the context cannot be built, and obj is then still empty. Some bad
  // input does not come back as false but as a fatal message, which the log capture turns into an
  // exception.
  bool setup() {
    if (!tls_context_setup(&ctx, o)) return false;
    tls_verify_settings_init(&vs, o, &es);
    // The session must know its settings before the TLS object receives it. It keeps a pointer to
    // vs, and vs was given the address of es, so these members have to stay in place while obj
    // lives.
    session.settings = &vs;
    obj = tls_object_new(ctx, o.tls_server, &session);
    return true;
  }
  bool finished() const { return SSL_is_init_finished(obj->ssl.get()) == 1; }
};

// Moves ciphertext both ways and drives both connections until nothing moves; the
// plaintext each side reads is appended to its string. False when either side failed.
bool pump(tls_end& a, tls_end& b, std::string* a_plain = nullptr, std::string* b_plain = nullptr) {
  buffer ct = alloc_buf(16384), pt = alloc_buf(4096);
  bool ok = true;
  // A handshake needs only a few rounds; the limit keeps two ends that never fall silent from
  // hanging the test. The usual way out is the quiet round below.
  for (int round = 0; round < 100; ++round) {
    bool moved = false;
    // Direction 0 reads from a and feeds b, direction 1 the reverse, so one round serves both
    // ends.
    for (int dir = 0; dir < 2; ++dir) {
      tls_end& x = dir ? b : a;
      tls_end& y = dir ? a : b;
      std::string* plain = dir ? b_plain : a_plain;
      pt.offset = pt.len = 0;
      // There is no explicit handshake call: reading and writing drive it forward. That is why
      // plaintext is read even when the caller passed no string to collect it.
      int r = tls_read_plaintext(x.obj.get(), &pt, 4096);
      // A failure is remembered but does not stop the loop, so whatever the failing end still has
      // to send, such as an alert, can reach its peer.
      if (r < 0) ok = false;
      if (r > 0) {
        if (plain) plain->append(buf_str(pt), static_cast<std::size_t>(pt.len));
        moved = true;
      }
      // One flight may be larger than a single read returns, so the end is drained until it has no
      // more ciphertext.
      for (;;) {
        // The buffer has to be empty before each read, because tls_read_ciphertext refuses a
        // buffer that still holds bytes and returns 0, which would look like the end of the data.
        ct.offset = ct.len = 0;
        r = tls_read_ciphertext(x.obj.get(), &ct, 16384);
        if (r < 0) ok = false;
        if (r <= 0) break;
        moved = true;
        if (tls_write_ciphertext(y.obj.get(), &ct) != 1) ok = false;
        // A successful write consumes the whole buffer; leftover bytes would be lost at the next
        // reset.
        EXPECT_EQ(ct.len, 0);
      }
    }
    if (!moved) break;
  }
  free_buf(&ct);
  free_buf(&pt);
  return ok;
}

// pump() alone is not enough: it also returns true when both ends simply go quiet without an
// error, so both must report a finished handshake as well.
bool handshake(tls_end& client, tls_end& server) {
  return pump(client, server) && client.finished() && server.finished();
}

// ---- versions and the exchange on top ------------------------------------------------

cipher_spec data_spec() { return cipher_spec_init("AES-256-CBC", true, "SHA256", true, 0, false, false); }

TEST(TlsHandshake, versions_and_key_exchange) {
  struct row {
    const char* name;
    // The lowest and highest version are packed into the flags at their own shifts. Leaving both
    // at 0 does not mean "up to the newest": a client with 0 fails against a server that starts at
    // TLS 1.2.
    unsigned client_flags, server_flags;
    bool ok;
    const char* version;
    // Counted over both ends, since one capture sees both setups: 2 when neither sets a minimum, 1
    // when only the client admits TLS 1.0, 0 when both start at TLS 1.2.
    int tls10_warnings;
    bool server_level0;
    int needs;   // the library version a successful row negotiates
  } rows[] = {
      {"default_tls10_only", 0, 0, true, "TLSv1", 2, true, TLS1_VERSION},
      {"min_1_2", TLS_VER_1_2 << SSLF_TLS_VERSION_MIN_SHIFT, TLS_VER_1_2 << SSLF_TLS_VERSION_MIN_SHIFT, true,
       "TLSv1.2", 0, false, TLS1_2_VERSION},
      {"min_1_0_reaches_1_2", TLS_VER_1_0 << SSLF_TLS_VERSION_MIN_SHIFT, TLS_VER_1_2 << SSLF_TLS_VERSION_MIN_SHIFT,
       true, "TLSv1.2", 1, false, TLS1_2_VERSION},
      {"default_client_vs_min_1_2_server", 0, TLS_VER_1_2 << SSLF_TLS_VERSION_MIN_SHIFT, false, nullptr, 1, false, 0},
      {"max_1_1", (TLS_VER_1_0 << SSLF_TLS_VERSION_MIN_SHIFT) | (TLS_VER_1_1 << SSLF_TLS_VERSION_MAX_SHIFT),
       (TLS_VER_1_1 << SSLF_TLS_VERSION_MIN_SHIFT) | (TLS_VER_1_1 << SSLF_TLS_VERSION_MAX_SHIFT), true, "TLSv1.1", 1,
       true, TLS1_1_VERSION},
      // A context that can negotiate TLS 1.2 keeps the default security level, so it
      // cannot fall back to TLS 1.1.
      {"min_1_1_server_refuses_1_1", (TLS_VER_1_0 << SSLF_TLS_VERSION_MIN_SHIFT) | (TLS_VER_1_1 << SSLF_TLS_VERSION_MAX_SHIFT),
       TLS_VER_1_1 << SSLF_TLS_VERSION_MIN_SHIFT, false, nullptr, 1, false, 0},
  };
  std::string not_run;
  for (const row& r : rows) {
    // Rows that expect a refusal carry 0 in needs and so run with any library. The others are set
    // aside by name when the library cannot speak their version.
    if (r.needs && !tls_library_speaks(r.needs)) {
      not_run += std::string(" ") + r.name + " (" + tls_version_text(r.needs) + ")";
      continue;
    }
    log_capture log;
    tls_end client(false), server(true);
    client.o.ssl_flags = r.client_flags;
    server.o.ssl_flags = r.server_flags;
    ASSERT_TRUE(client.setup() && server.setup()) << r.name;
    EXPECT_EQ(log.count("WARNING: this configuration accepts TLS 1.0"), r.tls10_warnings) << r.name;
    EXPECT_EQ(SSL_CTX_get_security_level(server.ctx.ctx.get()) == 0, r.server_level0) << r.name;
    ASSERT_EQ(handshake(client, server), r.ok) << r.name << "\n" << log.all();
    if (!r.ok) {
      // A refusal has to surface as a read error in the log, not merely as a handshake that
      // stalls.
      EXPECT_TRUE(log.has("TLS_ERROR: BIO read tls_read_plaintext error")) << r.name;
      continue;
    }
    const std::string details = connection_details_text(client.obj.get(), "Control Channel:");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: for
    // min_1_2 the text must open with "Control Channel: TLSv1.2, cipher ".
    EXPECT_EQ(details.rfind(std::string("Control Channel: ") + r.version + ", cipher ", 0), 0u) << details;
    EXPECT_NE(details.find(", 2048 bit RSA"), std::string::npos) << details;
    EXPECT_TRUE(client.session.verified && server.session.verified) << r.name;
    print_connection_details(server.obj.get(), "Control Channel:");
    EXPECT_TRUE(log.has("Control Channel: " + std::string(r.version) + ", cipher ")) << log.all();

    // Key method 2 through the connection: client first, then the server's answer.
    const std::uint8_t csid[8] = {1, 1, 1, 1, 1, 1, 1, 1}, ssid[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    cipher_spec spec = data_spec();
    key_entropy_pair cks{}, sks{};
    key_context_pair ckeys, skeys;
    // The two slots mirror each other: the session IDs change places, so the one the client lists
    // first is the one the server lists second.
    key_exchange_slot cslot{false, &spec, csid, ssid, &cks, &ckeys, client.session.verified, false};
    key_exchange_slot sslot{true, &spec, ssid, csid, &sks, &skeys, server.session.verified, false};
    key_exchange_settings cset, sset;
    // The option strings are crossed as well: what one side holds as local is what the other holds
    // as remote.
    cset.local_options = sset.remote_options = "V4,tls-client";
    cset.remote_options = sset.local_options = "V4,tls-server";

    buffer rec = alloc_buf(2048);
    ASSERT_TRUE(send_key_method_2(&rec, cset, &cslot, nullptr, nullptr, nullptr));
    ASSERT_EQ(tls_write_plaintext(client.obj.get(), &rec), 1);
    EXPECT_EQ(rec.len, 0);
    std::string server_plain, client_plain;
    // The strings follow the order of the ends, so the client's record arrives decrypted in
    // server_plain. It is then copied back into rec, because the receiving function parses a
    // buffer.
    ASSERT_TRUE(pump(client, server, &client_plain, &server_plain));
    rec.offset = rec.len = 0;
    ASSERT_TRUE(buf_write(&rec, server_plain.data(), static_cast<int>(server_plain.size())));
    ASSERT_TRUE(receive_key_method_2(&rec, sset, &sslot, nullptr));
    ASSERT_TRUE(send_key_method_2(&rec, sset, &sslot, nullptr, nullptr, nullptr));
    ASSERT_EQ(tls_write_plaintext(server.obj.get(), &rec), 1);
    ASSERT_TRUE(pump(client, server, &client_plain, &server_plain));
    // rec is reused for every message, so offset and length are cleared before the received text
    // goes in; otherwise it would be appended to old content.
    rec.offset = rec.len = 0;
    ASSERT_TRUE(buf_write(&rec, client_plain.data(), static_cast<int>(client_plain.size())));
    ASSERT_TRUE(receive_key_method_2(&rec, cset, &cslot, nullptr));
    EXPECT_TRUE(cslot.authenticated && sslot.authenticated);
    EXPECT_TRUE(key_context_pair_defined(ckeys) && key_context_pair_defined(skeys));
    free_buf(&rec);
    key_context_pair_free(&ckeys);
    key_context_pair_free(&skeys);
  }
  // The skip comes after the loop so that the rows the library can negotiate are still checked; a
  // failure among them still fails the test.
  if (!not_run.empty()) GTEST_SKIP() << "the TLS library cannot negotiate these rows' version:" << not_run;
}

// The byte movers answer 1 when bytes moved, 0 when nothing was done and -1 on failure. The steps
// share one buffer and build on each other, so their order matters.
TEST(TlsHandshake, byte_movers_edges) {
  log_capture log;
  tls_end client(false), server(true);
  ASSERT_TRUE(client.setup() && server.setup());
  buffer b = alloc_buf(64);
  EXPECT_EQ(tls_write_ciphertext(server.obj.get(), &b), 0);                 // nothing to write
  EXPECT_EQ(tls_write_plaintext_const(client.obj.get(), nullptr, 0), 0);
  // This one byte serves two checks: it makes the buffer non-empty for the ciphertext read, and it
  // is the plaintext offered too early afterwards. Its length stays 1 both times, so a refused
  // call loses nothing.
  ASSERT_TRUE(buf_write(&b, "x", 1));
  EXPECT_EQ(tls_read_ciphertext(client.obj.get(), &b, 64), 0);             // buffer not empty
  EXPECT_EQ(b.len, 1);
  EXPECT_EQ(tls_write_plaintext(client.obj.get(), &b), 0);                 // handshake first
  EXPECT_EQ(b.len, 1);
  b.len = 0;
  ASSERT_EQ(tls_read_ciphertext(client.obj.get(), &b, 10), 1);             // the hello, cut at 10
  EXPECT_EQ(b.len, 10);
  // Garbage where the server expects a hello.
  const char junk[] = "\x16\x03\x01\x00\x05garbage-garbage";
  b.offset = b.len = 0;
  // sizeof counts the closing NUL too, so 21 bytes go in: five of header, fifteen of text and the
  // NUL.
  ASSERT_TRUE(buf_write(&b, junk, sizeof junk));
  // Writing ciphertext only queues it, so even garbage is accepted here; the error appears when
  // the next read makes the server parse it.
  EXPECT_EQ(tls_write_ciphertext(server.obj.get(), &b), 1);
  b.offset = b.len = 0;
  EXPECT_EQ(tls_read_plaintext(server.obj.get(), &b, 64), -1);
  EXPECT_EQ(b.len, 0);
  EXPECT_TRUE(log.has("TLS_ERROR: BIO read tls_read_plaintext error"));
  free_buf(&b);
}

// ---- credentials ---------------------------------------------------------------------------

int g_password_calls = 0;
// Password sources fill the buffer and return the length of the text, here 6. The counter lets a
// test see whether, and how often, the source was asked.
int password_secret(char* buf, int size) {
  ++g_password_calls;
  std::snprintf(buf, static_cast<std::size_t>(size), "%s", "secret");
  return 6;
}
int password_wrong(char* buf, int size) {
  ++g_password_calls;
  std::snprintf(buf, static_cast<std::size_t>(size), "%s", "wrong");
  return 5;
}

TEST(TlsCredentials, pkcs12_and_encrypted_keys) {
  struct row {
    const char* name;
    // Runs after the constructor has filled in the default files, so a row must clear those it
    // replaces as well as set its own.
    std::function<void(tls_end&)> client_opts;
    tls_password_fn source;
    bool loads;
    // A 0 beside a working source shows that an unencrypted bundle never asks for a password; the
    // 1 beside the wrong password shows that it is not asked for again.
    int password_calls;
  } rows[] = {
      {"pkcs12_no_password_cas_from_bundle",
       [](tls_end& c) {
         c.o.pkcs12_file = c.path("client.p12");
         // With no CA file, the client can verify the server only through the CA certificates
         // inside the bundle.
         c.o.ca_file = nullptr;
         c.o.cert_file = c.o.priv_key_file = nullptr;
       },
       password_secret, true, 0},
      {"pkcs12_password",
       [](tls_end& c) {
         c.o.pkcs12_file = c.path("client-pw.p12");
         c.o.cert_file = c.o.priv_key_file = nullptr;
       },
       password_secret, true, 1},
      {"pkcs12_wrong_password",
       [](tls_end& c) {
         c.o.pkcs12_file = c.path("client-pw.p12");
         c.o.cert_file = c.o.priv_key_file = nullptr;
       },
       password_wrong, false, 1},
      {"pkcs12_inline_base64_lines",
       [](tls_end& c) {
         std::ifstream f(cert_path("client.p12"), std::ios::binary);
         const std::string der(std::istreambuf_iterator<char>(f), {});
         // Base64 turns every 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a
         // NUL. For 10 bytes that is 4 * 4 + 1 = 17; resizing to the returned 16 drops the NUL.
         std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
         b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                             reinterpret_cast<const unsigned char*>(der.data()),
                                                             static_cast<int>(der.size()))));
         // The step is 65, not 64, because each inserted newline shifts the rest by one. With 130
         // characters the breaks land at 64 and 129, giving lines of 64, 64 and 2.
         for (std::size_t i = 64; i < b64.size(); i += 65) b64.insert(i, "\n");
         c.o.pkcs12_file = "[[INLINE]]";
         c.o.pkcs12_file_inline = c.keep(b64 + "\n");
         c.o.cert_file = c.o.priv_key_file = nullptr;
       },
       nullptr, true, 0},
      {"encrypted_key", [](tls_end& c) { c.o.priv_key_file = c.path("client-pw.key"); }, password_secret, true, 1},
      {"encrypted_key_no_source", [](tls_end& c) { c.o.priv_key_file = c.path("client-pw.key"); }, nullptr, false,
       0},
  };
  for (const row& r : rows) {
    log_capture log;
    g_password_calls = 0;
    tls_set_password_source(r.source);
    tls_end client(false), server(true);
    r.client_opts(client);
    ASSERT_EQ(client.setup(), r.loads) << r.name << "\n" << log.all();
    EXPECT_EQ(g_password_calls, r.password_calls) << r.name;
    // A failed load must not leave behind a context that reports itself ready. For rows that load,
    // this holds trivially.
    EXPECT_FALSE(tls_context_ready(client.ctx) && !r.loads);
    if (!r.loads) continue;
    // The server is set up only after the password count was compared, so the count belongs to the
    // client alone.
    ASSERT_TRUE(server.setup());
    EXPECT_TRUE(handshake(client, server)) << r.name << "\n" << log.all();
    EXPECT_EQ(server.session.common_name, "client") << r.name;
  }
  tls_set_password_source(nullptr);
}

TEST(TlsCredentials, inline_files_and_chain) {
  const auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  log_capture log;
  tls_end client(false), server(true);
  // The client's certificate file carries the CA after the leaf: it goes out as a chain.
  const std::string chain = slurp(cert_path("client.crt")) + slurp(cert_path("ca.crt"));
  // The marker in place of a file name makes the loader take the text from the matching _inline
  // field.
  client.o.cert_file = "[[INLINE]]";
  client.o.cert_file_inline = client.keep(chain);
  client.o.priv_key_file = "[[INLINE]]";
  client.o.priv_key_file_inline = client.keep(slurp(cert_path("client.key")));
  server.o.ca_file = "[[INLINE]]";
  server.o.ca_file_inline = server.keep(slurp(cert_path("ca.crt")));
  server.o.dh_file = "[[INLINE]]";
  server.o.dh_file_inline = server.keep(slurp(cert_path("dh.pem")));
  ASSERT_TRUE(client.setup() && server.setup());
  EXPECT_TRUE(log.has("Diffie-Hellman initialized with 2048 bit key"));
  ASSERT_TRUE(handshake(client, server)) << log.all();
  // On a server the peer's chain excludes the leaf: what is left is the CA that came
  // after it in the file.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(server.obj->ssl.get());
  ASSERT_NE(sent, nullptr);
  ASSERT_EQ(sk_X509_num(sent), 1);
  // The one extra certificate must carry the name that issued the client's leaf; X509_NAME_cmp
  // returns 0 for equal names. The chain and the peer certificate are borrowed from the
  // connection, so nothing is freed here.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(sk_X509_value(sent, 0)), X509_get_issuer_name(SSL_get0_peer_certificate(server.obj->ssl.get()))), 0);
}

TEST(TlsCredentials, server_ca_file_with_duplicate_entry_is_fatal) {
  log_capture log;
  tls_end server(true);
  std::ifstream f(cert_path("ca.crt"));
  const std::string ca(std::istreambuf_iterator<char>(f), {});
  server.o.ca_file = "[[INLINE]]";
  server.o.ca_file_inline = server.keep(ca + ca);
  // The fatal message leaves setup() as an exception, not as a false result. Both entries are the
  // same CA, so the second adds no new name and the count stops at 1 of 2.
  EXPECT_THROW(server.setup(), fatal_exit);
  EXPECT_TRUE(log.has("(entry 2 did not validate)")) << log.all();
  EXPECT_TRUE(log.has("Cannot load CA certificate file [[INLINE]] (only 1 of 2 entries were valid X509 names)"));
}

// The client names one suite; the server, without a list of its own, offers what a new
// context of the library starts with, and asks for no client certificate.
void restricted_handshake_without_client_certificate(const char* suite) {
  log_capture log;
  tls_end client(false), server(true);
  // The option takes the IANA spelling while the tests use OpenSSL's, so the suite must be one the
  // name table knows.
  client.o.cipher_list = tls_cipher_name_find(suite, std::strlen(suite))->iana_name;
  server.o.ssl_flags = SSLF_CLIENT_CERT_NOT_REQUIRED;
  client.o.cert_file = client.o.priv_key_file = nullptr;
  ASSERT_TRUE(client.setup() && server.setup()) << suite;
  EXPECT_TRUE(log.has("WARNING: POTENTIALLY DANGEROUS OPTION --client-cert-not-required"));
  ASSERT_TRUE(handshake(client, server)) << suite << "\n" << log.all();
  // Without a client certificate the details end with the suite's name.
  const std::string details = connection_details_text(server.obj.get(), "x");
  EXPECT_TRUE(details.ends_with(std::string(" ") + suite)) << details;
  // Verification is one-sided here: the server had no certificate to check, while the client still
  // checked the server's.
  EXPECT_FALSE(server.session.verified);
  EXPECT_TRUE(client.session.verified);
}

// The client asks for exactly this suite and the server offers only its defaults, so support in
// the library is not enough; the default list must contain it too.
bool offered_both_ways(const char* suite) { return tls_library_has(suite) && tls_default_offers(suite); }

TEST(TlsCredentials, cipher_restriction_and_optional_client_certificate) {
  // DHE is preferred and ECDHE is the fallback, for instance where system policy removes DHE from
  // the defaults. The next line tests the choice again, as the fallback may be missing too.
  const char* suite = offered_both_ways("DHE-RSA-AES256-SHA") ? "DHE-RSA-AES256-SHA" : "ECDHE-RSA-AES256-SHA";
  if (!offered_both_ways(suite)) GTEST_SKIP() << "the TLS library offers neither DHE-RSA-AES256-SHA nor " << suite;
  restricted_handshake_without_client_certificate(suite);
}

// The server's DH parameters at work: only a library with finite-field DHE shows it.
TEST(TlsCredentials, dhe_suite_uses_the_dh_parameters) {
  if (!tls_library_has("DHE-RSA-AES256-SHA"))
    GTEST_SKIP() << "the TLS library has no finite-field DHE suites (DHE-RSA-AES256-SHA: no cipher match)";
  if (!tls_default_offers("DHE-RSA-AES256-SHA"))
    GTEST_SKIP() << "the system's TLS configuration leaves DHE out of the default cipher list";
  restricted_handshake_without_client_certificate("DHE-RSA-AES256-SHA");
}

// A server whose cipher list holds no DHE suite says once, at verbosity 3, that its DH
// parameters lie idle, and still serves an ECDHE client. Where the library's default list
// has DHE (a library with finite-field DHE and no policy against it) the server is silent.
TEST(TlsCredentials, note_when_dh_parameters_cannot_be_used) {
  const char* note = "NOTE: the TLS library can negotiate no DHE cipher suite, the DH parameters will not be used";
  bool default_has_dhe = false;
  // One DHE suite among the defaults is enough to keep the server silent. If the library has none,
  // the loop does not run and the first row expects the note.
  for (const std::string& s : kelmar::testing::tls_library_suites("kDHE")) default_has_dhe |= tls_default_offers(s.c_str());
  struct row {
    const char* name;
    const char* server_ciphers;
    int verbosity;
    int notes;
  } rows[] = {
      {"default_list", nullptr, 3, default_has_dhe ? 0 : 1},
      {"ecdhe_only", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA", 3, 1},
      {"ecdhe_only_verb_2", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA", 2, 0},
  };
  if (!tls_library_has("ECDHE-RSA-AES256-SHA")) GTEST_SKIP() << "the TLS library lacks ECDHE-RSA-AES256-SHA";
  for (const row& r : rows) {
    // The verbosity has to be in force before setup(), since that is when the note is logged or
    // held back.
    log_capture log(r.verbosity);
    tls_end client(false), server(true);
    server.o.cipher_list = r.server_ciphers;
    ASSERT_TRUE(client.setup() && server.setup()) << r.name;
    EXPECT_EQ(log.count(note), r.notes) << r.name << "\n" << log.all();
    // Where the note appears, a handshake shows that it is only informational and ECDHE still
    // works.
    if (r.notes) {
      EXPECT_TRUE(handshake(client, server)) << r.name << "\n" << log.all();
    }
  }
}

// ---- certificate checks ------------------------------------------------------------------

std::string sha1_colon(const char* file) {
  FILE* f = std::fopen(cert_path(file).c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char md[20];
  unsigned n = 0;
  X509_digest(x, EVP_sha1(), md, &n);
  X509_free(x);
  std::string s;
  char two[4];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    // Joins the bytes as lower-case hex with colons, so 0x0a 0xff becomes "0a:ff". The exported
    // digest is compared with this form and set_hash() reads it back.
    s += (i ? ":" : "") + std::string(two);
  }
  return s;
}

long serial_of(const char* file) {
  FILE* f = std::fopen(cert_path(file).c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // The serial must fit in a long, as ASN1_INTEGER_get reports a larger one as -1.
  const long v = ASN1_INTEGER_get(X509_get0_serialNumber(x));
  X509_free(x);
  return v;
}

void set_hash(tls_end& e, const std::string& colon_hex) {
  e.o.verify_hash_defined = true;
  // Byte i starts at character 3 * i, two digits and a colon each: in "0a:ff" byte 1 is read from
  // position 3 and gives 255. The text must hold all 20 bytes of a SHA-1 digest.
  for (int i = 0; i < 20; ++i)
    e.o.verify_hash[i] = static_cast<std::uint8_t>(std::stoi(colon_hex.substr(static_cast<std::size_t>(i) * 3, 2), nullptr, 16));
}

TEST(TlsVerify, refusals_and_acceptances) {
  char crl_dir_tmpl[] = "/tmp/kelmar_crl_dir.XXXXXX";
  ASSERT_NE(mkdtemp(crl_dir_tmpl), nullptr);
  const std::string crl_dir = crl_dir_tmpl;
  // In directory mode a certificate counts as revoked when a file named after its decimal serial
  // number exists; the file can be empty.
  const std::string revoked_file = crl_dir + "/" + std::to_string(serial_of("revoked.crt"));
  std::ofstream(revoked_file).close();

  using tweak = std::function<void(tls_end&)>;
  const tweak none = [](tls_end&) {};
  struct row {
    const char* name;
    const char* client_cert;   // with the client key
    tweak client, server;
    // Expected of the handshake and of both verified flags together. A CRL from another issuer is
    // only logged, so revoked.crt passes in that row, whereas a CRL that cannot be read refuses
    // the peer.
    bool ok;
    std::string line;
  } rows[] = {
      {"defaults", "client.crt", none, none, true, "VERIFY OK: depth=0, O=Kelmar Test, CN=client"},
      {"other_ca", "other.crt", none, none, false,
       "VERIFY ERROR: depth=0, error=unable to get local issuer certificate: O=Kelmar Test, CN=client"},
      {"expired", "expired.crt", none, none, false,
       "VERIFY ERROR: depth=0, error=certificate has expired: O=Kelmar Test, CN=expired"},
      {"revoked_crl_file", "revoked.crt", none, [](tls_end& s) { s.o.crl_file = s.path("crl.pem"); }, false,
       "CRL CHECK FAILED: O=Kelmar Test, CN=revoked is REVOKED"},
      {"crl_of_other_issuer", "revoked.crt", none, [](tls_end& s) { s.o.crl_file = s.path("other-crl.pem"); }, true,
       "CRL: CRL " + cert_path("other-crl.pem") +
           " is from a different issuer than the issuer of certificate O=Kelmar Test, CN=revoked"},
      {"unreadable_crl", "client.crt", none, [](tls_end& s) { s.o.crl_file = "/nonexistent/crl.pem"; }, false,
       "CRL: cannot read: /nonexistent/crl.pem"},
      {"revoked_crl_dir", "revoked.crt", none,
       [&](tls_end& s) {
         s.o.crl_file = s.keep(crl_dir);
         s.o.ssl_flags |= SSLF_CRL_VERIFY_DIR;
       },
       false, "VERIFY CRL: certificate serial number " + std::to_string(serial_of("revoked.crt")) + " is revoked"},
      {"crl_dir_other_serial", "client.crt", none,
       [&](tls_end& s) {
         // The same directory as in the row before, but it holds no file for this certificate's
         // serial, so the peer is accepted.
         s.o.crl_file = s.keep(crl_dir);
         s.o.ssl_flags |= SSLF_CRL_VERIFY_DIR;
       },
       true, "VERIFY OK: depth=0, O=Kelmar Test, CN=client"},
      {"ns_cert_type_wrong", "client.crt", none, [](tls_end& s) { s.o.ns_cert_type = 1; }, false,
       "VERIFY nsCertType ERROR: O=Kelmar Test, CN=client, require nsCertType=SERVER"},
      {"ns_cert_type_server", "client.crt", [](tls_end& c) { c.o.ns_cert_type = 1; }, none, true,
       "VERIFY OK: nsCertType=SERVER"},
      {"eku_wrong", "client.crt", none, [](tls_end& s) { s.o.remote_cert_eku = "TLS Web Server Authentication"; },
       false, "VERIFY EKU ERROR"},
      {"eku_by_oid", "client.crt", none, [](tls_end& s) { s.o.remote_cert_eku = "1.3.6.1.5.5.7.3.2"; }, true,
       "++ Certificate has EKU (oid) 1.3.6.1.5.5.7.3.2, expects 1.3.6.1.5.5.7.3.2"},
      {"eku_by_name", "client.crt", none,
       [](tls_end& s) { s.o.remote_cert_eku = "TLS Web Client Authentication"; }, true, "VERIFY EKU OK"},
      {"ku_exact", "client.crt", [](tls_end& c) { c.o.remote_cert_ku[0] = 0xa0; }, none, true,
       "++ Certificate has key usage  00a0, expects 00a0"},
      {"ku_second_value", "client.crt",
       [](tls_end& c) {
         // The entries are alternatives, each compared with the whole key usage, 0xa0. The first
         // fails although its bit is set in 0xa0, as the ku_wrong row confirms; the second
         // matches.
         c.o.remote_cert_ku[0] = 0x80;
         c.o.remote_cert_ku[1] = 0xa0;
       },
       none, true, "VERIFY KU OK"},
      {"ku_wrong", "client.crt", [](tls_end& c) { c.o.remote_cert_ku[0] = 0x80; }, none, false, "VERIFY KU ERROR"},
      {"x509_name_prefix_mismatch", "client.crt",
       [](tls_end& c) {
         c.o.verify_x509_type = VERIFY_X509_SUBJECT_RDN_PREFIX;
         c.o.verify_x509_name = "vpn-";
       },
       none, false, "VERIFY X509NAME ERROR: O=Kelmar Test, CN=server, must be vpn-"},
      {"x509_name_prefix", "client.crt",
       [](tls_end& c) {
         c.o.verify_x509_type = VERIFY_X509_SUBJECT_RDN_PREFIX;
         c.o.verify_x509_name = "serv";
       },
       none, true, "VERIFY X509NAME OK: O=Kelmar Test, CN=server"},
      {"x509_name_exact_cn_mismatch", "client.crt",
       [](tls_end& c) {
         // The prefix row accepts "serv" for the common name "server"; this type compares the
         // whole name, so the same text is refused.
         c.o.verify_x509_type = VERIFY_X509_SUBJECT_RDN;
         c.o.verify_x509_name = "serv";
       },
       none, false, "VERIFY X509NAME ERROR"},
      {"x509_subject", "client.crt",
       [](tls_end& c) {
         c.o.verify_x509_type = VERIFY_X509_SUBJECT_DN;
         c.o.verify_x509_name = "O=Kelmar Test, CN=server";
       },
       none, true, "VERIFY X509NAME OK"},
      {"level1_hash", "client.crt", [](tls_end& c) { set_hash(c, sha1_colon("ca.crt")); }, none, true,
       "VERIFY OK: depth=1, O=Kelmar Test, CN=Kelmar Test CA"},
      {"level1_hash_wrong", "client.crt", [](tls_end& c) { set_hash(c, sha1_colon("server.crt")); }, none, false,
       "TLS Error: level-1 certificate hash verification failed"},
  };
  for (const row& r : rows) {
    log_capture log;
    tls_end client(false, r.client_cert, "client.key"), server(true);
    r.client(client);
    r.server(server);
    ASSERT_TRUE(client.setup() && server.setup()) << r.name;
    EXPECT_EQ(handshake(client, server), r.ok) << r.name << "\n" << log.all();
    // One refusing side is enough to make the combined value false; the other side may well have
    // verified its peer.
    EXPECT_EQ(client.session.verified && server.session.verified, r.ok) << r.name;
    EXPECT_TRUE(log.has(r.line)) << r.name << "\n" << log.all();
  }
  // The file has to go first, because rmdir removes only an empty directory.
  std::remove(revoked_file.c_str());
  ::rmdir(crl_dir.c_str());
}

TEST(TlsVerify, environment_and_identity) {
  log_capture log;
  tls_end client(false), server(true);
  server.session.untrusted_addr = addr_from_ipv4(0x7f000001, 40000);
  // The entries form a linked list, with cn pointing to eku, and the list lives on this stack
  // frame. The third field asks for the attribute at every depth; false limits it to the peer's
  // own certificate.
  x509_track_entry eku{"extendedKeyUsage", NID_ext_key_usage, false, nullptr};
  x509_track_entry cn{"CN", NID_commonName, true, &eku};
  client.o.x509_track_list = &cn;
  ASSERT_TRUE(client.setup() && server.setup());
  ASSERT_TRUE(handshake(client, server)) << log.all();

  const env_set& es = server.es;
  EXPECT_STREQ(env_set_get(&es, "tls_id_0"), "O=Kelmar Test, CN=client");
  EXPECT_STREQ(env_set_get(&es, "tls_id_1"), "O=Kelmar Test, CN=Kelmar Test CA");
  EXPECT_STREQ(env_set_get(&es, "X509_0_CN"), "client");
  EXPECT_STREQ(env_set_get(&es, "X509_0_O"), "Kelmar Test");
  EXPECT_STREQ(env_set_get(&es, "X509_1_CN"), "Kelmar Test CA");
  EXPECT_EQ(env_set_get(&es, "tls_digest_0"), sha1_colon("client.crt"));
  EXPECT_EQ(env_set_get(&es, "tls_serial_0"), std::to_string(serial_of("client.crt")));
  EXPECT_STREQ(env_set_get(&es, "untrusted_ip"), "127.0.0.1");
  EXPECT_STREQ(env_set_get(&es, "untrusted_port"), "40000");
  ASSERT_NE(env_set_get(&es, "tls_serial_hex_0"), nullptr);
  char hex[16];
  // The serial is written as two colon-separated bytes, high byte first, so 0x1001 would read
  // "10:01". This form suits only serials two bytes long.
  std::snprintf(hex, sizeof hex, "%02lx:%02lx", serial_of("client.crt") >> 8, serial_of("client.crt") & 0xff);
  EXPECT_STREQ(env_set_get(&es, "tls_serial_hex_0"), hex);

  // Tracked attributes replace the subject export: CN at every depth, EKU at depth 0.
  const env_set& ces = client.es;
  EXPECT_STREQ(env_set_get(&ces, "X509_0_CN"), "server");
  EXPECT_STREQ(env_set_get(&ces, "X509_1_CN"), "Kelmar Test CA");
  EXPECT_STREQ(env_set_get(&ces, "X509_0_extendedKeyUsage"), "TLS Web Server Authentication");
  EXPECT_EQ(env_set_get(&ces, "X509_1_extendedKeyUsage"), nullptr);
  EXPECT_EQ(env_set_get(&ces, "X509_0_O"), nullptr);
  EXPECT_TRUE(log.has("X509 ATTRIBUTE name='CN' value='Kelmar Test CA' depth=1"));

  EXPECT_EQ(server.session.common_name, "client");
  EXPECT_EQ(server.session.common_name_hash, common_name_hash("client"));
  EXPECT_NE(server.session.common_name_hash, 0u);
  // Depth 0 is the peer's certificate and depth 1 the CA, so the deepest level seen is 1 and only
  // the first two hash slots are filled.
  EXPECT_EQ(server.session.verify_maxlevel, 1);
  ASSERT_TRUE(server.session.cert_hashes);
  EXPECT_TRUE(server.session.cert_hashes->present[0] && server.session.cert_hashes->present[1]);
  EXPECT_FALSE(server.session.cert_hashes->present[2]);

  // The peer's identity is locked once.
  verify_peer_lock lock;
  EXPECT_STREQ(lock_common_name(&lock, server.session), "client");
  const cert_hash_set* locked = lock_chain_hashes(&lock, server.session);
  ASSERT_NE(locked, nullptr);
  EXPECT_TRUE(chain_hashes_equal(locked, server.session.cert_hashes.get()));
  verify_session other;
  set_session_common_name(&other, "mallory");
  other.cert_hashes = chain_hashes_copy(locked);
  // Flipping one bit is sure to change the hash. The copy is independent, so the locked set keeps
  // its value and the comparison below must fail.
  other.cert_hashes->sha1[0][0] ^= 1;
  // Once locked, the first name is what comes back, even for a session with another name; the
  // caller has to notice the difference.
  EXPECT_STREQ(lock_common_name(&lock, other), "client");
  EXPECT_FALSE(chain_hashes_equal(lock.locked_cert_hashes.get(), other.cert_hashes.get()));
  EXPECT_TRUE(chain_hashes_equal(nullptr, nullptr));
  EXPECT_FALSE(chain_hashes_equal(nullptr, locked));
  // The second argument chooses what a missing name yields: the text "UNDEF" or a null pointer.
  EXPECT_STREQ(peer_common_name(verify_session{}, false), "UNDEF");
  EXPECT_EQ(peer_common_name(verify_session{}, true), nullptr);
}

TEST(TlsVerify, text_cleaning) {
  program_settings& ps = options_program_settings();
  // The flags belong to the whole program, so they are saved here and restored at the end for the
  // tests that follow.
  const unsigned saved = ps.compat_flags;
  struct row {
    unsigned flags;
    const char* in;
    const char* subject;
    // Cleaning replaces byte by byte, so the length never changes: with the compat names flag the
    // two bytes of a UTF-8 letter become two underscores. That flag also costs the common name its
    // ':' and '=', which the subject keeps.
    const char* cn;
  } rows[] = {
      {0, "a\tb\x7f\xc3\xa9 c=d, e", "a_b_\xc3\xa9 c=d, e", "a_b_\xc3\xa9 c=d, e"},
      {COMPAT_FLAG_NAMES, "/CN=a b:c@d=e\xc3\xa9", "/CN=a_b:c@d=e__", "/CN_a_b_c@d_e__"},
      {COMPAT_FLAG_NAMES | COMPAT_FLAG_NO_REMAPPING, "/CN=a b\n", "/CN=a b_", "/CN=a b_"},
  };
  for (const row& r : rows) {
    ps.compat_flags = r.flags;
    std::string s = r.in, c = r.in;
    clean_subject_text(&s);
    clean_common_name(&c);
    EXPECT_EQ(s, r.subject) << r.flags;
    EXPECT_EQ(c, r.cn) << r.flags;
  }
  ps.compat_flags = saved;
}

TEST(TlsVerify, script_settings_reach_the_verifier) {
  tls_end client(false);
  // No handshake follows, so the command is never run; the test checks only that setup() passes
  // both settings on to the verifier.
  client.o.tls_verify = "/bin/true";
  client.o.tls_export_cert = "/tmp";
  ASSERT_TRUE(client.setup());
  EXPECT_STREQ(client.vs.verify_command, "/bin/true");
  EXPECT_STREQ(client.vs.export_cert_dir, "/tmp");
}

}  // namespace
