// TCP MSS clamping on SYN segments, in place, with an incremental checksum update.
#include "datachannel/mss.h"

#include <cstdint>

namespace kelmar {

namespace {

// The IPv4 and IPv6 entry points check that a packet holds the start of a TCP segment, step a
// copied buffer view past the IP header and pass SYN segments to the option walker. The view
// shares the packet's storage, so the new MSS and checksum land in the caller's packet while its
// own offset and length stay put. A failed check returns before anything is written.
constexpr int IPV4_HDR_MIN = 20;
constexpr int IPV4_OFF_TOT_LEN = 2;
constexpr int IPV4_OFF_FRAG = 6;
constexpr int IPV4_OFF_PROTO = 9;
constexpr int IPV4_FRAG_OFFSET_MASK = 0x1FFF;
constexpr int IPV6_HDR_LEN = 40;
constexpr int IPV6_OFF_PAYLOAD_LEN = 4;
constexpr int IPV6_OFF_NEXT_HDR = 6;
constexpr int IPPROTO_TCP_NUM = 6;
constexpr int TCP_HDR_MIN = 20;
constexpr int TCP_OFF_DATA = 12;
constexpr int TCP_OFF_FLAGS = 13;
constexpr int TCP_OFF_CHECKSUM = 16;
constexpr int TCP_FLAG_SYN = 0x02;
constexpr int TCPOPT_EOL = 0;
constexpr int TCPOPT_NOP = 1;
constexpr int TCPOPT_MAXSEG = 2;
constexpr int TCPOLEN_MAXSEG = 4;
constexpr int IPV6_MSS_LESS = 20;   // the IPv6 header is 20 bytes longer than IPv4's

int get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
void put16(std::uint8_t* p, int v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// One's-complement adjustment of a checksum after one 16-bit word changed.
int adjust_checksum(int checksum, int old_word, int new_word) {
  // The checksum is the complement of the sum, so it rises by what the word loses: 1460 to 1410
  // turns 0x1000 into 0x1032. A carry is folded back in, so 0xFFF0 + 50 = 0x10022 becomes 0x0023.
  int acc = old_word - new_word + checksum;
  // A negative total is folded by magnitude and then complemented, which is how one's-complement
  // arithmetic negates.
  if (acc < 0) {
    acc = -acc;
    acc = (acc >> 16) + (acc & 0xFFFF);
    acc += acc >> 16;
    return ~acc & 0xFFFF;
  }
  acc = (acc >> 16) + (acc & 0xFFFF);
  acc += acc >> 16;
  return acc & 0xFFFF;
}

bool tcp_is_syn(const buffer& tcp) {
  // The length test must come first, since the flags byte lies inside the minimum header. SYN-ACK
  // segments match too.
  return buf_len(tcp) >= TCP_HDR_MIN && (buf_bptr(tcp)[TCP_OFF_FLAGS] & TCP_FLAG_SYN);
}

}  // namespace

void mss_clamp_tcp(buffer* buf, int max_mss) {
  const int len = buf_len(*buf);
  if (len < TCP_HDR_MIN || max_mss < 0) return;
  std::uint8_t* tcp = buf_bptr(*buf);
  const int hlen = 4 * (tcp[TCP_OFF_DATA] >> 4);
  // A 20-byte header has no options to clamp, and one longer than the buffer would be read past
  // its end.
  if (hlen <= TCP_HDR_MIN || hlen > len) return;

  int pos = TCP_HDR_MIN;
  while (pos < hlen) {
    const int kind = tcp[pos];
    if (kind == TCPOPT_EOL) break;
    if (kind == TCPOPT_NOP) {
      ++pos;
      continue;
    }
    if (hlen - pos < 2) break;   // no room for the length byte
    const int olen = tcp[pos + 1];
    // A zero length would keep the loop at the same position forever, and an overlong one would
    // reach past the header.
    if (olen == 0 || olen > hlen - pos) break;
    if (kind == TCPOPT_MAXSEG && olen == TCPOLEN_MAXSEG) {
      const int mss = get16(tcp + pos + 2);
      // The value is only ever lowered: with a limit of 1410, 1460 is rewritten and 1400 stays.
      if (mss > max_mss) {
        const int csum = get16(tcp + TCP_OFF_CHECKSUM);
        put16(tcp + pos + 2, max_mss);
        put16(tcp + TCP_OFF_CHECKSUM, adjust_checksum(csum, mss, max_mss & 0xFFFF));
      }
    }
    pos += olen;
  }
}

void mss_clamp_ipv4(buffer* buf, int max_mss) {
  const int len = buf_len(*buf);
  if (len < IPV4_HDR_MIN) return;
  const std::uint8_t* ip = buf_bptr(*buf);
  if (ip[IPV4_OFF_PROTO] != IPPROTO_TCP_NUM) return;
  if (get16(ip + IPV4_OFF_TOT_LEN) != len) return;
  // Later fragments carry no TCP header. The mask ignores the flag bits, so a packet with just
  // "don't fragment" (0x4000) passes.
  if (get16(ip + IPV4_OFF_FRAG) & IPV4_FRAG_OFFSET_MASK) return;
  const int hlen = 4 * (ip[0] & 0x0F);
  if (hlen < IPV4_HDR_MIN || hlen > len || len - hlen < TCP_HDR_MIN) return;
  buffer tcp = *buf;
  if (!buf_advance(&tcp, hlen)) return;
  if (tcp_is_syn(tcp)) mss_clamp_tcp(&tcp, max_mss);
}

void mss_clamp_ipv6(buffer* buf, int max_mss) {
  const int len = buf_len(*buf);
  if (len < IPV6_HDR_LEN) return;
  const std::uint8_t* ip = buf_bptr(*buf);
  if (get16(ip + IPV6_OFF_PAYLOAD_LEN) + IPV6_HDR_LEN != len) return;
  if (ip[IPV6_OFF_NEXT_HDR] != IPPROTO_TCP_NUM) return;
  buffer tcp = *buf;
  if (!buf_advance(&tcp, IPV6_HDR_LEN)) return;
  // A limit below 20 turns negative here, and mss_clamp_tcp then leaves the segment alone.
  if (tcp_is_syn(tcp)) mss_clamp_tcp(&tcp, max_mss - IPV6_MSS_LESS);
}

}  // namespace kelmar
