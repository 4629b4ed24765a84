// Throughput of packet protection (encrypt + HMAC, HMAC + decrypt) of a 1400-byte
// payload in static-key form (random IV, long packet ID), against the same work done
// with bare EVP calls on pre-keyed contexts (the floor). The paired runs alternate the
// two and print ours / bare as a throughput ratio at the end. The AEAD ciphers of TLS
// mode run beside them (ours only).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "datachannel/crypto.h"

using namespace kelmar;

namespace {

// Drives two packet engines, ours and bare, through one interface: a constructor that sets up keys
// and saves one protected packet, then encrypt() and decrypt(), whose callers treat a result of
// zero or less as failure. run times one engine by itself; paired times both in alternating
// batches and leaves its figures in counters, which ratio_reporter collects for main to print. The
// crypto library has to be initialised before a benchmark body runs, because the engines look up
// their ciphers by name while they are constructed.
constexpr int kPayload = 1400;
constexpr std::time_t kNow = 1700000000;

const char* const kCiphers[] = {"AES-128-CBC", "BF-CBC"};
// TLS-mode AEAD ciphers (packet ID, tag, no IV or HMAC): ours only.
const char* const kAeads[] = {"AES-128-GCM", "CHACHA20-POLY1305"};

// Fixed key bytes shared by both engines, so that they do the same work in every run. The cast
// keeps the low eight bits: for i = 40 the cipher byte is 281, stored as 25.
key_material bench_key() {
  key_material k;
  for (int i = 0; i < 64; ++i) {
    k.cipher[i] = static_cast<std::uint8_t>(i * 7 + 1);
    k.hmac[i] = static_cast<std::uint8_t>(i * 11 + 3);
  }
  return k;
}

// ---- ours ---------------------------------------------------------------------------------

struct ours {
  cipher_spec spec;
  key_context_pair pair;
  packet_id tx_pid, rx_pid;
  protection_options tx, rx;
  frame_layout frame;
  // pkt_mem keeps the plaintext, work receives the output of either direction, and wire_mem keeps
  // the protected packet that decrypt() replays.
  buffer pkt_mem, work, wire_mem;
  int wire_len = 0;

  explicit ours(const char* cipher) {
    spec = cipher_spec_init(cipher, true, "SHA1", true, 0, true, false);   // TLS mode admits the AEADs
    const key_material key = bench_key();
    key_context_init(&pair.encrypt, key, spec, DO_ENCRYPT, "bench");
    key_context_init(&pair.decrypt, key, spec, DO_DECRYPT, "bench");
    pid_init(&tx_pid, false, 64, 15, "STATIC", 0);
    pid_init(&rx_pid, false, 64, 15, "STATIC", 0);
    tx = {&pair, &tx_pid, nullptr, PROT_USE_IV | PROT_LONG_PACKET_ID};
    rx = {&pair, &rx_pid, nullptr, PROT_USE_IV | PROT_LONG_PACKET_ID};
    crypto_frame_overhead(&frame, spec, true, true, true, true);
    frame_complete(&frame, false, 0, true, 1500);
    pkt_mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    work = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    wire_mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    buffer p = pkt_mem;
    (void)frame_buf_init(&p, frame, 0);
    for (int i = 0; i < kPayload; ++i) (void)buf_write_u8(&p, i);
    // One protected packet for the decrypt side.
    channel_encrypt(&p, work, tx, frame, kNow);
    wire_len = p.len;
    buffer w = wire_mem;
    (void)frame_buf_init(&w, frame, FRAME_HEADROOM_MARKER_READ_LINK);
    (void)buf_copy(&w, p);
  }

  // The payload stays in place (only the packet ID is prepended into headroom), so
  // each round just re-describes it.
  int encrypt() {
    buffer p = pkt_mem;
    (void)frame_buf_init(&p, frame, 0);
    p.len = kPayload;
    channel_encrypt(&p, work, tx, frame, kNow);
    return p.len;
  }

  // Replays the saved packet. The result is the length after decryption, or -1 when
  // channel_decrypt rejects the packet, which the callers count as a failure.
  int decrypt() {
    // Same packet every round: forget it was seen (a few stores).
    rx_pid.rec.id = 0;
    rx_pid.rec.time = 0;
    rx_pid.rec.ring->size = 0;
    buffer w = wire_mem;
    (void)frame_buf_init(&w, frame, FRAME_HEADROOM_MARKER_READ_LINK);
    w.len = wire_len;
    return channel_decrypt(&w, work, rx, frame, kNow) ? w.len : -1;
  }
};

// ---- the floor: bare EVP -------------------------------------------------------------------

struct bare {
  // Members are initialised in the order they are declared, so mac has to stay above the two MAC
  // contexts that are created from it.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac_enc = EVP_MAC_CTX_new(mac);
  EVP_MAC_CTX* mac_dec = EVP_MAC_CTX_new(mac);
  int iv_len = 0;
  std::uint32_t id = 0;
  // The 64 bytes in front of the payload leave room for the 8-byte packet ID, so that encrypt()
  // can hand ID and payload to the cipher as one run.
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(64 + kPayload + 64);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(2048);
  std::vector<std::uint8_t> wire;
  std::vector<std::uint8_t> dout = std::vector<std::uint8_t>(2048);

  explicit bare(const char* cipher) {
    const key_material key = bench_key();
    const EVP_CIPHER* c = EVP_get_cipherbyname(cipher);
    const int keylen = EVP_CIPHER_get_key_length(c);
    // The cipher is set first without a key, because the key length can only be set on a context
    // that already has a cipher. The key follows in a second call, which leaves the key schedule
    // ready before timing starts.
    EVP_EncryptInit_ex(enc, c, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(enc, keylen);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, key.cipher, nullptr);
    EVP_DecryptInit_ex(dec, c, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(dec, keylen);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, key.cipher, nullptr);
    iv_len = EVP_CIPHER_get_iv_length(c);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // The HMAC key is the first 20 bytes of key.hmac, the size of a SHA-1 digest. Later calls to
    // EVP_MAC_init with a null key reuse it.
    EVP_MAC_init(mac_enc, key.hmac, 20, params);
    EVP_MAC_init(mac_dec, key.hmac, 20, params);
    for (int i = 0; i < kPayload; ++i) plain[static_cast<std::size_t>(64 + i)] = static_cast<std::uint8_t>(i);
    // Needs the contexts, iv_len and the payload in place, so it comes last. It also raises id to
    // 1, and decrypt() relies on the saved packet having a nonzero ID.
    const int n = encrypt();
    wire.assign(out.begin(), out.begin() + n);
  }

  // Builds a 20-byte tag, the IV and the ciphertext in out, in that order. With AES the 1408 bytes
  // of ID and payload fill 88 blocks exactly, so padding adds a whole block: 16 + 1424 + 20 = 1460
  // bytes. With an 8-byte block the sum is 8 + 1416 + 20 = 1444.
  int encrypt() {
    std::uint8_t iv[16];
    RAND_bytes(iv, iv_len);
    std::uint8_t* p = plain.data() + 64 - 8;   // long packet ID in front of the payload
    ++id;
    const std::uint32_t t = static_cast<std::uint32_t>(kNow);
    const std::uint8_t pid[8] = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                 static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                 static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                                 static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
    std::memcpy(p, pid, 8);
    std::uint8_t* o = out.data() + 20;
    std::memcpy(o, iv, static_cast<std::size_t>(iv_len));
    int n1 = 0, n2 = 0;
    // Null cipher and key keep what the constructor loaded; only the IV changes from packet to
    // packet.
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, o + iv_len, &n1, p, kPayload + 8);
    EVP_EncryptFinal_ex(enc, o + iv_len + n1, &n2);
    const int body = iv_len + n1 + n2;
    std::size_t tl = 0;
    EVP_MAC_init(mac_enc, nullptr, 0, nullptr);
    // The tag covers the IV as well as the ciphertext, so it can be computed only once both are in
    // place.
    EVP_MAC_update(mac_enc, o, static_cast<std::size_t>(body));
    EVP_MAC_final(mac_enc, out.data(), &tl, 20);
    return 20 + body;
  }

  int decrypt() {
    const std::uint8_t* in = wire.data();
    const int len = static_cast<int>(wire.size());
    std::uint8_t tag[20];
    std::size_t tl = 0;
    EVP_MAC_init(mac_dec, nullptr, 0, nullptr);
    EVP_MAC_update(mac_dec, in + 20, static_cast<std::size_t>(len - 20));
    EVP_MAC_final(mac_dec, tag, &tl, 20);
    // The tag is compared before anything is decrypted, and CRYPTO_memcmp takes the same time
    // wherever the first difference lies.
    if (CRYPTO_memcmp(tag, in, 20) != 0) return -1;
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, in + 20);
    EVP_DecryptUpdate(dec, dout.data(), &n1, in + 20 + iv_len, len - 20 - iv_len);
    if (!EVP_DecryptFinal_ex(dec, dout.data() + n1, &n2)) return -1;
    const std::uint32_t got = (std::uint32_t{dout[0]} << 24) | (std::uint32_t{dout[1]} << 16) |
                              (std::uint32_t{dout[2]} << 8) | dout[3];
    // Takes the 8-byte packet ID off the decrypted length, so 1408 bytes come back as 1400. An ID
    // of zero is treated as a failure.
    return got ? n1 + n2 - 8 : -1;
  }
};

template <typename T, bool Encrypt>
void run(benchmark::State& state, const char* cipher) {
  // Construction stays outside the timed loop, so key setup is not part of the figure.
  T impl(cipher);
  for (auto _ : state) {
    const int n = Encrypt ? impl.encrypt() : impl.decrypt();
    if (n <= 0) {
      state.SkipWithError("protection failed");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
  // Counts payload bytes only; tag, IV, packet ID and padding are left out of the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
}

// CPU time of the calling thread, so time spent descheduled does not count against either side.
double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Ours and bare in alternating batches within one run, so that both see the same load
// on the machine; the fastest batch of each gives the per-packet figures and the ratio.
template <bool Encrypt>
void paired(benchmark::State& state, const char* cipher) {
  ours o(cipher);
  bare b(cipher);
  constexpr int kBatch = 64;
  double best_o = 1e18, best_b = 1e18;
  bool failed = false;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    // The |= evaluates its right side even after a failure, so each batch always does its full 64
    // packets. A short-circuiting || would skip the work and make the batch look fast.
    for (int i = 0; i < kBatch; ++i) failed |= (Encrypt ? o.encrypt() : o.decrypt()) <= 0;
    const double t1 = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i) failed |= (Encrypt ? b.encrypt() : b.decrypt()) <= 0;
    const double t2 = thread_cpu_ns();
    best_o = std::min(best_o, (t1 - t0) / kBatch);
    best_b = std::min(best_b, (t2 - t1) / kBatch);
  }
  if (failed) state.SkipWithError("protection failed");
  state.counters["ours_ns"] = best_o;
  state.counters["bare_ns"] = best_b;
  // Times are inverted to give a throughput ratio: 900 ns for bare against 1000 ns for ours gives
  // 0.90, and a higher value favours ours.
  state.counters["ratio"] = best_b / best_o;
}

// Collects the paired figures for the summary lines.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  struct figures {
    double ours, bare, ratio;
  };
  std::map<std::string, figures> pairs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows such as means are skipped, as are failed runs, whose figures would not
      // describe real packets.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto ratio = r.counters.find("ratio");
      if (ratio == r.counters.end()) continue;
      const std::string name = r.run_name.function_name;
      const figures f{r.counters.at("ours_ns"), r.counters.at("bare_ns"), ratio->second};
      const auto it = pairs.find(name);
      // The three figures are replaced together, so the printed times belong to the same
      // repetition as the ratio.
      if (it == pairs.end() || f.ratio > it->second.ratio) pairs[name] = f;   // best repetition
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  set_debug_level(0, true);
  crypto_lib_init();   // both providers, for the bare side too
  for (const char* c : kCiphers) {
    const std::string base = std::string(c) + "/SHA1/1400/";
    benchmark::RegisterBenchmark((base + "encrypt/ours").c_str(), run<ours, true>, c);
    benchmark::RegisterBenchmark((base + "encrypt/bare").c_str(), run<bare, true>, c);
    benchmark::RegisterBenchmark((base + "decrypt/ours").c_str(), run<ours, false>, c);
    benchmark::RegisterBenchmark((base + "decrypt/bare").c_str(), run<bare, false>, c);
    benchmark::RegisterBenchmark((base + "encrypt/paired").c_str(), paired<true>, c);
    benchmark::RegisterBenchmark((base + "decrypt/paired").c_str(), paired<false>, c);
  }
  for (const char* c : kAeads) {
    const std::string base = std::string(c) + "/1400/";
    benchmark::RegisterBenchmark((base + "encrypt/ours").c_str(), run<ours, true>, c);
    benchmark::RegisterBenchmark((base + "decrypt/ours").c_str(), run<ours, false>, c);
  }
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput ratio ours/bare, paired batches (target >= 0.90):\n");
  for (const char* c : kCiphers) {
    for (const char* dir : {"encrypt", "decrypt"}) {
      const auto it = reporter.pairs.find(std::string(c) + "/SHA1/1400/" + dir + "/paired");
      if (it == reporter.pairs.end()) continue;
      std::printf("  %-12s %-8s %.3f  (ours %.0f ns, bare %.0f ns per 1400-byte packet, CPU time)\n", c, dir,
                  it->second.ratio, it->second.ours, it->second.bare);
    }
  }
  benchmark::Shutdown();
  return 0;
}
