// The adapter driver's frame engine (see vanteth.h).
#include "host/vanteth.h"
#include "host/wire_bytes.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

// Sorts one Ethernet frame at a time. vanteth_rx offers each frame to the DHCP responder first,
// then passes it whole in tap mode; in the tun modes it picks an ARP answer, a neighbour
// advertisement, a stripped IP packet or a drop. Answers are built in the caller's reply buffer
// with st.peer_mac as the sender, and a frame must be addressed to that same MAC for its packet to
// be delivered. vanteth_tx_header uses it as the source in the other direction, so it has to be
// set before tun traffic starts. Counters and log lines collect in the shared VantethState.
constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr std::size_t ARP_LEN = 28;
constexpr std::size_t IPV6_HDR_LEN = 40;
constexpr std::size_t ND_NS_LEN = 24;          // ICMPv6 neighbour solicitation without options
constexpr std::size_t ND_NA_LEN = 32;          // advertisement with a target link-layer option
constexpr std::uint8_t ICMPV6 = 58;
constexpr std::uint8_t ND_SOLICIT = 135, ND_ADVERT = 136;
constexpr std::uint8_t ND_PEER_ADDR[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
constexpr std::uint8_t ALL_NODES[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};


// Takes the address in host order, so the top byte is printed first: 0x0A080001 gives 10.8.0.1.
// The longest text, 15 characters, and its terminator just fill the buffer.
std::string ip_text(std::uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

bool mac_equal(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

// Is `target` an address the emulation answers ARP for?
bool arp_answers(const VantethState& st, std::uint32_t target) {
  switch (st.mode) {
    case VantethMode::tun_p2p:
      return target == st.remote;
    case VantethMode::tun_subnet:
      return (target & st.netmask) == (st.local & st.netmask) && target != st.local;
    case VantethMode::tap:
      break;
  }
  return false;
}

RxResult arp_reply(VantethState& st, const std::uint8_t* f, std::size_t len, std::uint8_t* out) {
  RxResult r;
  if (len < ETH_HDR_LEN + ARP_LEN) return r;
  const std::uint8_t* a = f + ETH_HDR_LEN;
  // Accepts an Ethernet/IPv4 request (operation 1) with 6-byte and 4-byte addresses; the fixed
  // offsets below hold for those sizes alone.
  if (get16(a) != 1 || get16(a + 2) != ETHERTYPE_IPV4 || a[4] != 6 || a[5] != 4 || get16(a + 6) != 1)
    return r;
  const std::uint8_t* sha = a + 8;
  std::uint32_t spa = get32(a + 14);
  std::uint32_t tpa = get32(a + 24);
  if (!arp_answers(st, tpa)) return r;

  // The reply goes to the sender address inside the ARP body, not to the source in the Ethernet
  // header.
  std::memcpy(out, sha, 6);
  std::memcpy(out + 6, st.peer_mac, 6);
  put16(out + 12, ETHERTYPE_ARP);
  std::uint8_t* o = out + ETH_HDR_LEN;
  put16(o, 1);
  put16(o + 2, ETHERTYPE_IPV4);
  o[4] = 6;
  o[5] = 4;
  put16(o + 6, 2);
  std::memcpy(o + 8, st.peer_mac, 6);
  // The roles swap: the address asked for becomes the sender, paired with the peer MAC, and the
  // asker becomes the target.
  put32(o + 14, tpa);
  std::memcpy(o + 18, sha, 6);
  put32(o + 24, spa);
  ++st.arp;
  vanteth_log(st, "ARP reply: %s is-at %02x:%02x:%02x:%02x:%02x:%02x (asked by %s)",
              ip_text(tpa).c_str(), st.peer_mac[0], st.peer_mac[1], st.peer_mac[2],
              st.peer_mac[3], st.peer_mac[4], st.peer_mac[5], ip_text(spa).c_str());
  r.action = RxAction::reply;
  r.reply_len = ETH_HDR_LEN + ARP_LEN;
  return r;
}

// Sums the IPv6 pseudo-header (addresses, length, next header) and the body as 16-bit words. The
// checksum field must be zero when a packet is built; over a received packet that includes its
// checksum, a result of 0 means it is intact.
std::uint16_t icmpv6_checksum(const std::uint8_t* src, const std::uint8_t* dst,
                              const std::uint8_t* body, std::size_t len) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 16; i += 2) sum += get16(src + i) + get16(dst + i);
  sum += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xFFFF);
  sum += ICMPV6;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += get16(body + i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (len & 1) sum += static_cast<std::uint32_t>(body[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A neighbour solicitation for fe80::8 (the address routes point at); anything else
// is not ours to answer.
bool is_peer_solicitation(const std::uint8_t* f, std::size_t len) {
  if (len < ETH_HDR_LEN + IPV6_HDR_LEN + ND_NS_LEN) return false;
  const std::uint8_t* ip = f + ETH_HDR_LEN;
  std::size_t plen = get16(ip + 4);
  // Hop limit 255 shows that no router forwarded the packet, as neighbour discovery requires.
  if ((ip[0] >> 4) != 6 || ip[6] != ICMPV6 || ip[7] != 255) return false;
  // The payload length must be bounded here, before the checksum reads that many bytes; bytes
  // after the payload are left out of the sum.
  if (plen < ND_NS_LEN || plen > len - ETH_HDR_LEN - IPV6_HDR_LEN) return false;
  const std::uint8_t* icmp = ip + IPV6_HDR_LEN;
  if (icmp[0] != ND_SOLICIT || icmp[1] != 0) return false;
  if (icmpv6_checksum(ip + 8, ip + 24, icmp, plen) != 0) return false;
  return std::memcmp(icmp + 8, ND_PEER_ADDR, 16) == 0;
}

RxResult nd_advert(VantethState& st, const std::uint8_t* f, std::uint8_t* out) {
  const std::uint8_t* ip = f + ETH_HDR_LEN;
  static const std::uint8_t unspecified[16] = {};
  // An unspecified source means the asker is still probing whether the address is free. It has no
  // address to reply to, so the advert goes to all nodes with the solicited flag clear.
  bool dad = std::memcmp(ip + 8, unspecified, 16) == 0;

  std::memcpy(out, f + 6, 6);
  std::memcpy(out + 6, st.peer_mac, 6);
  put16(out + 12, ETHERTYPE_IPV6);
  std::uint8_t* o = out + ETH_HDR_LEN;
  // Clears the checksum field and the reserved bytes, which the checksum below relies on.
  std::memset(o, 0, IPV6_HDR_LEN + ND_NA_LEN);
  o[0] = 0x60;
  put16(o + 4, ND_NA_LEN);
  o[6] = ICMPV6;
  o[7] = 255;
  std::memcpy(o + 8, ND_PEER_ADDR, 16);
  std::memcpy(o + 24, dad ? ALL_NODES : ip + 8, 16);
  std::uint8_t* na = o + IPV6_HDR_LEN;
  na[0] = ND_ADVERT;
  na[4] = dad ? 0x20 : 0x60;   // override, plus solicited when answering a node
  std::memcpy(na + 8, ND_PEER_ADDR, 16);
  na[24] = 2;                  // target link-layer address option, 8 bytes
  na[25] = 1;
  std::memcpy(na + 26, st.peer_mac, 6);
  // Must come last, since the sum covers the addresses, the flags and the option written above.
  put16(na + 2, icmpv6_checksum(o + 8, o + 24, na, ND_NA_LEN));
  ++st.ndp;
  vanteth_log(st, "NDP reply: fe80::8 is-at %02x:%02x:%02x:%02x:%02x:%02x", st.peer_mac[0],
              st.peer_mac[1], st.peer_mac[2], st.peer_mac[3], st.peer_mac[4], st.peer_mac[5]);
  RxResult r;
  r.action = RxAction::reply;
  r.reply_len = ETH_HDR_LEN + IPV6_HDR_LEN + ND_NA_LEN;
  return r;
}

// An IP packet behind an Ethernet header, checked against its own header length fields.
bool ip_packet_ok(std::uint16_t type, const std::uint8_t* p, std::size_t len) {
  if (type == ETHERTYPE_IPV4) {
    if (len < 20 || (p[0] >> 4) != 4 || (p[0] & 15) < 5) return false;
    // The stated length may be smaller than the bytes present, because short frames are padded,
    // but it must cover the header and fit in the frame.
    std::size_t total = get16(p + 2);
    return total >= static_cast<std::size_t>((p[0] & 15) * 4) && total <= len;
  }
  if (len < IPV6_HDR_LEN || (p[0] >> 4) != 6) return false;
  return get16(p + 4) + IPV6_HDR_LEN <= len;
}

// Trusts the length fields, so ip_packet_ok must have accepted the packet first.
std::size_t ip_packet_len(std::uint16_t type, const std::uint8_t* p) {
  return type == ETHERTYPE_IPV4 ? get16(p + 2) : get16(p + 4) + IPV6_HDR_LEN;
}

}  // namespace

RxResult vanteth_rx(VantethState& st, const std::uint8_t* f, std::size_t len, std::uint8_t* reply) {
  RxResult r;
  // Runs before the mode is looked at, so DHCP requests are taken in tap mode too. A request
  // consumed without an answer comes back as drop but does not raise st.dropped.
  if (std::size_t n = 0; vanteth_dhcp(st, f, len, reply, &n)) {
    r.action = n ? RxAction::reply : RxAction::drop;
    r.reply_len = n;
    return r;
  }
  if (st.mode == VantethMode::tap) {
    if (len < ETH_HDR_LEN) {
      ++st.dropped;
      return r;
    }
    ++st.rx;
    // The offset stays 0, so the Ethernet header is delivered along with the packet.
    r.action = RxAction::deliver;
    r.len = len;
    return r;
  }
  if (len < ETH_HDR_LEN) {
    ++st.dropped;
    return r;
  }
  std::uint16_t type = get16(f + 12);
  if (type == ETHERTYPE_ARP) {
    // A request that arp_reply declines leaves the action at drop and is counted at the end.
    r = arp_reply(st, f, len, reply);
  } else if (type == ETHERTYPE_IPV6 && is_peer_solicitation(f, len)) {
    r = nd_advert(st, f, reply);
  } else if ((type == ETHERTYPE_IPV4 || type == ETHERTYPE_IPV6) && mac_equal(f, st.peer_mac) &&
             ip_packet_ok(type, f + ETH_HDR_LEN, len - ETH_HDR_LEN)) {
    // Ethernet padding after a short packet is not part of it.
    r.action = RxAction::deliver;
    r.offset = ETH_HDR_LEN;
    // A 60-byte frame holding a 40-byte IPv4 packet has 46 bytes after the Ethernet header; 40 are
    // delivered and 6 bytes of padding are left behind.
    r.len = ip_packet_len(type, f + ETH_HDR_LEN);
    ++st.rx;
    return r;
  }
  if (r.action == RxAction::drop) ++st.dropped;
  return r;
}

bool vanteth_tx_header(VantethState& st, const std::uint8_t* pkt, std::size_t len,
                       std::uint8_t hdr[ETH_HDR_LEN]) {
  std::uint16_t type;
  if (len >= 20 && (pkt[0] >> 4) == 4)
    type = ETHERTYPE_IPV4;
  else if (len >= IPV6_HDR_LEN && (pkt[0] >> 4) == 6)
    type = ETHERTYPE_IPV6;
  else {
    ++st.dropped;
    return false;
  }
  // The host-side interface is the destination and the emulated peer the source, the reverse of
  // the frames vanteth_rx delivers in tun mode.
  std::memcpy(hdr, st.mac, 6);
  std::memcpy(hdr + 6, st.peer_mac, 6);
  put16(hdr + 12, type);
  ++st.tx;
  return true;
}

void vanteth_log(VantethState& st, const char* fmt, ...) {
  char line[VANTETH_LOG_LINE_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut at VANTETH_LOG_LINE_MAX characters.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Dropping the oldest line before appending keeps the ring at VANTETH_LOG_LINES or fewer.
  if (st.log.size() >= VANTETH_LOG_LINES) st.log.pop_front();
  st.log.emplace_back(line);
}

std::string vanteth_info(const VantethState& st, const std::string& ifname) {
  const char* mode = st.mode == VantethMode::tap       ? "tap"
                     : st.mode == VantethMode::tun_p2p ? "tun-p2p"
                                                       : "tun-subnet";
  char b[256];
  // Output that does not fit the buffer is cut short, still terminated.
  std::snprintf(b, sizeof b, "%s mode=%s media=%s rx=%llu tx=%llu arp=%llu ndp=%llu drop=%llu dhcp=%s",
                ifname.c_str(), mode, st.media_connected ? "up" : "down",
                static_cast<unsigned long long>(st.rx), static_cast<unsigned long long>(st.tx),
                static_cast<unsigned long long>(st.arp), static_cast<unsigned long long>(st.ndp),
                static_cast<unsigned long long>(st.dropped), st.dhcp_masq ? "masq" : "off");
  return b;
}

// Derives the peer address from the interface's, so the same interface gives the same peer:
// 00:11:22:33:44:55 becomes 02:11:22:33:44:54.
void vanteth_peer_mac(const std::uint8_t mac[6], std::uint8_t peer[6]) {
  std::memcpy(peer, mac, 6);
  peer[0] = static_cast<std::uint8_t>((peer[0] | 0x02) & 0xFE);   // local, unicast
  peer[5] ^= 0x01;
  if (mac_equal(peer, mac)) peer[4] ^= 0x01;
}

}  // namespace host
