// Settings of the virtual adapter as the options set them: the device type and
// topology, the address method, the DHCP masquerade parameters and the DHCP options
// the adapter driver hands out. Read by the option checks, the adapter module and its
// address setup.
#pragma once

#include <cstdint>
#include <string>

namespace kelmar {

// Device types.
enum : int { ADAPTER_DEV_UNDEF = 0, ADAPTER_DEV_NULL = 1, ADAPTER_DEV_TUN = 2, ADAPTER_DEV_TAP = 3 };
// Topologies (as the options store them).
enum : int { ADAPTER_TOP_UNDEF = 0, ADAPTER_TOP_NET30 = 1, ADAPTER_TOP_P2P = 2, ADAPTER_TOP_SUBNET = 3 };

// The device type of --dev / --dev-type: the type name when given, else the prefix
// of the device name; ADAPTER_DEV_UNDEF when neither names one.
int adapter_dev_type(const char* dev, const char* dev_type);
const char* adapter_dev_type_string(int type);       // "null", "tun", "tap", "[unknown-dev-type]"
const char* adapter_type_name(const char* dev, const char* dev_type);

// Address configuration methods (--ip-win32).
enum : int {
  IPW32_SET_MANUAL = 0,
  IPW32_SET_NETSH = 1,
  IPW32_SET_IPAPI = 2,
  IPW32_SET_DHCP_MASQ = 3,
  IPW32_SET_ADAPTIVE = 4,
  IPW32_SET_N = 5,
};

// Values of netbios_node_type that dhcp-option NBT accepts.
enum : int { NBT_B_NODE = 1, NBT_P_NODE = 2, NBT_M_NODE = 4, NBT_H_NODE = 8 };

inline constexpr int ADAPTER_MAX_SERVERS = 4;  // per DNS, WINS, NTP, NBDD list
inline constexpr int DHCP_LEASE_MIN_SECONDS = 30;

struct adapter_opts {
  bool ip_win32_defined = false;
  int ip_win32_type = IPW32_SET_DHCP_MASQ;

  bool dhcp_masq_custom_offset = false;
  int dhcp_masq_offset = 0;
  int dhcp_lease_time = 31536000;  // one year

  int tap_sleep = 0;  // seconds, 0..255

  bool dhcp_options = false;  // any DHCP option given
  std::string domain;         // empty: none
  std::string netbios_scope;  // empty: none
  int netbios_node_type = 0;  // 0 or 1, 2, 4, 8

  // IPv4 addresses in host order, each list with its count.
  std::uint32_t dns[ADAPTER_MAX_SERVERS] = {};
  int dns_len = 0;
  std::uint32_t wins[ADAPTER_MAX_SERVERS] = {};
  int wins_len = 0;
  std::uint32_t ntp[ADAPTER_MAX_SERVERS] = {};
  int ntp_len = 0;
  std::uint32_t nbdd[ADAPTER_MAX_SERVERS] = {};
  int nbdd_len = 0;

  bool disable_nbt = false;
  bool dhcp_renew = false;
  bool dhcp_pre_release = false;
  bool dhcp_release = false;
  bool register_dns = false;
};

// Names of the address methods in method order ("manual", "netsh", "ipapi",
// "dynamic", "adaptive"); nullptr outside 0..IPW32_SET_N-1.
inline const char* ipw32_method_name(int type) {
  static const char* const names[IPW32_SET_N] = {"manual", "netsh", "ipapi", "dynamic",
                                                 "adaptive"};
  return (type >= 0 && type < IPW32_SET_N) ? names[type] : nullptr;
}

}  // namespace kelmar
