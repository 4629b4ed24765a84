// Shared between the option parser and the catalogue files: the per-line context a
// handler sees, the catalogue entry, the tables of each catalogue file, and the
// small text checks the handlers share.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "config/options.h"

namespace kelmar::opt_detail {

// What one handler sees of the line being applied.
struct opt_ctx {
  option_set* o;
  const char** p;        // p[0] the name, null after the last token
  int np;                // token count including the name
  const char* file;
  int line;
  int level;             // file nesting level
  msg_flags msglevel;
  option_class permitted;
  option_class* found;
  env_set* es;

  arena* a() const { return &o->alloc_arena; }
  bool pull() const { return (permitted & OPTCLASS_PULL_MODE) != 0; }
};

using opt_handler = void (*)(opt_ctx& c);
// Extra match test beyond the parameter count; false lets the line fall through to
// the unrecognized-option report.
using opt_match = bool (*)(const char* p[]);

struct option_def {
  const char* name;
  int min_parms;          // parameters required for the option to match
  option_class classes;   // 0: accepted without a class check
  opt_handler fn;
  opt_match match = nullptr;
};

// Catalogue tables: the general part and the TLS/server/Windows part.
extern const option_def g_general_options[];
extern const int g_general_options_count;
extern const option_def g_tls_server_options[];
extern const int g_tls_server_options_count;

// Parser services used by handlers.
bool class_permits(const char* name, const char* file, int line, option_class classes,
                   option_class permitted, option_class* found, msg_flags msglevel,
                   const option_set* o);
bool at_most_params(msg_flags msglevel, const char* p[], int max_tokens, bool hint);
void set_script_option(opt_ctx& c, const char** target, const char* command,
                       bool relative_to_chroot);
void read_config_file(option_set* o, const char* file, int level, const char* top_file,
                      int top_line, msg_flags msglevel, option_class permitted,
                      option_class* found, env_set* es);
void read_config_text(option_set* o, const char* text, const char* source, msg_flags msglevel,
                      option_class permitted, option_class* found, env_set* es);
// The connection block: a profile built from the inline text.
void apply_connection_block(opt_ctx& c, const char* text);

const option_hooks& current_hooks();

// Text checks (the address validators are the link module's, transport/socket.h).
bool get_dotted_quad(const char* s, std::uint32_t* host_order);
bool is_special_route_word(const char* s);
// "addr/bits" (bits 64 when absent). Messages at msglevel.
// 0 valid, 1 bad bits, 2 bad address; no message.
int ipv6_prefix_check(const char* s, ipv6_addr* addr, unsigned* bits);
bool parse_ipv6_prefix(const char* s, ipv6_addr* addr, unsigned* bits, msg_flags msglevel);
bool parse_ipv6_addr(const char* s, ipv6_addr* addr);
int netmask_to_netbits(std::uint32_t network, std::uint32_t netmask);   // -1 invalid
bool valid_port(int port);
int positive_atoi(const char* s);
const char* string_copy(const char* s, arena* a);
template <typename T>
T* arena_make(arena* a) {
  return new (arena_alloc(sizeof(T), true, a)) T{};
}
// Appends node to a singly linked list with head and tail (and a count, when the list
// keeps one).
template <typename List, typename Node>
void list_append(List* l, Node* node) {
  node->next = nullptr;
  if (l->tail)
    l->tail->next = node;
  else
    l->head = node;
  l->tail = node;
  if constexpr (requires { l->n; }) ++l->n;
}
// Appends a copy of every node of src, in order, allocated in a.
template <typename List>
void list_copy_nodes(List* dest, const List& src, arena* a) {
  using Node = std::remove_cvref_t<decltype(*src.head)>;
  for (const Node* r = src.head; r; r = r->next) {
    Node* n = arena_make<Node>(a);
    *n = *r;
    list_append(dest, n);
  }
}
connection_profile* ctx_profile(opt_ctx& c);
http_proxy_options* profile_http_proxy(connection_profile* ce, arena* a);
bool streq(const char* a, const char* b);

// Handlers of the catalogue rows that only store their first parameter.
#define SET_STR(field) [](opt_ctx& c) { c.o->field = c.p[1]; }
#define SET_TRUE(field) [](opt_ctx& c) { c.o->field = true; }
#define SET_NONNEG(field) [](opt_ctx& c) { c.o->field = positive_atoi(c.p[1]); }

}  // namespace kelmar::opt_detail
