/*
 * Tests the packet protection layer: choosing ciphers and digests, checking keys, sealing and
 * opening packets, replay handling, the IV generator and small support functions. The fixture
 * collects messages in a vector and turns fatal exits into exceptions, so tests can check both the
 * outcome and the wording. Two channel objects built from the same key and flags act as sender and
 * receiver: seal loads a payload and encrypts it, open loads wire bytes and decrypts them, and
 * each leaves buf on the result. Keys, payloads and the time come from fixed formulas, so sizes
 * and packet IDs are repeatable.
 */
#include "datachannel/crypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

// Passed as the current time on both sides, so the time stamp inside a long packet ID is an exact
// value that tests can compare.
constexpr std::time_t kNow = 1700000000;

// Messages and fatal exits of the code under test, observed instead of printed.
struct fatal_exit : std::runtime_error {
  fatal_exit() : std::runtime_error("fatal") {}
};

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback gets the address of log as its argument, so TearDown has to remove it before
    // the fixture and its vector are destroyed.
    set_virtual_output(
        [](void* arg, msg_flags, const char* text) { static_cast<std::vector<std::string>*>(arg)->push_back(text); },
        &log);
    // Throwing unwinds out of the code under test, so nothing behind the fatal message runs.
    set_fatal_exit_hook([](int) { throw fatal_exit(); });
    set_debug_level(1, true);
  }
  void TearDown() override {
    set_virtual_output(nullptr, nullptr);
    set_fatal_exit_hook(nullptr);
  }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> log;
};

// One side of a protected stream: keys, packet IDs, frame and frame-sized buffers.
struct channel {
  cipher_spec spec;
  key_context_pair pair;
  packet_id pid;
  protection_options opt;
  frame_layout frame;
  buffer buf_mem, work;   // owned
  buffer buf;             // view: buf_mem, or work after a call

  channel(const cipher_spec& s, const key_material& key, unsigned flags, bool use_pid = true, int tun_mtu = 1500)
      : spec(s) {
    // Both directions use the same key material, so a channel can open what it sealed itself,
    // which the self-test relies on.
    key_context_init(&pair.encrypt, key, spec, DO_ENCRYPT, "test encrypt");
    key_context_init(&pair.decrypt, key, spec, DO_DECRYPT, "test decrypt");
    opt.key_pair = &pair;
    opt.flags = flags;
    // Without this block opt.pid keeps its default and packets carry no ID, as under --no-replay.
    if (use_pid) {
      pid_init(&pid, false, 64, 15, "TEST", 0);
      opt.pid = &pid;
    }
    // The overhead goes in first and frame_complete second, because the buffer sizes below are
    // computed from the finished frame.
    crypto_frame_overhead(&frame, spec, spec.cipher != nullptr, flags & PROT_USE_IV, use_pid,
                          flags & PROT_LONG_PACKET_ID);
    frame_complete(&frame, false, 0, true, tun_mtu);
    buf_mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    work = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    buf = buf_mem;
  }
  ~channel() {
    free_buf(&buf_mem);
    free_buf(&work);
    // Also runs when the constructor skipped pid_init, so a packet_id in its default state has to
    // be accepted here.
    pid_free(&pid);
    key_context_pair_free(&pair);
  }
  // buf := payload at the frame's headroom.
  void load(const std::vector<std::uint8_t>& payload) {
    // An earlier call may have left buf on work, so it is pointed back at buf_mem first. The
    // ASSERT checks return from load only, not from seal or open.
    buf = buf_mem;
    ASSERT_TRUE(frame_buf_init(&buf, frame, 0));
    ASSERT_TRUE(buf_write(&buf, payload.data(), static_cast<int>(payload.size())));
  }
  // Returns a copy of the bytes, so the packet stays valid when the next call reuses the buffers.
  // On a channel with packet IDs each non-empty packet takes the next ID, so sealing one payload
  // twice gives two distinct packets.
  std::vector<std::uint8_t> seal(const std::vector<std::uint8_t>& payload) {
    load(payload);
    channel_encrypt(&buf, work, opt, frame, kNow);
    return {buf_bptr(buf), buf_bptr(buf) + buf_len(buf)};
  }
  // Decrypts a copy of wire into buf; the plaintext is left in buf.
  bool open(const std::vector<std::uint8_t>& wire) {
    load(wire);
    return channel_decrypt(&buf, work, opt, frame, kNow);
  }
  std::vector<std::uint8_t> plain() const { return {buf_bptr(buf), buf_bptr(buf) + buf_len(buf)}; }
};

// Fills all 64 bytes of both parts, wrapping modulo 256. Seed 1 gives cipher bytes 2, 9, 16 and
// HMAC bytes 6, 19, 32. Another seed changes each byte, so two seeds never share a key.
key_material fixed_key(std::uint8_t seed) {
  key_material k;
  for (int i = 0; i < 64; ++i) {
    k.cipher[i] = static_cast<std::uint8_t>(seed + 7 * i + 1);
    k.hmac[i] = static_cast<std::uint8_t>(seed + 13 * i + 5);
  }
  return k;
}

std::vector<std::uint8_t> payload(int n) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(n));
  // Yields 3, 34, 65 and so on. As 31 is odd, the pattern repeats only after 256 bytes, so shifted
  // or swapped blocks show up in a comparison.
  for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 31 + 3);
  return p;
}

// A null name selects no cipher or no digest, and key size 0 asks for the default. The last
// argument turns off the null cipher and null MAC warnings, so tests can expect an empty log. CFB
// and OFB are refused unless cfb_ofb is true.
cipher_spec spec_of(const char* cipher, const char* auth, bool cfb_ofb = false) {
  return cipher_spec_init(cipher, cipher != nullptr, auth, auth != nullptr, 0, cfb_ofb, false);
}

}  // namespace

class Crypto : public Messages {};

// ---- sizes -------------------------------------------------------------------------------

TEST_F(Crypto, PacketSizesOfBlowfishSha1) {
  const cipher_spec s = spec_of("BF-CBC", "SHA1");
  ASSERT_EQ(s.cipher_length, 16);
  ASSERT_EQ(s.hmac_length, 20);
  const key_material key = fixed_key(1);
  {
    channel c(s, key, PROT_USE_IV);   // short packet IDs
    // The ID and payload make 104 bytes, exactly 13 blocks of 8. CBC padding adds a whole block
    // even then, hence 112.
    EXPECT_EQ(c.seal(payload(100)).size(), 140u);   // 20 + 8 + (4 + 100 -> 112)
  }
  {
    // Without IVs: 20 + 112, encrypted under an all-zero IV.
    channel c(s, key, 0);
    const std::vector<std::uint8_t> wire = c.seal(payload(100));
    ASSERT_EQ(wire.size(), 132u);
    // Decrypts with OpenSSL directly, so the wire layout is checked independently of
    // channel_decrypt.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::uint8_t zero_iv[8] = {};
    ASSERT_TRUE(EVP_DecryptInit_ex(ctx, s.cipher, nullptr, nullptr, nullptr));
    // Blowfish takes keys of variable length, and the length must be set after the cipher is
    // chosen and before the key is given. That is why there are two init calls.
    ASSERT_TRUE(EVP_CIPHER_CTX_set_key_length(ctx, 16));
    ASSERT_TRUE(EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.cipher, zero_iv));
    std::uint8_t out[160];
    int n1 = 0, n2 = 0;
    // Skips the 20-byte HMAC, which leaves 112 bytes of ciphertext. The final call strips the 8
    // bytes of padding, so 104 remain: the ID and the payload.
    ASSERT_TRUE(EVP_DecryptUpdate(ctx, out, &n1, wire.data() + 20, 112));
    ASSERT_TRUE(EVP_DecryptFinal_ex(ctx, out + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(n1 + n2, 104);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));   // ID 1
    EXPECT_EQ(std::vector<std::uint8_t>(out + 4, out + 104), payload(100));
  }
}

TEST_F(Crypto, FrameOverhead) {
  const cipher_spec bf = spec_of("BF-CBC", "SHA1");
  const cipher_spec aes = spec_of("AES-128-CBC", "SHA256");
  const cipher_spec hmac_only = spec_of(nullptr, "SHA1");
  // Each sum lists the packet ID (8 bytes long form, 4 short), the IV, one block as the most that
  // padding can add, and the HMAC. Parts that are switched off drop out: without a cipher there is
  // neither IV nor padding.
  EXPECT_EQ(crypto_overhead(bf, true, true, true, true), 8 + 8 + 8 + 20);     // static-key mode
  EXPECT_EQ(crypto_overhead(bf, true, true, true, false), 4 + 8 + 8 + 20);    // TLS data channel
  EXPECT_EQ(crypto_overhead(bf, true, false, true, true), 8 + 8 + 20);        // --no-iv
  EXPECT_EQ(crypto_overhead(aes, true, true, true, false), 4 + 16 + 16 + 32);
  EXPECT_EQ(crypto_overhead(hmac_only, false, false, true, true), 8 + 20);     // tls-auth
  frame_layout f;
  crypto_frame_overhead(&f, bf, true, true, true, true);
  // The same sum as the first case, 8 + 8 + 8 + 20, now stored in the frame.
  EXPECT_EQ(f.hdr_extra, 44);
}

// ---- round trips ---------------------------------------------------------------------------

TEST_F(Crypto, RoundTripEveryMode) {
  struct mode_case {
    const char* cipher;
    const char* auth;
    unsigned flags;
    bool pid;
    int overhead_100;   // wire bytes beyond a 100-byte payload
  };
  // The sums list HMAC, IV, then packet ID with padding. For BF-CBC the long ID makes 108 bytes,
  // padded to 112, so 12 more than the payload; a short ID makes 104, which AES also pads to 112.
  // CFB and OFB carry the ID inside the IV and need no padding, so nothing is added there. Without
  // replay protection, 100 bytes alone pad to 112.
  const mode_case cases[] = {
      {"BF-CBC", "SHA1", PROT_USE_IV | PROT_LONG_PACKET_ID, true, 20 + 8 + 12},
      {"AES-128-CBC", "SHA1", PROT_USE_IV, true, 20 + 16 + 12},
      {"AES-256-CBC", "SHA256", PROT_LONG_PACKET_ID, true, 32 + 12},
      {"DES-EDE3-CBC", "MD5", PROT_USE_IV | PROT_LONG_PACKET_ID, true, 16 + 8 + 12},
      {"AES-128-CFB", "SHA1", PROT_USE_IV | PROT_LONG_PACKET_ID, true, 20 + 16},
      {"AES-256-OFB", "SHA1", PROT_USE_IV | PROT_LONG_PACKET_ID, true, 20 + 16},
      {"BF-OFB", "SHA1", PROT_USE_IV | PROT_LONG_PACKET_ID, true, 20 + 8},
      {nullptr, "SHA1", PROT_LONG_PACKET_ID, true, 20 + 8},   // --cipher none
      {nullptr, nullptr, 0, true, 4},                          // --cipher none --auth none
      {"AES-128-CBC", "SHA1", PROT_USE_IV, false, 20 + 16 + 12},   // --no-replay
  };
  for (const mode_case& m : cases) {
    SCOPED_TRACE(std::string(m.cipher ? m.cipher : "none") + "/" + (m.auth ? m.auth : "none"));
    // Fresh channels for each mode, so the IDs start again and the receiver's window has seen
    // nothing.
    channel tx(spec_of(m.cipher, m.auth, true), fixed_key(9), m.flags, m.pid);
    channel rx(spec_of(m.cipher, m.auth, true), fixed_key(9), m.flags, m.pid);
    // 1, 15 and 16 lie around the edge of a 16-byte block, where padding goes wrong most easily.
    for (int n : {1, 15, 16, 100, 1400}) {
      const std::vector<std::uint8_t> wire = tx.seal(payload(n));
      if (n == 100) {
        EXPECT_EQ(static_cast<int>(wire.size()), 100 + m.overhead_100);
      }
      ASSERT_TRUE(rx.open(wire)) << "length " << n;
      EXPECT_EQ(rx.plain(), payload(n));
    }
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(Crypto, CfbOfbIvCarriesTheLongPacketId) {
  // The first packet is thrown away so that the second carries ID 2, which shows that the counter
  // advances.
  channel tx(spec_of("AES-128-CFB", "SHA1", true), fixed_key(3), PROT_USE_IV | PROT_LONG_PACKET_ID);
  (void)tx.seal(payload(10));
  const std::vector<std::uint8_t> wire = tx.seal(payload(10));
  // HMAC, IV and exactly the payload: the ID takes no room in the ciphertext.
  ASSERT_EQ(wire.size(), 20u + 16 + 10);
  const std::uint8_t id[4] = {0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(wire.data() + 20, id, 4), 0);
  // The time follows the ID as four bytes, high byte first.
  EXPECT_EQ(static_cast<std::time_t>(static_cast<std::uint32_t>(wire[24] << 24 | wire[25] << 16 |
                                                                wire[26] << 8 | wire[27])),
            kNow);
  // The rest of the 16-byte IV is zero, so its uniqueness rests on the ID and time alone. This is
  // why these modes need both IVs and replay protection.
  for (int i = 28; i < 36; ++i) EXPECT_EQ(wire[static_cast<std::size_t>(i)], 0) << i;
}

TEST_F(Crypto, EmptyPacketPassesUnchanged) {
  channel c(spec_of("BF-CBC", "SHA1"), fixed_key(1), PROT_USE_IV);
  c.load({});
  // A copy of the view, to show that neither call moves the buffer. The send ID also stays 0, so
  // an empty packet uses up no number.
  const buffer before = c.buf;
  channel_encrypt(&c.buf, c.work, c.opt, c.frame, kNow);
  EXPECT_EQ(c.buf.offset, before.offset);
  EXPECT_EQ(c.buf.len, 0);
  EXPECT_TRUE(channel_decrypt(&c.buf, c.work, c.opt, c.frame, kNow));
  EXPECT_EQ(c.buf.offset, before.offset);
  EXPECT_EQ(c.pid.send.id, 0u);
}

// ---- hostile input ------------------------------------------------------------------------

TEST_F(Crypto, EveryBitFlipAfterTheHmacFails) {
  channel tx(spec_of("BF-CBC", "SHA1"), fixed_key(5), PROT_USE_IV | PROT_LONG_PACKET_ID);
  channel rx(spec_of("BF-CBC", "SHA1"), fixed_key(5), PROT_USE_IV | PROT_LONG_PACKET_ID);
  const std::vector<std::uint8_t> wire = tx.seal(payload(60));
  // Starts at byte 0, so the HMAC field is flipped as well as the IV and the ciphertext. The 60
  // bytes and the 8-byte ID pad to 72, so the packet has 20 + 8 + 72 = 100 bytes and 800 variants
  // are tried.
  for (std::size_t byte = 0; byte < wire.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<std::uint8_t> bad = wire;
      bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
      log.clear();
      ASSERT_FALSE(rx.open(bad)) << byte << "/" << bit;
      ASSERT_EQ(rx.buf.len, 0);
      ASSERT_TRUE(logged("Authenticate/Decrypt packet error: packet HMAC authentication failed"));
    }
  }
  EXPECT_EQ(rx.pid.rec.id, 0u);   // nothing reached the replay window
  // Had a rejected variant moved the window, the untouched original would now be refused as a
  // replay.
  EXPECT_TRUE(rx.open(wire));
}

TEST_F(Crypto, TruncatedPacketsFail) {
  channel tx(spec_of("AES-128-CBC", "SHA1"), fixed_key(5), PROT_USE_IV);
  channel rx(spec_of("AES-128-CBC", "SHA1"), fixed_key(5), PROT_USE_IV);
  const std::vector<std::uint8_t> wire = tx.seal(payload(40));
  // Starts at 1 because an empty packet is not an error but passes through.
  for (std::size_t n = 1; n < wire.size(); ++n) {
    log.clear();
    ASSERT_FALSE(rx.open({wire.begin(), wire.begin() + static_cast<long>(n)})) << n;
    EXPECT_EQ(rx.buf.len, 0);
    // Below 20 bytes the HMAC itself is incomplete. From 20 on it can be read but no longer
    // matches the shortened data; at exactly 20 it covers nothing.
    EXPECT_TRUE(logged(n < 20 ? "missing authentication info" : "packet HMAC authentication failed")) << n;
  }
}

TEST_F(Crypto, MalformedPacketsWithoutHmac) {
  // Without an HMAC the cipher layer sees attacker-chosen bytes directly.
  struct bad_case {
    int len;
    const char* message;
  };
  // The IV takes the first 8 bytes, so 3 bytes cannot hold it and 8 leave nothing behind it. 13
  // bytes leave 5, less than a block, and 16 leave one full block that decrypts to invalid
  // padding.
  const bad_case cases[] = {
      {3, "missing IV info"},
      {8, "missing payload"},
      {13, "cipher final failed"},   // not a whole block
      {16, "cipher final failed"},   // garbage padding (the fill makes it invalid)
  };
  channel rx(spec_of("BF-CBC", nullptr), fixed_key(2), PROT_USE_IV | PROT_LONG_PACKET_ID);
  for (const bad_case& b : cases) {
    std::vector<std::uint8_t> wire(static_cast<std::size_t>(b.len), 0xEE);
    log.clear();
    EXPECT_FALSE(rx.open(wire)) << b.len;
    EXPECT_EQ(rx.buf.len, 0);
    EXPECT_TRUE(logged(std::string("Authenticate/Decrypt packet error: ") + b.message)) << b.len;
  }
  // A valid block holding fewer bytes than a packet ID.
  channel tx(spec_of("BF-CBC", nullptr), fixed_key(2), PROT_USE_IV);   // no IDs on the sender
  // Clearing the pointer after construction stops the sender from writing an ID. Its 3 bytes pad
  // to one block that decrypts correctly, but the receiver then looks for an 8-byte ID and finds
  // only 3 bytes.
  tx.opt.pid = nullptr;
  log.clear();
  EXPECT_FALSE(rx.open(tx.seal(payload(3))));
  EXPECT_TRUE(logged("error reading CBC packet-id"));

  // With neither cipher nor HMAC the bytes are read as they come, and 7 are one short of a long
  // ID.
  channel rx_plain(spec_of(nullptr, nullptr), fixed_key(2), PROT_LONG_PACKET_ID);
  log.clear();
  EXPECT_FALSE(rx_plain.open(payload(7)));
  EXPECT_TRUE(logged("error reading packet-id"));
}

TEST_F(Crypto, OversizedPacketIsDropped) {
  // A sender with a larger frame produces a packet that the receiver's work buffer
  // cannot take; it is authentic, so only the size check stops it.
  channel tx(spec_of("AES-128-CBC", "SHA1"), fixed_key(4), PROT_USE_IV, true, 3000);
  channel rx(spec_of("AES-128-CBC", "SHA1"), fixed_key(4), PROT_USE_IV, true, 500);
  const std::vector<std::uint8_t> wire = tx.seal(payload(1400));
  // Place it in the receiver's buffer without its headroom rules (the link read would
  // have been limited; here the decrypt check must hold on its own).
  buffer big = alloc_buf(wire.size() + 64);
  ASSERT_TRUE(buf_init(&big, 0));
  ASSERT_TRUE(buf_write(&big, wire.data(), static_cast<int>(wire.size())));
  // Takes the key, options, frame and work buffer from rx but the input from big, so the limit
  // that applies is the size of rx.work.
  EXPECT_FALSE(channel_decrypt(&big, rx.work, rx.opt, rx.frame, kNow));
  EXPECT_EQ(big.len, 0);
  EXPECT_TRUE(logged("Authenticate/Decrypt packet error: buffer overflow"));
  free_buf(&big);

  // On the sending side the same mismatch is the buffer size error.
  channel small_tx(spec_of("AES-128-CBC", "SHA1"), fixed_key(4), PROT_USE_IV, true, 500);
  buffer out = alloc_buf(2000);
  ASSERT_TRUE(buf_init(&out, 100));
  ASSERT_TRUE(buf_write(&out, payload(1400).data(), 1400));
  log.clear();
  channel_encrypt(&out, small_tx.work, small_tx.opt, small_tx.frame, kNow);
  // The failure shows in the buffer: its length is set to 0, so no partly processed packet is left
  // to send.
  EXPECT_EQ(out.len, 0);
  EXPECT_TRUE(logged("ENCRYPT: buffer size error"));
  free_buf(&out);
}

TEST_F(Crypto, ReplayIsRefusedAndMutable) {
  channel tx(spec_of("BF-CBC", "SHA1"), fixed_key(6), PROT_USE_IV | PROT_LONG_PACKET_ID);
  channel rx(spec_of("BF-CBC", "SHA1"), fixed_key(6), PROT_USE_IV | PROT_LONG_PACKET_ID);
  const std::vector<std::uint8_t> first = tx.seal(payload(20));
  ASSERT_TRUE(rx.open(first));
  EXPECT_FALSE(rx.open(first));
  EXPECT_EQ(rx.buf.len, 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Authenticate/Decrypt packet error: bad packet ID (may be a replay): [ #1 / time = ("),
            std::string::npos);
  EXPECT_NE(log[0].find("silence this warning with --mute-replay-warnings"), std::string::npos);

  // The receiver reads its flags on each call, so this takes effect at once. The replayed packet
  // is still refused and only the message disappears.
  rx.opt.flags |= PROT_MUTE_REPLAY;
  log.clear();
  EXPECT_FALSE(rx.open(first));
  EXPECT_TRUE(log.empty());
  // The next ID is accepted, so the refusals did not disturb the window.
  EXPECT_TRUE(rx.open(tx.seal(payload(20))));
}

TEST_F(Crypto, ReplayPersistFollowsLongForm) {
  channel tx(spec_of("BF-CBC", "SHA1"), fixed_key(6), PROT_USE_IV | PROT_LONG_PACKET_ID);
  channel rx(spec_of("BF-CBC", "SHA1"), fixed_key(6), PROT_USE_IV | PROT_LONG_PACKET_ID);
  pid_persist persist;
  persist.fd = 99;   // "open": the record is updated, the file is written by its timer
  rx.opt.persist = &persist;
  ASSERT_TRUE(rx.open(tx.seal(payload(5))));
  ASSERT_TRUE(rx.open(tx.seal(payload(5))));
  // The record follows the newest accepted packet: the second one has ID 2.
  EXPECT_EQ(persist.id, 2u);
  EXPECT_EQ(persist.time, kNow);
  persist.fd = -1;
}

TEST_F(Crypto, IgnorePacketIdSkipsTheWindow) {
  channel tx(spec_of(nullptr, "SHA1"), fixed_key(8), PROT_LONG_PACKET_ID);
  // Only the receiver ignores IDs. The sender still writes them, so the receiver has to strip the
  // 8 bytes, and the plaintext below is the 12-byte payload alone.
  channel rx(spec_of(nullptr, "SHA1"), fixed_key(8), PROT_LONG_PACKET_ID | PROT_IGNORE_PACKET_ID);
  const std::vector<std::uint8_t> wire = tx.seal(payload(12));
  ASSERT_TRUE(rx.open(wire));
  ASSERT_TRUE(rx.open(wire));   // pre-check only: the ID is removed, not tested
  EXPECT_EQ(rx.plain(), payload(12));
}

// ---- cipher specification -----------------------------------------------------------------

TEST_F(Crypto, CipherSpecKeySizeAndWarnings) {
  cipher_spec s = cipher_spec_init("BF-CBC", true, "SHA1", true, 32, false, true);
  EXPECT_EQ(s.cipher_length, 32);
  // A key part holds 64 bytes, so 65 cannot be used. The size falls back to the cipher's default
  // without a message.
  s = cipher_spec_init("BF-CBC", true, "SHA1", true, 65, false, true);   // out of range: default
  EXPECT_EQ(s.cipher_length, 16);
  EXPECT_TRUE(log.empty());
  s = cipher_spec_init("none", false, "none", false, 0, false, true);
  EXPECT_EQ(s.cipher, nullptr);
  EXPECT_EQ(s.digest, nullptr);
  EXPECT_TRUE(logged("******* WARNING *******: null cipher specified, no encryption will be used"));
  EXPECT_TRUE(logged("******* WARNING *******: null MAC specified, no authentication will be used"));
  // A 32-byte Blowfish key really is used: a peer with the 16-byte default cannot read it.
  channel wide(cipher_spec_init("BF-CBC", true, nullptr, false, 32, false, false), fixed_key(1), PROT_USE_IV, false);
  channel narrow(spec_of("BF-CBC", nullptr), fixed_key(1), PROT_USE_IV, false);
  const std::vector<std::uint8_t> wire = wide.seal(payload(64));
  // A wrong key usually gives bad padding, but by chance the padding can look valid and garbage
  // comes out. Both outcomes pass; only recovering the real payload fails the test.
  EXPECT_FALSE(narrow.open(wire) && narrow.plain() == payload(64));
}

TEST_F(Crypto, small_block_cipher_warns_once_per_cipher) {
  // What counts is the block size, not the key length or the mode: BF-CFB warns, while AES and
  // Camellia with their 128-bit blocks do not.
  struct {
    const char* cipher;
    bool warns;
  } cases[] = {{"BF-CBC", true},      {"DES-CBC", true},      {"DES-EDE3-CBC", true}, {"CAST5-CBC", true},
               {"BF-CFB", true},      {"AES-128-CBC", false}, {"AES-256-CBC", false}, {"AES-128-CFB", false},
               {"CAMELLIA-128-CBC", false}};
  for (const auto& c : cases) {
    log.clear();
    // CFB is allowed here so that the CFB rows give a cipher at all.
    const cipher_spec s = cipher_spec_init(c.cipher, true, "SHA1", true, 0, true, false);
    ASSERT_NE(s.cipher, nullptr) << c.cipher;
    // Which ciphers have warned is remembered beyond the call, so each row needs a cipher that has
    // not warned earlier in the process.
    EXPECT_EQ(cipher_spec_warn_small_block(s, true), c.warns) << c.cipher;
    EXPECT_EQ(log.size(), c.warns ? 1u : 0u) << c.cipher;
    if (c.warns) {
      EXPECT_NE(log[0].find("has a 64-bit block"), std::string::npos) << log[0];
      EXPECT_NE(log[0].find("--cipher AES-256-CBC"), std::string::npos) << log[0];
      EXPECT_NE(log[0].find("--reneg-bytes"), std::string::npos) << log[0];
    }
    // The same cipher again (a restart) says nothing more.
    EXPECT_FALSE(cipher_spec_warn_small_block(s, true)) << c.cipher;
  }
  log.clear();
  EXPECT_FALSE(cipher_spec_warn_small_block(cipher_spec{}, true));   // no cipher
  // A static key cannot be renewed: the warning only says to replace the cipher.
  EXPECT_TRUE(cipher_spec_warn_small_block(spec_of("BF-CBC", "SHA1"), false));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("--reneg-bytes"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("static key"), std::string::npos) << log[0];
}

TEST_F(Crypto, CipherSpecRefusals) {
  struct refusal {
    const char* cipher;
    const char* auth;
    bool cfb_ofb;
    const char* message;
  };
  // CFB is refused only because its row passes false. OCB and ECB are refused even with true, and
  // GCM gets a message of its own because its reason is the static key.
  const refusal cases[] = {
      {"AES-128-CFB", "SHA1", false, "Cipher 'AES-128-CFB' mode not supported"},
      {"AES-128-GCM", "SHA1", false, "Cipher 'AES-128-GCM' cannot be used with a static key: the packet ID"},
      {"AES-128-OCB", "SHA1", true, "Cipher 'AES-128-OCB' mode not supported"},
      {"AES-128-ECB", "SHA1", true, "Cipher 'AES-128-ECB' mode not supported"},
      {"NOPE-CBC", "SHA1", false, "Cipher algorithm 'NOPE-CBC' not found"},
      {"BF-CBC", "NOPE", false, "Message hash algorithm 'NOPE' not found"},
  };
  for (const refusal& r : cases) {
    log.clear();
    EXPECT_THROW(cipher_spec_init(r.cipher, true, r.auth, true, 0, r.cfb_ofb, true), fatal_exit) << r.cipher;
    EXPECT_TRUE(logged(r.message)) << r.message;
  }
  log.clear();
  // Losing one of the two protections is enough for a refusal, since the IV of these modes is
  // built from the packet ID. CBC passes below with both switched off.
  EXPECT_THROW(replay_iv_consistency_check(spec_of("AES-128-OFB", "SHA1", true), true, false), fatal_exit);
  EXPECT_TRUE(logged("--no-replay or --no-iv cannot be used with a CFB or OFB mode cipher"));
  replay_iv_consistency_check(spec_of("AES-128-CBC", "SHA1"), false, false);   // fine for CBC
}

// ---- keys ---------------------------------------------------------------------------------

TEST_F(Crypto, KeyValidation) {
  const cipher_spec des = spec_of("DES-CBC", "SHA1");
  const cipher_spec des3 = spec_of("DES-EDE3-CBC", "SHA1");
  const cipher_spec bf = spec_of("BF-CBC", "SHA1");
  struct key_case {
    const cipher_spec* spec;
    std::uint8_t first_block[8];
    bool usable;
    const char* message;
  };
  // DES wants an odd number of one bits in each byte. In the third row only 0x03 breaks this, with
  // two bits set. The first two rows have correct parity and fail because DES lists them as weak
  // and semi-weak keys. Triple DES checks its three blocks one by one, so a good first block does
  // not save zero bytes behind it.
  const key_case cases[] = {
      {&des, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, false, "check_key_DES: weak key detected"},
      {&des, {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, false, "check_key_DES: weak key detected"},
      {&des, {0x03, 0x13, 0x25, 0x37, 0x49, 0x5B, 0x6D, 0x7F}, false, "check_key_DES: bad parity detected"},
      {&des, {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}, true, nullptr},
      {&des3, {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}, false, "bad parity"},   // blocks 2, 3 zero-filled
      {&bf, {0, 0, 0, 0, 0, 0, 0, 0}, true, nullptr},   // non-zero beyond the first block
  };
  for (const key_case& k : cases) {
    key_material key{};
    std::memcpy(key.cipher, k.first_block, 8);
    // Byte 15 is the last one of the 16-byte Blowfish key, so the zero check has to cover the
    // whole length in use, not just the first block.
    if (k.spec == &bf) key.cipher[15] = 1;
    log.clear();
    EXPECT_EQ(validate_key(key, *k.spec), k.usable);
    if (k.message) {
      EXPECT_TRUE(logged(k.message)) << k.message;
    }
  }
  key_material zero{};
  EXPECT_FALSE(validate_key(zero, bf));
  EXPECT_TRUE(logged("CRYPTO INFO: WARNING: zero key detected"));
  EXPECT_TRUE(validate_key(zero, spec_of(nullptr, "SHA1")));   // no cipher: no key to check

  // Parity repair makes an otherwise good key usable.
  key_material k{};
  // The lowest bit of each byte carries the parity. Flipping it where the count is even turns 0x12
  // into 0x13 and 0x56 into 0x57, while 0x34 and 0xBC are odd already. The result is the usable
  // DES key from the table above.
  const std::uint8_t even[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  std::memcpy(k.cipher, even, 8);
  EXPECT_FALSE(validate_key(k, des));
  adjust_key_parity(&k, des);
  EXPECT_TRUE(validate_key(k, des));
}

TEST_F(Crypto, RandomKeysAreUsableAndSized) {
  const cipher_spec des3 = spec_of("DES-EDE3-CBC", "SHA1");
  // Random bytes have odd parity half of the time, so 24 of them would almost never pass
  // unrepaired. Twenty good keys in a row show that parity is fixed during generation.
  for (int i = 0; i < 20; ++i) {
    key_material k;
    make_random_key(&k, &des3);
    EXPECT_TRUE(validate_key(k, des3));
    // Triple DES uses 24 bytes and SHA1 20; what lies beyond must be zero.
    for (int j = 24; j < 64; ++j) ASSERT_EQ(k.cipher[j], 0);   // only the length in use
    for (int j = 20; j < 64; ++j) ASSERT_EQ(k.hmac[j], 0);
  }
  key_material full;
  make_random_key(&full, nullptr);
  int nonzero = 0;
  // With no cipher given all 64 bytes are random, and about one in 256 is zero. The bound of 32 is
  // loose enough not to fail by chance, yet 20 filled bytes would miss it.
  for (std::uint8_t b : full.hmac) nonzero += b != 0;
  EXPECT_GT(nonzero, 32);
  EXPECT_TRUE(log.empty());
}

TEST_F(Crypto, VerifyFixKeySetRefusesBadKeys) {
  key_material_set ks{};
  ks.n = 2;
  // The first key has to be good, or the check would stop there. The message counts keys from 1,
  // so index 1 is reported as key #2.
  make_random_key(&ks.keys[0], nullptr);   // key 2 stays all zero
  EXPECT_THROW(verify_fix_key_set(&ks, spec_of("BF-CBC", "SHA1"), "secret.key"), fatal_exit);
  EXPECT_TRUE(logged("Key #2 in 'secret.key' is bad.  Try making a new key with --genkey."));
}

TEST_F(Crypto, KeyMethodOneRecord) {
  const cipher_spec s = spec_of("AES-128-CBC", "SHA1");
  const key_material key = fixed_key(11);
  buffer b = alloc_buf(256);
  ASSERT_TRUE(write_key(key, s, &b));
  // One byte for each of the two lengths, then the cipher key and the HMAC key: 38 bytes.
  ASSERT_EQ(b.len, 2 + 16 + 20);
  EXPECT_EQ(b.data[0], 16);
  EXPECT_EQ(b.data[1], 20);

  key_material got;
  // A copy of the view with its own position and length, so reading from r leaves b ready for the
  // next attempt.
  buffer r = b;
  EXPECT_EQ(read_key_record(&got, s, &r), 1);
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(std::memcmp(got.cipher, key.cipher, 16), 0);
  EXPECT_EQ(std::memcmp(got.hmac, key.hmac, 20), 0);

  r = b;
  // The result tells three cases apart: 1 for a key that was read, 0 for a complete record with
  // other lengths, and -1 for a record that is too short.
  EXPECT_EQ(read_key_record(&got, spec_of("AES-256-CBC", "SHA1"), &r), 0);
  EXPECT_TRUE(logged("TLS Error: key length mismatch, local cipher/hmac 32/20, remote cipher/hmac 16/20"));

  // The cuts fall within the two length bytes, within the cipher key, and one byte before the end
  // of the 38-byte record.
  for (int cut : {1, 10, 37}) {
    r = b;
    r.len = cut;
    EXPECT_EQ(read_key_record(&got, s, &r), -1) << cut;
    EXPECT_EQ(r.len, cut);   // unchanged
  }
  EXPECT_TRUE(logged("TLS Error: error reading key from remote"));

  buffer tiny = alloc_buf(10);
  // The record does not fit in 10 bytes, and the buffer stays empty rather than holding the start
  // of a key.
  EXPECT_FALSE(write_key(key, s, &tiny));
  EXPECT_EQ(tiny.len, 0);
  free_buf(&tiny);
  free_buf(&b);
}

TEST_F(Crypto, KeyDirection) {
  struct dir_case {
    const char* text;
    int dir;
    key_slot_choice kds;
    const char* own;
    const char* peer;
  };
  // The choice lists the key for sending, the key for receiving and how many keys the file must
  // hold. Directions 0 and 1 mirror each other, so what one side sends with, the other receives
  // with. Without a direction, key 0 serves both ways and one key is enough.
  const dir_case cases[] = {
      {nullptr, KEYDIR_BOTH, {0, 0, 1}, nullptr, nullptr},
      {"0", KEYDIR_NORMAL, {0, 1, 2}, "0", "1"},
      {"1", KEYDIR_INVERSE, {1, 0, 2}, "1", "0"},
  };
  for (const dir_case& c : cases) {
    EXPECT_EQ(parse_key_direction(c.text, msg_warn), c.dir);
    key_slot_choice k;
    key_slot_choice_init(&k, c.dir);
    EXPECT_EQ(k.out_key, c.kds.out_key);
    EXPECT_EQ(k.in_key, c.kds.in_key);
    EXPECT_EQ(k.need_keys, c.kds.need_keys);
    EXPECT_STREQ(key_direction_text(c.dir, false), c.own);
    EXPECT_STREQ(key_direction_text(c.dir, true), c.peer);
  }
  // Unknown text is reported at the level passed in, so with msg_warn the call returns -1 instead
  // of exiting.
  EXPECT_EQ(parse_key_direction("2", msg_warn), -1);
  EXPECT_TRUE(logged("Unknown key direction '2' -- must be '0' or '1'"));

  key_material_set one{};
  one.n = 1;
  // Exactly enough keys: the call must return quietly, since an exception here would fail the
  // test.
  require_key_count("k", "secret", one, 1);
  EXPECT_THROW(require_key_count("k", "secret", one, 2), fatal_exit);
  EXPECT_TRUE(logged("Key file 'k' used in --secret contains insufficient key material [keys found=1 required=2]"));
}

// ---- IV generator, support functions -----------------------------------------------------

TEST_F(Crypto, NoncePrngReseedsAfter1024Bytes) {
  prng_setup("SHA1", 16);
  std::uint8_t a[20], b[20];
  prng_fill(a, 20);
  prng_fill(b, 20);
  EXPECT_NE(std::memcmp(a, b, 20), 0);
  // The count covers the bytes handed out since the last reseed, over several calls: 20 + 20.
  EXPECT_EQ(prng_bytes_since_reseed(), 40);
  std::uint8_t big[1000];
  prng_fill(big, 985);                       // 1025 in all: reseed
  // The request is served in full and then the count starts at 0. The byte beyond 1024 is not
  // carried over.
  EXPECT_EQ(prng_bytes_since_reseed(), 0);
  prng_fill(big, 7);                         // partial digest blocks count too
  // Counts the 7 bytes asked for, not the 20 of a whole SHA1 digest.
  EXPECT_EQ(prng_bytes_since_reseed(), 7);
  for (int i = 0; i < 2000; ++i) ASSERT_GE(random_nonnegative(), 0);
  // The generator is shared by the process, so this also restores the plain state for later tests.
  // Bytes taken this way are not counted, and the count stays 0.
  prng_setup(nullptr, 0);                    // off: straight from the strong source
  for (int i = 0; i < 2000; ++i) ASSERT_GE(random_nonnegative(), 0);
  EXPECT_EQ(prng_bytes_since_reseed(), 0);
}

TEST_F(Crypto, Md5AndDesSupport) {
  arena a = arena_new();
  const char abc[] = "abc";
  // The buffer type wants writable memory, but hashing only reads it. The length 3 leaves out the
  // terminator.
  buffer b = buf_on_memory(const_cast<char*>(abc), 3);
  EXPECT_STREQ(md5_hex(b, &a), "900150983cd24fb0d6963f7d28e17f72");
  // The hex string was allocated from the arena, so it must not be used after this line.
  arena_free(&a);

  md5_state s;
  md5_digest d1, d2, zero;
  // Feeding "a" and "bc" must give the same digest as "abc" in one piece. The state is initialised
  // again before its second use because the final call ends the first run.
  md5_state_init(&s);
  md5_state_update(&s, "a", 1);
  md5_state_update(&s, "bc", 2);
  md5_state_final(&s, &d1);
  md5_state_init(&s);
  md5_state_update(&s, "abc", 3);
  md5_state_final(&s, &d2);
  EXPECT_TRUE(md5_digest_equal(d1, d2));
  EXPECT_TRUE(md5_digest_defined(d1));
  EXPECT_FALSE(md5_digest_defined(zero));

  // FIPS 46 worked example.
  const std::uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const std::uint8_t in[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::uint8_t want[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  std::uint8_t out[8];
  des_ecb_block(key, in, out);
  EXPECT_EQ(std::memcmp(out, want, 8), 0);
}

TEST_F(Crypto, Listings) {
  ::testing::internal::CaptureStdout();
  list_ciphers();
  const std::string ciphers = ::testing::internal::GetCapturedStdout();
  // A result of 0 from rfind with start 0 means that the text begins with this line.
  EXPECT_EQ(ciphers.rfind("The following ciphers and cipher modes are available\n", 0), 0u);
  // The line breaks on both sides pin down the whole line, so an added remark such as the TLS mode
  // note would be noticed.
  EXPECT_NE(ciphers.find("\nBF-CBC 128 bit default key (variable)\n"), std::string::npos);
  EXPECT_NE(ciphers.find("\nAES-256-CBC 256 bit default key (fixed)\n"), std::string::npos);
  EXPECT_NE(ciphers.find("\nAES-128-OFB 128 bit default key (fixed) (TLS client/server mode)\n"), std::string::npos);
  EXPECT_NE(ciphers.find("\nAES-256-GCM 256 bit default key (fixed) (TLS client/server mode)\n"), std::string::npos);
  // Modes that cipher_spec_init refuses must not be offered in the list either.
  EXPECT_EQ(ciphers.find("OCB"), std::string::npos);
  EXPECT_EQ(ciphers.find("ECB"), std::string::npos);
  EXPECT_EQ(ciphers.substr(ciphers.size() - 2), "\n\n");

  ::testing::internal::CaptureStdout();
  list_digests();
  const std::string digests = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(digests.find("\nSHA1 160 bit digest size\n"), std::string::npos);
  EXPECT_NE(digests.find("\nMD4 128 bit digest size\n"), std::string::npos);   // legacy provider
  EXPECT_NE(digests.find("\nSHA512 512 bit digest size\n"), std::string::npos);

  ::testing::internal::CaptureStdout();
  list_engines();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("OpenSSL Crypto Engines\n\n", 0), 0u);
}

TEST_F(Crypto, SelfTestPassesAndCatchesABrokenChannel) {
  // An MTU of 150 keeps the run short: the self-test goes through packet lengths up to 150 and
  // stops there.
  channel c(spec_of("BF-CBC", "SHA1"), fixed_key(1), PROT_USE_IV | PROT_LONG_PACKET_ID, true, 150);
  crypto_self_test(c.opt, c.frame);
  EXPECT_TRUE(logged("Entering KELMAR crypto self-test mode."));
  EXPECT_TRUE(logged("TESTING ENCRYPT/DECRYPT of packet length=150"));
  EXPECT_FALSE(logged("packet length=151"));
  EXPECT_TRUE(logged("KELMAR crypto self-test mode SUCCEEDED."));

  // Decrypting with another key must be noticed.
  channel other(spec_of("BF-CBC", "SHA1"), fixed_key(2), PROT_USE_IV | PROT_LONG_PACKET_ID, true, 150);
  // The old context is released before the swap, so c takes over the live one from other and each
  // live context keeps a single owner.
  key_context_free(&c.pair.decrypt);
  std::swap(c.pair.decrypt, other.pair.decrypt);
  log.clear();
  EXPECT_THROW(crypto_self_test(c.opt, c.frame), fatal_exit);
  // The HMAC keys differ too, so the very first packet, of length 1, is rejected and leaves an
  // empty buffer.
  EXPECT_TRUE(logged("SELF TEST FAILED, src.len=1 buf.len=0"));
}

TEST_F(Crypto, EngineThatCannotBeLoadedIsFatal) {
  EXPECT_THROW(crypto_engine_init("no-such-engine"), fatal_exit);
  EXPECT_TRUE(logged("OpenSSL error: cannot load engine 'no-such-engine'"));
  // Even a failed attempt counts as the one call of a run. Without this cleanup the "auto" call
  // below would do nothing.
  crypto_engine_cleanup();
  crypto_engine_init("auto");
  EXPECT_TRUE(logged("Initializing OpenSSL auto engine support"));
  log.clear();
  crypto_engine_init("no-such-engine");   // only the first call of a run acts
  // The same name was fatal above, so an empty log and no exception show that the call was
  // skipped.
  EXPECT_TRUE(log.empty());
  crypto_engine_cleanup();
}
