// Routes: the --route and --redirect-gateway options turned into IPv4 routes, added to the
// system's forwarding table through the IP helper when the tunnel comes up and removed
// in reverse order when it goes down; the default-gateway discovery and the local test.
#pragma once

#include <cstdint>
#include <vector>

#include "config/options.h"
#include "windows/tun.h"

namespace kelmar {

struct env_set;

// gw_info flags.
inline constexpr unsigned GW_ADDR = 0x01, GW_NETMASK = 0x02, GW_HWADDR = 0x04, GW_IFACE = 0x08;

struct gw_info {
  unsigned flags = 0;
  std::uint32_t index = 0;
  std::uint8_t hwaddr[6] = {};
  std::uint32_t gateway = 0;   // host order
  std::uint32_t netmask = 0;
};

// route_entry flags.
inline constexpr unsigned RT_DEFINED = 0x01, RT_ADDED = 0x02, RT_METRIC_DEFINED = 0x04;

struct route_entry {
  unsigned flags = 0;
  std::uint32_t network = 0, netmask = 0, gateway = 0;   // host order
  int metric = 0;
};

// route_set state flags and special-address bits.
inline constexpr unsigned RL_DID_REDIRECT_DEFAULT_GATEWAY = 0x1, RL_DID_LOCAL = 0x2, RL_ROUTES_ADDED = 0x4;
inline constexpr unsigned RTSA_VPN_GATEWAY = 0x1, RTSA_REMOTE_HOST = 0x2, RTSA_DEFAULT_METRIC = 0x4;
inline constexpr int ROUTE_LOCAL_NO = 1, ROUTE_LOCAL_YES = 2;
inline constexpr int ROUTE_BYPASS_MAX = 8;

// Method flags of adding and deleting.
inline constexpr unsigned ROUTE_METHOD_ADAPTIVE = 0, ROUTE_METHOD_IPAPI = 1, ROUTE_METHOD_EXE = 2,
                          ROUTE_METHOD_MASK = 3, ROUTE_DELETE_FIRST = 0x4, ROUTE_REF_GW = 0x8;

struct route6_entry {
  bool defined = false;
  std::uint8_t network[16] = {};
  int bits = 0;
  std::uint8_t gateway[16] = {};
  int metric = -1;
};

struct route_set {
  unsigned iflags = 0;
  unsigned flags = 0;              // redirect flags of the option list
  unsigned spec_flags = 0;
  std::uint32_t vpn_gateway = 0, remote_host = 0;
  int default_metric = 0;
  int remote_host_local = 0;
  std::vector<std::uint32_t> bypass;
  gw_info gw;
  int capacity = 0;
  std::vector<route_entry> routes;
  // IPv6: added through netsh on the adapter.
  std::vector<route6_entry> routes6;
  bool routes6_added = false;
};

// The IPv6 routes of --route-ipv6, with the --ifconfig-ipv6 remote address as default
// gateway and the default metric (-1: none); false when one failed.
bool route6_set_build(route_set* rs, const route_ipv6_option_list* opt, const char* default_gateway,
                      int default_metric);

void gateway_discover(gw_info* gw);
int route_test_local(std::uint32_t addr);
// True when word is special (vpn_gateway, net_gateway, remote_host); *ok false when its
// address is missing.
bool route_special_word(const route_set& rs, const char* word, std::uint32_t* out, bool* ok);
// remote_host: host order, 0xFFFFFFFF not IPv4, 0 none.
bool route_set_build(route_set* rs, const route_option_list* opt, int capacity, const char* vpn_gateway,
                     int default_metric, std::uint32_t remote_host, env_set* es);
void routes_add(route_set* rs, const virt_adapter* tt, unsigned flags, env_set* es);
void routes_delete(route_set* rs, const virt_adapter* tt, unsigned flags, env_set* es);
void routes_env_export(env_set* es, const route_set& rs);
// Two routes covering a subnet in halves (block-local): network and network + half.
void route_split_subnet(std::uint32_t addr, std::uint32_t netmask, route_entry out[2]);
// A VPN gateway learned from a DHCP reply: recorded and exported.
void route_add_vpn_gateway(route_set* rs, env_set* es, std::uint32_t addr);
// True when the adapter is up and every route gateway lies in some adapter's subnet.
bool routes_test(const route_set* rs, const virt_adapter* tt);
// "SYSTEM ROUTING TABLE" and one line per route of the system's table.
void route_table_print(msg_flags level);

}  // namespace kelmar
