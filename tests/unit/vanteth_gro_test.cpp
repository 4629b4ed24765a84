// Coalescing of the program's TCP segments into one large frame for the host side:
// a merged frame, cut again by the segmentation path, must give back exactly the
// segments that went in; anything that does not continue the flow stays apart.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/vanteth.h"
#include "tests/unit/tcp_frames.h"

namespace {

using namespace tcp_frames;

// Valid segments of one flow, as a far end's kernel would send them.
std::vector<bytes> segments(bool v6, std::size_t payload, std::uint16_t mss, std::uint8_t flags = ACK | PSH) {
  bytes vh(host::VNET_HDR_LEN);
  vh[1] = v6 ? 4 : 1;
  std::memcpy(&vh[4], &mss, 2);
  return split(with_hdr(vh, tcp_frame(v6, payload_of(payload), flags, 0xFFFE, 0xFFFFF000)));
}

bool add(host::VantethGro& g, const bytes& f) {
  return host::vanteth_gro_add(g, f.data(), f.data() + host::ETH_HDR_LEN, f.size() - host::ETH_HDR_LEN);
}

// What finish hands to the host side, split back into segments.
std::vector<bytes> finish(host::VantethGro& g) {
  const std::size_t n = host::vanteth_gro_finish(g);
  if (!n) return {};
  return split(bytes(g.buf.begin(), g.buf.begin() + static_cast<std::ptrdiff_t>(n)));
}

TEST(VantethGro, merged_frames_split_back_into_the_same_segments) {
  struct Case {
    bool v6;
    std::size_t payload;
    std::uint16_t mss;
  };
  const Case cases[] = {
      {false, 2 * 1448, 1448},        // two full segments
      {false, 2 * 1448 + 100, 1448},  // three, the last short (and pushed)
      {true, 3 * 1428, 1428},
      {false, 3 * 1001, 1001},        // odd segment size: sums across odd offsets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.v6 ? "v6 " : "v4 ") << c.payload << "/" << c.mss);
    const std::vector<bytes> in = segments(c.v6, c.payload, c.mss);
    ASSERT_GE(in.size(), 2u);
    host::VantethGro g;
    for (const bytes& s : in) ASSERT_TRUE(add(g, s));
    EXPECT_TRUE(g.closed);   // the pushed last segment ends it
    const std::size_t n = host::vanteth_gro_finish(g);
    ASSERT_GT(n, host::VNET_HDR_LEN);
    EXPECT_EQ(g.buf[0], 1);               // checksum left to the host side
    EXPECT_EQ(g.buf[1], c.v6 ? 4 : 1);    // TCP segmentation announced
    std::uint16_t gso_size;
    std::memcpy(&gso_size, &g.buf[4], 2);
    EXPECT_EQ(gso_size, c.mss);
    EXPECT_EQ(split(bytes(g.buf.begin(), g.buf.begin() + static_cast<std::ptrdiff_t>(n))), in);
    EXPECT_EQ(g.len, 0u);
  }
}

TEST(VantethGro, a_lone_segment_goes_out_unchanged) {
  const std::vector<bytes> in = segments(false, 500, 1448);
  ASSERT_EQ(in.size(), 1u);
  host::VantethGro g;
  ASSERT_TRUE(add(g, in[0]));
  const std::size_t n = host::vanteth_gro_finish(g);
  EXPECT_EQ(bytes(g.buf.begin(), g.buf.begin() + host::VNET_HDR_LEN), bytes(host::VNET_HDR_LEN));
  EXPECT_EQ(bytes(g.buf.begin() + host::VNET_HDR_LEN, g.buf.begin() + static_cast<std::ptrdiff_t>(n)), in[0]);
  EXPECT_EQ(host::vanteth_gro_finish(g), 0u);
}

TEST(VantethGro, segments_that_do_not_continue_the_flow_stay_apart) {
  const std::vector<bytes> v4 = segments(false, 3 * 1448, 1448, ACK);
  const std::vector<bytes> v6 = segments(true, 2 * 1448, 1448, ACK);
  auto port_changed = v4[1];
  port_changed[14 + 20 + 1] ^= 1;   // another source port (checksum kept valid below)
  port_changed[14 + 20 + 17] ^= 1;
  auto ack_changed = v4[1];
  ack_changed[14 + 20 + 11] ^= 2;
  ack_changed[14 + 20 + 17] ^= 2;
  auto fin = v4[1];
  fin[14 + 20 + 13] |= FIN;
  fin[14 + 20 + 17] ^= FIN;
  auto bad_sum = v4[1];
  bad_sum[bad_sum.size() - 1] ^= 0x40;   // corrupted payload: never hidden under a new checksum
  auto bad_ip_sum = v4[1];
  bad_ip_sum[14 + 8] -= 1;   // TTL changed, header checksum not
  const struct {
    const char* what;
    const bytes& second;
  } cases[] = {
      {"gap in the sequence", v4[2]},
      {"other flow", port_changed},
      {"other acknowledgement", ack_changed},
      {"FIN", fin},
      {"bad TCP checksum", bad_sum},
      {"bad IP header checksum", bad_ip_sum},
      {"other family", v6[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::VantethGro g;
    ASSERT_TRUE(add(g, v4[0]));
    EXPECT_FALSE(add(g, c.second));
    EXPECT_EQ(finish(g), std::vector<bytes>{v4[0]});
  }
  // A non-mergeable frame is not taken even when nothing is held.
  host::VantethGro g;
  EXPECT_FALSE(add(g, fin));
  EXPECT_EQ(g.len, 0u);
}

TEST(VantethGro, nothing_joins_after_a_short_segment_and_the_size_stays_bounded) {
  const std::vector<bytes> in = segments(false, 1448 + 100, 1448, ACK);
  const std::vector<bytes> more = segments(false, 45 * 1448, 1448, ACK);
  host::VantethGro g;
  ASSERT_TRUE(add(g, in[0]));
  ASSERT_TRUE(add(g, in[1]));
  EXPECT_TRUE(g.closed);

  host::VantethGro big;
  std::size_t taken = 0;
  while (taken < more.size() && add(big, more[taken])) ++taken;
  EXPECT_LT(taken, more.size());
  EXPECT_LE(big.len - host::ETH_HDR_LEN, host::VANTETH_GRO_MAX);
  const std::vector<bytes> out = finish(big);
  EXPECT_EQ(out, std::vector<bytes>(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(taken)));
  // The next segment starts a new frame.
  EXPECT_TRUE(add(big, more[taken]));
}

}  // namespace
