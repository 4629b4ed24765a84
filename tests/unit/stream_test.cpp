/*
 * Checks how a TCP byte stream is cut back into packets that each carry a two-byte length in
 * front. The fixture plays the link: it first asks the framer for a packet left over from earlier
 * input, and copies the next bytes into the framer's window only when there is none. Tables of
 * chunk boundaries show that the packets do not depend on how the stream was split. Further tests
 * cover lengths out of range, which put the framer in a lasting error state, and the sending side,
 * which adds the prefix.
 */
#include "transport/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"

using namespace kelmar;

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr int kHeadroom = 32;

void capture(void* arg, msg_flags, const char* text) { static_cast<std::vector<std::string>*>(arg)->push_back(text); }

// Owns the read buffer, the framer set up on it and the captured log. The destructor releases the
// framer before the buffer it was given. receives counts the simulated socket reads.
struct framer_fixture {
  buffer read_buf;
  tcp_framer f;
  std::vector<std::string> log;
  int receives = 0;

  explicit framer_fixture(int max_len) {
    read_buf = alloc_buf(static_cast<size_t>(kHeadroom + max_len + 8));
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failure is only
    // recorded here.
    EXPECT_TRUE(buf_init(&read_buf, kHeadroom));
    // This length sets the largest packet the framer accepts: with 100, the messages below read
    // "must be > 0 and <= 100".
    read_buf.len = max_len;
    framer_init(&f, read_buf);
    set_virtual_output(capture, &log);
  }
  ~framer_fixture() {
    set_virtual_output(nullptr, nullptr);
    framer_free(&f);
    free_buf(&read_buf);
  }

  // Runs the stream through the framer as the link would: before each receive the
  // residual is examined; a receive delivers at most the window and at most the
  // next chunk. Returns the packets delivered.
  std::vector<bytes> run(std::vector<bytes> chunks) {
    std::vector<bytes> out;
    size_t i = 0;
    // The bound ends the test if the framer keeps reporting packets without making progress.
    for (int guard = 0; guard < 10000; ++guard) {
      if (framer_prepare(&f)) {
        const buffer p = framer_take(&f);
        out.emplace_back(buf_bptr(p), buf_bptr(p) + buf_len(p));
        // Goes back to framer_prepare before the next receive, so packets already in the residual
        // come out first. This is why two packets in one chunk need a single receive.
        continue;
      }
      if (f.error || i >= chunks.size()) break;
      const buffer w = framer_window(&f);
      const int room = w.capacity - w.offset;
      EXPECT_GT(room, 0);
      bytes& c = chunks[i];
      const int n = std::min<int>(room, static_cast<int>(c.size()));
      std::copy(c.begin(), c.begin() + n, w.data + w.offset);
      // A chunk larger than the window is used up over several receives; the index moves on only
      // when the chunk is empty.
      c.erase(c.begin(), c.begin() + n);
      if (c.empty()) ++i;
      ++receives;
      if (framer_add(&f, n)) {
        const buffer p = framer_take(&f);
        // Packets are assembled in place, behind the read buffer's head room.
        EXPECT_GE(p.offset, kHeadroom);
        out.emplace_back(buf_bptr(p), buf_bptr(p) + buf_len(p));
      }
    }
    return out;
  }
};

// Puts the length in front, high byte first: 5 bytes get the prefix 00 05, and 100 bytes get 00
// 64.
bytes framed(const bytes& payload) {
  bytes b{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const bytes kA{1, 2, 3, 4, 5};
const bytes kB{9, 8, 7};

TEST(tcp_framer, reassembles_streams_cut_at_any_point) {
  const bytes max_pkt(100, 0x5A);
  // In residual_holds_partial_second the first receive brings kA and the bytes 00 03 09. kA is
  // delivered, the three bytes wait, and 8 and 7 from the second receive complete kB. The packet
  // of maximum length has its receive count left open, since its 102 bytes need not fit one
  // window.
  struct row {
    const char* name;
    std::vector<bytes> chunks;
    std::vector<bytes> expect;
    int receives;   // -1: do not check
  } rows[] = {
      {"one_packet", {framed(kA)}, {kA}, 1},
      {"two_packets_one_receive", {cat({framed(kA), framed(kB)})}, {kA, kB}, 1},
      {"prefix_split_one_byte_each", {{0x00}, {0x05}, kA}, {kA}, 3},
      {"packet_split_mid_payload", {{0x00, 0x05, 1, 2}, {3, 4, 5}}, {kA}, 2},
      {"residual_holds_partial_second", {cat({framed(kA), {0x00, 0x03, 9}}), {8, 7}}, {kA, kB}, 2},
      {"residual_holds_half_prefix", {cat({framed(kA), {0x00}}), {0x03, 9, 8, 7}}, {kA, kB}, 2},
      {"exactly_max_len", {framed(max_pkt)}, {max_pkt}, -1},
      {"three_in_one", {cat({framed(kB), framed(kA), framed(kB)})}, {kB, kA, kB}, 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    framer_fixture fx(100);
    EXPECT_EQ(fx.run(r.chunks), r.expect);
    if (r.receives >= 0) {
      EXPECT_EQ(fx.receives, r.receives);
    }
    EXPECT_FALSE(fx.f.error);
  }
}

TEST(tcp_framer, bad_length_sets_error_and_delivers_nothing) {
  struct row {
    const char* name;
    bytes stream;
    const char* logged;
  } rows[] = {
      {"zero", {0x00, 0x00, 1, 2}, "(0), which must be > 0 and <= 100"},
      {"one_past_max", cat({{0x00, 101}, bytes(101, 1)}), "(101), which must be > 0 and <= 100"},
      {"huge", {0xFF, 0xFF, 1}, "(65535), which must be > 0 and <= 100"},
      {"bad_after_good", cat({framed(kA), {0x00, 0x00}}), "(0)"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    framer_fixture fx(100);
    // The whole stream is one chunk, so in the last row the good packet and the bad length arrive
    // together.
    const auto out = fx.run({r.stream});
    EXPECT_TRUE(fx.f.error);
    for (const bytes& p : out) EXPECT_EQ(p, kA);   // only the good packet before the bad length
    ASSERT_FALSE(fx.log.empty());
    EXPECT_NE(fx.log.back().find("WARNING: Bad encapsulated packet length from peer "), std::string::npos);
    EXPECT_NE(fx.log.back().find(r.logged), std::string::npos) << fx.log.back();
    EXPECT_NE(fx.log.back().find("[Attempting restart...]"), std::string::npos);
    // In error nothing more is taken in.
    EXPECT_FALSE(framer_add(&fx.f, 1));
    EXPECT_FALSE(framer_prepare(&fx.f));
  }
}

TEST(tcp_framer, frame_prepends_length_or_leaves_buffer_unchanged) {
  buffer b = alloc_buf(64);
  ASSERT_TRUE(buf_init(&b, 4));
  ASSERT_TRUE(buf_write(&b, kA.data(), 5));
  ASSERT_TRUE(framer_frame(&b, 5));
  EXPECT_EQ(bytes(buf_bptr(b), buf_bptr(b) + buf_len(b)), framed(kA));

  // Each row breaks one condition: an empty payload, 6 bytes against a limit of 5, and one byte of
  // head room where the prefix needs two.
  struct row {
    const char* name;
    int headroom;
    int len;
    int max_len;
  } rows[] = {
      {"empty", 4, 0, 100},
      {"one_past_max", 4, 6, 5},
      {"no_headroom", 1, 5, 100},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(buf_init(&b, r.headroom));
    ASSERT_TRUE(buf_write(&b, bytes(static_cast<size_t>(r.len), 7).data(), r.len));
    // Copies the buffer's description, not its bytes; offset and length are what the comparison
    // covers.
    const buffer before = b;
    EXPECT_FALSE(framer_frame(&b, r.max_len));
    EXPECT_EQ(b.offset, before.offset);
    EXPECT_EQ(b.len, before.len);
  }
  free_buf(&b);
}

}  // namespace
