/*
 * Checks how DHCP option bytes are built, which address is picked for the masqueraded DHCP server,
 * and how router options are taken out of a DHCP reply. The builder tests fill an adapter_opts,
 * run dhcp_options_build and compare the resulting bytes or their text form. The server tests walk
 * a table of device type, topology, masks and offset. The router tests make a packet with
 * dhcp_reply, let dhcp_extract_router edit it in place, then walk the remaining options and verify
 * the UDP checksum with udp_sum_ok.
 */
#include "windows/tun_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmar {
namespace {

// Packs four octets with the first in the top byte, so ip(10, 0, 0, 1) is 0x0A000001 on any host.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(DhcpOptions, encoding_in_order_with_every_type) {
  adapter_opts o;
  o.domain = "vpn.test";
  o.netbios_scope = "s";
  o.netbios_node_type = NBT_H_NODE;
  o.dns[0] = ip(10, 0, 0, 1);
  o.dns_len = 1;
  o.wins[0] = ip(10, 0, 0, 2);
  o.wins[1] = ip(10, 0, 0, 3);
  o.wins_len = 2;
  o.ntp[0] = ip(1, 2, 3, 4);
  o.ntp_len = 1;
  o.nbdd[0] = ip(5, 6, 7, 8);
  o.nbdd_len = 1;
  o.disable_nbt = true;
  std::vector<std::uint8_t> s;
  ASSERT_TRUE(dhcp_options_build(o, &s));
  // Each item is a code, a length that excludes those two bytes, then the data. The whole vector
  // is compared, so item order matters: 47 comes before 46. Item 43 nests a second code and
  // length: its 6 data bytes are 1, 4 and a four-byte value of 2.
  const std::vector<std::uint8_t> want = {
      15, 8, 'v', 'p', 'n', '.', 't', 'e', 's', 't',   // domain
      47, 1, 's',                                       // NetBIOS scope
      46, 1, 8,                                         // node type
      6,  4, 10, 0, 0, 1,                               // DNS
      44, 8, 10, 0, 0, 2, 10, 0, 0, 3,                  // WINS
      42, 4, 1, 2, 3, 4,                                // NTP
      45, 4, 5, 6, 7, 8,                                // NBDD
      43, 6, 1, 4, 0, 0, 0, 2,                          // disable NetBIOS over TCP/IP
  };
  EXPECT_EQ(s, want);
}

// Two DNS entries share one item even when equal, giving 2 + 8 bytes, and the NetBIOS item adds 8.
// The text is lowercase hex with a space after every fourth byte, so these 18 bytes end in a group
// of two.
TEST(DhcpOptions, dns_twice_and_disable_nbt_text) {
  adapter_opts o;
  o.dns[0] = o.dns[1] = ip(10, 0, 0, 1);
  o.dns_len = 2;
  o.disable_nbt = true;
  std::vector<std::uint8_t> s;
  ASSERT_TRUE(dhcp_options_build(o, &s));
  EXPECT_EQ(dhcp_options_text(s), "06080a00 00010a00 00012b06 01040000 0002");
}

TEST(DhcpOptions, failed_item_marks_the_string_and_later_writers_still_run) {
  struct Case {
    std::size_t domain_len;
    // True when the domain item alone fits: 2 + 254 is 256, while 2 + 255 is 257.
    bool ok;
  } cases[] = {{200, true}, {254, true}, {255, false}, {300, false}};
  for (const Case& c : cases) {
    adapter_opts o;
    o.domain.assign(c.domain_len, 'd');
    o.disable_nbt = true;
    std::vector<std::uint8_t> s;
    // 2 + 254 bytes fill the 256-byte buffer: the NetBIOS item no longer fits.
    EXPECT_EQ(dhcp_options_build(o, &s), c.ok && c.domain_len < 254) << c.domain_len;
    // The NetBIOS item is still written after a failed domain.
    ASSERT_GE(s.size(), 8u);
    // The NetBIOS item is 8 bytes and comes last, so its code 43 sits 8 from the end. After 254
    // letters it was dropped, and that position still holds a 'd'.
    EXPECT_EQ(s[s.size() - 8], c.domain_len == 254 ? 'd' : 43);
  }
  // Overflow of the 256-byte buffer: a 250-byte domain leaves no room for all lists.
  adapter_opts o;
  // The domain item takes 252 bytes, leaving 4, but four DNS addresses need 2 + 16.
  o.domain.assign(250, 'x');
  o.dns_len = 4;
  std::vector<std::uint8_t> s;
  EXPECT_FALSE(dhcp_options_build(o, &s));
  EXPECT_LE(s.size(), 256u);
}

TEST(DhcpMasq, server_address_by_device_topology_and_offset) {
  struct Case {
    int type, topology;
    // For a tun device with net30 topology, remote_netmask carries the peer address, not a mask,
    // and that peer becomes the server.
    std::uint32_t local, adapter_mask, remote_netmask;
    bool given;
    int offset;
    int result;
    std::uint32_t server;
  } cases[] = {
      {ADAPTER_DEV_TAP, ADAPTER_TOP_NET30, ip(10, 3, 0, 1), ip(255, 255, 255, 0), ip(255, 255, 255, 0), false, 0,
       MASQ_OK, ip(10, 3, 0, 0)},
      {ADAPTER_DEV_TAP, ADAPTER_TOP_NET30, ip(10, 3, 0, 1), ip(255, 255, 255, 0), ip(255, 255, 255, 0), true, -2,
       MASQ_OK, ip(10, 3, 0, 253)},
      {ADAPTER_DEV_TAP, ADAPTER_TOP_NET30, ip(10, 3, 0, 1), ip(255, 255, 255, 0), ip(255, 255, 255, 0), true, 1,
       MASQ_CLASH, ip(10, 3, 0, 1)},
      {ADAPTER_DEV_TAP, ADAPTER_TOP_NET30, ip(10, 3, 0, 1), ip(255, 255, 255, 252), ip(255, 255, 255, 252), true,
       9, MASQ_OUTSIDE, ip(10, 3, 0, 9)},
      {ADAPTER_DEV_TUN, ADAPTER_TOP_SUBNET, ip(10, 8, 0, 1), ip(255, 255, 255, 0), ip(255, 255, 255, 0), false, 0,
       MASQ_OK, ip(10, 8, 0, 254)},
      {ADAPTER_DEV_TUN, ADAPTER_TOP_NET30, ip(10, 8, 0, 1), ip(255, 255, 255, 252), ip(10, 8, 0, 2), false, 0,
       MASQ_OK, ip(10, 8, 0, 2)},
  };
  for (const Case& c : cases) {
    std::uint32_t server = 0;
    EXPECT_EQ(dhcp_masq_server(c.type, c.topology, c.local, c.adapter_mask, c.remote_netmask, c.given, c.offset,
                               &server),
              c.result);
    // Checked for failing rows too: the computed address is stored even when the result is a clash
    // or outside the subnet.
    EXPECT_EQ(server, c.server);
  }
}

}  // namespace
}  // namespace kelmar

namespace kelmar {
namespace {

// An IPv4/UDP DHCP reply from port 67 to 68 with the given options after the cookie.
std::vector<std::uint8_t> dhcp_reply(const std::vector<std::uint8_t>& options, int ihl_words = 5) {
  const std::size_t ihl = static_cast<std::size_t>(ihl_words) * 4;
  // 8 bytes of UDP header, then 236 bytes of fixed DHCP fields and the 4-byte cookie. Everything
  // not set below stays zero, including the UDP checksum.
  std::vector<std::uint8_t> p(ihl + 8 + 240, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  p[9] = 17;
  p[12] = 10, p[15] = 1;               // 10.0.0.1 -> 255.255.255.255
  p[16] = p[17] = p[18] = p[19] = 255;
  std::uint8_t* udp = p.data() + ihl;
  udp[1] = 67, udp[3] = 68;
  const std::size_t udp_len = 8 + 240 + options.size();
  udp[4] = static_cast<std::uint8_t>(udp_len >> 8), udp[5] = static_cast<std::uint8_t>(udp_len);
  udp[8] = 2;                           // reply
  udp[8 + 236] = 0x63, udp[8 + 237] = 0x82, udp[8 + 238] = 0x53, udp[8 + 239] = 0x63;
  // Appending may reallocate the vector and leave udp dangling, so all header writes come before
  // this.
  p.insert(p.end(), options.begin(), options.end());
  return p;
}

// Returns the folded one's complement sum rather than a yes or no. The stored checksum is part of
// the sum, so a correct packet yields 0xFFFF.
std::uint16_t udp_sum_ok(const std::vector<std::uint8_t>& p, std::size_t ihl) {
  std::uint32_t sum = 0;
  // Bytes 12 to 19 are the source and destination addresses, which with the protocol number 17 and
  // the UDP length form the pseudo-header.
  for (std::size_t k = 12; k < 20; k += 2) sum += static_cast<std::uint32_t>(p[k] << 8 | p[k + 1]);
  const std::size_t n = p.size() - ihl;
  sum += 17 + static_cast<std::uint32_t>(n);
  for (std::size_t k = 0; k + 1 < n; k += 2) sum += static_cast<std::uint32_t>(p[ihl + k] << 8 | p[ihl + k + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += static_cast<std::uint32_t>(p[ihl + n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

TEST(DhcpRouter, ack_gives_the_router_and_loses_every_router_option) {
  struct Case {
    std::vector<std::uint8_t> options;
    int ihl_words;
    std::uint32_t want;
  } cases[] = {
      // ack: router 10.8.0.1 (first of two), a second router option, a pad, the end
      {{53, 1, 5, 3, 8, 10, 8, 0, 1, 10, 8, 0, 9, 0, 3, 4, 1, 2, 3, 4, 1, 4, 255, 255, 255, 0, 255}, 5, ip(10, 8, 0, 1)},
      // offer: routers removed, no gateway
      {{53, 1, 2, 3, 4, 10, 8, 0, 1, 255}, 5, 0},
      // the header length comes from the IP header (options in it)
      {{53, 1, 5, 3, 4, 10, 8, 0, 1, 255}, 6, ip(10, 8, 0, 1)},
      // a router length that is not a multiple of 4 gives nothing, but is removed
      {{53, 1, 5, 3, 3, 10, 8, 0, 255}, 5, 0},
  };
  for (const Case& c : cases) {
    auto p = dhcp_reply(c.options, c.ihl_words);
    EXPECT_EQ(dhcp_extract_router(p.data(), p.size()), c.want);
    const std::size_t ihl = static_cast<std::size_t>(c.ihl_words) * 4;
    const std::uint8_t* opt = p.data() + ihl + 8 + 240;
    const std::size_t n = p.size() - ihl - 248;
    for (std::size_t i = 0; i < n && opt[i] != 255;) {
      EXPECT_NE(opt[i], 3) << "router option left at " << i;
      // A pad is a single byte without a length; other options span their code, length and data.
      i += opt[i] == 0 ? 1 : 2 + opt[i + 1];
    }
    // The packet started with a zero checksum, so this sum shows that the checksum was filled in
    // after the edit, also for rows that return no router.
    EXPECT_EQ(udp_sum_ok(p, ihl), 0xFFFF);
  }
}

TEST(DhcpRouter, truncated_or_other_packets_are_left_alone) {
  auto p = dhcp_reply({53, 1, 5, 3, 4, 10, 8, 0, 1, 255});
  // Nothing at all, one byte short of an IP header, and one byte short of the end of the cookie.
  for (std::size_t len : {std::size_t{0}, std::size_t{19}, std::size_t{20 + 8 + 239}}) {
    auto q = p;
    EXPECT_EQ(dhcp_extract_router(q.data(), len), 0u);
    EXPECT_EQ(q, p);
  }
  auto q = p;
  q[20 + 3] = 67;   // to port 67: a request, not a reply
  EXPECT_EQ(dhcp_extract_router(q.data(), q.size()), 0u);
  // An option whose length runs past the end stops the scan.
  auto r = dhcp_reply({53, 1, 5, 3, 200, 10, 8});
  EXPECT_EQ(dhcp_extract_router(r.data(), r.size()), 0u);
}

}  // namespace
}  // namespace kelmar
