// The AEAD data channel: known answers from an independent implementation
// (aead_vectors.py), tampered, replayed and truncated packets, the packet-ID limit,
// sizes and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "datachannel/crypto.h"
#include "tests/unit/aead_vectors.h"
#include "tests/unit/support.h"

using namespace kelmar;

namespace {

// Seals packets with the data channel's encrypt path and opens them with its decrypt path,
// comparing bytes, sizes, results and log messages. Each test builds one or more stream objects,
// which hold the keys, packet-ID state, header and buffers of one direction. seal draws the next
// packet ID and returns the wire bytes; open runs them through authentication and the replay
// check, after which plain reads the result. Because a stream remembers IDs on both sides, the
// order of calls within a test matters. The fixed time keeps the runs independent of the clock.
constexpr std::time_t kNow = 1700000000;
using bytes = std::vector<std::uint8_t>;

using kelmar::testing::fatal_exit;

class Aead : public ::testing::Test {
 protected:
  bool logged(const std::string& part) const { return log.has(part); }
  kelmar::testing::log_capture log{1, true};   // fatal messages throw fatal_exit
};

// The sums wrap modulo 256. Changing either formula breaks the known answers, whose wire bytes
// were made with the same keys.
key_material key_of(int seed) {   // the pattern aead_vectors.py uses
  key_material k;
  for (int i = 0; i < 64; ++i) {
    k.cipher[i] = static_cast<std::uint8_t>(seed + 7 * i + 1);
    k.hmac[i] = static_cast<std::uint8_t>(seed + 13 * i + 5);
  }
  return k;
}

// Starts 3, 34, 65 and depends only on n, so a test can rebuild the expected plaintext instead of
// keeping it.
bytes payload(int n) {
  bytes p(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 31 + 3);
  return p;
}

// SHA1 is passed on purpose: the sizes test checks that an AEAD cipher ends up with no digest.
cipher_spec aead_spec(const char* name) { return cipher_spec_init(name, true, "SHA1", true, 0, true, false); }

// One direction of an AEAD stream (both contexts under one key, as a loopback).
struct stream {
  // Declared first and built in the initializer list, because the constructor body needs it for
  // both key contexts.
  cipher_spec spec;
  key_context_pair pair;
  packet_id pid;
  protection_options opt;
  frame_layout frame;
  // mem and work own the storage. buf is only the current view, which is why the destructor does
  // not free it.
  buffer mem, work, buf;

  stream(const char* name, const key_material& key, const bytes& head) : spec(aead_spec(name)) {
    key_context_init(&pair.encrypt, key, spec, DO_ENCRYPT, "test encrypt");
    key_context_init(&pair.decrypt, key, spec, DO_DECRYPT, "test decrypt");
    // The 64 is the replay window that replay_window_orders_and_repeats counts on.
    pid_init(&pid, false, 64, 15, "TEST", 0);
    opt.key_pair = &pair;
    opt.pid = &pid;
    set_head(head);
    crypto_frame_overhead(&frame, spec, true, true, true, false);
    frame_add_to_hdr_extra(&frame, DATA_HEAD_MAX);
    // The overheads must be added before this call, and the buffers below take their size from the
    // finished frame.
    frame_complete(&frame, false, 0, true, 1500);
    mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    work = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    buf = mem;
  }
  ~stream() {
    free_buf(&mem);
    free_buf(&work);
    pid_free(&pid);
    key_context_pair_free(&pair);
  }
  // The header is authenticated but is not part of the wire bytes here, so a test can change it
  // without touching the packet. The copy is unchecked: head must fit opt.head.
  void set_head(const bytes& head) {
    opt.head_len = static_cast<int>(head.size());
    if (!head.empty()) std::memcpy(opt.head, head.data(), head.size());
  }
  // Returns void because ASSERT macros need that; a failed one leaves only load, and the caller
  // goes on with the test marked as failed.
  void load(const bytes& data) {
    buf = mem;
    ASSERT_TRUE(frame_buf_init(&buf, frame, 0));
    ASSERT_TRUE(buf_write(&buf, data.data(), static_cast<int>(data.size())));
  }
  // Returns a copy, since the next load overwrites the buffer. The copy is empty when the channel
  // refuses to send.
  bytes seal(const bytes& plain) {
    load(plain);
    channel_encrypt(&buf, work, opt, frame, kNow);
    return {buf_bptr(buf), buf_bptr(buf) + buf_len(buf)};
  }
  bool open(const bytes& wire) {
    load(wire);
    return channel_decrypt(&buf, work, opt, frame, kNow);
  }
  // Meaningful only after a successful open and before the next load.
  bytes plain() const { return {buf_bptr(buf), buf_bptr(buf) + buf_len(buf)}; }
};

}  // namespace

TEST_F(Aead, known_answers_seal_and_open) {
  for (const aead_vector& v : kAeadVectors) {
    SCOPED_TRACE(std::string(v.cipher) + " id " + std::to_string(v.packet_id));
    stream s(v.cipher, key_of(v.key_seed), v.head);
    // Sealing draws the ID after the stored one, so starting one below yields the vector's ID.
    s.pid.send.id = v.packet_id - 1;
    EXPECT_EQ(s.seal(payload(v.payload_len)), v.wire);
    ASSERT_TRUE(s.open(v.wire));
    EXPECT_EQ(s.plain(), payload(v.payload_len));
  }
}

TEST_F(Aead, spec_sizes_and_names) {
  const struct {
    const char* name;
    int key_len;
  } rows[] = {{"AES-128-GCM", 16}, {"AES-192-GCM", 24}, {"AES-256-GCM", 32}, {"CHACHA20-POLY1305", 32}};
  for (const auto& r : rows) {
    const cipher_spec s = aead_spec(r.name);
    EXPECT_EQ(s.cipher_length, r.key_len) << r.name;
    EXPECT_EQ(s.digest, nullptr) << r.name;   // --auth is not used
    EXPECT_EQ(s.hmac_length, 0) << r.name;
    EXPECT_STREQ(cipher_kt_name(s.cipher), r.name);
    // 4 + 16 whatever the IV and packet-ID settings; no block padding.
    EXPECT_EQ(crypto_overhead(s, true, true, true, false), PID_SIZE_SHORT + AEAD_TAG_SIZE);
    EXPECT_EQ(crypto_overhead(s, true, true, true, true), PID_SIZE_SHORT + AEAD_TAG_SIZE);
    stream st(r.name, key_of(9), {0x30});
    // 15, 16 and 17 straddle the cipher block size, so padding would show up as a wrong length;
    // 1400 must give 1420.
    for (int n : {1, 15, 16, 17, 1400}) EXPECT_EQ(st.seal(payload(n)).size(), static_cast<std::size_t>(n + 20));
  }
}

TEST_F(Aead, tampered_replayed_and_truncated_packets_are_dropped) {
  stream tx("AES-256-GCM", key_of(3), {0x48, 0x00, 0x00, 0x07});
  const bytes good = tx.seal(payload(50));
  // 4 bytes of packet ID, 16 of tag and 50 of body. The offsets flipped below are edges of these
  // parts: 3, then 4 and 19, then 20 and 69.
  ASSERT_EQ(good.size(), 70u);
  auto flipped = [&](std::size_t at) {
    bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Rows that alter only head show that the header is covered by the tag. Twenty bytes still reach
  // authentication with an empty body, while 19 are refused earlier for lack of a full tag.
  struct row {
    const char* name;
    bytes wire;
    bytes head;
    const char* message;
  } rows[] = {
      {"pid_changed", flipped(3), {0x48, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"tag_changed", flipped(4), {0x48, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"last_tag_byte", flipped(19), {0x48, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"body_changed", flipped(20), {0x48, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"last_body_byte", flipped(69), {0x48, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"other_key_id", good, {0x49, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"other_peer_id", good, {0x48, 0x00, 0x00, 0x08}, "tag authentication failed"},
      {"v1_header", good, {0x48}, "tag authentication failed"},
      {"truncated_body", bytes(good.begin(), good.end() - 1), {0x48, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"tag_only", bytes(good.begin(), good.begin() + 20), {0x48, 0x00, 0x00, 0x07}, "tag authentication failed"},
      {"one_short_of_tag", bytes(good.begin(), good.begin() + 19), {0x48, 0x00, 0x00, 0x07}, "missing authentication info"},
      {"pid_only", bytes(good.begin(), good.begin() + 4), {0x48, 0x00, 0x00, 0x07}, "missing authentication info"},
      {"three_bytes", bytes(good.begin(), good.begin() + 3), {0x48, 0x00, 0x00, 0x07}, "missing authentication info"},
  };
  // A second stream under the same key, whose receive side has seen nothing yet.
  stream rx("AES-256-GCM", key_of(3), {});
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log.lines.clear();
    rx.set_head(r.head);
    EXPECT_FALSE(rx.open(r.wire));
    EXPECT_EQ(rx.buf.len, 0);
    EXPECT_TRUE(logged(r.message));
  }
  // None of the failures recorded the packet ID: the genuine packet is still accepted,
  // once.
  rx.set_head({0x48, 0x00, 0x00, 0x07});
  ASSERT_TRUE(rx.open(good));
  EXPECT_EQ(rx.plain(), payload(50));
  log.lines.clear();
  EXPECT_FALSE(rx.open(good));
  EXPECT_TRUE(logged("bad packet ID (may be a replay)"));
}

TEST_F(Aead, replay_window_orders_and_repeats) {
  stream s("CHACHA20-POLY1305", key_of(5), {0x30});
  std::vector<bytes> sent;
  // Each payload has its own length, so the comparison below also proves which packet was opened.
  for (int i = 0; i < 70; ++i) sent.push_back(s.seal(payload(10 + i)));
  const struct {
    int index;
    bool accepted;
  } steps[] = {{2, true}, {0, true}, {1, true}, {1, false}, {69, true}, {6, true} /* inside 64 */,
               {4, false} /* one past the window */, {69, false}, {68, true}};
  // The steps depend on each other. After 69 is accepted, 6 is 63 behind and still fits the
  // window, while 4 is 65 behind and is refused. Accepting 68 last shows that refusals do not
  // disturb the window.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.index);
    EXPECT_EQ(s.open(sent[static_cast<std::size_t>(st.index)]), st.accepted);
    if (st.accepted) {
      EXPECT_EQ(s.plain(), payload(10 + st.index));
    }
  }
}

TEST_F(Aead, never_sends_the_last_packet_id) {
  stream s("AES-128-GCM", key_of(1), {0x30});
  // The next ID drawn is AEAD_PID_LAST itself, seen on the wire as FF FF FF FE.
  s.pid.send.id = AEAD_PID_LAST - 1;
  const bytes last = s.seal(payload(8));
  ASSERT_EQ(last.size(), 28u);
  EXPECT_EQ(bytes(last.begin(), last.begin() + 4), (bytes{0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_TRUE(pid_close_to_wrap(s.pid.send));   // a new key is due long before this
  log.lines.clear();
  EXPECT_TRUE(s.seal(payload(8)).empty());
  // A second try shows that the refusal lasts and does not move the counter. A wrapped counter
  // would repeat nonces under the same key.
  EXPECT_TRUE(s.seal(payload(8)).empty());
  EXPECT_EQ(s.pid.send.id, AEAD_PID_LAST);   // 0xFFFFFFFF is never drawn
  EXPECT_TRUE(logged("packet ID space of this key is used up"));
}

TEST_F(Aead, directions_use_their_own_implicit_iv) {
  // Same cipher key, different HMAC halves: the nonce differs, so does the packet.
  key_material a = key_of(7), b = key_of(7);
  // Byte 7 is the last of the eight HMAC key bytes that join the 4-byte packet ID in the 12-byte
  // nonce.
  b.hmac[7] ^= 0x80;
  stream sa("AES-128-GCM", a, {0x30}), sb("AES-128-GCM", b, {0x30});
  const bytes wa = sa.seal(payload(40));
  EXPECT_NE(wa, sb.seal(payload(40)));
  EXPECT_FALSE(sb.open(wa));
  b = key_of(7);
  b.hmac[8] ^= 0x80;   // past the implicit IV: not used
  stream sc("AES-128-GCM", b, {0x30});
  // Equality holds because both packets are the first of their streams and so carry the same ID.
  EXPECT_EQ(sc.seal(payload(40)), wa);
}

TEST_F(Aead, refused_outside_tls_mode_and_without_packet_ids) {
  // Differs from aead_spec in the last two arguments, which here select static-key use.
  EXPECT_THROW(cipher_spec_init("AES-256-GCM", true, "SHA1", true, 0, false, true), fatal_exit);
  EXPECT_TRUE(logged("Cipher 'AES-256-GCM' cannot be used with a static key: the packet ID starts again at each "
                     "restart, so a static key would reuse nonces"));
  const cipher_spec s = aead_spec("CHACHA20-POLY1305");
  for (const auto& [replay, iv] : {std::pair{false, true}, std::pair{true, false}}) {
    log.lines.clear();
    EXPECT_THROW(replay_iv_consistency_check(s, replay, iv), fatal_exit);
    EXPECT_TRUE(logged("--no-replay or --no-iv cannot be used with an AEAD cipher"));
  }
  // With both settings on the check must return normally; a throw here would fail the test.
  replay_iv_consistency_check(s, true, true);
}
