// Instance set-up, the adapter steps: opening the adapter with its addresses, the
// routes and the up/down hooks, closing it, and bringing the tunnel up.
#include "tunnel/init.h"

#include <cstring>

#include "core/misc.h"
#include "core/notify.h"
#include "management/manage.h"
#include "tunnel/forward.h"
#include "tunnel/init_internal.h"
#include "tunnel/push.h"
#include "windows/route.h"
#include "windows/tun_addr.h"

namespace kelmar {

namespace {

// The context that opened the adapter last: the exit path closes it.
tunnel_context* g_last_tun_context = nullptr;

constexpr const char* kInitCompleted = "Initialization Sequence Completed";
constexpr const char* kDhcpHelpUrl = "http://kelmar.invalid/help/dhcp-client-server";

void env_setter(void* arg, const char* name, const char* value) {
  if (arg) env_set_set(static_cast<env_set*>(arg), name, value);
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

void simple_close_tun(tunnel_context* c) {
  msg(2 | mute_category(22), "Closing TUN/TAP interface");
  adapter_close(c->c1.tuntap);
  c->c1.tuntap = nullptr;
  c->c1.tuntap_owned = false;
  c->c1.pulled_options_digest_save = md5_digest{};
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

void free_instance_routes(tunnel_context* c) {
  delete instance_routes(c);
  c->c1.route_list = nullptr;
}

void close_adapter_at_exit() {
  if (g_last_tun_context) do_close_tun(g_last_tun_context, true);
  g_last_tun_context = nullptr;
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
  forward_reset_coarse_timers(c);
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

}  // namespace kelmar
