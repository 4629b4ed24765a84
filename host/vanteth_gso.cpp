// The driver stand-in's offload path (see vanteth.h): completes checksums the host
// side left open and splits large TCP frames into segments of the size the host asked
// for, as a network card does on transmit.
#include "host/vanteth.h"
#include "host/wire_bytes.h"

#include <cstring>

namespace host {
namespace {

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::uint16_t ETHERTYPE_QINQ = 0x88A8;
constexpr std::size_t VLAN_TAG_LEN = 4;
constexpr std::size_t IPV4_MIN_HDR = 20;
constexpr std::size_t IPV6_HDR_LEN = 40;
constexpr std::size_t TCP_MIN_HDR = 20;
constexpr std::uint8_t PROTO_TCP = 6;

// Offload header fields (byte offsets).
constexpr std::size_t VNET_FLAGS = 0, VNET_GSO_TYPE = 1, VNET_GSO_SIZE = 4, VNET_CSUM_START = 6,
                      VNET_CSUM_OFFSET = 8;
constexpr std::uint8_t VNET_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_TCPV6 = 4, VNET_GSO_ECN = 0x80;

// IPv4 and TCP field offsets.
constexpr std::size_t IP4_TOTLEN = 2, IP4_ID = 4, IP4_FRAG = 6, IP4_PROTO = 9, IP4_CSUM = 10, IP4_SRC = 12;
constexpr std::size_t IP6_PLEN = 4, IP6_NEXT = 6, IP6_SRC = 8;
constexpr std::size_t TCP_SEQ = 4, TCP_DOFF = 12, TCP_FLAGS = 13, TCP_CSUM = 16;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;

// The offload header is in the host's byte order.
std::uint16_t vnet16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Internet checksum (RFC 1071) over memory in native word order: the folded sum is
// stored back with memcpy, so it lands in network order whatever the host's order is.
// Each part summed separately must start at an even offset of the checksummed range.
std::uint64_t sum_bytes(std::uint64_t acc, const std::uint8_t* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += a;
    acc += b;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::memcpy(&a, p, 4);
    acc += a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t a;
    std::memcpy(&a, p, 2);
    acc += a;
    p += 2;
    n -= 2;
  }
  if (n) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t a;
    std::memcpy(&a, last, 2);
    acc += a;
  }
  return acc;
}

std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

void store_sum(std::uint8_t* field, std::uint64_t acc) {
  std::uint16_t v = static_cast<std::uint16_t>(~fold(acc));
  std::memcpy(field, &v, 2);
}

// The TCP pseudo-header sum for a segment whose TCP header and payload are `l4_len` bytes.
std::uint64_t pseudo_sum(const std::uint8_t* ip, bool v6, std::size_t l4_len) {
  std::uint8_t tail[8] = {};
  std::uint64_t acc;
  if (v6) {
    acc = sum_bytes(0, ip + IP6_SRC, 32);
    put32(tail, static_cast<std::uint32_t>(l4_len));
    tail[7] = PROTO_TCP;
    return sum_bytes(acc, tail, 8);
  }
  acc = sum_bytes(0, ip + IP4_SRC, 8);
  tail[1] = PROTO_TCP;
  put16(tail + 2, static_cast<std::uint16_t>(l4_len));
  return sum_bytes(acc, tail, 4);
}

}  // namespace

bool vanteth_gso_open(VantethGso& g, std::uint8_t* buf, std::size_t len) {
  g = VantethGso{};
  if (len < VNET_HDR_LEN) return false;
  const std::uint8_t flags = buf[VNET_FLAGS];
  const std::uint8_t type = static_cast<std::uint8_t>(buf[VNET_GSO_TYPE] & ~VNET_GSO_ECN);
  const std::size_t gso_size = vnet16(buf + VNET_GSO_SIZE);
  const std::size_t csum_start = vnet16(buf + VNET_CSUM_START);
  const std::size_t csum_offset = vnet16(buf + VNET_CSUM_OFFSET);
  std::uint8_t* f = buf + VNET_HDR_LEN;
  const std::size_t n = len - VNET_HDR_LEN;

  if (type == VNET_GSO_NONE) {
    if (flags & VNET_F_NEEDS_CSUM) {
      // The sum runs from csum_start to the end of the frame, the field included
      // (it holds the pseudo-header sum the host side put there).
      if (csum_start >= n || csum_offset > n - csum_start || n - csum_start - csum_offset < 2) return false;
      std::uint8_t* field = f + csum_start + csum_offset;
      std::uint64_t acc = sum_bytes(0, f + csum_start, n - csum_start);
      while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
      const std::uint16_t v = static_cast<std::uint16_t>(~acc);
      const std::uint16_t stored = v ? v : 0xFFFF;   // a zero UDP checksum would mean "none"
      std::memcpy(field, &stored, 2);
    }
    g.frame = f;
    g.end = n;
    g.single = true;
    return true;
  }
  if (type != VNET_GSO_TCPV4 && type != VNET_GSO_TCPV6) return false;
  if (gso_size == 0) return false;

  // Link header, with at most one VLAN tag.
  if (n < ETH_HDR_LEN) return false;
  std::size_t l3 = ETH_HDR_LEN;
  std::uint16_t ethertype = get16(f + 12);
  if (ethertype == ETHERTYPE_VLAN || ethertype == ETHERTYPE_QINQ) {
    if (n < ETH_HDR_LEN + VLAN_TAG_LEN) return false;
    ethertype = get16(f + 16);
    l3 += VLAN_TAG_LEN;
  }
  const std::uint8_t* ip = f + l3;
  std::size_t l4, end;
  if (type == VNET_GSO_TCPV4) {
    if (ethertype != ETHERTYPE_IPV4 || n - l3 < IPV4_MIN_HDR || (ip[0] >> 4) != 4) return false;
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    const std::size_t total = get16(ip + IP4_TOTLEN);
    if (ihl < IPV4_MIN_HDR || ip[IP4_PROTO] != PROTO_TCP || (get16(ip + IP4_FRAG) & 0x3FFF) != 0) return false;
    if (total < ihl || total > n - l3) return false;
    l4 = l3 + ihl;
    end = l3 + total;
  } else {
    if (ethertype != ETHERTYPE_IPV6 || n - l3 < IPV6_HDR_LEN || (ip[0] >> 4) != 6) return false;
    const std::size_t payload = get16(ip + IP6_PLEN);
    if (payload > n - l3 - IPV6_HDR_LEN) return false;
    end = l3 + IPV6_HDR_LEN + payload;
    // Extension headers sit between the fixed header and csum_start; copied unchanged.
    l4 = (flags & VNET_F_NEEDS_CSUM) ? csum_start : l3 + IPV6_HDR_LEN;
    if (l4 < l3 + IPV6_HDR_LEN || l4 > end) return false;
    if (l4 == l3 + IPV6_HDR_LEN && ip[IP6_NEXT] != PROTO_TCP) return false;
  }
  if ((flags & VNET_F_NEEDS_CSUM) && (csum_start != l4 || csum_offset != TCP_CSUM)) return false;
  if (end - l4 < TCP_MIN_HDR) return false;
  const std::size_t doff = static_cast<std::size_t>(f[l4 + TCP_DOFF] >> 4) * 4;
  if (doff < TCP_MIN_HDR || doff > end - l4) return false;

  g.frame = f;
  g.l3 = l3;
  g.l4 = l4;
  g.hdrs = l4 + doff;
  g.end = end;
  g.mss = gso_size;
  g.next = g.hdrs;
  g.v6 = type == VNET_GSO_TCPV6;
  g.seq = get32(f + l4 + TCP_SEQ);
  g.id = g.v6 ? 0 : get16(ip + IP4_ID);
  return true;
}

std::size_t vanteth_gso_next(VantethGso& g, std::uint8_t* out, std::size_t cap, const std::uint8_t** frame) {
  if (!g.frame) return 0;
  if (g.single) {
    *frame = g.frame;
    const std::size_t n = g.end;
    g.frame = nullptr;
    return n;
  }
  const std::size_t payload = g.end - g.next < g.mss ? g.end - g.next : g.mss;
  const std::size_t seg_len = g.hdrs + payload;
  if (seg_len > cap) {
    g.frame = nullptr;
    return 0;
  }
  const bool first = g.next == g.hdrs, last = g.next + payload == g.end;
  std::memcpy(out, g.frame, g.hdrs);
  std::memcpy(out + g.hdrs, g.frame + g.next, payload);

  std::uint8_t* ip = out + g.l3;
  std::uint8_t* tcp = out + g.l4;
  if (g.v6) {
    put16(ip + IP6_PLEN, static_cast<std::uint16_t>(seg_len - g.l3 - IPV6_HDR_LEN));
  } else {
    put16(ip + IP4_TOTLEN, static_cast<std::uint16_t>(seg_len - g.l3));
    put16(ip + IP4_ID, static_cast<std::uint16_t>(g.id + g.index));
    ip[IP4_CSUM] = ip[IP4_CSUM + 1] = 0;
    store_sum(ip + IP4_CSUM, sum_bytes(0, ip, g.l4 - g.l3));
  }
  put32(tcp + TCP_SEQ, g.seq + static_cast<std::uint32_t>(g.next - g.hdrs));
  if (!last) tcp[TCP_FLAGS] = static_cast<std::uint8_t>(tcp[TCP_FLAGS] & ~(TCP_FIN | TCP_PSH));
  if (!first) tcp[TCP_FLAGS] = static_cast<std::uint8_t>(tcp[TCP_FLAGS] & ~TCP_CWR);
  tcp[TCP_CSUM] = tcp[TCP_CSUM + 1] = 0;
  const std::size_t l4_len = seg_len - g.l4;
  store_sum(tcp + TCP_CSUM, sum_bytes(pseudo_sum(ip, g.v6, l4_len), tcp, l4_len));

  g.next += payload;
  ++g.index;
  if (last) g.frame = nullptr;   // a frame without payload goes out once too
  *frame = out;
  return seg_len;
}

// ---- coalescing: the reverse of the segmentation above, for frames the program writes ----

namespace {

constexpr std::uint8_t TCP_ACK = 0x10;
constexpr std::size_t TCP_ACKNO = 8, TCP_WIN = 14, TCP_TS_LEN = 12;
constexpr std::size_t VNET_HDR_LEN_FIELD = 2;
constexpr std::uint8_t TCP_TS_OPTS[4] = {1, 1, 8, 10};   // NOP, NOP, timestamps (kind 8, length 10)

bool sum_ok(std::uint64_t acc) { return fold(acc) == 0xFFFF; }

void put_vnet16(std::uint8_t* p, std::size_t v) {
  const std::uint16_t x = static_cast<std::uint16_t>(v);
  std::memcpy(p, &x, 2);
}

// A TCP segment that may join a merged frame: IP without options or extension headers,
// lengths exact, flags ACK or ACK+PSH, no TCP options but timestamps, some payload and
// valid checksums. Sets *iph (IP header length) and *doff.
bool mergeable(const std::uint8_t* eth, const std::uint8_t* ip, std::size_t len, bool* v6, std::size_t* iph,
               std::size_t* doff) {
  const std::uint16_t type = get16(eth + 12);
  if (type == ETHERTYPE_IPV4) {
    if (len < IPV4_MIN_HDR + TCP_MIN_HDR || ip[0] != 0x45 || get16(ip + IP4_TOTLEN) != len ||
        ip[IP4_PROTO] != PROTO_TCP || (get16(ip + IP4_FRAG) & 0x3FFF) != 0 || !sum_ok(sum_bytes(0, ip, IPV4_MIN_HDR)))
      return false;
    *v6 = false;
    *iph = IPV4_MIN_HDR;
  } else if (type == ETHERTYPE_IPV6) {
    if (len < IPV6_HDR_LEN + TCP_MIN_HDR || (ip[0] >> 4) != 6 || ip[IP6_NEXT] != PROTO_TCP ||
        get16(ip + IP6_PLEN) != len - IPV6_HDR_LEN)
      return false;
    *v6 = true;
    *iph = IPV6_HDR_LEN;
  } else {
    return false;
  }
  const std::uint8_t* tcp = ip + *iph;
  const std::size_t l4_len = len - *iph;
  *doff = static_cast<std::size_t>(tcp[TCP_DOFF] >> 4) * 4;
  if ((tcp[TCP_DOFF] & 0x0F) != 0) return false;   // reserved bits (and AccECN) set
  if (*doff == TCP_MIN_HDR + TCP_TS_LEN) {
    if (std::memcmp(tcp + TCP_MIN_HDR, TCP_TS_OPTS, sizeof TCP_TS_OPTS) != 0) return false;
  } else if (*doff != TCP_MIN_HDR) {
    return false;
  }
  if (l4_len <= *doff) return false;
  const std::uint8_t flags = tcp[TCP_FLAGS];
  if (flags != TCP_ACK && flags != (TCP_ACK | TCP_PSH)) return false;
  return sum_ok(sum_bytes(pseudo_sum(ip, *v6, l4_len), tcp, l4_len));
}

}  // namespace

bool vanteth_gro_add(VantethGro& g, const std::uint8_t* eth, const std::uint8_t* ip, std::size_t len) {
  bool v6 = false;
  std::size_t iph = 0, doff = 0;
  if (!mergeable(eth, ip, len, &v6, &iph, &doff)) return false;
  const std::uint8_t* tcp = ip + iph;
  const std::size_t payload = len - iph - doff;
  const std::uint32_t seq = get32(tcp + TCP_SEQ);
  const bool push = (tcp[TCP_FLAGS] & TCP_PSH) != 0;

  if (g.len == 0) {
    if (len > VANTETH_GRO_MAX) return false;
    if (g.buf.size() < VNET_HDR_LEN + ETH_HDR_LEN + VANTETH_GRO_MAX) g.buf.resize(VNET_HDR_LEN + ETH_HDR_LEN + VANTETH_GRO_MAX);
    std::uint8_t* f = g.buf.data() + VNET_HDR_LEN;
    std::memcpy(f, eth, ETH_HDR_LEN);
    std::memcpy(f + ETH_HDR_LEN, ip, len);
    g.len = ETH_HDR_LEN + len;
    g.l4 = ETH_HDR_LEN + iph;
    g.hdrs = g.l4 + doff;
    g.mss = payload;
    g.segs = 1;
    g.next_seq = seq + static_cast<std::uint32_t>(payload);
    g.next_id = v6 ? 0 : static_cast<std::uint16_t>(get16(ip + IP4_ID) + 1);
    g.v6 = v6;
    g.closed = push;
    return true;
  }

  const std::uint8_t* f = g.buf.data() + VNET_HDR_LEN;
  const std::uint8_t* hip = f + ETH_HDR_LEN;
  const std::uint8_t* htcp = f + g.l4;
  if (g.closed || v6 != g.v6 || ETH_HDR_LEN + iph != g.l4 || g.l4 + doff != g.hdrs || payload > g.mss ||
      g.segs >= VANTETH_GRO_SEGS || g.len - ETH_HDR_LEN + payload > VANTETH_GRO_MAX)
    return false;
  if (std::memcmp(f, eth, ETH_HDR_LEN) != 0) return false;
  if (v6) {
    // Version, class and flow label; next header, hop limit and addresses.
    if (std::memcmp(hip, ip, IP6_PLEN) != 0 || std::memcmp(hip + IP6_NEXT, ip + IP6_NEXT, IPV6_HDR_LEN - IP6_NEXT) != 0)
      return false;
  } else {
    // Version and TOS; fragment field, TTL and protocol; addresses. Ids count up.
    if (std::memcmp(hip, ip, IP4_TOTLEN) != 0 || std::memcmp(hip + IP4_FRAG, ip + IP4_FRAG, 4) != 0 ||
        std::memcmp(hip + IP4_SRC, ip + IP4_SRC, 8) != 0 || get16(ip + IP4_ID) != g.next_id)
      return false;
  }
  // Ports; acknowledgement, header length, window, urgent pointer and options the same.
  if (std::memcmp(htcp, tcp, TCP_SEQ) != 0 || seq != g.next_seq ||
      std::memcmp(htcp + TCP_ACKNO, tcp + TCP_ACKNO, TCP_FLAGS - TCP_ACKNO) != 0 ||
      std::memcmp(htcp + TCP_WIN, tcp + TCP_WIN, 2) != 0 ||
      std::memcmp(htcp + TCP_CSUM + 2, tcp + TCP_CSUM + 2, doff - TCP_CSUM - 2) != 0)
    return false;

  std::uint8_t* w = g.buf.data() + VNET_HDR_LEN;
  std::memcpy(w + g.len, tcp + doff, payload);
  g.len += payload;
  ++g.segs;
  g.next_seq += static_cast<std::uint32_t>(payload);
  g.next_id = static_cast<std::uint16_t>(g.next_id + 1);
  if (push) w[g.l4 + TCP_FLAGS] = static_cast<std::uint8_t>(w[g.l4 + TCP_FLAGS] | TCP_PSH);
  g.closed = push || payload < g.mss;
  return true;
}

std::size_t vanteth_gro_finish(VantethGro& g) {
  if (g.len == 0) return 0;
  std::uint8_t* vh = g.buf.data();
  std::uint8_t* f = vh + VNET_HDR_LEN;
  const std::size_t n = g.len;
  g.len = 0;
  std::memset(vh, 0, VNET_HDR_LEN);
  if (g.segs == 1) return VNET_HDR_LEN + n;   // as it came

  std::uint8_t* ip = f + ETH_HDR_LEN;
  if (g.v6) {
    put16(ip + IP6_PLEN, static_cast<std::uint16_t>(n - ETH_HDR_LEN - IPV6_HDR_LEN));
  } else {
    put16(ip + IP4_TOTLEN, static_cast<std::uint16_t>(n - ETH_HDR_LEN));
    ip[IP4_CSUM] = ip[IP4_CSUM + 1] = 0;
    store_sum(ip + IP4_CSUM, sum_bytes(0, ip, g.l4 - ETH_HDR_LEN));
  }
  // The host side completes the TCP checksum from the pseudo-header sum in its field.
  const std::uint16_t partial = fold(pseudo_sum(ip, g.v6, n - g.l4));
  std::memcpy(f + g.l4 + TCP_CSUM, &partial, 2);

  vh[VNET_FLAGS] = VNET_F_NEEDS_CSUM;
  vh[VNET_GSO_TYPE] = g.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
  put_vnet16(vh + VNET_HDR_LEN_FIELD, g.hdrs);
  put_vnet16(vh + VNET_GSO_SIZE, g.mss);
  put_vnet16(vh + VNET_CSUM_START, g.l4);
  put_vnet16(vh + VNET_CSUM_OFFSET, TCP_CSUM);
  return VNET_HDR_LEN + n;
}

}  // namespace host
