// The tunnel context: everything one tunnel owns, in three lifetimes. The context
// itself lives for a configuration pass; carried_state survives soft restarts
// (SIGUSR1) as far as the persist options allow; instance_state is rebuilt by every
// instance set-up and torn down at its end.
#pragma once

#include <cstdint>

#include "core/env_set.h"
#include "config/options.h"
#include "control/ssl.h"
#include "core/buffer.h"
#include "core/event.h"
#include "core/otime.h"
#include "core/sig.h"
#include "core/status.h"
#include "datachannel/crypto.h"
#include "datachannel/mtu.h"
#include "datachannel/packet_id.h"
#include "tunnel/clinat.h"
#include "tunnel/shaper.h"
#include "windows/tun.h"

#include "datachannel/fragment.h"
#include "datachannel/lzo.h"
#include "transport/socket.h"
#include "transport/proxy.h"
#include "transport/socks.h"

namespace kelmar {

enum context_mode : int {
  mode_p2p = 0,
  mode_server_top = 1,
  mode_server_clone = 2,
  mode_child_udp = 3,
  mode_child_tcp = 4,
};

// close_flags of finish_context and the instance start.
inline constexpr unsigned CC_FREE_ARENA = 1;        // free the context arena afterwards
inline constexpr unsigned CC_USR1_TO_HUP = 2;       // a pending SIGUSR1 becomes SIGHUP
inline constexpr unsigned CC_HARD_USR1_TO_HUP = 4;  // ... only when it was hard
inline constexpr unsigned CC_NO_CLOSE = 8;          // do not tear the instance down

// Crypto set-up flags.
inline constexpr unsigned CF_LOAD_PERSISTED_PACKET_ID = 1;
inline constexpr unsigned CF_INIT_TLS_MULTI = 2;
inline constexpr unsigned CF_INIT_TLS_AUTH_STANDALONE = 4;

// Initialisation-completed flags.
inline constexpr unsigned ISC_ERRORS = 1;
inline constexpr unsigned ISC_SERVER = 2;

// Longest wait of a loop pass: one week.
inline constexpr int BIG_TIMEOUT = 604800;

// Created once, on the first pass.
struct startup_state {
  const char* pid_path = nullptr;
  int pid_fd = -1;
  bool uid_gid_specified = false;
  bool uid_gid_chroot_done = false;
};

// The per-instance working buffers, all of the frame's buffer size.
struct context_buffers {
  buffer aux;          // ping and option-consistency messages
  buffer encrypt;
  buffer decrypt;
  buffer compress;
  buffer decompress;
  buffer tls_out;      // the control packet the TLS layer hands out
};

struct carried_state {
  link_endpoints lsa;
  // Key schedule.
  cipher_spec spec;
  key_context_pair static_key;
  tls_context* tls_ctx = nullptr;      // TLS library context (control channel)
  key_context_pair tls_auth_key;
  pid_persist persist;
  virt_adapter* tuntap = nullptr;
  bool tuntap_owned = false;
  void* route_list = nullptr;
  void* route_ipv6_list = nullptr;
  status_sink* status_output = nullptr;
  bool status_output_owned = false;
  http_proxy_info* http_proxy = nullptr;
  bool http_proxy_owned = false;
  socks_proxy_info* socks_proxy = nullptr;
  bool socks_proxy_owned = false;
  void* pool_persist = nullptr;
  bool pool_persist_owned = false;
  md5_digest pulled_options_digest_save;
};

struct instance_state {
  arena gc;

  wait_set* event_set = nullptr;
  int event_set_max = 0;
  bool event_set_owned = false;
  unsigned event_set_status = 0;

  link_conn* link_socket = nullptr;
  bool link_socket_owned = false;
  link_info* link_socket_info = nullptr;
  link_conn* accept_from = nullptr;
  const net_addr* to_link_addr = nullptr;
  net_addr from;

  frame_layout frame;
  frag_state* fragment = nullptr;       // fragmentation context
  frame_layout frame_fragment;
  frame_layout frame_fragment_omit;
  frame_layout frame_initial;

  struct shaper shaper;

  std::uint64_t tun_read_bytes = 0;
  std::uint64_t tun_write_bytes = 0;
  std::uint64_t link_read_bytes = 0;
  std::uint64_t link_read_bytes_auth = 0;
  std::uint64_t link_write_bytes = 0;

  periodic_timer wait_for_connect;
  periodic_timer ping_send_interval;
  periodic_timer ping_rec_interval;
  periodic_timer inactivity_interval;
  std::int64_t inactivity_bytes = 0;

  const char* options_string_local = nullptr;
  const char* options_string_remote = nullptr;

  // Option-consistency messages.
  int occ_op = -1;
  int occ_n_tries = 0;
  int original_recv_size = 0;
  int max_recv_size_local = 0;
  int max_recv_size_remote = 0;
  int max_send_size_local = 0;
  int max_send_size_remote = 0;
  int occ_mtu_load_size = 0;
  int occ_mtu_load_n_tries = 0;
  periodic_timer occ_interval;
  periodic_timer occ_mtu_load_test_interval;

  tls_peer* tls_multi = nullptr;
  void* tls_auth_standalone = nullptr;
  tls_verify_settings tls_verify;      // what the certificate checks of this instance use
  frame_layout frame_tls_auth;         // tls-auth overhead and stream framing of control packets
  net_addr tls_to_link_addr;           // destination of the control packet in to_link
  service_interval tmp_int;
  int tls_exit_signal = SIGNAL_USR1;

  protection_options crypto_options;
  packet_id pid;
  periodic_timer packet_id_persist_interval;

  lzo_compress_workspace lzo;

  context_buffers* buffers = nullptr;
  bool buffers_owned = false;
  buffer buf;        // the current packet
  buffer to_tun;
  buffer to_link;

  bool ipv4_tun = false;
  bool log_rw = false;
  bool did_open_tun = false;

  periodic_timer route_wakeup;
  periodic_timer route_wakeup_expire;

  time_value timeval;
  std::int32_t coarse_timer_wakeup = 0;
  time_value timeout_random_component;
  std::int32_t update_timeout_random_component = 0;

  bool do_up_ran = false;

  exit_notify explicit_exit;

  env_set* es = nullptr;
  bool es_owned = false;
  bool fast_io = false;

  md5_digest pulled_options_digest;
  periodic_timer server_poll_interval;
  periodic_timer scheduled_exit;
  int scheduled_exit_signal = 0;

  int client_auth_state = 0;            // server children: not yet authorised when != 0

  // Push and pull: the client's request schedule and reply digest, the server's
  // per-client answer state and the addresses it pushes.
  periodic_timer push_request_interval;
  int n_sent_push_requests = 0;
  bool connect_pending = false;
  bool push_request_deferred = false;   // answered when the client-connect sequence ends
  std::int64_t sent_push_reply_expiry = 0;
  bool pulled_options_digest_started = false;
  bool pre_pull_restore_done = false;
  md5_state pulled_options_state;
  bool push_ifconfig_defined = false;
  std::uint32_t push_ifconfig_local = 0, push_ifconfig_remote_netmask = 0, push_ifconfig_local_alias = 0;
  bool push_ifconfig_ipv6_defined = false;
  ipv6_addr push_ifconfig_ipv6_local, push_ifconfig_ipv6_remote;
  int push_ifconfig_ipv6_netbits = 0;
  void* server_instance = nullptr;      // server children: their client_instance
  client_nat_table* client_nat = nullptr;
  status_context link_status;           // what status checks of link I/O append
  status_context tun_status;            // ... of adapter I/O
};

struct tunnel_context {
  option_set options;
  bool first_time = false;
  context_mode mode = mode_p2p;
  arena gc;
  env_set* es = nullptr;
  signal_record* sig = nullptr;
  plugin_group* plugins = nullptr;
  bool plugins_owned = false;
  bool did_we_daemonize = false;
  int restart_sleep_override = 0;
  int inetd_socket = -1;               // --inetd: the launcher's socket, kept by the process
  startup_state* startup = nullptr;
  carried_state c1;
  instance_state c2;
};

}  // namespace kelmar
