// Expansion of the shorthand options and the mode-dependent checks.

#include "config/helper.h"

#include <cstdio>
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "transport/socket_addr.h"

namespace kelmar {

namespace {

// Turns the shorthand options into the plain settings they stand for, then checks that the result
// is coherent. finalize_options runs the steps in a fixed order, and all of them work on the one
// option_set. expand_server and expand_server_bridge set mode to 1, and the keepalive,
// TCP_NODELAY, profile and verification steps read that mode, so they have to come later. Settings
// meant for the peers are queued through push_text, and address strings are allocated in the arena
// of the option_set.
const char* dotted_copy(option_set* o, std::uint32_t a) { return string_alloc(ipv4_text(a).c_str(), &o->alloc_arena); }

// The two ends are handled apart because a shift by 32 or by a negative count is undefined. In
// between, /29 gives 1 << 3 = 8, minus 1 = 7, inverted 0xFFFFFFF8.
std::uint32_t netbits_to_netmask(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - bits)) - 1);
}

std::string netmask_text(int bits) {
  return ipv4_text(netbits_to_netmask(bits)) + " (/" + std::to_string(bits) + ")";
}

// Prefix length of a contiguous mask with a network that has no host bits; -1 otherwise.
int prefix_length(std::uint32_t network, std::uint32_t netmask) {
  int bits = 0;
  std::uint32_t m = netmask;
  while (m & 0x80000000u) {
    ++bits;
    m <<= 1;
  }
  if (m != 0 || (network & ~netmask)) return -1;
  return bits;
}

void push_text(option_set* o, const std::string& text) { (void)push_entry_add(o, text.c_str(), M_USAGE); }

void add_server_route(option_set* o, std::uint32_t net, std::uint32_t mask) {
  // The remaining entries of the array are null as well, so the parameter list is terminated
  // however far it is read.
  const char* p[OPT_MAX_PARMS + 1] = {"route", dotted_copy(o, net), dotted_copy(o, mask), nullptr};
  route_option_add(options_route_list(o), p, &o->alloc_arena);
}

bool profile_is_udp(int proto) { return proto == PROTO_UDPv4 || proto == PROTO_UDPv6; }

// Runs before the IPv4 expansion and also when --server is missing, since it is the step that
// reports that combination.
void expand_server_ipv6(option_set* o) {
  if (!o->server_ipv6_defined) return;
  if (!o->server_defined) msg(M_USAGE, "--server-ipv6 must be used together with --server");
  if (o->server_flags & SF_NOPOOL) msg(M_USAGE, "--server-ipv6 is incompatible with 'nopool' option");
  if (o->ifconfig_ipv6_pool_defined)
    msg(M_USAGE,
        "--server-ipv6 already defines an ifconfig-ipv6-pool, so you can't also specify --ifconfig-pool explicitly");
  o->ifconfig_ipv6_local = string_alloc(ipv6_text(ipv6_add(o->server_network_ipv6, 1)).c_str(), &o->alloc_arena);
  o->ifconfig_ipv6_remote = string_alloc(ipv6_text(ipv6_add(o->server_network_ipv6, 2)).c_str(), &o->alloc_arena);
  // A /112 leaves 16 host bits, enough for the pool to start at offset 0x1000. With a longer
  // prefix that offset could fall outside the network.
  KELMAR_ASSERT(o->server_netbits_ipv6 <= 112);
  o->ifconfig_ipv6_netbits = o->server_netbits_ipv6;
  o->ifconfig_ipv6_pool_defined = true;
  // For 2001:db8::/64 the local end is 2001:db8::1, the remote end 2001:db8::2, and the pool
  // begins at 2001:db8::1000.
  o->ifconfig_ipv6_pool_base = ipv6_add(o->server_network_ipv6, 0x1000);
  o->ifconfig_ipv6_pool_netbits = o->server_netbits_ipv6;
  o->tun_ipv6 = true;
  push_text(o, "tun-ipv6");
}

// Shared by the server shorthands. The range check reports through its message level, so its
// result is not needed here.
void pool_define(option_set* o, std::uint32_t start, std::uint32_t end) {
  o->ifconfig_pool_defined = true;
  o->ifconfig_pool_start = start;
  o->ifconfig_pool_end = end;
  (void)pool_check_range(M_USAGE, start, end);
}

// Derives the server address, the address pool, the routes and the pushed options from one network
// and mask. The address arithmetic below relies on the prefix checks, which keep the subnet large
// enough for the fixed offsets.
void expand_server(option_set* o) {
  const std::uint32_t n = o->server_network, m = o->server_netmask;
  const int dev = adapter_dev_type(o->dev, o->dev_type);
  const bool nopool = (o->server_flags & SF_NOPOOL) != 0;
  if (o->client) msg(M_USAGE, "--server and --client cannot be used together");
  if (o->server_bridge_defined || o->server_bridge_dhcp_proxy)
    msg(M_USAGE, "--server and --server-bridge cannot be used together");
  if (o->shared_secret_file) msg(M_USAGE, "--server and --secret cannot be used together (you must use SSL/TLS keys)");
  if (!nopool && o->ifconfig_pool_defined)
    msg(M_USAGE, "--server already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly");
  if (dev != ADAPTER_DEV_TUN && dev != ADAPTER_DEV_TAP)
    msg(M_USAGE, "--server directive only makes sense with --dev tun or --dev tap");

  const int bits = prefix_length(n, m);
  if (bits < 0) msg(M_USAGE, "--server directive network/netmask combination is invalid");
  if (bits <= 15)
    msg(M_USAGE, "--server directive netmask allows for too many host addresses (subnet must be %s or higher)",
        netmask_text(16).c_str());
  const std::uint32_t last = n | ~m;

  if (dev == ADAPTER_DEV_TUN) {
    if (bits >= 30)
      msg(M_USAGE, "--server directive when used with --dev tun must define a subnet of %s or lower",
          netmask_text(29).c_str());
    o->mode = 1;
    o->tls_server = true;
    const std::uint32_t reserve = bits == 29 ? 0 : 4;
    if (o->topology == 1 || o->topology == 2) {   // net30, p2p
      o->ifconfig_local = dotted_copy(o, n + 1);
      o->ifconfig_remote_netmask = dotted_copy(o, n + 2);
      if (!nopool) pool_define(o, n + 4, last - reserve);
      add_server_route(o, n, m);
      // Clients that may talk to each other get a route to the whole subnet. Otherwise net30
      // clients get one to the server's address alone, and p2p clients get none.
      if (o->enable_c2c)
        push_text(o, "route " + ipv4_text(n) + " " + ipv4_text(m));
      else if (o->topology == 1)
        push_text(o, "route " + ipv4_text(n + 1));
    } else if (o->topology == 3) {                 // subnet
      o->ifconfig_local = dotted_copy(o, n + 1);
      o->ifconfig_remote_netmask = dotted_copy(o, m);
      if (!nopool) {
        pool_define(o, n + 2, last - 2);
        o->ifconfig_pool_netmask = m;
      }
      push_text(o, "route-gateway " + ipv4_text(n + 1));
      // A gateway that is already configured is kept.
      if (!o->route_default_gateway) o->route_default_gateway = dotted_copy(o, n + 2);
    }
    push_text(o, std::string("topology ") + options_topology_name(o->topology));
  } else {
    if (bits > 30)
      msg(M_USAGE, "--server directive when used with --dev tap must define a subnet of %s or lower",
          netmask_text(30).c_str());
    o->mode = 1;
    o->tls_server = true;
    o->ifconfig_local = dotted_copy(o, n + 1);
    o->ifconfig_remote_netmask = dotted_copy(o, m);
    if (!nopool) {
      pool_define(o, n + 2, last - 1);
      o->ifconfig_pool_netmask = m;
    }
    push_text(o, "route-gateway " + ipv4_text(n + 1));
  }
  // The constraint is recorded only in the setups where the local address is paired with the
  // subnet's netmask.
  if (dev == ADAPTER_DEV_TAP || o->topology == 3) {
    o->push_ifconfig_constraint_defined = true;
    o->push_ifconfig_constraint_network = n;
    o->push_ifconfig_constraint_netmask = m;
  }
}

// Unlike expand_server, this takes the pool bounds as given and sets no local address. The DHCP
// proxy form defines no pool at all.
void expand_server_bridge(option_set* o) {
  if (o->client) msg(M_USAGE, "--server-bridge and --client cannot be used together");
  if (o->ifconfig_pool_defined && !(o->server_flags & SF_NOPOOL))
    msg(M_USAGE,
        "--server-bridge already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly");
  if (o->shared_secret_file)
    msg(M_USAGE, "--server-bridge and --secret cannot be used together (you must use SSL/TLS keys)");
  if (adapter_dev_type(o->dev, o->dev_type) != ADAPTER_DEV_TAP)
    msg(M_USAGE, "--server-bridge directive only makes sense with --dev tap");
  if (o->server_bridge_defined) {
    const std::uint32_t ip = o->server_bridge_ip, m = o->server_bridge_netmask, s = o->server_bridge_pool_start,
                        e = o->server_bridge_pool_end;
    // Bridge address, pool start and pool end are compared pair by pair, so the message can name
    // the two addresses that do not share a subnet.
    const std::uint32_t pairs[3][2] = {{ip, s}, {s, e}, {ip, e}};
    for (const auto& pr : pairs)
      if ((pr[0] & m) != (pr[1] & m))
        msg(M_USAGE, "%s IP addresses %s and %s are not in the same %s subnet", "--server-bridge",
            ipv4_text(pr[0]).c_str(), ipv4_text(pr[1]).c_str(), ipv4_text(m).c_str());
  }
  o->mode = 1;
  o->tls_server = true;
  if (o->server_bridge_defined) {
    pool_define(o, o->server_bridge_pool_start, o->server_bridge_pool_end);
    o->ifconfig_pool_netmask = o->server_bridge_netmask;
    push_text(o, "route-gateway " + ipv4_text(o->server_bridge_ip));
  } else if (o->server_bridge_dhcp_proxy && !(o->server_flags & SF_NO_PUSH_ROUTE_GATEWAY)) {
    push_text(o, "route-gateway dhcp");
  }
}

}  // namespace

// Only one branch runs. --server comes first, and a --client given beside a server shorthand is
// reported by the expansion itself rather than here.
void helper_server(option_set* o) {
  expand_server_ipv6(o);
  if (o->server_defined) {
    expand_server(o);
  } else if (o->server_bridge_defined || o->server_bridge_dhcp_proxy) {
    expand_server_bridge(o);
  } else if (o->client) {
    if (o->key_method != 2) msg(M_USAGE, "--client requires --key-method 2");
    o->pull = true;
    o->tls_client = true;
  }
}

// Spreads one pair of values over the ping settings. With 10 and 60, a mode 0 end pings every 10
// and times out after 60.
void helper_keepalive(option_set* o) {
  const int i = o->keepalive_ping, t = o->keepalive_timeout;
  // Two zeros mean the option was not given; a single zero falls through to the error below.
  if (i == 0 && t == 0) return;
  if (i <= 0 || t <= 0) msg(M_USAGE, "--keepalive parameters must be > 0");
  if (t < 2 * i)
    msg(M_USAGE,
        "the second parameter to --keepalive (restart timeout=%d) must be at least twice the value of the first "
        "parameter (ping interval=%d).  A ratio of 1:5 or 1:6 would be even better.  Recommended setting is "
        "--keepalive 10 60.",
        t, i);
  // This has to precede the assignments. It also means that the function cannot run twice on the
  // same options, because it would find its own values here.
  if (o->ping_send_timeout || o->ping_rec_timeout)
    msg(M_USAGE,
        "--keepalive conflicts with --ping, --ping-exit, or --ping-restart.  If you use --keepalive, you don't need "
        "any of the other --ping directives.");
  o->ping_send_timeout = i;
  o->ping_rec_timeout_action = 2;
  if (o->mode == 0) {
    o->ping_rec_timeout = t;
  } else {
    // The server waits twice as long as it tells its peers to: with 10 and 60 it pushes 60 and
    // itself uses 120, so a client notices a dead link and restarts before the server gives up on
    // it.
    o->ping_rec_timeout = 2 * t;
    push_text(o, "ping " + std::to_string(i));
    push_text(o, "ping-restart " + std::to_string(t));
  }
}

void helper_tcp_nodelay(option_set* o) {
  // Outside server mode the flag is passed over here and reported later by options_verify_mode.
  if (!(o->server_flags & SF_TCP_NODELAY_HELPER) || o->mode != 1) return;
  o->sockflags |= SF_TCP_NODELAY;
  push_text(o, "socket-flags TCP_NODELAY");
}

void helper_adjust_profiles(option_set* o) {
  const bool server = o->server_defined || o->server_bridge_defined || o->server_bridge_dhcp_proxy;
  auto adjust = [&](connection_profile* ce) {
    if (server) {
      if (ce->proto == PROTO_TCPv4) ce->proto = PROTO_TCPv4_SERVER;
      else if (ce->proto == PROTO_TCPv6) ce->proto = PROTO_TCPv6_SERVER;
    } else if (o->client) {
      if (ce->proto == PROTO_TCPv4) ce->proto = PROTO_TCPv4_CLIENT;
      else if (ce->proto == PROTO_TCPv6) ce->proto = PROTO_TCPv6_CLIENT;
    }
    // --mssfix without a value takes the fragment size.
    if (o->ce.mssfix_follows_fragment && ce->fragment) o->ce.mssfix = ce->fragment;
  };
  if (o->profile_list) {
    for (int i = 0; i < o->profile_list->len; ++i) adjust(o->profile_list->array[i]);
  } else {
    adjust(&o->ce);
  }
  // --http-proxy-override: every TCP client profile goes through that proxy, and when
  // any does, the UDP profiles are left out.
  if (o->proxy_override) {
    const int n = o->profile_list ? o->profile_list->len : 1;
    auto profile = [&](int i) { return o->profile_list ? o->profile_list->array[i] : &o->ce; };
    bool any = false;
    for (int i = 0; i < n; ++i) {
      connection_profile* ce = profile(i);
      if (ce->proto == PROTO_TCPv4_CLIENT || ce->proto == PROTO_TCPv4) {
        ce->http_proxy = o->proxy_override;
        any = true;
      }
    }
    if (any) {
      for (int i = 0; i < n; ++i)
        if (profile_is_udp(profile(i)->proto)) profile(i)->profile_flags |= PROFILE_DISABLED;
    } else {
      msg(msg_warn, "Note: option http-proxy-override ignored because no TCP-based connection profiles are defined");
    }
  }
  if (o->remote_specs && o->client)
    for (int i = 0; i < o->remote_specs->len; ++i) {
      remote_spec* r = o->remote_specs->array[i];
      if (r->proto == PROTO_TCPv4) r->proto = PROTO_TCPv4_CLIENT;
      else if (r->proto == PROTO_TCPv6) r->proto = PROTO_TCPv6_CLIENT;
    }
  // A point-to-point adapter gets its routes once the link is up and the adapter has
  // settled (the route wake-up), not at open.
  if (o->mode == 0 && !o->route_delay_defined) {
    const int dev = adapter_dev_type(o->dev, o->dev_type);
    if (dev == ADAPTER_DEV_TUN || dev == ADAPTER_DEV_TAP) {
      o->route_delay_defined = true;
      o->route_delay = 5;
    }
  }
  // A server answers every client and therefore waits out the adapter's settling time
  // instead of delaying routes.
  if (o->mode == 1) {
    o->tuntap_options.tap_sleep = (o->route_delay_defined && o->route_delay) ? o->route_delay : 10;
    o->route_delay_defined = false;
  }
}

// Reads the options without changing them, so it has to see them after all expansion. Mode 1 is
// checked in the first block, which returns; the rest covers the opposite case, server options
// used outside server mode.
void options_verify_mode(const option_set& o) {
  const connection_profile& ce = o.ce;
  const int dev = adapter_dev_type(o.dev, o.dev_type);
  if (ce.fragment && !profile_is_udp(ce.proto)) msg(M_USAGE, "--fragment can only be used with --proto udp");
  if (o.mode == 1) {
    if (dev != ADAPTER_DEV_TUN && dev != ADAPTER_DEV_TAP)
      msg(M_USAGE, "--mode server only works with --dev tun or --dev tap");
    if (o.pull) msg(M_USAGE, "--pull cannot be used with --mode server");
    if (!profile_is_udp(ce.proto) && ce.proto != PROTO_TCPv4_SERVER && ce.proto != PROTO_TCPv6_SERVER)
      msg(M_USAGE,
          "--mode server currently only supports --proto udp or --proto tcp-server or proto tcp6-server");
    if (!o.tls_server) msg(M_USAGE, "--mode server requires --tls-server");
    if (ce.remote || (o.remote_specs && o.remote_specs->len > 0))
      msg(M_USAGE, "--remote cannot be used with --mode server");
    if (!ce.bind_local) msg(M_USAGE, "--nobind cannot be used with --mode server");
    if (ce.http_proxy && ce.http_proxy->server) msg(M_USAGE, "--http-proxy cannot be used with --mode server");
    if (ce.socks_proxy_server) msg(M_USAGE, "--socks-proxy cannot be used with --mode server");
    if (o.profile_list) msg(M_USAGE, "<connection> cannot be used with --mode server");
    if (o.shaper) msg(M_USAGE, "--shaper cannot be used with --mode server");
    if (o.inetd) msg(M_USAGE, "--inetd cannot be used with --mode server");
    if (o.ipchange) msg(M_USAGE, "--ipchange cannot be used with --mode server (use --client-connect instead)");
    if ((o.cf_max || o.cf_per) && !profile_is_udp(ce.proto))
      msg(M_USAGE, "--connect-freq only works with --mode server --proto udp.  Try --max-clients instead.");
    // The pool netmask may also come from the shorthands, which set it only for tap devices and
    // the subnet topology, the same cases allowed here.
    if (o.ifconfig_pool_netmask && !(dev == ADAPTER_DEV_TAP || (dev == ADAPTER_DEV_TUN && o.topology == 3)))
      msg(M_USAGE, "The third parameter to --ifconfig-pool (netmask) is only valid in --dev tap mode");
    if (ce.explicit_exit_notification) msg(M_USAGE, "--explicit-exit-notify cannot be used with --mode server");
    if (o.routes && (o.routes->flags & RG_ENABLE))
      msg(M_USAGE,
          "--redirect-gateway cannot be used with --mode server (however --push \"redirect-gateway\" is fine)");
    if (o.up_delay) msg(M_USAGE, "--up-delay cannot be used with --mode server");
    if (!o.ifconfig_pool_defined && o.ifconfig_pool_persist_filename)
      msg(M_USAGE, "--ifconfig-pool-persist must be used with --ifconfig-pool");
    if (o.ifconfig_ipv6_pool_defined && !o.ifconfig_ipv6_local)
      msg(M_USAGE, "--ifconfig-ipv6-pool needs --ifconfig-ipv6");
    if (o.ifconfig_ipv6_local && !o.tun_ipv6) msg(1, "Warning: --ifconfig-ipv6 without --tun-ipv6 will not do IPv6");
    if (o.auth_user_pass_file)
      msg(M_USAGE, "--auth-user-pass cannot be used with --mode server (it should be used on the client side only)");
    if (o.ccd_exclusive && !o.client_config_dir) msg(M_USAGE, "--ccd-exclusive must be used with --client-config-dir");
    if (o.key_method != 2) msg(M_USAGE, "--mode server requires --key-method 2");
    // These three flags relax or replace the certificate check, so something else has to judge the
    // client: a script, a plugin or the management interface.
    const bool verifier = o.auth_user_pass_verify_script || (o.plugins && o.plugins->n > 0) ||
                          (o.management_flags & MF_CLIENT_AUTH);
    const char* need = "must be used with --management-client-auth, an --auth-user-pass-verify script, or plugin";
    if (!verifier) {
      if (o.ssl_flags & SSLF_CLIENT_CERT_NOT_REQUIRED) msg(M_USAGE, "--client-cert-not-required %s", need);
      if (o.ssl_flags & SSLF_USERNAME_AS_COMMON_NAME) msg(M_USAGE, "--username-as-common-name %s", need);
      if (o.ssl_flags & SSLF_AUTH_USER_PASS_OPTIONAL) msg(M_USAGE, "--auth-user-pass-optional %s", need);
    }
    return;
  }
  if (o.ifconfig_pool_defined || o.ifconfig_pool_persist_filename)
    msg(M_USAGE, "--ifconfig-pool/--ifconfig-pool-persist requires --mode server");
  if (o.ifconfig_ipv6_pool_defined) msg(M_USAGE, "--ifconfig-ipv6-pool requires --mode server");
  // A size other than 256 is taken as the sign that the option was used, so giving 256 explicitly
  // passes.
  if (o.real_hash_size != 256 || o.virtual_hash_size != 256) msg(M_USAGE, "--hash-size requires --mode server");
  if (o.learn_address_script) msg(M_USAGE, "--learn-address requires --mode server");
  if (o.client_connect_script) msg(M_USAGE, "--client-connect requires --mode server");
  if (o.client_disconnect_script) msg(M_USAGE, "--client-disconnect requires --mode server");
  if (o.client_config_dir || o.ccd_exclusive) msg(M_USAGE, "--client-config-dir/--ccd-exclusive requires --mode server");
  if (o.enable_c2c) msg(M_USAGE, "--client-to-client requires --mode server");
  if (o.duplicate_cn) msg(M_USAGE, "--duplicate-cn requires --mode server");
  if (o.cf_max || o.cf_per) msg(M_USAGE, "--connect-freq requires --mode server");
  if (o.ssl_flags & SSLF_CLIENT_CERT_NOT_REQUIRED) msg(M_USAGE, "--client-cert-not-required requires --mode server");
  if (o.ssl_flags & SSLF_USERNAME_AS_COMMON_NAME) msg(M_USAGE, "--username-as-common-name requires --mode server");
  if (o.ssl_flags & SSLF_AUTH_USER_PASS_OPTIONAL) msg(M_USAGE, "--auth-user-pass-optional requires --mode server");
  if (o.ssl_flags & SSLF_OPT_VERIFY) msg(M_USAGE, "--opt-verify requires --mode server");
  if (o.server_flags & SF_TCP_NODELAY_HELPER) msg(M_USAGE, "--tcp-nodelay requires --mode server");
  if (o.auth_user_pass_verify_script) msg(M_USAGE, "--auth-user-pass-verify requires --mode server");
  if (o.stale_routes_check_interval) msg(M_USAGE, "--stale-routes-check requires --mode server");
  // This flag is read from the program-wide settings, not from the option_set passed in.
  if (options_program_settings().compat_flags & COMPAT_FLAG_NO_REMAPPING)
    msg(M_USAGE, "--compat-x509-names no-remapping requires --mode server");
}

bool pool_check_range(msg_flags level, std::uint32_t start, std::uint32_t end) {
  if (start > end) {
    msg(level, "--ifconfig-pool start IP [%s] is greater than end IP [%s]", ipv4_text(start).c_str(),
        ipv4_text(end).c_str());
    return false;
  }
  if (end - start > 65535) {
    msg(level,
        "--ifconfig-pool address range is too large [%s -> %s].  Current maximum is %d addresses, as defined by "
        "IFCONFIG_POOL_MAX variable.",
        ipv4_text(start).c_str(), ipv4_text(end).c_str(), POOL_MAX);
    return false;
  }
  return true;
}

void finalize_options(option_set* o) {
  helper_server(o);
  helper_keepalive(o);
  helper_tcp_nodelay(o);
  helper_adjust_profiles(o);
  options_verify_start(*o);
  options_verify_mode(*o);
  if (!options_check_files(*o)) msg(M_USAGE, "Please correct these errors.");
  options_warn_key_modes(*o);
}

}  // namespace kelmar
