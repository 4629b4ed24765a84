// The instance sequence: carried state, set-up and tear-down of one instance, the
// restart pause, the console hooks and the point-to-point loop. The crypto, adapter
// and option steps of the set-up live in init_crypto.cpp, init_adapter.cpp and
// init_options.cpp.
#include "tunnel/init.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "control/pkcs11.h"
#include "core/credentials.h"
#include "core/misc.h"
#include "core/win32.h"
#include "datachannel/obfs.h"
#include "management/manage.h"
#include "tunnel/forward.h"
#include "tunnel/info.h"
#include "tunnel/init_internal.h"
#include "windows/route.h"
#include "windows/tun_addr.h"

namespace kelmar {

namespace {

// A wait that ends early on a signal (console, exit event or management).
void interruptible_sleep(tunnel_context* c, int seconds) {
  mgmt_sleep(seconds, c->sig);
  (void)win32_signal_poll();
}

// Plugins of the p2p or top context that asked for this initialisation point.
void open_plugins(tunnel_context* c, int init_point) {
  if (is_p2p_or_top(c) && c->plugins && c->plugins_owned)
    plugin_list_open(c->plugins, c->options.plugins, nullptr, c->c2.es ? c->c2.es : c->es, init_point);
}

void do_init_first_time(tunnel_context* c) {
  const option_set& o = c->options;
  // A non-null startup marks the work as done, so a later instance of the same context does not
  // write the pid file again.
  if (!c->first_time || c->did_we_daemonize || c->startup) return;
  void* mem = arena_alloc(sizeof(startup_state), true, &c->gc);
  // Built inside the context's arena, so it outlives the single instance and goes when c->gc is
  // freed; it must not be passed to delete.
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
    // Buffered text may reach the disk only on closing, so a write failure such as a full disk can
    // first show up here.
    if (std::fclose(pid_file) != 0) msg(M_FATAL_ERRNO, "Close error on pid file %s", o.writepid);
  }
  if (o.nice) msg(msg_warn, "WARNING: nice %d failed (function not implemented)", o.nice);
}

// The proxy objects of the current connection profile, unless a soft restart kept them.
void init_proxies(tunnel_context* c) {
  const connection_profile& ce = c->options.ce;
  carried_state& c1 = c->c1;
  // A proxy object left in the carried state is used as it is. The owned flag tells free_proxies
  // whether the object is this context's to free.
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

// A borrowed proxy is only detached, an owned one is freed. Clearing the pointers is what lets
// init_proxies build new objects for the next profile.
void free_proxies(tunnel_context* c) {
  carried_state& c1 = c->c1;
  if (c1.http_proxy && c1.http_proxy_owned) http_proxy_free(c1.http_proxy);
  c1.http_proxy = nullptr;
  c1.http_proxy_owned = false;
  if (c1.socks_proxy && c1.socks_proxy_owned) socks_proxy_free(c1.socks_proxy);
  c1.socks_proxy = nullptr;
  c1.socks_proxy_owned = false;
}

// Gathers the current profile and the proxies into the link settings. It must follow
// next_connection_profile, which fills o.ce, and init_proxies, whose objects are passed on here.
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
  // The address set belongs to the carried state, not to the socket, so resolved addresses can
  // outlast this link; teardown_instance decides which of them are kept.
  link_open(c2.link_socket, s, &c->c1.lsa);
  // Points into the socket object, so it becomes invalid when the link is closed.
  // teardown_instance clears both pointers together.
  c2.link_socket_info = &c2.link_socket->info;
  c2.link_status.proto_name = proto_name(o.ce.proto, true);
}

void close_status_output(carried_state* c1) {
  if (c1->status_output && c1->status_output_owned) (void)report_close(c1->status_output);
  c1->status_output = nullptr;
  c1->status_output_owned = false;
}

void reset_loop_coarse_timers(void* arg) { forward_reset_coarse_timers(static_cast<tunnel_context*>(arg)); }
void print_loop_statistics(void* arg) { forward_print_statistics(static_cast<tunnel_context*>(arg)); }

// Applies the remapping and processing of a pending signal; true: the loop goes on.
bool handle_loop_signal(tunnel_context* c, const signal_loop& loop) {
  // Remapping comes first so that process_signal acts on the configured replacement and not on the
  // original signal.
  remap_signal(c->sig, c->options.remap_sigusr1);
  return process_signal(c->sig, loop);
}

}  // namespace

// ---- carried state ---------------------------------------------------------------------------

void init_carried_state(tunnel_context* c) {
  // Overwrites without freeing, so a context used before must first go through
  // uninit_carried_state.
  c->c1 = carried_state{};
  option_set& o = c->options;
  if (connection_profile_list* l = o.profile_list) {
    // One before the first entry: the first call of next_connection_profile advances this to 0.
    l->current = -1;
    if (o.remote_random) {
      // Swaps each entry with a randomly picked one. Only the pointers move, so the profiles
      // themselves stay where they are. An empty list skips the loop, which also keeps the modulo
      // away from zero.
      for (int i = 0; i < l->len; ++i) {
        const int j = random_nonnegative() % l->len;
        if (i != j) std::swap(l->array[i], l->array[j]);
      }
    }
  }
  // The pass phrase of the private key and the username/password are asked for now.
  tls_set_password_source(private_key_password_callback);
  // Supplies the hardware address of the gateway's interface when the credentials ask for it. It
  // answers false, leaving the output untouched, when the binding is switched off or no hardware
  // address was found.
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
    // The four option arrays run in parallel, one index per provider. The first empty provider
    // slot ends the list, so entries after a gap are not loaded.
    for (int i = 0; i < MAX_PKCS11_PROVIDERS && o.pkcs11_providers[i]; ++i)
      pkcs11_add_provider(o.pkcs11_providers[i], o.pkcs11_protected_authentication[i], o.pkcs11_private_mode[i],
                          o.pkcs11_cert_private[i]);
  }
  // Proxies of scope 1 attach here.
}

void uninit_carried_state(tunnel_context* c) {
  if (c->c1.tuntap && c->c1.tuntap_owned) do_close_tun(c, true);
  close_status_output(&c->c1);
  free_instance_routes(c);
  free_tls_context(&c->c1);
  key_context_pair_free(&c->c1.static_key);
  key_context_pair_free(&c->c1.tls_auth_key);
  if (pid_persist_enabled(c->c1.persist)) {
    pid_persist_flush(&c->c1.persist);
    pid_persist_close(&c->c1.persist);
  }
  c->c1 = carried_state{};
}

// ---- restart pause, console hooks, user and group ------------------------------------------------

int restart_pause_seconds(tunnel_context* c) {
  const option_set& o = c->options;
  const int proto = o.ce.proto;
  // Two seconds is the base for plain UDP. A UDP link through a proxy and a TCP client use the
  // profile's retry time, a TCP server one second.
  int sec = 2;
  if (proto == PROTO_UDPv4 || proto == PROTO_UDPv6) {
    if (o.ce.http_proxy || o.ce.socks_proxy_server) sec = o.ce.connect_retry_seconds;
  } else if (proto_is_tcp_server(proto)) {
    sec = 1;
  } else if (proto_is_tcp_client(proto)) {
    sec = o.ce.connect_retry_seconds;
  }
  // Replaces the value chosen by protocol, even when that one was longer.
  if (options_program_settings().auth_retry == 2) sec = 10;
  // A positive override can only lengthen the pause: with a base of 5, an override of 8 gives 8,
  // while 3 leaves 5. The value -1 removes the pause altogether.
  if (c->restart_sleep_override > 0 && c->restart_sleep_override > sec)
    sec = c->restart_sleep_override;
  else if (c->restart_sleep_override == -1)
    sec = 0;
  // The override counts for one restart, so reading the pause also uses it up; calling this
  // function twice gives different answers.
  c->restart_sleep_override = 0;
  return sec;
}

// The management console's view of a point-to-point instance: the statistics report.
void mgmt_status_hook(void* arg, int, void (*emit)(void* out, const char* line), void* out) {
  // Joins the two callback shapes: the report wants a function with one argument, the console
  // gives a function and its output. The sink lives on the stack, so it is valid only while
  // print_statistics runs.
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
  // Computed before the hold is checked, so a one-time override is used up even when the hold
  // takes the place of the pause.
  const int sec = restart_pause_seconds(c);
  if (mgmt_hold()) return;
  if (sec > 0) {
    msg(3 | mute_category(33), "Restart pause, %d second(s)", sec);
    interruptible_sleep(c, sec);
  }
}

void do_uid_gid_chroot(tunnel_context* c, bool no_delay) {
  const option_set& o = c->options;
  startup_state* st = c->startup;
  // Needs the startup state, so do_init_first_time has to run earlier. Once marked done, later
  // calls return here.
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
  // init_instance passes false while the adapter is not open yet, which leaves only a notice.
  // initialization_sequence_completed calls again with true and settles the matter.
  if (no_delay)
    st->uid_gid_chroot_done = true;
  else if (st->uid_gid_specified)
    msg(M_INFO, "NOTE: UID/GID downgrade %s", why);
}

// ---- the instance ------------------------------------------------------------------------------

namespace {

// The contexts with a link socket of their own, and those that carry a data channel.
bool owns_link(const tunnel_context* c) {
  return c->mode == mode_p2p || c->mode == mode_server_top || c->mode == mode_child_tcp;
}
bool has_data_channel(const tunnel_context* c) { return c->mode == mode_p2p || is_child(c); }

// A TCP server listens in its top context and accepts in its TCP children.
int instance_link_mode(const tunnel_context* c) {
  if (!proto_is_tcp_server(c->options.ce.proto)) return LINK_MODE_DIRECT;
  if (c->mode == mode_server_top) return LINK_MODE_LISTEN;
  if (c->mode == mode_child_tcp) return LINK_MODE_ACCEPT;
  return LINK_MODE_DIRECT;
}

// The memory-lock warning, the read/write trace flag, the error delay and the option
// warnings.
void init_messages(tunnel_context* c) {
  if (c->first_time && c->options.mlock) msg(msg_warn, "WARNING: mlockall call failed (function not implemented)");
  do_verbosity(c, 2);
  if (c->mode == mode_p2p) set_check_status_error_delay(0);
  if (is_p2p_or_top(c)) do_option_warnings(c);
}

// The instance's own copy of an inherited environment.
void init_instance_env(tunnel_context* c, const env_set* env) {
  if (!env) return;
  instance_state& c2 = c->c2;
  c2.es = env_set_new();
  c2.es_owned = true;
  env_set_for_each(env, [&](const char* name, const char* value) { env_set_set(c2.es, name, value); });
}

// The fast-I/O note, the signal of --tls-exit and the pending consistency message.
void init_instance_flags(tunnel_context* c) {
  const option_set& o = c->options;
  if (is_p2p_or_top(c) && o.fast_io) msg(M_INFO, "NOTE: --fast-io is disabled since we are running on Windows");
  c->c2.tls_exit_signal = o.tls_exit ? SIGNAL_TERM : SIGNAL_USR1;
  if (has_data_channel(c)) c->c2.occ_op = -1;
}

// The event set, the proxies of a connection profile, the link socket object and the
// fragmentation context.
void init_link_objects(tunnel_context* c) {
  instance_state& c2 = c->c2;
  if (c->mode == mode_p2p || c->mode == mode_child_tcp) {
    c2.event_set_max = 4;
    c2.event_set = wait_set_create(&c2.event_set_max, EVENT_METHOD_FAST);
    c2.event_set_owned = true;
  }
  if (owns_link(c)) {
    init_proxies(c);
    c2.link_socket = link_new();
    c2.link_socket_owned = true;
  }
  if (c->options.ce.fragment && has_data_channel(c)) c2.fragment = frag_create(&c2.frame);
}

// The top context keeps only the stand-alone tls-auth state; a child builds its TLS
// state; the point-to-point context also loads the persisted packet IDs.
unsigned instance_crypto_flags(const tunnel_context* c) {
  if (c->mode == mode_server_top) return CF_INIT_TLS_AUTH_STANDALONE;
  if (is_child(c)) return CF_INIT_TLS_MULTI;
  return CF_LOAD_PERSISTED_PACKET_ID | CF_INIT_TLS_MULTI;
}

// Compression, the frames, the working buffers, the fragment frame, the --mssfix
// bound and the control-channel frame.
void init_frames(tunnel_context* c) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  if (has_data_channel(c) && (o.lzo & LZO_SELECTED)) lzo_compress_init(&c2.lzo, o.lzo);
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
}

void init_client_nat(tunnel_context* c) {
  const option_set& o = c->options;
  if (!o.client_nat) return;
  for (int i = 0; i < o.client_nat->n; ++i) {
    const client_nat_option& e = o.client_nat->entries[i];
    (void)clinat_append(&c->c2.client_nat,
                        client_nat_entry{static_cast<std::uint32_t>(e.type), e.network, e.netmask, e.foreign_network},
                        &c->c2.gc);
  }
}

// The --status file of the p2p or top context, unless a soft restart kept it.
void open_status_output(tunnel_context* c) {
  const option_set& o = c->options;
  if (!is_p2p_or_top(c) || !o.status_file || c->c1.status_output) return;
  c->c1.status_output = report_open(o.status_file, o.status_file_update_freq, -1, nullptr, nullptr, SINK_WRITE);
  c->c1.status_output_owned = true;
}

void log_frames(const tunnel_context* c) {
  frame_log(c->c2.frame, 4 | mute_category(61), "Data Channel MTU parms");
  if (c->c2.fragment) frame_log(c->c2.frame_fragment, 4 | mute_category(61), "Fragmentation MTU parms");
}

void init_shaper(tunnel_context* c) {
  shaper_init(&c->c2.shaper, c->options.shaper);
  if (c->options.shaper)
    msg(M_INFO, "Output Traffic Shaping initialized at %d bytes per second", c->c2.shaper.bytes_per_second);
}

// A signal ended the set-up: the instance ends as the caller's flags say.
void end_instance_set_up(tunnel_context* c, unsigned close_flags) {
  if (!c->sig->text) c->sig->text = "init_instance";
  finish_context(c, -1, close_flags);
}

}  // namespace

void init_instance(tunnel_context* c, const env_set* env, unsigned close_flags) {
  const option_set& o = c->options;
  c->c2.gc = arena_new();
  signal_reset(c->sig);
  if (is_p2p_or_top(c)) startup_pause(c);
  if (c->sig->signal) {
    end_instance_set_up(c, close_flags);
    return;
  }
  next_connection_profile(c);
  const int link_mode = instance_link_mode(c);
  init_messages(c);
  init_instance_env(c, env);
  open_plugins(c, CORVANE_PLUGIN_INIT_PRE_DAEMON);
  init_instance_flags(c);
  init_link_objects(c);

  do_init_crypto(c, instance_crypto_flags(c));
  if (c->sig->signal && !is_child(c)) {
    end_instance_set_up(c, close_flags);
    return;
  }
  init_frames(c);
  init_client_nat(c);
  if (owns_link(c)) do_init_socket_1(c, link_mode);
  open_status_output(c);
  if (!o.up_delay && !o.pull && is_p2p_or_top(c)) c->c2.did_open_tun = do_open_tun(c);
  log_frames(c);
  if (has_data_channel(c)) do_init_options_strings(c);
  if (c->mode == mode_p2p) init_shaper(c);

  do_init_first_time(c);
  open_plugins(c, CORVANE_PLUGIN_INIT_POST_DAEMON);
  if (is_p2p_or_top(c)) do_uid_gid_chroot(c, c->c2.did_open_tun);
  if (owns_link(c)) link_connect(c->c2.link_socket, c->c2.frame, c->sig);
  if (has_data_channel(c)) forward_init_timers(c, false);
  open_plugins(c, CORVANE_PLUGIN_INIT_POST_UID_CHANGE);
  if (c->sig->signal) end_instance_set_up(c, close_flags);
}

void teardown_instance(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const option_set& o = c->options;
  if (c2.event_set && c2.event_set_owned) {
    wait_set_free(c2.event_set);
    c2.event_set = nullptr;
    c2.event_set_owned = false;
  }
  // For a clone only its own wait set is released; everything below is left alone.
  if (c->mode == mode_server_clone) return;

  signal_record* sr = c->sig;
  // Changed before the soft test below, so that the process lets go of everything as for an exit.
  if (o.inetd && (sr->signal == SIGNAL_HUP || sr->signal == SIGNAL_USR1)) {
    sr->signal = SIGNAL_TERM;
    msg(M_INFO, "KELMAR started by inetd/xinetd cannot restart... Exiting.");
  }
  // Only SIGUSR1 counts as soft. The persist options below have an effect in this case alone.
  const bool soft = sr->signal == SIGNAL_USR1;
  if (!soft) close_status_output(&c->c1);

  if (c2.lzo.defined) lzo_compress_uninit(&c2.lzo);
  free_buffers(&c2);
  c2.options_string_local = c2.options_string_remote = nullptr;

  if (c2.tls_multi) {
    tls_peer_free(c2.tls_multi);
    c2.tls_multi = nullptr;
  }
  // Keys, cipher description and TLS context are kept or dropped as one; do_init_crypto_tls takes
  // a remaining context as proof that the rest is there too.
  if (!(soft && o.persist_key)) {
    key_context_pair_free(&c->c1.static_key);
    key_context_pair_free(&c->c1.tls_auth_key);
    c->c1.spec = cipher_spec{};
    free_tls_context(&c->c1);
  }

  if (c2.link_socket && c2.link_socket_owned) link_close(c2.link_socket);
  // Cleared even when the link is not owned, since a borrowed link must not be used after this
  // instance ends.
  c2.link_socket = nullptr;
  c2.link_socket_info = nullptr;
  c2.link_socket_owned = false;
  if (!(soft && o.persist_remote_ip)) {
    c->c1.lsa.remote = net_addr{};
    c->c1.lsa.peer = net_addr{};
  }
  if (!(soft && o.persist_local_ip)) c->c1.lsa.local = net_addr{};

  // Runs before the plugins are closed and the environment is freed, because the down hooks need
  // both.
  do_close_tun(c, false);

  if (pid_persist_enabled(c->c1.persist)) {
    // The window's state is saved before pid_free below discards it. A soft restart leaves the
    // file open for the next instance.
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
  // The entries were allocated from the instance arena, which is freed next, so the pointer must
  // not remain.
  c2.client_nat = nullptr;
  arena_free(&c2.gc);
}

void finish_context(tunnel_context* c, int sig, unsigned close_flags) {
  KELMAR_ASSERT(c != nullptr && c->sig != nullptr);
  if (sig >= 0) c->sig->signal = sig;
  // Promoted before the tear-down, which reads the signal: as SIGHUP the restart drops keys,
  // addresses and adapter whatever the persist options say.
  if (c->sig->signal == SIGNAL_USR1 &&
      ((close_flags & CC_USR1_TO_HUP) || (c->sig->hard && (close_flags & CC_HARD_USR1_TO_HUP))))
    c->sig->signal = SIGNAL_HUP;
  if (!(close_flags & CC_NO_CLOSE)) teardown_instance(c);
  // Also frees the instance arena, since the tear-down can be skipped by CC_NO_CLOSE or end early
  // for a clone.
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
    forward_io_wait(c, forward_p2p_wait_flags(c));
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

}  // namespace kelmar
