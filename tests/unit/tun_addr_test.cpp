#include "windows/tun_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmar {
namespace {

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
    EXPECT_EQ(s[s.size() - 8], c.domain_len == 254 ? 'd' : 43);
  }
  // Overflow of the 256-byte buffer: a 250-byte domain leaves no room for all lists.
  adapter_opts o;
  o.domain.assign(250, 'x');
  o.dns_len = 4;
  std::vector<std::uint8_t> s;
  EXPECT_FALSE(dhcp_options_build(o, &s));
  EXPECT_LE(s.size(), 256u);
}

TEST(DhcpMasq, server_address_by_device_topology_and_offset) {
  struct Case {
    int type, topology;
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
    EXPECT_EQ(server, c.server);
  }
}

}  // namespace
}  // namespace kelmar
