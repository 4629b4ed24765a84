/*
 * Checks that the MSS option of TCP SYN packets is lowered to a limit, that the TCP checksum still
 * holds afterwards, and that packets which do not qualify come back unchanged. Helpers build a TCP
 * segment, wrap it in an IPv4 or IPv6 header and compute the checksum independently of the code
 * under test. Each packet then goes through clamp, which works on a copy, so a test can compare
 * input and output.
 */
#include "datachannel/mss.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace kelmar;

namespace {

using bytes = std::vector<std::uint8_t>;

// Adds the bytes as big-endian 16-bit words; an odd last byte counts as a high byte followed by
// zero. The sum is left unfolded, so acc can carry the pseudo-header sum into the segment sum.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  if (n & 1) acc += p[n - 1] << 8;
  return acc;
}
// Adds the carries back into the low 16 bits. One pass may carry again: 0x1FFFF becomes 0x10000
// and then 1.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// TCP checksum over the IPv4 or IPv6 pseudo-header; a valid segment sums to 0xFFFF.
std::uint32_t pseudo_sum(const bytes& pkt, bool v6, std::size_t ip_len) {
  // The two addresses lie side by side, 32 bytes from offset 8 in IPv6 and 8 bytes from offset 12
  // in IPv4. The 6 added at the end is TCP's protocol number.
  const std::size_t tcp_len = pkt.size() - ip_len;
  std::uint32_t acc = v6 ? sum16(&pkt[8], 32) : sum16(&pkt[12], 8);
  return acc + 6 + static_cast<std::uint32_t>(tcp_len);
}
bool checksum_valid(const bytes& pkt, bool v6, std::size_t ip_len) {
  return fold(sum16(&pkt[ip_len], pkt.size() - ip_len, pseudo_sum(pkt, v6, ip_len))) == 0xFFFF;
}
// The checksum field is part of the summed range, so it must be zeroed before summing. Storing the
// complement makes the full sum fold to 0xFFFF, the value checksum_valid expects.
void set_checksum(bytes* pkt, bool v6, std::size_t ip_len) {
  (*pkt)[ip_len + 16] = (*pkt)[ip_len + 17] = 0;
  const std::uint16_t c =
      static_cast<std::uint16_t>(~fold(sum16(&(*pkt)[ip_len], pkt->size() - ip_len, pseudo_sum(*pkt, v6, ip_len))));
  (*pkt)[ip_len + 16] = static_cast<std::uint8_t>(c >> 8);
  (*pkt)[ip_len + 17] = static_cast<std::uint8_t>(c);
}

// A TCP header with the given flags and options (padded by the caller to 4 bytes).
bytes tcp_segment(std::uint8_t flags, const bytes& options, std::size_t payload = 0) {
  bytes t(20, 0);
  t[0] = 0x30; t[1] = 0x39; t[2] = 0x00; t[3] = 0x50;   // ports 12345 -> 80
  t[4] = 0x12; t[7] = 0x34;                              // sequence
  // The header length goes into the upper four bits in 4-byte words: with a 4-byte option, 24 / 4
  // = 6 gives 0x60. Options that do not fill a whole word would be rounded down.
  t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  t[14] = 0xFA; t[15] = 0xF0;                            // window
  t.insert(t.end(), options.begin(), options.end());
  for (std::size_t i = 0; i < payload; ++i) t.push_back(static_cast<std::uint8_t>(i * 7));
  return t;
}

// Wraps a segment in an IPv4 header of ihl_words 4-byte words. The header's own checksum stays
// zero, since these tests check only the TCP one.
bytes ipv4_packet(const bytes& tcp, int ihl_words = 5) {
  bytes p(static_cast<std::size_t>(ihl_words * 4), 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  const std::size_t total = p.size() + tcp.size();
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[6] = 0x40;   // DF
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t src[4] = {10, 8, 0, 2}, dst[4] = {192, 168, 77, 1};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  p.insert(p.end(), tcp.begin(), tcp.end());
  // This comes last because the checksum covers the addresses and the whole segment.
  set_checksum(&p, false, static_cast<std::size_t>(ihl_words * 4));
  return p;
}

bytes ipv6_packet(const bytes& tcp) {
  bytes p(40, 0);
  p[0] = 0x60;
  // The IPv6 length counts only what follows the 40-byte header, whereas the IPv4 total above
  // includes its header.
  p[4] = static_cast<std::uint8_t>(tcp.size() >> 8);
  p[5] = static_cast<std::uint8_t>(tcp.size());
  p[6] = 6;
  p[7] = 64;
  p[8] = 0xfd; p[23] = 2;    // fd00::2
  p[24] = 0xfd; p[39] = 1;   // fd00::1
  p.insert(p.end(), tcp.begin(), tcp.end());
  set_checksum(&p, true, 40);
  return p;
}

bytes mss_opt(int mss) {
  return {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
}

// The offset is that of the value, two bytes past the option's kind. For a first option that is 20
// + 20 + 2 = 42 in IPv4 and 40 + 20 + 2 = 62 in IPv6.
int read_mss(const bytes& p, std::size_t at) { return (p[at] << 8) | p[at + 1]; }

// Runs the clamp on an exactly sized heap copy so that any read past the packet is caught.
bytes clamp(const bytes& in, bool v6, int max_mss) {
  std::vector<std::uint8_t> exact(in);
  exact.shrink_to_fit();
  // The buffer refers to the vector's own memory, so what the clamp writes appears in the returned
  // bytes.
  buffer b = buf_on_memory(exact.data(), exact.size());
  if (v6)
    mss_clamp_ipv6(&b, max_mss);
  else
    mss_clamp_ipv4(&b, max_mss);
  EXPECT_EQ(buf_len(b), static_cast<int>(in.size()));
  return exact;
}

constexpr std::uint8_t SYN = 0x02, ACK = 0x10;

}  // namespace

TEST(MssClamp, Ipv4SynRewrittenWithValidChecksum) {
  // This is 1368: a 1450-byte link packet less 42 bytes of tunnel overhead and 40 bytes of inner
  // IPv4 and TCP headers.
  const int max = 1450 - 42 - 40;
  const bytes p = ipv4_packet(tcp_segment(SYN, mss_opt(1460)));
  // Tests the helpers first, so that a bad checksum after the clamp can be put down to the clamp.
  ASSERT_TRUE(checksum_valid(p, false, 20));
  const bytes out = clamp(p, false, max);
  EXPECT_EQ(read_mss(out, 42), max);
  EXPECT_TRUE(checksum_valid(out, false, 20));

  // SYN-ACK with options before and after the MSS, and a payload.
  const bytes q = ipv4_packet(tcp_segment(SYN | ACK, {1, 1, 2, 4, 0x23, 0x28, 4, 2, 0, 0, 0, 0}, 9));
  const bytes qo = clamp(q, false, 1000);
  // Two one-byte options precede the MSS, so its value sits at 44 instead of 42. The original
  // value 0x2328 is 9000, and the 9-byte payload gives the checksum an odd length.
  EXPECT_EQ(read_mss(qo, 44), 1000);
  EXPECT_TRUE(checksum_valid(qo, false, 20));
}

TEST(MssClamp, Ipv6GetsTwentyLess) {
  const bytes p = ipv6_packet(tcp_segment(SYN, mss_opt(1440)));
  const bytes out = clamp(p, true, 1368);
  // The limit passed in assumes an IPv4 header; the IPv6 header is 20 bytes longer, so 1368
  // becomes 1348.
  EXPECT_EQ(read_mss(out, 62), 1348);
  EXPECT_TRUE(checksum_valid(out, true, 40));
}

TEST(MssClamp, ChecksumStaysValidAcrossValues) {
  // Varying payloads and MSS values drive the adjustment through both signs.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    // The value runs from 1000 to 65535, the largest the 16-bit field can hold, while the limit
    // runs from 536 to 1535, so some values may already be low enough.
    const int mss = 1000 + static_cast<int>(rng() % 64536);
    const int max = 536 + static_cast<int>(rng() % 1000);
    bytes t = tcp_segment(SYN, mss_opt(mss), rng() % 40);
    // The random bytes have to be in place before the packet is built, because building it
    // computes the checksum.
    for (std::size_t k = 40; k < t.size(); ++k) t[k] = static_cast<std::uint8_t>(rng());
    t[4] = static_cast<std::uint8_t>(rng());
    t[5] = static_cast<std::uint8_t>(rng());
    const bool v6 = i & 1;
    const bytes p = v6 ? ipv6_packet(t) : ipv4_packet(t);
    const std::size_t ip = v6 ? 40 : 20;
    const bytes out = clamp(p, v6, max);
    const int want = v6 ? max - 20 : max;
    // The clamp only lowers: a value at or under the limit must come back as it was.
    ASSERT_EQ(read_mss(out, ip + 22), mss > want ? want : mss);
    ASSERT_TRUE(checksum_valid(out, v6, ip)) << "mss " << mss << " max " << max;
  }
}

TEST(MssClamp, UntouchedPackets) {
  struct untouched_case {
    const char* name;
    bytes packet;
    bool v6;
  };
  bytes frag = ipv4_packet(tcp_segment(SYN, mss_opt(1460)));
  frag[7] = 0x10;   // fragment offset 16
  // One extra byte makes the packet longer than the total length in its header.
  bytes bad_total = ipv4_packet(tcp_segment(SYN, mss_opt(1460)));
  bad_total.push_back(0);
  bytes udp = ipv4_packet(tcp_segment(SYN, mss_opt(1460)));
  udp[9] = 17;
  bytes short_ihl = ipv4_packet(tcp_segment(SYN, mss_opt(1460)));
  short_ihl[0] = 0x44;   // 16-byte header: refused
  bytes v6_len = ipv6_packet(tcp_segment(SYN, mss_opt(1460)));
  // Flipping the lowest bit turns the payload length from 24 into 25, one more than is present.
  v6_len[5] ^= 1;
  bytes v6_ext = ipv6_packet(tcp_segment(SYN, mss_opt(1460)));
  v6_ext[6] = 0;   // hop-by-hop header: not followed
  const bytes big_tcp_hlen = [] {
    bytes p = ipv4_packet(tcp_segment(SYN, mss_opt(1460)));
    p[32] = 0xF0;   // 60-byte TCP header in a 24-byte segment
    return p;
  }();

  // The option cases check that the walk stops in time. A zero length would not advance it, an
  // end-of-list byte hides the valid MSS behind it, a length of 9 with three bytes left runs past
  // the header, and a kind in the last byte has no length byte to read.
  const std::vector<untouched_case> cases = {
      {"small mss", ipv4_packet(tcp_segment(SYN, mss_opt(1200))), false},
      {"not syn", ipv4_packet(tcp_segment(ACK, mss_opt(1460))), false},
      {"fragment", frag, false},
      {"total length", bad_total, false},
      {"not tcp", udp, false},
      {"ihl under 20", short_ihl, false},
      {"tcp header past packet", big_tcp_hlen, false},
      {"no options", ipv4_packet(tcp_segment(SYN, {})), false},
      {"mss length 3", ipv4_packet(tcp_segment(SYN, {2, 3, 5, 0xB4})), false},
      {"zero length ends walk", ipv4_packet(tcp_segment(SYN, {8, 0, 2, 4, 5, 0xB4, 0, 0})), false},
      {"eol ends walk", ipv4_packet(tcp_segment(SYN, {0, 0, 0, 0, 2, 4, 5, 0xB4})), false},
      {"length past options", ipv4_packet(tcp_segment(SYN, {1, 2, 9, 5})), false},
      {"kind in last byte", ipv4_packet(tcp_segment(SYN, {1, 1, 1, 2})), false},
      {"v6 payload length", v6_len, true},
      {"v6 extension header", v6_ext, true},
      {"v4 too short", bytes(19, 0x45), false},
      {"v6 too short", bytes(39, 0x60), true},
  };
  // The limit of 1300 lies between the 1200 that is already low enough and the 1460 that would be
  // rewritten if a check let its packet through.
  for (const auto& c : cases) EXPECT_EQ(clamp(c.packet, c.v6, 1300), c.packet) << c.name;
}

// The second option starts right behind the first, which puts its value at 46. The walk must go on
// after a rewrite, and the checksum must account for both changes.
TEST(MssClamp, EveryMssOptionExamined) {
  bytes opts = mss_opt(1460);
  const bytes second = mss_opt(9000);
  opts.insert(opts.end(), second.begin(), second.end());
  const bytes out = clamp(ipv4_packet(tcp_segment(SYN, opts)), false, 1300);
  EXPECT_EQ(read_mss(out, 42), 1300);
  EXPECT_EQ(read_mss(out, 46), 1300);
  EXPECT_TRUE(checksum_valid(out, false, 20));
}
