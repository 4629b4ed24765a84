// Control and data packet layouts, tls-auth sealing and opening, the first-packet test,
// frames and the packet dump.
#include "control/ssl_pkt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "datachannel/static_key.h"

using namespace kelmar;

namespace {

using bytes = std::vector<std::uint8_t>;

// Serves as the clock for sealing and for opening, so packet times match exactly and no replay
// check depends on the real time. PacketDump also expects this number literally.
constexpr std::time_t kNow = 1700000000;
constexpr int kBufSize = 2048;
// Headers are prepended, so a body needs free space in front of it. The largest prefix sealed here
// is an eight-ACK section under tls-auth, 50 + 28 = 78 bytes, well inside 256.
constexpr int kHeadroom = 256;

// Thrown by the fatal-exit hook, so a fatal error unwinds into the running test and fails it there
// instead of ending the process.
struct fatal_exit : std::runtime_error {
  fatal_exit() : std::runtime_error("fatal") {}
};

// The flags are kept beside the text because logged() compares the level and mute category as well
// as the wording.
struct log_line {
  msg_flags flags;
  std::string text;
};

// 256 key bytes, byte i = i: key 0's HMAC half starts at byte 64, key 1's at 192.
std::string two_key_text() {
  std::string s = std::string(STATIC_KEY_HEAD) + "\n";
  // Two hex digits and the terminating zero that snprintf writes.
  char hex[3];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", i);
    s += hex;
    // Breaks the text into 16 lines of 32 digits. other_key_text() counts these newlines when it
    // computes its offset.
    if (i % 16 == 15) s += "\n";
  }
  return s + STATIC_KEY_FOOT + "\n";
}

// A valid key file that differs from two_key_text() in two bytes: byte 0 goes from 00 to f0, and
// byte 64, the first byte of key 0's HMAC half, from 40 to e0. The second change is the one that
// makes its HMACs differ.
std::string other_key_text() {
  std::string s = two_key_text();
  s[s.find('\n') + 1] = 'f';   // first key byte changes
  // Skips 64 bytes of two digits and the newlines of the four full lines before them: 128 + 4 =
  // 132 characters after the header line, which lands on the first digit of byte 64.
  s[s.find('\n') + 1 + 2 * 64 + 4 * 1] = 'e';
  return s;
}

// One end of a tls-auth stream: keys loaded the way the options load them, and the
// session's own long-form packet IDs.
struct tls_end {
  // opt stores the addresses of pair and pid, so a tls_end has to stay where it was built for as
  // long as opt is in use. Copying one would leave the copy's opt pointing into the source.
  key_context_pair pair;
  packet_id pid;
  protection_options opt;
  // With is_inline true, key is the key file's text itself; with false it is a path, as in
  // PassphraseFileKeysBothWays.
  tls_end(const std::string& key, int direction, bool is_inline = true) {
    // No cipher, just SHA1: the tls-auth block is then a 20-byte HMAC plus an 8-byte packet ID,
    // the 28 bytes that the size columns below add.
    const cipher_spec spec = cipher_spec_init(nullptr, false, "SHA1", true, 0, false, false);
    tls_auth_key_load(spec, &pair, key.c_str(), direction, is_inline);
    pid_init(&pid, false, 64, 15, "TLS_AUTH", 0);
    opt = {&pair, &pid, nullptr, PROT_LONG_PACKET_ID};
  }
  ~tls_end() {
    key_context_pair_free(&pair);
    pid_free(&pid);
  }
};

// Eight consecutive byte values from base, so that a shifted or reversed session ID shows up in a
// comparison: sid_of(0x10) is 10 11 12 up to 17.
session_id sid_of(std::uint8_t base) {
  session_id s;
  for (int i = 0; i < SID_SIZE; ++i) s.id[i] = static_cast<std::uint8_t>(base + i);
  return s;
}

// Appends the low n bytes of x, highest first, as the wire wants them: put(&v, 0x11223344, 4)
// appends 11 22 33 44.
void put(bytes* v, std::uint32_t x, int n) {
  for (int i = n - 1; i >= 0; --i) v->push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void put(bytes* v, const session_id& s) { v->insert(v->end(), s.id, s.id + SID_SIZE); }

// seal() names kClient as the sender and kServer as the session whose messages are acknowledged,
// so parsers below get kServer as their own ID. Both must be nonzero, since a zero session ID
// counts as undefined.
const session_id kClient = sid_of(0x10);
const session_id kServer = sid_of(0xA0);

// Snapshot of a replay window: everything a replayed or forged packet must not move.
std::vector<std::uint32_t> window_state(const packet_id& p) {
  // Times are cut to 32 bits, which loses nothing at kNow. The ring entries are included because a
  // packet could mark an ID as seen without changing the highest ID or the times.
  std::vector<std::uint32_t> s = {p.rec.id, static_cast<std::uint32_t>(p.rec.time),
                                  static_cast<std::uint32_t>(p.rec.last_reap)};
  // A packet_id may have no ring; its snapshot is then the three leading values alone.
  if (p.rec.ring)
    for (int i = 0; i < p.rec.ring->capacity; ++i) s.push_back(p.rec.ring->entries[i]);
  return s;
}

// Captures the log and turns fatal exits into exceptions for the tests below. seal() and load()
// both work inside the one block mem, so a buffer they set up is good only until the next call to
// either; bytes that must last are held in vectors.
class ControlPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures nothing and receives the address of log as its argument, so the output
    // must be unhooked before log is destroyed. TearDown does that.
    set_virtual_output([](void* arg, msg_flags flags, const char* text) {
      static_cast<std::vector<log_line>*>(arg)->push_back({flags, text});
    }, &log);
    set_fatal_exit_hook([](int) { throw fatal_exit(); });
    // Level 1 lets the refusal messages, which are logged at level 1, reach log. The mutation test
    // lowers it to 0, and this call puts it back for the test that follows.
    set_debug_level(1, true);
    mem = alloc_buf(kBufSize);
    from = addr_from_ipv4(0xC0000201, 1194);
  }
  void TearDown() override {
    // The hooks outlive the fixture object unless they are cleared, and would then write into a
    // destroyed log.
    set_virtual_output(nullptr, nullptr);
    set_fatal_exit_hook(nullptr);
    free_buf(&mem);
  }
  // Looks for part anywhere in a line but wants the flags to match exactly, so a right message at
  // a wrong level or in a wrong mute category does not count. The default suits the "TLS Error"
  // lines.
  bool logged(const std::string& part, msg_flags flags = 1 | mute_category(3)) const {
    for (const auto& l : log)
      if (l.text.find(part) != std::string::npos && l.flags == flags) return true;
    return false;
  }
  // A sealed packet: body = message ID (unless P_ACK_V1) and payload.
  bytes seal(int opcode, int key_id, std::vector<std::uint32_t> acks, std::uint32_t msg_id, const bytes& payload,
             const protection_options& ta, int max_acks = ACK_MAX, std::time_t now = kNow) {
    // Copies the descriptor, not the storage: b writes into mem. The body goes in first, and
    // sealing then prepends the headers into the headroom.
    buffer b = mem;
    EXPECT_TRUE(buf_init(&b, kHeadroom));
    // An acknowledgement has no message ID of its own, so msg_id is ignored for P_ACK_V1.
    if (opcode != P_ACK_V1) {
      EXPECT_TRUE(buf_write_u32(&b, msg_id));
    }
    EXPECT_TRUE(buf_write(&b, payload.data(), static_cast<int>(payload.size())));
    ack_list l;
    for (std::uint32_t id : acks) EXPECT_TRUE(ack_list_add(&l, id));
    control_header h{opcode, key_id, kClient, kServer};
    EXPECT_TRUE(control_packet_seal(&b, h, &l, max_acks, true, ta, now));
    // Returns a copy, so the packet survives the next seal() or load() on the same memory. That is
    // what makes load(seal(...)) work.
    return bytes(buf_bptr(b), buf_bptr(b) + b.len);
  }
  // buf viewing a copy of v inside mem.
  buffer load(const bytes& v) {
    // Overwrites whatever an earlier buffer viewed in mem. The headroom is restored too, so a
    // loaded packet can have headers prepended.
    buffer b = mem;
    EXPECT_TRUE(buf_init(&b, kHeadroom));
    EXPECT_TRUE(buf_write(&b, v.data(), static_cast<int>(v.size())));
    return b;
  }
  bytes contents(const buffer& b) const { return bytes(buf_bptr(b), buf_bptr(b) + b.len); }

  std::vector<log_line> log;
  buffer mem;
  net_addr from;
  protection_options none;   // tls-auth off
};

}  // namespace

// ---- first byte ----------------------------------------------------------------------------

TEST_F(ControlPacket, FirstByteOfEveryOpcode) {
  // The opcode fills the upper five bits and the key ID the lower three. P_CONTROL_SOFT_RESET_V1
  // is 3, so with key ID 3 the byte is 3 * 8 + 3 = 0x1B; P_DATA_V2 is 9, so with key ID 2 it is 9
  // * 8 + 2 = 0x4A.
  struct row {
    int op, kid;
    std::uint8_t byte;
    const char* name;
  } rows[] = {
      {P_CONTROL_HARD_RESET_CLIENT_V1, 0, 0x08, "P_CONTROL_HARD_RESET_CLIENT_V1"},
      {P_CONTROL_HARD_RESET_SERVER_V1, 0, 0x10, "P_CONTROL_HARD_RESET_SERVER_V1"},
      {P_CONTROL_SOFT_RESET_V1, 3, 0x1B, "P_CONTROL_SOFT_RESET_V1"},
      {P_CONTROL_V1, 7, 0x27, "P_CONTROL_V1"},
      {P_ACK_V1, 1, 0x29, "P_ACK_V1"},
      {P_DATA_V1, 1, 0x31, "P_DATA_V1"},
      {P_CONTROL_HARD_RESET_CLIENT_V2, 0, 0x38, "P_CONTROL_HARD_RESET_CLIENT_V2"},
      {P_CONTROL_HARD_RESET_SERVER_V2, 0, 0x40, "P_CONTROL_HARD_RESET_SERVER_V2"},
      {P_DATA_V2, 2, 0x4A, "P_DATA_V2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(op_byte(r.op, r.kid), r.byte);
    EXPECT_EQ(op_of(r.byte), r.op);
    EXPECT_EQ(key_id_of(r.byte), r.kid);
    EXPECT_STREQ(opcode_name(r.op), r.name);
    EXPECT_EQ(opcode_is_control(r.op), r.op != P_DATA_V1 && r.op != P_DATA_V2);
  }
  // Values around the known range 1 to 9, the largest that five bits can hold, and a negative one
  // that no packet byte could produce.
  for (int op : {0, 10, 31, -1}) {
    EXPECT_STREQ(opcode_name(op), "P_???");
    EXPECT_FALSE(opcode_is_control(op));
  }
  // Hard resets by key method (0: any).
  for (int op = 0; op <= 10; ++op) {
    // 1 and 2 are the V1 resets of client and server, 7 and 8 the V2 ones. The soft reset, 3, must
    // not count as a hard reset under any of the three key methods.
    const bool m1 = op == 1 || op == 2, m2 = op == 7 || op == 8;
    EXPECT_EQ(opcode_is_hard_reset(op, 0), m1 || m2) << op;
    EXPECT_EQ(opcode_is_hard_reset(op, 1), m1) << op;
    EXPECT_EQ(opcode_is_hard_reset(op, 2), m2) << op;
  }
}

TEST_F(ControlPacket, SessionIds) {
  arena a = arena_new();
  // The printed text is allocated in the arena, so it has to be compared before arena_free.
  EXPECT_STREQ(print_session_id(sid_of(0xF8), &a), "f8f9fafbfcfdfeff");
  EXPECT_FALSE(session_id_defined(session_id{}));
  const session_id s1 = new_session_id(), s2 = new_session_id();
  EXPECT_TRUE(session_id_defined(s1));
  EXPECT_FALSE(session_id_equal(s1, s2));
  EXPECT_EQ(std::string(print_session_id(s1, &a)).size(), 16u);
  arena_free(&a);
}

// ---- acknowledgement sections -------------------------------------------------------------------

TEST_F(ControlPacket, AckListWriteAndReadBack) {
  // Covers an empty list, one entry, a full section, more queued than the limit allows, and a
  // limit of zero, where a lone count byte goes out and the three IDs wait for a later packet.
  struct row {
    int queued, max, written;
  } rows[] = {{0, 8, 0}, {1, 8, 1}, {8, 8, 8}, {6, 4, 4}, {3, 0, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.queued << " queued, max " << r.max);
    ack_list l;
    for (int i = 0; i < r.queued; ++i) ASSERT_TRUE(ack_list_add(&l, 0x01020300u + i));
    buffer b = mem;
    ASSERT_TRUE(buf_init(&b, kHeadroom));
    // The section is prepended, so what follows it on the wire has to be in the buffer first.
    ASSERT_TRUE(buf_write_u8(&b, 0xEE));   // body after the section
    ASSERT_TRUE(ack_list_write(&l, &b, kServer, r.max, true));
    // Expected section: count byte, IDs in big-endian order, then the peer's session ID if there
    // was at least one ID.
    bytes want = {static_cast<std::uint8_t>(r.written)};
    for (int i = 0; i < r.written; ++i) put(&want, 0x01020300u + i, 4);
    if (r.written) put(&want, kServer);
    want.push_back(0xEE);
    EXPECT_EQ(contents(b), want);
    // A section takes 1 byte when empty and 1 + 4n + 8 otherwise, so four IDs need 25 bytes. The
    // extra 1 is the body byte.
    EXPECT_EQ(b.len, ack_section_size(r.written) + 1);
    // The rest stays queued, in order.
    ASSERT_EQ(l.n, r.queued - r.written);
    for (int i = 0; i < l.n; ++i) EXPECT_EQ(l.id[i], 0x01020300u + r.written + i);

    ack_list got;
    // Reading takes the section off the front, which leaves just the body byte.
    ASSERT_TRUE(ack_list_read(&got, &b, kServer));
    ASSERT_EQ(got.n, r.written);
    for (int i = 0; i < got.n; ++i) EXPECT_EQ(got.id[i], 0x01020300u + i);
    EXPECT_EQ(contents(b), bytes{0xEE});
  }
  // No room: list and buffer unchanged.
  ack_list l;
  ASSERT_TRUE(ack_list_add(&l, 5));
  buffer tight = mem;
  // One ID needs 1 + 4 + 8 = 13 bytes, so this headroom of 12 is the largest that must still be
  // refused.
  ASSERT_TRUE(buf_init(&tight, ack_section_size(1) - 1));
  EXPECT_FALSE(ack_list_write(&l, &tight, kServer, 8, true));
  EXPECT_EQ(l.n, 1);
  EXPECT_EQ(tight.len, 0);
}

TEST_F(ControlPacket, AckListReadRefusals) {
  // The claimed count n and the number of IDs actually present are separate, so a section can
  // promise more than it holds.
  auto section = [](int n, int ids, const session_id* sid) {
    bytes v = {static_cast<std::uint8_t>(n)};
    for (int i = 0; i < ids; ++i) put(&v, i, 4);
    if (sid) put(&v, *sid);
    return v;
  };
  const session_id zero{};
  // Leaves seven of the eight session ID bytes, so the count and the ID are readable and the
  // failure comes at the very end.
  bytes truncated_sid = section(1, 1, &kServer);
  truncated_sid.pop_back();
  // count_above_8 has all nine IDs and a right session ID behind it, so it can be refused for its
  // count alone. sid_zero and sid_not_ours are complete too and fail on the value of the session
  // ID.
  struct row {
    const char* name;
    bytes wire;
  } rows[] = {
      {"empty", {}},
      {"count_above_8", section(9, 9, &kServer)},
      {"count_255", section(255, 0, nullptr)},
      {"ids_truncated", section(2, 1, nullptr)},
      {"sid_missing", section(1, 1, nullptr)},
      {"sid_truncated", truncated_sid},
      {"sid_zero", section(1, 1, &zero)},
      {"sid_not_ours", section(1, 1, &kClient)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    buffer b = load(r.wire);
    const buffer before = b;
    ack_list out;
    // A marker value: if it is still 3 after the refusal, the reader did not store a partial
    // result.
    out.n = 3;
    EXPECT_FALSE(ack_list_read(&out, &b, kServer));
    EXPECT_EQ(out.n, 3);
    EXPECT_EQ(b.offset, before.offset);
    EXPECT_EQ(b.len, before.len);
  }
  // Eight is the limit, and a section without IDs needs no session ID.
  buffer b = load(section(8, 8, &kServer));
  ack_list out;
  EXPECT_TRUE(ack_list_read(&out, &b, kServer));
  EXPECT_EQ(out.n, 8);
  b = load(section(0, 0, nullptr));
  EXPECT_TRUE(ack_list_read(&out, &b, session_id{}));
  EXPECT_EQ(out.n, 0);
}

TEST_F(ControlPacket, AckListAddKeepsOrderAndDropsTheNinth) {
  ack_list l;
  // Fills the list to its limit of eight with IDs 10 to 17.
  for (std::uint32_t id = 10; id < 18; ++id) EXPECT_TRUE(ack_list_add(&l, id));
  EXPECT_FALSE(ack_list_add(&l, 12));   // already queued
  EXPECT_FALSE(ack_list_add(&l, 99));   // ninth: dropped, the peer will send it again
  // Refused additions must leave the eight earlier entries and their order alone.
  ASSERT_EQ(l.n, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(l.id[i], 10u + i);
}

// ---- control packet layouts ----------------------------------------------------------------

TEST_F(ControlPacket, LayoutsWithoutTlsAuth) {
  // The sizes are worked out by hand as a second check on the bytes. control_one_ack is 1 opcode
  // byte + 8 session ID + 1 count + 4 ACK ID + 8 peer session ID + 4 message ID + 2 payload = 28.
  struct row {
    const char* name;
    int op;
    std::vector<std::uint32_t> acks;
    bytes payload;
    std::size_t size;
  } rows[] = {
      {"hard_reset", P_CONTROL_HARD_RESET_CLIENT_V2, {}, {}, 14},
      {"ack_two", P_ACK_V1, {7, 9}, {}, 26},
      {"ack_one", P_ACK_V1, {3}, {}, 22},
      {"ack_eight", P_ACK_V1, {0, 1, 2, 3, 4, 5, 6, 7}, {}, 50},
      {"control_one_ack", P_CONTROL_V1, {4}, {0xDE, 0xAD}, 28},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes got = seal(r.op, 2, r.acks, 0x11223344, r.payload, none);
    // Builds the packet field by field from the same row, independently of the sealing code. The
    // peer's session ID appears just when something is acknowledged, and the message ID is left
    // out for P_ACK_V1.
    bytes want = {op_byte(r.op, 2)};
    put(&want, kClient);
    want.push_back(static_cast<std::uint8_t>(r.acks.size()));
    for (std::uint32_t id : r.acks) put(&want, id, 4);
    if (!r.acks.empty()) put(&want, kServer);
    if (r.op != P_ACK_V1) put(&want, 0x11223344, 4);
    want.insert(want.end(), r.payload.begin(), r.payload.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), r.size);
  }
}

TEST_F(ControlPacket, LayoutsWithTlsAuthAndTheHmacOrder) {
  // The same packets as without tls-auth, each 28 bytes longer: 20 for the HMAC, 4 for the packet
  // ID, 4 for its time.
  struct row {
    const char* name;
    int op;
    std::vector<std::uint32_t> acks;
    bytes payload;
    std::size_t size;
  } rows[] = {
      {"hard_reset", P_CONTROL_HARD_RESET_CLIENT_V2, {}, {}, 14 + 28},
      {"ack_two", P_ACK_V1, {7, 9}, {}, 54},
      {"ack_one", P_ACK_V1, {3}, {}, 22 + 28},
      {"ack_eight", P_ACK_V1, {0, 1, 2, 3, 4, 5, 6, 7}, {}, 50 + 28},
      {"control_one_ack", P_CONTROL_V1, {4}, {0xDE, 0xAD}, 28 + 28},
  };
  tls_end client(two_key_text(), KEYDIR_NORMAL);
  // The client's send key is key 0 of the file: HMAC key bytes 64..83.
  std::uint8_t hmac_key[20];
  // Byte i of the key file has the value i, so the expected key can be written down without going
  // through the key loader. SHA1 takes the first 20 bytes of the 64-byte half.
  for (int i = 0; i < 20; ++i) hmac_key[i] = static_cast<std::uint8_t>(64 + i);
  // One client seals all the rows, so its packet ID runs on from row to row: the first packet has
  // ID 1, the fifth ID 5.
  std::uint32_t pid = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes got = seal(r.op, 2, r.acks, 0x11223344, r.payload, client.opt);
    ++pid;
    ASSERT_EQ(got.size(), r.size);
    // The fields HMAC and packet ID are not part of, in wire order.
    bytes head = {op_byte(r.op, 2)};
    put(&head, kClient);
    bytes tail = {static_cast<std::uint8_t>(r.acks.size())};
    for (std::uint32_t id : r.acks) put(&tail, id, 4);
    if (!r.acks.empty()) put(&tail, kServer);
    if (r.op != P_ACK_V1) put(&tail, 0x11223344, 4);
    tail.insert(tail.end(), r.payload.begin(), r.payload.end());
    // The long form is the counter followed by the time in seconds, both as four big-endian bytes.
    bytes pid_bytes;
    put(&pid_bytes, pid, 4);
    put(&pid_bytes, static_cast<std::uint32_t>(kNow), 4);
    // HMAC over packet ID, first byte, session ID, then the rest.
    bytes covered = pid_bytes;
    covered.insert(covered.end(), head.begin(), head.end());
    covered.insert(covered.end(), tail.begin(), tail.end());
    std::uint8_t mac[20];
    unsigned mac_len = 0;
    // Computed with OpenSSL directly, so a mistake in the sealing code's order or key choice can't
    // cancel itself out.
    HMAC(EVP_sha1(), hmac_key, sizeof hmac_key, covered.data(), covered.size(), mac, &mac_len);
    // On the wire: first byte, session ID, HMAC, packet ID, rest.
    bytes want = head;
    want.insert(want.end(), mac, mac + 20);
    want.insert(want.end(), pid_bytes.begin(), pid_bytes.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(ControlPacket, SwapAuthBlock) {
  tls_end end(two_key_text(), KEYDIR_NORMAL);
  bytes v;
  // The order used for signing: the 28-byte tls-auth block, then the 9 bytes of opcode and session
  // ID, then the rest. The value ranges don't overlap, so a misplaced byte is easy to spot.
  for (int i = 0; i < 28; ++i) v.push_back(static_cast<std::uint8_t>(0xA0 + i));   // HMAC, packet ID
  for (int i = 0; i < 9; ++i) v.push_back(static_cast<std::uint8_t>(i));           // first byte, session ID
  v.push_back(0xFF);                                                               // rest
  buffer b = load(v);
  // false turns the signing order into the wire order; true, used further down, turns it back.
  ASSERT_TRUE(swap_auth_block(&b, end.opt, false));
  // Expected wire order: bytes 28 to 36 move to the front, the 28-byte block follows, and the last
  // byte stays put.
  bytes wire(v.begin() + 28, v.begin() + 37);
  wire.insert(wire.end(), v.begin(), v.begin() + 28);
  wire.push_back(0xFF);
  EXPECT_EQ(contents(b), wire);
  ASSERT_TRUE(swap_auth_block(&b, end.opt, true));
  EXPECT_EQ(contents(b), v);
  // Shorter than both blocks: refused, untouched.
  b = load(bytes(v.begin(), v.begin() + 36));
  EXPECT_FALSE(swap_auth_block(&b, end.opt, true));
  EXPECT_EQ(contents(b), bytes(v.begin(), v.begin() + 36));
}

// ---- opening -------------------------------------------------------------------------------

TEST_F(ControlPacket, OpenAndParseBothDirections) {
  // Opposite directions over the same key text: what the client sends with is what the server
  // receives with, and the other way round.
  tls_end client(two_key_text(), KEYDIR_NORMAL), server(two_key_text(), KEYDIR_INVERSE);
  // Drops anything logged while keys were loaded, so the check for an empty log at the end is
  // about the packets.
  log.clear();
  for (const protection_options* ta : {&none, &client.opt}) {
    // Picks the receiving end that matches the sender, by comparing addresses: none pairs with
    // none, the client with the server.
    const protection_options& rx = ta == &none ? none : server.opt;
    SCOPED_TRACE(ta == &none ? "plain" : "tls-auth");
    buffer b = load(seal(P_CONTROL_V1, 5, {1, 2, 3}, 42, {'h', 'i'}, *ta, 4));
    control_packet p;
    ASSERT_EQ(control_packet_parse(&b, rx, kServer, &from, kNow, &p), ctl_parse::OK);
    EXPECT_EQ(p.opcode, P_CONTROL_V1);
    EXPECT_EQ(p.key_id, 5);
    EXPECT_TRUE(session_id_equal(p.sid, kClient));
    ASSERT_EQ(p.acks.n, 3);
    EXPECT_EQ(p.acks.id[2], 3u);
    EXPECT_TRUE(p.has_msg_id);
    EXPECT_EQ(p.msg_id, 42u);
    EXPECT_EQ(contents(p.payload), (bytes{'h', 'i'}));
    // Parsing advances b itself past the headers, so b and p.payload end up with the same
    // contents.
    EXPECT_EQ(contents(b), (bytes{'h', 'i'}));
  }
  // The server answers with its own send key.
  buffer b = load(seal(P_ACK_V1, 0, {9}, 0, {}, server.opt));
  control_packet p;
  EXPECT_EQ(control_packet_parse(&b, client.opt, kServer, &from, kNow, &p), ctl_parse::OK);
  EXPECT_FALSE(p.has_msg_id);
  EXPECT_EQ(p.payload.len, 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(ControlPacket, PassphraseFileKeysBothWays) {
  // mkstemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/control_packet_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the keys are read from it.
  std::ofstream(path) << "a shared pass phrase of some length\n";
  {
    // Both ends load the file with the same direction, KEYDIR_BOTH, and still have to understand
    // each other.
    tls_end a(path, KEYDIR_BOTH, false), b(path, KEYDIR_BOTH, false);
    buffer pkt = load(seal(P_CONTROL_HARD_RESET_CLIENT_V2, 0, {}, 0, {}, a.opt));
    control_packet p;
    EXPECT_EQ(control_packet_parse(&pkt, b.opt, kServer, &from, kNow, &p), ctl_parse::OK);
  }
  ::unlink(path);
}

TEST_F(ControlPacket, OpenRefusalsLeaveBufferAndReplayWindow) {
  tls_end client(two_key_text(), KEYDIR_NORMAL), server(two_key_text(), KEYDIR_INVERSE);
  tls_end stranger(other_key_text(), KEYDIR_NORMAL);
  // Sealing order sets the packet IDs: good gets ID 1 and replayed gets ID 2.
  const bytes good = seal(P_CONTROL_V1, 1, {1}, 7, {1, 2, 3}, client.opt);
  const bytes replayed = seal(P_CONTROL_V1, 1, {}, 8, {4}, client.opt);
  buffer first = load(replayed);
  // Marks ID 2 as seen, so the second arrival of the same bytes in the table has a valid HMAC and
  // fails purely as a replay.
  ASSERT_TRUE(control_packet_open(&first, server.opt, &from, kNow));
  bytes flipped_mac = good, flipped_body = good, flipped_pid = good;
  // The opcode and session ID take bytes 0 to 8, so index 9 is the first HMAC byte.
  flipped_mac[9] ^= 1;
  flipped_body.back() ^= 0x80;
  // Skips the 9 leading bytes and the 20-byte HMAC, then goes to the last byte of the packet ID,
  // turning ID 1 into 5. That would be a fresh ID, so it is the HMAC that has to catch it.
  flipped_pid[9 + 20 + 3] ^= 4;
  struct row {
    const char* name;
    bytes wire;
    const char* line;
    msg_flags flags;
  } rows[] = {
      {"other_key", seal(P_CONTROL_V1, 1, {}, 7, {}, stranger.opt), "packet HMAC authentication failed", 1 | mute_category(2)},
      {"hmac_changed", flipped_mac, "packet HMAC authentication failed", 1 | mute_category(2)},
      {"body_changed", flipped_body, "packet HMAC authentication failed", 1 | mute_category(2)},
      {"pid_changed", flipped_pid, "packet HMAC authentication failed", 1 | mute_category(2)},
      {"truncated", bytes(good.begin(), good.end() - 1), "packet HMAC authentication failed", 1 | mute_category(2)},
      {"replayed", replayed, "bad packet ID (may be a replay)", 1 | mute_category(6)},
      {"no_room_for_hmac", bytes(good.begin(), good.begin() + 36), "TLS Error: cannot locate HMAC in incoming packet from [AF_INET]192.0.2.1:1194",
       1 | mute_category(3)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log.clear();
    // Taken for each row, so a row that moved the window would be reported under its own name.
    const auto window = window_state(server.pid);
    buffer b = load(r.wire);
    const buffer before = b;
    EXPECT_FALSE(control_packet_open(&b, server.opt, &from, kNow));
    EXPECT_TRUE(logged(r.line, r.flags));
    // A packet cut to 36 bytes has no complete HMAC and is refused before authentication is tried,
    // so it logs its one line without this second one.
    if (std::string(r.name) != "no_room_for_hmac") {
      EXPECT_TRUE(logged("TLS Error: incoming packet authentication failed from [AF_INET]192.0.2.1:1194"));
    }
    EXPECT_EQ(b.offset, before.offset);
    // The offset alone would not show a tls-auth block left in signing order, so the bytes are
    // compared as well.
    EXPECT_EQ(contents(b), r.wire);
    EXPECT_EQ(window_state(server.pid), window);
  }
  // The untouched original still opens afterwards.
  buffer b = load(good);
  // good has ID 1 and comes after ID 2, so this also shows that a late packet is accepted while it
  // is inside the window. Had one of the forged copies marked ID 1 as seen, it would fail here.
  EXPECT_TRUE(control_packet_open(&b, server.opt, &from, kNow));
}

TEST_F(ControlPacket, ParseRefusals) {
  bytes no_sid = {op_byte(P_CONTROL_V1, 0), 1, 2, 3};
  // Complete apart from its zero session ID: an ACK count of 0 and message ID 1 follow, so nothing
  // else can cause the refusal.
  bytes zero_sid = {op_byte(P_CONTROL_V1, 0), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bytes nine_acks = seal(P_ACK_V1, 0, {}, 0, {}, none);
  // Index 9 is the ACK count, right after the opcode byte and the session ID.
  nine_acks[9] = 9;
  bytes wrong_ack_sid = seal(P_ACK_V1, 0, {1}, 0, {}, none);
  // The packet ends with the session ID of its ACK section, so this turns the last byte of kServer
  // from A7 into A6.
  wrong_ack_sid.back() ^= 1;
  bytes short_msg_id = seal(P_CONTROL_V1, 0, {}, 1, {}, none);
  // Leaves three of the four message ID bytes.
  short_msg_id.pop_back();
  // opcode_31 is a single byte, 0xFF, and still gives BAD_OPCODE, so the opcode is judged before
  // the length. An empty packet or a data packet is simply not a control packet and is passed over
  // without a log line.
  struct row {
    const char* name;
    bytes wire;
    ctl_parse want;
    const char* line;   // nullptr: nothing logged
  } rows[] = {
      {"empty", {}, ctl_parse::NOT_CONTROL, nullptr},
      {"data_v1", {0x31, 1, 2}, ctl_parse::NOT_CONTROL, nullptr},
      {"opcode_0", {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0}, ctl_parse::BAD_OPCODE,
       "TLS Error: unknown opcode received from [AF_INET]192.0.2.1:1194 op=0"},
      {"opcode_31", {0xFF}, ctl_parse::BAD_OPCODE, "TLS Error: unknown opcode received from [AF_INET]192.0.2.1:1194 op=31"},
      {"sid_truncated", no_sid, ctl_parse::NO_SESSION_ID, "TLS Error: session-id not found in packet from [AF_INET]192.0.2.1:1194"},
      {"sid_zero", zero_sid, ctl_parse::NO_SESSION_ID, "TLS Error: session-id not found in packet from [AF_INET]192.0.2.1:1194"},
      {"ack_count_9", nine_acks, ctl_parse::BAD_ACKS, "TLS Error: reading acknowledgement record from packet"},
      {"ack_sid_not_ours", wrong_ack_sid, ctl_parse::BAD_ACKS, "TLS Error: reading acknowledgement record from packet"},
      {"msg_id_short", short_msg_id, ctl_parse::NO_MSG_ID, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log.clear();
    buffer b = load(r.wire);
    const buffer before = b;
    control_packet p;
    // A marker to show that a refused packet leaves the caller's msg_id as it was.
    p.msg_id = 0xABCD;
    EXPECT_EQ(control_packet_parse(&b, none, kServer, &from, kNow, &p), r.want);
    EXPECT_EQ(p.msg_id, 0xABCDu);
    EXPECT_EQ(b.offset, before.offset);
    EXPECT_EQ(b.len, before.len);
    if (r.line) {
      EXPECT_TRUE(logged(r.line));
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

// Any single-byte change, truncation or extension of a sealed packet: with tls-auth it
// never opens and moves nothing; without, whatever parses is exactly what the bytes say
// (sealing the parsed fields again gives the same bytes).
TEST_F(ControlPacket, PropertyEveryMutationFailsCleanlyOrDecodesFaithfully) {
  set_debug_level(0, true);   // thousands of refusals
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "tls-auth" : "plain");
    tls_end client(two_key_text(), KEYDIR_NORMAL), server(two_key_text(), KEYDIR_INVERSE);
    const protection_options& tx = auth ? client.opt : none;
    const protection_options& rx = auth ? server.opt : none;
    // Prime the receive window so that its periodic clean-up has already run at kNow.
    buffer prime = load(seal(P_ACK_V1, 0, {}, 0, {}, tx));
    ASSERT_EQ(control_packet_open(&prime, rx, &from, kNow), true);
    // 35 bytes without tls-auth and 63 with it. That gives 35 * 255 + 35 + 3 = 8963 variants in
    // the first round and 63 * 255 + 63 + 3 = 16131 in the second.
    const bytes good = seal(P_CONTROL_V1, 3, {5, 6}, 77, {9, 8, 7, 6, 5}, tx);

    std::vector<bytes> variants;
    for (std::size_t i = 0; i < good.size(); ++i)
      for (int d = 1; d < 256; ++d) {
        bytes v = good;
        // XOR with 1 to 255 gives each value the byte can have except its own.
        v[i] = static_cast<std::uint8_t>(v[i] ^ d);
        variants.push_back(v);
      }
    // Proper prefixes, from the empty packet up to one byte short.
    for (std::size_t n = 0; n < good.size(); ++n) variants.emplace_back(good.begin(), good.begin() + n);
    for (int extra = 1; extra <= 3; ++extra) {
      bytes v = good;
      v.insert(v.end(), extra, 0x5A);
      variants.push_back(v);
    }

    int opened = 0;
    for (const bytes& v : variants) {
      // In the plain round server.pid takes no part in parsing, so this comparison matters for the
      // tls-auth round.
      const auto window = window_state(server.pid);
      buffer b = load(v);
      const buffer before = b;
      control_packet p;
      const ctl_parse r = control_packet_parse(&b, rx, kServer, &from, kNow, &p);
      if (r != ctl_parse::OK) {
        ASSERT_EQ(b.offset, before.offset);
        ASSERT_EQ(contents(b), v);
        ASSERT_EQ(window_state(server.pid), window);
        continue;
      }
      ASSERT_FALSE(auth) << "a changed packet passed tls-auth";
      ++opened;
      // The body has to be copied out before sealing again: p.payload views mem, and the new
      // packet is built in that same memory.
      bytes body;
      // A change can turn one kind of packet into another. The first byte 0x23 XOR 0x08 is 0x2B, a
      // P_ACK_V1 with key ID 3; it has no message ID, and the former ID bytes become part of its
      // payload.
      if (p.has_msg_id) put(&body, p.msg_id, 4);
      body.insert(body.end(), buf_bptr(p.payload), buf_bptr(p.payload) + p.payload.len);
      buffer again = mem;
      ASSERT_TRUE(buf_init(&again, kHeadroom));
      ASSERT_TRUE(buf_write(&again, body.data(), static_cast<int>(body.size())));
      // A copy, because writing an ACK section removes the written IDs from the list it is given.
      ack_list acks = p.acks;
      // kServer can be filled in without looking: a section with IDs is accepted just when it
      // names kServer, and one without IDs has no session ID.
      control_header h{p.opcode, p.key_id, p.sid, kServer};
      ASSERT_TRUE(control_packet_seal(&again, h, &acks, ACK_MAX, true, none, kNow));
      ASSERT_EQ(contents(again), v);
    }
    // Guards against an empty proof: if nothing parsed in the plain round, the comparison above
    // would never have run.
    if (!auth) {
      EXPECT_GT(opened, 0);
    }
  }
}

// ---- the first-packet test -----------------------------------------------------------------

TEST_F(ControlPacket, Precheck) {
  tls_end client(two_key_text(), KEYDIR_NORMAL), server(two_key_text(), KEYDIR_INVERSE);
  tls_end stranger(other_key_text(), KEYDIR_NORMAL);
  // Both mtu values are far above the expected limits, which shows that the first-packet limit is
  // not taken from the data channel's current mtu.
  frame_layout data;
  data.link_mtu = 1542;
  data.link_mtu_now = 1542;
  frame_layout ta_frame;
  crypto_frame_overhead(&ta_frame, cipher_spec_init(nullptr, false, "SHA1", true, 0, false, false), false, false,
                        true, true);
  tls_auth_precheck_state with, without;
  tls_auth_precheck_init(&with, &server.pair, ta_frame);
  tls_auth_precheck_frame(&with, data);
  // A null key pair stands for a server without tls-auth; its frame starts empty and lacks the 28
  // bytes.
  tls_auth_precheck_init(&without, nullptr, frame_layout{});
  tls_auth_precheck_frame(&without, data);
  log.clear();
  const int limit_with = with.frame.link_mtu_now, limit_without = without.frame.link_mtu_now;
  // 100 bytes of content, 28 for HMAC and packet ID, and 38 of control overhead, the 1 + 25 + 12
  // seen in ControlFrame: 166 with tls-auth, 138 without.
  EXPECT_EQ(limit_with, 100 + 28 + 38);
  EXPECT_EQ(limit_without, 100 + 38);

  auto padded = [&](const protection_options& ta, int size) {
    // Seals an empty reset first to learn the fixed part, then fills the difference with payload.
    // A signed reset is 42 bytes, so size 166 needs 124 bytes of padding. size must not be below
    // the fixed part, as the subtraction is unsigned.
    bytes v = seal(P_CONTROL_HARD_RESET_CLIENT_V2, 0, {}, 0, {}, ta);
    return seal(P_CONTROL_HARD_RESET_CLIENT_V2, 0, {}, 0, bytes(size - v.size(), 0x33), ta);
  };
  // Without a key, the check rests on opcode, key ID and length, so signed resets pass it too,
  // even one made with another key. exactly_the_limit then fails there by length: 166 bytes
  // against 138.
  struct row {
    const char* name;
    bytes wire;
    bool with_ok, without_ok;
  } rows[] = {
      {"reset_signed", seal(P_CONTROL_HARD_RESET_CLIENT_V2, 0, {}, 0, {}, client.opt), true, true},
      {"reset_plain", seal(P_CONTROL_HARD_RESET_CLIENT_V2, 0, {}, 0, {}, none), false, true},
      {"other_key", seal(P_CONTROL_HARD_RESET_CLIENT_V2, 0, {}, 0, {}, stranger.opt), false, true},
      {"key_id_1", seal(P_CONTROL_HARD_RESET_CLIENT_V2, 1, {}, 0, {}, client.opt), false, false},
      {"v1_reset", seal(P_CONTROL_HARD_RESET_CLIENT_V1, 0, {}, 0, {}, client.opt), false, false},
      {"control", seal(P_CONTROL_V1, 0, {}, 0, {}, client.opt), false, false},
      {"empty", {}, false, false},
      {"exactly_the_limit", padded(client.opt, limit_with), true, false},
      {"one_past_the_limit", padded(client.opt, limit_with + 1), false, false},
      {"plain_at_limit", padded(none, limit_without), false, true},
      {"plain_one_past", padded(none, limit_without + 1), false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    buffer b = load(r.wire);
    EXPECT_EQ(tls_auth_precheck(with, b), r.with_ok);
    EXPECT_EQ(tls_auth_precheck(without, b), r.without_ok);
    // The buffer goes on to normal processing after this check, so its bytes have to be unchanged
    // whatever the answer.
    EXPECT_EQ(contents(b), r.wire);
  }
  EXPECT_TRUE(log.empty());
  // The pre-check consumed no packet ID: the session still accepts the packet.
  buffer b = load(rows[0].wire);
  EXPECT_TRUE(control_packet_open(&b, server.opt, &from, kNow));
  tls_auth_precheck_free(&with);
  tls_auth_precheck_free(&without);
}

// ---- data packets and frames ----------------------------------------------------------------

TEST_F(ControlPacket, DataHeaders) {
  // V1 has the opcode byte alone. V2 adds the low 24 bits of the peer ID in big-endian order, so
  // 0x01ABCDEF goes out as AB CD EF.
  struct row {
    int key_id;
    bool v2;
    std::uint32_t peer_id;
    bytes head;
  } rows[] = {
      {1, false, 0, {0x31}},
      {7, false, 0, {0x37}},
      {2, true, 0x123456, {0x4A, 0x12, 0x34, 0x56}},
      {0, true, 0x01ABCDEF, {0x48, 0xAB, 0xCD, 0xEF}},   // peer ID mod 2^24
  };
  for (const row& r : rows) {
    buffer b = load({0x99});
    ASSERT_TRUE(data_header_prepend(&b, r.key_id, r.v2, r.peer_id));
    bytes want = r.head;
    want.push_back(0x99);
    EXPECT_EQ(contents(b), want);
    int kid = -1;
    // Reports the key ID and removes the whole header, including the peer ID of a V2 packet.
    ASSERT_TRUE(data_header_strip(&b, &kid, &from));
    EXPECT_EQ(kid, r.key_id);
    EXPECT_EQ(contents(b), bytes{0x99});
  }
  // P_DATA_V2 needs 4 bytes after its first byte.
  for (int after = 0; after <= 4; ++after) {
    log.clear();
    bytes v(1 + after, 0x01);
    v[0] = 0x4A;
    buffer b = load(v);
    int kid = -1;
    // Three of the four bytes are the peer ID, so an accepted packet has at least one byte of data
    // left.
    EXPECT_EQ(data_header_strip(&b, &kid, &from), after >= 4) << after;
    EXPECT_EQ(logged("Protocol error: received P_DATA_V2 from [AF_INET]192.0.2.1:1194 but length is < 4"), after < 4);
    if (after < 4) {
      EXPECT_EQ(contents(b), v);
    }
  }
  int kid = -1;
  // P_DATA_V1 has no such minimum: a lone opcode byte is accepted and leaves an empty payload.
  buffer b = load({0x31});
  EXPECT_TRUE(data_header_strip(&b, &kid, &from));
  EXPECT_EQ(b.len, 0);
  // 0x20 is P_CONTROL_V1 with key ID 0, which is not a data packet.
  b = load({0x20, 1});
  EXPECT_FALSE(data_header_strip(&b, &kid, &from));
  // No headroom: unchanged.
  buffer tight = mem;
  // The V2 header needs 4 bytes, one more than this headroom.
  ASSERT_TRUE(buf_init(&tight, 3));
  EXPECT_FALSE(data_header_prepend(&tight, 0, true, 1));
  EXPECT_EQ(tight.offset, 3);
}

TEST_F(ControlPacket, ControlFrame) {
  frame_layout data;
  data.hdr_extra = 41;
  data.link_mtu = 1560;
  data.link_mtu_now = 1400;
  data.link_extra = 10;
  tls_data_frame_overhead(&data);
  // The data channel pays one byte for the opcode.
  EXPECT_EQ(data.hdr_extra, 42);
  frame_layout ctl;
  ctl.hdr_extra = 20 + 8 + 2;   // tls-auth block and stream framing
  control_frame_setup(&ctl, data);
  // link_mtu and link_extra are taken over from the data channel, but its link_mtu_now of 1400 is
  // not; the control channel computes a much smaller one below.
  EXPECT_EQ(ctl.link_mtu, 1560);
  EXPECT_EQ(ctl.link_extra, 10);
  EXPECT_EQ(ctl.hdr_extra, 30 + 1 + 25 + 12);
  // The 30 bytes already there and the 38 added make 68, on top of 100 bytes of content. Taking
  // the 68 off again gives the 100 checked next.
  EXPECT_EQ(ctl.link_mtu_now, 100 + 68);
  EXPECT_EQ(frame_tun_mtu_dynamic(ctl), 100);
}

// ---- dump -----------------------------------------------------------------------------------

TEST_F(ControlPacket, PacketDump) {
  tls_end client(two_key_text(), KEYDIR_NORMAL);
  const bytes ack = seal(P_ACK_V1, 1, {1, 2}, 0, {}, none);
  const bytes ctl = seal(P_CONTROL_V1, 0, {}, 6, {0xAB, 0xCD}, none);
  const bytes signed_ack = seal(P_ACK_V1, 0, {3}, 0, {}, client.opt);
  // The 20 in the signed row's flags is the HMAC length, which the dump needs in order to find the
  // packet ID. data_v2 reports len=4 because just the first byte is taken off, and the peer ID
  // counts as data. truncated stops after 14 bytes, where the second ACK ID would begin.
  struct row {
    const char* name;
    bytes wire;
    unsigned flags;
    const char* want;
  } rows[] = {
      {"empty", {}, PD_TLS, "DATA UNDEF len=0"},
      {"raw", ack, 0, " DATA len=26"},
      {"ack", ack, PD_TLS, "P_ACK_V1 kid=1 [ 1 2 ] DATA len=0"},
      {"ack_verbose", ack, PD_TLS | PD_VERBOSE,
       "P_ACK_V1 kid=1 sid=1011121314151617 [ 1 2 sid=a0a1a2a3a4a5a6a7 ] DATA len=0"},
      {"control", ctl, PD_TLS, "P_CONTROL_V1 kid=0 [ ] pid=6 DATA len=2"},
      {"control_data", ctl, PD_TLS | PD_SHOW_DATA, "P_CONTROL_V1 kid=0 [ ] pid=6 DATA abcd"},
      {"data_v2", {0x4A, 0, 0, 1, 0xFF}, PD_TLS, "P_DATA_V2 kid=2 DATA len=4"},
      {"truncated", bytes(ack.begin(), ack.begin() + 14), PD_TLS, "P_ACK_V1 kid=1 [ 1"},
      {"signed", signed_ack, PD_TLS | 20, "P_ACK_V1 kid=0 pid=[ #1 ] [ 3 ] DATA len=0"},
  };
  arena a = arena_new();
  for (const row& r : rows) {
    buffer b = load(r.wire);
    EXPECT_STREQ(packet_dump(b, r.flags, &a), r.want) << r.name;
  }
  // Copied into a string, so it does not depend on the arena. Two fragments are searched for
  // instead of the full text, which spares the test from knowing the HMAC digits.
  const std::string verbose = packet_dump(load(signed_ack), PD_TLS | PD_VERBOSE | 20, &a);
  EXPECT_NE(verbose.find(" tls_hmac="), std::string::npos) << verbose;
  EXPECT_NE(verbose.find(" pid=[ #1 / time = (1700000000) "), std::string::npos) << verbose;
  arena_free(&a);
}
