// Addressing of the virtual adapter: the --ip-win32 methods, the DHCP option string,
// --tap-sleep, the ARP flush and the DHCP lease release and renewal (see tun_addr.h).
#include "windows/tun_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/env_set.h"
#include "core/error.h"
#include "core/misc.h"
#include "core/otime.h"
#include "host/host.h"
#include "management/manage.h"

namespace kelmar {

namespace {

// Limit in bytes for the whole option string, counting each item's code and length bytes as well
// as its value.
constexpr std::size_t kOptionsMax = 256;
constexpr const char* kIpapiTrouble =
    "I am having trouble using the Windows 'IP helper API' to automatically set the IP address -- consider "
    "using other --ip-win32 methods (not 'ipapi')";

std::string ip_text(std::uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u);
  return b;
}

// The option writers: each checks room and size first; a failure leaves the item out and
// marks the whole string failed.
struct option_writer {
  // Borrowed from the caller; whatever it already holds counts towards the limit.
  std::vector<std::uint8_t>* out;
  // Sticky: no writer resets it, so one test after the last item covers them all.
  bool error = false;

  // n has to include the two header bytes. Reaching the limit exactly is allowed: 250 bytes
  // present plus 6 new ones pass, plus 7 do not.
  bool room(std::size_t n, const char* who) {
    if (out->size() + n > kOptionsMax) {
      msg(msg_warn, "%s: buffer overflow building DHCP options", who);
      error = true;
      return false;
    }
    return true;
  }
  void u8(std::uint8_t code, std::uint8_t v) {
    if (!room(3, "write_dhcp_u8")) return;
    out->insert(out->end(), {code, 1, v});
  }
  void u32_array(std::uint8_t code, const std::uint32_t* a, int n) {
    const std::size_t size = static_cast<std::size_t>(n) * 4;
    if (!room(2 + size, "write_dhcp_u32_array")) return;
    // The length field is one byte, so at most 63 addresses (252 bytes) fit in one option.
    if (n < 1 || size > 255) {
      msg(msg_warn, "write_dhcp_u32_array: size (%d) must be > 0 and <= 255", static_cast<int>(size));
      error = true;
      return;
    }
    out->push_back(code);
    out->push_back(static_cast<std::uint8_t>(size));
    for (int i = 0; i < n; ++i)
      for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<std::uint8_t>(a[i] >> s));
  }
  // No terminator is written; the length byte alone marks the end of the text.
  void str(std::uint8_t code, const std::string& s) {
    if (!room(2 + s.size(), "write_dhcp_str")) return;
    if (s.empty() || s.size() > 255) {
      msg(msg_warn, "write_dhcp_str: string '%s' must be > 0 bytes and <= 255 bytes", s.c_str());
      error = true;
      return;
    }
    out->push_back(code);
    out->push_back(static_cast<std::uint8_t>(s.size()));
    out->insert(out->end(), s.begin(), s.end());
  }
};

// On a point-to-point adapter remote_netmask carries the peer's address, so it cannot serve as a
// mask and a constant takes its place.
std::uint32_t adapter_netmask_of(const virt_adapter* tt) {
  return adapter_is_p2p(tt) ? ADAPTER_P2P_NETMASK : tt->remote_netmask;
}

// The adaptive method counts as masquerade only while the system reports DHCP as enabled on the
// interface. With an unknown index (negative) the answer is false, because the system cannot be
// asked.
bool masquerade_selected(const virt_adapter* tt) {
  const int m = tt->opts.ip_win32_type;
  if (m == IPW32_SET_DHCP_MASQ) return true;
  if (m == IPW32_SET_ADAPTIVE && tt->adapter_index >= 0)
    return host::get().iph->dhcp_enabled(static_cast<host::u32>(tt->adapter_index));
  return false;
}

// The index is cast to unsigned, so -1 would become interface 4294967295; the open and release
// hooks test for a negative index before calling. A failure is only a warning, and the caller gets
// no result.
void lease_action(virt_adapter* tt, bool renew) {
  host::IpHelper* iph = host::get().iph;
  const host::u32 status =
      renew ? iph->dhcp_renew(static_cast<host::u32>(tt->adapter_index))
            : iph->dhcp_release(static_cast<host::u32>(tt->adapter_index));
  arena a = arena_new();
  if (status == 0)
    msg(3, renew ? "TAP: DHCP address renewal succeeded" : "TAP: DHCP address released");
  else if (renew)
    msg(msg_warn, "WARNING: Failed to renew DHCP IP address lease on Vanteth adapter: %s (code=%u)",
        strerror_win32(status, &a), status);
  else
    msg(msg_warn, "NOTE: Release of DHCP-assigned IP address lease on Vanteth adapter failed: %s (code=%u)",
        strerror_win32(status, &a), status);
  arena_free(&a);
}

// The adapter's name for netsh, as do_ifconfig found it.
std::string g_netsh_name;

// netsh gets the system directory in its environment, like every built-in program.
void netsh_run(const std::vector<std::string>& words, int attempts) {
  // Returns only after a successful run; when every attempt fails the error is fatal. Callers
  // therefore need no result check.
  env_set* es = env_set_new();
  env_set_set(es, "SystemRoot", win_sys_path().c_str());
  // Each attempt sleeps 1 before the command and 4 after a failure, so four failed attempts spend
  // 4 * (1 + 4) = 20 in sleeps before giving up.
  for (int i = 0; i < attempts; ++i) {
    mgmt_sleep(1);
    // Held for the command alone and released before the longer sleep, so other users of the
    // semaphore can run between attempts.
    netcmd_semaphore_lock();
    arg_vector a;
    argv_printf(&a, "%s", win_sys_program("netsh.exe").c_str());
    for (const auto& w : words) argv_printf_cat(&a, "%s", w.c_str());
    argv_msg_prefix(M_INFO, a, "NETSH");
    const bool ok = corvane_execve_check(a, es, 0, "ERROR: netsh command failed");
    netcmd_semaphore_release();
    if (ok) {
      env_set_free(es);
      return;
    }
    mgmt_sleep(4);
  }
  env_set_free(es);
  msg(msg_fatal, "NETSH: command failed");
}

// Address and netmask (flag 2), DNS and WINS servers (flag 4); with flag 1 the adapter's
// current settings are read first and what is already set is left alone.
void netsh_ifconfig(const adapter_opts& o, int index, const std::string& name, std::uint32_t ip,
                    std::uint32_t netmask, unsigned flags) {
  // Callers pass 6 to write address and servers unconditionally, or 7 to do the same but skip what
  // already matches.
  const bool testing = (flags & 1) != 0;
  std::vector<host::IpHelper::adapter_row> rows;
  // Points into rows, so rows must stay unchanged for as long as cur is used.
  const host::IpHelper::adapter_row* cur = nullptr;
  std::vector<std::uint32_t> cur_dns, cur_wins;
  // If the index is unknown, the query fails or no row matches, cur stays null and both current
  // lists stay empty. The address is then written as if not testing, and a non-empty wanted list
  // differs from the empty one and is written too.
  if (testing && index >= 0 && host::get().iph->adapters(&rows) == 0) {
    for (const auto& r : rows)
      if (r.index == static_cast<host::u32>(index)) cur = &r;
    if (cur) {
      (void)host::get().iph->dns_servers(cur->index, &cur_dns);
      // Only the first two WINS entries take part in the comparison below.
      cur_wins.assign(cur->wins.begin(), cur->wins.begin() + static_cast<long>(std::min<std::size_t>(cur->wins.size(), 2)));
    }
  }
  if (cur_dns.size() > 8) cur_dns.resize(8);
  if (flags & 2) {
    // Only the adapter's first address is compared; the same address further down its list does
    // not count as set.
    if (testing && cur && !cur->ips.empty() && cur->ips[0].addr == ip && cur->ips[0].mask == netmask)
      msg(M_INFO, "NETSH: \"%s\" %s/%s [already set]", name.c_str(), ip_text(ip).c_str(), ip_text(netmask).c_str());
    else
      netsh_run({"interface", "ip", "set", "address", name, "static", ip_text(ip), ip_text(netmask)}, 4);
  }
  if (!(flags & 4)) return;
  const struct {
    const char* kind;
    const std::uint32_t* list;
    int n;
    const std::vector<std::uint32_t>& current;
  } kinds[] = {{"dns", o.dns, o.dns_len, cur_dns}, {"wins", o.wins, o.wins_len, cur_wins}};
  for (const auto& k : kinds) {
    const std::vector<std::uint32_t> wanted(k.list, k.list + k.n);
    // The comparison depends on order: wanted {A, B} against current {B, A} is a difference and
    // rewrites the list. Without testing the delete runs even for an empty wanted list, which
    // clears the old servers.
    const bool remove = !testing || wanted != k.current;
    if (remove) netsh_run({"interface", "ip", "delete", k.kind, name, "all"}, 2);
    // Counts the commands issued for this kind: the first server needs "set", later ones "add",
    // since another "set" would replace the one before. Wanted {A, B} gives delete all, set A, add
    // B.
    int issued = 0;
    for (std::uint32_t a : wanted) {
      // When remove is false the two lists are equal, so each address is found here and merely
      // logged.
      const bool present = std::find(k.current.begin(), k.current.end(), a) != k.current.end();
      if (remove || !present) {
        if (issued++ == 0)
          netsh_run({"interface", "ip", "set", k.kind, name, "static", ip_text(a)}, 2);
        else
          netsh_run({"interface", "ip", "add", k.kind, name, ip_text(a)}, 2);
      } else {
        msg(M_INFO, "NETSH: \"%s\" %s %s [already set]", name.c_str(), k.kind, ip_text(a).c_str());
      }
    }
  }
}

// Runs after do_ifconfig, whose stored name both branches use. The masquerade needs the interface
// to be a DHCP client, so a static one is switched over. The adaptive method keeps a static
// interface static and writes the address through netsh instead.
void hook_ifconfig_pre_open(virt_adapter* tt) {
  const int m = tt->opts.ip_win32_type;
  if (tt->adapter_index < 0 || (m != IPW32_SET_DHCP_MASQ && m != IPW32_SET_ADAPTIVE)) return;
  const bool dhcp = host::get().iph->dhcp_enabled(static_cast<host::u32>(tt->adapter_index));
  if (m == IPW32_SET_DHCP_MASQ && !dhcp) netsh_run({"interface", "ip", "set", "address", g_netsh_name, "dhcp"}, 4);
  if (m == IPW32_SET_ADAPTIVE && !dhcp)
    netsh_ifconfig(tt->opts, tt->adapter_index, g_netsh_name, tt->local, adapter_netmask_of(tt), 7);
}

// Makes a single attempt, and a failure is fatal through netsh_run. "store=active" limits the
// change to the running configuration, matching how do_ifconfig set the address.
void hook_ipv6_address_remove(virt_adapter* tt) {
  if (!tt->ipv6) return;
  char text[64];
  inet_ntop(AF_INET6, tt->local_ipv6, text, sizeof text);
  netsh_run({"interface", "ipv6", "delete", "address", tt->actual_name, text, "store=active"}, 1);
}

// Tells the driver which address, mask and server to offer, then passes the option string. It does
// nothing until ifconfig_ready is set or when the masquerade is not in use.
void hook_dhcp_masq_configure(virt_adapter* tt) {
  if (!tt->ifconfig_ready || !masquerade_selected(tt)) return;
  const std::uint32_t netmask = adapter_netmask_of(tt);
  std::uint32_t server = 0;
  const int r = dhcp_masq_server(tt->type, tt->topology, tt->local, netmask, tt->remote_netmask,
                                 tt->opts.dhcp_masq_custom_offset, tt->opts.dhcp_masq_offset, &server);
  // The adapter cannot use the address its own DHCP server answers from, so a clash stops the
  // start instead of being adjusted.
  if (r == MASQ_CLASH)
    msg(msg_fatal,
        "ERROR: There is a clash between the --ifconfig local address and the internal DHCP server address -- "
        "both are set to %s -- please use the --ip-win32 dynamic option to choose a different free address "
        "from the --ifconfig subnet for the internal DHCP server",
        ip_text(server).c_str());
  if (r == MASQ_OUTSIDE) msg(msg_fatal, "ERROR: --ip-win32 dynamic [offset] : offset is outside of --ifconfig subnet");

  // The driver gets four 32-bit words. The three addresses are in network order, but the lease
  // time stays in host order.
  const std::uint32_t in[4] = {htonl(tt->local), htonl(netmask), htonl(server),
                               static_cast<std::uint32_t>(tt->opts.dhcp_lease_time)};
  host::u32 got = 0;
  if (!host::get().drv->ioctl(tt->hand, host::VANTETH_IOCTL_CONFIG_DHCP_MASQ, in, sizeof in, nullptr, 0, &got))
    msg(msg_fatal,
        "ERROR: The Vanteth driver rejected a DeviceIoControl call to set VANTETH_IOCTL_CONFIG_DHCP_MASQ mode");
  msg(M_INFO,
      "Notified Vanteth driver to set a DHCP IP/netmask of %s/%s on interface %s [DHCP-serv: %s, lease-time: %d]",
      ip_text(tt->local).c_str(), ip_text(netmask).c_str(), tt->guid.c_str(), ip_text(server).c_str(),
      tt->opts.dhcp_lease_time);

  if (!tt->opts.dhcp_options) return;
  std::vector<std::uint8_t> s;
  // One bad item drops the whole string, not just that item. The address and mask set above remain
  // in force, hence only a warning.
  if (!dhcp_options_build(tt->opts, &s)) {
    msg(msg_warn, "DHCP option string not set due to error");
    return;
  }
  msg(4, "DHCP option string: %s", dhcp_options_text(s).c_str());
  if (!host::get().drv->ioctl(tt->hand, host::VANTETH_IOCTL_CONFIG_DHCP_SET_OPT, s.data(),
                              static_cast<host::u32>(s.size()), nullptr, 0, &got))
    msg(msg_fatal, "ERROR: The Vanteth driver rejected a VANTETH_IOCTL_CONFIG_DHCP_SET_OPT DeviceIoControl call");
}

// The DHCP child: a copy of the program that releases and renews the lease in the
// background (--dhcp-internal).
void dhcp_action_spawn(const virt_adapter* tt) {
  // Passes on the two flags that dhcp_internal_run reads. Index 12 with both set gives "corvane
  // --verb 3 --tap-sleep 1 --dhcp-pre-release --dhcp-renew --dhcp-internal 12".
  std::string cmd = "corvane --verb 3 --tap-sleep 1";
  if (tt->opts.dhcp_pre_release) cmd += " --dhcp-pre-release";
  if (tt->opts.dhcp_renew) cmd += " --dhcp-renew";
  cmd += " --dhcp-internal " + std::to_string(static_cast<unsigned>(tt->adapter_index));
  if (!host::get().sys->start_self(cmd)) msg(M_WARN_ERRNO, "fork_to_self: CreateProcess failed: %s", cmd.c_str());
}

void hook_ifconfig_post_open(virt_adapter* tt) {
  const adapter_opts& o = tt->opts;
  if (o.tap_sleep > 0) {
    msg(M_INFO, "Sleeping for %d seconds...", o.tap_sleep);
    mgmt_sleep(o.tap_sleep);
  }
  host::IpHelper* iph = host::get().iph;
  if (tt->adapter_index >= 0) {
    const host::u32 index = static_cast<host::u32>(tt->adapter_index);
    const host::u32 st = iph->flush_arp(index);
    arena a = arena_new();
    if (st == 0)
      msg(M_INFO, "Successful ARP Flush on interface [%u] %s", index, tt->guid.c_str());
    else
      msg(3, "NOTE: FlushIpNetTable failed on interface [%u] %s (status=%u) : %s", index, tt->guid.c_str(), st,
          strerror_win32(st, &a));
    arena_free(&a);
  }
  if (o.ip_win32_type == IPW32_SET_DHCP_MASQ) {
    if (tt->adapter_index >= 0 && !iph->dhcp_enabled(static_cast<host::u32>(tt->adapter_index)))
      msg(msg_warn,
          "WARNING: You have selected '--ip-win32 dynamic', which will not work unless the Vanteth TCP/IP "
          "properties are set to 'Obtain an IP address automatically'");
    if (tt->adapter_index >= 0) {
      if (o.dhcp_pre_release) lease_action(tt, false);
      if (o.dhcp_renew) lease_action(tt, true);
    }
  } else if (o.dhcp_pre_release || o.dhcp_renew) {
    dhcp_action_spawn(tt);
  }
  if (o.ip_win32_type == IPW32_SET_IPAPI && tt->ifconfig_ready) {
    if (tt->adapter_index < 0)
      msg(msg_fatal, "ERROR: unable to get adapter index for interface %s -- %s", tt->guid.c_str(), kIpapiTrouble);
    const host::u32 index = static_cast<host::u32>(tt->adapter_index);
    if (!iph->dhcp_enabled(index))
      msg(msg_warn,
          "NOTE: You have selected (explicitly or by default) '--ip-win32 ipapi', which has a better chance of "
          "working correctly if the Vanteth TCP/IP properties are set to 'Obtain an IP address automatically'");
    std::vector<host::IpHelper::ip_row> rows;
    (void)iph->ip_list(index, &rows);
    for (const auto& r : rows) {
      const host::u32 st = iph->delete_ip(r.context);
      if (st == 0)
        msg(M_INFO, "Successfully deleted previously set dynamic IP/netmask: %s/%s", ip_text(r.addr).c_str(),
            ip_text(r.mask).c_str());
      else if (r.addr || r.mask)
        msg(M_INFO, "NOTE: could not delete previously set dynamic IP/netmask: %s/%s (status=%u)",
            ip_text(r.addr).c_str(), ip_text(r.mask).c_str(), st);
    }
    const std::uint32_t netmask = adapter_netmask_of(tt);
    host::u32 ctx = 0, inst = 0;
    const host::u32 st = iph->add_ip(tt->local, netmask, index, &ctx, &inst);
    if (st != 0) {
      arena a = arena_new();
      msg(msg_fatal,
          "ERROR: AddIPAddress %s/%s failed on interface %s, index=%d, status=%u (windows error: '%s') -- %s",
          ip_text(tt->local).c_str(), ip_text(netmask).c_str(), tt->guid.c_str(), tt->adapter_index, st,
          strerror_win32(st, &a), kIpapiTrouble);
    }
    tt->ipapi_context = ctx;
    tt->ipapi_instance = inst;
    tt->ipapi_ctx_set = true;
    msg(M_INFO, "Succeeded in adding a temporary IP/netmask of %s/%s to interface %s using the Win32 IP Helper API",
        ip_text(tt->local).c_str(), ip_text(netmask).c_str(), tt->guid.c_str());
  }
}

bool hook_ipapi_delete(virt_adapter* tt, std::uint32_t* status) {
  *status = host::get().iph->delete_ip(tt->ipapi_context);
  // Cleared even when the deletion fails, so the same context is not taken for a live one
  // afterwards. The status goes back to the caller for its own message.
  tt->ipapi_ctx_set = false;
  return *status == 0;
}

// Covers only the explicitly chosen masquerade; under the adaptive method the lease is left alone.
void hook_dhcp_lease_release(virt_adapter* tt) {
  if (tt->opts.ip_win32_type == IPW32_SET_DHCP_MASQ && tt->adapter_index >= 0) lease_action(tt, false);
}

}  // namespace

// Edits the packet in place without changing its length, so the IP header and its checksum stay
// valid. Anything other than an IPv4 UDP reply from a DHCP server is left untouched and returns 0.
// Offers are edited too but also return 0; only an ack yields an address.
std::uint32_t dhcp_extract_router(std::uint8_t* p, std::size_t len) {
  // The UDP header, then the fixed BOOTP fields with the 4-byte cookie; the options start right
  // after them.
  constexpr std::size_t kUdp = 8, kBootp = 236 + 4;
  if (len < 20 || (p[0] >> 4) != 4) return 0;
  // The low nibble counts 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes.
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 15) * 4;
  // With a 20-byte IP header the packet must have at least 20 + 8 + 240 = 268 bytes. This check
  // also keeps the subtraction for n below from wrapping.
  if (ihl < 20 || len < ihl + kUdp + kBootp || p[9] != 17) return 0;
  std::uint8_t* udp = p + ihl;
  const auto get16 = [](const std::uint8_t* q) { return static_cast<std::uint16_t>(q[0] << 8 | q[1]); };
  // Port 67 to port 68 is the server-to-client direction.
  if (get16(udp) != 67 || get16(udp + 2) != 68) return 0;
  std::uint8_t* bootp = udp + kUdp;
  if (bootp[0] != 2) return 0;
  std::uint8_t* opt = bootp + kBootp;
  const std::size_t n = len - ihl - kUdp - kBootp;

  // A first pass finds the message type (option 53), because it may stand behind the router option
  // and nothing may be changed before the type is known. Code 0 is a single padding byte without a
  // length, and 255 ends the list.
  int type = 0;
  for (std::size_t i = 0; i < n;) {
    if (opt[i] == 255) break;
    if (opt[i] == 0) {
      ++i;
      continue;
    }
    // These two checks stop at an option cut off by the end of the packet, before its length or
    // value is read.
    if (n - i < 2) break;
    const std::size_t l = opt[i + 1];
    if (n - i - 2 < l) break;
    if (opt[i] == 53 && l == 1) {
      type = opt[i + 2];
      break;
    }
    i += 2 + l;
  }
  // 2 is an offer, 5 an ack; other message types pass unchanged.
  if (type != 2 && type != 5) return 0;

  std::uint32_t router = 0;
  // After a removal i stays put, since the next option has moved to that place. Take 53 1 5, 3 4
  // 10 8 0 1, 255, so n = 10: at i = 3 drop is 6, one byte (255) moves to index 3, indexes 4 to 9
  // become zero, and the next round stops at the 255.
  for (std::size_t i = 0; i < n;) {
    if (opt[i] == 255) break;
    if (opt[i] == 0) {
      ++i;
      continue;
    }
    if (n - i < 2) break;
    const std::size_t l = opt[i + 1];
    // An overlong length here carries i past n, which ends the loop without a read.
    if (opt[i] != 3) {
      i += 2 + l;
      continue;
    }
    if (n - i - 2 < l) break;
    // The first router option of valid length supplies the result, and only its first address is
    // used. Later or malformed ones are still removed.
    if (!router && l >= 4 && l % 4 == 0)
      router = static_cast<std::uint32_t>(opt[i + 2]) << 24 | static_cast<std::uint32_t>(opt[i + 3]) << 16 |
               static_cast<std::uint32_t>(opt[i + 4]) << 8 | opt[i + 5];
    // Remove the router option: the rest moves forward, the freed tail becomes padding.
    const std::size_t drop = 2 + l;
    std::memmove(opt + i, opt + i + drop, n - i - drop);
    std::memset(opt + n - drop, 0, drop);
  }

  // The UDP checksum over the pseudo-header, recomputed.
  std::size_t udp_len = get16(udp + 4);
  // A length field smaller than the UDP header or larger than the packet is replaced for the sum
  // by the bytes present; the field itself is not rewritten.
  if (udp_len < kUdp || udp_len > len - ihl) udp_len = len - ihl;
  // The checksum field counts as zero while the sum is formed.
  udp[6] = udp[7] = 0;
  std::uint32_t sum = 0;
  // Bytes 12 to 19 of the IP header are the source and destination addresses; protocol 17 and the
  // UDP length complete the pseudo-header.
  for (int k = 12; k < 20; k += 2) sum += get16(p + k);
  sum += 17 + static_cast<std::uint32_t>(udp_len);
  for (std::size_t k = 0; k + 1 < udp_len; k += 2) sum += get16(udp + k);
  // An odd last byte is the high half of a 16-bit word whose low half is zero.
  if (udp_len & 1) sum += static_cast<std::uint32_t>(udp[udp_len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding has to be a loop because a fold can carry again: 0x2FFFE gives 0xFFFE + 2 = 0x10000,
  // then 1, whose complement is 0xFFFE.
  std::uint16_t c = static_cast<std::uint16_t>(~sum);
  // In UDP over IPv4 a zero field means "no checksum", so a computed zero is sent as 0xFFFF.
  if (c == 0) c = 0xFFFF;
  udp[6] = static_cast<std::uint8_t>(c >> 8);
  udp[7] = static_cast<std::uint8_t>(c);

  if (type != 5 || !router) return 0;
  msg(3, "Extracted DHCP router address: %s", ip_text(router).c_str());
  return router;
}

std::uint32_t subnet_offset_addr(std::uint32_t local, std::uint32_t mask, int k) {
  return k >= 0 ? (local & mask) + static_cast<std::uint32_t>(k) : (local | ~mask) + static_cast<std::uint32_t>(k);
}

// Without a given offset a tap device uses the network address and a tun device in subnet topology
// the address just below broadcast. Otherwise the peer's address serves and no subnet check
// applies. *server is filled in on failure as well, which the clash message relies on.
int dhcp_masq_server(int type, int topology, std::uint32_t local, std::uint32_t adapter_netmask,
                     std::uint32_t remote_netmask, bool offset_given, int offset, std::uint32_t* server) {
  std::uint32_t mask = adapter_netmask;
  if (type == ADAPTER_DEV_TAP) {
    *server = subnet_offset_addr(local, mask, offset_given ? offset : 0);
  } else if (type == ADAPTER_DEV_TUN && topology == ADAPTER_TOP_SUBNET) {
    // In this topology remote_netmask is a real mask, and the range check below has to use the
    // same one as the offset.
    mask = remote_netmask;
    *server = subnet_offset_addr(local, mask, offset_given ? offset : -1);
  } else {
    *server = remote_netmask;   // the point-to-point remote address
    return *server == local ? MASQ_CLASH : MASQ_OK;
  }
  if (*server == local) return MASQ_CLASH;
  if ((*server & mask) != (local & mask)) return MASQ_OUTSIDE;
  return MASQ_OK;
}

// An item that fails does not stop the later ones, so each problem is logged in one run. On false,
// out still holds the items that did fit.
bool dhcp_options_build(const adapter_opts& o, std::vector<std::uint8_t>* out) {
  out->clear();
  option_writer w{out};
  if (!o.domain.empty()) w.str(15, o.domain);
  if (!o.netbios_scope.empty()) w.str(47, o.netbios_scope);
  // Zero stands for "not configured" and leaves the option out.
  if (o.netbios_node_type) w.u8(46, static_cast<std::uint8_t>(o.netbios_node_type));
  if (o.dns_len > 0) w.u32_array(6, o.dns, o.dns_len);
  if (o.wins_len > 0) w.u32_array(44, o.wins, o.wins_len);
  if (o.ntp_len > 0) w.u32_array(42, o.ntp, o.ntp_len);
  if (o.nbdd_len > 0) w.u32_array(45, o.nbdd, o.nbdd_len);
  if (o.disable_nbt) {
    // The 8 bytes are the code, the length 6 and six value bytes, matching the count given to
    // room.
    if (w.room(8, "build_dhcp_options_string")) out->insert(out->end(), {43, 6, 1, 4, 0, 0, 0, 2});
  }
  return !w.error;
}

// The bytes 06 04 0a 08 00 01 become "06040a08 0001"; a length that is a multiple of 4 leaves a
// trailing space.
std::string dhcp_options_text(const std::vector<std::uint8_t>& s) {
  std::string r;
  char b[4];
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", s[i]);
    r += b;
    if (i % 4 == 3) r += ' ';
  }
  return r;
}

void do_ifconfig(virt_adapter* tt, const std::string& name) {
  if (!tt || !tt->ifconfig_ready) return;
  msg(M_INFO, "do_ifconfig, tt->ipv6=%d, tt->did_ifconfig_ipv6_setup=%d", tt->ipv6 ? 1 : 0,
      tt->did_ifconfig_ipv6_setup ? 1 : 0);
  tt->adapter_netmask = adapter_netmask_of(tt);
  // Kept for the hooks and adapter_standby, which receive the adapter but not this name.
  g_netsh_name = name;
  if (tt->opts.ip_win32_type == IPW32_SET_NETSH) {
    // The text "NULL" stands for an adapter that was not singled out; netsh needs a real
    // connection name.
    if (name == "NULL")
      msg(msg_fatal,
          "Error: When using --ip-win32 netsh, if you have more than one Vanteth adapter, you must also specify "
          "--dev-node");
    netsh_ifconfig(tt->opts, tt->adapter_index, name, tt->local, tt->adapter_netmask, 6);
  }
  if (tt->opts.ip_win32_type == IPW32_SET_MANUAL)
    msg(M_INFO, "******** NOTE:  Please manually set the IP/netmask of '%s' to %s/%s (if it is not already set)",
        name.c_str(), ip_text(tt->local).c_str(), ip_text(tt->adapter_netmask).c_str());
  // Set for every method, including those whose address is applied only by a later hook.
  tt->ifconfig_done = true;
  // IPv6 goes through netsh whichever --ip-win32 method is chosen for IPv4.
  if (tt->ipv6 && tt->did_ifconfig_ipv6_setup) {
    if (name == "NULL")
      msg(msg_fatal,
          "Error: When using --tun-ipv6, if you have more than one Vanteth adapter, you must also specify --dev-node");
    char text[64];
    inet_ntop(AF_INET6, tt->local_ipv6, text, sizeof text);
    netsh_run({"interface", "ipv6", "set", "address", name, text, "store=active"}, 4);
    // The on-link route of the adapter's own prefix, through the address the driver
    // answers for on a tun device.
    std::uint8_t net[16];
    std::memcpy(net, tt->local_ipv6, 16);
    // Clears the host bits one by one. With a 60-bit prefix, bit 60 is in byte 7 with mask 0x80 >>
    // 4 = 0x08; bits 61 to 63 clear the rest of the low nibble, and then bytes 8 to 15 are zeroed.
    for (int b = tt->netbits_ipv6; b < 128; ++b) net[b / 8] = static_cast<std::uint8_t>(net[b / 8] & ~(0x80 >> (b % 8)));
    char nt[64];
    inet_ntop(AF_INET6, net, nt, sizeof nt);
    msg(M_INFO, "add_route_ipv6(%s/%d -> %s metric %d) dev %s", nt, tt->netbits_ipv6,
        tt->type == ADAPTER_DEV_TUN ? "fe80::8" : text, -1, name.c_str());
    env_set* es = env_set_new();
    env_set_set(es, "SystemRoot", win_sys_path().c_str());
    arg_vector a;
    argv_printf(&a, "%s interface ipv6 add route %s/%d %s %s store=active", win_sys_program("netsh.exe").c_str(), nt,
                tt->netbits_ipv6, name.c_str(), tt->type == ADAPTER_DEV_TUN ? "fe80::8" : text);
    // Unlike netsh_run, the route command is tried once and its result is not examined, so a
    // failure does not stop the start.
    netcmd_semaphore_lock();
    corvane_execve_check(a, es, 0, "ERROR: Windows route add ipv6 command failed");
    netcmd_semaphore_release();
    env_set_free(es);
  }
}

// The six hooks are local to this file, so this call is how the adapter module reaches them.
void adapter_addressing_install() {
  adapter_hooks h;
  h.ifconfig_pre_open = hook_ifconfig_pre_open;
  h.ipv6_address_remove = hook_ipv6_address_remove;
  h.dhcp_masq_configure = hook_dhcp_masq_configure;
  h.ifconfig_post_open = hook_ifconfig_post_open;
  h.ipapi_delete = hook_ipapi_delete;
  h.dhcp_lease_release = hook_dhcp_lease_release;
  adapter_set_hooks(&h);
}

// Methods other than adaptive get true however long the wait lasts, so the caller must set its own
// limit. For adaptive, calls 1 to 19 just wait, call 20 runs netsh and blocks until it is done, 21
// to 39 wait again, and call 40 gives up.
bool adapter_standby(virt_adapter* tt) {
  ++tt->standby_iter;
  if (tt->opts.ip_win32_type != IPW32_SET_ADAPTIVE) return true;
  if (tt->standby_iter == 20) {
    msg(M_INFO, "NOTE: now trying netsh (this may take some time)");
    netsh_ifconfig(tt->opts, tt->adapter_index, g_netsh_name, tt->local, adapter_netmask_of(tt), 7);
    return true;
  }
  return tt->standby_iter < 40;
}

void dhcp_internal_run(const adapter_opts& o, int index) {
  if (o.tap_sleep > 0) host::get().sys->sleep_ms(static_cast<host::u32>(o.tap_sleep) * 1000u);
  // A stand-alone adapter record with only the index filled in, which is all lease_action reads.
  virt_adapter tt;
  tt.adapter_index = index;
  if (o.dhcp_pre_release) lease_action(&tt, false);
  if (o.dhcp_renew) lease_action(&tt, true);
}

void register_dns_run() {
  static const char* const kCommands[][3] = {{"net.exe", "stop", "dnscache"},
                                             {"net.exe", "start", "dnscache"},
                                             {"ipconfig.exe", "/flushdns", nullptr},
                                             {"ipconfig.exe", "/registerdns", nullptr}};
  env_set* es = env_set_new();
  env_set_set(es, "SystemRoot", win_sys_path().c_str());
  msg(3, "Start net commands...");
  // Held across the whole sequence, so no other holder's command runs between stopping and
  // starting the DNS cache service.
  netcmd_semaphore_lock();
  // The order matters: the service is restarted before its cache is flushed and the names are
  // registered. A failed command does not prevent the next ones.
  for (const auto& c : kCommands) {
    arg_vector a;
    argv_printf(&a, "%s %s", win_sys_program(c[0]).c_str(), c[1]);
    if (c[2]) argv_printf_cat(&a, "%s", c[2]);
    argv_msg(3, a);
    (void)corvane_execve_check(a, es, 0, "ERROR: Windows ipconfig command failed");
  }
  netcmd_semaphore_release();
  msg(3, "End net commands...");
  env_set_free(es);
}

// A separate process takes the four commands, so the caller does not wait for them; a failed start
// is only a warning.
void register_dns_spawn() {
  const char* cmd = "corvane --verb 3 --register-dns --rdns-internal";
  if (!host::get().sys->start_self(cmd)) msg(M_WARN_ERRNO, "fork_to_self: CreateProcess failed: %s", cmd);
}

// ---- the adapter list ------------------------------------------------------------------

namespace {

std::string address_list_text(const std::vector<host::IpHelper::ip_row>& rows) {
  std::string t;
  for (const auto& r : rows) {
    t += ip_text(r.addr);
    if (r.mask) t += "/" + ip_text(r.mask);
    t += " ";
  }
  return t;
}

std::string plain_list_text(const std::vector<std::uint32_t>& addrs) {
  std::string t;
  for (std::uint32_t a : addrs) t += ip_text(a) + " ";
  return t;
}

// The separator precedes every byte but the first. b holds at most ":ff" and its terminator, and a
// zero length gives an empty text.
std::string mac_text(const std::uint8_t* mac, std::uint32_t len) {
  std::string t;
  char b[4];
  for (std::uint32_t i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", mac[i]);
    t += b;
  }
  return t;
}

}  // namespace

// The heading appears even when the query fails, so an empty list in the log can mean either no
// adapters or no answer.
void adapters_print(msg_flags level) {
  std::vector<host::IpHelper::adapter_row> rows;
  msg(level, "SYSTEM ADAPTER LIST");
  if (host::get().iph->adapters(&rows) != 0) return;
  // Holds the lease time texts of all adapters and is released once after the loop.
  arena a = arena_new();
  for (const auto& r : rows) {
    msg(level, "%s", r.description.c_str());
    msg(level, "  Index = %d", static_cast<int>(r.index));
    msg(level, "  GUID = %s", r.guid.c_str());
    msg(level, "  IP = %s", address_list_text(r.ips).c_str());
    msg(level, "  MAC = %s", mac_text(r.mac, r.mac_len).c_str());
    msg(level, "  GATEWAY = %s", plain_list_text(r.gateways).c_str());
    if (r.dhcp) {
      // The temporary string lives until the end of the msg call, so its c_str() is valid there
      // but must not be kept.
      msg(level, "  DHCP SERV = %s", r.dhcp_server ? (ip_text(r.dhcp_server) + " ").c_str() : "");
      msg(level, "  DHCP LEASE OBTAINED = %s", time_string(r.lease_obtained, 0, false, &a));
      msg(level, "  DHCP LEASE EXPIRES  = %s", time_string(r.lease_expires, 0, false, &a));
    }
    if (!r.wins.empty()) {
      msg(level, "  PRI WINS = %s", (ip_text(r.wins[0]) + " ").c_str());
      msg(level, "  SEC WINS = %s", r.wins.size() > 1 ? (ip_text(r.wins[1]) + " ").c_str() : "");
    }
    std::vector<std::uint32_t> dns;
    // A failed query drops the DNS line, whereas an adapter without servers prints an empty one.
    if (host::get().iph->dns_servers(r.index, &dns) == 0)
      msg(level, "  DNS SERV = %s", plain_list_text(dns).c_str());
  }
  arena_free(&a);
}

}  // namespace kelmar
