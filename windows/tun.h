// The virtual network adapter: finding the driver's adapters in the registry, opening
// one, checking and configuring the driver (version, MTU, point-to-point or subnet
// emulation, media state), and reading and writing whole packets through overlapped
// file I/O. The address configuration steps are called at fixed points (adapter_hooks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/error.h"
#include "host/types.h"
#include "config/adapter_opts.h"

namespace kelmar {

// The point-to-point emulation's netmask.
inline constexpr std::uint32_t ADAPTER_P2P_NETMASK = 0xFFFFFFFCu;  // 255.255.255.252
inline constexpr int VANTETH_MIN_MAJOR = 9;
inline constexpr int VANTETH_MIN_MINOR = 9;

// States of an adapter I/O record.
enum : int { ADAPTER_IO_IDLE = 0, ADAPTER_IO_QUEUED = 1, ADAPTER_IO_IMMEDIATE = 2 };

// One overlapped read or write on the adapter device.
struct adapter_io {
  host::Overlapped ov;          // ov.event: manual reset, signalled exactly when a result waits
  int state = ADAPTER_IO_IDLE;
  std::uint32_t status = 0;     // error of an immediate return
  buffer buf_init{};            // owned, sized for adapter packets
  buffer buf{};                 // working view into buf_init
};

struct virt_adapter {
  int type = ADAPTER_DEV_UNDEF;
  int topology = ADAPTER_TOP_UNDEF;

  bool ifconfig_ready = false;           // IPv4 addresses parsed
  bool did_ifconfig_ipv6_setup = false;  // IPv6 addresses parsed
  bool ifconfig_done = false;            // addresses applied
  bool ipv6 = false;                     // IPv6 carried in the tunnel

  adapter_opts opts;

  std::string actual_name;   // connection name, else GUID; "null" for the null device
  std::string guid;          // of the opened adapter

  // Host order.
  std::uint32_t local = 0;
  std::uint32_t remote_netmask = 0;
  std::uint32_t broadcast = 0;

  std::uint8_t local_ipv6[16] = {};
  std::uint8_t remote_ipv6[16] = {};
  int netbits_ipv6 = 0;

  host::Handle hand;         // invalid = not open
  adapter_io reads;
  adapter_io writes;
  bool io_ready = false;     // records set up by adapter_post_init

  bool ipapi_ctx_set = false;
  std::uint32_t ipapi_context = 0;
  std::uint32_t ipapi_instance = 0;

  std::uint32_t adapter_netmask = 0;
  int adapter_index = -1;
  int standby_iter = 0;
  unsigned rwflags_debug = 0;
  int post_open_mtu = 0;     // MTU reported by the driver, 0 = none
};

// Address export and resolution are supplied by the caller.
using adapter_env_fn = void (*)(void* arg, const char* name, const char* value);
// Resolve text to an IPv4 address (host order); `names` allows host name lookup.
// Must not return on failure (fatal), or return false to get the default fatal message.
using adapter_resolve_fn = bool (*)(void* arg, const char* text, bool names, std::uint32_t* out);

struct tun_init_params {
  const char* dev = nullptr;
  const char* dev_type = nullptr;
  int topology = ADAPTER_TOP_NET30;
  const char* ifconfig_local = nullptr;
  const char* ifconfig_remote_netmask = nullptr;
  const char* ifconfig_ipv6_local = nullptr;
  int ifconfig_ipv6_netbits = 0;
  const char* ifconfig_ipv6_remote = nullptr;
  std::uint32_t link_local_public = 0;    // host order, 0 = none
  std::uint32_t link_remote_public = 0;
  bool strict_warnings = true;            // off with --ifconfig-nowarn
  bool tun_ipv6 = false;
  adapter_env_fn env = nullptr;           // null: nothing exported
  void* env_arg = nullptr;
  adapter_resolve_fn resolve = nullptr;   // null: numeric dotted quads only
  void* resolve_arg = nullptr;
};

// The address steps of the adapter setup that run while it is opened and closed. Any
// member may be null (the step does nothing).
struct adapter_hooks {
  void (*ifconfig_pre_open)(virt_adapter* tt) = nullptr;       // after the MTU query
  void (*dhcp_masq_configure)(virt_adapter* tt) = nullptr;     // before media connect
  void (*ifconfig_post_open)(virt_adapter* tt) = nullptr;      // after media connect
  void (*ipv6_address_remove)(virt_adapter* tt) = nullptr;     // close step 1
  bool (*ipapi_delete)(virt_adapter* tt, std::uint32_t* status) = nullptr;  // close step 2
  void (*dhcp_lease_release)(virt_adapter* tt) = nullptr;      // close step 3
  // System interface index of an adapter GUID, or -1.
  int (*adapter_index_of_guid)(const char* guid) = nullptr;
};
void adapter_set_hooks(const adapter_hooks* hooks);   // copied; null restores none

// ---- types ------------------------------------------------------------------------
// Point-to-point: tun with a topology other than subnet. Fatal for other types.
bool adapter_is_p2p_type(int type, int topology);
bool adapter_is_p2p(const virt_adapter* tt);

// ---- life cycle ---------------------------------------------------------------------
virt_adapter* init_tun(const tun_init_params& p);
// Copy the settings block and create the I/O records: buffers of `buffer_size` bytes
// after `headroom` bytes kept free in front (for headers added on the way out).
void adapter_post_init(virt_adapter* tt, int buffer_size, int headroom, const adapter_opts& opts);
void open_tun(const char* dev, const char* dev_type, const char* dev_node, virt_adapter* tt);
void adapter_close(virt_adapter* tt);   // frees tt
bool adapter_defined(const virt_adapter* tt);   // open device

// ---- I/O ------------------------------------------------------------------------------
// Queue a read of `maxsize` bytes (0: the whole buffer) when none is outstanding;
// returns the record state.
int adapter_queue_read(virt_adapter* tt, int maxsize);
// Collect the finished read: *buf takes the packet; byte count or -1 (last error set:
// 996 still incomplete, 995 cancelled, 2 adapter stopped, 1 nothing queued).
int adapter_read(virt_adapter* tt, buffer* buf);
// Queue a write of a private copy: buf->len, or -1 with the previous write's error.
int adapter_write(virt_adapter* tt, buffer* buf);
// The event pair to register (read event, write event). With want_read a read is
// queued first so an idle adapter always has one in flight. False when not open.
bool adapter_event_pair(virt_adapter* tt, bool want_read, host::Handle pair[2]);

// ---- driver queries ------------------------------------------------------------------
const char* adapter_driver_info(virt_adapter* tt, arena* a);      // null when none
const char* adapter_driver_info_cb(void* tt, arena* a);           // for status_context
void adapter_drain_log(virt_adapter* tt);

// ---- registry ---------------------------------------------------------------------------
struct adapter_connection {
  std::string name;   // connection name (UTF-8)
  std::string guid;
};
std::vector<std::string> adapter_list_read();                  // GUIDs, fatal on errors
std::vector<adapter_connection> adapter_connections_read();    // fatal on errors
// By --dev-node (GUID or connection name); false when none. *display: name to show.
bool adapter_find_by_name(const std::vector<std::string>& adapters,
                          const std::vector<adapter_connection>& conns, const char* name,
                          std::string* guid, std::string* display);
bool adapter_find_by_position(const std::vector<std::string>& adapters,
                              const std::vector<adapter_connection>& conns, size_t n,
                              std::string* guid, std::string* display);
std::string adapter_device_path(const std::string& guid);
// The adapter name for the netsh step: the dev-node's connection name (or GUID); without
// a dev-node the only adapter's; "NULL" when several or none match.
std::string netsh_adapter_name(const char* dev_node);
std::string adapter_guess_name(const char* dev, const char* dev_type, const char* dev_node);

// ---- the options that print and exit, and the checks -----------------------------------
void adapter_list_print(msg_flags level, msg_flags warn_level);
void adapter_allow_nonadmin(const char* dev_node);
std::string valid_subnets_text();
void show_valid_subnets();   // to standard output
// The point-to-point endpoint rule: null when the pair is usable, else the reason text.
const char* adapter_p2p_endpoint_problem(std::uint32_t local, std::uint32_t remote);
void adapter_check_p2p_endpoints(std::uint32_t local, std::uint32_t remote);   // fatal
// Consistency string of the addresses for one side ("" when unset or disabled).
std::string adapter_options_string(const virt_adapter* tt, bool remote, bool disable);

}  // namespace kelmar
