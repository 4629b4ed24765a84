// rtnetlink requests of the Linux stand-ins (IP helper, driver DHCP client, system
// programs): addresses, routes and neighbour entries of the current network namespace.
// Results are 0 or a negative errno.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace host {

// The TCP/IP state of an interface shared by the daemon, its child processes and the
// system programs (<root>/system32/config/tcpip/if-<interface>.ini, "name=value" lines):
// dhcp (0/1), lease, lease_seconds, dhcp_server, leased, dns, wins.
std::map<std::string, std::string> tcpip_state_read(const std::string& ifname);
void tcpip_state_write(const std::string& ifname, const std::map<std::string, std::string>& kv);

}  // namespace host

namespace host::nl {

struct addr_entry {
  unsigned ifindex = 0;
  int family = 0;            // AF_INET or AF_INET6
  std::uint8_t addr[16] = {};
  int prefix = 0;
};

struct route_entry {
  std::uint32_t dst = 0;     // IPv4, host order
  int prefix = 0;
  std::uint32_t gw = 0;      // 0: on-link
  unsigned ifindex = 0;
  std::uint32_t metric = 0;
  int protocol = 0;          // RTPROT_*
};

// IPv4 and IPv6: addr is 4 or 16 bytes in network order.
int addr_add(unsigned ifindex, int family, const void* addr, int prefix, bool replace);
int addr_del(unsigned ifindex, int family, const void* addr, int prefix);
int addr_dump(std::vector<addr_entry>* out);
// IPv4 main-table unicast routes; dst and gw in host order.
int route4_add(std::uint32_t dst, int prefix, std::uint32_t gw, unsigned ifindex, std::uint32_t metric);
int route4_del(std::uint32_t dst, int prefix, std::uint32_t gw, unsigned ifindex, std::uint32_t metric);
int route4_dump(std::vector<route_entry>* out);
// IPv6 route through a next hop (or on-link when gw is null).
int route6_change(bool add, const std::uint8_t dst[16], int prefix, const std::uint8_t* gw, unsigned ifindex,
                  std::uint32_t metric);
int neigh_flush(unsigned ifindex);

// Prefix length of a contiguous netmask (host order); -1 when not contiguous.
int mask_to_prefix(std::uint32_t mask);

}  // namespace host::nl
