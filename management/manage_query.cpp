// The console's say over each connection attempt of a client: which remote it uses
// (">REMOTE:" answered by "remote") and through which proxy (">PROXY:" answered by
// "proxy"). The tunnel asks before each attempt; the console is served meanwhile.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/options.h"
#include "config/options_internal.h"
#include "management/manage_internal.h"
#include "transport/socket_addr.h"

namespace kelmar {

namespace {

// Longest host name, in characters without the terminator, that a "remote MOD" may set: 79 pass,
// 80 are refused.
constexpr std::size_t kHostMax = 79;

// A null on either side compares unequal, so optional arguments such as p[4] can be tested without
// a check first.
bool streq(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Writes *port only on success. The whole text must be a number: "443" passes, while "443x", "0"
// and "65536" fail, and an overflowing value is clamped by strtol and fails the range test.
bool port_ok(const char* text, int* port) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end || v < 1 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

bool is_tcp(int proto) { return proto == PROTO_TCPv4_CLIENT || proto == PROTO_TCPv4; }

// Sends the query line (kept as the waiting notification for a client that connects
// later) and serves the console one second at a time until done() or a signal.
template <typename Done>
bool wait_answer(management* m, const std::string& line, signal_record* sr, Done&& done) {
  m->waiting_notification = line;
  mgmt_notify_raw(line.c_str());
  bool answered = true;
  while (!done()) {
    mgmt_sleep(1, sr);
    // Tested before done() is asked again, so a signal wins over an answer that came in the same
    // second.
    if (sr && sr->signal) {
      answered = false;
      break;
    }
  }
  m->waiting_notification.clear();
  return answered;
}

}  // namespace

bool mgmt_queries_remote() {
  const management* m = mgmt_peek();
  return m && m->defined && (m->set.flags & MF_QUERY_REMOTE);
}

bool mgmt_queries_proxy() {
  const management* m = mgmt_peek();
  return m && m->defined && (m->set.flags & MF_QUERY_PROXY);
}

// Returns true if the attempt should go ahead, false if it was skipped or a signal ended the wait.
// With no console the profile is used unchanged.
bool mgmt_query_remote(connection_profile* ce, arena* a, signal_record* sr) {
  management* m = mgmt_peek();
  if (!m) return true;
  char t[256];
  std::snprintf(t, sizeof t, ">REMOTE:%s,%d,%s", ce->remote ? ce->remote : "[NULL]", ce->remote_port,
                proto_name(ce->proto, false));
  // Lent to mgmt_remote_cmd, which edits the profile through them while the wait runs; cleared
  // afterwards so that no late command can reach it.
  m->query_ce = ce;
  m->query_arena = a;
  // 0 is idle, 1 waiting, 2 accepted, 3 skipped, 4 modified. It must be 1 before the wait, or
  // done() would hold at once.
  m->remote_query = 1;
  const bool answered = wait_answer(m, t, sr, [m] { return m->remote_query != 1; });
  const bool skip = m->remote_query == 3;
  m->remote_query = 0;
  m->query_ce = nullptr;
  m->query_arena = nullptr;
  return answered && !skip;
}

bool mgmt_query_proxy(connection_profile* ce, int number, arena* a, signal_record* sr) {
  management* m = mgmt_peek();
  if (!m) return true;
  char t[256];
  std::snprintf(t, sizeof t, ">PROXY:%u,%s,%s", static_cast<unsigned>(number), is_tcp(ce->proto) ? "TCP" : "UDP",
                ce->remote ? ce->remote : "[NULL]");
  m->query_ce = ce;
  m->query_arena = a;
  m->proxy_query = true;
  const bool answered = wait_answer(m, t, sr, [m] { return !m->proxy_query; });
  m->proxy_query = false;
  m->query_ce = nullptr;
  m->query_arena = nullptr;
  return answered;
}

// Answers the pending query; a second answer is refused because the state has left 1.
bool mgmt_remote_cmd(void*, const char** p) {
  management* m = mgmt_peek();
  if (!m || m->remote_query != 1 || !m->query_ce) return false;
  if (streq(p[1], "ACCEPT")) {
    m->remote_query = 2;
  } else if (streq(p[1], "SKIP")) {
    m->remote_query = 3;
  } else if (streq(p[1], "MOD") && p[2] && p[3]) {
    int port = 0;
    // Both checks come before any write, so a refused MOD leaves the profile untouched and the
    // query still waiting.
    if (std::strlen(p[2]) > kHostMax || !port_ok(p[3], &port)) return false;
    m->query_ce->remote = string_alloc(p[2], m->query_arena);
    m->query_ce->remote_port = port;
    m->remote_query = 4;
  } else {
    return false;
  }
  return true;
}

// A refused command leaves proxy_query set, so the tunnel keeps waiting and the client can try
// again.
bool mgmt_proxy_cmd(void*, const char** p) {
  management* m = mgmt_peek();
  if (!m || !m->proxy_query || !m->query_ce) return false;
  connection_profile* ce = m->query_ce;
  if (streq(p[1], "NONE")) {
    ce->http_proxy = nullptr;
    ce->socks_proxy_server = nullptr;
    m->proxy_query = false;
    return true;
  }
  if (!p[2] || !p[3]) {
    msg(msg_warn, "Bad proxy command");
    return false;
  }
  int port = 0;
  if (!port_ok(p[3], &port)) {
    msg(msg_warn, "Bad proxy port number: %s", p[3]);
    return false;
  }
  if (streq(p[1], "HTTP")) {
    if (!is_tcp(ce->proto)) {
      msg(msg_warn, "HTTP proxy support only works for TCP based connections");
      return false;
    }
    // Starts from a copy of the current options, so settings the command does not carry are kept
    // and the old object is not altered.
    auto* ho = opt_detail::arena_make<http_proxy_options>(m->query_arena);
    if (ce->http_proxy) *ho = *ce->http_proxy;
    ho->server = string_alloc(p[2], m->query_arena);
    ho->port = port;
    ho->retry = true;
    ho->auth_retry = streq(p[4], "nct") ? 2 : 1;
    ce->http_proxy = ho;
    // Each answer clears the other proxy kind, so the two never stay set together.
    ce->socks_proxy_server = nullptr;
  } else if (streq(p[1], "SOCKS")) {
    ce->socks_proxy_server = string_alloc(p[2], m->query_arena);
    ce->socks_proxy_port = port;
    ce->http_proxy = nullptr;
  } else {
    return false;
  }
  m->proxy_query = false;
  return true;
}

}  // namespace kelmar
