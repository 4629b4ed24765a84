// Per-client packet filter: rule sets that say which other clients (by common name) and
// which IPv4 subnets a client may exchange packets with, parsed from a rule file that a
// plugin writes and re-reads when it changes, or from text given on the management
// console; and the tests the server asks before it forwards a packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env_set.h"
#include "core/otime.h"
#include "core/sig.h"
#include "server/mroute.h"

namespace kelmar {

struct option_set;

struct pf_client_entry {
  std::string name;
  bool exclude = false;
};

struct pf_subnet_entry {
  bool exclude = false;
  std::uint32_t network = 0;   // host order
  std::uint32_t netmask = 0;
};

// Common names hashed over their bytes and the terminating NUL (lookup2, seed 0).
struct pf_cn_hash {
  std::size_t operator()(const std::string& cn) const;
};

struct pf_rule_set {
  bool kill_order = false;     // the client is to be disconnected; nothing else is set
  bool clients_accept = false; // defaults of the two sections
  bool subnets_accept = false;
  std::vector<pf_client_entry> clients;   // file order
  std::unordered_map<std::string, bool, pf_cn_hash> client_table;   // name -> exclude
  std::vector<pf_subnet_entry> subnets;   // file order; the first match decides
};

// The filter of one client.
struct pf_context {
  bool enabled = false;
  std::unique_ptr<pf_rule_set> rules;
  std::string file;            // rule file written by the plugin; empty: none
  std::int64_t file_mtime = 0;
  int reload_count = 0;
  periodic_timer reload_timer;
};

// The enable-packet-filter plugin call (the rule file's name is already exported as
// "pf_file"): true when a plugin took charge of the file. Absent when no plugin
// handles that hook.
struct pf_plugin_hook {
  bool (*call)(void* arg, env_set* es) = nullptr;
  void* arg = nullptr;
};

// Longest rule line, without its line end.
inline constexpr std::size_t PF_MAX_LINE = 255;

// Parses rule text (lines separated by "\n"); source names the text in messages. Null
// after the parser's messages when the text has errors. allow_kill: "[kill]" is
// understood (files written by a plugin only).
std::unique_ptr<pf_rule_set> pf_parse(std::string_view text, const char* source, bool allow_kill);
std::unique_ptr<pf_rule_set> pf_parse_lines(const std::vector<std::string>& lines, const char* source,
                                            bool allow_kill);

// At instance start: the plugin's rule file (when a plugin handles the hook) or the
// management console's client packet-filter mode turns the filter on.
void pf_init(pf_context* pf, const option_set& o, env_set* es, const pf_plugin_hook* plugin);
// Deletes the rule file and forgets the rules.
void pf_release(pf_context* pf);
// From the instance's timer service: re-reads a changed rule file; a "[kill]" file
// raises SIGTERM ("pf-kill") on sig. Lowers *wait to the next check.
void pf_reload_check(pf_context* pf, signal_record* sig, time_value* wait);
// The management console's rules ("client-pf"): true when they parsed and replaced the
// current set.
bool pf_load_text(pf_context* pf, const std::vector<std::string>& lines);

// May the client whose set this is exchange packets with the client named peer_cn.
bool pf_test_name(const pf_rule_set* rules, const std::string& peer_cn);
// Both sides of a client-to-client exchange agree.
bool pf_c2c_allowed(const pf_context& sender, const std::string& sender_cn, const pf_context& receiver,
                    const std::string& receiver_cn);
// May the client exchange packets with this address.
bool pf_test_addr(const pf_context& pf, const packet_addr& a);

}  // namespace kelmar
