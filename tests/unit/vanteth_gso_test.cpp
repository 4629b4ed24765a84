// The driver stand-in's offload path: checksums left to the driver and large TCP
// frames cut into segments, each segment checked on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/vanteth.h"
#include "tests/unit/tcp_frames.h"

namespace {

using namespace tcp_frames;

// IPv4 identification 0x1234, sequence number 1000.
bytes frame_of(bool v6, const bytes& payload, std::uint8_t flags) {
  return tcp_frame(v6, payload, flags, 0x1234, 1000);
}

// Reads big-endian, the byte order of the packet headers: the bytes 0x12 0x34 give 0x1234 on any
// host.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// Plain big-endian one's complement sum, written independently of the code under test.
std::uint32_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
  // An odd last byte counts as the high half of a word padded with zero. A sum can therefore be
  // continued through acc only after a part of even length.
  if (n & 1) acc += static_cast<std::uint32_t>(p[n - 1]) << 8;
  return acc;
}
// Carries are added back until none is left, since adding one can produce another: 0x2FFFE becomes
// 0x10000 and then 1.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// True when the transport checksum of the IP packet at `ip` verifies.
bool transport_sum_ok(const std::uint8_t* ip, std::size_t l4_off, std::size_t l4_len, std::uint8_t proto) {
  std::uint32_t acc;
  // The pseudo-header starts with both addresses: 8 bytes from offset 12 in IPv4, 32 bytes from
  // offset 8 in IPv6.
  if ((ip[0] >> 4) == 4)
    acc = ones_sum(ip + 12, 8);
  else
    acc = ones_sum(ip + 8, 32);
  acc += proto + static_cast<std::uint32_t>(l4_len);
  // The stored checksum is part of the summed range. It is the complement of the rest, so an
  // intact packet adds up to 0xFFFF.
  return fold(ones_sum(ip + l4_off, l4_len, acc)) == 0xFFFF;
}

bytes vnet(std::uint8_t flags, std::uint8_t type, std::uint16_t gso_size, std::uint16_t csum_start,
           std::uint16_t csum_offset) {
  // The vector starts zeroed, so bytes 2 and 3, which no argument covers, stay 0.
  bytes h(host::VNET_HDR_LEN);
  h[0] = flags;
  h[1] = type;
  std::memcpy(&h[4], &gso_size, 2);   // host byte order, as the kernel writes it
  std::memcpy(&h[6], &csum_start, 2);
  std::memcpy(&h[8], &csum_offset, 2);
  return h;
}

TEST(VantethGso, splits_tcp_frames_into_segments_that_each_verify) {
  struct Case {
    bool v6;
    std::size_t payload, mss, segments;
  };
  // 3500 bytes become 1448 + 1448 + 604, and 5000 become three times 1428 plus 716. The exact
  // multiple must not leave an empty third segment.
  const Case cases[] = {
      {false, 3500, 1448, 3},   // last segment short
      {false, 2896, 1448, 2},   // exact multiple
      {true, 5000, 1428, 4},
      {true, 1000, 1428, 1},    // fits in one segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.v6 ? "v6 " : "v4 ") << c.payload << "/" << c.mss);
    const bytes payload = payload_of(c.payload);
    const bytes frame = frame_of(c.v6, payload, ACK | PSH | FIN | CWR);
    // The 32 is a 20-byte TCP header with 12 bytes of options, so payload starts at 66 for IPv4
    // and 86 for IPv6.
    const std::size_t ip_len = c.v6 ? 40 : 20, l4 = 14 + ip_len, hdrs = l4 + 32;
    const auto segs = split(with_hdr(vnet(1, c.v6 ? 4 : 1, static_cast<std::uint16_t>(c.mss),
                                          static_cast<std::uint16_t>(l4), 16), frame));
    ASSERT_EQ(segs.size(), c.segments);
    bytes joined;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const bytes& s = segs[i];
      const std::uint8_t* ip = s.data() + 14;
      const std::uint8_t* tcp = s.data() + l4;
      const bool last = i + 1 == segs.size();
      ASSERT_GT(s.size(), hdrs);
      EXPECT_LE(s.size() - hdrs, c.mss);
      EXPECT_EQ(0, std::memcmp(s.data(), frame.data(), 14));
      if (c.v6) {
        // The IPv6 length field leaves out the 40-byte fixed header, while the IPv4 total length
        // below includes its header.
        EXPECT_EQ(get16(ip + 4), s.size() - 14 - 40);
      } else {
        EXPECT_EQ(get16(ip + 2), s.size() - 14);
        EXPECT_EQ(get16(ip + 4), 0x1234 + i);
        // Don't-fragment set and offset zero: the pieces are complete packets and not IP
        // fragments.
        EXPECT_EQ(get16(ip + 6), 0x4000);
        EXPECT_EQ(fold(ones_sum(ip, 20)), 0xFFFF) << "IPv4 header checksum";
      }
      // Sequence numbers advance by the bytes already sent; the third segment at 1448 starts at
      // 1000 + 2896 = 3896.
      EXPECT_EQ(get32(tcp + 4), 1000 + i * c.mss);
      EXPECT_EQ(get32(tcp + 8), 77u);
      // PSH and FIN belong to the end of the data and CWR to its start. A frame that fits in one
      // segment is first and last at once and keeps them all.
      EXPECT_EQ(tcp[13], ACK | (last ? PSH | FIN : 0) | (i == 0 ? CWR : 0));
      EXPECT_EQ(0, std::memcmp(tcp + 20, frame.data() + l4 + 20, 12)) << "options kept";
      EXPECT_TRUE(transport_sum_ok(ip, ip_len, s.size() - l4, 6)) << "TCP checksum of segment " << i;
      joined.insert(joined.end(), s.begin() + static_cast<long>(hdrs), s.end());
    }
    // Comparing the joined payload catches bytes lost, repeated or out of order, which valid
    // checksums per segment would not show.
    EXPECT_EQ(joined, payload);
  }
}

TEST(VantethGso, frame_without_payload_goes_out_once) {
  // With no payload to cut, a loop over the data would run zero times, yet the FIN still has to go
  // out.
  const bytes frame = frame_of(false, {}, ACK | FIN);
  const auto segs = split(with_hdr(vnet(1, 1, 1448, 34, 16), frame));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].size(), frame.size());
  EXPECT_EQ(segs[0][34 + 13], ACK | FIN);
  EXPECT_TRUE(transport_sum_ok(segs[0].data() + 14, 20, 32, 6));
}

TEST(VantethGso, completes_a_checksum_left_to_the_driver) {
  // UDP over IPv4, checksum field holding the pseudo-header sum as the host side leaves it.
  bytes f(14 + 20 + 8 + 101);
  f[12] = 0x08;
  f[14] = 0x45;
  put16(f, 16, static_cast<std::uint16_t>(20 + 8 + 101));
  f[22] = 64;
  f[23] = 17;
  put32(f, 26, 0xC0A80001);
  put32(f, 30, 0xC0A80002);
  put16(f, 34, 1234);
  put16(f, 36, 53);
  put16(f, 38, 8 + 101);
  for (std::size_t i = 0; i < 101; ++i) f[42 + i] = static_cast<std::uint8_t>(i * 13);
  // The field holds the folded sum without the final complement: addresses, protocol 17 and the
  // UDP length 109. Summing from offset 34 to the end then includes the pseudo-header by way of
  // this field.
  put16(f, 40, fold(ones_sum(f.data() + 26, 8) + 17 + 8 + 101));
  // Makes sure the input does not verify yet, or the check after split would prove nothing.
  ASSERT_FALSE(transport_sum_ok(f.data() + 14, 20, 109, 17));

  const auto out = split(with_hdr(vnet(1, 0, 0, 34, 6), f));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(transport_sum_ok(out[0].data() + 14, 20, 109, 17));
  EXPECT_EQ(0, std::memcmp(out[0].data(), f.data(), 40)) << "only the checksum changes";

  // Without the flag the frame passes untouched.
  const auto plain = split(with_hdr(vnet(0, 0, 0, 0, 0), f));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], f);
}

TEST(VantethGso, malformed_offload_frames_are_dropped) {
  const bytes v4 = frame_of(false, payload_of(3000), ACK);
  const bytes v6 = frame_of(true, payload_of(3000), ACK);
  // Takes the frame by value, so v4 and v6 stay intact and each edited case differs from a valid
  // frame in one byte.
  auto edit = [](bytes f, std::size_t at, std::uint8_t v) {
    f[at] = v;
    return f;
  };
  struct Case {
    const char* name;
    bytes buf;
  };
  // Several rows sit right at a limit. Offset 9 from 90 puts a two-byte checksum at 99 and 100,
  // one past a 100-byte frame. 0x44 declares a 16-byte IP header, 0x40 a 16-byte TCP header, and
  // 0xF0 one of 60 bytes where 32 are present. A csum_start of 40 falls inside the IPv6 header,
  // which spans 14 to 53.
  const Case cases[] = {
      {"header truncated", bytes(host::VNET_HDR_LEN - 1)},
      {"csum_start past the end", with_hdr(vnet(1, 0, 0, 200, 0), bytes(100))},
      {"csum_offset past the end", with_hdr(vnet(1, 0, 0, 90, 9), bytes(100))},
      {"UDP fragmentation offload", with_hdr(vnet(1, 3, 1448, 34, 6), v4)},
      {"zero segment size", with_hdr(vnet(1, 1, 0, 34, 16), v4)},
      {"frame shorter than Ethernet", with_hdr(vnet(1, 1, 1448, 34, 16), bytes(10))},
      {"TCPv4 on an IPv6 frame", with_hdr(vnet(1, 1, 1448, 54, 16), v6)},
      {"TCPv6 on an IPv4 frame", with_hdr(vnet(1, 4, 1448, 34, 16), v4)},
      {"IPv4 header length below 20", with_hdr(vnet(1, 1, 1448, 34, 16), edit(v4, 14, 0x44))},
      {"IPv4 total length past the frame", with_hdr(vnet(1, 1, 1448, 34, 16), edit(v4, 16, 0xFF))},
      {"IPv4 fragment", with_hdr(vnet(1, 1, 1448, 34, 16), edit(v4, 20, 0x20))},
      {"not TCP", with_hdr(vnet(1, 1, 1448, 34, 16), edit(v4, 23, 17))},
      {"csum_start not at the TCP header", with_hdr(vnet(1, 1, 1448, 30, 16), v4)},
      {"TCP data offset past the packet",
       with_hdr(vnet(1, 1, 1448, 34, 16), edit(frame_of(false, {}, ACK), 34 + 12, 0xF0))},
      {"TCP data offset below 20", with_hdr(vnet(1, 1, 1448, 34, 16), edit(v4, 34 + 12, 0x40))},
      {"IPv6 payload length past the frame", with_hdr(vnet(1, 4, 1428, 54, 16), edit(v6, 18, 0xFF))},
      {"IPv6 csum_start inside the fixed header", with_hdr(vnet(1, 4, 1428, 40, 16), v6)},
  };
  for (const Case& c : cases) {
    // Starts as true so that the false expected below has to be written by split.
    bool opened = true;
    const auto out = split(c.buf, &opened);
    EXPECT_FALSE(opened) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

}  // namespace
