// The driver's DHCP server for the masquerade: a DISCOVER gets an OFFER and a REQUEST an
// ACK, both giving the masqueraded address with the netmask, the server, the lease times
// and the option bytes the program set. Requests are parsed with every length checked.
#include <cstring>

#include "host/vanteth.h"
#include "host/wire_bytes.h"

namespace host {

namespace {

// Checks a frame layer by layer, from Ethernet through IPv4 and UDP to BOOTP, then builds the
// whole answer in the caller's buffer. Frames that are not for the DHCP server port return false
// and continue through vanteth_rx; later failures consume the frame silently. The addresses and
// lease come from VantethState in host order, and nothing is written to the reply until its full
// size is known to fit.
constexpr std::size_t IP_MIN = 20, UDP_LEN = 8, BOOTP_FIXED = 236, COOKIE_LEN = 4;
constexpr std::uint32_t DHCP_COOKIE = 0x63825363u;
constexpr std::uint8_t DHCPDISCOVER = 1, DHCPOFFER = 2, DHCPREQUEST = 3, DHCPACK = 5;

// Expects an even length and a zeroed checksum field, as the 20-byte reply header has when it is
// summed.
std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

// Walks the code, length, value entries and returns the first one-byte option 53. The bytes 0, 53,
// 1, 3 give 3: the pad is skipped, then the value is read at index 3.
int vanteth_dhcp_message_type(const std::uint8_t* opt, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t code = opt[i];
    if (code == 255) break;
    // Padding is a lone byte with no length after it.
    if (code == 0) {
      ++i;
      continue;
    }
    if (n - i < 2) break;
    const std::size_t len = opt[i + 1];
    // Comparing against the bytes left, rather than adding to i, keeps a long length from reaching
    // past the area.
    if (n - i - 2 < len) break;
    if (code == 53 && len == 1) return opt[i + 2];
    i += 2 + len;
  }
  return 0;
}

bool vanteth_dhcp(VantethState& st, const std::uint8_t* f, std::size_t len, std::uint8_t* reply,
                  std::size_t* reply_len) {
  *reply_len = 0;
  // Assumes the shortest IP header, which is enough to read the fields below; the length is tested
  // again once the real header size is known.
  if (!st.dhcp_masq || len < ETH_HDR_LEN + IP_MIN + UDP_LEN + BOOTP_FIXED + COOKIE_LEN) return false;
  if (get16(f + 12) != 0x0800) return false;
  const std::uint8_t* ip = f + ETH_HDR_LEN;
  const std::size_t ihl = static_cast<std::size_t>(ip[0] & 15) * 4;
  if ((ip[0] >> 4) != 4 || ihl < IP_MIN || ip[9] != 17) return false;
  if (len < ETH_HDR_LEN + ihl + UDP_LEN + BOOTP_FIXED + COOKIE_LEN) return false;
  const std::uint8_t* udp = ip + ihl;
  if (get16(udp) != 68 || get16(udp + 2) != 67) return false;
  // From here on the frame is a DHCP request to the server: consumed either way.
  std::size_t udp_len = get16(udp + 4);
  const std::size_t avail = len - ETH_HDR_LEN - ihl;
  // The UDP length may exceed the captured bytes, so it is capped; a smaller one keeps Ethernet
  // padding out of the options.
  if (udp_len > avail) udp_len = avail;
  // Also keeps the option length passed below from wrapping under zero.
  if (udp_len < UDP_LEN + BOOTP_FIXED + COOKIE_LEN) return true;
  const std::uint8_t* bootp = udp + UDP_LEN;
  if (bootp[0] != 1 || get32(bootp + BOOTP_FIXED) != DHCP_COOKIE) return true;
  const std::uint8_t* opt = bootp + BOOTP_FIXED + COOKIE_LEN;
  const int type = vanteth_dhcp_message_type(opt, udp_len - UDP_LEN - BOOTP_FIXED - COOKIE_LEN);
  std::uint8_t answer;
  if (type == DHCPDISCOVER)
    answer = DHCPOFFER;
  else if (type == DHCPREQUEST)
    answer = DHCPACK;
  else
    return true;

  const std::size_t extra = st.dhcp_options.size();
  // Message type takes 3 bytes, the five 4-byte options 6 each, and the end mark 1. Adding or
  // removing an option below must change this sum.
  const std::size_t opts_len = 3 + 6 * 5 + extra + 1;
  const std::size_t bootp_len = BOOTP_FIXED + COOKIE_LEN + opts_len;
  const std::size_t total = ETH_HDR_LEN + IP_MIN + UDP_LEN + bootp_len;
  // Without extra options the frame is 316 bytes, so up to 324 bytes of them fit; with more, the
  // request goes unanswered.
  if (total > VANTETH_REPLY_MAX) return true;
  // Fields not set below stay zero, including the UDP checksum, where zero means none in IPv4.
  std::memset(reply, 0, total);
  std::memset(reply, 0xFF, 6);                       // to the broadcast address
  std::memcpy(reply + 6, st.peer_mac, 6);
  put16(reply + 12, 0x0800);
  std::uint8_t* rip = reply + ETH_HDR_LEN;
  rip[0] = 0x45;
  put16(rip + 2, static_cast<std::uint16_t>(IP_MIN + UDP_LEN + bootp_len));
  rip[8] = 64;
  rip[9] = 17;
  put32(rip + 12, st.dhcp_server);
  // Broadcast, because the client may not have an address yet.
  put32(rip + 16, 0xFFFFFFFFu);
  // Summed after the other header fields are in place.
  put16(rip + 10, ip_checksum(rip, IP_MIN));
  std::uint8_t* rudp = rip + IP_MIN;
  put16(rudp, 67);
  put16(rudp + 2, 68);
  put16(rudp + 4, static_cast<std::uint16_t>(UDP_LEN + bootp_len));
  std::uint8_t* rb = rudp + UDP_LEN;
  // Operation 2 marks a reply; the hardware type and length are echoed from the request.
  rb[0] = 2;
  rb[1] = bootp[1];
  rb[2] = bootp[2];
  std::memcpy(rb + 4, bootp + 4, 4);                 // transaction id
  std::memcpy(rb + 10, bootp + 10, 2);               // flags
  put32(rb + 16, st.dhcp_addr);                       // yiaddr
  put32(rb + 20, st.dhcp_server);                     // siaddr
  std::memcpy(rb + 28, bootp + 28, 16);              // chaddr
  put32(rb + BOOTP_FIXED, DHCP_COOKIE);
  std::uint8_t* o = rb + BOOTP_FIXED + COOKIE_LEN;
  *o++ = 53, *o++ = 1, *o++ = answer;
  const auto put = [&o](std::uint8_t code, std::uint32_t v) {
    *o++ = code;
    *o++ = 4;
    put32(o, v);
    o += 4;
  };
  put(54, st.dhcp_server);
  put(51, st.dhcp_lease);
  // Renewal starts at half the lease and rebinding at seven eighths: 3600 seconds give 1800 and
  // 3150. The product is taken in 64 bits because a long lease times 7 overflows 32.
  put(58, st.dhcp_lease / 2);
  put(59, static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.dhcp_lease) * 7 / 8));
  put(1, st.dhcp_netmask);
  // The bytes are copied as they stand, so they must already be encoded as options.
  if (extra) std::memcpy(o, st.dhcp_options.data(), extra);
  o += extra;
  *o++ = 255;
  *reply_len = total;
  vanteth_log(st, "DHCP %s %u.%u.%u.%u", answer == DHCPOFFER ? "offer" : "ack", st.dhcp_addr >> 24,
              (st.dhcp_addr >> 16) & 255, (st.dhcp_addr >> 8) & 255, st.dhcp_addr & 255);
  return true;
}

}  // namespace host
