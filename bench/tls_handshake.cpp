// Cost of bringing up one key: a full TLS handshake between two TLS objects of this
// binding through their memory channels (RSA-2048 certificates, DHE-2048 where the
// library has finite-field DHE and ECDHE otherwise, our
// verification callback with the environment export) plus the key-method-2 exchange
// and key derivation, beside a bare OpenSSL handshake through memory BIOs with the same
// contexts' settings and the library's own verification (the floor). Both for TLS 1.0
// (the default) and TLS 1.2. The paired runs alternate the two and print ours / bare.
#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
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

namespace {

struct profile {
  const char* name;
  unsigned ssl_flags;
  int version;
  const char* cipher;     // IANA name, a DHE suite
  const char* fallback;   // the ECDHE suite for libraries without finite-field DHE
};
const profile kProfiles[] = {
    {"tls10", 0, TLS1_VERSION, "TLS-DHE-RSA-WITH-AES-256-CBC-SHA", "TLS-ECDHE-RSA-WITH-AES-256-CBC-SHA"},
    {"tls12", TLS_VER_1_2 << SSLF_TLS_VERSION_MIN_SHIFT, TLS1_2_VERSION, "TLS-DHE-RSA-WITH-AES-256-GCM-SHA384",
     "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"},
};

std::string library_name(const char* iana) {
  std::string out;
  return tls_cipher_list_translate(iana, &out) ? out : std::string();
}

// The suite a profile runs with here: its DHE suite, else its ECDHE one; empty (with
// the reason in *why) when the library can do neither at the profile's version.
std::string suite_of(const profile& p, std::string* why) {
  if (!kelmar::testing::tls_library_speaks(p.version)) {
    *why = std::string("the TLS library cannot negotiate ") + kelmar::testing::tls_version_text(p.version);
    return {};
  }
  for (const char* iana : {p.cipher, p.fallback}) {
    const std::string name = library_name(iana);
    if (!kelmar::testing::tls_library_handshake(p.version, name.c_str()).empty()) return iana;
  }
  *why = std::string("the TLS library offers neither ") + p.cipher + " nor " + p.fallback;
  return {};
}

struct ours_end {
  option_set o;
  std::vector<std::string> keep;
  tls_context ctx;
  tls_verify_settings vs;
  env_set es;
  ours_end(bool server, const profile& p, const std::string& suite) {
    option_set_init(&o, true);
    keep = {cert_path("ca.crt"), cert_path(server ? "server.crt" : "client.crt"),
            cert_path(server ? "server.key" : "client.key"), cert_path("dh.pem"), suite};
    o.tls_server = server;
    o.tls_client = !server;
    o.ca_file = keep[0].c_str();
    o.cert_file = keep[1].c_str();
    o.priv_key_file = keep[2].c_str();
    if (server) o.dh_file = keep[3].c_str();
    o.ssl_flags = p.ssl_flags;
    o.cipher_list = keep[4].c_str();
    if (!tls_context_setup(&ctx, o)) std::abort();
    tls_verify_settings_init(&vs, o, &es);
  }
  ~ours_end() { option_set_uninit(&o); }
};

// Moves ciphertext between the two objects and drives both; plaintext read by each
// side is appended to its text.
bool ours_pump(tls_object* a, tls_object* b, buffer* ct, buffer* pt, std::string* a_plain, std::string* b_plain) {
  bool ok = true;
  // A round serves each side once. Fifty rounds are an upper bound that stops two stalled ends
  // from looping forever; normally the exit below ends the loop.
  for (int round = 0; round < 50; ++round) {
    bool moved = false;
    for (int dir = 0; dir < 2; ++dir) {
      tls_object* x = dir ? b : a;
      tls_object* y = dir ? a : b;
      pt->offset = pt->len = 0;
      // Called even when no plaintext is expected, because reading is also what moves the
      // handshake forward and produces the ciphertext drained below.
      int r = tls_read_plaintext(x, pt, 4096);
      ok = ok && r >= 0;
      if (r > 0) {
        (dir ? b_plain : a_plain)->append(buf_str(*pt), static_cast<std::size_t>(pt->len));
        moved = true;
      }
      for (;;) {
        // The ciphertext is drained until nothing is left, since one flight can be larger than a
        // single read.
        ct->offset = ct->len = 0;
        r = tls_read_ciphertext(x, ct, 16384);
        ok = ok && r >= 0;
        if (r <= 0) break;
        moved = true;
        ok = ok && tls_write_ciphertext(y, ct) == 1;
      }
    }
    // A round in which neither side produced anything means both are waiting, so further rounds
    // would change nothing.
    if (!moved) break;
  }
  return ok;
}

struct ours {
  ours_end client, server;
  cipher_spec spec = cipher_spec_init("AES-256-CBC", true, "SHA256", true, 0, false, false);
  buffer ct = alloc_buf(16384), pt = alloc_buf(4096), rec = alloc_buf(2048);
  ours(const profile& p, const std::string& suite) : client(false, p, suite), server(true, p, suite) {}
  ~ours() {
    free_buf(&ct);
    free_buf(&pt);
    free_buf(&rec);
  }

  // Runs one full key setup: handshake, client message, server reply, then key derivation at both
  // ends. The && chains stop at the first failing step, and the check at the end turns that into
  // an abort.
  void one_key() {
    // Declared before the TLS objects that are given their addresses, so that they are destroyed
    // after them.
    verify_session cs, ss;
    cs.settings = &client.vs;
    ss.settings = &server.vs;
    tls_object_ptr c = tls_object_new(client.ctx, false, &cs);
    tls_object_ptr s = tls_object_new(server.ctx, true, &ss);
    std::string cplain, splain;
    if (!ours_pump(c.get(), s.get(), &ct, &pt, &cplain, &splain)) std::abort();

    const std::uint8_t csid[8] = {1, 2, 3, 4, 5, 6, 7, 8}, ssid[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    key_entropy_pair cks{}, sks{};
    key_context_pair ckeys, skeys;
    // Built after the handshake because it takes the verified result from the session. Each slot
    // lists its own session ID first and the peer's second, so the two slots mirror each other.
    key_exchange_slot cslot{false, &spec, csid, ssid, &cks, &ckeys, cs.verified, false};
    key_exchange_slot sslot{true, &spec, ssid, csid, &sks, &skeys, ss.verified, false};
    key_exchange_settings cset, sset;
    // What one end calls local the other calls remote, so the strings are assigned crosswise.
    cset.local_options = sset.remote_options = "V4,dev-type tun,cipher AES-256-CBC,tls-client";
    cset.remote_options = sset.local_options = "V4,dev-type tun,cipher AES-256-CBC,tls-server";

    rec.offset = rec.len = 0;
    bool ok = send_key_method_2(&rec, cset, &cslot, nullptr, nullptr, nullptr) && tls_write_plaintext(c.get(), &rec) == 1 &&
              ours_pump(c.get(), s.get(), &ct, &pt, &cplain, &splain);
    rec.offset = rec.len = 0;
    ok = ok && buf_write(&rec, splain.data(), static_cast<int>(splain.size())) &&
         receive_key_method_2(&rec, sset, &sslot, nullptr) && send_key_method_2(&rec, sset, &sslot, nullptr, nullptr, nullptr) &&
         tls_write_plaintext(s.get(), &rec) == 1 && ours_pump(c.get(), s.get(), &ct, &pt, &cplain, &splain);
    rec.offset = rec.len = 0;
    ok = ok && buf_write(&rec, cplain.data(), static_cast<int>(cplain.size())) &&
         receive_key_method_2(&rec, cset, &cslot, nullptr);
    if (!ok || !key_context_pair_defined(ckeys) || !key_context_pair_defined(skeys)) std::abort();
    // Key contexts are released for each key; otherwise they would pile up over the iterations.
    key_context_pair_free(&ckeys);
    key_context_pair_free(&skeys);
  }
};

// ---- bare --------------------------------------------------------------------------------

SSL_CTX* bare_ctx(bool server, const profile& p, const std::string& suite) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  const int lo = p.ssl_flags ? TLS1_2_VERSION : TLS1_VERSION;
  const int hi = p.ssl_flags ? TLS1_2_VERSION : TLS1_VERSION;
  SSL_CTX_set_min_proto_version(ctx, lo);
  SSL_CTX_set_max_proto_version(ctx, hi);
  if (lo == TLS1_VERSION) SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  std::string list;
  if (!tls_cipher_list_translate(suite.c_str(), &list) || !SSL_CTX_set_cipher_list(ctx, list.c_str())) std::abort();
  if (!SSL_CTX_use_certificate_file(ctx, cert_path(server ? "server.crt" : "client.crt").c_str(), SSL_FILETYPE_PEM) ||
      !SSL_CTX_use_PrivateKey_file(ctx, cert_path(server ? "server.key" : "client.key").c_str(), SSL_FILETYPE_PEM) ||
      !SSL_CTX_load_verify_locations(ctx, cert_path("ca.crt").c_str(), nullptr))
    std::abort();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (server) {
    BIO* f = BIO_new_file(cert_path("dh.pem").c_str(), "r");
    EVP_PKEY* dh = PEM_read_bio_Parameters(f, nullptr);
    BIO_free(f);
    if (!dh || !SSL_CTX_set0_tmp_dh_pkey(ctx, dh)) std::abort();
  }
  return ctx;
}

struct bare {
  SSL_CTX* cctx;
  SSL_CTX* sctx;
  std::vector<unsigned char> buf = std::vector<unsigned char>(16384);
  bare(const profile& p, const std::string& suite) : cctx(bare_ctx(false, p, suite)), sctx(bare_ctx(true, p, suite)) {}
  ~bare() {
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
  }
  void move(BIO* from, BIO* to) {
    int n;
    while ((n = BIO_read(from, buf.data(), static_cast<int>(buf.size()))) > 0) BIO_write(to, buf.data(), n);
  }
  void one_key() {
    SSL* c = SSL_new(cctx);
    SSL* s = SSL_new(sctx);
    BIO *cin = BIO_new(BIO_s_mem()), *cout = BIO_new(BIO_s_mem());
    BIO *sin = BIO_new(BIO_s_mem()), *sout = BIO_new(BIO_s_mem());
    SSL_set_bio(c, cin, cout);
    SSL_set_bio(s, sin, sout);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    for (int i = 0; i < 50 && !(SSL_is_init_finished(c) && SSL_is_init_finished(s)); ++i) {
      SSL_do_handshake(c);
      move(cout, sin);
      SSL_do_handshake(s);
      move(sout, cin);
    }
    if (!SSL_is_init_finished(c) || !SSL_is_init_finished(s)) std::abort();
    SSL_free(c);
    SSL_free(s);
  }
};

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void setup_quiet() {
  // The initialiser of a static local runs once per process, so repeated calls from the benchmarks
  // cost nothing more.
  static bool once = [] {
    set_debug_level(0, false);
    tls_library_init();
    (void)kelmar::testing::tls_cert_dir();
    return true;
  }();
  (void)once;
}

// The profile's suite here; the benchmark is skipped with the reason when there is none.
std::string suite_or_skip(benchmark::State& state, const profile& p) {
  setup_quiet();
  std::string why;
  const std::string suite = suite_of(p, &why);
  if (suite.empty()) state.SkipWithError(why.c_str());
  state.SetLabel(std::string(p.name) + " " + suite);
  return suite;
}

void BM_ours(benchmark::State& state) {
  const profile& p = kProfiles[state.range(0)];
  const std::string suite = suite_or_skip(state, p);
  if (suite.empty()) return;
  ours o(p, suite);
  for (auto _ : state) o.one_key();
}
BENCHMARK(BM_ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_bare(benchmark::State& state) {
  const profile& p = kProfiles[state.range(0)];
  const std::string suite = suite_or_skip(state, p);
  if (suite.empty()) return;
  bare b(p, suite);
  for (auto _ : state) b.one_key();
}
BENCHMARK(BM_bare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Alternating pairs: the ratio of the medians, so drift of a shared machine cancels.
void BM_ratio(benchmark::State& state) {
  const profile& p = kProfiles[state.range(0)];
  const std::string suite = suite_or_skip(state, p);
  if (suite.empty()) return;
  ours o(p, suite);
  bare b(p, suite);
  std::vector<double> ours_t, bare_t;
  for (auto _ : state) {
    double t0 = now_us();
    o.one_key();
    double t1 = now_us();
    b.one_key();
    double t2 = now_us();
    ours_t.push_back(t1 - t0);
    bare_t.push_back(t2 - t1);
  }
  std::sort(ours_t.begin(), ours_t.end());
  std::sort(bare_t.begin(), bare_t.end());
  const double om = ours_t[ours_t.size() / 2], bm = bare_t[bare_t.size() / 2];
  state.counters["ours_us"] = om;
  state.counters["bare_us"] = bm;
  state.counters["ours_over_bare"] = om / bm;
}
BENCHMARK(BM_ratio)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
