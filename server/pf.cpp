// Packet filter rule sets: the parser, the reload of a plugin's rule file, and the tests.

#include "server/pf.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "config/options.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/misc.h"
#include "host/host.h"

namespace kelmar {

namespace {

// Turns rule text into a pf_rule_set and answers from it whether a client may exchange packets
// with another client or an address. pf_init decides whether a client is filtered at all; the
// rules come later, from pf_reload_check polling the plugin's file or from pf_load_text with
// console lines. Both feed one line parser, whose finish step hands over a complete set or
// nothing, so a bad text leaves the rules in force untouched. An enabled filter that has no rules
// yet, or holds a kill order, denies what it is asked about; a disabled one has no say.
constexpr msg_flags D_PF_INFO = 3 | mute_category(39);
// Seconds between looks at the rule file, and how many looks may use the short period while no
// rules have been accepted.
constexpr int RELOAD_FAST = 1, RELOAD_SLOW = 15, RELOAD_FAST_CHECKS = 60;

// Only a is lowered, and only in ASCII, so b must be given in lower case.
bool iequal(std::string_view a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

enum class section { none, clients, subnets };

// Errors are counted rather than ending the parse, so one pass logs every bad line. source and set
// are borrowed and must outlive the parser.
struct parser {
  parser(const char* src, bool kill, pf_rule_set* out) : source(src), allow_kill(kill), set(out) {}
  const char* source;
  bool allow_kill;
  int errors = 0;
  int line_no = 0;
  section sec = section::none;
  bool ended = false;
  bool killed = false;
  pf_rule_set* set;

  // One subnet entry's text: "unknown", or a dotted quad with an optional "/n".
  void subnet(std::string_view text, bool exclude) {
    const std::string line(text);
    pf_subnet_entry e;
    e.exclude = exclude;
    // Stored as 0/32, which matches just the value 0; pf_test_addr gives that value to addresses
    // that are not plain IPv4. The word must be in lower case here, unlike the section tags.
    if (text == "unknown") {
      e.network = 0;
      e.netmask = 0xFFFFFFFFu;
      set->subnets.push_back(e);
      return;
    }
    int netbits = 32;
    std::string_view addr = text;
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
      const std::string_view n = text.substr(slash + 1);
      addr = text.substr(0, slash);
      bool digits = !n.empty();
      for (char c : n) digits = digits && c >= '0' && c <= '9';
      if (!digits) {
        msg(D_PF_INFO, "PF: %s/%d: bad '/n' subnet specifier: '%s'", source, line_no, line.c_str());
        ++errors;
        return;
      }
      netbits = 0;
      // Stops accumulating once past 32, so a long run of digits cannot overflow: "999" goes 9,
      // 99, stays 99 and is refused below, while "024" gives 24.
      for (char c : n) netbits = netbits > 32 ? netbits : netbits * 10 + (c - '0');
      if (netbits > 32) {
        msg(D_PF_INFO, "PF: %s/%d: bad '/n' subnet specifier: must be between 0 and 32: '%s'", source, line_no,
            line.c_str());
        ++errors;
        return;
      }
    }
    const std::string a(addr);
    in_addr ia;
    // A dotted quad has at most 15 characters. The NUL test is needed because inet_pton stops at
    // the first NUL and would accept a valid prefix with anything after it.
    if (a.size() > 15 || a.find('\0') != std::string::npos || inet_pton(AF_INET, a.c_str(), &ia) != 1) {
      msg(D_PF_INFO, "PF: %s/%d: bad network address: '%s'", source, line_no, line.c_str());
      ++errors;
      return;
    }
    const std::uint32_t network = ntohl(ia.s_addr);
    // A shift by 32 is undefined, so /0 gets its own case; /24 shifts by 8 and gives 0xFFFFFF00.
    e.netmask = netbits == 0 ? 0 : 0xFFFFFFFFu << (32 - netbits);
    e.network = network & e.netmask;
    if (e.network != network)
      msg(D_PF_INFO, "WARNING: PF: %s/%d: incorrect subnet %s/%d changed to %s/%d", source, line_no,
          ipv4_text(network).c_str(), netbits, ipv4_text(e.network).c_str(), netbits);
    set->subnets.push_back(e);
  }

  // One line; false ends the parse ("[end]" or "[kill]").
  bool line(std::string_view l) {
    ++line_no;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n' || l.back() == '\t' || l.back() == ' '))
      l.remove_suffix(1);
    // Measured after trailing blanks are cut. Leading blanks stay, so an indented rule or tag ends
    // up at the last error of this method.
    if (l.size() > PF_MAX_LINE) {
      msg(D_PF_INFO, "PF: %s/%d: line too long", source, line_no);
      ++errors;
      return true;
    }
    if (l.empty() || l[0] == '#') return true;
    const std::string text(l);
    if (l[0] == '[') {
      // A header selects the section for the entries that follow and sets its default. A section
      // may appear again: entries add up, and the last header's default stands.
      if (iequal(l, "[clients accept]")) {
        sec = section::clients;
        set->clients_accept = true;
      } else if (iequal(l, "[clients drop]")) {
        sec = section::clients;
        set->clients_accept = false;
      } else if (iequal(l, "[subnets accept]")) {
        sec = section::subnets;
        set->subnets_accept = true;
      } else if (iequal(l, "[subnets drop]")) {
        sec = section::subnets;
        set->subnets_accept = false;
      } else if (iequal(l, "[end]")) {
        ended = true;
        return false;
      } else if (allow_kill && iequal(l, "[kill]")) {
        killed = true;
        return false;
      } else {
        msg(D_PF_INFO, "PF: %s/%d unknown tag: '%s'", source, line_no, text.c_str());
        ++errors;
        // Entries under an unknown tag are then skipped quietly, so one misspelt tag gives one
        // error instead of one for each entry below it.
        sec = section::none;
      }
      return true;
    }
    if (l[0] == '+' || l[0] == '-') {
      const bool exclude = l[0] == '-';
      const std::string_view rest = l.substr(1);
      if (rest.empty()) {
        msg(D_PF_INFO, "PF: %s/%d: no data after +/-: '%s'", source, line_no, text.c_str());
        ++errors;
      } else if (sec == section::clients) {
        // The name is taken as written after the sign, inner and leading blanks included.
        set->clients.push_back(pf_client_entry{std::string(rest), exclude});
      } else if (sec == section::subnets) {
        subnet(rest, exclude);
      }
      return true;
    }
    msg(D_PF_INFO, "PF: %s/%d line must begin with '+', '-', or '[' : '%s'", source, line_no, text.c_str());
    ++errors;
    return true;
  }

  // Decides the outcome once the lines are through. A kill order wins over errors counted before
  // it and needs no "[end]"; it gets a fresh set, so rules read earlier in the text are dropped.
  std::unique_ptr<pf_rule_set> finish(std::unique_ptr<pf_rule_set> owned) {
    if (killed) {
      auto k = std::make_unique<pf_rule_set>();
      k->kill_order = true;
      return k;
    }
    // Requiring "[end]" means a file caught half written is rejected rather than applied in part.
    if (!ended) {
      msg(D_PF_INFO, "PF: %s: missing [end]", source);
      ++errors;
    }
    if (!errors) {
      owned->client_table.reserve(owned->clients.size() > 16 ? owned->clients.size() : 16);
      for (const pf_client_entry& e : owned->clients) {
        // emplace fails on a name already present. A repeated name is an error even when both
        // entries carry the same sign.
        if (!owned->client_table.emplace(e.name, e.exclude).second) {
          msg(D_PF_INFO, "PF: %s: duplicate common name in [clients] section: '%s'", source, e.name.c_str());
          ++errors;
        }
      }
    }
    if (errors) {
      msg(D_PF_INFO, "PF: %s rejected due to %d error(s)", source, errors);
      return nullptr;
    }
    return owned;
  }
};

// Whole file contents; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string* out) {
  std::FILE* f = host::get().sys->fopen(path, "rb");
  if (!f) return false;
  out->clear();
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  // fread returns 0 for an error as well as for the end of the file; this tells them apart, and
  // must come before fclose.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Modification time in nanoseconds, so that a rewrite within the same second counts.
bool file_mtime(const std::string& path, std::int64_t* t) {
  struct ::stat st;
  if (host::get().sys->stat(path, &st) != 0) return false;
  *t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

std::size_t pf_cn_hash::operator()(const std::string& cn) const {
  return hash_lookup2(reinterpret_cast<const std::uint8_t*>(cn.c_str()), static_cast<std::uint32_t>(cn.size() + 1), 0);
}

std::unique_ptr<pf_rule_set> pf_parse(std::string_view text, const char* source, bool allow_kill) {
  auto set = std::make_unique<pf_rule_set>();
  parser p(source, allow_kill, set.get());
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view l = text.substr(0, nl);
    // A last line without "\n" is still parsed, and a final "\n" does not produce an extra empty
    // line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!p.line(l)) break;
  }
  return p.finish(std::move(set));
}

std::unique_ptr<pf_rule_set> pf_parse_lines(const std::vector<std::string>& lines, const char* source,
                                            bool allow_kill) {
  auto set = std::make_unique<pf_rule_set>();
  parser p(source, allow_kill, set.get());
  for (const std::string& l : lines)
    if (!p.line(l)) break;
  return p.finish(std::move(set));
}

void pf_init(pf_context* pf, const option_set& o, env_set* es, const pf_plugin_hook* plugin) {
  *pf = pf_context{};
  if (plugin && plugin->call) {
    // The arena owns the temporary name; pf->file takes its own copy before the arena is freed.
    arena a = arena_new();
    const char* name = create_temp_file(o.tmp_dir, "pf", &a);
    if (es) env_set_set(es, "pf_file", name);
    if (plugin->call(plugin->arg, es)) {
      pf->file = name;
      pf->enabled = true;
      // The last firing is set one period back, so the first check is due at once.
      periodic_timer_init(&pf->reload_timer, RELOAD_FAST, static_cast<std::int32_t>(now - RELOAD_FAST));
    } else {
      msg(msg_warn | 1, "WARNING: CORVANE_PLUGIN_ENABLE_PF disabled");
      (void)host::get().sys->unlink(name);
    }
    arena_free(&a);
  }
  // In this mode there is no file to poll, and the client's traffic is denied until pf_load_text
  // supplies rules.
  if (!pf->enabled && (o.management_flags & MF_CLIENT_PF)) pf->enabled = true;
}

void pf_release(pf_context* pf) {
  // Must precede the reset, which clears the name.
  if (!pf->file.empty()) (void)host::get().sys->unlink(pf->file);
  *pf = pf_context{};
}

void pf_reload_check(pf_context* pf, signal_record* sig, time_value* wait) {
  if (!pf->enabled || pf->file.empty()) return;
  if (!periodic_timer_fire(&pf->reload_timer, nullptr, TIMER_RETRY_DEFAULT)) {
    (void)periodic_timer_fire(&pf->reload_timer, wait, TIMER_RETRY_DEFAULT);   // not due: lowers the wait
    return;
  }
  std::int64_t t = 0;
  // file_mtime starts at 0, so the first look at an existing file parses it. If it is still empty,
  // the missing "[end]" rejects it and a later write is picked up by its newer time.
  if (file_mtime(pf->file, &t) && t > pf->file_mtime) {
    std::string text;
    std::unique_ptr<pf_rule_set> set;
    if (read_file(pf->file, &text)) {
      set = pf_parse(text, pf->file.c_str(), true);
    } else {
      msg(D_PF_INFO, "PF: %s: cannot open", pf->file.c_str());
      msg(D_PF_INFO, "PF: %s rejected due to %d error(s)", pf->file.c_str(), 1);
    }
    if (set) {
      pf->rules = std::move(set);
      // The kill set also replaces the rules, so the tests deny everything while the signal is
      // being handled.
      if (pf->rules->kill_order) register_signal(sig, SIGNAL_TERM, "pf-kill");
    }
    // Recorded for a rejected file too; otherwise the same errors would be logged at each check
    // until the file changed.
    pf->file_mtime = t;
  }
  // Without rules, the first 60 checks are followed by a 1 second wait and later ones by 15. Once
  // rules are in place the period is 15 whatever the count.
  const int period = !pf->rules && pf->reload_count < RELOAD_FAST_CHECKS ? RELOAD_FAST : RELOAD_SLOW;
  periodic_timer_init(&pf->reload_timer, period, static_cast<std::int32_t>(now));
  if (wait && period < wait->sec) *wait = time_value{period, 0};   // the new period counts from now
  ++pf->reload_count;
}

bool pf_load_text(pf_context* pf, const std::vector<std::string>& lines) {
  // With allow_kill false, "[kill]" is an unknown tag and makes the whole text fail.
  std::unique_ptr<pf_rule_set> set = pf_parse_lines(lines, "[SERVER-PF]", false);
  if (!set) return false;
  pf->rules = std::move(set);
  return true;
}

bool pf_test_name(const pf_rule_set* rules, const std::string& peer_cn) {
  // A peer without a common name is refused even when the default is accept.
  if (!rules || rules->kill_order || peer_cn.empty()) return false;
  const auto it = rules->client_table.find(peer_cn);
  // The table holds the exclude flag, hence the negation.
  if (it != rules->client_table.end()) return !it->second;
  return rules->clients_accept;
}

bool pf_c2c_allowed(const pf_context& sender, const std::string& sender_cn, const pf_context& receiver,
                    const std::string& receiver_cn) {
  return (!sender.enabled || pf_test_name(sender.rules.get(), receiver_cn)) &&
         (!receiver.enabled || pf_test_name(receiver.rules.get(), sender_cn));
}

bool pf_test_addr(const pf_context& pf, const packet_addr& a) {
  if (!pf.enabled) return true;
  if (!pf.rules || pf.rules->kill_order) return false;
  // Anything else, such as IPv6 or a route with netbits, is tested as 0. It therefore matches
  // "unknown" entries and also any /0 entry, whichever stands first.
  const bool plain_ipv4 = (a.type & PADDR_MASK) == PADDR_IPV4 && a.len == 4 && !(a.type & PADDR_WITH_NETBITS);
  const std::uint32_t v = plain_ipv4 ? paddr_ipv4_value(a) : 0;
  for (const pf_subnet_entry& e : pf.rules->subnets)
    if ((v & e.netmask) == e.network) return !e.exclude;
  return pf.rules->subnets_accept;
}

}  // namespace kelmar
