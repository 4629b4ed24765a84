// Key-exchange records, sized strings, the TLS 1.0 PRF and the derived data-channel keys.
#include "control/key_exchange.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "config/options.h"
#include "tests/fixtures/tls_certs.h"
#include "tests/unit/support.h"

using namespace kelmar;
using log_capture = kelmar::testing::tls_log_capture;

namespace {

using kelmar::testing::owned_buf;

// Runs the key exchange entirely in memory: two endpoint objects take turns writing a record into
// their own buffer, having it moved to the peer's buffer and reading it there. The order is client
// write, server read, server write, client read, because the server's answer depends on what it
// has read. Each endpoint keeps its entropy, keys and settings together, and the finished keys are
// compared by using them rather than by looking at their bytes. The PRF beneath the derivation is
// checked separately against a fixed vector and against OpenSSL, and refusals are recognised by
// their log lines.
const std::uint8_t kClientSid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// Shares no byte value with the client's ID, so swapping the two IDs in a seed must change the
// seed.
const std::uint8_t kServerSid[8] = {0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8};

// OpenSSL's own TLS 1.0 PRF (MD5-SHA1) over secret and label . seed.
std::vector<std::uint8_t> openssl_prf(const std::vector<std::uint8_t>& secret, const std::string& label,
                                      const std::vector<std::uint8_t>& seed, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The KDF has no separate label input, so the label goes in front of the seed and both are
  // passed as one seed.
  std::vector<std::uint8_t> full(label.begin(), label.end());
  full.insert(full.end(), seed.begin(), seed.end());
  // The parameters hold pointers, not copies: secret and full must stay alive and unchanged until
  // the derive call returns. The digest name selects the TLS 1.0 construction, which splits the
  // secret between MD5 and SHA1.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
      OSSL_PARAM_construct_end()};
  std::vector<std::uint8_t> out(n);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a vector.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  // The context holds its own reference to the algorithm, so both objects have to be released.
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The TLS 1.0 PRF test vector ("PRF Testvector"): secret 48 x 0xab, seed 64 x 0xcd.
TEST(TlsPrf, published_vector) {
  // 104 bytes end in the middle of a block for both digests: 6 * 16 + 8 for MD5 and 5 * 20 + 4 for
  // SHA1. The vector therefore also covers cutting the last block.
  const std::uint8_t expected[104] = {
      0xd3, 0xd4, 0xd1, 0xe3, 0x49, 0xb5, 0xd5, 0x15, 0x04, 0x46, 0x66, 0xd5, 0x1d, 0xe3, 0x2b, 0xab, 0x25, 0x8c,
      0xb5, 0x21, 0xb6, 0xb0, 0x53, 0x46, 0x3e, 0x35, 0x48, 0x32, 0xfd, 0x97, 0x67, 0x54, 0x44, 0x3b, 0xcf, 0x9a,
      0x29, 0x65, 0x19, 0xbc, 0x28, 0x9a, 0xbc, 0xbc, 0x11, 0x87, 0xe4, 0xeb, 0xd3, 0x1e, 0x60, 0x23, 0x53, 0x77,
      0x6c, 0x40, 0x8a, 0xaf, 0xb7, 0x4c, 0xbc, 0x85, 0xef, 0xf6, 0x92, 0x55, 0xf9, 0x78, 0x8f, 0xaa, 0x18, 0x4c,
      0xbb, 0x95, 0x7a, 0x98, 0x19, 0xd8, 0x4a, 0x5d, 0x7e, 0xb0, 0x06, 0xeb, 0x45, 0x9d, 0x3a, 0xe8, 0xde, 0x98,
      0x10, 0x45, 0x4b, 0x8b, 0x2d, 0x8f, 0x1a, 0xfb, 0xc6, 0x55, 0xa8, 0xc9, 0xa0, 0x13};
  std::uint8_t secret[48], seed[32];
  std::memset(secret, 0xab, sizeof secret);
  std::memset(seed, 0xcd, sizeof seed);
  std::uint8_t out[104];
  // The same 32 bytes are passed as both randoms, which gives the vector's 64-byte seed. Null
  // session IDs add nothing to it.
  ASSERT_TRUE(tls10_prf(secret, 48, "PRF Testvector", seed, seed, nullptr, nullptr, out, 104));
  EXPECT_EQ(0, std::memcmp(out, expected, 104));
}

// Odd secret lengths (the halves share a byte), session IDs in the seed, lengths that
// are not a multiple of either digest.
TEST(TlsPrf, matches_library_prf) {
  // With 13 secret bytes each half takes 7, so byte 6 belongs to both; with 1 byte both halves are
  // that same byte. The 48-byte rows have halves that share nothing.
  struct row {
    int secret_len, out_len;
    bool sids;
  } rows[] = {{48, 48, false}, {48, 256, true}, {47, 33, false}, {1, 17, true}, {13, 200, true}};
  for (const row& r : rows) {
    std::vector<std::uint8_t> secret(static_cast<std::size_t>(r.secret_len));
    // 37 is odd, so the values do not repeat within 48 bytes (index 7 gives 264, stored as 8). A
    // half taken from the wrong offset then changes the result.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 37 + 5);
    std::uint8_t cs[32], ss[32];
    for (int i = 0; i < 32; ++i) {
      // The client random runs from 0x00 to 0x1f and the server random from 0x80 to 0x9f, so
      // exchanging them cannot go unnoticed.
      cs[i] = static_cast<std::uint8_t>(i);
      ss[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    // The reference seed has to follow the order tls10_prf uses: client random, server random,
    // then client session ID and server session ID when they are given.
    std::vector<std::uint8_t> seed(cs, cs + 32);
    seed.insert(seed.end(), ss, ss + 32);
    if (r.sids) {
      seed.insert(seed.end(), kClientSid, kClientSid + 8);
      seed.insert(seed.end(), kServerSid, kServerSid + 8);
    }
    std::vector<std::uint8_t> ours(static_cast<std::size_t>(r.out_len));
    ASSERT_TRUE(tls10_prf(secret.data(), r.secret_len, "Corvane key expansion", cs, ss, r.sids ? kClientSid : nullptr,
                          r.sids ? kServerSid : nullptr, ours.data(), r.out_len));
    EXPECT_EQ(ours, openssl_prf(secret, "Corvane key expansion", seed, ours.size()))
        << "secret " << r.secret_len << " out " << r.out_len;
  }
}

// ---- sized strings ---------------------------------------------------------------------

TEST(TlsSizedString, write_and_read) {
  owned_buf o;
  // The two-byte length counts the terminating NUL, so "abc" is stored with length 4. An empty
  // string and a null pointer are both stored as length 0 with no NUL, which makes 6 + 2 + 2 = 10
  // bytes in all.
  ASSERT_TRUE(write_sized_string(&o.b, "abc"));
  ASSERT_TRUE(write_sized_string(&o.b, ""));
  ASSERT_TRUE(write_sized_string(&o.b, nullptr));
  const std::uint8_t expect[] = {0, 4, 'a', 'b', 'c', 0, 0, 0, 0, 0};
  ASSERT_EQ(buf_len(o.b), 10);
  EXPECT_EQ(0, std::memcmp(buf_bptr(o.b), expect, sizeof expect));

  char out[4];
  ASSERT_TRUE(read_sized_string(&o.b, out, sizeof out));   // exact fit
  EXPECT_STREQ(out, "abc");
  EXPECT_FALSE(read_sized_string(&o.b, out, sizeof out));  // empty: consumed, fails
  // Four bytes were left after "abc". The failed read of the empty string still took its two
  // length bytes, so the next field starts in the right place.
  EXPECT_EQ(buf_len(o.b), 2);
}

// Unlike an empty string, a field that is too long or cut short consumes nothing, so offset and
// length must be as they were before the call.
TEST(TlsSizedString, refusals_leave_the_buffer) {
  struct row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int capacity;
  } rows[] = {
      {"one_past_field", {0, 5, 'a', 'b', 'c', 'd', 0}, 4},
      {"truncated_body", {0, 9, 'a', 'b'}, 64},
      {"truncated_length", {0}, 64},
  };
  for (const row& r : rows) {
    owned_buf o;
    o.put(r.bytes);
    // Keeps the position from before the read. Only offset and length are compared with it
    // afterwards.
    const buffer before = o.b;
    char out[64];
    EXPECT_FALSE(read_sized_string(&o.b, out, r.capacity)) << r.name;
    EXPECT_EQ(o.b.offset, before.offset) << r.name;
    EXPECT_EQ(o.b.len, before.len) << r.name;
  }
  // The last byte read is forced to NUL.
  owned_buf o;
  o.put({0, 3, 'x', 'y', 'z'});
  char out[8];
  ASSERT_TRUE(read_sized_string(&o.b, out, sizeof out));
  EXPECT_STREQ(out, "xy");
}

// ---- the exchange ---------------------------------------------------------------------

cipher_spec test_spec() {
  // The algorithms fix sizes used further down: a 16-byte AES key and a 20-byte SHA1 HMAC. Another
  // choice here means changing the length sums and the MAC comparison too.
  return cipher_spec_init("AES-128-CBC", true, "SHA1", true, 0, false, false);
}

// Both contexts of one direction agree: the HMAC of a probe and a CBC round trip.
void expect_same_direction(key_context& enc, key_context& dec) {
  // A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
  ASSERT_TRUE(enc.hmac && dec.hmac && enc.cipher && dec.cipher);
  std::uint8_t m1[64], m2[64];
  const std::uint8_t probe[] = "probe";
  // The reset starts a new MAC under the installed key. The length of 5 leaves out the NUL of the
  // probe.
  ASSERT_TRUE(hmac_ctx_reset(enc.hmac.get()) && hmac_ctx_update(enc.hmac.get(), probe, 5) &&
              hmac_ctx_final(enc.hmac.get(), m1, sizeof m1));
  ASSERT_TRUE(hmac_ctx_reset(dec.hmac.get()) && hmac_ctx_update(dec.hmac.get(), probe, 5) &&
              hmac_ctx_final(dec.hmac.get(), m2, sizeof m2));
  EXPECT_EQ(0, std::memcmp(m1, m2, 20));

  // The 32 plain bytes may grow by one 16-byte padding block to 48, and decryption may need a
  // further block of room, so 64 bytes are enough for both outputs.
  std::uint8_t iv[16] = {9}, plain[32], ct[64], back[64];
  for (int i = 0; i < 32; ++i) plain[i] = static_cast<std::uint8_t>(i);
  int n = 0, m = 0, k = 0, l = 0;
  // Null cipher and key keep what the exchange installed; the call only sets the IV and starts a
  // new message. The final argument has to match the context's direction, 1 to encrypt and 0 to
  // decrypt.
  ASSERT_EQ(EVP_CipherInit_ex(enc.cipher.get(), nullptr, nullptr, nullptr, iv, 1), 1);
  ASSERT_EQ(EVP_CipherUpdate(enc.cipher.get(), ct, &n, plain, 32), 1);
  ASSERT_EQ(EVP_CipherFinal_ex(enc.cipher.get(), ct + n, &m), 1);
  ASSERT_EQ(EVP_CipherInit_ex(dec.cipher.get(), nullptr, nullptr, nullptr, iv, 0), 1);
  ASSERT_EQ(EVP_CipherUpdate(dec.cipher.get(), back, &k, ct, n + m), 1);
  ASSERT_EQ(EVP_CipherFinal_ex(dec.cipher.get(), back + k, &l), 1);
  // The lengths from update and final are added because decryption can hold back the last block
  // until the final call.
  ASSERT_EQ(k + l, 32);
  EXPECT_EQ(0, std::memcmp(back, plain, 32));
}

// Used to prove that entropy was wiped. It looks at raw bytes, so it works on a whole structure or
// on one member.
bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// One endpoint of the exchange. The slot points at the spec, entropy and keys of the same object,
// so a side must stay where it was built: a copy's slot would still point into the original.
struct side {
  cipher_spec spec = test_spec();
  key_entropy_pair entropy{};
  key_context_pair keys;
  key_exchange_slot slot;
  key_exchange_settings settings;
  owned_buf buf{2048};
  side(bool server, const char* local, const char* remote) {
    slot.server = server;
    slot.spec = &spec;
    // Own and remote IDs are mirrored by role. Both ends can then put the client's ID first in the
    // derivation and reach the same keys.
    slot.own_sid = server ? kServerSid : kClientSid;
    slot.remote_sid = server ? kClientSid : kServerSid;
    slot.entropy = &entropy;
    slot.keys = &keys;
    // Set here because a record is refused without it; the tests for that refusal clear it again.
    slot.cert_verified = true;
    settings.local_options = local;
    settings.remote_options = remote;
  }
  // The destructor body runs before the members are destroyed, so the pair is still intact when
  // its contexts are released.
  ~side() { key_context_pair_free(&keys); }
};

// Stands in for the network. The target is emptied first so that it holds just this record, and
// the source is emptied last so that its owner can receive the answer in the same buffer.
void copy_record(side& from, side& to) {
  to.buf.b.len = 0;
  ASSERT_TRUE(buf_copy(&to.buf.b, from.buf.b));
  from.buf.b.len = 0;
}

// Both strings have 45 characters, 46 with the NUL that sizeof counts. They differ only in the
// last item, and each side is given its own string as local and the other as remote.
constexpr char kClientOpts[] = "V4,dev-type tun,cipher AES-128-CBC,tls-client";
constexpr char kServerOpts[] = "V4,dev-type tun,cipher AES-128-CBC,tls-server";

TEST(TlsKeyMethod2, exchange_installs_matching_keys_and_wipes_entropy) {
  log_capture log;
  side client(false, kClientOpts, kServerOpts), server(true, kServerOpts, kClientOpts);
  const std::string info = peer_info_text(1, nullptr, nullptr);
  // With 46 bytes of options the record is 4 + 1 + 112 + 2 + 46 + 2 + 2 + 2 = 171 bytes plus the
  // peer info and its NUL. The username and password are null and so take only their lengths.
  ASSERT_TRUE(send_key_method_2(&client.buf.b, client.settings, &client.slot, nullptr, nullptr, info.c_str()));
  // zero, method, 112 bytes of entropy, options, two empty strings, peer info.
  EXPECT_EQ(buf_len(client.buf.b),
            4 + 1 + 112 + 2 + static_cast<int>(sizeof kClientOpts) + 2 + 2 + 2 + static_cast<int>(info.size()) + 1);
  EXPECT_FALSE(all_zero(&client.entropy.client, sizeof(key_entropy)));   // kept for the answer

  copy_record(client, server);
  // Must come before the server's own write, which derives keys from the client's entropy stored
  // by this call.
  ASSERT_TRUE(receive_key_method_2(&server.buf.b, server.settings, &server.slot, nullptr));
  EXPECT_TRUE(server.slot.authenticated);
  EXPECT_EQ(buf_len(server.buf.b), 0);
  EXPECT_FALSE(key_context_pair_defined(server.keys));   // the server derives when it writes

  ASSERT_TRUE(send_key_method_2(&server.buf.b, server.settings, &server.slot, nullptr, nullptr, nullptr));
  // The server sends 64 bytes of entropy where the client sent 112, and no peer info, so three
  // empty strings follow the options: 4 + 1 + 64 + 2 + 46 + 6 = 123.
  EXPECT_EQ(buf_len(server.buf.b), 4 + 1 + 64 + 2 + static_cast<int>(sizeof kServerOpts) + 2 + 2 + 2);
  // The server's keys exist once its answer is written, so neither half of the entropy is needed
  // any more.
  EXPECT_TRUE(all_zero(&server.entropy, sizeof server.entropy));

  copy_record(server, client);
  ASSERT_TRUE(receive_key_method_2(&client.buf.b, client.settings, &client.slot, nullptr));
  EXPECT_TRUE(all_zero(&client.entropy, sizeof client.entropy));
  // What one side encrypts the other decrypts, so the pairs are compared crosswise, once for each
  // direction.
  expect_same_direction(client.keys.encrypt, server.keys.decrypt);
  expect_same_direction(server.keys.encrypt, client.keys.decrypt);
  EXPECT_FALSE(log.has("WARNING"));
}

// With the entropy held constant, swapping the session IDs must change the material, while
// repeating the call must reproduce it. The two elements of one result must also differ, so the
// directions do not share keys.
TEST(TlsKeyMethod2, session_ids_bind_the_keys) {
  key_entropy_pair ks;
  // A counting pattern gives the client and server parts different contents, which makes their
  // positions matter.
  for (std::size_t i = 0; i < sizeof ks; ++i) reinterpret_cast<std::uint8_t*>(&ks)[i] = static_cast<std::uint8_t>(i);
  key_material a[2], b[2], c[2];
  ASSERT_TRUE(key_expansion_material(ks, kClientSid, kServerSid, a));
  ASSERT_TRUE(key_expansion_material(ks, kServerSid, kClientSid, b));
  ASSERT_TRUE(key_expansion_material(ks, kClientSid, kServerSid, c));
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  EXPECT_EQ(0, std::memcmp(a, c, sizeof a));
  EXPECT_NE(0, std::memcmp(&a[0], &a[1], sizeof a[0]));
}

// A server's view of a client record: every refusal names its field.
TEST(TlsKeyMethod2, record_refusals) {
  // Builds a raw record. A method of -1 leaves out the method byte, so the record ends after its
  // four zero bytes. The entropy filler is 0x5a rather than zero, so finding zeros after a refusal
  // shows that bytes already read were wiped.
  const auto record = [](int method, int entropy, std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> r = {0, 0, 0, 0};
    if (method >= 0) r.push_back(static_cast<std::uint8_t>(method));
    r.insert(r.end(), static_cast<std::size_t>(entropy), 0x5a);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  // Writes a big-endian length that includes the NUL: 512 becomes 0x02 0x00, then 511 letters and
  // the NUL. The argument must be at least 1, or the subtraction wraps around.
  const auto sized = [](std::size_t len_with_nul) {
    std::vector<std::uint8_t> s = {static_cast<std::uint8_t>(len_with_nul >> 8), static_cast<std::uint8_t>(len_with_nul)};
    s.insert(s.end(), len_with_nul - 1, 'o');
    s.push_back(0);
    return s;
  };
  // Three zero lengths, for username, password and peer info. The 512-byte options row is accepted
  // without them, so a record may end after its options when no credentials are required.
  const std::vector<std::uint8_t> creds_empty = {0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> opts512 = sized(512), opts513 = sized(513);
  std::vector<std::uint8_t> ok_tail = sized(5);
  ok_tail.insert(ok_tail.end(), creds_empty.begin(), creds_empty.end());

  // A null line means that no message is checked for the row.
  struct row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    const char* line;
  } rows[] = {
      {"truncated_zero", {0, 0, 0}, false, "TLS ERROR: Plaintext buffer too short (3 bytes)."},
      {"missing_method", record(-1, 0, {}), false, "Unknown key_method/flags=-1 received"},
      {"method_1", record(1, 112, ok_tail), false, "Unknown key_method/flags=1 received"},
      {"method_2_with_flags", record(0x12, 112, ok_tail), true, nullptr},
      {"entropy_one_short", record(2, 111, {}), false,
       "Error reading remote data channel key source entropy from plaintext buffer"},
      {"options_exact_512", record(2, 112, opts512), true, nullptr},
      {"options_one_past", record(2, 112, opts513), false, "Failed to read required OCC options string"},
      {"options_empty", record(2, 112, {0, 0}), false, "Failed to read required OCC options string"},
      {"options_truncated", record(2, 112, {0, 9, 'V', '4'}), false, "Failed to read required OCC options string"},
  };
  for (const row& r : rows) {
    log_capture log;
    side server(true, kServerOpts, kClientOpts);
    // The filler options do not match the configured ones, so the comparison is switched off and
    // each row depends on the form of its record.
    server.settings.disable_occ = true;
    server.buf.put(r.bytes);
    EXPECT_EQ(receive_key_method_2(&server.buf.b, server.settings, &server.slot, nullptr), r.ok) << r.name;
    // The buffer ends up empty whether the record was accepted or refused, so leftover bytes are
    // never taken for the start of another record.
    EXPECT_EQ(buf_len(server.buf.b), 0) << r.name;
    if (r.line) { EXPECT_TRUE(log.has(r.line)) << r.name << "\n" << log.all(); }
    // Checked for refusals only: after an accepted record the server still needs the entropy for
    // its answer.
    if (!r.ok) { EXPECT_TRUE(all_zero(&server.entropy, sizeof server.entropy)) << r.name; }
  }
}

TEST(TlsKeyMethod2, options_string_limit_on_write) {
  log_capture log;
  std::string opts(511, 'o');   // 512 with its NUL
  side client(false, opts.c_str(), kServerOpts);
  EXPECT_TRUE(send_key_method_2(&client.buf.b, client.settings, &client.slot, nullptr, nullptr, nullptr));
  // The first client is finished by now. Growing the string may move its characters, and that
  // client was given a pointer to them.
  opts += 'o';
  side client2(false, opts.c_str(), kServerOpts);
  EXPECT_FALSE(send_key_method_2(&client2.buf.b, client2.settings, &client2.slot, nullptr, nullptr, nullptr));
  // A failed write leaves no partial record behind that could be sent.
  EXPECT_EQ(buf_len(client2.buf.b), 0);
  EXPECT_TRUE(log.has("TLS Error: Key Method #2 write failed"));
}

// A server that verifies usernames and passwords: the credentials go to the hook and
// the peer info is kept; two empty strings pass only with --auth-user-pass-optional.
TEST(TlsKeyMethod2, credentials_and_peer_info) {
  // Filled in by the hook. The call count tells a hook that never ran from one that was given
  // empty strings.
  struct seen {
    std::string user, pass;
    int calls = 0;
  };
  struct row {
    const char* name;
    const char* user;
    const char* pass;
    unsigned ssl_flags;
    bool ok;
  } rows[] = {
      {"given", "alice", "s3cret", 0, true},
      {"empty_refused", nullptr, nullptr, 0, false},
      {"empty_optional", nullptr, nullptr, SSLF_AUTH_USER_PASS_OPTIONAL, true},
  };
  for (const row& r : rows) {
    log_capture log;
    side client(false, kClientOpts, kServerOpts), server(true, kServerOpts, kClientOpts);
    seen s;
    server.settings.verify_user_pass = true;
    server.settings.ssl_flags = r.ssl_flags;
    server.settings.hook_arg = &s;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and its state
    // arrives through hook_arg. It accepts any non-empty username by setting the slot's flag.
    server.settings.user_pass_verify = [](void* arg, key_exchange_slot* slot, const char* u, const char* p) {
      auto* x = static_cast<seen*>(arg);
      x->user = u;
      x->pass = p;
      ++x->calls;
      slot->authenticated = *u != 0;
    };
    const std::string info = peer_info_text(1, nullptr, nullptr);
    ASSERT_TRUE(send_key_method_2(&client.buf.b, client.settings, &client.slot, r.user, r.pass, info.c_str()));
    copy_record(client, server);
    // Starts with old text to show that the received peer info replaces the string instead of
    // being added to it.
    std::string peer_info = "old";
    EXPECT_EQ(receive_key_method_2(&server.buf.b, server.settings, &server.slot, &peer_info), r.ok) << r.name;
    if (!r.ok) {
      EXPECT_TRUE(log.has("TLS Error: Auth Username/Password was not provided by peer")) << r.name;
      // Missing credentials are refused before the hook is asked.
      EXPECT_EQ(s.calls, 0);
      continue;
    }
    EXPECT_EQ(s.calls, 1) << r.name;
    EXPECT_EQ(s.user, r.user ? r.user : "") << r.name;
    EXPECT_EQ(s.pass, r.pass ? r.pass : "") << r.name;
    EXPECT_EQ(peer_info, info) << r.name;
    // With optional credentials the record is accepted although the hook leaves the slot
    // unauthenticated. Callers must look at both the return value and the flag.
    EXPECT_EQ(server.slot.authenticated, r.user != nullptr) << r.name;
  }
}

TEST(TlsKeyMethod2, unverified_certificate_and_options_mismatch) {
  {
    log_capture log;
    side client(false, kClientOpts, kServerOpts), server(true, kServerOpts, kClientOpts);
    server.slot.cert_verified = false;
    ASSERT_TRUE(send_key_method_2(&client.buf.b, client.settings, &client.slot, nullptr, nullptr, nullptr));
    copy_record(client, server);
    EXPECT_FALSE(receive_key_method_2(&server.buf.b, server.settings, &server.slot, nullptr));
    EXPECT_TRUE(log.has("TLS Error: Certificate verification failed (key-method 2)"));
  }
  // An options mismatch is logged in both passes and the record is still read successfully. Only
  // with SSLF_OPT_VERIFY does it also clear the authenticated flag.
  for (const bool opt_verify : {false, true}) {
    log_capture log;
    side client(false, "V4,dev-type tun,cipher BF-CBC,tls-client", kServerOpts),
        server(true, kServerOpts, kClientOpts);
    if (opt_verify) server.settings.ssl_flags = SSLF_OPT_VERIFY;
    ASSERT_TRUE(send_key_method_2(&client.buf.b, client.settings, &client.slot, nullptr, nullptr, nullptr));
    copy_record(client, server);
    EXPECT_TRUE(receive_key_method_2(&server.buf.b, server.settings, &server.slot, nullptr));
    EXPECT_TRUE(log.has("WARNING: 'cipher' is used inconsistently")) << log.all();
    EXPECT_EQ(log.has("Option inconsistency warnings triggering disconnect due to --opt-verify"), opt_verify);
    EXPECT_EQ(server.slot.authenticated, !opt_verify);
  }
}

TEST(TlsPeerInfo, lines_by_detail) {
  env_set es;
  // The GUI version comes before the "UV_" entries here, and after them on the wire.
  env_set_set(&es, "IV_GUI_VER", "gui 1");
  // Needs detail level 2; level 1 leaves it out although the GUI version is sent.
  env_set_set(&es, "UV_COLOR", "blue");
  // Has neither a known name nor the "UV_" prefix, so it must not be sent at any level.
  env_set_set(&es, "OTHER", "x");
  env_set_set(&es, "UV_BIG", std::string(1600, 'b').c_str());   // does not fit: left out
  // Comes after the oversized entry and must still appear: one value that does not fit is skipped
  // without ending the scan.
  env_set_set(&es, "UV_A", "xx");
  const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(peer_info_text(0, mac, &es), "");
  EXPECT_EQ(peer_info_text(1, mac, &es), "IV_VER=2.0\nIV_PLAT=win\nIV_PROTO=2\nIV_GUI_VER=gui 1\n");
  const std::string two = peer_info_text(2, mac, &es);
  // Compares only the start of the text, since the version that follows "OpenSSL " depends on the
  // library in use.
  EXPECT_EQ(two.rfind("IV_VER=2.0\nIV_PLAT=win\nIV_PROTO=2\nIV_HWADDR=00:1a:2b:3c:4d:5e\nIV_SSL=OpenSSL ", 0), 0u);
  const std::string tail = "\nUV_COLOR=blue\nUV_A=xx\nIV_GUI_VER=gui 1\n";
  // Has to stop the test here, because the subtraction below would wrap around if the text were
  // shorter than the tail.
  ASSERT_GE(two.size(), tail.size());
  EXPECT_EQ(two.substr(two.size() - tail.size()), tail);
  // The tail begins with the newline that ends the IV_SSL line. The newline before that one must
  // stand directly in front of "IV_SSL=", which proves that nothing comes between that line and
  // the "UV_" entries.
  EXPECT_EQ(two.find("IV_SSL="), two.rfind("\n", two.size() - tail.size() - 1) + 1);
  EXPECT_EQ(two.find("UV_BIG"), std::string::npos);
  EXPECT_EQ(peer_info_text(2, nullptr, nullptr).find("IV_HWADDR"), std::string::npos);
}

// In this method a record carries one direction's keys themselves, so there is no shared
// derivation and each side has to send one.
TEST(TlsKeyMethod1, exchange_and_refusals) {
  log_capture log;
  side client(false, kClientOpts, kServerOpts), server(true, kServerOpts, kClientOpts);
  ASSERT_TRUE(send_key_method_1(&client.buf.b, client.settings, &client.slot));
  // Two leading bytes, the 16-byte cipher key, the 20-byte HMAC key and the options with their
  // NUL: 2 + 16 + 20 + 46 = 84. The options have no length in front of them here.
  EXPECT_EQ(buf_len(client.buf.b), 2 + 16 + 20 + static_cast<int>(sizeof kClientOpts));
  copy_record(client, server);
  ASSERT_TRUE(receive_key_method_1(&server.buf.b, server.settings, &server.slot));
  EXPECT_TRUE(server.slot.authenticated);
  ASSERT_TRUE(send_key_method_1(&server.buf.b, server.settings, &server.slot));
  copy_record(server, client);
  ASSERT_TRUE(receive_key_method_1(&client.buf.b, client.settings, &client.slot));
  expect_same_direction(client.keys.encrypt, server.keys.decrypt);
  expect_same_direction(server.keys.encrypt, client.keys.decrypt);
  EXPECT_FALSE(log.has("WARNING"));

  // Cutting 46 bytes removes exactly the options and leaves the keys whole; cutting 47 also takes
  // the last byte of the HMAC key. The unverified row keeps its record complete, so only the
  // certificate flag can cause the refusal.
  struct row {
    const char* name;
    bool verified;
    int cut;   // bytes removed from the end of a valid record
    const char* line;
  } rows[] = {
      {"unverified", false, 0, "TLS Error: Certificate verification failed (key-method 1)"},
      {"no_options", true, static_cast<int>(sizeof kClientOpts), "TLS Error: Missing options string"},
      {"short_key", true, static_cast<int>(sizeof kClientOpts) + 1,
       "TLS Error: Error reading data channel key from plaintext buffer"},
  };
  for (const row& r : rows) {
    log_capture l;
    side c(false, kClientOpts, kServerOpts), s(true, kServerOpts, kClientOpts);
    s.slot.cert_verified = r.verified;
    ASSERT_TRUE(send_key_method_1(&c.buf.b, c.settings, &c.slot));
    // Shortened before the copy, so the server receives a record that simply ends early.
    c.buf.b.len -= r.cut;
    copy_record(c, s);
    EXPECT_FALSE(receive_key_method_1(&s.buf.b, s.settings, &s.slot)) << r.name;
    EXPECT_TRUE(l.has(r.line)) << r.name << "\n" << l.all();
    EXPECT_FALSE(s.slot.authenticated) << r.name;
  }
}

}  // namespace
