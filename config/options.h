// Options: the option record with its connection profiles and remote list, the
// parser that turns the command line, configuration files, inline and connection
// blocks, in-memory texts and pushed texts into option lines, the catalogue that
// checks and stores each option, the settings dump and the export to the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/error.h"
#include "core/plugin.h"            // plugin_option_list, MAX_PLUGINS
#include "core/tokenize.h"
#include "datachannel/lzo.h"          // LZO_* flags of the lzo field

#include "transport/proxy_opts.h"     // http_proxy_options
#include "transport/socket_addr.h"    // SF_* link flags, address validators
#include "config/adapter_opts.h"

namespace kelmar {

struct env_set;

// ---- option classes ------------------------------------------------------------

using option_class = std::uint32_t;
inline constexpr option_class OPTCLASS_GENERAL = 1u << 0;
inline constexpr option_class OPTCLASS_ADAPTER = 1u << 1;
inline constexpr option_class OPTCLASS_ROUTES = 1u << 2;
inline constexpr option_class OPTCLASS_WIN_IP = 1u << 3;
inline constexpr option_class OPTCLASS_SCRIPTS = 1u << 4;
inline constexpr option_class OPTCLASS_SETENV = 1u << 5;
inline constexpr option_class OPTCLASS_SHAPER = 1u << 6;
inline constexpr option_class OPTCLASS_TIMERS = 1u << 7;
inline constexpr option_class OPTCLASS_PERSIST = 1u << 8;
inline constexpr option_class OPTCLASS_PERSIST_IP = 1u << 9;
inline constexpr option_class OPTCLASS_COMPRESSION = 1u << 10;
inline constexpr option_class OPTCLASS_MESSAGES = 1u << 11;
inline constexpr option_class OPTCLASS_CRYPTO = 1u << 12;
inline constexpr option_class OPTCLASS_TLS_TIMERS = 1u << 13;
inline constexpr option_class OPTCLASS_MTU = 1u << 14;
inline constexpr option_class OPTCLASS_NICE = 1u << 15;
inline constexpr option_class OPTCLASS_PUSH = 1u << 16;
inline constexpr option_class OPTCLASS_INSTANCE = 1u << 17;
inline constexpr option_class OPTCLASS_CONFIG = 1u << 18;
inline constexpr option_class OPTCLASS_EXIT_NOTIFY = 1u << 19;
inline constexpr option_class OPTCLASS_ECHO = 1u << 20;
inline constexpr option_class OPTCLASS_INHERIT = 1u << 21;
inline constexpr option_class OPTCLASS_ROUTE_EXTRAS = 1u << 22;
inline constexpr option_class OPTCLASS_PULL_MODE = 1u << 23;
inline constexpr option_class OPTCLASS_PLUGIN = 1u << 24;
inline constexpr option_class OPTCLASS_SOCKBUF = 1u << 25;
inline constexpr option_class OPTCLASS_SOCKFLAGS = 1u << 26;
inline constexpr option_class OPTCLASS_CONNECTION = 1u << 27;
inline constexpr option_class OPTCLASS_PEER_ID = 1u << 28;
inline constexpr option_class OPTCLASS_ALL = 0xFFFFFFFFu;

// Permitted classes of the sources.
inline constexpr option_class OPTCLASS_CMDLINE_MASK =
    OPTCLASS_ALL & ~(OPTCLASS_INSTANCE | OPTCLASS_PULL_MODE);
inline constexpr option_class OPTCLASS_PLUGIN_TEXT_MASK = OPTCLASS_CMDLINE_MASK & ~OPTCLASS_PLUGIN;
inline constexpr option_class OPTCLASS_CLIENT_SPECIFIC_MASK =
    OPTCLASS_TIMERS | OPTCLASS_COMPRESSION | OPTCLASS_PUSH | OPTCLASS_INSTANCE | OPTCLASS_CONFIG |
    OPTCLASS_ECHO | OPTCLASS_INHERIT | OPTCLASS_SOCKFLAGS;
// What a push reply may carry; routes and Windows address options unless route-nopull.
option_class options_pull_mask(bool route_nopull);

// ---- limits and message levels -------------------------------------------------------

inline constexpr int OPT_LINE_SIZE = 256;          // line buffer: 255 characters
inline constexpr int OPT_MAX_INCLUDE = 10;         // file nesting levels
inline constexpr int CONNECTION_LIST_SIZE = 64;
inline constexpr int REMOTE_LIST_SIZE = 64;
inline constexpr int MAX_PKCS11_PROVIDERS = 16;
inline constexpr int MAX_CERT_KU = 16;
inline constexpr std::size_t INLINE_BLOCK_MAX = 1u << 20;   // 1 MiB

// Error levels of the sources: the usage error ends the program with status 1.
inline constexpr msg_flags OPT_LEVEL_USAGE = M_USAGE;
inline constexpr msg_flags OPT_LEVEL_NONFATAL = msg_nonfatal | msg_option_error | 1;
inline constexpr msg_flags OPT_LEVEL_PUSH = msg_nonfatal | msg_option_error | 1;
inline constexpr msg_flags OPT_LEVEL_WARN = msg_warn | 1;

// ---- sub-records -------------------------------------------------------------------

inline constexpr unsigned PROFILE_DISABLED = 0x1;

struct connection_profile {
  int proto = 1;                          // protocol index, 1 = udp
  int local_port = 1194;
  bool local_port_set = false;
  int remote_port = 1194;
  const char* local = nullptr;
  const char* remote = nullptr;
  bool remote_float = false;
  bool bind_defined = false;
  bool bind_local = true;
  int connect_retry_seconds = 5;
  bool connect_retry_set = false;
  int connect_retry_max = 0;
  int connect_timeout = 10;
  bool connect_timeout_set = false;
  http_proxy_options* http_proxy = nullptr;   // in the owning record's arena
  const char* socks_proxy_server = nullptr;
  int socks_proxy_port = 0;
  const char* socks_proxy_auth_file = nullptr;
  bool socks_proxy_retry = false;
  int tun_mtu = 1500;
  bool tun_mtu_defined = false;
  int tun_mtu_extra = 0;
  bool tun_mtu_extra_defined = false;
  int link_mtu = 1500;
  bool link_mtu_defined = false;
  int mtu_discover_type = -1;
  int fragment = 0;
  int mssfix = 1450;
  bool mssfix_follows_fragment = false;
  int explicit_exit_notification = 0;
  unsigned profile_flags = 0;
};

struct connection_profile_list {
  int len = 0;
  int current = -1;
  int n_cycles = 0;
  bool no_advance = false;
  connection_profile* array[CONNECTION_LIST_SIZE] = {};
};

struct remote_spec {
  const char* host = nullptr;
  int port = -1;
  int proto = -1;
};

struct remote_spec_list {
  int len = 0;
  remote_spec* array[REMOTE_LIST_SIZE] = {};
};

// Route options as given, texts until the tunnel comes up. Absent parts are null.
struct route_option {
  const char* network = nullptr;
  const char* netmask = nullptr;
  const char* gateway = nullptr;
  const char* metric = nullptr;
  route_option* next = nullptr;
};

// Redirect flags of the route option list.
inline constexpr unsigned RG_ENABLE = 0x01, RG_LOCAL = 0x02, RG_DEF1 = 0x04,
                          RG_BYPASS_DHCP = 0x08, RG_BYPASS_DNS = 0x10, RG_REROUTE_GW = 0x20,
                          RG_AUTO_LOCAL = 0x40, RG_BLOCK_LOCAL = 0x80;

struct route_option_list {
  unsigned flags = 0;
  int capacity = 0;
  int n = 0;
  route_option* head = nullptr;
  route_option* tail = nullptr;
};

struct route_ipv6_option {
  const char* prefix = nullptr;
  const char* gateway = nullptr;
  const char* metric = nullptr;
  route_ipv6_option* next = nullptr;
};

struct route_ipv6_option_list {
  unsigned flags = 0;
  int capacity = 0;
  int n = 0;
  route_ipv6_option* head = nullptr;
  route_ipv6_option* tail = nullptr;
};

// One --client-nat line as accepted (addresses in network order).
inline constexpr int CLIENT_NAT_MAX = 64;
struct client_nat_option {
  int type = 0;                           // 0 snat, 1 dnat
  std::uint32_t network = 0, netmask = 0, foreign_network = 0;
};
struct client_nat_option_list {
  int n = 0;
  client_nat_option entries[CLIENT_NAT_MAX];
};

struct push_entry {
  push_entry* next = nullptr;
  bool enable = true;
  const char* option = nullptr;
};
struct push_list {
  push_entry* head = nullptr;
  push_entry* tail = nullptr;
};

struct iroute {
  std::uint32_t network = 0;              // host order
  int netbits = -1;
  iroute* next = nullptr;
};
struct iroute_ipv6 {
  std::uint8_t network[16] = {};
  unsigned netbits = 0;
  iroute_ipv6* next = nullptr;
};

struct x509_track_entry {
  const char* name = nullptr;
  int nid = 0;
  bool whole_chain = false;
  x509_track_entry* next = nullptr;        // newest first
};

struct static_challenge_info {
  const char* text = nullptr;
  bool echo = false;
};

struct ipv6_addr {
  std::uint8_t b[16] = {};
};

// The address plus a count, as one 128-bit number; and its text form.
inline ipv6_addr ipv6_add(ipv6_addr a, std::uint32_t n) {
  ipv6_add(a.b, n);
  return a;
}
inline std::string ipv6_text(const ipv6_addr& a) { return ipv6_text(a.b); }

// management_flags bits.
inline constexpr unsigned MF_QUERY_PASSWORDS = 0x2, MF_HOLD = 0x4, MF_SIGNAL = 0x8,
                          MF_FORGET_DISCONNECT = 0x10, MF_CONNECT_AS_CLIENT = 0x20,
                          MF_CLIENT_AUTH = 0x40, MF_CLIENT_PF = 0x80, MF_EXTERNAL_KEY = 0x200,
                          MF_UP_DOWN = 0x400, MF_QUERY_REMOTE = 0x800, MF_QUERY_PROXY = 0x1000;
// lzo bits.
// sockflags bits.
// server_flags bits.
inline constexpr unsigned SF_NOPOOL = 0x1, SF_TCP_NODELAY_HELPER = 0x2, SF_NO_PUSH_ROUTE_GATEWAY = 0x4;
// ssl_flags bits.
inline constexpr unsigned SSLF_CLIENT_CERT_NOT_REQUIRED = 0x1, SSLF_USERNAME_AS_COMMON_NAME = 0x2,
                          SSLF_AUTH_USER_PASS_OPTIONAL = 0x4, SSLF_OPT_VERIFY = 0x10,
                          SSLF_CRL_VERIFY_DIR = 0x20;
inline constexpr unsigned SSLF_TLS_VERSION_MIN_SHIFT = 6, SSLF_TLS_VERSION_MAX_SHIFT = 10,
                          SSLF_TLS_VERSION_MASK = 0xF;
// verify_x509_type values.
inline constexpr int VERIFY_X509_NONE = 0, VERIFY_X509_SUBJECT_DN = 1, VERIFY_X509_SUBJECT_RDN = 2,
                     VERIFY_X509_SUBJECT_RDN_PREFIX = 3, TLS_REMOTE_SUBJECT_DN = 257,
                     TLS_REMOTE_SUBJECT_RDN_PREFIX = 259;

// ---- the option record ------------------------------------------------------------------

struct option_set {
  arena alloc_arena;
  bool owns_arena = false;

  const char* config = nullptr;
  int mode = 0;                           // 0 point-to-point, 1 server
  bool forward_compatible = false;
  const char** ignore_unknown_list = nullptr;

  const char* key_pass_file = nullptr;
  bool show_ciphers = false, show_digests = false, show_engines = false, show_tls_ciphers = false,
       genkey = false;

  connection_profile ce;                  // the default profile
  const char* remote_address_hint = nullptr;
  connection_profile_list* profile_list = nullptr;
  remote_spec_list* remote_specs = nullptr;
  bool force_profile_list = false;
  http_proxy_options* proxy_override = nullptr;
  bool remote_random = false;
  const char* ipchange = nullptr;
  const char* dev = nullptr;
  const char* dev_type = nullptr;
  const char* dev_node = nullptr;
  const char* lladdr = nullptr;
  int topology = 1;                       // 0 undefined, 1 net30, 2 p2p, 3 subnet
  const char* ifconfig_local = nullptr;
  const char* ifconfig_remote_netmask = nullptr;
  const char* ifconfig_ipv6_local = nullptr;
  int ifconfig_ipv6_netbits = 0;
  const char* ifconfig_ipv6_remote = nullptr;
  bool ifconfig_noexec = false, ifconfig_nowarn = false;
  int shaper = 0;
  int forced_proto = -1;
  bool mtu_test = false, mlock = false;
  int keepalive_ping = 0, keepalive_timeout = 0;
  int inactivity_timeout = 0;
  int inactivity_min_bytes = 0;
  int ping_send_timeout = 0, ping_rec_timeout = 0;
  bool ping_timer_remote = false;
  bool tun_ipv6 = false;
  int ping_rec_timeout_action = 0;        // 0 none, 1 exit, 2 restart
  bool persist_tun = false, persist_local_ip = false, persist_remote_ip = false,
       persist_key = false, passtos = false;
  int resolve_retry_seconds = 1000000000;
  adapter_opts tuntap_options;
  const char* username = nullptr;
  const char* groupname = nullptr;
  const char* chroot_dir = nullptr;
  const char* cd_dir = nullptr;
  const char* writepid = nullptr;
  const char* up_script = nullptr;
  const char* down_script = nullptr;
  bool script_configured = false;
  bool down_pre = false, up_delay = false, up_restart = false, daemon = false;
  int remap_sigusr1 = 0;
  int inetd = 0;                          // 0 off, 1 wait, 2 nowait
  bool log = false, suppress_timestamps = false;
  int nice = 0;
  int verbosity = 1;
  int mute = 0;
  const char* status_file = nullptr;
  int status_file_version = 1;
  int status_file_update_freq = 60;
  bool fast_io = false;
  unsigned lzo = 0;
  int rcvbuf = 0, sndbuf = 0;
  unsigned sockflags = 0;
  const char* route_script = nullptr;
  const char* route_pre_down_script = nullptr;
  const char* route_default_gateway = nullptr;
  int route_default_metric = 0;
  bool route_noexec = false;
  int route_delay = 0;
  int route_delay_window = 30;
  bool route_delay_defined = false;
  int max_routes = 100;
  route_option_list* routes = nullptr;
  route_ipv6_option_list* routes_ipv6 = nullptr;
  bool route_nopull = false, route_gateway_via_dhcp = false, allow_pull_fqdn = false;
  client_nat_option_list* client_nat = nullptr;
  bool occ = true;
  const char* management_addr = nullptr;
  int management_port = 0;
  const char* management_user_pass = nullptr;
  int management_log_history_cache = 250;
  int management_echo_buffer_size = 100;
  int management_state_buffer_size = 100;
  const char* management_write_peer_info_file = nullptr;
  const char* management_client_user = nullptr;
  const char* management_client_group = nullptr;
  unsigned management_flags = 0;
  plugin_option_list* plugins = nullptr;

  // Server, TLS and crypto fields.
  const char* tmp_dir = nullptr;
  bool server_defined = false;
  std::uint32_t server_network = 0, server_netmask = 0;     // host order
  bool server_ipv6_defined = false;
  ipv6_addr server_network_ipv6;
  int server_netbits_ipv6 = 0;
  unsigned server_flags = 0;
  bool server_bridge_dhcp_proxy = false;
  bool server_bridge_defined = false;
  std::uint32_t server_bridge_ip = 0, server_bridge_netmask = 0, server_bridge_pool_start = 0,
                server_bridge_pool_end = 0;
  push_list push_entries;
  bool ifconfig_pool_defined = false;
  std::uint32_t ifconfig_pool_start = 0, ifconfig_pool_end = 0, ifconfig_pool_netmask = 0;
  const char* ifconfig_pool_persist_filename = nullptr;
  int ifconfig_pool_persist_refresh_freq = 600;
  bool ifconfig_ipv6_pool_defined = false;
  ipv6_addr ifconfig_ipv6_pool_base;
  int ifconfig_ipv6_pool_netbits = 0;
  int real_hash_size = 256, virtual_hash_size = 256;
  const char* client_connect_script = nullptr;
  const char* client_disconnect_script = nullptr;
  const char* learn_address_script = nullptr;
  const char* client_config_dir = nullptr;
  bool ccd_exclusive = false;
  bool client_disabled = false;
  int n_bcast_buf = 256;
  int tcp_queue_limit = 64;
  iroute* iroutes = nullptr;
  iroute_ipv6* iroutes_ipv6 = nullptr;
  bool push_ifconfig_defined = false;
  std::uint32_t push_ifconfig_local = 0, push_ifconfig_remote_netmask = 0,
                push_ifconfig_local_alias = 0;
  bool push_ifconfig_constraint_defined = false;
  std::uint32_t push_ifconfig_constraint_network = 0, push_ifconfig_constraint_netmask = 0;
  bool push_ifconfig_ipv6_defined = false;
  ipv6_addr push_ifconfig_ipv6_local;
  int push_ifconfig_ipv6_netbits = 0;
  ipv6_addr push_ifconfig_ipv6_remote;
  bool enable_c2c = false, duplicate_cn = false;
  int cf_max = 0, cf_per = 0;
  int max_clients = 1024;
  int max_routes_per_client = 256;
  int stale_routes_check_interval = 0, stale_routes_ageing_time = 0;
  const char* auth_user_pass_verify_script = nullptr;
  bool auth_user_pass_verify_script_via_file = false;
  bool client = false, pull = false;
  int push_continuation = 0;
  option_class pushed_classes = 0;
  const char* auth_user_pass_file = nullptr;
  void* saved_pull_state = nullptr;       // owned by the push/pull module
  int server_poll_timeout = 0;
  int exit_delay_seconds = 5;
  static_challenge_info sc_info;
  const char* shared_secret_file = nullptr;
  const char* shared_secret_file_inline = nullptr;
  int key_direction = 0;                  // 0 both, 1 normal, 2 inverse
  bool ciphername_defined = true;
  const char* ciphername = "BF-CBC";
  bool authname_defined = true;
  const char* authname = "SHA1";
  int keysize = 0;
  const char* prng_hash = "SHA1";
  int prng_nonce_secret_len = 16;
  const char* engine = nullptr;
  bool replay = true, mute_replay_warnings = false;
  int replay_window = 64, replay_time = 15;
  const char* packet_id_file = nullptr;
  bool use_iv = true, test_crypto = false, tls_server = false, tls_client = false;
  const char* ca_file = nullptr;
  const char* ca_path = nullptr;
  const char* dh_file = nullptr;
  const char* cert_file = nullptr;
  const char* extra_certs_file = nullptr;
  const char* priv_key_file = nullptr;
  const char* pkcs12_file = nullptr;
  const char* cipher_list = nullptr;
  const char* tls_ciphersuites = nullptr;   // TLS 1.3 suites; the library's default otherwise
  const char* tls_verify = nullptr;
  int verify_x509_type = VERIFY_X509_NONE;
  const char* verify_x509_name = nullptr;
  const char* tls_export_cert = nullptr;
  const char* crl_file = nullptr;
  const char* ca_file_inline = nullptr;
  const char* cert_file_inline = nullptr;
  const char* extra_certs_file_inline = nullptr;
  const char* priv_key_file_inline = nullptr;
  const char* dh_file_inline = nullptr;
  const char* pkcs12_file_inline = nullptr;
  int ns_cert_type = 0;                   // 0 none, 1 server, 2 client
  unsigned remote_cert_ku[MAX_CERT_KU] = {};
  const char* remote_cert_eku = nullptr;
  bool verify_hash_defined = false;
  std::uint8_t verify_hash[20] = {};
  unsigned ssl_flags = 0;
  const char* pkcs11_providers[MAX_PKCS11_PROVIDERS] = {};
  unsigned pkcs11_private_mode[MAX_PKCS11_PROVIDERS] = {};
  bool pkcs11_protected_authentication[MAX_PKCS11_PROVIDERS] = {};
  bool pkcs11_cert_private[MAX_PKCS11_PROVIDERS] = {};
  int pkcs11_pin_cache_period = -1;
  const char* pkcs11_id = nullptr;
  bool pkcs11_id_management = false;
  const char* cryptoapi_cert = nullptr;
  int key_method = 2;
  int tls_timeout = 2;
  int renegotiate_bytes = 0, renegotiate_packets = 0;
  int renegotiate_seconds = 3600;
  int handshake_window = 60;
  int transition_window = 3600;
  const char* tls_auth_file = nullptr;
  const char* tls_auth_file_inline = nullptr;
  bool single_session = false, push_peer_info = false, tls_exit = false;
  x509_track_entry* x509_track_list = nullptr;
  const char* service_event_name = nullptr;
  bool service_event_initial_state = false;
  bool show_net_up = false;
  int route_method = 0;                   // 0 adaptive, 1 ipapi, 2 exe
  bool peer_id_defined = false;
  int peer_id_value = 0;
};

// ---- program-wide settings that options set ----------------------------------------------

// Values that live beside the option record and survive soft restarts: read by the link
// obfuscation, credentials, script, certificate and logging code.
struct program_settings {
  // Link obfuscation: the pass phrase (empty: none) and its length, the padding length.
  std::string obfs_pass;
  int obfs_pass_len = 0;
  int obfs_pad_len = 0;
  int special_enc = 0;                    // preset 1..3 chosen by --special-enc, 0 none
  bool mac_binding = false;               // --special-check
  int script_security = 1;
  unsigned compat_flags = 0;              // 1 compatible names, 2 no name remapping
  bool auth_nocache = false;
  int auth_retry = 0;                     // 0 none, 1 interact, 2 nointeract
  std::string auth_token;
  std::string win_sys_path;               // --win-sys; empty: the default
  bool pause_exit = false;
  std::string syslog_name;                // --syslog, --daemon, --inetd log name
  bool syslog = false;
};
program_settings& options_program_settings();
// Back to the defaults: every configuration pass (start, SIGHUP) reads them anew.
void options_program_settings_reset();
inline constexpr unsigned COMPAT_FLAG_NAMES = 1, COMPAT_FLAG_NO_REMAPPING = 2;

// Hooks for the options whose action belongs to other modules. Each may be null.
struct option_hooks {
  // echo / parameter text; pulled is true for a pushed source.
  void (*echo)(const char* text, bool pulled) = nullptr;
  void (*auth_token)(const char* token) = nullptr;
  // The options that act at once and end the program with status 0. verbosity is the
  // record's current --verb. A null hook makes the option report that it is missing.
  void (*show_adapters)(int verbosity) = nullptr;
  void (*show_net)(int verbosity) = nullptr;
  void (*show_valid_subnets)(int verbosity) = nullptr;
  void (*dhcp_internal)(const option_set& o, int adapter_index) = nullptr;
  void (*rdns_internal)(const option_set& o) = nullptr;
  void (*allow_nonadmin)(const char* adapter) = nullptr;
  void (*show_pkcs11_ids)(const char* provider, bool cert_private, int verbosity) = nullptr;
};
void options_set_hooks(const option_hooks& hooks);

// ---- lifecycle ---------------------------------------------------------------------------

// Defaults of every field; with own_arena a new arena for the record's allocations.
void option_set_init(option_set* o, bool own_arena);
// Frees the arena when the record owns it.
void option_set_uninit(option_set* o);
// dest := src with its own arena; the lists that options extend are copied, strings
// are shared (src must outlive dest).
void option_set_copy(option_set* dest, const option_set& src);

// ---- sources -------------------------------------------------------------------------------

// The command line: usage-error level and OPTCLASS_CMDLINE_MASK at start-up.
void load_command_line(option_set* o, int argc, char** argv, msg_flags level,
                       option_class permitted, option_class* found, env_set* es);
// One file (name "stdin" reads standard input); level is the including level.
void load_option_file(option_set* o, const char* file, int level, const char* top_file,
                      int top_line, msg_flags msglevel, option_class permitted,
                      option_class* found, env_set* es);
// An in-memory text under "[CONFIG-STRING]".
void load_option_text(option_set* o, const char* text, msg_flags msglevel, option_class permitted,
                      option_class* found, env_set* es);
void load_client_option_file(option_set* o, const char* file, msg_flags msglevel,
                             option_class permitted, option_class* found, env_set* es);
// A push reply's option text, split at commas. Always true.
bool load_pushed_options(option_set* o, const char* text, option_class permitted,
                         option_class* found, env_set* es);


// Checks and stores one option line (p[0] the name, null after the last parameter).
void apply_option(option_set* o, const char* p[], const char* file, int line, int level,
                  msg_flags msglevel, option_class permitted, option_class* found, env_set* es);

// ---- one-shot output and program-wide steps -------------------------------------------------

// The usage text (--help) and the one-line hint after option errors.
void options_usage();
// The lines of the usage text, ending with a null pointer.
const char* const* options_usage_lines();
void options_usage_hint();
// Installs the usage hint as the message system's usage hook.
void options_install_usage_hook();
// The settings dump ("Current Parameter Settings:"), shown at verbosity 4 and above.
void option_set_dump(const option_set& o, msg_flags level = 4);
// Every option name the dispatcher knows, in catalogue order.
struct option_name_entry {
  const char* name;
};
std::vector<option_name_entry> options_catalogue();
// The file and line the line reader is at (file null outside a file); the
// configuration check puts it before each message.
struct options_position {
  const char* file = nullptr;
  int line = 0;
};
options_position& options_source_position();
// The start-up checks that keep an option mistake away from the instance set-up:
// --test-crypto needs --secret, a tunnel needs --dev, at most one of --tls-server,
// --tls-client and --secret, complete TLS credentials, and no TLS-only setting
// without a TLS role. Usage errors.
void options_verify_start(const option_set& o);
inline void options_show_settings(const option_set& o) { option_set_dump(o); }
// config, verb, daemon, ... and per connection profile proto_N, local_N, remote_N ...
void option_set_export_env(const option_set& o, env_set* es);
// Applies --verb and --mute to the message system (constrained to 0..15).
void options_apply_verbosity(const option_set& o);

// ---- small helpers shared with the checks and the options string ---------------------------

// Protocol table names: index 0..8 or -1.
int options_proto_parse(const char* name);
const char* options_proto_name(int proto);
const char* options_topology_name(int topology);
// Decimal number as the catalogue reads it (sign, digits, rest ignored; no digits is 0).
int options_atoi(const char* s);
// A route option list bound to o's arena (created with capacity max_routes on first use).
route_option_list* options_route_list(option_set* o);
route_ipv6_option_list* options_route_ipv6_list(option_set* o);
// Adds a route option; beyond the capacity the program ends (fatal).
void route_option_add(route_option_list* l, const char* p[], arena* a);
void route_ipv6_option_add(route_ipv6_option_list* l, const char* p[], arena* a);
// A push entry (text copied). false and the comma message when the text holds a comma.
bool push_entry_add(option_set* o, const char* text, msg_flags msglevel);
void push_reset(option_set* o);

}  // namespace kelmar
