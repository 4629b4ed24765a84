// The host root's system programs: netsh.exe, route.exe, net.exe and ipconfig.exe are
// links to this one executable, which picks the program from the name it was started
// under and carries out the commands the daemon issues on the network namespace it runs
// in (rtnetlink) and on the adapters' TCP/IP state files. Every run is appended to
// <root>/system32/sysprog.log; <root>/system32/config/sysprog-faults holds lines
// "<exit status> <argument prefix>" that make matching runs fail without acting.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/driver.h"
#include "host/netconf.h"

namespace {

using Args = std::vector<std::string>;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the text after the last slash or backslash, lower-cases it and then drops ".exe", so
// "C:\Windows\System32\NETSH.EXE" gives "netsh". Lower-casing comes first because the suffix
// comparison is exact. A name that is just ".exe" is left whole, since the size must exceed 4.
std::string program_of(const char* argv0) {
  std::string s = argv0;
  const std::size_t slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  s = lower(s);
  if (s.size() > 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
  return s;
}

// Turns the registry's status code, where 0 means success, into a bool so that interface_of can
// chain reads with &&.
bool read_value(host::Registry* reg, int key, const char* name, std::string* out) {
  return reg->string(key, name, out) == 0;
}

// The interface of an adapter named by its connection name or GUID.
std::string interface_of(const std::string& name) {
  // Walks the numbered subkeys of the adapter class until one matches or subkey() reports the end.
  // An empty result stands for both "class key not readable" and "no match", and netsh turns it
  // into an error.
  host::Registry* reg = host::linux_registry();
  int cls;
  if (reg->open(host::ADAPTER_CLASS_KEY, &cls) != 0) return "";
  std::string found, sub;
  for (host::u32 i = 0; found.empty() && reg->subkey(cls, i, &sub) == 0; ++i) {
    int k;
    // Nothing was opened in this case, so skipping the close at the end of the loop body is
    // correct.
    if (reg->open(std::string(host::ADAPTER_CLASS_KEY) + "\\" + sub, &k) != 0) continue;
    std::string comp, guid, ifname, conn;
    // Subkeys of other drivers, and entries lacking a GUID or host interface, drop out here before
    // any name is compared.
    if (read_value(reg, k, "ComponentId", &comp) && comp == host::VANTETH_COMPONENT_ID &&
        read_value(reg, k, "NetCfgInstanceId", &guid) && read_value(reg, k, "HostInterface", &ifname)) {
      int c;
      // The connection name sits under a separate key that may be absent. conn then stays empty
      // and the adapter can still be found by its GUID.
      if (reg->open(std::string(host::NETWORK_CONNECTIONS_KEY) + "\\" + guid + "\\Connection", &c) == 0) {
        read_value(reg, c, "Name", &conn);
        reg->close(c);
      }
      // GUIDs are compared without case, connection names exactly.
      if (lower(guid) == lower(name) || conn == name) found = ifname;
    }
    reg->close(k);
  }
  reg->close(cls);
  return found;
}

bool ipv4(const std::string& s, std::uint32_t* host_order) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  *host_order = ntohl(a.s_addr);
  return true;
}

// Returns the exit status 1 so that a caller can report and leave in one expression.
int fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  return 1;
}

// Removes every IPv4 address of an interface.
void clear_ipv4(unsigned index) {
  // The whole list is dumped before the first deletion, so the kernel's table is not changed while
  // it is being read. If the dump fails, the addresses stay as they are.
  std::vector<host::nl::addr_entry> all;
  if (host::nl::addr_dump(&all) < 0) return;
  for (const auto& e : all)
    if (e.ifindex == index && e.family == AF_INET) host::nl::addr_del(index, AF_INET, e.addr, e.prefix);
}

// Commands are told apart by position: a[1] is the family, a[2] the verb and a[3] the object. Four
// arguments are the minimum because the branches below read a[3] before testing the size any
// further.
int netsh(const Args& a) {
  // interface ip|ipv6 VERB ...
  if (a.size() < 4 || lower(a[0]) != "interface") return fail("netsh: unsupported command");
  const std::string fam = lower(a[1]), verb = lower(a[2]);
  // Most commands carry the adapter name in a[4]. The IPv6 route command has its network there
  // instead and looks up a[5] for itself.
  const std::string ifname = interface_of(a.size() > 4 ? a[4] : "");
  if (fam == "ip" && verb == "set" && lower(a[3]) == "address" && a.size() >= 6) {
    const std::string ifn = interface_of(a[4]);
    // if_nametoindex returns 0 for an unknown interface, so 0 serves as the failure value for both
    // lookups.
    const unsigned index = ifn.empty() ? 0 : ::if_nametoindex(ifn.c_str());
    if (!index) return fail("netsh: no such interface");
    // The state is read, changed and written back as a whole, which keeps the other keys, such as
    // the dns and wins lists, when only the address mode changes.
    auto kv = host::tcpip_state_read(ifn);
    // Switching to DHCP removes the static addresses and records the mode; no lease is requested
    // here.
    if (lower(a[5]) == "dhcp") {
      clear_ipv4(index);
      kv["dhcp"] = "1";
      host::tcpip_state_write(ifn, kv);
      return 0;
    }
    std::uint32_t addr, mask;
    // Address and mask are both parsed before anything is removed, so a malformed command leaves
    // the adapter's addresses alone. The size test must precede the reads of a[6] and a[7].
    if (lower(a[5]) != "static" || a.size() < 8 || !ipv4(a[6], &addr) || !ipv4(a[7], &mask))
      return fail("netsh: bad address");
    const int prefix = host::nl::mask_to_prefix(mask);
    if (prefix < 0) return fail("netsh: bad netmask");
    // Clearing first makes "set" replace the old addresses instead of adding one to them.
    clear_ipv4(index);
    // addr_add takes the address bytes in network order, while ipv4() delivered host order. The
    // state file is written only once the kernel has accepted the address.
    const std::uint32_t n = htonl(addr);
    if (host::nl::addr_add(index, AF_INET, &n, prefix, true) < 0) return fail("netsh: address not set");
    kv["dhcp"] = "0";
    host::tcpip_state_write(ifn, kv);
    return 0;
  }
  // dns and wins share this code because the lower-cased kind is itself the key in the state file.
  // Only that file changes; the kernel is not involved.
  if (fam == "ip" && (lower(a[3]) == "dns" || lower(a[3]) == "wins") && a.size() >= 6) {
    // ip delete KIND NAME all | ip set KIND NAME static ADDR | ip add KIND NAME ADDR
    const std::string kind = lower(a[3]);
    if (ifname.empty()) return fail("netsh: no such interface");
    auto kv = host::tcpip_state_read(ifname);
    std::uint32_t addr;
    if (verb == "delete" && lower(a[5]) == "all") {
      kv[kind] = "";
    } else if (verb == "set" && lower(a[5]) == "static" && a.size() >= 7 && ipv4(a[6], &addr)) {
      // "set" discards any earlier list, so a sequence of one "set" followed by "add" commands
      // builds a list from scratch.
      kv[kind] = a[6];
    } else if (verb == "add" && ipv4(a[5], &addr)) {
      kv[kind] = kv[kind].empty() ? a[5] : kv[kind] + " " + a[5];
    } else {
      return fail("netsh: bad server command");
    }
    host::tcpip_state_write(ifname, kv);
    return 0;
  }
  if (fam == "ipv6" && lower(a[3]) == "address" && a.size() >= 6 && (verb == "set" || verb == "delete")) {
    const unsigned index = ifname.empty() ? 0 : ::if_nametoindex(ifname.c_str());
    std::uint8_t addr[16];
    if (!index || inet_pton(AF_INET6, a[5].c_str(), addr) != 1) return fail("netsh: bad IPv6 address");
    // The command carries no prefix length, so the address is added and deleted as a single host
    // with /128. Both calls must use the same length to refer to the same entry.
    const int r = verb == "set" ? host::nl::addr_add(index, AF_INET6, addr, 128, true)
                                : host::nl::addr_del(index, AF_INET6, addr, 128);
    return r < 0 ? fail("netsh: IPv6 address change failed") : 0;
  }
  if (fam == "ipv6" && lower(a[3]) == "route" && a.size() >= 7 && (verb == "add" || verb == "delete")) {
    // ipv6 add|delete route NET/BITS NAME NEXTHOP
    const std::string ifn = interface_of(a[5]);
    const unsigned index = ifn.empty() ? 0 : ::if_nametoindex(ifn.c_str());
    const std::size_t slash = a[4].find('/');
    std::uint8_t net[16], hop[16];
    // The network is split at the slash: "2001:db8::/32" gives the text "2001:db8::" for inet_pton
    // and 32 for the prefix length.
    if (!index || slash == std::string::npos || inet_pton(AF_INET6, a[4].substr(0, slash).c_str(), net) != 1 ||
        inet_pton(AF_INET6, a[6].c_str(), hop) != 1)
      return fail("netsh: bad IPv6 route");
    const int bits = std::atoi(a[4].c_str() + slash + 1);
    return host::nl::route6_change(verb == "add", net, bits, hop, index, 0) < 0 ? fail("netsh: IPv6 route failed") : 0;
  }
  return fail("netsh: unsupported command");
}

int route(const Args& a) {
  // ADD NET MASK NETMASK GATEWAY [METRIC m] [IF index] | DELETE NET MASK NETMASK GATEWAY
  std::uint32_t net, mask, gw;
  // Evaluated left to right, so the size test protects the reads of a[1] to a[4], and all three
  // addresses are filled in once it passes. They stay in host order and are handed to the route
  // calls that way.
  if (a.size() < 5 || lower(a[2]) != "mask" || !ipv4(a[1], &net) || !ipv4(a[3], &mask) || !ipv4(a[4], &gw))
    return fail("route: bad arguments");
  const int prefix = host::nl::mask_to_prefix(mask);
  if (prefix < 0) return fail("route: bad netmask");
  // These zeros are passed on when the command names no metric or interface.
  std::uint32_t metric = 0;
  unsigned index = 0;
  for (std::size_t i = 5; i + 1 < a.size(); i += 2) {
    if (lower(a[i]) == "metric") metric = static_cast<std::uint32_t>(std::atoi(a[i + 1].c_str()));
    if (lower(a[i]) == "if") index = static_cast<unsigned>(std::atoi(a[i + 1].c_str()));
  }
  if (lower(a[0]) == "add")
    return host::nl::route4_add(net, prefix, gw, index, metric) < 0 ? fail("route: addition failed") : 0;
  // Deletion matches on network, prefix and gateway; a metric or interface given on the command
  // line is not passed on.
  if (lower(a[0]) == "delete") return host::nl::route4_del(net, prefix, gw, 0, 0) < 0 ? fail("route: deletion failed") : 0;
  return fail("route: unsupported command");
}

// net stop|start dnscache, ipconfig /flushdns|/registerdns: nothing to do beyond the log.
int recorded_only(const std::string& prog, const Args& a) {
  // The argument count must be exact, so a command with extra words is refused rather than
  // recorded as successful.
  if (prog == "net" && a.size() == 2 && lower(a[1]) == "dnscache" && (lower(a[0]) == "stop" || lower(a[0]) == "start"))
    return 0;
  if (prog == "ipconfig" && a.size() == 1 && (lower(a[0]) == "/flushdns" || lower(a[0]) == "/registerdns")) return 0;
  return fail("unsupported command");
}

// Returns the status of the first matching line, or -1 when there is no file or no match; main
// takes a negative value as "run the command normally".
int injected_fault(const std::string& root, const std::string& line) {
  std::FILE* f = std::fopen((root + "/system32/config/sysprog-faults").c_str(), "re");
  if (!f) return -1;
  char buf[512];
  int status = -1;
  while (status < 0 && std::fgets(buf, sizeof buf, f)) {
    int st = 0, used = 0;
    // %n stores how many characters were consumed and is not counted in sscanf's result. For "5
    // route add" st is 5 and used is 2, leaving the prefix "route add". A line with a status alone
    // leaves an empty prefix, which matches every run.
    if (std::sscanf(buf, "%d %n", &st, &used) < 1) continue;
    std::string prefix = buf + used;
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
    // A line shorter than the prefix compares unequal. Case matters here: the program name is
    // already lower-cased, but the arguments are as given.
    if (line.compare(0, prefix.size(), prefix) == 0) status = st;
  }
  std::fclose(f);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string prog = program_of(argv[0]);
  Args a(argv + 1, argv + argc);
  // The arguments are joined with single spaces, and this one text is used both for matching
  // faults and for the log. Fault prefixes must therefore be written as they appear in
  // sysprog.log.
  std::string line = prog;
  for (const auto& s : a) line += " " + s;
  const std::string root = host::host_root();
  // Consulted before the dispatch so that an injected failure leaves the network and the state
  // files untouched.
  int status = injected_fault(root, line);
  if (status < 0) {
    if (prog == "netsh")
      status = netsh(a);
    else if (prog == "route")
      status = route(a);
    else if (prog == "net" || prog == "ipconfig")
      status = recorded_only(prog, a);
    else
      status = fail("kelmar-sysprog: start me as netsh.exe, route.exe, net.exe or ipconfig.exe");
  }
  // A log that cannot be opened does not change the exit status. The exclusive lock keeps lines of
  // concurrent runs apart; it is held until fclose has flushed the line and closed the descriptor.
  if (std::FILE* log = std::fopen((root + "/system32/sysprog.log").c_str(), "ae")) {
    ::flock(fileno(log), LOCK_EX);
    char t[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(t, sizeof t, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(log, "%s %s -> %d\n", t, line.c_str(), status);
    std::fclose(log);
  }
  return status;
}
