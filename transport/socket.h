// The link to the peer: one UDP socket or one TCP connection carrying the tunnel's
// packets. Protocol table, the 28-byte address record and its text forms, host name
// resolution with retry, the two-step open (create and bind, then connect, listen or
// accept), the source-address checks ("float"), and the overlapped packet I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "core/buffer.h"
#include "core/env_set.h"
#include "core/event.h"
#include "core/sig.h"
#include "datachannel/mtu.h"
#include "host/types.h"
#include "transport/socket_addr.h"
#include "transport/stream.h"

namespace kelmar {

struct plugin_group;      // loaded plugins (owned elsewhere)
struct http_proxy_info;   // HTTP proxy settings
struct socks_proxy_info;  // SOCKS proxy settings
struct obfs_state;        // link obfuscation

// Program-wide link byte totals: kept by the forwarding loop, read by the console's
// byte count and load statistics.
extern std::uint64_t link_read_bytes_global;
extern std::uint64_t link_write_bytes_global;

// The hint line after a failed bind of local (port in use, a low port without the
// capability, an address no interface has); port_option names the option that sets the port.
void link_bind_hint(host::u32 err, const net_addr& local, const char* port_option);

// ---- resolution --------------------------------------------------------------------

inline constexpr unsigned RESOLVE_NAMES = 0x001;
inline constexpr unsigned RESOLVE_FATAL = 0x002;
inline constexpr unsigned RESOLVE_HOST_ORDER = 0x004;
inline constexpr unsigned RESOLVE_MENTION_RETRY = 0x008;
inline constexpr unsigned RESOLVE_FATAL_ON_SIGNAL = 0x010;
inline constexpr unsigned RESOLVE_WARN_ON_SIGNAL = 0x020;
inline constexpr unsigned RESOLVE_TO_CLIENT = 0x040;
inline constexpr unsigned RESOLVE_TRY_ONCE = 0x080;
inline constexpr unsigned RESOLVE_UPDATE_STATE = 0x100;
inline constexpr unsigned RESOLVE_RANDOMIZE = 0x200;

inline constexpr int RESOLV_RETRY_INFINITE = 1000000000;

// 0 with at least one result, or the lookup error (no result on a signal either).
int resolve_host(unsigned flags, const char* host, int retry_seconds, signal_record* sr, int family,
                 std::vector<net_addr>* out);
std::uint32_t resolve_ipv4(unsigned flags, const char* host, int retry_seconds, bool* succeeded,
                           signal_record* sr);
int guess_family(int proto, const char* host);

// ---- hooks into the rest of the program ----------------------------------------------

// The link calls these for what other modules own; any hook may be null.
struct link_hooks {
  // Wait that services the management console; null: a plain sleep.
  void (*sleep)(int seconds, signal_record* sr) = nullptr;
  // Looks for a signal from outside the program (console keys, exit event).
  void (*poll_signal)(signal_record* sr) = nullptr;
  // Management state reports ("RESOLVE", "TCP_CONNECT") and client echo.
  void (*mgmt_state)(const char* state) = nullptr;
  void (*mgmt_echo)(const char* text) = nullptr;
  // The ipchange plugin event: -1 when no plugin handles it, 0 success, else failure.
  int (*plugin_ipchange)(plugin_group* plugins, const char* a1, const char* a2, env_set* env) = nullptr;
  // Runs the --ipchange command with two extra arguments; false on failure.
  bool (*run_ipchange)(const char* command, const char* a1, const char* a2, env_set* env) = nullptr;
  // Proxy handshakes on a connected socket; false on failure. retry asks to reconnect.
  bool (*http_proxy_connect)(http_proxy_info* p, int sd, const char* host, int port, buffer* lookahead,
                             bool* retry, signal_record* sr) = nullptr;
  bool (*socks_connect)(socks_proxy_info* p, int sd, const char* host, int port,
                        signal_record* sr) = nullptr;
  bool (*socks_udp_associate)(socks_proxy_info* p, int ctrl_sd, net_addr* relay,
                              signal_record* sr) = nullptr;
  const char* (*http_proxy_host)(const http_proxy_info* p, int* port) = nullptr;
  const char* (*socks_proxy_host)(const socks_proxy_info* p, int* port) = nullptr;
};
void link_set_hooks(const link_hooks& h);
const link_hooks& link_get_hooks();

// ---- the link ------------------------------------------------------------------------

enum link_mode_t : int { LINK_MODE_DIRECT = 0, LINK_MODE_LISTEN = 1, LINK_MODE_ACCEPT = 2 };

struct link_info {
  link_endpoints* lsa = nullptr;
  bool established = false;
  const char* ipchange_command = nullptr;
  plugin_group* plugins = nullptr;
  bool float_ = false;
  int proto = PROTO_NONE;
  bool pmtu_flag = false;
};

// Everything link_open needs (the option code fills it in).
struct link_settings {
  bool multi_profiles = false;
  const char* local_host = nullptr;
  int local_port = 0;
  const char* remote_host = nullptr;
  int remote_port = 0;
  int proto = PROTO_UDPv4;
  int mode = LINK_MODE_DIRECT;
  struct link_conn* accept_from = nullptr;   // LINK_MODE_ACCEPT: the listener
  http_proxy_info* http_proxy = nullptr;
  socks_proxy_info* socks_proxy = nullptr;
  bool bind_local = true;
  bool float_ = false;
  int inetd = INETD_NONE;
  int inetd_socket = -1;                     // the inherited socket (inetd)
  const char* ipchange_command = nullptr;
  plugin_group* plugins = nullptr;
  int resolve_retry_seconds = RESOLV_RETRY_INFINITE;
  int connect_retry_seconds = 5;
  int connect_timeout = 10;
  int connect_retry_max = 0;
  int mtu_discover_type = -1;
  int rcvbuf = 0;
  int sndbuf = 0;
  int mark = 0;                              // not used on this platform
  unsigned socket_flags = 0;
  obfs_state* obfs = nullptr;                // link obfuscation, null when off
};

struct link_conn {
  link_info info;
  int sd = -1;
  int ctrl_sd = -1;
  overlapped_io reads;
  overlapped_io writes;
  handle_pair rw_handle;        // (read event, write event) for the event set
  socket_event listen_handle;   // "accept" events of a TCP server listener
  unsigned rwflags_debug = 0;

  bool multi_profiles = false;
  const char* remote_host = nullptr;
  int remote_port = 0;
  const char* local_host = nullptr;
  int local_port = 0;
  bool bind_local = false;
  int inetd = INETD_NONE;
  int mode = LINK_MODE_DIRECT;
  int resolve_retry_seconds = 0;
  int connect_retry_seconds = 0;
  int connect_timeout = 0;
  int connect_retry_max = 0;
  int mtu_discover_type = -1;
  int rcvbuf = 0;
  int sndbuf = 0;
  int mtu = 0;
  bool remote_resolved = false;
  unsigned socket_flags = 0;

  tcp_framer framer;
  buffer stream_spare;
  bool peer_closed = false;

  http_proxy_info* http_proxy = nullptr;
  socks_proxy_info* socks_proxy = nullptr;
  net_addr socks_relay;
  const char* proxy_dest_host = nullptr;
  int proxy_dest_port = 0;

  std::uint8_t ptos = 0;
  bool ptos_defined = false;

  obfs_state* obfs = nullptr;
  bool io_ready = false;   // the I/O records exist (after link_connect)
};

link_conn* link_new();
// Step one: store the settings, create and bind the socket, resolve the remote once.
void link_open(link_conn* ls, const link_settings& s, link_endpoints* lsa);
// Step two: size the buffers, connect / listen / accept, log the addresses.
void link_connect(link_conn* ls, const frame_layout& frame, signal_record* sr);
void link_close(link_conn* ls);

// Packet I/O. link_read returns the byte count (0: nothing yet, -1: error with the
// system error set); from receives the source. link_write returns the length handed
// to the send, or -1 with the previous send's error.
int link_read(link_conn* ls, buffer* buf, net_addr* from);
int link_write(link_conn* ls, buffer* buf, const net_addr* to);

// Before a wait: queues a receive when reading is wanted and returns the flags
// (EVENT_READ, EVENT_WRITE) to register for rw_handle. Reading is dropped when a
// whole TCP packet already waits in the residual bytes (then link_has_buffered_packet
// is true and link_read delivers it without a wait).
unsigned link_event_prepare(link_conn* ls, unsigned rwflags);
// The same, registering rw_handle in the event set. With `persistent` the set is
// only changed when the flags differ from *persistent (which is updated).
void link_event_set(link_conn* ls, wait_set* ws, unsigned rwflags, void* arg, unsigned* persistent);
bool link_has_buffered_packet(const link_conn* ls);
// TCP server listener: the event signalled when a connection waits (created once).
host::Handle link_accept_event(link_conn* ls);

void link_update_buffers(link_conn* ls, int rcvbuf, int sndbuf);
void link_update_flags(link_conn* ls, unsigned socket_flags);
bool link_reset_detected(const link_conn* ls, int status);

// Connect with a time-out in seconds (signal-aware): 0 or the system error.
int socket_connect_timeout(int sd, const net_addr& remote, int timeout_seconds, signal_record* sr);
// Accepts one connection into *peer; -1 on failure (logged).
int socket_accept(int sd, net_addr* peer, bool nowait);

bool link_check_source(const buffer& buf, const link_info& info, const net_addr& from);
void link_reject_source(buffer* buf, const link_info& info, const net_addr& from);
void link_set_peer(const buffer* buf, link_info* info, const net_addr& from, const char* common_name,
                   env_set* env);
const net_addr* link_get_peer(buffer* buf, const link_info& info);
std::uint32_t link_current_remote_ipv4(const link_conn* ls);
void link_copy_tos(link_conn* ls, const buffer& ipv4_packet);

}  // namespace kelmar
