// Instance set-up and tear-down, bringing the tunnel up, and the point-to-point loop.
#include "tunnel/init.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "config/consistency.h"
#include "control/pkcs11.h"
#include "control/ssl_verify.h"
#include "core/credentials.h"
#include "core/misc.h"
#include "core/notify.h"
#include "core/win32.h"
#include "datachannel/obfs.h"
#include "datachannel/static_key.h"
#include "management/manage.h"
#include "tunnel/forward.h"
#include "windows/route.h"
#include "windows/tun_addr.h"
#include "tunnel/push.h"
#include "tunnel/info.h"

namespace kelmar {

namespace {

// The context that opened the adapter last: the exit path closes it.
tunnel_context* g_last_tun_context = nullptr;

constexpr const char* kInitCompleted = "Initialization Sequence Completed";
constexpr const char* kDhcpHelpUrl = "http://kelmar.invalid/help/dhcp-client-server";
constexpr const char* kMitmHelpUrl = "http://kelmar.invalid/help/mitm";

bool is_child(const tunnel_context* c) {
  return c->mode == mode_child_udp || c->mode == mode_child_tcp;
}
bool is_p2p_or_top(const tunnel_context* c) {
  return c->mode == mode_p2p || c->mode == mode_server_top;
}

bool crypto_secret_defined(const option_set& o) {
  return o.shared_secret_file != nullptr || o.shared_secret_file_inline != nullptr;
}

void env_setter(void* arg, const char* name, const char* value) {
  if (arg) env_set_set(static_cast<env_set*>(arg), name, value);
}

// A wait that ends early on a signal (console, exit event or management).
void interruptible_sleep(tunnel_context* c, int seconds) {
  mgmt_sleep(seconds, c->sig);
  (void)win32_signal_poll();
}

// The up, down and route-pre-down hooks: the adapter's name, type and MTUs and the
// configured tunnel addresses go to the script as arguments and variables.
void run_up_down_hook(tunnel_context* c, const char* script, const char* context, const char* signal_text,
                      const char* script_type, const char* dev = nullptr) {
  const option_set& o = c->options;
  hook_args h;
  h.command = script;
  h.dev = dev ? dev : c->c1.tuntap ? c->c1.tuntap->actual_name.c_str() : o.dev;
  h.dev_type = adapter_dev_type_string(adapter_dev_type(o.dev, o.dev_type));
  h.tun_mtu = frame_tun_mtu(c->c2.frame);
  h.link_mtu = c->c2.frame.link_mtu;
  h.local = o.ifconfig_local;
  h.remote_netmask = o.ifconfig_remote_netmask;
  h.context = context;
  h.signal_text = signal_text;
  h.script_type = script_type;
  h.plugins = c->plugins;
  h.plugin_type = std::strcmp(script_type, "up") == 0     ? CORVANE_PLUGIN_UP
                  : std::strcmp(script_type, "down") == 0 ? CORVANE_PLUGIN_DOWN
                                                          : CORVANE_PLUGIN_ROUTE_PREDOWN;
  run_up_down(h, c->c2.es ? c->c2.es : c->es);
}

// The certificate hook: "depth subject" as the two arguments, with the certificate.
bool tls_verify_plugin(void* arg, const char* argument, env_set* es, int depth, X509* cert) {
  const char* space = std::strchr(argument, ' ');
  arg_vector a;
  if (space) {
    const std::string d(argument, static_cast<std::size_t>(space - argument));
    argv_printf(&a, "%s %s", d.c_str(), space + 1);
  } else {
    argv_printf(&a, "%s", argument);
  }
  return plugin_call(static_cast<const plugin_group*>(arg), CORVANE_PLUGIN_TLS_VERIFY, &a, nullptr, es, depth,
                     cert) == CORVANE_PLUGIN_FUNC_SUCCESS;
}

// Plugins of the p2p or top context that asked for this initialisation point.
void open_plugins(tunnel_context* c, int init_point) {
  if (c->plugins && c->plugins_owned)
    plugin_list_open(c->plugins, c->options.plugins, nullptr, c->c2.es ? c->c2.es : c->es, init_point);
}

void do_init_first_time(tunnel_context* c) {
  const option_set& o = c->options;
  if (!c->first_time || c->did_we_daemonize || c->startup) return;
  void* mem = arena_alloc(sizeof(startup_state), true, &c->gc);
  c->startup = new (mem) startup_state();
  if (o.username)
    msg(msg_fatal, "cannot get UID for user %s -- platform lacks getpwname() or setuid() system calls", o.username);
  if (o.groupname)
    msg(msg_fatal, "cannot get GID for group %s -- platform lacks getgrnam() or setgid() system calls", o.groupname);
  c->startup->uid_gid_specified = o.username || o.groupname;
  std::FILE* pid_file = nullptr;
  if (o.writepid) {
    pid_file = host::get().sys->fopen(o.writepid, "w");
    if (!pid_file) msg(M_FATAL_ERRNO, "Open error on pid file %s", o.writepid);
    c->startup->pid_path = o.writepid;
  }
  if (o.daemon) msg(msg_fatal, "daemon() failed or unsupported");
  if (pid_file) {
    std::fprintf(pid_file, "%u\n", static_cast<unsigned>(host::get().sys->pid()));
    if (std::fclose(pid_file) != 0) msg(M_FATAL_ERRNO, "Close error on pid file %s", o.writepid);
  }
  if (o.nice) msg(msg_warn, "WARNING: nice %d failed (function not implemented)", o.nice);
}

// The proxy objects of the current connection profile, unless a soft restart kept them.
void init_proxies(tunnel_context* c) {
  const connection_profile& ce = c->options.ce;
  carried_state& c1 = c->c1;
  if (ce.http_proxy && !c1.http_proxy) {
    c1.http_proxy = http_proxy_new(*ce.http_proxy);
    c1.http_proxy_owned = true;
  }
  if (ce.socks_proxy_server && !c1.socks_proxy) {
    c1.socks_proxy = socks_proxy_new(ce.socks_proxy_server, ce.socks_proxy_port, ce.socks_proxy_auth_file,
                                     ce.socks_proxy_retry);
    c1.socks_proxy_owned = true;
  }
}

void free_proxies(tunnel_context* c) {
  carried_state& c1 = c->c1;
  if (c1.http_proxy && c1.http_proxy_owned) http_proxy_free(c1.http_proxy);
  c1.http_proxy = nullptr;
  c1.http_proxy_owned = false;
  if (c1.socks_proxy && c1.socks_proxy_owned) socks_proxy_free(c1.socks_proxy);
  c1.socks_proxy = nullptr;
  c1.socks_proxy_owned = false;
}

void do_init_socket_1(tunnel_context* c, int link_mode) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  link_settings s;
  s.multi_profiles = o.profile_list != nullptr && o.profile_list->len > 1;
  s.local_host = o.ce.local;
  s.local_port = o.ce.local_port;
  s.remote_host = o.ce.remote;
  s.remote_port = o.ce.remote_port;
  s.proto = o.ce.proto;
  s.mode = link_mode;
  s.accept_from = c2.accept_from;
  s.bind_local = o.ce.bind_local;
  s.float_ = o.ce.remote_float;
  s.inetd = o.inetd;
  s.inetd_socket = c->inetd_socket;
  s.ipchange_command = o.ipchange;
  s.plugins = c->plugins;
  s.resolve_retry_seconds = o.resolve_retry_seconds;
  s.connect_retry_seconds = o.ce.connect_retry_seconds;
  s.connect_timeout = o.ce.connect_timeout;
  s.connect_retry_max = o.ce.connect_retry_max;
  s.mtu_discover_type = o.ce.mtu_discover_type;
  s.rcvbuf = o.rcvbuf;
  s.sndbuf = o.sndbuf;
  s.socket_flags = o.sockflags;
  s.obfs = obfs_enabled(obfs_global()) ? &obfs_global() : nullptr;
  s.http_proxy = c->c1.http_proxy;
  s.socks_proxy = c->c1.socks_proxy;
  link_open(c2.link_socket, s, &c->c1.lsa);
  c2.link_socket_info = &c2.link_socket->info;
  c2.link_status.proto_name = proto_name(o.ce.proto, true);
}

void close_status_output(carried_state* c1) {
  if (c1->status_output && c1->status_output_owned) (void)report_close(c1->status_output);
  c1->status_output = nullptr;
  c1->status_output_owned = false;
}

void free_tls_context(carried_state* c1) {
  if (!c1->tls_ctx) return;
  tls_context_free(c1->tls_ctx);
  delete c1->tls_ctx;
  c1->tls_ctx = nullptr;
}

void free_buffers(instance_state* c2) {
  if (!c2->buffers) return;
  if (c2->buffers_owned) {
    context_buffers* b = c2->buffers;
    free_buf(&b->aux);
    free_buf(&b->encrypt);
    free_buf(&b->decrypt);
    free_buf(&b->compress);
    free_buf(&b->decompress);
    free_buf(&b->tls_out);
    delete b;
  }
  c2->buffers = nullptr;
  c2->buffers_owned = false;
}

void simple_close_tun(tunnel_context* c) {
  msg(2 | mute_category(22), "Closing TUN/TAP interface");
  adapter_close(c->c1.tuntap);
  c->c1.tuntap = nullptr;
  c->c1.tuntap_owned = false;
  c->c1.pulled_options_digest_save = md5_digest{};
}

void reset_loop_coarse_timers(void* arg) { reset_coarse_timers(static_cast<tunnel_context*>(arg)); }
void print_loop_statistics(void* arg) { forward_print_statistics(static_cast<tunnel_context*>(arg)); }

// Applies the remapping and processing of a pending signal; true: the loop goes on.
bool handle_loop_signal(tunnel_context* c, const signal_loop& loop) {
  remap_signal(c->sig, c->options.remap_sigusr1);
  return process_signal(c->sig, loop);
}

// The IPv4 route set lives in carried_state: it is rebuilt each time the adapter opens.
route_set* instance_routes(tunnel_context* c) { return static_cast<route_set*>(c->c1.route_list); }

void prepare_routes(tunnel_context* c, virt_adapter* tt) {
  const option_set& o = c->options;
  if (!c->c1.route_list) c->c1.route_list = new route_set();
  route_set* rs = instance_routes(c);
  *rs = route_set{};
  rs->capacity = o.max_routes;
  if (!c->c2.link_socket) return;
  if (o.routes) {
    const char* gw = o.route_default_gateway;
    if (!gw && tt->type == ADAPTER_DEV_TUN && tt->topology != ADAPTER_TOP_SUBNET && o.ifconfig_remote_netmask)
      gw = o.ifconfig_remote_netmask;
    (void)route_set_build(rs, o.routes, o.max_routes, gw, o.route_default_metric,
                          link_current_remote_ipv4(c->c2.link_socket), c->c2.es ? c->c2.es : c->es);
  }
  if (o.routes_ipv6)
    (void)route6_set_build(rs, o.routes_ipv6, o.ifconfig_ipv6_remote,
                           o.route_default_metric ? o.route_default_metric : -1);
}

}  // namespace

void do_route(tunnel_context* c) {
  const option_set& o = c->options;
  env_set* es = c->c2.es ? c->c2.es : c->es;
  if (!o.route_noexec && instance_routes(c)) {
    const route_set* rs = instance_routes(c);
    if (!rs->routes.empty() && !(rs->iflags & RL_ROUTES_ADDED)) mgmt_set_state(MGMT_STATE_ADD_ROUTES, nullptr, 0, 0);
    routes_add(instance_routes(c), c->c1.tuntap, static_cast<unsigned>(o.route_method), es);
    env_set_set_int(es, "redirect_gateway",
                    (instance_routes(c)->iflags & RL_DID_REDIRECT_DEFAULT_GATEWAY) ? 1 : 0);
  }
  if (plugin_defined(c->plugins, CORVANE_PLUGIN_ROUTE_UP) &&
      plugin_call(c->plugins, CORVANE_PLUGIN_ROUTE_UP, nullptr, nullptr, es) != CORVANE_PLUGIN_FUNC_SUCCESS)
    msg(msg_warn, "WARNING: route-up plugin call failed");
  if (o.route_script) {
    env_set_set(es, "script_type", "route-up");
    arg_vector a;
    argv_printf(&a, "%sc", o.route_script);
    corvane_run_script(a, es, 0, "--route-up");
  }
  mgmt_up_down("UP", es);
  const msg_flags net_level = o.show_net_up ? M_INFO_NOPREFIX : (7 | msg_debug | msg_noprefix | mute_category(70));
  if (o.show_net_up || msg_test(net_level)) {
    route_table_print(net_level);
    adapters_print(net_level);
  }
}

// ---- carried state ---------------------------------------------------------------------------

void init_carried_state(tunnel_context* c) {
  c->c1 = carried_state{};
  option_set& o = c->options;
  if (connection_profile_list* l = o.profile_list) {
    l->current = -1;
    if (o.remote_random) {
      for (int i = 0; i < l->len; ++i) {
        const int j = random_nonnegative() % l->len;
        if (i != j) std::swap(l->array[i], l->array[j]);
      }
    }
  }
  // The pass phrase of the private key and the username/password are asked for now.
  tls_set_password_source(private_key_password_callback);
  credentials_set_mac_source([](std::uint8_t mac[6]) {
    if (!options_program_settings().mac_binding) return false;
    gw_info gw;
    gateway_discover(&gw);
    if (!(gw.flags & GW_HWADDR)) return false;
    std::memcpy(mac, gw.hwaddr, sizeof gw.hwaddr);
    return true;
  });
  if (o.key_pass_file) private_key_password_setup(o.key_pass_file);
  if (o.auth_user_pass_file)
    auth_credentials_setup(o.auth_user_pass_file, o.sc_info.text, o.sc_info.echo);
  // PKCS#11 starts once per process, with its providers. Protected authentication is
  // allowed globally so that each provider's own flag decides.
  if (c->first_time && o.pkcs11_providers[0]) {
    pkcs11_setup(true, o.pkcs11_pin_cache_period);
    for (int i = 0; i < MAX_PKCS11_PROVIDERS && o.pkcs11_providers[i]; ++i)
      pkcs11_add_provider(o.pkcs11_providers[i], o.pkcs11_protected_authentication[i], o.pkcs11_private_mode[i],
                          o.pkcs11_cert_private[i]);
  }
  // Proxies of scope 1 attach here.
}

void uninit_carried_state(tunnel_context* c) {
  if (c->c1.tuntap && c->c1.tuntap_owned) do_close_tun(c, true);
  close_status_output(&c->c1);
  delete instance_routes(c);
  c->c1.route_list = nullptr;
  free_tls_context(&c->c1);
  key_context_pair_free(&c->c1.static_key);
  key_context_pair_free(&c->c1.tls_auth_key);
  if (pid_persist_enabled(c->c1.persist)) {
    pid_persist_flush(&c->c1.persist);
    pid_persist_close(&c->c1.persist);
  }
  c->c1 = carried_state{};
}

void close_adapter_at_exit() {
  if (g_last_tun_context) do_close_tun(g_last_tun_context, true);
  g_last_tun_context = nullptr;
}

// ---- connection profiles -------------------------------------------------------------------

namespace {

// The console's say over the profile about to be used (remote, then proxy); false when
// the profile is skipped or a signal ended the wait.
bool mgmt_offer_profile(tunnel_context* c, int number) {
  option_set& o = c->options;
  if (mgmt_queries_remote() && !mgmt_query_remote(&o.ce, &o.alloc_arena, c->sig)) return false;
  if (mgmt_queries_proxy() && !mgmt_query_proxy(&o.ce, number, &o.alloc_arena, c->sig)) return false;
  return true;
}

}  // namespace

void next_connection_profile(tunnel_context* c) {
  option_set& o = c->options;
  connection_profile_list* l = o.profile_list;
  if (l && l->len > 0) {
    int wraps = 0;
    for (;;) {
      if (l->no_advance && l->current >= 0) {
        l->no_advance = false;
      } else if (++l->current >= l->len) {
        l->current = 0;
        ++l->n_cycles;
        if (++wraps >= 2) msg(msg_fatal, "No usable connection profiles are present");
      }
      o.ce = *l->array[l->current];
      if (!(o.ce.profile_flags & PROFILE_DISABLED)) {
        if (mgmt_queries_remote() || mgmt_queries_proxy()) {
          if (!mgmt_offer_profile(c, l->current + 1) && !c->sig->signal) continue;
        } else if (o.remote_address_hint && l->n_cycles == 0) {
          o.ce.remote = o.remote_address_hint;
        }
        break;
      }
    }
  } else {
    if (!o.ce.remote && o.remote_specs && o.remote_specs->len > 0) {
      // Without connection profiles the first --remote names the peer.
      const remote_spec& r = *o.remote_specs->array[0];
      o.ce.remote = r.host;
      if (r.port >= 0) o.ce.remote_port = r.port;
      if (r.proto >= 0) o.ce.proto = r.proto;
    }
    // The single remote is the only profile: skipped twice, nothing is left.
    if (mgmt_queries_remote() || mgmt_queries_proxy()) {
      const connection_profile first = o.ce;
      for (int tries = 0; !mgmt_offer_profile(c, 1) && !c->sig->signal; o.ce = first)
        if (++tries >= 2) msg(msg_fatal, "No usable connection profiles are present");
    }
  }
  if (o.pull && !o.ping_rec_timeout && proto_is_dgram(o.ce.proto)) {
    o.ping_rec_timeout = 120;
    o.ping_rec_timeout_action = 2;
  }
}

// ---- verbosity, pause, warnings ---------------------------------------------------------------

void do_verbosity(tunnel_context* c, unsigned levels) {
  if (levels & 1) {
    set_check_status_levels(0x1000021, 0x46000089);
    const int verb = c->options.verbosity < 0 ? 0 : (c->options.verbosity > 15 ? 15 : c->options.verbosity);
    (void)set_debug_level(verb, true);
    (void)set_mute_cutoff(c->options.mute);
  }
  if (levels & 2) c->c2.log_rw = c->options.verbosity == 5;
}

int restart_pause_seconds(tunnel_context* c) {
  const option_set& o = c->options;
  const int proto = o.ce.proto;
  int sec = 2;
  if (proto == PROTO_UDPv4 || proto == PROTO_UDPv6) {
    if (o.ce.http_proxy || o.ce.socks_proxy_server) sec = o.ce.connect_retry_seconds;
  } else if (proto_is_tcp_server(proto)) {
    sec = 1;
  } else if (proto_is_tcp_client(proto)) {
    sec = o.ce.connect_retry_seconds;
  }
  if (options_program_settings().auth_retry == 2) sec = 10;
  if (c->restart_sleep_override > 0 && c->restart_sleep_override > sec)
    sec = c->restart_sleep_override;
  else if (c->restart_sleep_override == -1)
    sec = 0;
  c->restart_sleep_override = 0;
  return sec;
}

// The management console's view of a point-to-point instance: the statistics report.
void mgmt_status_hook(void* arg, int, void (*emit)(void* out, const char* line), void* out) {
  struct sink {
    void (*emit)(void*, const char*);
    void* out;
  } k{emit, out};
  print_statistics(forward_counters(static_cast<tunnel_context*>(arg)),
                   [](void* a, const char* line) {
                     auto* s = static_cast<sink*>(a);
                     s->emit(s->out, line);
                   },
                   &k);
}

void mgmt_show_net_hook(void*, int level) {
  route_table_print(level);
  adapters_print(level);
}

void mgmt_install_p2p_hooks(tunnel_context* c) {
  mgmt_hooks h;
  h.arg = c;
  h.status = mgmt_status_hook;
  h.info = info_p2p_hook;
  h.show_net = mgmt_show_net_hook;
  h.remote_cmd = mgmt_remote_cmd;
  h.proxy_cmd = mgmt_proxy_cmd;
  if (mgmt_peek()) mgmt_set_hooks(h);
}

void startup_pause(tunnel_context* c) {
  if (c->first_time) return;   // the management hold belongs to the first pass
  const int sec = restart_pause_seconds(c);
  if (mgmt_hold()) return;
  if (sec > 0) {
    msg(3 | mute_category(33), "Restart pause, %d second(s)", sec);
    interruptible_sleep(c, sec);
  }
}

void do_option_warnings(tunnel_context* c) {
  const option_set& o = c->options;
  const program_settings& ps = options_program_settings();
  if (o.ping_send_timeout && !o.ping_rec_timeout)
    msg(msg_warn, "WARNING: --ping should normally be used with --ping-restart or --ping-exit");
  if (o.username || o.groupname || o.chroot_dir) {
    if (!o.persist_tun)
      msg(msg_warn, "WARNING: you are using user/group/chroot/setcon without persist-tun -- this may cause restarts to fail");
    if (!o.persist_key && !o.pkcs11_id)
      msg(msg_warn, "WARNING: you are using user/group/chroot/setcon without persist-key -- this may cause restarts to fail");
  }
  if (o.chroot_dir && !(o.username && o.groupname))
    msg(msg_warn, "WARNING: you are using chroot without specifying user and group -- this may cause the chroot jail to be insecure");
  if (o.pull && o.ifconfig_local && c->first_time)
    msg(msg_warn, "WARNING: using --pull/--client and --ifconfig together is probably not what you want");
  if (o.server_bridge_defined || o.server_bridge_dhcp_proxy)
    msg(msg_warn, "NOTE: when bridging your LAN adapter with the TAP adapter, note that the new bridge adapter will often take on its own IP address that is different from what the LAN adapter was previously set to");
  if (o.mode == 1) {
    if (o.duplicate_cn && o.client_config_dir)
      msg(msg_warn, "WARNING: using --duplicate-cn and --client-config-dir together is probably not what you want");
    if (o.duplicate_cn && o.ifconfig_pool_persist_filename)
      msg(msg_warn, "WARNING: --ifconfig-pool-persist will not work with --duplicate-cn");
    if (!o.keepalive_ping || !o.keepalive_timeout)
      msg(msg_warn, "WARNING: --keepalive option is missing from server config");
  }
  if (!o.replay)
    msg(msg_warn, "WARNING: You have disabled Replay Protection (--no-replay) which may make KELMAR less secure");
  if (!o.use_iv)
    msg(msg_warn, "WARNING: You have disabled Crypto IVs (--no-iv) which may make KELMAR less secure");
  if (o.tls_client && !o.tls_verify && !o.verify_x509_name && o.ns_cert_type != 1 && !o.remote_cert_eku)
    msg(msg_warn, "WARNING: No server certificate verification method has been enabled.  See %s for more info.",
        kMitmHelpUrl);
  if (o.script_configured) {
    if (ps.script_security >= 3)
      msg(msg_warn, "WARNING: the current --script-security setting may allow passwords to be passed to scripts via environmental variables");
    else if (ps.script_security == 2)
      msg(msg_warn, "NOTE: the current --script-security setting may allow this configuration to call user-defined scripts");
    else
      msg(msg_warn, "NOTE: starting with KELMAR 2.1, '--script-security 2' or higher is required to call user-defined scripts or executables");
  }
}

void do_uid_gid_chroot(tunnel_context* c, bool no_delay) {
  const option_set& o = c->options;
  startup_state* st = c->startup;
  if (!c->first_time || !st || st->uid_gid_chroot_done) return;
  const char* why = "will be delayed because of --client, --pull, or --up-delay";
  if (o.chroot_dir) {
    if (no_delay)
      msg(msg_fatal,
          "Sorry but I can't chroot to '%s' because this operating system doesn't appear to support "
          "the chroot() system call",
          o.chroot_dir);
    else
      msg(M_INFO, "NOTE: chroot %s", why);
  }
  if (no_delay)
    st->uid_gid_chroot_done = true;
  else if (st->uid_gid_specified)
    msg(M_INFO, "NOTE: UID/GID downgrade %s", why);
}

// ---- crypto, frame, buffers --------------------------------------------------------------------

void do_init_crypto(tunnel_context* c, unsigned flags) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  if (crypto_secret_defined(o)) {
    if (o.engine) crypto_engine_init(o.engine);
    if ((flags & CF_LOAD_PERSISTED_PACKET_ID) && o.packet_id_file && !pid_persist_enabled(c->c1.persist))
      pid_persist_open(&c->c1.persist, o.packet_id_file, now);
    static_key_config cfg;
    cfg.secret = o.shared_secret_file_inline ? o.shared_secret_file_inline : o.shared_secret_file;
    cfg.secret_inline = o.shared_secret_file_inline != nullptr;
    cfg.key_direction = o.key_direction;
    cfg.ciphername = o.ciphername;
    cfg.ciphername_defined = o.ciphername_defined;
    cfg.authname = o.authname;
    cfg.authname_defined = o.authname_defined;
    cfg.keysize = o.keysize;
    cfg.test_crypto = o.test_crypto;
    cfg.replay = o.replay;
    cfg.connection_oriented = proto_is_stream(o.ce.proto);
    cfg.replay_window = o.replay_window;
    cfg.replay_time = o.replay_time;
    cfg.use_iv = o.use_iv;
    cfg.mute_replay = o.mute_replay_warnings;
    static_key_setup(cfg, &c2.crypto_options, &c->c1.static_key, &c2.pid,
                     pid_persist_enabled(c->c1.persist) ? &c->c1.persist : nullptr, &c2.frame, &c->c1.spec);
    cipher_spec_warn_small_block(c->c1.spec, false);
  } else if (o.tls_server || o.tls_client) {
    do_init_crypto_tls(c, flags);
  } else {
    KELMAR_ASSERT(!o.test_crypto);
    msg(msg_warn,
        "******* WARNING *******: all encryption and authentication features disabled -- all data "
        "will be tunnelled as cleartext");
    c2.crypto_options = protection_options{};
  }
}

// The TLS mode: the library context (kept across soft restarts with --persist-key), the
// data-channel algorithms, the tls-auth keys, the frame overheads and the TLS state.
void do_init_crypto_tls(tunnel_context* c, unsigned flags) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  KELMAR_ASSERT(!(o.tls_server && o.tls_client) && !o.test_crypto);
  if (o.engine) crypto_engine_init(o.engine);
  if ((flags & CF_LOAD_PERSISTED_PACKET_ID) && o.packet_id_file && !pid_persist_enabled(c->c1.persist))
    pid_persist_open(&c->c1.persist, o.packet_id_file, now);
  c2.crypto_options.flags = (o.use_iv ? PROT_USE_IV : 0u) | (o.mute_replay_warnings ? PROT_MUTE_REPLAY : 0u);

  if (c->c1.tls_ctx) {
    msg(4 | mute_category(60), "Re-using SSL/TLS context");
  } else {
    auto* ctx = new tls_context;
    if (!tls_context_setup(ctx, o)) {
      delete ctx;
      switch (options_program_settings().auth_retry) {
        case 0:
          // Without a password the key itself is at fault, and the line above says why.
          if (tls_context_asked_password())
            msg(msg_fatal, "Error: private key password verification failed");
          else
            msg(msg_fatal, "Error: the private key could not be used");
          break;
        case 1:
        case 2:
          break;
        default:
          KELMAR_ASSERT(false);
      }
      register_signal(c->sig, SIGNAL_USR1, "private-key-password-failure");
      return;
    }
    c->c1.tls_ctx = ctx;
    cert_expiry_startup(ctx);
    c->c1.spec = cipher_spec_init(o.ciphername, o.ciphername_defined, o.authname, o.authname_defined, o.keysize,
                                  true, true);
    cipher_spec_warn_small_block(c->c1.spec, true);
    prng_setup(o.prng_hash, o.prng_nonce_secret_len);
    if (o.tls_auth_file)
      tls_auth_key_load(c->c1.spec, &c->c1.tls_auth_key,
                        o.tls_auth_file_inline ? o.tls_auth_file_inline : o.tls_auth_file, o.key_direction,
                        o.tls_auth_file_inline != nullptr);
  }
  if (c->sig->signal) return;

  const cipher_spec& spec = c->c1.spec;
  replay_iv_consistency_check(spec, o.replay, o.use_iv);
  const bool long_form = spec.cipher && cipher_kt_mode_ofb_cfb(spec.cipher);
  crypto_frame_overhead(&c2.frame, spec, true, o.use_iv, o.replay, long_form);
  tls_data_frame_overhead(&c2.frame);

  tls_verify_settings_init(&c2.tls_verify, o, c2.es ? c2.es : c->es);
  if (plugin_defined(c->plugins, CORVANE_PLUGIN_TLS_VERIFY)) {
    c2.tls_verify.plugin = tls_verify_plugin;
    c2.tls_verify.plugin_arg = c->plugins;
  }
  c2.frame_tls_auth = frame_layout{};
  const bool tls_auth = key_context_pair_defined(c->c1.tls_auth_key);
  if (tls_auth) crypto_frame_overhead(&c2.frame_tls_auth, spec, false, false, true, true);
  if (proto_is_stream(o.ce.proto)) frame_add_to_hdr_extra(&c2.frame_tls_auth, 2);

  tls_settings s;
  tls_settings_init(&s, o, c->c1.tls_ctx, spec, tls_auth ? &c->c1.tls_auth_key : nullptr, &c2.tls_verify,
                    pid_persist_enabled(c->c1.persist) ? &c->c1.persist : nullptr, o.ce.proto, c2.frame_tls_auth);
  s.es = c2.es ? c2.es : c->es;
  s.hook_arg = c;
  if (plugin_defined(c->plugins, CORVANE_PLUGIN_TLS_FINAL)) {
    s.kx.hook_arg = c;
    s.kx.tls_final = [](void* arg, key_exchange_slot*) {
      auto* ctx = static_cast<tunnel_context*>(arg);
      return plugin_call(ctx->plugins, CORVANE_PLUGIN_TLS_FINAL, nullptr, nullptr,
                         ctx->c2.es ? ctx->c2.es : ctx->es) == CORVANE_PLUGIN_FUNC_SUCCESS;
    };
  }
  if (o.tls_server && plugin_defined(c->plugins, CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY)) {
    // The plugin may answer later by writing its decision into the slot's control file.
    s.user_pass_plugin = [](void* arg, key_slot* ks, env_set* es) {
      auto* ctx = static_cast<tunnel_context*>(arg);
      control_file_create(ks, ctx->options.tmp_dir, es);
      return plugin_call(ctx->plugins, CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY, nullptr, nullptr, es);
    };
  }
  s.mgmt_set_state = [](void*, const char* state) { mgmt_set_state_name(state); };
  s.set_outgoing_addr = [](void* arg, link_info* info, const net_addr& addr, const char* common_name) {
    auto* ctx = static_cast<tunnel_context*>(arg);
    env_set* env = ctx->c2.es ? ctx->c2.es : ctx->es;
    if (info) link_set_peer(nullptr, info, addr, common_name, env);
  };
  if (flags & CF_INIT_TLS_MULTI) c2.tls_multi = tls_peer_new(s);
}

void do_init_frame(tunnel_context* c) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  const bool cipher_in_use = c->c1.spec.cipher != nullptr;
  if (o.lzo & LZO_SELECTED) {
    lzo_adjust_frame_parameters(&c2.frame, cipher_in_use);
    lzo_adjust_frame_parameters(&c2.frame_fragment_omit, cipher_in_use);
  }
  // Without an explicit value a tap adapter carries 32 extra bytes.
  if (o.ce.tun_mtu_extra_defined)
    frame_add_to_tun_extra(&c2.frame, o.ce.tun_mtu_extra);
  else if (adapter_dev_type(o.dev, o.dev_type) == ADAPTER_DEV_TAP)
    frame_add_to_tun_extra(&c2.frame, TAP_MTU_EXTRA_DEFAULT);
  if (c->c1.socks_proxy && o.ce.proto == PROTO_UDPv4) frame_add_to_link_extra(&c2.frame, SOCKS_UDP_HEADER);
  if (proto_is_stream(o.ce.proto)) frame_add_to_hdr_extra(&c2.frame, 2);
  if (obfs_enabled(obfs_global())) frame_add_to_link_wrap(&c2.frame, obfs_extra_room(obfs_global()));
  if (!cipher_in_use) {
    frame_align_base(&c2.frame);
    frame_or_align_marks(&c2.frame, FRAME_HEADROOM_MARKER_FRAGMENT | FRAME_HEADROOM_MARKER_READ_LINK |
                                        FRAME_HEADROOM_MARKER_READ_STREAM);
  }
  // Neither MTU given: the adapter MTU is the default one.
  const bool tun_mtu_defined = o.ce.tun_mtu_defined || !o.ce.link_mtu_defined;
  frame_complete(&c2.frame, o.ce.link_mtu_defined, o.ce.link_mtu, tun_mtu_defined, o.ce.tun_mtu);

  c2.frame_fragment = c2.frame;
  frame_move_omit(&c2.frame_fragment, c2.frame_fragment_omit);
  frame_warn_settings(c2.frame_fragment, o.ce.fragment, o.ce.mssfix, o.mtu_test);
  c2.frame_initial = c2.frame;
}

void do_init_buffers(tunnel_context* c) {
  instance_state& c2 = c->c2;
  auto* b = new context_buffers();
  b->aux = alloc_frame_buffer(c2.frame, true, 0);
  b->encrypt = alloc_frame_buffer(c2.frame, true, 0);
  b->decrypt = alloc_frame_buffer(c2.frame, true, 0);
  b->compress = alloc_frame_buffer(c2.frame, true, 0);
  b->decompress = alloc_frame_buffer(c2.frame, true, 0);
  if (c2.tls_multi) b->tls_out = alloc_frame_buffer(c2.frame, true, 0);
  c2.buffers = b;
  c2.buffers_owned = true;
}

// ---- adapter ----------------------------------------------------------------------------------

bool do_open_tun(tunnel_context* c) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  c2.ipv4_tun = !o.tun_ipv6 && adapter_dev_type(o.dev, o.dev_type) == ADAPTER_DEV_TUN;

  if (c->c1.tuntap) {
    msg(M_INFO, "Preserving previous TUN/TAP instance: %s", c->c1.tuntap->actual_name.c_str());
    if (o.up_restart) run_up_down_hook(c, o.up_script, "restart", nullptr, "up");
    c2.tun_status.adapter_info = adapter_driver_info_cb;
    c2.tun_status.adapter_arg = c->c1.tuntap;
    return false;
  }

  tun_init_params p = tun_params_from_options(o);
  if (c->c1.lsa.local.family == AF_WIN_INET) p.link_local_public = addr_ipv4_host(c->c1.lsa.local);
  if (c->c1.lsa.remote.family == AF_WIN_INET) p.link_remote_public = addr_ipv4_host(c->c1.lsa.remote);
  p.env = env_setter;
  p.env_arg = c2.es ? c2.es : c->es;   // the instance environment
  virt_adapter* tt = init_tun(p);
  const int headroom = frame_head_space(c2.frame, 0);
  adapter_post_init(tt, frame_max_tun_rw(c2.frame), headroom, o.tuntap_options);
  c->c1.tuntap = tt;
  c->c1.tuntap_owned = true;

  // The adapter's addresses are given before it is opened, as this platform does it;
  // the routes are prepared first.
  prepare_routes(c, tt);
  if (tt->ifconfig_ready && (tt->type == ADAPTER_DEV_TUN || tt->type == ADAPTER_DEV_TAP)) {
    mgmt_set_state(MGMT_STATE_ASSIGN_IP, nullptr, tt->local, 0);
    do_ifconfig(tt, netsh_adapter_name(o.dev_node));
  }
  open_tun(o.dev, o.dev_type, o.dev_node, tt);
  if (o.lladdr)
    msg(msg_warn, "Sorry, but I don't know how to configure link layer addresses on this operating system.");
  run_up_down_hook(c, o.up_script, "init", nullptr, "up");
  if (!o.route_delay_defined) do_route(c);
  if (tt->post_open_mtu > 0) frame_set_mtu_now(&c2.frame, tt->post_open_mtu, SET_MTU_TUN | SET_MTU_UPPER_BOUND);
  c2.tun_status.adapter_info = adapter_driver_info_cb;
  c2.tun_status.adapter_arg = tt;
  g_last_tun_context = c;
  program_exit_set_hook(close_adapter_at_exit);
  return true;
}

void do_close_tun(tunnel_context* c, bool force) {
  const option_set& o = c->options;
  if (!c->c1.tuntap || !c->c1.tuntap_owned) return;
  if (force || c->sig->signal != SIGNAL_USR1 || !o.persist_tun) {
    if (g_last_tun_context == c) g_last_tun_context = nullptr;
    mgmt_tunnel_down();
    mgmt_up_down("DOWN", c->c2.es ? c->c2.es : c->es);
    const char* sig_text = signal_description(c->sig->signal, c->sig->text);
    const std::string dev = c->c1.tuntap->actual_name;
    if (route_set* rs = instance_routes(c)) {
      run_up_down_hook(c, o.route_pre_down_script, "init", sig_text, "route-pre-down");
      routes_delete(rs, c->c1.tuntap, static_cast<unsigned>(o.route_method), c->c2.es ? c->c2.es : c->es);
    }
    if (!o.down_pre) simple_close_tun(c);
    run_up_down_hook(c, o.down_script, "init", sig_text, "down", dev.c_str());
    if (o.down_pre) simple_close_tun(c);
  } else if (o.up_restart) {
    run_up_down_hook(c, o.down_script, "restart", signal_description(c->sig->signal, c->sig->text), "down");
  }
}

// ---- bring-up ---------------------------------------------------------------------------------

void initialization_sequence_completed(tunnel_context* c, unsigned flags) {
  do_uid_gid_chroot(c, true);
  if (flags & ISC_ERRORS)
    msg(M_INFO, "%s With Errors ( see %s )", kInitCompleted, kDhcpHelpUrl);
  else
    msg(M_INFO, "%s", kInitCompleted);
  notify_ready();
  if (!(flags & (ISC_ERRORS | ISC_SERVER)) && c->options.profile_list) c->options.profile_list->no_advance = true;
  if (c->options.tuntap_options.register_dns) register_dns_spawn();
  const std::uint32_t local = c->c1.tuntap ? c->c1.tuntap->local : 0;
  const link_info* li = c->c2.link_socket_info;
  const std::uint32_t remote = (li && li->lsa) ? addr_ipv4_host(li->lsa->peer) : 0;
  mgmt_set_state(MGMT_STATE_CONNECTED, (flags & ISC_ERRORS) ? "ERROR" : "SUCCESS", local, remote);
  mgmt_tunnel_up(local);
}

void do_up(tunnel_context* c, bool pulled_options, option_class option_types_found) {
  instance_state& c2 = c->c2;
  const option_set& o = c->options;
  if (c2.do_up_ran) return;
  reset_coarse_timers(c);
  if (pulled_options && option_types_found) do_deferred_options(c, option_types_found);
  if (o.up_delay || o.pull) {
    c2.did_open_tun = do_open_tun(c);
    update_time();
    // A kept adapter is reopened when the pulled options it was set up with changed
    // (or are not known on either side).
    if (!c2.did_open_tun && o.pull && c->c1.tuntap &&
        (!md5_digest_defined(c->c1.pulled_options_digest_save) ||
         !md5_digest_defined(c2.pulled_options_digest) ||
         !md5_digest_equal(c->c1.pulled_options_digest_save, c2.pulled_options_digest))) {
      msg(M_INFO, "NOTE: Pulled options changed on restart, will need to close and reopen TUN/TAP device.");
      do_close_tun(c, true);
      host::get().sys->sleep_ms(1000);
      c2.did_open_tun = do_open_tun(c);
      update_time();
    }
  }
  if (c2.did_open_tun) {
    c->c1.pulled_options_digest_save = c2.pulled_options_digest;
    if (o.route_delay_defined) {
      periodic_timer_init(&c2.route_wakeup, o.route_delay, now);
      periodic_timer_init(&c2.route_wakeup_expire, o.route_delay + o.route_delay_window, now);
      if (c->c1.tuntap) c->c1.tuntap->standby_iter = 0;
    } else {
      initialization_sequence_completed(c, 0);
    }
  } else if (o.mode == 0) {
    initialization_sequence_completed(c, 0);
  }
  c2.do_up_ran = true;
}

tun_init_params tun_params_from_options(const option_set& o) {
  tun_init_params p;
  p.dev = o.dev;
  p.dev_type = o.dev_type;
  p.topology = o.topology;
  p.ifconfig_local = o.ifconfig_local;
  p.ifconfig_remote_netmask = o.ifconfig_remote_netmask;
  p.ifconfig_ipv6_local = o.ifconfig_ipv6_local;
  p.ifconfig_ipv6_netbits = o.ifconfig_ipv6_netbits;
  p.ifconfig_ipv6_remote = o.ifconfig_ipv6_remote;
  p.strict_warnings = !o.ifconfig_nowarn;
  p.tun_ipv6 = o.tun_ipv6;
  return p;
}

std::string instance_options_string(const option_set& o, const frame_layout& frame, const virt_adapter* tt,
                                    bool expected) {
  std::string ifconfig;
  if (tt) {
    ifconfig = adapter_options_string(tt, expected, o.ifconfig_nowarn);
  } else {
    tun_init_params p = tun_params_from_options(o);
    p.strict_warnings = false;
    virt_adapter* tmp = init_tun(p);
    ifconfig = adapter_options_string(tmp, expected, o.ifconfig_nowarn);
    adapter_close(tmp);
  }
  return consistency_string(o, frame, adapter_dev_type_string(adapter_dev_type(o.dev, o.dev_type)), ifconfig,
                            expected);
}

void do_init_options_strings(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const std::string local = instance_options_string(c->options, c2.frame, c->c1.tuntap, false);
  const std::string remote = instance_options_string(c->options, c2.frame, c->c1.tuntap, true);
  c2.options_string_local = string_alloc(local.c_str(), &c2.gc);
  c2.options_string_remote = string_alloc(remote.c_str(), &c2.gc);
  if (c2.tls_multi) tls_peer_set_option_strings(c2.tls_multi, c2.options_string_local, c2.options_string_remote);
  msg(4 | mute_category(51), "Local Options String: '%s'", c2.options_string_local);
  msg(4 | mute_category(51), "Expected Remote Options String: '%s'", c2.options_string_remote);
  if (msg_test(4 | mute_category(62))) {
    arena a = arena_new();
    for (const std::string* s : {&local, &remote}) {
      buffer b = buf_on_memory(const_cast<char*>(s->c_str()), s->size());
      const std::string hash = std::string(md5_hex(b, &a)).substr(0, 8);
      msg(4 | mute_category(62), "%s Options hash (VER=%s): '%s'", s == &local ? "Local" : "Expected Remote",
          consistency_version(s->c_str()).c_str(), hash.c_str());
    }
    arena_free(&a);
  }
  // With TLS both strings go to the TLS state.
}

// ---- the instance ------------------------------------------------------------------------------

void init_instance(tunnel_context* c, const env_set* env, unsigned close_flags) {
  option_set& o = c->options;
  instance_state& c2 = c->c2;
  const bool child = is_child(c);
  int link_mode = LINK_MODE_DIRECT;

  c2.gc = arena_new();
  signal_reset(c->sig);

  if (is_p2p_or_top(c)) {
    startup_pause(c);
    if (c->sig->signal) goto sig;
  }
  next_connection_profile(c);

  if (proto_is_tcp_server(o.ce.proto)) {
    if (c->mode == mode_server_top) link_mode = LINK_MODE_LISTEN;
    else if (c->mode == mode_child_tcp) link_mode = LINK_MODE_ACCEPT;
  }
  if (c->first_time && o.mlock) msg(msg_warn, "WARNING: mlockall call failed (function not implemented)");
  do_verbosity(c, 2);
  if (c->mode == mode_p2p) set_check_status_error_delay(0);
  if (is_p2p_or_top(c)) {
    do_option_warnings(c);
  }
  if (env) {
    c2.es = env_set_new();
    c2.es_owned = true;
    env_set_for_each(env, [&](const char* name, const char* value) { env_set_set(c2.es, name, value); });
  }
  if (is_p2p_or_top(c)) open_plugins(c, CORVANE_PLUGIN_INIT_PRE_DAEMON);
  if (is_p2p_or_top(c) && o.fast_io) msg(M_INFO, "NOTE: --fast-io is disabled since we are running on Windows");
  c2.tls_exit_signal = o.tls_exit ? SIGNAL_TERM : SIGNAL_USR1;
  if (c->mode == mode_p2p || child) c2.occ_op = -1;

  if (c->mode == mode_p2p || c->mode == mode_child_tcp) {
    c2.event_set_max = 4;
    c2.event_set = wait_set_create(&c2.event_set_max, EVENT_METHOD_FAST);
    c2.event_set_owned = true;
  }
  if (c->mode == mode_p2p || c->mode == mode_server_top || c->mode == mode_child_tcp) init_proxies(c);
  if (c->mode == mode_p2p || c->mode == mode_server_top || c->mode == mode_child_tcp) {
    c2.link_socket = link_new();
    c2.link_socket_owned = true;
  }
  if (o.ce.fragment && (c->mode == mode_p2p || child)) c2.fragment = frag_create(&c2.frame);

  do_init_crypto(c, c->mode == mode_server_top ? CF_INIT_TLS_AUTH_STANDALONE
                    : child                    ? CF_INIT_TLS_MULTI
                                               : CF_LOAD_PERSISTED_PACKET_ID | CF_INIT_TLS_MULTI);
  if (c->sig->signal && !child) goto sig;

  if ((c->mode == mode_p2p || child) && (o.lzo & LZO_SELECTED)) lzo_compress_init(&c2.lzo, o.lzo);
  do_init_frame(c);
  if (c->mode == mode_p2p || c->mode == mode_child_tcp) do_init_buffers(c);
  if (c2.fragment) {
    frame_set_mtu_now(&c2.frame_fragment, o.ce.fragment, SET_MTU_UPPER_BOUND);
    frag_finish(c2.fragment, c2.frame_fragment, now);
  }
  if (o.ce.mssfix) frame_set_mtu_now(&c2.frame, o.ce.mssfix, SET_MTU_UPPER_BOUND);
  if (c2.tls_multi) {
    tls_peer_finalize(c2.tls_multi, c2.frame);
    frame_log(c2.tls_multi->opt.frame, 4 | mute_category(61), "Control Channel MTU parms");
  }

  if (o.client_nat && o.client_nat->n > 0) {
    for (int i = 0; i < o.client_nat->n; ++i) {
      const client_nat_option& e = o.client_nat->entries[i];
      (void)clinat_append(&c2.client_nat,
                          client_nat_entry{static_cast<std::uint32_t>(e.type), e.network, e.netmask,
                                           e.foreign_network},
                          &c2.gc);
    }
  }

  if (c->mode == mode_p2p || c->mode == mode_server_top || c->mode == mode_child_tcp)
    do_init_socket_1(c, link_mode);
  if (is_p2p_or_top(c) && o.status_file && !c->c1.status_output) {
    c->c1.status_output = report_open(o.status_file, o.status_file_update_freq, -1, nullptr, nullptr, SINK_WRITE);
    c->c1.status_output_owned = true;
  }

  if (!o.up_delay && !o.pull && is_p2p_or_top(c)) c2.did_open_tun = do_open_tun(c);

  frame_log(c2.frame, 4 | mute_category(61), "Data Channel MTU parms");
  if (c2.fragment) frame_log(c2.frame_fragment, 4 | mute_category(61), "Fragmentation MTU parms");
  if (c->mode == mode_p2p || child) do_init_options_strings(c);

  if (c->mode == mode_p2p) {
    shaper_init(&c2.shaper, o.shaper);
    if (o.shaper) msg(M_INFO, "Output Traffic Shaping initialized at %d bytes per second", c2.shaper.bytes_per_second);
  }
  do_init_first_time(c);
  if (is_p2p_or_top(c)) open_plugins(c, CORVANE_PLUGIN_INIT_POST_DAEMON);
  if (is_p2p_or_top(c)) do_uid_gid_chroot(c, c2.did_open_tun);

  if (c->mode == mode_p2p || c->mode == mode_server_top || c->mode == mode_child_tcp)
    link_connect(c2.link_socket, c2.frame, c->sig);
  if (c->mode == mode_p2p || child) forward_init_timers(c, false);
  if (is_p2p_or_top(c)) open_plugins(c, CORVANE_PLUGIN_INIT_POST_UID_CHANGE);

  if (!c->sig->signal) return;
sig:
  if (!c->sig->text) c->sig->text = "init_instance";
  finish_context(c, -1, close_flags);
}

void teardown_instance(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const option_set& o = c->options;
  if (c2.event_set && c2.event_set_owned) {
    wait_set_free(c2.event_set);
    c2.event_set = nullptr;
    c2.event_set_owned = false;
  }
  if (c->mode == mode_server_clone) return;

  signal_record* sr = c->sig;
  if (o.inetd && (sr->signal == SIGNAL_HUP || sr->signal == SIGNAL_USR1)) {
    sr->signal = SIGNAL_TERM;
    msg(M_INFO, "KELMAR started by inetd/xinetd cannot restart... Exiting.");
  }
  const bool soft = sr->signal == SIGNAL_USR1;
  if (!soft) close_status_output(&c->c1);

  if (c2.lzo.defined) lzo_compress_uninit(&c2.lzo);
  free_buffers(&c2);
  c2.options_string_local = c2.options_string_remote = nullptr;

  if (c2.tls_multi) {
    tls_peer_free(c2.tls_multi);
    c2.tls_multi = nullptr;
  }
  if (!(soft && o.persist_key)) {
    key_context_pair_free(&c->c1.static_key);
    key_context_pair_free(&c->c1.tls_auth_key);
    c->c1.spec = cipher_spec{};
    free_tls_context(&c->c1);
  }

  if (c2.link_socket && c2.link_socket_owned) link_close(c2.link_socket);
  c2.link_socket = nullptr;
  c2.link_socket_info = nullptr;
  c2.link_socket_owned = false;
  if (!(soft && o.persist_remote_ip)) {
    c->c1.lsa.remote = net_addr{};
    c->c1.lsa.peer = net_addr{};
  }
  if (!(soft && o.persist_local_ip)) c->c1.lsa.local = net_addr{};

  do_close_tun(c, false);

  if (pid_persist_enabled(c->c1.persist)) {
    pid_window_to_persist(&c->c1.persist, c2.pid);
    pid_persist_flush(&c->c1.persist);
    if (!soft) pid_persist_close(&c->c1.persist);
  }
  pid_free(&c2.pid);
  c2.crypto_options = protection_options{};

  frag_free(c2.fragment);
  c2.fragment = nullptr;

  // The plugins stay loaded across a soft restart; a server client's own list (its
  // per-client contexts) goes with the client.
  if (c->plugins && c->plugins_owned && (!soft || is_child(c))) {
    plugin_list_close(c->plugins);
    c->plugins = nullptr;
    c->plugins_owned = false;
  }

  if (c2.es && c2.es_owned) env_set_free(c2.es);
  c2.es = nullptr;
  c2.es_owned = false;
  // Proxies made once per configuration survive a soft restart; those of a connection
  // profile go with the instance.
  if (!(soft && !o.profile_list)) free_proxies(c);
  c2.client_nat = nullptr;
  arena_free(&c2.gc);
}

void finish_context(tunnel_context* c, int sig, unsigned close_flags) {
  KELMAR_ASSERT(c != nullptr && c->sig != nullptr);
  if (sig >= 0) c->sig->signal = sig;
  if (c->sig->signal == SIGNAL_USR1 &&
      ((close_flags & CC_USR1_TO_HUP) || (c->sig->hard && (close_flags & CC_HARD_USR1_TO_HUP))))
    c->sig->signal = SIGNAL_HUP;
  if (!(close_flags & CC_NO_CLOSE)) teardown_instance(c);
  if (close_flags & CC_FREE_ARENA) {
    arena_free(&c->c2.gc);
    option_set_uninit(&c->options);
    arena_free(&c->gc);
  }
}

void run_point_to_point(tunnel_context* c) {
  c->c2 = instance_state{};
  c->mode = mode_p2p;

  mgmt_install_p2p_hooks(c);
  init_instance(c, c->es, CC_HARD_USR1_TO_HUP);
  if (c->sig->signal) {
    remap_signal(c->sig, c->options.remap_sigusr1);
    mgmt_clear_hooks();
    return;
  }

  signal_loop loop;
  loop.explicit_exit_notify = c->options.ce.explicit_exit_notification;
  loop.notify = &c->c2.explicit_exit;
  loop.reset_coarse_timers = reset_loop_coarse_timers;
  loop.print_statistics = print_loop_statistics;
  loop.arg = c;

  for (;;) {
    forward_timer_service(c);
    if (c->sig->signal) {
      if (handle_loop_signal(c, loop)) continue;
      break;
    }
    forward_io_wait(c, p2p_wait_flags(c));
    if (c->sig->signal) {
      if (handle_loop_signal(c, loop)) continue;
      break;
    }
    if (c->c2.event_set_status == ES_TIMEOUT) continue;
    forward_process_io(c);
    if (c->sig->signal) {
      if (handle_loop_signal(c, loop)) continue;
      break;
    }
  }
  mgmt_clear_hooks();
  teardown_instance(c);
}

// ---- --test-crypto --------------------------------------------------------------------------------

void do_test_crypto(const option_set& o) {
  auto* c = new tunnel_context();
  option_set_copy(&c->options, o);
  c->sig = process_signal_record();
  init_carried_state(c);
  do_init_crypto(c, 0);
  do_init_frame(c);
  crypto_self_test(c->c2.crypto_options, c->c2.frame);
  key_context_pair_free(&c->c1.static_key);
  pid_free(&c->c2.pid);
  option_set_uninit(&c->options);
  delete c;
}

}  // namespace kelmar
