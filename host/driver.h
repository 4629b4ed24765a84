// The virtual adapter driver stand-in and the read-only registry it is found through.
// Control codes and their buffer layouts are fixed by the driver's interface; the
// registry is what the driver's installer leaves behind (adapter class and network
// connection keys).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/types.h"

namespace host {

// Buffered device I/O control codes of device type 0x22, any access.
constexpr u32 vanteth_control_code(u32 function) { return (0x22u << 16) | (function << 2); }

enum : u32 {
  VANTETH_IOCTL_QUERY_VERSION = vanteth_control_code(2),       // out 12: major, minor, debug
  VANTETH_IOCTL_QUERY_MTU = vanteth_control_code(3),           // out 4
  VANTETH_IOCTL_QUERY_INFO = vanteth_control_code(4),          // out text (up to 256)
  VANTETH_IOCTL_SET_P2P = vanteth_control_code(5),             // in 8: local, remote (net order)
  VANTETH_IOCTL_SET_MEDIA_STATUS = vanteth_control_code(6),    // in 4: 1 = connected
  VANTETH_IOCTL_CONFIG_DHCP_MASQ = vanteth_control_code(7),    // in 16: ip, mask, server, lease
  VANTETH_IOCTL_READ_LOG_LINE = vanteth_control_code(8),       // out text (up to 1024)
  VANTETH_IOCTL_CONFIG_DHCP_SET_OPT = vanteth_control_code(9), // in: DHCP option bytes
  VANTETH_IOCTL_SET_TUN_SUBNET = vanteth_control_code(10),     // in 12: local, network, mask
};
static_assert(VANTETH_IOCTL_QUERY_VERSION == 0x220008);
static_assert(VANTETH_IOCTL_SET_TUN_SUBNET == 0x220028);

// Device path of an adapter: VANTETH_DEVICE_DIR, the GUID, VANTETH_DEVICE_SUFFIX.
inline constexpr char VANTETH_DEVICE_DIR[] = "\\\\.\\Global\\";
inline constexpr char VANTETH_DEVICE_SUFFIX[] = ".tap";
inline constexpr char VANTETH_COMPONENT_ID[] = "vntdrv1";

// Registry keys under HKEY_LOCAL_MACHINE.
inline constexpr char ADAPTER_CLASS_KEY[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr char NETWORK_CONNECTIONS_KEY[] =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

struct Driver {
  virtual ~Driver() = default;
  // Exclusive open of a device path; invalid handle + last error (2 unknown adapter,
  // 32 in use by another process).
  virtual Handle open(const std::string& device_path) = 0;
  // Buffered control: false + last error (1 unknown code, 87 buffer too small or bad value).
  virtual bool ioctl(Handle h, u32 code, const void* in, u32 in_len, void* out, u32 cap,
                     u32* got) = 0;
  // Overlapped reads and writes: 0 completed now (ov->bytes), -1 with last error 997
  // (queued; the event is set on completion) or another error.
  virtual int read_ov(Handle h, void* p, u32 n, Overlapped* ov) = 0;
  virtual int write_ov(Handle h, const void* p, u32 n, Overlapped* ov) = 0;
  // Result of a queued operation without waiting: false + 996 while incomplete.
  virtual bool ov_result(Handle h, Overlapped* ov, u32* bytes) = 0;
  virtual bool cancel_io(Handle h) = 0;     // queued operations complete with 995
  virtual bool close(Handle h) = 0;
  virtual bool allow_nonadmin(Handle h) = 0;
};

struct Registry {
  virtual ~Registry() = default;
  virtual u32 open(const std::string& hklm_path, int* key) = 0;           // 0 | 2
  virtual u32 subkey(int key, u32 index, std::string* name) = 0;          // 0 | 259 | 6
  // 0 | 2 value missing | 13 not a string value | 6 bad key
  virtual u32 string(int key, const std::string& value, std::string* utf8) = 0;
  virtual void close(int key) = 0;
};

// The IP helper interface. Every call returns 0 or a Windows status. Only the index
// look-up so far; the address and route calls come with the adapter addressing.
struct IpHelper {
  virtual ~IpHelper() = default;
  // Index of "\\DEVICE\\TCPIP_{GUID}": 0 | 2 no such adapter | 87 not that form.
  virtual u32 index_of(const std::string& tcpip_name, u32* index) = 0;
  // Addresses and masks in host order below. A temporary address on an interface: the
  // context names it for delete_ip. 87 for a non-contiguous mask, 5010 when it exists.
  virtual u32 add_ip(u32 addr, u32 mask, u32 index, u32* context, u32* instance) {
    (void)addr, (void)mask, (void)index, (void)context, (void)instance;
    return 50;
  }
  virtual u32 delete_ip(u32 context) { (void)context; return 50; }
  // The IPv4 addresses on an interface (index 0: on every interface), each with its
  // mask, context and interface.
  struct ip_row { u32 addr = 0, mask = 0, context = 0, index = 0; };
  virtual u32 ip_list(u32 index, std::vector<ip_row>* out) { (void)index, (void)out; return 50; }
  // The DNS servers an interface uses (IPv4, host order).
  virtual u32 dns_servers(u32 index, std::vector<u32>* out) { (void)index, (void)out; return 50; }
  // The system's DHCP client on an interface: release and renew the masqueraded lease;
  // dhcp_enabled reads the interface's setting.
  virtual u32 dhcp_release(u32 index) { (void)index; return 50; }
  virtual u32 dhcp_renew(u32 index) { (void)index; return 50; }
  virtual bool dhcp_enabled(u32 index) { (void)index; return true; }
  virtual u32 flush_arp(u32 index) { (void)index; return 50; }
  // The IPv4 forwarding table, and adding and deleting one of its routes (next hop 0
  // means on-link through the interface).
  struct route_row { u32 dest = 0, mask = 0, next_hop = 0, if_index = 0, metric = 0, proto = 0; };
  virtual u32 routes(std::vector<route_row>* out) { (void)out; return 50; }
  virtual u32 add_route(const route_row& r) { (void)r; return 50; }
  virtual u32 delete_route(const route_row& r) { (void)r; return 50; }
  // IPv6: an address (prefix 128) and a route through a next hop on an interface.
  virtual u32 add_ip6(const std::uint8_t addr[16], u32 index) { (void)addr, (void)index; return 50; }
  virtual u32 delete_ip6(const std::uint8_t addr[16], u32 index) { (void)addr, (void)index; return 50; }
  virtual u32 route6(bool add, const std::uint8_t dest[16], int bits, const std::uint8_t* next_hop, u32 index) {
    (void)add, (void)dest, (void)bits, (void)next_hop, (void)index;
    return 50;
  }
  // The adapter list: every interface but loopback, with its addresses, hardware address,
  // default gateways and what its DHCP lease, WINS and DNS settings say (0: not known).
  struct adapter_row {
    u32 index = 0;
    std::string description, guid;
    std::vector<ip_row> ips;
    std::uint8_t mac[8] = {};
    u32 mac_len = 0;
    std::vector<u32> gateways;
    bool dhcp = false;
    u32 dhcp_server = 0;
    std::int64_t lease_obtained = 0, lease_expires = 0;  // seconds since the epoch
    std::vector<u32> wins;
  };
  virtual u32 adapters(std::vector<adapter_row>* out) { (void)out; return 50; }
};

// The Linux stand-ins: the registry file <root>/system32/config/registry.ini, the
// driver over persistent TAP devices named by each adapter's HostInterface value, and
// the IP helper answering from the same map and the interfaces of the namespace.
Driver* linux_driver();
Registry* linux_registry();
IpHelper* linux_iphelper();

// A registry over INI text (sections "[HKLM\path]", lines "name=value"; a value written
// "type:..." with a type other than "sz" is not a string). Used by the fake and tools.
std::unique_ptr<Registry> registry_from_text(const std::string& ini_text);
// Location of the registry file inside a host root.
std::string registry_file(const std::string& root);
// The host root: SystemRoot when set, else default_host_root().
std::string host_root();

}  // namespace host
