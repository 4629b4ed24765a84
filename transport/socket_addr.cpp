// Link addresses: the protocol table, the address record and its text forms, the
// address-text validators, environment export and host name resolution.
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/error.h"
#include "host/host.h"
#include "transport/socket_addr.h"
#include "transport/socket.h"

namespace kelmar {

namespace {

// One row per protocol number. name is the text proto_parse accepts and display the form for logs.
// overhead is the bytes of IP plus transport header per packet: 20 + 8 = 28 for UDP over IPv4, 40
// + 20 = 60 for TCP over IPv6.
struct proto_entry {
  const char* name;
  const char* display;
  bool dgram;
  int family;
  int overhead;
};

// The row order must follow the PROTO_ constants, because entry() indexes the table by protocol
// number and proto_parse returns the row index as the protocol. A new protocol needs its row at
// the matching position.
constexpr proto_entry kProtos[PROTO_N] = {
    {"proto-uninitialized", "proto-NONE", false, 0, 0},
    {"udp", "UDPv4", true, AF_WIN_INET, 28},
    {"tcp-server", "TCPv4_SERVER", false, AF_WIN_INET, 40},
    {"tcp-client", "TCPv4_CLIENT", false, AF_WIN_INET, 40},
    {"tcp", "TCPv4", false, AF_WIN_INET, 40},
    {"udp6", "UDPv6", true, AF_WIN_INET6, 48},
    {"tcp6-server", "TCPv6_SERVER", false, AF_WIN_INET6, 60},
    {"tcp6-client", "TCPv6_CLIENT", false, AF_WIN_INET6, 60},
    {"tcp6", "TCPv6", false, AF_WIN_INET6, 60},
};

// Asserts on a number outside the table, so callers must pass a valid protocol; the -1 from a
// failed proto_parse would trip it. proto_name does its own range check instead, since it has to
// print bad values too.
const proto_entry& entry(int proto) {
  KELMAR_ASSERT(proto >= 0 && proto < PROTO_N);
  return kProtos[proto];
}

// The copy belongs to the arena and lives only as long as it; the + 1 carries the terminating NUL
// along.
char* arena_strdup(const std::string& s, arena* a) {
  char* p = static_cast<char*>(arena_alloc(s.size() + 1, false, a));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}


std::string addr_text(const net_addr& a, const char* separator, unsigned flags) {
  if (!addr_defined(a)) return "[undef]";
  std::string out = a.family == AF_WIN_INET ? "[AF_INET]" : "[AF_INET6]";
  if (!(flags & PS_DONT_SHOW_ADDR))
    out += a.family == AF_WIN_INET ? ipv4_text(addr_ipv4_host(a)) : ipv6_text(a.in6.addr);
  const int port = addr_port(a);
  // Both port flags act alike here: a zero port is left out under either.
  if ((flags & (PS_SHOW_PORT | PS_SHOW_PORT_IF_DEFINED)) && port != 0) {
    if (separator) out += separator;
    out += std::to_string(port);
  }
  return out;
}

// prefix + suffix, at most 255 characters.
std::string env_name(const char* prefix, const char* suffix) {
  std::string name = std::string(prefix) + suffix;
  if (name.size() > 255) name.resize(255);
  return name;
}

// Asks the host layer first and falls back to the system error text when that has none. The text
// is copied into the string before the temporary arena is freed.
std::string lookup_error_text(int code) {
  std::string t = host::error_text(static_cast<host::u32>(code));
  if (t.empty()) {
    arena a = arena_new();
    t = strerror_win32(static_cast<std::uint32_t>(code), &a);
    arena_free(&a);
  }
  return t;
}

bool only_digits_and_dots(const char* s) {
  for (; *s; ++s)
    if (!((*s >= '0' && *s <= '9') || *s == '.')) return false;
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Goes through a full address record because the host's formatter takes a socket address, not 16
// bare bytes. A failure yields a fixed text, so callers can print the result unchecked.
std::string ipv6_text(const std::uint8_t addr[16]) {
  net_addr a;
  a.family = AF_WIN_INET6;
  std::memcpy(a.in6.addr, addr, 16);
  std::string text;
  if (!host::get().net->addr_to_text(addr_to_win(a), &text)) return "[ipv6 print error]";
  return text;
}

std::string ipv4_text(std::uint32_t host_order) {
  char out[16];
  std::snprintf(out, sizeof(out), "%u.%u.%u.%u", (host_order >> 24) & 0xFF, (host_order >> 16) & 0xFF,
                (host_order >> 8) & 0xFF, host_order & 0xFF);
  return out;
}

// ---- protocol table -----------------------------------------------------------

int proto_parse(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < PROTO_N; ++i)
    if (std::strcmp(name, kProtos[i].name) == 0) return i;
  return -1;
}

const char* proto_name(int proto, bool display) {
  if (proto < 0 || proto >= PROTO_N) return "[unknown protocol]";
  return display ? kProtos[proto].display : kProtos[proto].name;
}

const char* proto_list(arena* a) {
  std::string out;
  for (int i = 0; i < PROTO_N; ++i) {
    if (i) out += ' ';
    out += '[';
    out += kProtos[i].name;
    out += ']';
  }
  return arena_strdup(out, a);
}

bool proto_is_dgram(int proto) { return entry(proto).dgram; }
// PROTO_NONE has dgram false in the table, so it is excluded explicitly; it counts as neither
// datagram nor stream.
bool proto_is_stream(int proto) { return proto != PROTO_NONE && !entry(proto).dgram; }
bool proto_is_tcp_server(int proto) {
  return proto == PROTO_TCPv4_SERVER || proto == PROTO_TCPv6_SERVER;
}
bool proto_is_tcp_client(int proto) {
  return proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv6_CLIENT;
}
int proto_family(int proto) { return entry(proto).family; }
int proto_overhead(int proto) { return entry(proto).overhead; }

// Reduces a protocol to its IPv4 name so that two ends using different IP versions can be
// compared. With remote set, the TCP roles are swapped as well: PROTO_TCPv6_CLIENT becomes
// PROTO_TCPv4_SERVER, the role its peer has. Values without a case pass through unchanged.
int proto_peer_view(int proto, bool remote) {
  if (remote) {
    switch (proto) {
      case PROTO_TCPv4_SERVER: case PROTO_TCPv6_SERVER: return PROTO_TCPv4_CLIENT;
      case PROTO_TCPv4_CLIENT: case PROTO_TCPv6_CLIENT: return PROTO_TCPv4_SERVER;
      case PROTO_UDPv6: return PROTO_UDPv4;
      default: return proto;
    }
  }
  switch (proto) {
    case PROTO_UDPv6: return PROTO_UDPv4;
    case PROTO_TCPv6_SERVER: return PROTO_TCPv4_SERVER;
    case PROTO_TCPv6_CLIENT: return PROTO_TCPv4_CLIENT;
    default: return proto;
  }
}

// ---- the address record --------------------------------------------------------

bool addr_defined(const net_addr& a) {
  if (a.family == AF_WIN_INET) return a.in4.addr_n != 0;
  if (a.family == AF_WIN_INET6) {
    for (std::uint8_t b : a.in6.addr)
      if (b) return true;
  }
  return false;
}

// Compares family and host only. Two records of an unknown family never match, not even with
// identical bytes.
bool addr_match(const net_addr& a, const net_addr& b) {
  if (a.family != b.family) return false;
  if (a.family == AF_WIN_INET) return a.in4.addr_n == b.in4.addr_n;
  if (a.family == AF_WIN_INET6) return std::memcmp(a.in6.addr, b.in6.addr, 16) == 0;
  return false;
}

bool addr_port_match(const net_addr& a, const net_addr& b) {
  return addr_match(a, b) && a.port_n == b.port_n;
}

// A datagram peer is identified by host and port, while for the other protocols only the host has
// to agree.
bool addr_match_proto(const net_addr& a, const net_addr& b, int proto) {
  return proto_is_dgram(proto) ? addr_port_match(a, b) : addr_match(a, b);
}

// Reads the stored bytes high first, so the result does not depend on the machine's byte order:
// bytes 04 AA give 4 * 256 + 170 = 1194.
int addr_port(const net_addr& a) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a.port_n);
  return (p[0] << 8) | p[1];
}

void addr_set_port(net_addr* a, int port) {
  auto* p = reinterpret_cast<std::uint8_t*>(&a->port_n);
  p[0] = static_cast<std::uint8_t>(port >> 8);
  p[1] = static_cast<std::uint8_t>(port);
}

// Resets the whole record and puts back only family and port, which turns it into a wildcard
// address of the same family. The two must be saved before the reset.
void addr_zero_host(net_addr* a) {
  const std::uint16_t fam = a->family;
  const std::uint16_t port = a->port_n;
  *a = net_addr{};
  a->family = fam;
  a->port_n = port;
}

std::uint32_t addr_ipv4_host(const net_addr& a) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a.in4.addr_n);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

net_addr addr_from_ipv4(std::uint32_t host_order, int port) {
  net_addr a;
  a.family = AF_WIN_INET;
  auto* p = reinterpret_cast<std::uint8_t*>(&a.in4.addr_n);
  p[0] = static_cast<std::uint8_t>(host_order >> 24);
  p[1] = static_cast<std::uint8_t>(host_order >> 16);
  p[2] = static_cast<std::uint8_t>(host_order >> 8);
  p[3] = static_cast<std::uint8_t>(host_order);
  addr_set_port(&a, port);
  return a;
}

// The record has the layout of the system's socket address, so a byte copy is enough. Only the
// length differs: 28 bytes for IPv6, 16 for anything else.
host::WinAddr addr_to_win(const net_addr& a) {
  host::WinAddr w;
  std::memcpy(w.b, &a, sizeof(w.b));
  w.len = a.family == AF_WIN_INET6 ? 28 : 16;
  return w;
}

// Any family other than IPv4 and IPv6 comes back as an empty record, so callers need only test the
// family. For IPv4 the padding is cleared so that leftover bytes from the system do not stay in
// the record.
net_addr addr_from_win(const host::WinAddr& w) {
  net_addr a;
  std::memcpy(&a, w.b, sizeof(a));
  if (a.family != AF_WIN_INET && a.family != AF_WIN_INET6) a = net_addr{};
  if (a.family == AF_WIN_INET) std::memset(a.in4.zero, 0, sizeof(a.in4.zero));
  return a;
}

// ---- text forms ---------------------------------------------------------------------

const char* addr_print(const net_addr& a, const char* separator, unsigned flags, arena* ar) {
  return arena_strdup(addr_text(a, separator, flags), ar);
}

const char* addr_print_peer(const net_addr* a, const char* separator, unsigned flags, arena* ar) {
  if (!a) return "[NULL]";
  return addr_print(*a, separator, flags, ar);
}

const char* ipv4_print(std::uint32_t addr, unsigned flags, arena* ar) {
  // Tested before the byte order is considered, which works because zero reads the same in both
  // orders. This result is a literal, not arena memory.
  if ((flags & IA_EMPTY_IF_UNDEF) && addr == 0) return "";
  if (flags & IA_NET_ORDER) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&addr);
    addr = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  return arena_strdup(ipv4_text(addr), ar);
}

const char* ipv6_print(const std::uint8_t addr[16], unsigned flags, arena* ar) {
  if (flags & IA_EMPTY_IF_UNDEF) {
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && addr[i] == 0;
    if (zero) return "";
  }
  std::string t = ipv6_text(addr);
  if (t.size() > 63) t.resize(63);
  return arena_strdup(t, ar);
}

void addr_env_export(env_set* env, const char* prefix, const net_addr& a, unsigned flags) {
  if (a.family == AF_WIN_INET) {
    const std::string name = env_name(prefix, (flags & SA_IP_PORT) ? "_ip" : "");
    if (env) env_set_set(env, name.c_str(), ipv4_text(addr_ipv4_host(a)).c_str());
  } else if (a.family == AF_WIN_INET6) {
    const std::string name = env_name(prefix, "_ip6");
    if (env) env_set_set(env, name.c_str(), ipv6_text(a.in6.addr).c_str());
  } else {
    return;
  }
  if ((flags & SA_IP_PORT) && addr_port(a) != 0) {
    const std::string name = env_name(prefix, "_port");
    if (env) env_set_set(env, name.c_str(), std::to_string(addr_port(a)).c_str());
  }
}

void ipv4_env_export(env_set* env, const char* prefix, std::uint32_t host_order, unsigned flags) {
  if ((flags & SA_SET_IF_NONZERO) && host_order == 0) return;
  addr_env_export(env, prefix, addr_from_ipv4(host_order, 0), flags);
}

// Adds in place from the last byte upwards and stops once nothing is left to carry. An address
// ending in 00 ff plus 1: 1 + 255 = 256 leaves 00 and carries 1, so it ends in 01 00. The carry is
// 64 bits wide because a large add plus a byte can exceed 32 bits. Past the highest address it
// wraps to zero.
void ipv6_add(std::uint8_t addr[16], std::uint32_t add) {
  std::uint64_t carry = add;
  for (int i = 15; i >= 0 && carry > 0; --i) {
    carry += addr[i];
    addr[i] = static_cast<std::uint8_t>(carry & 0xFF);
    carry >>= 8;
  }
}

// ---- validators -----------------------------------------------------------------------

int parse_dotted_quad(const char* text, std::uint32_t* host_order) {
  if (!text) return 0;
  unsigned a, b, c, d;
  if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) == 4 && a <= 255 && b <= 255 && c <= 255 &&
      d <= 255) {
    if (host_order) *host_order = (a << 24) | (b << 16) | (c << 8) | d;
    return 1;
  }
  return only_digits_and_dots(text) ? -1 : 0;
}

// Stricter than parse_dotted_quad: the character and length checks come first because sscanf would
// skip leading blanks, and the run limit refuses zero-padded numbers such as "0001".
bool is_dotted_quad(const char* text) {
  if (!text || std::strlen(text) >= 16 || !only_digits_and_dots(text)) return false;
  int run = 0;
  for (const char* s = text; *s; ++s) {
    run = *s == '.' ? 0 : run + 1;
    if (run > 3) return false;
  }
  std::uint32_t unused;
  return parse_dotted_quad(text, &unused) == 1;
}

bool is_ipv6_text(const char* text) {
  if (!text || std::strlen(text) > 65) return false;
  host::WinAddr w;
  return host::get().net->text_to_addr(text, AF_WIN_INET6, &w);
}

bool is_dns_name(const char* text) {
  if (!text) return false;
  const size_t n = std::strlen(text);
  if (n < 1 || n > 255) return false;
  for (const char* s = text; *s; ++s) {
    const char c = *s;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

bool is_ip_or_dns(const char* text, bool allow_names) {
  return is_dotted_quad(text) || (allow_names && is_dns_name(text));
}

// Hex digits and colons only, at most two digits in a row, and no longer than the 17 characters of
// "00:11:22:33:44:55".
bool is_mac_text(const char* text) {
  if (!text || std::strlen(text) > 17) return false;
  int run = 0;
  for (const char* s = text; *s; ++s) {
    if (*s == ':') {
      run = 0;
    } else if (is_hex(*s)) {
      if (++run > 2) return false;
    } else {
      return false;
    }
  }
  return true;
}

// ---- resolution -------------------------------------------------------------------

int resolve_host(unsigned flags, const char* hostname, int retry_seconds, signal_record* sr, int family,
                 std::vector<net_addr>* out) {
  const link_hooks& hooks = link_get_hooks();
  const msg_flags fail_level = (flags & RESOLVE_FATAL) ? msg_fatal : (msg_nonfatal | 1);
  const msg_flags soft_level = msg_nonfatal | 1;
  out->clear();

  // Failures go to the log and, with RESOLVE_TO_CLIENT, also to the management client.
  auto report = [&](msg_flags level, const char* text) {
    msg(level, "%s", text);
    if ((flags & RESOLVE_TO_CLIENT) && hooks.mgmt_echo) hooks.mgmt_echo(text);
  };

  std::string name = hostname ? hostname : "::";
  // Puts a random label in front of the name, so each call asks for a different one and a cached
  // DNS answer is not reused. This needs a wildcard record in the zone. The label is 12 hex
  // digits, a dot and the NUL, hence 14 bytes.
  if (flags & RESOLVE_RANDOMIZE) {
    unsigned char rnd[6];
    if (RAND_bytes(rnd, sizeof(rnd)) != 1) std::memset(rnd, 0, sizeof(rnd));
    char label[14];
    std::snprintf(label, sizeof(label), "%02x%02x%02x%02x%02x%02x.", rnd[0], rnd[1], rnd[2], rnd[3],
                  rnd[4], rnd[5]);
    name = label + name;
  }
  signal_record local_sr;
  // Signal handling was requested without a record to put it in, so a local one stands in;
  // otherwise the polling below would be skipped.
  if ((flags & (RESOLVE_FATAL_ON_SIGNAL | RESOLVE_WARN_ON_SIGNAL)) && !sr) sr = &local_sr;

  host::Net* net = host::get().net;
  std::vector<host::WinAddr> found;
  // The first pass accepts numeric addresses only, so a literal address needs no DNS query and no
  // retry. Without RESOLVE_NAMES its failure is final.
  int status = net->resolve(name.c_str(), family, true, &found);
  if (status != 0) {
    if (!(flags & RESOLVE_NAMES) || status == static_cast<int>(host::WSANO_RECOVERY)) {
      const std::string text = "RESOLVE: Cannot parse IP address: " + name;
      report(fail_level, text.c_str());
      return status;
    }
    if ((flags & RESOLVE_UPDATE_STATE) && hooks.mgmt_state) hooks.mgmt_state("RESOLVE");

    // One attempt per 5 seconds of retry time: 12 gives 12 / 5 = 2 lookups with one wait between
    // them. Below 5 the count is 0, but the loop still makes one lookup before it tests the count.
    int retries = (flags & RESOLVE_TRY_ONCE) ? 1 : retry_seconds / 5;
    for (;;) {
      found.clear();
      status = net->resolve(name.c_str(), family, false, &found);
      // Signals are checked after each lookup, before its result is used. SIGUSR1 is dropped and
      // the loop goes on; any other signal ends it and turns even a successful lookup into
      // WSAEINTR.
      if (sr) {
        if (hooks.poll_signal) hooks.poll_signal(sr);
        if (sr->signal == SIGNAL_USR1) {
          msg(M_INFO, "RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt");
          signal_reset(sr);
        } else if (sr->signal) {
          found.clear();
          if (status == 0) status = static_cast<int>(host::WSAEINTR);
          break;
        }
      }
      if (status == 0) break;
      std::string text = "RESOLVE: Cannot resolve host address: " + name + ": " + lookup_error_text(status);
      if ((flags & RESOLVE_MENTION_RETRY) && retry_seconds == 0)
        text += " (I would have retried this name query if you had specified the --resolv-retry option.)";
      // The level comes from the count before it is decremented, so fail_level applies only when
      // the count started at 0. With a count of 1 or more, each failure, the last included, is
      // logged at the soft level.
      report(retries > 0 ? soft_level : fail_level, text.c_str());
      if (--retries <= 0) break;
      if (hooks.sleep)
        hooks.sleep(5, sr);
      else
        host::get().sys->sleep_ms(5000);
    }
  }

  // Also reached after a numeric address was parsed, so a signal already pending in the caller's
  // record discards that result too. This keeps the promise that a signal returns no addresses.
  if (sr && sr->signal) {
    const msg_flags level = (flags & RESOLVE_FATAL_ON_SIGNAL) ? msg_fatal
                            : (flags & RESOLVE_WARN_ON_SIGNAL) ? msg_warn
                                                               : msg_flags{0};
    msg(level, "RESOLVE: signal received during DNS resolution attempt");
    found.clear();
    if (status == 0) status = static_cast<int>(host::WSAEINTR);
  }
  for (const host::WinAddr& w : found) {
    const net_addr a = addr_from_win(w);
    if (a.family == AF_WIN_INET || a.family == AF_WIN_INET6) out->push_back(a);
  }
  // Success has to mean at least one address, so an empty list after the family filter becomes an
  // error.
  if (status == 0 && out->empty()) status = static_cast<int>(host::WSANO_DATA);
  return status;
}

std::uint32_t resolve_ipv4(unsigned flags, const char* hostname, int retry_seconds, bool* succeeded,
                           signal_record* sr) {
  if (succeeded) *succeeded = false;
  std::vector<net_addr> res;
  if (resolve_host(flags, hostname, retry_seconds, sr, AF_WIN_INET, &res) != 0) return 0;
  for (const net_addr& a : res) {
    if (a.family != AF_WIN_INET) continue;
    if (succeeded) *succeeded = true;
    return (flags & RESOLVE_HOST_ORDER) ? addr_ipv4_host(a) : a.in4.addr_n;
  }
  return 0;
}

// A known protocol fixes the family. Otherwise only a literal IPv6 address selects IPv6; a null
// host, an IPv4 address or a DNS name gives IPv4, and no lookup is made.
int guess_family(int proto, const char* hostname) {
  if (proto != PROTO_NONE) return proto_family(proto);
  host::WinAddr w;
  if (hostname && host::get().net->text_to_addr(hostname, AF_WIN_INET6, &w)) return AF_WIN_INET6;
  return AF_WIN_INET;
}

}  // namespace kelmar
