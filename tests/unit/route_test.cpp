/*
 * Exercises route building and installation against an in-memory IP helper, so that no real
 * routing table is touched. Fixture installs the fake host, and gateway_discover and
 * route_test_local then read its fixed tables. The later tests follow one path: options turns
 * words into a list, route_set_build resolves them into a route_set, and routes_add and
 * routes_delete act on that set. Results are judged from the built entries or from the text of the
 * recorded calls, whose order matters. A route_set is often reused across builds, which also
 * checks that nothing stale survives.
 */
#include "windows/route.h"

#include <gtest/gtest.h>

#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "host/fake/fake_system.h"

namespace kelmar {
namespace {

// Puts the first octet in the top byte, so ip(192, 168, 7, 1) is 0xC0A80701 and shows up as
// c0a80701 in the recorded calls.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The system's tables as the IP helper reports them; route changes are recorded.
struct TableIpHelper : host::IpHelper {
  std::vector<ip_row> ips;
  std::vector<route_row> table;
  std::vector<std::string> calls;
  host::u32 index_of(const std::string&, host::u32*) override { return 2; }
  // Index 0 selects the rows of every interface. Rows are appended to out, whereas routes and
  // adapters replace its content.
  host::u32 ip_list(host::u32 index, std::vector<ip_row>* out) override {
    for (const auto& r : ips)
      if (index == 0 || r.index == index) out->push_back(r);
    return 0;
  }
  host::u32 routes(std::vector<route_row>* out) override {
    *out = table;
    return 0;
  }
  std::vector<adapter_row> adapter_rows;
  host::u32 adapters(std::vector<adapter_row>* out) override {
    *out = adapter_rows;
    return 0;
  }
  // Addresses are printed as eight hex digits and the metric comes last, which lets delete_route
  // cut it off.
  static std::string text(const char* verb, const route_row& r) {
    char b[128];
    std::snprintf(b, sizeof b, "%s %08x/%08x via %08x if %u m %u", verb, r.dest, r.mask, r.next_hop, r.if_index,
                  r.metric);
    return b;
  }
  // Only the call is recorded; table stays as it was, so a later gateway lookup still sees the
  // original routes.
  host::u32 add_route(const route_row& r) override {
    calls.push_back(text("add", r));
    return 0;
  }
  // Cutting at " m " keeps the metric out of the expected text for deletions, so the tests don't
  // pin its value there.
  host::u32 delete_route(const route_row& r) override {
    calls.push_back(text("del", r).substr(0, text("del", r).find(" m ")));
    return 0;
  }
};

// A LAN 192.168.7.0/24 on interface 5 with its default route via .1 (and a worse one via
// interface 6), the tunnel adapter 10.8.0.1/30 on interface 9.
struct Fixture {
  // sys has to be declared before hs, which is given its address on construction.
  host::FakeSystem sys;
  host::ScopedHost hs{&sys};
  TableIpHelper iph;
  virt_adapter tt;
  Fixture() {
    hs.host.iph = &iph;
    iph.ips = {{ip(192, 168, 7, 20), ip(255, 255, 255, 0), 1, 5},
               {ip(10, 8, 0, 1), ip(255, 255, 255, 252), 2, 9},
               {ip(172, 16, 0, 2), ip(255, 255, 0, 0), 3, 6}};
    // The worse default route (metric 20) comes first, so code that simply took the first default
    // row would pick interface 6 and fail.
    iph.table = {{0, 0, ip(172, 16, 0, 1), 6, 20, 3},
                 {0, 0, ip(192, 168, 7, 1), 5, 10, 3},
                 {ip(192, 168, 7, 0), ip(255, 255, 255, 0), 0, 5, 0, 2}};
    tt.adapter_index = 9;
  }
};

// Each row becomes a null-terminated word array starting with "route", as a parsed option line
// would look. The rows are taken by value because they are modified here; the words are string
// literals, so they outlive the vectors.
route_option_list* options(arena* a, std::vector<std::vector<const char*>> routes, unsigned flags = 0) {
  // The list is constructed in arena memory, so the tests never delete it and it must not be used
  // after arena_free.
  auto* l = new (arena_alloc(sizeof(route_option_list), true, a)) route_option_list();
  l->capacity = 100;
  l->flags = flags;
  for (auto& r : routes) {
    r.insert(r.begin(), "route");
    r.push_back(nullptr);
    route_option_add(l, r.data(), a);
  }
  return l;
}

TEST(Route, gateway_discovery_takes_the_lowest_metric_default_route) {
  Fixture f;
  gw_info gw;
  gateway_discover(&gw);
  EXPECT_EQ(gw.flags & (GW_ADDR | GW_NETMASK | GW_IFACE), GW_ADDR | GW_NETMASK | GW_IFACE);
  EXPECT_EQ(gw.gateway, ip(192, 168, 7, 1));
  EXPECT_EQ(gw.netmask, ip(255, 255, 255, 0));
  EXPECT_EQ(gw.index, 5u);
  // gw still holds the flags of the first lookup, so the zero expected below shows that discovery
  // resets them when no default route exists.
  f.iph.table.clear();
  gateway_discover(&gw);
  EXPECT_EQ(gw.flags, 0u);
}

TEST(Route, gateway_interface_hardware_address_and_the_dhcp_server_bypass) {
  Fixture f;
  host::IpHelper::adapter_row lan, other;
  lan.index = 5;
  lan.mac_len = 6;
  const std::uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  std::memcpy(lan.mac, mac, 6);
  lan.dhcp = true;
  lan.dhcp_server = ip(172, 31, 0, 5);
  other.index = 6;
  other.dhcp = true;
  other.dhcp_server = ip(172, 31, 0, 6);
  // lan is put second on purpose: a match on the first DHCP adapter would give 172.31.0.6. The
  // later change to adapter_rows[1] relies on this order.
  f.iph.adapter_rows = {other, lan};
  gw_info gw;
  gateway_discover(&gw);
  ASSERT_TRUE(gw.flags & GW_HWADDR);
  EXPECT_EQ(0, std::memcmp(gw.hwaddr, mac, 6));

  arena a = arena_new();
  route_set rs;
  // Only the default interface's DHCP server is bypassed, and only with bypass-dhcp.
  for (unsigned flags : {0u, unsigned{RG_BYPASS_DHCP}}) {
    auto* l = options(&a, {}, RG_ENABLE | RG_REROUTE_GW | RG_DEF1 | flags);
    ASSERT_TRUE(route_set_build(&rs, l, 100, "10.8.0.2", 0, ip(198, 51, 100, 4), nullptr));
    const std::vector<std::uint32_t> want =
        flags ? std::vector<std::uint32_t>{ip(172, 31, 0, 5)} : std::vector<std::uint32_t>{};
    EXPECT_EQ(rs.bypass, want) << flags;
  }
  f.iph.adapter_rows[1].dhcp = false;   // DHCP off on the default interface: nothing to keep
  ASSERT_TRUE(route_set_build(&rs, options(&a, {}, RG_ENABLE | RG_REROUTE_GW | RG_DEF1 | RG_BYPASS_DHCP), 100,
                              "10.8.0.2", 0, ip(198, 51, 100, 4), nullptr));
  EXPECT_TRUE(rs.bypass.empty());
  arena_free(&a);
}

TEST(Route, local_test_and_subnet_halves) {
  Fixture f;
  EXPECT_EQ(route_test_local(ip(192, 168, 7, 99)), ROUTE_LOCAL_YES);
  EXPECT_EQ(route_test_local(ip(192, 168, 8, 1)), ROUTE_LOCAL_NO);
  route_entry two[2];
  // The host part .1 is dropped first, then the /24 is split into two /25 networks starting at .0
  // and .128.
  route_split_subnet(ip(192, 168, 7, 1), ip(255, 255, 255, 0), two);
  EXPECT_EQ(two[0].network, ip(192, 168, 7, 0));
  EXPECT_EQ(two[1].network, ip(192, 168, 7, 128));
  EXPECT_EQ(two[0].netmask, ip(255, 255, 255, 128));
  EXPECT_EQ(two[1].netmask, ip(255, 255, 255, 128));
}

TEST(Route, build_fills_defaults_special_words_and_drops_beyond_capacity) {
  Fixture f;
  arena a = arena_new();
  env_set* es = env_set_new();
  route_set rs;
  // The rows cover a missing gateway, a missing netmask (taken as a single host), a row with its
  // own metric, and the words net_gateway, remote_host, vpn_gateway and default.
  auto* l = options(&a, {{"10.1.0.0", "255.255.0.0"},
                         {"10.2.0.5"},
                         {"10.3.0.0", "255.255.255.0", "net_gateway", "7"},
                         {"remote_host", "default", "vpn_gateway"}});
  ASSERT_TRUE(route_set_build(&rs, l, 100, "10.8.0.2", 3, ip(198, 51, 100, 4), es));
  ASSERT_EQ(rs.routes.size(), 4u);
  struct Want {
    std::uint32_t net, mask, gw;
    int metric;
  } want[] = {{ip(10, 1, 0, 0), ip(255, 255, 0, 0), ip(10, 8, 0, 2), 3},
              {ip(10, 2, 0, 5), 0xFFFFFFFFu, ip(10, 8, 0, 2), 3},
              {ip(10, 3, 0, 0), ip(255, 255, 255, 0), ip(192, 168, 7, 1), 7},
              {ip(198, 51, 100, 4), 0xFFFFFFFFu, ip(10, 8, 0, 2), 3}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rs.routes[i].network, want[i].net) << i;
    EXPECT_EQ(rs.routes[i].netmask, want[i].mask) << i;
    EXPECT_EQ(rs.routes[i].gateway, want[i].gw) << i;
    EXPECT_EQ(rs.routes[i].metric, want[i].metric) << i;
  }
  // Environment names count from 1, so route_network_3 belongs to routes[2].
  EXPECT_STREQ(env_set_get(es, "route_network_3"), "10.3.0.0");
  EXPECT_STREQ(env_set_get(es, "route_metric_3"), "7");
  EXPECT_STREQ(env_set_get(es, "route_net_gateway"), "192.168.7.1");
  EXPECT_STREQ(env_set_get(es, "route_vpn_gateway"), "10.8.0.2");

  // Capacity 2: the rest is dropped. No VPN gateway: a route without a gateway fails.
  ASSERT_TRUE(route_set_build(&rs, l, 2, "10.8.0.2", 0, ip(198, 51, 100, 4), nullptr));
  EXPECT_EQ(rs.routes.size(), 2u);
  // The first row has no gateway to fall back on and is left out, which makes the result false,
  // yet the second row is still built and becomes routes[0].
  EXPECT_FALSE(route_set_build(&rs, options(&a, {{"10.1.0.0", "255.255.0.0"}, {"10.4.0.0", "255.255.0.0", "10.8.0.2"}}),
                               100, nullptr, 0, 0, nullptr));
  ASSERT_EQ(rs.routes.size(), 1u);
  EXPECT_EQ(rs.routes[0].network, ip(10, 4, 0, 0));
  // A bad metric or netmask skips the route.
  EXPECT_FALSE(route_set_build(&rs, options(&a, {{"10.5.0.0", "255.0.255.0x", "10.8.0.2"}, {"10.6.0.0", "255.255.0.0", "10.8.0.2", "-1"}}),
                               100, nullptr, 0, 0, nullptr));
  // Both rows name a gateway, so only the trailing x in the netmask and the negative metric can be
  // the reason they were skipped.
  EXPECT_TRUE(rs.routes.empty());
  env_set_free(es);
  arena_free(&a);
}

TEST(Route, redirect_def1_adds_host_route_and_halves_then_removes_them_in_reverse) {
  Fixture f;
  arena a = arena_new();
  route_set rs;
  auto* l = options(&a, {{"10.9.0.0", "255.255.0.0"}}, RG_ENABLE | RG_REROUTE_GW | RG_DEF1);
  ASSERT_TRUE(route_set_build(&rs, l, 100, "10.8.0.2", 0, ip(198, 51, 100, 4), nullptr));
  // The server's host route goes in first so that tunnel traffic keeps using the old gateway. The
  // two /1 halves then win over the existing /0 route by being more specific, so that route
  // needn't be deleted.
  routes_add(&rs, &f.tt, ROUTE_METHOD_IPAPI, nullptr);
  const std::vector<std::string> added = {
      "add c6336404/ffffffff via c0a80701 if 5 m 1",    // the server, via the old gateway
      "add 00000000/80000000 via 0a080002 if 9 m 1",
      "add 80000000/80000000 via 0a080002 if 9 m 1",
      "add 0a090000/ffff0000 via 0a080002 if 9 m 1",
  };
  EXPECT_EQ(f.iph.calls, added);
  EXPECT_TRUE(rs.iflags & RL_DID_REDIRECT_DEFAULT_GATEWAY);
  f.iph.calls.clear();
  // The listed route is removed first, then the three redirect routes in the order in which they
  // were added.
  routes_delete(&rs, &f.tt, ROUTE_METHOD_IPAPI, nullptr);
  const std::vector<std::string> deleted = {
      "del 0a090000/ffff0000 via 0a080002 if 9",
      "del c6336404/ffffffff via c0a80701 if 5",
      "del 00000000/80000000 via 0a080002 if 9",
      "del 80000000/80000000 via 0a080002 if 9",
  };
  EXPECT_EQ(f.iph.calls, deleted);
  arena_free(&a);
}

TEST(Route, redirect_without_def1_replaces_and_restores_the_default_route) {
  Fixture f;
  arena a = arena_new();
  route_set rs;
  // The server is on the LAN (autolocal): no host route for it.
  auto* l = options(&a, {}, RG_ENABLE | RG_REROUTE_GW | RG_AUTO_LOCAL);
  ASSERT_TRUE(route_set_build(&rs, l, 100, "10.8.0.2", 0, ip(192, 168, 7, 50), nullptr));
  routes_add(&rs, &f.tt, ROUTE_METHOD_IPAPI, nullptr);
  routes_delete(&rs, &f.tt, ROUTE_METHOD_IPAPI, nullptr);
  // The first two calls come from routes_add, the last two from routes_delete. The other default
  // route, via interface 6, is left alone throughout.
  const std::vector<std::string> want = {
      "del 00000000/00000000 via c0a80701 if 5",
      "add 00000000/00000000 via 0a080002 if 9 m 1",
      "del 00000000/00000000 via 0a080002 if 9",
      "add 00000000/00000000 via c0a80701 if 5 m 1",
  };
  EXPECT_EQ(f.iph.calls, want);
  // Without a default gateway nothing is redirected.
  f.iph.table.clear();
  f.iph.calls.clear();
  ASSERT_TRUE(route_set_build(&rs, l, 100, "10.8.0.2", 0, ip(198, 51, 100, 4), nullptr));
  routes_add(&rs, &f.tt, ROUTE_METHOD_IPAPI, nullptr);
  EXPECT_TRUE(f.iph.calls.empty());
  EXPECT_FALSE(rs.iflags & RL_DID_REDIRECT_DEFAULT_GATEWAY);
  arena_free(&a);
}

TEST(Route, unreachable_gateway_adds_nothing) {
  Fixture f;
  arena a = arena_new();
  route_set rs;
  ASSERT_TRUE(route_set_build(&rs, options(&a, {{"10.9.0.0", "255.255.0.0", "203.0.113.1"}}), 100, nullptr, 0, 0,
                              nullptr));
  routes_add(&rs, &f.tt, ROUTE_METHOD_IPAPI, nullptr);
  EXPECT_TRUE(f.iph.calls.empty());
  EXPECT_FALSE(rs.routes[0].flags & RT_ADDED);
  arena_free(&a);
}

}  // namespace
}  // namespace kelmar
