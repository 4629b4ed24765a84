// Routes: the option routes and --redirect-gateway turned into forwarding-table entries
// through the IP helper, added when the tunnel comes up and removed in reverse order
// (see route.h).
#include "windows/route.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/env_set.h"
#include "core/error.h"
#include "core/misc.h"
#include "host/host.h"
#include "transport/socket.h"

namespace kelmar {

namespace {

constexpr const char* kUnableRedirect = "NOTE: unable to redirect default gateway --";

std::string ip_text(std::uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u);
  return b;
}

bool parse_ipv4(const char* s, std::uint32_t* out) {
  in_addr a{};
  if (!s || inet_pton(AF_INET, s, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool is_absent(const char* s) { return !s || std::strcmp(s, "default") == 0; }

int mask_bits(std::uint32_t m) {
  int n = 0;
  while (m & 0x80000000u) ++n, m <<= 1;
  return n;
}

std::vector<host::IpHelper::ip_row> all_addresses() {
  std::vector<host::IpHelper::ip_row> rows;
  (void)host::get().iph->ip_list(0, &rows);
  return rows;
}

// The interface whose subnet holds addr with the longest netmask; count of ties.
int adapter_index_of_ip(const std::vector<host::IpHelper::ip_row>& rows, std::uint32_t addr, int* count,
                        std::uint32_t* netmask) {
  int best = -1;
  std::uint32_t best_mask = 0;
  *count = 0;
  for (const auto& r : rows) {
    // Rows without an address or mask are passed over; a zero mask would match every address.
    if (!r.addr || !r.mask || (addr & r.mask) != (r.addr & r.mask)) continue;
    if (best < 0 || mask_bits(r.mask) > mask_bits(best_mask)) {
      best = static_cast<int>(r.index);
      best_mask = r.mask;
      *count = 1;
    } else if (r.mask == best_mask && static_cast<int>(r.index) != best) {
      ++*count;
    }
  }
  if (netmask) *netmask = best_mask;
  return best;
}

bool in_adapter_subnet(const std::vector<host::IpHelper::ip_row>& rows, const virt_adapter* tt, std::uint32_t a) {
  if (!tt || tt->adapter_index < 0) return false;
  for (const auto& r : rows)
    if (static_cast<int>(r.index) == tt->adapter_index && r.mask && (a & r.mask) == (r.addr & r.mask)) return true;
  return false;
}

// The interface a route leaves through; -1 with a warning when there is none.
int route_interface(const route_entry& r, const virt_adapter* tt, const gw_info& gw, bool on_link) {
  if (on_link && (gw.flags & GW_IFACE)) return static_cast<int>(gw.index);
  const auto rows = all_addresses();
  // The tunnel's adapter is tried before the general search, so a gateway inside its subnet goes
  // there even if another interface has the same subnet.
  if (in_adapter_subnet(rows, tt, r.gateway)) return tt->adapter_index;
  int count = 0;
  const int index = adapter_index_of_ip(rows, r.gateway, &count, nullptr);
  if (count == 0) {
    msg(msg_warn, "Warning: route gateway is not reachable on any active network adapters: %s",
        ip_text(r.gateway).c_str());
    return -1;
  }
  if (count > 1) {
    msg(msg_warn, "Warning: route gateway is ambiguous: %s (%d matches)", ip_text(r.gateway).c_str(), count);
    return -1;
  }
  return index;
}

// A host route through the default gateway to an address of the gateway's own subnet
// leaves through the gateway's interface.
bool is_on_link(const route_entry& r, const gw_info& gw, unsigned flags) {
  (void)flags;
  if (!(gw.flags & GW_ADDR) || !(gw.flags & GW_NETMASK)) return false;
  return r.netmask == 0xFFFFFFFFu && r.gateway == gw.gateway && (r.network & gw.netmask) == (gw.gateway & gw.netmask);
}

// route.exe from the system directory, under the network-command semaphore.
bool route_exe(const std::vector<std::string>& words, const char* failure) {
  // The command gets an environment of its own, and the semaphore is held while it runs so that it
  // does not overlap with other network commands that take the same lock.
  env_set* es = env_set_new();
  env_set_set(es, "SystemRoot", win_sys_path().c_str());
  arg_vector a;
  argv_printf(&a, "%s", win_sys_program("route.exe").c_str());
  for (const auto& w : words) argv_printf_cat(&a, "%s", w.c_str());
  netcmd_semaphore_lock();
  const bool ok = corvane_execve_check(a, es, 0, failure);
  netcmd_semaphore_release();
  env_set_free(es);
  return ok;
}

// Adds one IPv4 route by the method in flags: route.exe, the IP helper, or adaptive, which tries
// the IP helper and falls back to route.exe. The outcome is left in RT_ADDED, which delete_route
// needs to see before it removes the route.
void add_route(route_entry* r, const virt_adapter* tt, unsigned flags, const gw_info& gw) {
  if (!(r->flags & RT_DEFINED)) return;
  const bool on_link = is_on_link(*r, gw, flags);
  const int index = route_interface(*r, tt, gw, on_link);
  std::string cmd = "route ADD " + ip_text(r->network) + " MASK " + ip_text(r->netmask) + " " + ip_text(r->gateway);
  if (r->flags & RT_METRIC_DEFINED) cmd += " METRIC " + std::to_string(r->metric);
  if (on_link && index >= 0) cmd += " IF " + std::to_string(index);
  msg(3, "%s", cmd.c_str());
  const unsigned method = flags & ROUTE_METHOD_MASK;
  std::vector<std::string> words = {"ADD", ip_text(r->network), "MASK", ip_text(r->netmask), ip_text(r->gateway)};
  if (r->flags & RT_METRIC_DEFINED) words.insert(words.end(), {"METRIC", std::to_string(r->metric)});
  if (on_link && index >= 0) words.insert(words.end(), {"IF", std::to_string(index)});
  // Stays false when no interface was found, so the IP helper is skipped but the adaptive method
  // still gets its try with route.exe.
  bool ok = false;
  if (method == ROUTE_METHOD_EXE) {
    ok = route_exe(words, "ERROR: Windows route add command failed");
  } else if (index >= 0) {
    if (r->network & ~r->netmask)
      msg(msg_warn, "Warning: address %s is not a network address in relation to netmask %s",
          ip_text(r->network).c_str(), ip_text(r->netmask).c_str());
    host::IpHelper::route_row row;
    row.dest = r->network;
    row.mask = r->netmask;
    row.next_hop = r->gateway;
    row.if_index = static_cast<host::u32>(index);
    row.metric = (r->flags & RT_METRIC_DEFINED) ? static_cast<host::u32>(r->metric) : 1;
    host::u32 st = host::get().iph->add_route(row);
    // A refusal for bad arguments is retried with higher metrics.
    for (host::u32 m = row.metric + 1; st == 160 && m <= 2048; ++m) {
      // Starts one above the refused value: metric 1 leads to 2, 3 and so on up to 2048, ending at
      // success or at a status other than 160. r->metric keeps the configured value.
      row.metric = m;
      st = host::get().iph->add_route(row);
      if (st == 0) msg(3, "ROUTE: CreateIpForwardEntry succeeded with dwForwardMetric1=%u and dwForwardType=%u", m, 4u);
    }
    ok = st == 0;
    if (!ok) {
      arena a = arena_new();
      msg(msg_warn, "ROUTE: route addition failed using CreateIpForwardEntry: %s [status=%u if_index=%u]",
          strerror_win32(st, &a), st, row.if_index);
      arena_free(&a);
    }
  }
  const bool adaptive = method == ROUTE_METHOD_ADAPTIVE;
  if (method != ROUTE_METHOD_EXE)
    msg(3, "Route addition via IPAPI %s%s", ok ? "succeeded" : "failed", adaptive ? " [adaptive]" : "");
  if (!ok && adaptive) {
    msg(3, "Route addition fallback to route.exe");
    ok = route_exe(words, "ERROR: Windows route add command failed [adaptive]");
  }
  if (ok)
    r->flags |= RT_ADDED;
  else
    r->flags &= ~RT_ADDED;
}

// Acts on routes marked RT_ADDED, so a route that add_route could not add is left alone. The mark
// is cleared even when the deletion fails, so a later call does not try again.
void delete_route(route_entry* r, const virt_adapter* tt, unsigned flags, const gw_info& gw) {
  if (!(r->flags & RT_DEFINED) || !(r->flags & RT_ADDED)) return;
  msg(3, "route DELETE %s MASK %s %s", ip_text(r->network).c_str(), ip_text(r->netmask).c_str(),
      ip_text(r->gateway).c_str());
  const unsigned method = flags & ROUTE_METHOD_MASK;
  const std::vector<std::string> words = {"DELETE", ip_text(r->network), "MASK", ip_text(r->netmask),
                                          ip_text(r->gateway)};
  bool ok = false;
  // The interface is looked up anew in the current address table, so deletion belongs before the
  // adapter loses its address.
  const int index = method == ROUTE_METHOD_EXE ? -1 : route_interface(*r, tt, gw, is_on_link(*r, gw, flags));
  if (method == ROUTE_METHOD_EXE) {
    ok = route_exe(words, "ERROR: Windows route delete command failed");
  } else if (index >= 0) {
    host::IpHelper::route_row row;
    row.dest = r->network;
    row.mask = r->netmask;
    row.next_hop = r->gateway;
    row.if_index = static_cast<host::u32>(index);
    const host::u32 st = host::get().iph->delete_route(row);
    ok = st == 0;
    if (!ok) {
      arena a = arena_new();
      msg(msg_warn, "ROUTE: route deletion failed using DeleteIpForwardEntry: %s", strerror_win32(st, &a));
      arena_free(&a);
    }
  }
  const bool adaptive = method == ROUTE_METHOD_ADAPTIVE;
  if (method != ROUTE_METHOD_EXE)
    msg(3, "Route deletion via IPAPI %s%s", ok ? "succeeded" : "failed", adaptive ? " [adaptive]" : "");
  if (!ok && adaptive) {
    msg(3, "Route deletion fallback to route.exe");
    (void)route_exe(words, "ERROR: Windows route delete command failed [adaptive]");
  }
  r->flags &= ~RT_ADDED;
}

route_entry host_route(std::uint32_t addr, std::uint32_t gw) {
  route_entry r;
  r.flags = RT_DEFINED;
  r.network = addr;
  r.netmask = 0xFFFFFFFFu;
  r.gateway = gw;
  return r;
}

route_entry net_route(std::uint32_t net, std::uint32_t mask, std::uint32_t gw) {
  route_entry r = host_route(net, gw);
  r.netmask = mask;
  return r;
}

// The routes the redirection adds, in order; they are deleted again from the same list.
struct redirect_state {
  route_entry remote_host;
  std::vector<route_entry> bypass;
  route_entry def1[2];
  route_entry old_default, new_default;
};
// The route_set itself keeps just the RL_DID flags, so undoing a redirection relies on this still
// holding the routes of that same set.
redirect_state g_redirect;

// Sends default traffic into the tunnel. Without a VPN gateway, a system default gateway or a
// known remote host nothing is changed and no flag is set, so the undo has nothing to do either.
// The host routes are added before the default route is touched.
void redirect_default_route(route_set* rs, const virt_adapter* tt, unsigned flags) {
  if (!(rs->flags & RG_ENABLE)) return;
  if (!(rs->spec_flags & RTSA_VPN_GATEWAY)) {
    msg(msg_warn, "%s VPN gateway parameter (--route-gateway or --ifconfig) is missing", kUnableRedirect);
    return;
  }
  if (!(rs->gw.flags & GW_ADDR)) {
    msg(msg_warn, "%s Cannot read current default gateway from system", kUnableRedirect);
    return;
  }
  if (!(rs->spec_flags & RTSA_REMOTE_HOST)) {
    msg(msg_warn, "%s Cannot obtain current remote host address", kUnableRedirect);
    return;
  }
  bool local = rs->flags & RG_LOCAL;
  if (rs->flags & RG_AUTO_LOCAL) local = route_test_local(rs->remote_host) == ROUTE_LOCAL_YES;
  g_redirect = redirect_state{};
  // The server must stay reachable through the old gateway; once the default points into the
  // tunnel, the tunnel's own packets would otherwise be routed into it as well. A server on the
  // local network needs no such route.
  if (!local && rs->remote_host != 0xFFFFFFFFu) {
    g_redirect.remote_host = host_route(rs->remote_host, rs->gw.gateway);
    add_route(&g_redirect.remote_host, tt, flags | ROUTE_REF_GW, rs->gw);
    rs->iflags |= RL_DID_LOCAL;
  }
  for (std::uint32_t b : rs->bypass) {
    // Stored before it is added, so that RT_ADDED is set on the list's entry, which is the one the
    // undo reads.
    g_redirect.bypass.push_back(host_route(b, rs->gw.gateway));
    add_route(&g_redirect.bypass.back(), tt, flags | ROUTE_REF_GW, rs->gw);
  }
  if (rs->flags & RG_REROUTE_GW) {
    if (rs->flags & RG_DEF1) {
      g_redirect.def1[0] = net_route(0, 0x80000000u, rs->vpn_gateway);
      g_redirect.def1[1] = net_route(0x80000000u, 0x80000000u, rs->vpn_gateway);
      add_route(&g_redirect.def1[0], tt, flags, rs->gw);
      add_route(&g_redirect.def1[1], tt, flags, rs->gw);
    } else {
      g_redirect.old_default = net_route(0, 0, rs->gw.gateway);
      // Marked as added although the system set it up, because delete_route skips routes without
      // the mark.
      g_redirect.old_default.flags |= RT_ADDED;
      delete_route(&g_redirect.old_default, tt, flags | ROUTE_REF_GW, rs->gw);
      g_redirect.new_default = net_route(0, 0, rs->vpn_gateway);
      add_route(&g_redirect.new_default, tt, flags, rs->gw);
    }
  }
  // Set even if single additions failed; the undo tells those apart by RT_ADDED.
  rs->iflags |= RL_DID_REDIRECT_DEFAULT_GATEWAY;
}

void undo_redirect_default_route(route_set* rs, const virt_adapter* tt, unsigned flags) {
  if (!(rs->iflags & RL_DID_REDIRECT_DEFAULT_GATEWAY)) return;
  if (rs->iflags & RL_DID_LOCAL) {
    delete_route(&g_redirect.remote_host, tt, flags | ROUTE_REF_GW, rs->gw);
    rs->iflags &= ~RL_DID_LOCAL;
  }
  for (auto& b : g_redirect.bypass) delete_route(&b, tt, flags | ROUTE_REF_GW, rs->gw);
  if (rs->flags & RG_REROUTE_GW) {
    if (rs->flags & RG_DEF1) {
      delete_route(&g_redirect.def1[0], tt, flags, rs->gw);
      delete_route(&g_redirect.def1[1], tt, flags, rs->gw);
    } else {
      delete_route(&g_redirect.new_default, tt, flags, rs->gw);
      add_route(&g_redirect.old_default, tt, flags | ROUTE_REF_GW, rs->gw);
    }
  }
  rs->iflags &= ~RL_DID_REDIRECT_DEFAULT_GATEWAY;
}

void add_bypass(route_set* rs, std::uint32_t a) {
  // Zero, the broadcast address and addresses that route_test_local finds covered by a network
  // route get no bypass.
  if (a == 0 || a == 0xFFFFFFFFu || route_test_local(a) != ROUTE_LOCAL_NO) return;
  // Keeps the list free of duplicates; beyond ROUTE_BYPASS_MAX further addresses are dropped
  // without a message.
  if (std::find(rs->bypass.begin(), rs->bypass.end(), a) != rs->bypass.end()) return;
  if (static_cast<int>(rs->bypass.size()) < ROUTE_BYPASS_MAX) rs->bypass.push_back(a);
}

// Resolves a network or gateway text: all IPv4 addresses of a name.
bool resolve_all(const char* text, std::vector<std::uint32_t>* out) {
  // A dotted address is taken as it is, without the resolver. A name can yield several addresses:
  // route_set_build makes a route for each network address but uses just the first address of a
  // gateway.
  std::uint32_t a;
  if (parse_ipv4(text, &a)) {
    out->push_back(a);
    return true;
  }
  std::vector<net_addr> found;
  signal_record sr{};
  if (resolve_host(RESOLVE_NAMES | RESOLVE_TRY_ONCE | RESOLVE_WARN_ON_SIGNAL, text, 0, &sr, AF_WIN_INET, &found) != 0)
    return false;
  for (const auto& n : found)
    if (n.family == AF_WIN_INET) out->push_back(addr_ipv4_host(n));
  return !out->empty();
}

}  // namespace

namespace {

// netsh interface ipv6 add|delete route NET/BITS NAME NEXTHOP store=active
void route6_change(bool add, route6_entry* r, const virt_adapter* tt) {
  if (!r->defined) return;
  std::uint8_t net[16];
  std::memcpy(net, r->network, 16);
  // Clears the bits behind the prefix, so 2001:db8::5/64 reaches netsh as 2001:db8::/64.
  for (int b = r->bits; b < 128; ++b) net[b / 8] = static_cast<std::uint8_t>(net[b / 8] & ~(0x80 >> (b % 8)));
  const std::string nt = ipv6_text(net);
  if (!tt || !tt->ipv6) {
    msg(M_INFO, add ? "add_route_ipv6(): not adding %s/%d, no IPv6 on if %s"
                    : "delete_route_ipv6(): not deleting %s/%d, no IPv6 on if %s",
        nt.c_str(), r->bits, tt ? tt->actual_name.c_str() : "");
    if (add) r->defined = false;
    return;
  }
  // On a TUN device the next hop is fe80::8 whatever gateway was configured; the log line for an
  // addition still shows the configured one.
  const std::string hop = tt->type == ADAPTER_DEV_TUN ? "fe80::8" : ipv6_text(r->gateway);
  if (add)
    msg(M_INFO, "add_route_ipv6(%s/%d -> %s metric %d) dev %s", nt.c_str(), r->bits, ipv6_text(r->gateway).c_str(),
        r->metric, tt->actual_name.c_str());
  else
    msg(M_INFO, "delete_route_ipv6(%s/%d)", nt.c_str(), r->bits);
  env_set* es = env_set_new();
  env_set_set(es, "SystemRoot", win_sys_path().c_str());
  arg_vector a;
  argv_printf(&a, "%s interface ipv6", win_sys_program("netsh.exe").c_str());
  // store=active keeps the route out of the persistent store, so it does not outlast a reboot.
  argv_printf_cat(&a, "%s route %s/%d %s %s store=active", add ? "add" : "delete", nt.c_str(), r->bits,
                  tt->actual_name.c_str(), hop.c_str());
  netcmd_semaphore_lock();
  const bool ok = corvane_execve_check(
      a, es, 0, add ? "ERROR: Windows route add ipv6 command failed" : "ERROR: Windows route delete ipv6 command failed");
  netcmd_semaphore_release();
  env_set_free(es);
  // A failed addition makes the entry undefined, and the later deletion skips it. A deletion
  // leaves the mark alone, so routes_add can delete and then add the same entry.
  if (add) r->defined = ok;
}

}  // namespace

// Fills the IPv6 part of a set that route_set_build has prepared, with that set's capacity as the
// limit; more options than that are fatal. A bad entry is reported and left out, the others are
// still built, and the result turns false.
bool route6_set_build(route_set* rs, const route_ipv6_option_list* opt, const char* default_gateway,
                      int default_metric) {
  rs->routes6.clear();
  rs->routes6_added = false;
  bool ok = true;
  std::uint8_t dgw[16] = {};
  bool have_dgw = false;
  if (default_gateway) {
    have_dgw = inet_pton(AF_INET6, default_gateway, dgw) == 1;
    if (!have_dgw) {
      msg(msg_warn, "KELMAR ROUTE: failed to parse/resolve default gateway: %s", default_gateway);
      ok = false;
    }
  }
  if (!opt) return ok;
  if (opt->n > rs->capacity)
    msg(msg_fatal, "KELMAR ROUTE6: (init) number of route options (%d) is greater than route list capacity (%d)",
        opt->n, rs->capacity);
  for (const route_ipv6_option* o = opt->head; o; o = o->next) {
    route6_entry r;
    const std::string prefix = o->prefix ? o->prefix : "";
    const std::size_t slash = prefix.find('/');
    const std::string addr = prefix.substr(0, slash);
    r.bits = slash == std::string::npos ? 128 : std::atoi(prefix.c_str() + slash + 1);
    bool good = inet_pton(AF_INET6, addr.c_str(), r.network) == 1 && r.bits >= 0 && r.bits <= 128;
    if (good && o->gateway) {
      if (inet_pton(AF_INET6, o->gateway, r.gateway) != 1)
        msg(msg_warn, "KELMARROUTE6: cannot parse gateway spec '%s'", o->gateway);
    } else if (good && have_dgw) {
      std::memcpy(r.gateway, dgw, 16);
    } else if (good) {
      msg(msg_nonfatal, "KELMAR ROUTE6: KELMAR needs a gateway parameter for a --route-ipv6 option and no default "
                        "was specified by either --route-ipv6-gateway or --ifconfig-ipv6 options");
      good = false;
    }
    if (good && o->metric) {
      r.metric = std::atoi(o->metric);
      if (r.metric < 0) good = false;
    } else if (good) {
      r.metric = default_metric;
    }
    if (!good) {
      msg(msg_warn, "KELMAR ROUTE: failed to parse/resolve route for host/network: %s", prefix.c_str());
      ok = false;
      continue;
    }
    r.defined = true;
    rs->routes6.push_back(r);
  }
  return ok;
}

void gateway_discover(gw_info* gw) {
  *gw = gw_info{};
  // Takes the default route with the lowest metric, then the interface whose subnet holds its next
  // hop. The flags tell how far this got: GW_ADDR for the address, GW_IFACE and GW_NETMASK for the
  // interface, GW_HWADDR for the hardware address; a field counts only with its flag.
  std::vector<host::IpHelper::route_row> rows;
  const host::u32 st = host::get().iph->routes(&rows);
  if (st != 0) {
    arena a = arena_new();
    msg(3, "NOTE: GetIpForwardTable returned error: %s (code=%u)", strerror_win32(st, &a), st);
    arena_free(&a);
    return;
  }
  const host::IpHelper::route_row* best = nullptr;
  for (const auto& r : rows)
    if (r.dest == 0 && r.mask == 0 && (!best || r.metric < best->metric)) best = &r;
  // A next hop of zero is an on-link default route, which names no gateway that other routes could
  // use.
  if (!best || best->next_hop == 0) return;
  gw->gateway = best->next_hop;
  gw->flags |= GW_ADDR;
  int count = 0;
  std::uint32_t mask = 0;
  const int index = adapter_index_of_ip(all_addresses(), gw->gateway, &count, &mask);
  if (index >= 0) {
    gw->index = static_cast<std::uint32_t>(index);
    gw->netmask = mask;
    gw->flags |= GW_IFACE | GW_NETMASK;
    std::vector<host::IpHelper::adapter_row> adapters;
    if (host::get().iph->adapters(&adapters) == 0)
      for (const auto& a : adapters)
        if (a.index == gw->index && a.mac_len == sizeof gw->hwaddr) {
          std::memcpy(gw->hwaddr, a.mac, sizeof gw->hwaddr);
          gw->flags |= GW_HWADDR;
        }
  }
}

int route_test_local(std::uint32_t addr) {
  std::vector<host::IpHelper::route_row> rows;
  if (host::get().iph->routes(&rows) != 0) return ROUTE_LOCAL_NO;
  for (const auto& r : rows)
    if (r.mask > 0x80000000u && (addr & r.mask) == r.dest) return ROUTE_LOCAL_YES;
  return ROUTE_LOCAL_NO;
}

// The return value tells whether the word is a special name, *ok whether its value is known. For a
// special name without a value *out is left unchanged.
bool route_special_word(const route_set& rs, const char* word, std::uint32_t* out, bool* ok) {
  *ok = true;
  if (std::strcmp(word, "vpn_gateway") == 0) {
    if (rs.spec_flags & RTSA_VPN_GATEWAY)
      *out = rs.vpn_gateway;
    else
      *ok = false, msg(M_INFO, "KELMAR ROUTE: vpn_gateway undefined");
    return true;
  }
  if (std::strcmp(word, "net_gateway") == 0) {
    if (rs.gw.flags & GW_ADDR)
      *out = rs.gw.gateway;
    else
      *ok = false, msg(M_INFO, "KELMAR ROUTE: net_gateway undefined -- unable to get default gateway from system");
    return true;
  }
  if (std::strcmp(word, "remote_host") == 0) {
    if (rs.spec_flags & RTSA_REMOTE_HOST)
      *out = rs.remote_host;
    else
      *ok = false, msg(M_INFO, "KELMAR ROUTE: remote_host undefined");
    return true;
  }
  return false;
}

void route_split_subnet(std::uint32_t addr, std::uint32_t netmask, route_entry out[2]) {
  const std::uint32_t half_mask = (netmask >> 1) | 0x80000000u;
  const std::uint32_t net = addr & netmask;
  const std::uint32_t size = ~netmask + 1u;
  out[0] = net_route(net, half_mask, 0);
  out[1] = net_route(net + size / 2, half_mask, 0);
}

bool route_set_build(route_set* rs, const route_option_list* opt, int capacity, const char* vpn_gateway,
                     int default_metric, std::uint32_t remote_host, env_set* es) {
  *rs = route_set{};
  // The steps build on each other: remote host and default gateway come first, then the VPN
  // gateway, then extra routes for the redirection, and last the --route entries, which may name
  // those three addresses by word. Nothing is put into the system's table here. After a failure
  // the good entries remain in the set, but the result is false.
  rs->capacity = capacity;
  bool ok = true;
  if (opt) rs->flags = opt->flags;
  if (remote_host) {
    rs->remote_host = remote_host;
    rs->spec_flags |= RTSA_REMOTE_HOST;
  }
  if (default_metric) {
    rs->default_metric = default_metric;
    rs->spec_flags |= RTSA_DEFAULT_METRIC;
  }
  gateway_discover(&rs->gw);
  if ((rs->gw.flags & GW_ADDR) && es) env_set_set(es, "route_net_gateway", ip_text(rs->gw.gateway).c_str());
  if (rs->spec_flags & RTSA_REMOTE_HOST) rs->remote_host_local = route_test_local(rs->remote_host);
  if (!is_absent(vpn_gateway)) {
    std::vector<std::uint32_t> a;
    if (resolve_all(vpn_gateway, &a)) {
      rs->vpn_gateway = a[0];
      rs->spec_flags |= RTSA_VPN_GATEWAY;
      if (es) env_set_set(es, "route_vpn_gateway", ip_text(rs->vpn_gateway).c_str());
    } else {
      msg(msg_warn, "KELMAR ROUTE: failed to parse/resolve default gateway: %s", vpn_gateway);
      ok = false;
    }
  }
  if (rs->flags & RG_ENABLE) {
    // Needs a server outside the local network; otherwise the split routes would take the path to
    // the server into the tunnel.
    if ((rs->flags & RG_BLOCK_LOCAL) && (rs->gw.flags & GW_ADDR) && (rs->gw.flags & GW_NETMASK) &&
        (rs->spec_flags & RTSA_VPN_GATEWAY) && rs->remote_host_local != ROUTE_LOCAL_YES) {
      add_bypass(rs, rs->gw.gateway);
      if (rs->gw.netmask != 0xFFFFFFFFu && capacity - static_cast<int>(rs->routes.size()) >= 2) {
        route_entry two[2];
        // The two halves are more specific than the interface's own subnet route, so local traffic
        // goes to the VPN gateway instead.
        route_split_subnet(rs->gw.gateway, rs->gw.netmask, two);
        for (auto& r : two) {
          r.gateway = rs->vpn_gateway;
          rs->routes.push_back(r);
        }
      }
    }
    if (rs->gw.flags & GW_IFACE) {
      host::IpHelper* iph = host::get().iph;
      if (rs->flags & RG_BYPASS_DNS) {
        std::vector<host::u32> dns;
        (void)iph->dns_servers(rs->gw.index, &dns);
        for (host::u32 d : dns) add_bypass(rs, d);
      }
      if (rs->flags & RG_BYPASS_DHCP) {
        std::vector<host::IpHelper::adapter_row> adapters;
        if (iph->adapters(&adapters) == 0)
          for (const auto& a : adapters)
            if (a.index == rs->gw.index && a.dhcp && a.dhcp_server) add_bypass(rs, a.dhcp_server);
      }
    }
  }
  // Makes the capacity warning appear once, however many entries follow. Dropped routes do not
  // turn the result false.
  bool dropped = false;
  for (const route_option* o = opt ? opt->head : nullptr; o; o = o->next) {
    std::vector<std::uint32_t> nets;
    std::uint32_t a = 0;
    bool wok = true;
    const bool special = route_special_word(*rs, o->network, &a, &wok);
    const bool net_ok = special ? (wok && (nets.push_back(a), true)) : resolve_all(o->network, &nets);
    route_entry r;
    r.flags = RT_DEFINED;
    bool good = net_ok;
    r.netmask = 0xFFFFFFFFu;
    if (good && !is_absent(o->netmask) && !parse_ipv4(o->netmask, &r.netmask)) good = false;
    if (good) {
      if (!is_absent(o->gateway)) {
        std::vector<std::uint32_t> g;
        if (route_special_word(*rs, o->gateway, &a, &wok))
          good = wok, r.gateway = a;
        else if (resolve_all(o->gateway, &g))
          r.gateway = g[0];
        else
          good = false;
      } else if (rs->spec_flags & RTSA_VPN_GATEWAY) {
        r.gateway = rs->vpn_gateway;
      } else {
        msg(msg_nonfatal, "KELMAR ROUTE: KELMAR needs a gateway parameter for a --route option and no default was "
                          "specified by either --route-gateway or --ifconfig options");
        good = false;
      }
    }
    if (good) {
      // An entry's own metric comes before the default one; with neither, RT_METRIC_DEFINED stays
      // clear and add_route starts at 1.
      if (!is_absent(o->metric)) {
        r.metric = std::atoi(o->metric);
        if (r.metric < 0) {
          msg(msg_nonfatal, "KELMAR ROUTE: route metric for network %s (%s) must be >= 0", o->network, o->metric);
          good = false;
        }
        r.flags |= RT_METRIC_DEFINED;
      } else if (rs->spec_flags & RTSA_DEFAULT_METRIC) {
        r.metric = rs->default_metric;
        r.flags |= RT_METRIC_DEFINED;
      }
    }
    if (!good) {
      msg(msg_warn, "KELMAR ROUTE: failed to parse/resolve route for host/network: %s", o->network);
      ok = false;
      continue;
    }
    // A name with three addresses gives three routes that share netmask, gateway and metric.
    for (std::uint32_t n : nets) {
      if (static_cast<int>(rs->routes.size()) >= capacity) {
        if (!dropped)
          msg(msg_warn,
              "KELMAR ROUTE: routes dropped because number of expanded routes is greater than route list capacity "
              "(%d)",
              capacity);
        dropped = true;
        break;
      }
      r.network = n;
      rs->routes.push_back(r);
    }
  }
  // The numbered route variables are exported only if nothing above failed; one bad entry holds
  // back the whole group.
  if (ok) routes_env_export(es, *rs);
  return ok;
}

void routes_env_export(env_set* es, const route_set& rs) {
  if (!es) return;
  int i = 1;
  for (const auto& r : rs.routes) {
    if (!(r.flags & RT_DEFINED)) continue;
    const std::string n = std::to_string(i++);
    env_set_set(es, ("route_network_" + n).c_str(), ip_text(r.network).c_str());
    env_set_set(es, ("route_netmask_" + n).c_str(), ip_text(r.netmask).c_str());
    env_set_set(es, ("route_gateway_" + n).c_str(), ip_text(r.gateway).c_str());
    if (r.flags & RT_METRIC_DEFINED) env_set_set_int(es, ("route_metric_" + n).c_str(), r.metric);
  }
}

void routes_add(route_set* rs, const virt_adapter* tt, unsigned flags, env_set* es) {
  (void)es;
  // Goes first so that the host route to the server is in place before a configured route can
  // cover the server's address.
  redirect_default_route(rs, tt, flags);
  if (!(rs->iflags & RL_ROUTES_ADDED)) {
    for (auto& r : rs->routes) {
      if (flags & ROUTE_DELETE_FIRST) delete_route(&r, tt, flags, rs->gw);
      add_route(&r, tt, flags, rs->gw);
    }
    rs->iflags |= RL_ROUTES_ADDED;
  }
  if (!rs->routes6_added) {
    for (auto& r : rs->routes6) {
      // Clears a leftover of the same route, which could make netsh refuse the addition.
      if (flags & ROUTE_DELETE_FIRST) route6_change(false, &r, tt);
      route6_change(true, &r, tt);
    }
    rs->routes6_added = true;
  }
}

void routes_delete(route_set* rs, const virt_adapter* tt, unsigned flags, env_set* es) {
  (void)es;
  if (rs->iflags & RL_ROUTES_ADDED) {
    // The list is walked backwards and the redirection undone after it, the reverse of the order
    // in routes_add.
    for (auto it = rs->routes.rbegin(); it != rs->routes.rend(); ++it) delete_route(&*it, tt, flags, rs->gw);
    rs->iflags &= ~RL_ROUTES_ADDED;
  }
  undo_redirect_default_route(rs, tt, flags);
  if (rs->routes6_added)
    for (auto it = rs->routes6.rbegin(); it != rs->routes6.rend(); ++it) route6_change(false, &*it, tt);
  // Everything but the capacity is reset, so a new routes_add has nothing to add until the set is
  // built again.
  const int capacity = rs->capacity;
  *rs = route_set{};
  rs->capacity = capacity;
}

void route_add_vpn_gateway(route_set* rs, env_set* es, std::uint32_t addr) {
  // For a gateway learned after the set was built: a later redirection uses it, while routes
  // already in the set keep the gateway they have.
  rs->vpn_gateway = addr;
  rs->spec_flags |= RTSA_VPN_GATEWAY;
  if (es) env_set_set(es, "route_vpn_gateway", ip_text(addr).c_str());
}

// Tells whether the routes can be added now: the adapter must count as up and each gateway must
// lie in the subnet of some interface. Gateways that several interfaces match are counted for the
// log but do not fail the test.
bool routes_test(const route_set* rs, const virt_adapter* tt) {
  const auto rows = all_addresses();
  bool up = true, present = false, found = false;
  const std::uint32_t netmask = tt ? tt->adapter_netmask : 0;
  for (const auto& r : rows) {
    if (!tt || static_cast<int>(r.index) != tt->adapter_index) continue;
    present = true;
    // With a known address and netmask both must match exactly; otherwise any address with a mask
    // will do.
    if (tt->local && netmask ? (r.addr == tt->local && r.mask == netmask) : (r.addr && r.mask)) found = true;
  }
  // An adapter with no row in the address list counts as up; one that is listed must have passed
  // the address check.
  if (present) up = found;
  int good = 0, tested = 0, ambiguous = 0;
  bool ret = up;
  if (up && rs) {
    const auto test = [&](std::uint32_t gw) {
      int count = 0;
      ++tested;
      (void)adapter_index_of_ip(rows, gw, &count, nullptr);
      if (count) ++good;
      if (count > 1) ++ambiguous;
      if (!count) ret = false;
    };
    for (const auto& r : rs->routes)
      if (r.flags & RT_DEFINED) test(r.gateway);
    if ((rs->flags & RG_ENABLE) && (rs->spec_flags & RTSA_VPN_GATEWAY)) test(rs->vpn_gateway);
  }
  msg(3, "TEST ROUTES: %d/%d succeeded len=%d ret=%d a=%d u/d=%s", good, tested,
      rs ? static_cast<int>(rs->routes.size()) : -1, ret ? 1 : 0, ambiguous, up ? "up" : "down");
  return ret;
}

void route_table_print(msg_flags level) {
  std::vector<host::IpHelper::route_row> rows;
  msg(level, "SYSTEM ROUTING TABLE");
  if (host::get().iph->routes(&rows) != 0) return;
  for (const auto& r : rows)
    msg(level, "%s %s %s p=%d i=%d t=%d pr=%d a=%d h=%d m=%d/%d/%d/%d/%d", ip_text(r.dest).c_str(),
        ip_text(r.mask).c_str(), ip_text(r.next_hop).c_str(), 0, static_cast<int>(r.if_index),
        r.next_hop ? 4 : 3, static_cast<int>(r.proto), 0, 0, static_cast<int>(r.metric), -1, -1, -1, -1);
}

}  // namespace kelmar
