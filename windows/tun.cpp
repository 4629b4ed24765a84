// The virtual network adapter (see tun.h).
#include "windows/tun.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/host.h"

namespace kelmar {
namespace {

// Optional callbacks for the address, DHCP and index steps, shared by all adapters in the process.
// Callers test an entry before using it: with it unset the step is skipped, except that
// adapter_index_of then asks the IP helper instead.
adapter_hooks g_hooks;

const char* const IFCONFIG_NOWARN = "(silence this warning with --ifconfig-nowarn)";

std::string ip_text(std::uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u);
  return b;
}

// Once a resolver is supplied its answer is final: a failure there is fatal and inet_pton is not
// tried. The resolver's value is returned unconverted, so it must be in host order, as the ntohl
// result of the other branch is.
std::uint32_t resolve_ipv4(const tun_init_params& p, const char* text, bool names) {
  std::uint32_t out = 0;
  if (p.resolve && p.resolve(p.resolve_arg, text, names, &out)) return out;
  in_addr a{};
  if (!p.resolve && inet_pton(AF_INET, text, &a) == 1) return ntohl(a.s_addr);
  msg(msg_fatal, "RESOLVE: Cannot parse IP address: %s", text);
  return 0;
}

void export_env(const tun_init_params& p, const char* name, const std::string& value) {
  if (p.env) p.env(p.env_arg, name, value.c_str());
}

// Number of UTF-16 code units a UTF-8 text needs.
size_t utf16_units(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) belong to a character already counted at its lead byte.
    if ((c & 0xC0) == 0x80) continue;
    // A lead byte of 0xF0 or more starts a four-byte sequence, a character beyond U+FFFF that
    // needs a surrogate pair. So C3 A9 counts 1 and F0 9F 98 80 counts 2.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Values of one key; false when the key does not open.
bool reg_read(host::Registry* reg, const std::string& path, const char* name, std::string* out) {
  int k;
  if (reg->open(path, &k) != host::ERR_SUCCESS) return false;
  // A value that cannot be read gives false as well; the key is closed in both cases.
  bool ok = reg->string(k, name, out) == host::ERR_SUCCESS;
  reg->close(k);
  return ok;
}

// Subkey names of a key, fatal when the key cannot be opened or enumerated.
std::vector<std::string> reg_subkeys(host::Registry* reg, const char* path) {
  std::vector<std::string> out;
  int key;
  if (reg->open(path, &key) != host::ERR_SUCCESS) {
    msg_set_hint("Hint: the host root %s (SystemRoot) has no adapter registry: prepare it with "
                 "'kelmar-host init' and 'kelmar-host adapter add NAME', or set SystemRoot to a prepared one",
                 host::host_root().c_str());
    msg(msg_fatal, "Error opening registry key: %s", path);
  }
  for (host::u32 i = 0;; ++i) {
    std::string name;
    host::u32 r = reg->subkey(key, i, &name);
    if (r == host::ERR_NO_MORE_ITEMS) break;
    if (r != host::ERR_SUCCESS) {
      reg->close(key);
      msg(msg_fatal, "Error enumerating registry subkeys of key: %s", path);
    }
    out.push_back(name);
  }
  reg->close(key);
  return out;
}

// The result points into conns and is good only while that vector is alive and unchanged. With
// several connections for one GUID the first wins; null means the adapter has no connection entry.
const std::string* connection_name(const std::vector<adapter_connection>& conns,
                                   const std::string& guid) {
  for (const adapter_connection& c : conns)
    if (c.guid == guid) return &c.name;
  return nullptr;
}

// The comparison is exact, so a GUID typed in a different letter case does not match.
bool in_list(const std::vector<std::string>& adapters, const std::string& guid) {
  for (const std::string& g : adapters)
    if (g == guid) return true;
  return false;
}

void no_adapters_fatal() {
  msg_set_hint("Hint: the host root %s has no adapter: add one with 'kelmar-host adapter add NAME'",
               host::host_root().c_str());
  msg(msg_fatal,
      "There are no Vanteth adapters on this system.  You should be able to create a Vanteth "
      "adapter by going to Start -> All Programs -> Vanteth -> Utilities -> Add a new Vanteth "
      "virtual ethernet adapter.");
}

// What an adapter open that failed with this system error means here, for the line
// after the error; nullptr when the error says it all (the adapter is busy).
const char* open_failure_hint(host::u32 err) {
  switch (err) {
    case host::ERR_ACCESS_DENIED:
      return "Hint: opening a TAP device needs the CAP_NET_ADMIN capability, which this process lacks: run "
             "it as root or grant the capability (AmbientCapabilities=CAP_NET_ADMIN in its unit)";
    case host::ERR_FILE_NOT_FOUND:
      return "Hint: the adapter's TAP device is missing and could not be created; see 'kelmar-host adapter "
             "list'";
    default:
      return nullptr;
  }
}

// Trace of a failed completion, keeping the system error for the caller.
void io_trace(const char* what) {
  // The error is read before msg runs and put back after it, since logging can change the thread's
  // last error. adapter_write picks the code up after io_finalize has returned.
  host::u32 e = host::last_error();
  msg(9 | msg_debug | msg_errno | mute_category(70), "%s", what);
  host::set_last_error(e);
}

// Prepares one direction of overlapped I/O. buf_init is a template that stays empty and starts
// headroom bytes into its allocation; each new operation copies it into buf, which restores the
// offset and leaves room for bytes to be put in front of the packet.
void io_init(adapter_io* io, bool signalled, int size, int headroom) {
  *io = adapter_io{};
  io->ov.event = host::get().sync->event_create(signalled);
  if (!io->ov.event.valid()) msg(M_FATAL_ERRNO, "Error: overlapped_io_init: CreateEvent failed");
  io->buf_init = alloc_buf(static_cast<size_t>(headroom + size));
  io->buf_init.offset = headroom;
  io->buf_init.len = 0;
}

// buf is only a copy of buf_init taken when an operation starts, so the storage is released once,
// through buf_init, and buf is merely cleared.
void io_close(adapter_io* io) {
  if (io->ov.event.valid() && !host::get().sync->close(io->ov.event))
    msg(M_WARN_ERRNO, "Warning: CloseHandle failed on overlapped I/O event object");
  io->ov.event = host::Handle{};
  free_buf(&io->buf_init);
  io->buf = buffer{};
}

// Common outcome of starting an overlapped operation.
void io_started(adapter_io* io, int r) {
  host::Sync* sync = host::get().sync;
  // Zero means the transfer finished at once, with its size in ov.bytes. The event is set by hand
  // so that a loop waiting on it wakes, and the result stays parked in the IMMEDIATE state until
  // io_finalize collects it.
  if (r == 0) {
    io->buf.len = static_cast<std::int32_t>(io->ov.bytes);
    io->status = 0;
    io->state = ADAPTER_IO_IMMEDIATE;
    sync->set(io->ov.event);
    return;
  }
  host::u32 e = host::last_error();
  // The event was reset by the caller before the start and stays so until the operation completes;
  // io_finalize then asks the driver for the outcome.
  if (e == host::ERR_IO_PENDING) {
    io->state = ADAPTER_IO_QUEUED;
    return;
  }
  // An immediate failure is parked like an immediate success: the code goes into status and the
  // event is signalled, so the waiter comes back and learns of it from io_finalize. The last error
  // is set at the very end because signalling the event may change it.
  io->status = e;
  io->state = ADAPTER_IO_IMMEDIATE;
  sync->set(io->ov.event);
  host::set_last_error(e);
}

// Collects the outcome of one operation without waiting for it. Returns the byte count, where 0 is
// a success, or -1 with the reason in the last error. An operation still in flight stays QUEUED;
// other outcomes return the state to IDLE with the event reset, so a result can be collected once.
// out may be null, as for writes, and is left untouched on failure.
int io_finalize(virt_adapter* tt, adapter_io* io, buffer* out) {
  host::Sync* sync = host::get().sync;
  switch (io->state) {
    case ADAPTER_IO_QUEUED: {
      host::u32 bytes = 0;
      if (host::get().drv->ov_result(tt->hand, &io->ov, &bytes)) {
        io->buf.len = static_cast<std::int32_t>(bytes);
        if (out) *out = io->buf;
        io->state = ADAPTER_IO_IDLE;
        sync->reset(io->ov.event);
        return static_cast<int>(bytes);
      }
      // Not finished yet: state and event are left alone so that a later call can ask again.
      // Callers tell this -1 from a real failure by the last error.
      if (host::last_error() == host::ERR_IO_INCOMPLETE) return -1;
      host::u32 e = host::last_error();
      io->state = ADAPTER_IO_IDLE;
      sync->reset(io->ov.event);
      // Restored because resetting the event may have replaced the code that io_trace reports and
      // preserves.
      host::set_last_error(e);
      io_trace("WIN32 I/O: TAP Completion error");
      return -1;
    }
    case ADAPTER_IO_IMMEDIATE:
      io->state = ADAPTER_IO_IDLE;
      sync->reset(io->ov.event);
      // io_started stored this code when the operation failed at the start; it is nonzero only for
      // such a failure, since success writes 0.
      if (io->status) {
        host::set_last_error(io->status);
        io_trace("WIN32 I/O: TAP Completion non-queued error");
        return -1;
      }
      if (out) *out = io->buf;
      return io->buf.len;
    case ADAPTER_IO_IDLE:
      // Nothing was started, so there is nothing to collect, and the caller gets an error instead
      // of an empty packet.
      host::set_last_error(host::ERR_INVALID_FUNCTION);
      return -1;
    default:
      KELMAR_ASSERT(false);
      return -1;
  }
}

// The adapter's interface index from the IP helper (or the hook that replaces it); -1
// when unknown.
int adapter_index_of(const std::string& guid) {
  // When the hook is set its answer is taken as it is, including -1; the IP helper is not asked as
  // a second try.
  if (g_hooks.adapter_index_of_guid) return g_hooks.adapter_index_of_guid(guid.c_str());
  host::IpHelper* iph = host::get().iph;
  host::u32 index = 0;
  if (iph && iph->index_of("\\DEVICE\\TCPIP_" + guid, &index) == host::ERR_SUCCESS)
    return static_cast<int>(index);
  return -1;
}

}  // namespace

// The table is copied, so the caller's struct need not outlive the call. Null clears the hooks.
void adapter_set_hooks(const adapter_hooks* hooks) { g_hooks = hooks ? *hooks : adapter_hooks{}; }

// ---- types ----------------------------------------------------------------------------

bool adapter_is_p2p_type(int type, int topology) {
  if (type == ADAPTER_DEV_TAP || (type == ADAPTER_DEV_TUN && topology == ADAPTER_TOP_SUBNET))
    return false;
  if (type == ADAPTER_DEV_TUN) return true;
  msg(msg_fatal, "Error: problem with tun vs. tap setting");
  return false;
}

bool adapter_is_p2p(const virt_adapter* tt) { return adapter_is_p2p_type(tt->type, tt->topology); }

// ---- addresses ------------------------------------------------------------------------

namespace {

// Warns when a public endpoint of the tunnel also falls within its private addressing. A
// public_addr of 0 means the address is not known and skips the test.
void check_addr_clash(const virt_adapter* tt, const char* name, std::uint32_t public_addr) {
  if (!public_addr) return;
  const std::string pub = ip_text(public_addr);
  if (tt->type == ADAPTER_DEV_TUN) {
    const std::string l = ip_text(tt->local), r = ip_text(tt->remote_netmask);
    if (public_addr == tt->local || public_addr == tt->remote_netmask)
      msg(msg_warn, "WARNING: --%s address [%s] conflicts with --ifconfig address pair [%s, %s]. %s",
          name, pub.c_str(), l.c_str(), r.c_str(), IFCONFIG_NOWARN);
    const std::uint32_t m24 = 0xFFFFFF00u;
    if ((public_addr & m24) == (tt->local & m24) || (public_addr & m24) == (tt->remote_netmask & m24))
      msg(msg_warn,
          "WARNING: potential conflict between --%s address [%s] and --ifconfig address pair "
          "[%s, %s] -- this is a warning only that is triggered when local/remote addresses "
          "exist within the same /24 subnet as --ifconfig endpoints. %s",
          name, pub.c_str(), l.c_str(), r.c_str(), IFCONFIG_NOWARN);
  } else if (tt->type == ADAPTER_DEV_TAP) {
    if ((public_addr & tt->remote_netmask) == (tt->local & tt->remote_netmask)) {
      const std::string l = ip_text(tt->local), m = ip_text(tt->remote_netmask);
      msg(msg_warn,
          "WARNING: --%s address [%s] conflicts with --ifconfig subnet [%s, %s] -- local and "
          "remote addresses cannot be inside of the --ifconfig subnet. %s",
          name, pub.c_str(), l.c_str(), m.c_str(), IFCONFIG_NOWARN);
    }
  }
}

}  // namespace

// Builds the adapter's state from the options without touching the device; adapter_post_init adds
// the I/O buffers and open_tun the handle. The caller owns the result and gives it up through
// adapter_close, which deletes it.
virt_adapter* init_tun(const tun_init_params& p) {
  auto owner = std::make_unique<virt_adapter>();
  virt_adapter* tt = owner.get();
  tt->type = adapter_dev_type(p.dev, p.dev_type);
  tt->topology = p.topology;
  tt->ipv6 = p.tun_ipv6;

  if (p.ifconfig_local && p.ifconfig_remote_netmask) {
    // Reads tt->type and tt->topology, so both must be filled in before this point.
    const bool p2p = adapter_is_p2p(tt);
    tt->local = resolve_ipv4(p, p.ifconfig_local, true);
    // Host names are allowed for the second argument only when it is a peer address; a netmask has
    // to be numeric.
    tt->remote_netmask = resolve_ipv4(p, p.ifconfig_remote_netmask, p2p);

    if (p.strict_warnings) {
      if (tt->type == ADAPTER_DEV_TUN && p2p && tt->remote_netmask >= 0xFF000000u) {
        msg(msg_warn,
            "WARNING: Since you are using --dev tun with a point-to-point topology, the second "
            "argument to --ifconfig must be an IP address.  You are using something (%s) that "
            "looks more like a netmask. %s",
            ip_text(tt->remote_netmask).c_str(), IFCONFIG_NOWARN);
      } else if (tt->type == ADAPTER_DEV_TAP && tt->remote_netmask < 0xFF000000u) {
        msg(msg_warn,
            "WARNING: Since you are using --dev tap, the second argument to --ifconfig must be a "
            "netmask, for example something like 255.255.255.0. %s",
            IFCONFIG_NOWARN);
      }
      check_addr_clash(tt, "local", p.link_local_public);
      check_addr_clash(tt, "remote", p.link_remote_public);
    }

    if (!p2p) tt->broadcast = tt->local | ~tt->remote_netmask;
    // In point-to-point mode remote_netmask holds the peer's address, so the adapter's own mask
    // has to come from the constant.
    tt->adapter_netmask = p2p ? ADAPTER_P2P_NETMASK : tt->remote_netmask;

    export_env(p, "ifconfig_local", ip_text(tt->local));
    if (p2p) {
      export_env(p, "ifconfig_remote", ip_text(tt->remote_netmask));
    } else {
      export_env(p, "ifconfig_netmask", ip_text(tt->remote_netmask));
      export_env(p, "ifconfig_broadcast", ip_text(tt->broadcast));
    }
    // open_tun refuses a tun device without this flag, and adapter_options_string returns an empty
    // string.
    tt->ifconfig_ready = true;
  }

  if (p.ifconfig_ipv6_local && p.ifconfig_ipv6_remote) {
    if (inet_pton(AF_INET6, p.ifconfig_ipv6_local, tt->local_ipv6) != 1 ||
        inet_pton(AF_INET6, p.ifconfig_ipv6_remote, tt->remote_ipv6) != 1)
      msg(msg_fatal, "init_tun: problem converting IPv6 ifconfig addresses %s and %s to binary",
          p.ifconfig_ipv6_local, p.ifconfig_ipv6_remote);
    tt->netbits_ipv6 = p.ifconfig_ipv6_netbits;
    char text[INET6_ADDRSTRLEN];
    // The exported text is rebuilt from the binary address, so scripts see the normal form:
    // FD00:0:0::1 is exported as fd00::1.
    inet_ntop(AF_INET6, tt->local_ipv6, text, sizeof text);
    export_env(p, "ifconfig_ipv6_local", text);
    export_env(p, "ifconfig_ipv6_netbits", std::to_string(tt->netbits_ipv6));
    inet_ntop(AF_INET6, tt->remote_ipv6, text, sizeof text);
    export_env(p, "ifconfig_ipv6_remote", text);
    // adapter_close relies on this flag to decide whether to call the ipv6_address_remove hook.
    tt->did_ifconfig_ipv6_setup = true;
  }
  return owner.release();
}

// Call it once per adapter and before open_tun: io_init overwrites the event and buffer it finds,
// and the index reset at the end would discard the one open_tun looked up.
void adapter_post_init(virt_adapter* tt, int buffer_size, int headroom, const adapter_opts& opts) {
  tt->opts = opts;
  io_init(&tt->reads, false, buffer_size, headroom);
  // The write event starts signalled because no write is pending, so the first wait for a writable
  // adapter returns at once. The read event starts clear, as there is no packet yet.
  io_init(&tt->writes, true, buffer_size, headroom);
  tt->io_ready = true;
  tt->adapter_index = -1;
}

const char* adapter_p2p_endpoint_problem(std::uint32_t local, std::uint32_t remote) {
  if (local == remote) return "must be different";
  if ((local & ADAPTER_P2P_NETMASK) != (remote & ADAPTER_P2P_NETMASK))
    return "must exist within the same 255.255.255.252 subnet.  This is a limitation of --dev tun "
           "when used with the VANTETH driver";
  const std::uint32_t ll = local & 3u, rl = remote & 3u;
  if (ll == 0 || ll == 3 || rl == 0 || rl == 3)
    return "cannot use the first or last address within a given 255.255.255.252 subnet.  This is "
           "a limitation of --dev tun when used with the VANTETH driver";
  return nullptr;
}

void adapter_check_p2p_endpoints(std::uint32_t local, std::uint32_t remote) {
  const char* problem = adapter_p2p_endpoint_problem(local, remote);
  if (problem)
    msg(msg_fatal,
        "There is a problem in your selection of --ifconfig endpoints [local=%s, remote=%s].  The "
        "local and remote VPN endpoints %s.  Try 'kelmar --show-valid-subnets' option for more "
        "info.",
        ip_text(local).c_str(), ip_text(remote).c_str(), problem);
}

// Describes the addressing so that the two ends can compare strings. It is empty when no addresses
// are set or the caller disables it.
std::string adapter_options_string(const virt_adapter* tt, bool remote, bool disable) {
  if (!tt || !tt->ifconfig_ready || disable) return "";
  const bool tap_like = tt->type == ADAPTER_DEV_TAP ||
                        (tt->type == ADAPTER_DEV_TUN && tt->topology == ADAPTER_TOP_SUBNET);
  if (tap_like)
    return ip_text(tt->local & tt->remote_netmask) + " " + ip_text(tt->remote_netmask);
  if (tt->type == ADAPTER_DEV_TUN)
    return remote ? ip_text(tt->local) + " " + ip_text(tt->remote_netmask)
                  : ip_text(tt->remote_netmask) + " " + ip_text(tt->local);
  return "[undef]";
}

// ---- registry ---------------------------------------------------------------------------

std::vector<std::string> adapter_list_read() {
  host::Registry* reg = host::get().reg;
  std::vector<std::string> out;
  // The class key also lists network cards of other makes. Subkeys that lack either value are
  // passed over silently, and the component id picks out the driver's own. The resulting order is
  // what adapter_find_by_position counts in.
  for (const std::string& sub : reg_subkeys(reg, host::ADAPTER_CLASS_KEY)) {
    const std::string path = std::string(host::ADAPTER_CLASS_KEY) + "\\" + sub;
    std::string component, guid;
    if (reg_read(reg, path, "ComponentId", &component) &&
        reg_read(reg, path, "NetCfgInstanceId", &guid) && component == host::VANTETH_COMPONENT_ID)
      out.push_back(guid);
  }
  return out;
}

std::vector<adapter_connection> adapter_connections_read() {
  host::Registry* reg = host::get().reg;
  std::vector<adapter_connection> out;
  for (const std::string& guid : reg_subkeys(reg, host::NETWORK_CONNECTIONS_KEY)) {
    char path[512];
    std::snprintf(path, sizeof path, "%s\\%s\\Connection", host::NETWORK_CONNECTIONS_KEY,
                  guid.c_str());
    // The limit works out at 255 code units: 255 plus the terminator take 512 bytes and pass, 256
    // take 514 and the entry is dropped. An adapter dropped here shows up later as having no
    // connection name.
    std::string name;
    // The name is read as UTF-16 into 512 bytes, terminator included.
    if (reg_read(reg, path, "Name", &name) && (utf16_units(name) + 1) * 2 <= 512)
      out.push_back(adapter_connection{name, guid});
  }
  return out;
}

// Accepts a GUID or a connection name, trying the GUID first. guid and display are written only on
// success.
bool adapter_find_by_name(const std::vector<std::string>& adapters,
                          const std::vector<adapter_connection>& conns, const char* name,
                          std::string* guid, std::string* display) {
  if (!name) return false;
  if (in_list(adapters, name)) {
    *guid = name;
    // An adapter without a connection entry is shown under its GUID.
    const std::string* cn = connection_name(conns, name);
    *display = cn ? *cn : *guid;
    return true;
  }
  for (const adapter_connection& c : conns) {
    // conns covers other network connections too, so a matching name counts only when its GUID is
    // one of the driver's adapters.
    if (c.name == name && in_list(adapters, c.guid)) {
      *guid = c.guid;
      *display = name;
      return true;
    }
  }
  return false;
}

bool adapter_find_by_position(const std::vector<std::string>& adapters,
                              const std::vector<adapter_connection>& conns, size_t n,
                              std::string* guid, std::string* display) {
  // Running past the end is the normal stop signal for the loops in open_tun and
  // adapter_allow_nonadmin, which count n up from 0.
  if (n >= adapters.size()) return false;
  *guid = adapters[n];
  const std::string* cn = connection_name(conns, *guid);
  *display = cn ? *cn : *guid;
  return true;
}

std::string adapter_device_path(const std::string& guid) {
  char path[256];
  std::snprintf(path, sizeof path, "%s%s%s", host::VANTETH_DEVICE_DIR, guid.c_str(),
                host::VANTETH_DEVICE_SUFFIX);
  return path;
}

// Gives the connection name to use in netsh commands, or the literal text "NULL" when it cannot be
// determined.
std::string netsh_adapter_name(const char* dev_node) {
  const std::vector<std::string> adapters = adapter_list_read();
  const std::vector<adapter_connection> conns = adapter_connections_read();
  std::string guid, display;
  if (dev_node) return adapter_find_by_name(adapters, conns, dev_node, &guid, &display) ? display : "NULL";
  // With no node named the answer is certain only if there is exactly one adapter; with more,
  // open_tun takes the first that opens, which is not known here.
  if (adapters.size() == 1 && adapter_find_by_position(adapters, conns, 0, &guid, &display))
    return display;
  return "NULL";
}

// Gives the device name before open_tun has set actual_name. For types other than tun and tap it
// is just dev, or an empty string when dev is null.
std::string adapter_guess_name(const char* dev, const char* dev_type, const char* dev_node) {
  const int type = adapter_dev_type(dev, dev_type);
  if (type == ADAPTER_DEV_TUN || type == ADAPTER_DEV_TAP) return netsh_adapter_name(dev_node);
  return dev ? dev : "";
}

// ---- open and close ---------------------------------------------------------------------

void open_tun(const char* dev, const char* dev_type, const char* dev_node, virt_adapter* tt) {
  (void)dev_type;
  host::Driver* drv = host::get().drv;
  msg(M_INFO, "open_tun, tt->ipv6=%d", tt->ipv6 ? 1 : 0);

  if (tt->type == ADAPTER_DEV_NULL) {
    tt->actual_name = "null";
    return;
  }
  if (tt->type != ADAPTER_DEV_TUN && tt->type != ADAPTER_DEV_TAP)
    msg(msg_fatal, "Unknown virtual device type: '%s'", dev ? dev : "");

  const std::vector<std::string> adapters = adapter_list_read();
  const std::vector<adapter_connection> conns = adapter_connections_read();
  if (adapters.empty()) no_adapters_fatal();

  std::string guid, display, path;
  if (dev_node) {
    if (!adapter_find_by_name(adapters, conns, dev_node, &guid, &display))
      msg(msg_fatal, "Vanteth adapter '%s' not found", dev_node);
    path = adapter_device_path(guid);
    tt->hand = drv->open(path);
    if (!tt->hand.valid()) {
      if (const char* hint = open_failure_hint(host::last_error())) msg_set_hint("%s", hint);
      msg(M_FATAL_ERRNO, "CreateFile failed on TAP device: %s", path.c_str());
    }
  } else {
    // The busy adapters are the expected failure; any other one is named afterwards.
    const char* hint = nullptr;
    for (size_t i = 0;; ++i) {
      if (!adapter_find_by_position(adapters, conns, i, &guid, &display)) {
        if (hint) msg_set_hint("%s", hint);
        msg(msg_fatal, "All Vanteth adapters on this system are currently in use.");
      }
      path = adapter_device_path(guid);
      tt->hand = drv->open(path);
      if (tt->hand.valid()) break;
      if (const char* h = open_failure_hint(host::last_error())) hint = h;
      msg(3 | msg_errno, "CreateFile failed on TAP device: %s", path.c_str());
    }
  }

  tt->actual_name = display;
  tt->guid = guid;
  msg(M_INFO, "VANTETH device [%s] opened: %s", tt->actual_name.c_str(), path.c_str());

  tt->adapter_index = adapter_index_of(guid);
  if (tt->adapter_index < 0) {
    tt->adapter_index = -1;
    msg(M_INFO, "NOTE: could not get adapter index for %s", guid.c_str());
  }

  std::uint32_t version[3] = {0, 0, 0};
  host::u32 got = 0;
  if (drv->ioctl(tt->hand, host::VANTETH_IOCTL_QUERY_VERSION, nullptr, 0, version, sizeof version, &got) &&
      got >= 8) {
    msg(3, "Vanteth Driver Version %d.%d %s", static_cast<int>(version[0]), static_cast<int>(version[1]),
        got >= 12 && version[2] ? "(DEBUG)" : "");
  } else {
    version[0] = version[1] = 0;
  }
  if (!(version[0] == VANTETH_MIN_MAJOR && version[1] >= VANTETH_MIN_MINOR))
    msg(msg_fatal,
        "ERROR:  This version of KELMAR requires a Vanteth driver that is at least version %d.%d "
        "-- If you recently upgraded your KELMAR distribution, a reboot is probably required at "
        "this point to get Windows to see the new driver.",
        VANTETH_MIN_MAJOR, VANTETH_MIN_MINOR);

  std::uint32_t mtu = 0;
  if (drv->ioctl(tt->hand, host::VANTETH_IOCTL_QUERY_MTU, nullptr, 0, &mtu, sizeof mtu, &got) && got >= 4) {
    tt->post_open_mtu = static_cast<int>(mtu);
    msg(4, "Vanteth MTU=%d", tt->post_open_mtu);
  }

  // Address method steps that must precede the emulation setup.
  if (tt->ifconfig_ready && g_hooks.ifconfig_pre_open) g_hooks.ifconfig_pre_open(tt);

  if (tt->type == ADAPTER_DEV_TUN) {
    if (!tt->ifconfig_ready) msg(msg_fatal, "ERROR: --dev tun also requires --ifconfig");
    if (tt->topology == ADAPTER_TOP_SUBNET) {
      const std::uint32_t ep[3] = {htonl(tt->local), htonl(tt->local & tt->remote_netmask),
                                   htonl(tt->remote_netmask)};
      const bool ok = drv->ioctl(tt->hand, host::VANTETH_IOCTL_SET_TUN_SUBNET, ep, sizeof ep,
                                 nullptr, 0, &got);
      msg(ok ? M_INFO : msg_fatal,
          "Set Vanteth TUN subnet mode network/local/netmask = %s/%s/%s [%s]",
          ip_text(tt->local & tt->remote_netmask).c_str(), ip_text(tt->local).c_str(),
          ip_text(tt->remote_netmask).c_str(), ok ? "SUCCEEDED" : "FAILED");
    } else {
      const std::uint32_t ep[2] = {htonl(tt->local), htonl(tt->remote_netmask)};
      if (!drv->ioctl(tt->hand, host::VANTETH_IOCTL_SET_P2P, ep, sizeof ep, nullptr, 0, &got))
        msg(msg_fatal,
            "ERROR: The Vanteth driver rejected a DeviceIoControl call to set Point-to-Point mode, "
            "which is required for --dev tun");
    }
  }

  // DHCP masquerade and DHCP options, when the address method asks for them.
  if (g_hooks.dhcp_masq_configure) g_hooks.dhcp_masq_configure(tt);

  const std::uint32_t connected = 1;
  if (!drv->ioctl(tt->hand, host::VANTETH_IOCTL_SET_MEDIA_STATUS, &connected, sizeof connected,
                  nullptr, 0, &got))
    msg(msg_warn,
        "WARNING: The Vanteth driver rejected a VANTETH_IOCTL_SET_MEDIA_STATUS DeviceIoControl "
        "call.");

  // tap-sleep, ARP flush, DHCP release/renew, the IP helper address.
  if (g_hooks.ifconfig_post_open) g_hooks.ifconfig_post_open(tt);
}

bool adapter_defined(const virt_adapter* tt) { return tt && tt->hand.valid(); }

// Undoes the setup and deletes tt, so the pointer must not be used afterwards; null is accepted.
// The hooks that remove addresses and release the lease run first, while the device handle is
// still open, and failures along the way are warnings so that the rest still gets released.
void adapter_close(virt_adapter* tt) {
  if (!tt) return;
  if (tt->did_ifconfig_ipv6_setup && g_hooks.ipv6_address_remove) g_hooks.ipv6_address_remove(tt);
  if (tt->ipapi_ctx_set && g_hooks.ipapi_delete) {
    std::uint32_t status = 0;
    if (!g_hooks.ipapi_delete(tt, &status)) {
      // The arena holds the error text and must outlive the message that prints it.
      arena a;
      msg(msg_warn, "Warning: DeleteIPAddress[%u] failed on Vanteth adapter, status=%u : %s",
          tt->ipapi_context, status, strerror_win32(status, &a));
      arena_free(&a);
    }
  }
  if (tt->opts.dhcp_release && g_hooks.dhcp_lease_release) g_hooks.dhcp_lease_release(tt);

  host::Driver* drv = host::get().drv;
  // Operations in flight still refer to the events and buffers, so they are cancelled before
  // io_close releases those, and the handle is closed last.
  if (tt->hand.valid() && !drv->cancel_io(tt->hand))
    msg(M_WARN_ERRNO, "Warning: CancelIO failed on Vanteth adapter");
  if (tt->io_ready) {
    io_close(&tt->reads);
    io_close(&tt->writes);
    tt->io_ready = false;
  }
  if (tt->hand.valid() && !drv->close(tt->hand))
    msg(M_WARN_ERRNO, "Warning: CloseHandle failed on Vanteth adapter");
  tt->hand = host::Handle{};
  delete tt;
}

// ---- I/O --------------------------------------------------------------------------------

int adapter_queue_read(virt_adapter* tt, int maxsize) {
  // Starts a read if none is outstanding and returns the resulting state, or -1 when the adapter
  // is not open.
  if (!adapter_defined(tt) || !tt->io_ready) return -1;
  adapter_io* io = &tt->reads;
  // One read at a time: a queued read, or a finished one that adapter_read has not collected,
  // still owns the buffer, and starting over would lose its packet.
  if (io->state != ADAPTER_IO_IDLE) return io->state;
  io->buf = io->buf_init;
  io->buf.len = 0;
  const int cap = buf_forward_capacity(io->buf);
  // A maxsize of 0 asks for everything that fits after the headroom; a larger request than that is
  // a programming error and trips the assertion.
  const int len = maxsize ? maxsize : cap;
  KELMAR_ASSERT(len > 0 && len <= cap);
  // The reset has to come before the start. Done afterwards, it could wipe out the signal of a
  // read that had already completed.
  host::get().sync->reset(io->ov.event);
  io_started(io, host::get().drv->read_ov(tt->hand, buf_bptr(io->buf), static_cast<host::u32>(len), &io->ov));
  return io->state;
}

// Collects the read started by adapter_queue_read and does not start the next one. A result of -1
// with ERR_IO_INCOMPLETE means no packet yet.
int adapter_read(virt_adapter* tt, buffer* buf) {
  if (!adapter_defined(tt) || !tt->io_ready) {
    host::set_last_error(host::ERR_INVALID_HANDLE);
    return -1;
  }
  return io_finalize(tt, &tt->reads, buf);
}

// Queues one packet. A return of the packet's length means it was accepted, not that the driver
// has finished with it; a failure surfaces at the next call.
int adapter_write(virt_adapter* tt, buffer* buf) {
  if (!adapter_defined(tt) || !tt->io_ready) {
    host::set_last_error(host::ERR_INVALID_HANDLE);
    return -1;
  }
  adapter_io* io = &tt->writes;
  // Collect the previous write. Its failure is this call's result, but the new write
  // is still queued: the write event must keep moving or the loop waits for good.
  host::u32 prev_error = 0;
  if (io->state != ADAPTER_IO_IDLE && io_finalize(tt, io, nullptr) < 0) prev_error = host::last_error();
  // io_finalize leaves the state non-idle only when the earlier write is incomplete, so buf still
  // belongs to the driver and must not be overwritten.
  if (io->state != ADAPTER_IO_IDLE) {
    host::set_last_error(prev_error ? prev_error : host::ERR_IO_INCOMPLETE);
    return -1;   // still in flight: nothing can be queued behind it
  }

  io->buf = io->buf_init;
  io->buf.len = 0;
  // A packet must fit in the space after the headroom. Its bytes go into the adapter's own buffer,
  // so the caller may reuse buf while the write is in flight.
  KELMAR_ASSERT(buf_len(*buf) <= buf_forward_capacity(io->buf));
  if (!buf_write(&io->buf, buf_bptr(*buf), buf_len(*buf))) KELMAR_ASSERT(false);
  host::get().sync->reset(io->ov.event);
  io_started(io, host::get().drv->write_ov(tt->hand, buf_bptr(io->buf),
                                           static_cast<host::u32>(io->buf.len), &io->ov));
  // A write that failed at once reports its error at the next write or finalize.
  if (prev_error) {
    // This -1 concerns the previous packet. The current one has already been handed to the driver,
    // so a caller that sent it again would duplicate it.
    host::set_last_error(prev_error);
    return -1;
  }
  return buf_len(*buf);
}

// Supplies the events for the main loop to wait on, the read event first and the write event
// second.
bool adapter_event_pair(virt_adapter* tt, bool want_read, host::Handle pair[2]) {
  if (!adapter_defined(tt) || !tt->io_ready) return false;
  // Without a read in progress the read event would never fire. The result can be ignored: a read
  // that fails at once signals the event, and adapter_read then reports the error.
  if (want_read) adapter_queue_read(tt, 0);
  pair[0] = tt->reads.ov.event;
  pair[1] = tt->writes.ov.event;
  tt->rwflags_debug = want_read ? 1u : 0u;
  return true;
}

// ---- driver queries -----------------------------------------------------------------------

const char* adapter_driver_info(virt_adapter* tt, arena* a) {
  if (!adapter_defined(tt)) return nullptr;
  char info[256];
  host::u32 got = 0;
  if (!host::get().drv->ioctl(tt->hand, host::VANTETH_IOCTL_QUERY_INFO, nullptr, 0, info,
                              sizeof info, &got))
    return nullptr;
  // The driver may fill the whole buffer without a terminator, so the last byte is forced to zero
  // before the text is used as a string.
  info[sizeof info - 1] = 0;
  return string_alloc(info, a);
}

// Matches a callback signature with an untyped argument; tt must really point to a virt_adapter.
const char* adapter_driver_info_cb(void* tt, arena* a) {
  return adapter_driver_info(static_cast<virt_adapter*>(tt), a);
}

void adapter_drain_log(virt_adapter* tt) {
  if (!adapter_defined(tt)) return;
  char line[1024];
  host::u32 got = 0;
  // Each call fetches one line, and the loop ends when the driver refuses, which is taken as the
  // log being empty.
  while (host::get().drv->ioctl(tt->hand, host::VANTETH_IOCTL_READ_LOG_LINE, nullptr, 0, line,
                                sizeof line, &got)) {
    line[sizeof line - 1] = 0;
    msg(6, "Vanteth: %s", line);
  }
}

// ---- listings and actions ------------------------------------------------------------------

void adapter_list_print(msg_flags level, msg_flags warn_level) {
  // Both lists are read afresh, so this works without an open adapter. Problems are gathered in
  // flags and reported once each after the listing.
  const std::vector<std::string> adapters = adapter_list_read();
  const std::vector<adapter_connection> conns = adapter_connections_read();
  bool dup_guid = false, dup_link = false, no_link = false;

  msg(level, "Available VANTETH adapters [name, GUID]:");
  for (size_t i = 0; i < adapters.size(); ++i) {
    const std::string& guid = adapters[i];
    int links = 0;
    // No early exit here: the loop prints every connection of the adapter and counts them, so that
    // 0 and more than 1 can be told apart below.
    for (const adapter_connection& c : conns) {
      if (c.guid != guid) continue;
      msg(level, "'%s' %s", c.name.c_str(), guid.c_str());
      ++links;
    }
    if (links == 0) {
      msg(level, "[NULL] %s", guid.c_str());
      no_link = true;
    }
    if (links > 1) dup_link = true;
    // Comparing only with later entries tests each pair once and never an adapter with itself.
    for (size_t j = i + 1; j < adapters.size(); ++j)
      if (adapters[j] == guid) dup_guid = true;
  }
  if (dup_guid) msg(warn_level, "WARNING: Some Vanteth adapters have duplicate GUIDs");
  if (dup_link)
    msg(warn_level,
        "WARNING: Some Vanteth adapters have duplicate links from the Network Connections control "
        "panel");
  if (no_link)
    msg(warn_level,
        "WARNING: Some Vanteth adapters have no link from the Network Connections control panel");
}

void adapter_allow_nonadmin(const char* dev_node) {
  host::Driver* drv = host::get().drv;
  const std::vector<std::string> adapters = adapter_list_read();
  const std::vector<adapter_connection> conns = adapter_connections_read();
  // Takes over the handle and closes it whether or not the change worked. The close comes after
  // the message, so it cannot disturb the system error being printed.
  auto allow = [&](host::Handle h, const std::string& path) {
    if (drv->allow_nonadmin(h))
      msg(M_INFO | msg_noprefix, "Vanteth device: %s [Non-admin access allowed]", path.c_str());
    else
      msg(msg_nonfatal | msg_errno, "Error: SetKernelObjectSecurity failed on %s", path.c_str());
    drv->close(h);
  };
  std::string guid, display;
  if (dev_node) {
    if (!adapter_find_by_name(adapters, conns, dev_node, &guid, &display))
      msg(msg_fatal, "Vanteth adapter '%s' not found", dev_node);
    const std::string path = adapter_device_path(guid);
    host::Handle h = drv->open(path);
    // An adapter asked for by name must open, so failure is fatal here; the loop over all adapters
    // below warns and goes on to the next.
    if (!h.valid()) msg(M_FATAL_ERRNO, "CreateFile failed on TAP device: %s", path.c_str());
    allow(h, path);
    return;
  }
  for (size_t i = 0; adapter_find_by_position(adapters, conns, i, &guid, &display); ++i) {
    const std::string path = adapter_device_path(guid);
    host::Handle h = drv->open(path);
    if (!h.valid()) {
      msg(M_WARN_ERRNO, "CreateFile failed on TAP device: %s", path.c_str());
      continue;
    }
    allow(h, path);
  }
}

std::string valid_subnets_text() {
  std::string s =
      "On Windows, point-to-point IP support (i.e. --dev tun)\n"
      "is emulated by the Vanteth driver.  The major limitation\n"
      "imposed by this approach is that the --ifconfig local and\n"
      "remote endpoints must be part of the same 255.255.255.252\n"
      "subnet.  The following list shows examples of endpoint\n"
      "pairs which satisfy this requirement.  Only the final\n"
      "component of the IP address pairs is at issue.\n\n"
      "As an example, the following option would be correct:\n"
      "    --ifconfig 10.7.0.5 10.7.0.6 (on host A)\n"
      "    --ifconfig 10.7.0.6 10.7.0.5 (on host B)\n"
      "because [5,6] is part of the below list.\n\n";
  int col = 0;
  // n is the start of each block of four in the last address byte, and the usable pair is n+1 and
  // n+2: [1,2], [5,6] and so on up to [253,254].
  for (int n = 0; n <= 252; n += 4) {
    char pair[16];
    std::snprintf(pair, sizeof pair, "[%3d,%3d] ", n + 1, n + 2);
    s += pair;
    if (++col == 5) {
      s += "\n";
      col = 0;
    }
  }
  // The 64 pairs make twelve rows of five with four left over, so the last row still needs its
  // newline.
  if (col) s += "\n";
  return s;
}

void show_valid_subnets() {
  const std::string s = valid_subnets_text();
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelmar
