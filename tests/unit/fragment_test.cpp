#include "datachannel/fragment.h"
#include "tests/unit/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

using kelmar::testing::log_capture;

using bytes = std::vector<std::uint8_t>;

bytes pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

bytes contents(const buffer& b) { return bytes(buf_bptr(b), buf_bptr(b) + buf_len(b)); }

std::uint32_t header_of(const bytes& p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bytes with_header(std::uint32_t w, const bytes& payload) {
  bytes p = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
             static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::uint32_t frag_word(std::uint32_t type, int seq, int id, int size = 0) {
  return type | (static_cast<std::uint32_t>(seq) << FRAG_SEQ_ID_SHIFT) |
         (static_cast<std::uint32_t>(id) << FRAG_ID_SHIFT) |
         (static_cast<std::uint32_t>(size / 4) << FRAG_SIZE_SHIFT);
}

// A sender and a receiver sharing one fragment frame: 41 bytes of crypto overhead plus
// the fragment header, link MTU lowered to `fragment`.
struct rig {
  frame_layout frame;
  frag_state* tx;
  frag_state* rx;
  buffer pkt;
  explicit rig(int fragment, int tun_mtu = 1500) {
    tx = frag_create(&frame);
    frame_layout other;
    rx = frag_create(&other);
    frame_add_to_hdr_extra(&frame, 41);
    frame_complete(&frame, false, 0, true, tun_mtu);
    frame_set_mtu_now(&frame, fragment, SET_MTU_UPPER_BOUND);
    frag_finish(tx, frame, 0);
    frag_finish(rx, frame, 0);
    pkt = alloc_frame_buffer(frame, true, 0);
  }
  ~rig() {
    frag_free(tx);
    frag_free(rx);
    free_buf(&pkt);
  }
  int max() const { return frag_max_payload(frame); }
  // The link payloads (headers included) one datagram goes out as.
  std::vector<bytes> send(const bytes& data) {
    buffer b = pkt;
    EXPECT_TRUE(frame_buf_init(&b, frame, 0));
    EXPECT_TRUE(buf_write(&b, data.data(), static_cast<int>(data.size())));
    frag_outgoing(tx, &b, frame);
    std::vector<bytes> out;
    if (buf_len(b) > 0) out.push_back(contents(b));
    while (frag_ready_to_send(tx, &b, frame)) out.push_back(contents(b));
    return out;
  }
  // What the receiver hands on for one link payload (empty: nothing yet).
  bytes receive(const bytes& p, std::int32_t now = 0) {
    buffer b = pkt;
    EXPECT_TRUE(frame_buf_init(&b, frame, FRAME_HEADROOM_MARKER_DECRYPT));
    EXPECT_TRUE(buf_write(&b, p.data(), static_cast<int>(p.size())));
    frag_incoming(rx, &b, frame, now);
    return contents(b);
  }
};

TEST(Fragment, OptimalSizeSpreadsASmallRemainder) {
  struct {
    int len, max, want;
  } cases[] = {
      {4000, 1300, 1000},   // 3 x 1300 + 100 spread over four fragments
      {2600, 1300, 1300},   // exact multiple
      {2000, 1300, 1000},   // 700 < 975: (1300 - 600 / 2 + 3) rounded down
      {2280, 1300, 1300},   // remainder 980 >= 975: not spread
      {1301, 1300, 652},    // one byte over: two nearly equal halves
      {3900, 1301, 1300},   // max rounded down to a multiple of 4
      {1000, 1300, 1300},   // fits (q = 0)
  };
  for (const auto& c : cases) EXPECT_EQ(frag_optimal_size(c.len, c.max), c.want) << c.len << "/" << c.max;
}

TEST(Fragment, PayloadOfExactlyMaxGoesWholeAndOneMoreIsSplit) {
  rig r(1000);
  const int max = r.max();
  ASSERT_EQ(max, 1000 - 45);
  const bytes whole = pattern(static_cast<std::size_t>(max), 1);
  auto out = r.send(whole);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(header_of(out[0]), 0u);
  EXPECT_EQ(r.receive(out[0]), whole);

  const bytes over = pattern(static_cast<std::size_t>(max) + 1, 2);
  out = r.send(over);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(header_of(out[0]) & FRAG_TYPE_MASK, FRAG_YES_NOTLAST);
  EXPECT_EQ(header_of(out[1]) & FRAG_TYPE_MASK, FRAG_YES_LAST);
  for (const auto& p : out) EXPECT_LE(static_cast<int>(p.size()) - 4, max);
  EXPECT_TRUE(r.receive(out[0]).empty());
  EXPECT_EQ(r.receive(out[1]), over);
}

TEST(Fragment, FourThousandBytesWithMax1300GoAsFourFragmentsOf1000) {
  rig r(1300 + 45, 9000);
  ASSERT_EQ(r.max(), 1300);
  const bytes data = pattern(4000, 3);
  const auto out = r.send(data);
  ASSERT_EQ(out.size(), 4u);
  const int seq = static_cast<int>((header_of(out[0]) >> FRAG_SEQ_ID_SHIFT) & FRAG_SEQ_ID_MASK);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[static_cast<std::size_t>(i)].size(), 1004u);
    const std::uint32_t w = header_of(out[static_cast<std::size_t>(i)]);
    EXPECT_EQ(w, frag_word(i == 3 ? FRAG_YES_LAST : FRAG_YES_NOTLAST, seq, i, i == 3 ? 1000 : 0));
  }
  // The next split datagram takes the next sequence ID.
  const auto next = r.send(data);
  EXPECT_EQ((header_of(next[0]) >> FRAG_SEQ_ID_SHIFT) & FRAG_SEQ_ID_MASK, static_cast<std::uint32_t>((seq + 1) & 0xff));
}

TEST(Fragment, DatagramNeedingMoreThan32FragmentsIsDropped) {
  log_capture log;
  // The frame never lets the link MTU drop below 100 + delta, so max is 100.
  rig r(10, 9000);
  ASSERT_EQ(r.max(), 100);
  EXPECT_EQ(r.send(pattern(3200, 4)).size(), 32u);
  EXPECT_TRUE(r.send(pattern(3201, 4)).empty());
  EXPECT_EQ(log.count("FRAG_OUT error, len=3201 frag_size=100 MAX_FRAGS=32: too many fragments would be "
                      "required to send datagram"),
            1);
  EXPECT_FALSE(frag_outgoing_pending(r.tx));
}

TEST(Fragment, AnyArrivalOrderDeliversTheDatagramOnceAndWhole) {
  rig r(300, 9000);
  const bytes data = pattern(1200, 5);
  const auto out = r.send(data);
  ASSERT_EQ(out.size(), 5u);
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  int perms = 0;
  do {
    std::vector<bytes> delivered;
    for (std::size_t i : order) {
      bytes got = r.receive(out[i]);
      if (!got.empty()) delivered.push_back(got);
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], data);
    ++perms;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(perms, 120);
}

TEST(Fragment, DuplicatesAndInterleavedDatagrams) {
  rig r(300, 9000);
  const bytes d1 = pattern(1000, 6), d2 = pattern(700, 7);
  const auto a = r.send(d1), b = r.send(d2);
  // Interleaved, with duplicates of fragments already received.
  EXPECT_TRUE(r.receive(a[0]).empty());
  EXPECT_TRUE(r.receive(b[1]).empty());
  EXPECT_TRUE(r.receive(a[0]).empty());
  EXPECT_TRUE(r.receive(b[0]).empty());
  EXPECT_TRUE(r.receive(a[2]).empty());
  EXPECT_TRUE(r.receive(a[1]).empty());
  EXPECT_EQ(r.receive(a[3]), d1);
  EXPECT_EQ(r.receive(b[2]), d2);
  // A late duplicate after delivery starts a new partial datagram that never completes.
  EXPECT_TRUE(r.receive(a[1]).empty());
  EXPECT_TRUE(r.receive(a[3]).empty());
}

TEST(Fragment, LostFragmentExpiresAfterTenSeconds) {
  log_capture log;
  rig r(300, 9000);
  const auto out = r.send(pattern(1000, 8));
  EXPECT_TRUE(r.receive(out[0], 100).empty());
  EXPECT_TRUE(r.receive(out[2], 100).empty());
  frag_housekeeping(r.rx, 110);
  EXPECT_EQ(log.count("FRAG TTL expired"), 0);
  frag_housekeeping(r.rx, 111);
  EXPECT_EQ(log.count("FRAG TTL expired i="), 1);
  // The missing pieces alone no longer complete it.
  EXPECT_TRUE(r.receive(out[1], 112).empty());
  EXPECT_TRUE(r.receive(out[3], 112).empty());
}

TEST(Fragment, SequenceJumpBeyondTheWindowClearsPartialDatagrams) {
  rig r(300, 9000);
  const bytes data = pattern(600, 9);
  const auto out = r.send(data);   // three fragments
  ASSERT_EQ(out.size(), 3u);
  const int seq = static_cast<int>((header_of(out[0]) >> FRAG_SEQ_ID_SHIFT) & FRAG_SEQ_ID_MASK);
  for (int jump : {24, 25, -24, -25}) {
    SCOPED_TRACE(jump);
    EXPECT_TRUE(r.receive(out[0]).empty());
    EXPECT_TRUE(r.receive(out[1]).empty());
    // One fragment of an unrelated datagram `jump` sequence IDs away.
    const int other = (seq + jump) & 0xff;
    EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_NOTLAST, other, 0), bytes(8, 0))).empty());
    const bool kept = jump == 24 || jump == -24;
    EXPECT_EQ(r.receive(out[2]) == data, kept);
    // Back to a clean window around seq.
    EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_NOTLAST, (seq + 128) & 0xff, 0), bytes(8, 0))).empty());
  }
}

TEST(Fragment, SameSequenceIdWithAnotherSizeRestartsTheSlot) {
  rig r(300, 9000);
  const bytes x(8, 0xaa), y(12, 0xbb);
  EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_NOTLAST, 7, 0), x)).empty());
  // Size 12 now: the 8-byte fragment 0 is forgotten.
  EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_NOTLAST, 7, 1), y)).empty());
  EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_LAST, 7, 2, 12), bytes(4, 0xcc))).empty());
  bytes want = bytes(12, 0x11);
  want.insert(want.end(), y.begin(), y.end());
  want.insert(want.end(), 4, 0xcc);
  EXPECT_EQ(r.receive(with_header(frag_word(FRAG_YES_NOTLAST, 7, 0), bytes(12, 0x11))), want);
}

TEST(Fragment, OverlappingFragmentsWithConflictingLastSizes) {
  rig r(300, 9000);
  // Two "last" fragments with different sizes for one ID: the second restarts the slot,
  // so nothing built from the first leaks into the delivered datagram.
  EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_NOTLAST, 9, 0), bytes(16, 1))).empty());
  EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_LAST, 9, 1, 8), bytes(3, 2))).empty());
  bytes want(16, 3);
  want.insert(want.end(), 5, 4);
  EXPECT_TRUE(r.receive(with_header(frag_word(FRAG_YES_LAST, 9, 1, 16), bytes(5, 4))).empty());
  EXPECT_EQ(r.receive(with_header(frag_word(FRAG_YES_NOTLAST, 9, 0), bytes(16, 3))), want);
}

TEST(Fragment, BadHeadersAreLoggedAndDropped) {
  struct {
    bytes packet;
    const char* text;
  } cases[] = {
      {{0x00, 0x00, 0x00}, "flags not found in packet"},
      {with_header(0x00000004, bytes(10, 1)), "spurrious FRAG_WHOLE flags"},
      {with_header(0x80000000, bytes(10, 1)), "spurrious FRAG_WHOLE flags"},
      {with_header(FRAG_TEST, bytes(10, 1)), "FRAG_TEST not implemented"},
      {with_header(frag_word(FRAG_YES_NOTLAST, 1, 0), bytes(10, 1)), "bad fragment size"},
      {with_header(frag_word(FRAG_YES_NOTLAST, 1, 31), bytes(200, 1)), "fragment buffer overflow"},
      {with_header(frag_word(FRAG_YES_LAST, 1, 20, 65532), bytes(4, 1)), "fragment buffer overflow"},
  };
  for (const auto& c : cases) {
    log_capture log;
    rig r(300);
    EXPECT_TRUE(r.receive(c.packet).empty());
    EXPECT_EQ(log.count("FRAG_IN error flags=0x"), 1) << c.text;
    EXPECT_EQ(log.count(c.text), 1) << c.text;
    EXPECT_EQ(r.rx->n_in_errors, 1u);
  }
}

// Arbitrary input never delivers more than a slot holds, never touches memory outside
// the slots, and never allocates: reassembly memory is fixed once the frame is known.
TEST(Fragment, RandomInputKeepsMemoryBounded) {
  set_virtual_output([](void*, msg_flags, const char*) {}, nullptr);
  rig r(300);
  std::vector<std::uint8_t*> storage;
  for (const frag_slot& s : r.rx->incoming.slots) storage.push_back(s.buf.data);
  std::mt19937 rng(11);
  for (int i = 0; i < 50000; ++i) {
    // Type, sequence and fragment ID at random; a third of them with a size field too.
    const std::uint32_t w =
        (rng() & 0x7fff) | (i % 3 == 0 ? static_cast<std::uint32_t>(rng() % 64) << FRAG_SIZE_SHIFT : 0);
    const bytes p = with_header(w, bytes(rng() % 2 ? (rng() % 8) * 4 : rng() % 40, static_cast<std::uint8_t>(i)));
    const bytes got = r.receive(p, i / 1000);
    EXPECT_LE(static_cast<int>(got.size()), frame_buf_size(r.frame));
    if (i % 5000 == 0) frag_housekeeping(r.rx, i / 1000);
  }
  set_virtual_output(nullptr, nullptr);
  for (std::size_t k = 0; k < storage.size(); ++k)
    EXPECT_EQ(r.rx->incoming.slots[k].buf.data, storage[k]);
}

}  // namespace
