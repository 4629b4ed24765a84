// Process start-up, the outer configuration loop (one pass per configuration, again
// after SIGHUP) and the inner instance loop (one pass per tunnel instance, again after
// SIGUSR1), and the program's exit.
#include "daemon/corvane.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/env_set.h"
#include "config/helper.h"
#include "config/options.h"
#include "core/buffer.h"
#include "core/error.h"
#include "core/misc.h"
#include "core/notify.h"
#include "tunnel/push.h"
#include "tunnel/init.h"
#include "core/otime.h"
#include "core/sig.h"
#include "core/win32.h"
#include "control/pkcs11.h"
#include "control/ssl_openssl.h"
#include "datachannel/crypto.h"
#include "datachannel/obfs.h"
#include "datachannel/crypto_openssl.h"
#include "datachannel/static_key.h"
#include "host/host.h"
#include "server/multi.h"
#include "management/manage.h"
#include "transport/socket.h"
#include "transport/proxy.h"
#include "transport/socks.h"
#include "windows/tun.h"
#include "windows/route.h"
#include "windows/tun_addr.h"

namespace kelmar {

namespace {

constexpr const char* kVersion = "KELMAR 2.0";

// Status-check levels set by the verbosity step (level 1, non-fatal, category 1; level 9,
// debug, category 70).
constexpr msg_flags kStatusInfo = 0x1000021;
constexpr msg_flags kStatusVerbose = 0x46000089;

bool g_services_started = false;
int g_inetd_socket = -1;

void fatal_exit_hook(int status) { program_exit(status); }

// Process-wide start; each step once.
void static_init() {
  host::Host& h = host::get();
  std::int64_t sec = 0;
  std::int32_t usec = 0;
  h.sys->now(&sec, &usec);
  h.sys->srand(static_cast<host::u32>(sec ^ usec));
  error_reset();
  set_check_status_levels(0, 0);
  set_fatal_exit_hook(fatal_exit_hook);
  notify_init();
  if (h.net && !h.net->startup()) msg(msg_fatal, "WSAStartup failed");
  window_title_clear();
  win32_signal_clear();
  g_services_started = true;
  update_time();
  crypto_lib_init();
  tls_library_init();
  prng_setup(nullptr, 0);
}

void verbosity_step(const option_set& o) {
  set_check_status_levels(kStatusInfo, kStatusVerbose);
  options_apply_verbosity(o);
}

// Early exits: listings and key generation end the program with status 0.
bool one_shot_commands(const option_set& o) {
  bool done = false;
  if (o.show_ciphers) {
    list_ciphers();
    done = true;
  }
  if (o.show_digests) {
    list_digests();
    done = true;
  }
  if (o.show_engines) {
    list_engines();
    done = true;
  }
  if (o.show_tls_ciphers) {
    list_tls_ciphers(o.cipher_list);
    done = true;
  }
  if (done) return true;
  if (o.genkey) {
    if (!o.shared_secret_file)
      msg(M_USAGE, "You must define %s", "shared secret output file (--secret)");
    // Memory is locked before the key exists; this platform cannot lock it.
    if (o.mlock) msg(msg_warn, "WARNING: mlockall call failed (function not implemented)");
    genkey_command(o.shared_secret_file);
    return true;
  }
  return false;
}

// The link obfuscation follows the parsed settings: a --special-enc preset (whose
// phrase lives in the host's settings table) or a --vpn-pass phrase, and the pad.
void configure_obfuscation() {
  const program_settings& ps = options_program_settings();
  obfs_state& os = obfs_global();
  obfs_reset(&os);
  if (ps.special_enc) obfs_option_special_enc(ps.special_enc, M_USAGE);
  if (ps.obfs_pass_len > 0) obfs_set_pass(&os, ps.obfs_pass);
  if (!obfs_set_max_pad(&os, ps.obfs_pad_len)) msg(msg_fatal, "--obfs-padlen must be positive");
}

void hook_show_adapters(int) { adapter_list_print(M_INFO_NOPREFIX, msg_warn | msg_noprefix); }
void hook_show_net(int) {
  route_table_print(M_INFO_NOPREFIX);
  adapters_print(M_INFO_NOPREFIX);
}
void hook_show_valid_subnets(int) { show_valid_subnets(); }
void hook_allow_nonadmin(const char* adapter) { adapter_allow_nonadmin(adapter); }

// Waits inside connection set-up (name resolution, TCP connect) poll the console-signal
// source so that a signal ends them promptly.
void link_poll_signal(signal_record* sr) {
  if (sr->signal) return;
  const int sig = win32_signal_poll();
  if (sig && !sr->signal) register_signal(sr, sig, nullptr);
}

// Sleeps inside connection set-up keep the management console served.
void link_sleep(int seconds, signal_record* sr) { mgmt_sleep(seconds, sr); }

void link_mgmt_state(const char* state) { mgmt_set_state_name(state); }

void mgmt_restart_state(void*, const char* state, const char* detail) { mgmt_set_state_name(state, detail); }

int link_plugin_ipchange(plugin_group* plugins, const char* a1, const char* a2, env_set* env) {
  if (!plugin_defined(plugins, CORVANE_PLUGIN_IPCHANGE)) return -1;
  arg_vector a;
  argv_printf(&a, "%s %s", a1, a2);
  return plugin_call(plugins, CORVANE_PLUGIN_IPCHANGE, &a, nullptr, env);
}

// Step 6 of a configuration pass: load every plugin and open those of the first
// initialisation point, whose "config" return items are read as options.
void open_pre_config_plugins(tunnel_context* c) {
  c->plugins = plugin_list_new(c->options.plugins);
  c->plugins_owned = true;
  plugin_return_set pr;
  plugin_list_open(c->plugins, c->options.plugins, &pr, c->es, CORVANE_PLUGIN_INIT_PRE_CONFIG_PARSE);
  constexpr msg_flags kConfigErrors = msg_option_error | msg_nonfatal | 1 | mute_category(8);
  for (const std::string& text : plugin_return_values(pr, "config"))
    load_option_text(&c->options, text.c_str(), kConfigErrors, OPTCLASS_PLUGIN_TEXT_MASK, nullptr, c->es);
  plugin_return_free(&pr);
}

void close_plugins(tunnel_context* c) {
  if (c->plugins && c->plugins_owned) plugin_list_close(c->plugins);
  c->plugins = nullptr;
  c->plugins_owned = false;
}

bool link_run_ipchange(const char* command, const char* a1, const char* a2, env_set* env) {
  arg_vector a;
  argv_printf(&a, "%sc %s %s", command, a1, a2);
  return corvane_execve_check(a, env, S_SCRIPT, nullptr);
}

void install_option_hooks() {
  link_hooks lh;
  lh.poll_signal = link_poll_signal;
  lh.sleep = link_sleep;
  lh.mgmt_state = link_mgmt_state;
  lh.run_ipchange = link_run_ipchange;
  lh.plugin_ipchange = link_plugin_ipchange;
  adapter_addressing_install();
  lh.http_proxy_connect = http_proxy_connect;
  lh.http_proxy_host = http_proxy_host;
  lh.socks_connect = socks_connect_tcp;
  lh.socks_udp_associate = socks_udp_associate;
  lh.socks_proxy_host = socks_proxy_host;
  link_set_hooks(lh);

  option_hooks h;
  h.echo = [](const char* text, bool pulled) {
    if (mgmt_peek()) mgmt_echo(text, pulled ? 1u : 0u);
  };
  h.auth_token = [](const char* token) {
    if (mgmt_peek()) mgmt_auth_token(token);
  };
  h.show_adapters = hook_show_adapters;
  h.show_net = hook_show_net;
  h.show_valid_subnets = hook_show_valid_subnets;
  h.allow_nonadmin = hook_allow_nonadmin;
  h.show_pkcs11_ids = [](const char* provider, bool cert_private, int verbosity) {
    set_debug_level(verbosity, false);
    pkcs11_list_ids(provider, cert_private);
  };
  h.dhcp_internal = [](const option_set& o, int index) {
    options_apply_verbosity(o);
    dhcp_internal_run(o.tuntap_options, index);
  };
  h.rdns_internal = [](const option_set& o) {
    options_apply_verbosity(o);
    if (o.tuntap_options.register_dns) register_dns_run();
  };
  options_set_hooks(h);
}

// --inetd: the launcher's socket is standard input; keep a duplicate as the link socket
// and point standard input at the null device.
void take_inetd_socket(const option_set& o) {
  if (!o.inetd || g_inetd_socket >= 0) return;
  g_inetd_socket = host::get().sys->dup_stdin();
  if (g_inetd_socket < 0) msg(M_FATAL_ERRNO, "INETD_SOCKET_DESCRIPTOR dup(%d) failed", 0);
  (void)host::get().sys->std_to_null(true);
}

}  // namespace


int process_entry(int argc, char** argv) {
  // The command line arrives in UTF-8 on this platform; the main routine gets its own
  // array of argc + 1 pointers.
  char** args = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
  if (!args) return 1;
  for (int i = 0; i < argc; ++i) args[i] = argv[i];
  corvane_main(argc, args);
}

void program_exit(int status) {
  static bool exiting = false;
  if (!exiting) {
    exiting = true;
    notify_stopping();
    program_exit_run_hook();
    if (g_services_started) {
      if (options_program_settings().pause_exit) win32_pause_on_exit();
      window_title_restore();
      win32_signal_close();
      netcmd_semaphore_close();
      if (host::get().net) host::get().net->cleanup();
    }
    plugin_abort();
  }
  std::fflush(nullptr);
  host::get().sys->exit_process(status);
  std::_Exit(status);
}

void corvane_main(int argc, char** argv) {
  host::get().con->set_output_codepage(65001);
  static tunnel_context ctx;
  ctx.first_time = true;
  static_init();
  install_option_hooks();

  signal_record* sr = process_signal_record();
  do {
    // A fresh configuration pass: only first_time and the restart pause override survive.
    const bool first_time = ctx.first_time;
    const int override_sleep = ctx.restart_sleep_override;
    ctx.~tunnel_context();
    new (&ctx) tunnel_context();
    ctx.first_time = first_time;
    ctx.restart_sleep_override = override_sleep;
    signal_reset(sr);
    ctx.sig = sr;
    ctx.es = env_set_new();

    option_set_init(&ctx.options, true);
    options_program_settings_reset();
    options_install_usage_hook();
    load_command_line(&ctx.options, argc, argv, M_USAGE, OPTCLASS_CMDLINE_MASK, nullptr, ctx.es);
    verbosity_step(ctx.options);
    open_pre_config_plugins(&ctx);
    verbosity_step(ctx.options);
    configure_obfuscation();
    take_inetd_socket(ctx.options);
    ctx.inetd_socket = g_inetd_socket;
    if (!ctx.options.dev && ctx.options.dev_node) {
      const char* node = ctx.options.dev_node;
      const char* last = std::strrchr(node, '\\');
      if (!last) last = std::strrchr(node, '/');
      ctx.options.dev = last ? last + 1 : node;
    }

    if (one_shot_commands(ctx.options)) break;
    finalize_options(&ctx.options);
    if (ctx.options.pull) pull_state_save(&ctx.options);
    mgmt_check_options(ctx.options);
    notify_set_server_mode(ctx.options.mode == 1);

    option_set_dump(ctx.options);
    msg(M_INFO, "%s", kVersion);

    if (win32_signal_defined()) win32_signal_close();
    if (ctx.options.service_event_name) {
      win32_signal_open(WSO_FORCE_SERVICE, ctx.options.service_event_name,
                        ctx.options.service_event_initial_state);
    } else {
      win32_signal_open(WSO_FORCE_CONSOLE, nullptr, false);
      window_title_save();
      window_title_generate(ctx.options.config);
    }

    if (ctx.options.test_crypto) {
      msg(M_INFO, "%s", kVersion);
      do_test_crypto(ctx.options);
      break;
    }

    if (ctx.options.management_addr) {
      if (mgmt_open(mgmt_settings_from(ctx.options))) mgmt_set_state(MGMT_STATE_CONNECTING, nullptr, 0, 0);
      mgmt_hold();
      if (sr->signal) {
        msg(msg_warn, "Signal received from management interface, exiting");
        break;
      }
    } else {
      mgmt_free();
    }

    obfs_log_startup(obfs_global());
    option_set_export_env(ctx.options, ctx.es);
    win_sys_path_init(options_program_settings().win_sys_path, ctx.es);
    init_carried_state(&ctx);

    do {
      if (ctx.options.mode == 0)
        run_point_to_point(&ctx);
      else if (ctx.options.mode == 1)
        proto_is_dgram(ctx.options.ce.proto) ? run_udp_server(&ctx) : run_tcp_server(&ctx);
      else
        KELMAR_ASSERT(false);
      ctx.first_time = false;
      if (sr->signal) print_signal(sr, nullptr, M_INFO);
      signal_restart_status(sr, mgmt_restart_state, nullptr);
    } while (sr->signal == SIGNAL_USR1);

    if (sr->signal == SIGNAL_HUP) notify_reloading();
    uninit_carried_state(&ctx);
    close_plugins(&ctx);
    env_set_free(ctx.es);
    ctx.es = nullptr;
    option_set_uninit(&ctx.options);
  } while (sr->signal == SIGNAL_HUP);

  // After the last pass or an early exit: the plugins, the options' memory, the
  // environment set, then the TLS and crypto libraries (with the engine and the IV
  // generator), and the program's exit.
  close_plugins(&ctx);
  option_set_uninit(&ctx.options);
  env_set_free(ctx.es);
  ctx.es = nullptr;
  mgmt_free();
  pkcs11_shutdown();
  tls_library_cleanup();
  program_exit(0);
}

}  // namespace kelmar
