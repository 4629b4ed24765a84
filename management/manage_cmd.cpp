// The console's line engine: input bytes to lines, the password prompt, and the command
// table with its replies. No I/O here: replies are queued on the record.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/options.h"
#include "control/pkcs11.h"
#include "transport/socket.h"
#include "core/buffer.h"
#include "core/run_counters.h"
#include "management/manage_internal.h"
#include "host/host.h"
#include "transport/socket_addr.h"

namespace kelmar {

namespace {

constexpr const char* kVersion = "KELMAR 2.0";
// A line is dropped as soon as it reaches this size, so the longest one that is run has 1023
// bytes.
constexpr std::size_t kLineMax = 1024;
// A longer answer is cut to this length, not refused.
constexpr std::size_t kAnswerMax = 4095;

// Declared apart from the definition because GCC doesn't accept the attribute on a definition. It
// lets the compiler check the arguments against the format.
void reply(management* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(management* m, const char* fmt, ...) {
  // Text beyond 2047 characters is cut off by vsnprintf. Replies that can be longer must be built
  // as a string and given to mgmt_queue_line, as pkcs11-id-get does.
  char t[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t, sizeof t, fmt, ap);
  va_end(ap);
  mgmt_queue_line(m, t);
}

// Null compares unequal to everything, so an absent parameter can be tested without a separate
// check.
bool streq(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// "ERROR: the '%s' command requires %s%d parameter%s" unless the first n are present.
bool parm_check(management* m, const char** p, int n, bool at_least) {
  // Parameters count from 1, since p[0] is the command. at_least only changes the wording; surplus
  // parameters are not refused. For example, "needok x" with n = 2 stops at i = 2 and replies that
  // 2 parameters are required.
  for (int i = 1; i <= n; ++i) {
    if (!p[i]) {
      reply(m, "ERROR: the '%s' command requires %s%d parameter%s", p[0], at_least ? "at least " : "", n,
            n >= 2 ? "s" : "");
      return false;
    }
  }
  return true;
}

void not_supported(management* m, const char* name, bool quoted) {
  if (quoted)
    reply(m, "ERROR: The '%s' command is not supported by the current daemon mode", name);
  else
    reply(m, "ERROR: The %s command is not supported by the current daemon mode", name);
}

// Decimal unsigned parsers with a full-consumption check.
bool parse_ulong(const char* s, unsigned long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  // strtoul accepts a minus sign and wraps the value, so "-1" would become the largest unsigned
  // long; the test on the first character refuses it. A nonzero *end refuses trailing text, as in
  // "12x".
  if (*end || *s == '-') return false;
  *out = v;
  return true;
}

bool parse_uint(const char* s, unsigned* out) {
  unsigned long v = 0;
  // Where unsigned long has 64 bits, this keeps the cast below from cutting off high bits:
  // 4294967295 passes, while 4294967296 is refused instead of becoming 0.
  if (!parse_ulong(s, &v) || v > 0xFFFFFFFFul) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// log/echo/state: "on", "off", "all" or N for each parameter.
void history_cmd(management* m, const char* name, mgmt_history* h, bool* rt, unsigned parts, const char* arg) {
  if (streq(arg, "on")) {
    *rt = true;
    reply(m, "SUCCESS: real-time %s notification set to ON", name);
    return;
  }
  if (streq(arg, "off")) {
    *rt = false;
    reply(m, "SUCCESS: real-time %s notification set to OFF", name);
    return;
  }
  int n = 0;
  if (streq(arg, "all")) {
    n = h->size;
  } else {
    // atoi gives 0 for text that isn't a number, so "abc" and "0" both end in the error reply.
    n = std::atoi(arg);
    if (n <= 0) {
      reply(m, "ERROR: %s parameter must be 'on' or 'off' or some number n or 'all'", name);
      return;
    }
  }
  // Clamping keeps every index in the loop inside the history, so the pointer from
  // mgmt_history_get can be dereferenced. With an empty history only END is sent.
  if (n > h->size) n = h->size;
  // Index 0 is the newest entry, so counting down prints the oldest first: n = 3 sends entries 2,
  // 1, 0. Each caller's parts include LOG_PRINT_CRLF, hence the raw queueing instead of
  // mgmt_queue_line, which adds a line end itself.
  for (int i = n - 1; i >= 0; --i) mgmt_queue_raw(m, mgmt_format_entry(*mgmt_history_get(*h, i), parts));
  mgmt_queue_line(m, "END");
}

void cmd_signal(management* m, const char* name) {
  const int sig = parse_signal(name);
  if (sig != SIGNAL_HUP && sig != SIGNAL_TERM && sig != SIGNAL_USR1 && sig != SIGNAL_USR2) {
    reply(m, "ERROR: signal '%s' is not a known signal type", name);
    return;
  }
  int s = sig;
  // The remap comes before the hold test, so a SIGUSR1 remapped to SIGTERM still gets through
  // during a hold. The success reply names the remapped signal.
  if (s == SIGNAL_USR1 && m->set.remap_usr1) s = m->set.remap_usr1;
  // During a hold, SIGHUP and SIGUSR1 are not thrown. The client gets the pending notification
  // again, if there is one, as a reminder of what is awaited.
  if (m->hold_waiting && (s == SIGNAL_HUP || s == SIGNAL_USR1)) {
    if (!m->waiting_notification.empty())
      mgmt_queue_line(m, m->waiting_notification.c_str());
    else
      reply(m, "ERROR: signal '%s' is currently ignored", name);
    return;
  }
  // The detached engine answers as usual but leaves the process's signal state alone.
  if (!m->detached_engine) throw_signal(s);
  reply(m, "SUCCESS: signal %s thrown", signal_name(s, true));
}

// Splits the argument at its first colon and decides by which halves are filled. The hooks return
// the number of clients killed, and 0 or less is reported as not found.
void cmd_kill(management* m, const char* victim) {
  char a[128] = {}, b[128] = {};
  const char* colon = std::strchr(victim, ':');
  const std::size_t la = colon ? static_cast<std::size_t>(colon - victim) : std::strlen(victim);
  // The precision limits the copy to the part before the colon, and to the 127 characters that fit
  // beside the terminator.
  std::snprintf(a, sizeof a, "%.*s", static_cast<int>(la < 127 ? la : 127), victim);
  if (colon) std::snprintf(b, sizeof b, "%.127s", colon + 1);
  // Both halves filled means an address, so a common name with text after a colon can't be killed
  // by name. "abc:" has an empty second half and goes on as the name "abc"; ":1194" has no first
  // half and gets the parse error.
  if (*a && *b) {
    std::uint32_t addr = 0;
    if (parse_dotted_quad(a, &addr) != 1) {
      reply(m, "ERROR: error parsing IP address: %s", a);
      return;
    }
    const int port = std::atoi(b);
    if (port < 1 || port > 65535) {
      reply(m, "ERROR: port number is out of range: %s", b);
      return;
    }
    if (!m->hooks.kill_by_addr) {
      not_supported(m, "kill", true);
      return;
    }
    const int n = m->hooks.kill_by_addr(m->hooks.arg, addr, port);
    if (n > 0)
      reply(m, "SUCCESS: %d client(s) at address %s:%d killed", n, a, port);
    else
      reply(m, "ERROR: client at address %s:%d not found", a, port);
  } else if (*a) {
    if (!m->hooks.kill_by_cn) {
      not_supported(m, "kill", true);
      return;
    }
    const int n = m->hooks.kill_by_cn(m->hooks.arg, a);
    if (n > 0)
      reply(m, "SUCCESS: common name '%s' found, %d client(s) killed", a, n);
    else
      reply(m, "ERROR: common name '%s' not found", a);
  } else {
    reply(m, "ERROR: kill parse");
  }
}

// username / password / needok / needstr.
void cmd_answer(management* m, const char* cmd, const char* type, const char* value) {
  struct kind {
    const char* cmd;
    const char* need;   // for "no %s is currently needed"
    const char* word;   // for "entered"
  };
  static const kind kinds[] = {{"username", "username", "username"},
                               {"password", "password", "password"},
                               {"needok", "needok-confirmation", "needok-confirmation"},
                               {"needstr", "needstr-string", "needstr-string"}};
  const kind* k = nullptr;
  for (const kind& x : kinds)
    if (streq(x.cmd, cmd)) k = &x;
  const int q = m->query_mode;
  // Each command fits only its own query mode, except that "password" serves both the user/pass
  // query (1) and the password-only query (2).
  const bool fits = (k == &kinds[0] && q == 1) || (k == &kinds[1] && (q == 1 || q == 2)) ||
                    (k == &kinds[2] && q == 3) || (k == &kinds[3] && q == 4);
  if (!fits) {
    reply(m, "ERROR: no %s is currently needed at this time", k->need);
    return;
  }
  // The type must match exactly, so an answer meant for another query isn't taken for this one.
  if (m->query_type != type) {
    reply(m, "ERROR: %s of type '%s' entered, but we need one of type '%s'", k->word, type, m->query_type.c_str());
    return;
  }
  std::string v(value);
  if (v.size() > kAnswerMax) v.resize(kAnswerMax);
  if (k == &kinds[1] && v.empty()) v = "[[BLANK]]";
  // Confirmations and strings for needok and needstr share answer_pass with the password.
  if (k == &kinds[0])
    m->answer_user = v;
  else
    m->answer_pass = v;
  reply(m, "SUCCESS: '%s' %s entered, but not yet verified", type, k->word);
  // Mode 1 needs both halves, in either order: after "username" alone answer_pass is still empty
  // and done is false; the "password" that follows makes it true. The other modes need only
  // answer_pass.
  const bool done = q == 1 ? (!m->answer_user.empty() && !m->answer_pass.empty()) : !m->answer_pass.empty();
  if (done) m->answer_defined = true;
}

// Adapter for the status hook: out is the management record that dispatch passed along, so each
// status line lands in its output queue.
void status_emit(void* out, const char* line) { mgmt_queue_line(static_cast<management*>(out), line); }

// "info": the process's counters, then the instance's facts, one "NAME VALUE" line each,
// then "END".
void cmd_info(management* m, const char**) {
  const run_counters& r = g_run_counters;
  const struct {
    const char* name;
    std::uint64_t value;
  } counters[] = {{"renegotiations", r.renegotiations}, {"auth_failures", r.auth_failures},
                  {"tls_errors", r.tls_errors},         {"drop_replay", r.drop_replay},
                  {"drop_bad_hmac", r.drop_bad_hmac},   {"drop_no_route", r.drop_no_route}};
  reply(m, "pid %u", static_cast<unsigned>(host::get().sys->pid()));
  for (const auto& k : counters) reply(m, "%s %" PRIu64, k.name, k.value);
  if (m->have_hooks && m->hooks.info) m->hooks.info(m->hooks.arg, status_emit, m);
  mgmt_queue_line(m, "END");
}

// Runs the command whose lines have just ended. Hooks are first looked up here, so a client learns
// that client-auth or client-pf is unsupported only after sending END.
void multiline_done(management* m) {
  const int cmd = m->in_extra_cmd;
  // Leaves collecting mode, so that the next input line is read as a command again.
  m->in_extra_cmd = 0;
  if (cmd == 1) {
    if (!m->hooks.client_auth) {
      not_supported(m, "client-auth", false);
    } else if (m->hooks.client_auth(m->hooks.arg, m->in_extra_cid, m->in_extra_kid, true, nullptr, nullptr,
                                     &m->in_extra)) {
      reply(m, "SUCCESS: client-auth command succeeded");
    } else {
      reply(m, "ERROR: client-auth command failed");
    }
  } else if (cmd == 2) {
    if (!m->hooks.client_pf)
      not_supported(m, "client-pf", false);
    else if (m->hooks.client_pf(m->hooks.arg, m->in_extra_cid, m->in_extra))
      reply(m, "SUCCESS: client-pf command succeeded");
    else
      reply(m, "ERROR: client-pf command failed");
  } else if (cmd == 3) {
    // No reply is queued for a signature. State 3 marks the lines as complete for the waiting
    // side.
    m->rsa_sig = m->in_extra;
    m->rsa_sig_state = 3;
  }
  // Cleared last, because the hooks and the signature copy above read the lines.
  m->in_extra.clear();
}

// ---- the commands -----------------------------------------------------------------------
// One handler per command; p[0] is the command, p[1..] its parameters (the table has
// checked their count). Handlers that need the daemon reach it through m->hooks.

bool hooked(const management* m, const void* hook) { return m->have_hooks && hook; }

void cmd_exit(management* m, const char**) { m->halt = true; }

void cmd_help(management* m, const char**);

void cmd_version(management* m, const char**) {
  reply(m, "Corvane Version: %s", kVersion);
  reply(m, "Management Version: %d", 1);
  mgmt_queue_line(m, "END");
}

void cmd_pid(management* m, const char**) { reply(m, "SUCCESS: pid=%u", static_cast<unsigned>(host::get().sys->pid())); }

void cmd_nclients(management* m, const char**) {
  if (hooked(m, reinterpret_cast<const void*>(m->hooks.n_clients)))
    reply(m, "SUCCESS: nclients=%d", m->hooks.n_clients(m->hooks.arg));
  else
    not_supported(m, "nclients", false);
}

void cmd_env_filter(management* m, const char** p) {
  m->env_filter = p[1] ? std::atoi(p[1]) : 0;
  reply(m, "SUCCESS: env_filter_level=%d", m->env_filter);
}

void cmd_signal_line(management* m, const char** p) { cmd_signal(m, p[1]); }

void cmd_load_stats(management* m, const char**) {
  const int n = hooked(m, reinterpret_cast<const void*>(m->hooks.n_clients)) ? m->hooks.n_clients(m->hooks.arg) : 0;
  reply(m, "SUCCESS: nclients=%d,bytesin=%" PRIu64 ",bytesout=%" PRIu64, n, link_read_bytes_global,
        link_write_bytes_global);
}

void cmd_status(management* m, const char** p) {
  if (hooked(m, reinterpret_cast<const void*>(m->hooks.status)))
    m->hooks.status(m->hooks.arg, p[1] ? std::atoi(p[1]) : 0, status_emit, m);
  else
    not_supported(m, "status", true);
}

void cmd_kill_line(management* m, const char** p) { cmd_kill(m, p[1]); }

// verb and mute: show the level without a parameter, else set it.
void cmd_level(management* m, const char** p) {
  const bool verb = p[0][0] == 'v';
  if (!p[1])
    reply(m, "SUCCESS: %s=%d", p[0], verb ? get_debug_level() : get_mute_cutoff());
  else if (verb ? set_debug_level(std::atoi(p[1]), false) : set_mute_cutoff(std::atoi(p[1])))
    reply(m, "SUCCESS: %s level changed", p[0]);
  else
    reply(m, "ERROR: %s level is out of range", p[0]);
}

void cmd_auth_retry(management* m, const char** p) {
  static const char* const names[] = {"none", "interact", "nointeract"};
  int& ar = options_program_settings().auth_retry;
  if (!p[1]) {
    reply(m, "SUCCESS: auth-retry=%s", (ar >= 0 && ar <= 2) ? names[ar] : "none");
    return;
  }
  for (int i = 0; i < 3; ++i) {
    if (streq(p[1], names[i])) {
      ar = i;
      reply(m, "SUCCESS: auth-retry parameter changed");
      return;
    }
  }
  reply(m, "ERROR: bad auth-retry parameter");
}

// state, log and echo: each parameter in turn; state alone shows the newest entry.
void cmd_history(management* m, const char** p) {
  const char* c = p[0];
  const bool is_state = c[0] == 's', is_log = c[0] == 'l';
  mgmt_history* h = is_state ? &m->state : is_log ? &m->log : &m->echo;
  bool* rt = is_state ? &m->rt_state : is_log ? &m->rt_log : &m->rt_echo;
  const unsigned parts = is_state ? (LOG_PRINT_INT_DATE | LOG_PRINT_STATE | LOG_PRINT_LOCAL_IP |
                                     LOG_PRINT_REMOTE_IP | LOG_PRINT_CRLF)
                         : is_log ? (LOG_PRINT_INT_DATE | LOG_PRINT_MSG_FLAGS | LOG_PRINT_CRLF)
                                  : (LOG_PRINT_INT_DATE | LOG_PRINT_CRLF);
  if (!p[1]) {
    history_cmd(m, c, h, rt, parts, "1");
    return;
  }
  for (int i = 1; p[i]; ++i) history_cmd(m, c, h, rt, parts, p[i]);
}

void cmd_answer_line(management* m, const char** p) { cmd_answer(m, p[0], p[1], p[2]); }

void cmd_forget_passwords(management* m, const char**) {
  mgmt_forget_passwords();
  reply(m, "SUCCESS: Passwords were forgotten");
}

void cmd_net(management* m, const char**) {
  if (!hooked(m, reinterpret_cast<const void*>(m->hooks.show_net))) {
    not_supported(m, "net", true);
    return;
  }
  m->hooks.show_net(m->hooks.arg, static_cast<int>(MGMT_REPLY_FLAGS));   // the lines go to the console
  mgmt_queue_line(m, "END");
}

void cmd_hold(management* m, const char** p) {
  if (!p[1]) {
    reply(m, "SUCCESS: hold=%d", (m->set.flags & MF_HOLD) ? 1 : 0);
  } else if (streq(p[1], "on")) {
    m->set.flags |= MF_HOLD;
    reply(m, "SUCCESS: hold flag set to ON");
  } else if (streq(p[1], "off")) {
    m->set.flags &= ~MF_HOLD;
    reply(m, "SUCCESS: hold flag set to OFF");
  } else if (streq(p[1], "release")) {
    m->hold_released = true;
    reply(m, "SUCCESS: hold release succeeded");
  } else {
    reply(m, "ERROR: bad hold command parameter");
  }
}

void cmd_bytecount(management* m, const char** p) {
  const int n = std::atoi(p[1]);
  m->bytecount_interval = n < 0 ? 0 : n;
  m->bytecount_last = now;
  reply(m, "SUCCESS: bytecount interval changed");
}

void cmd_client_kill(management* m, const char** p) {
  unsigned long cid = 0;
  if (!parse_ulong(p[1], &cid))
    reply(m, "ERROR: cannot parse CID");
  else if (!hooked(m, reinterpret_cast<const void*>(m->hooks.client_kill)))
    not_supported(m, "client-kill", false);
  else if (m->hooks.client_kill(m->hooks.arg, cid, p[2]))
    reply(m, "SUCCESS: client-kill command succeeded");
  else
    reply(m, "ERROR: client-kill command failed");
}

// client-auth, client-auth-nt and client-deny: CID and KID, then (client-auth) the
// lines up to "END" before the answer, or the answer now.
void cmd_client_auth(management* m, const char** p) {
  const char* c = p[0];
  const bool deny = c[7] == 'd';
  unsigned long cid = 0;
  unsigned kid = 0;
  if (!parse_ulong(p[1], &cid)) {
    reply(m, "ERROR: cannot parse CID");
    return;
  }
  if (!parse_uint(p[2], &kid)) {
    reply(m, "ERROR: cannot parse KID");
    return;
  }
  if (streq(c, "client-auth")) {
    m->in_extra_cmd = 1;
    m->in_extra_cid = cid;
    m->in_extra_kid = kid;
    m->in_extra.clear();
    return;
  }
  if (!hooked(m, reinterpret_cast<const void*>(m->hooks.client_auth)))
    not_supported(m, c, false);
  else if (m->hooks.client_auth(m->hooks.arg, cid, kid, !deny, deny ? p[3] : nullptr, deny ? p[4] : nullptr, nullptr))
    reply(m, "SUCCESS: %s command succeeded", c);
  else
    reply(m, "ERROR: %s command failed", c);
}

void cmd_client_pf(management* m, const char** p) {
  unsigned long cid = 0;
  if (!parse_ulong(p[1], &cid)) {
    reply(m, "ERROR: cannot parse CID");
    return;
  }
  m->in_extra_cmd = 2;
  m->in_extra_cid = cid;
  m->in_extra.clear();
}

void cmd_rsa_sig(management* m, const char**) {
  if (m->rsa_sig_state != 1) {
    reply(m, "ERROR: The rsa-sig command is not currently available");
    return;
  }
  m->rsa_sig_state = 2;
  m->in_extra_cmd = 3;
  m->in_extra.clear();
}

void cmd_pkcs11_id_count(management* m, const char**) { reply(m, ">PKCS11ID-COUNT:%d", pkcs11_id_count()); }

void cmd_pkcs11_id_get(management* m, const char** p) {
  const int index = std::atoi(p[1]);
  std::string id, blob;
  if (pkcs11_id_get(index, &id, &blob))   // a certificate passes the reply's line size
    mgmt_queue_line(m, (">PKCS11ID-ENTRY:'" + std::to_string(index) + "', ID:'" + id + "', BLOB:'" + blob + "'").c_str());
  else
    reply(m, ">PKCS11ID-ENTRY:'%d'", index);
}

// proxy and remote: the answer to a >PROXY or >REMOTE query.
void cmd_connect_answer(management* m, const char** p) {
  const char* c = p[0];
  bool (*hook)(void*, const char**) = c[0] == 'p' ? m->hooks.proxy_cmd : m->hooks.remote_cmd;
  if (!hooked(m, reinterpret_cast<const void*>(hook)))
    not_supported(m, c, false);
  else if (hook(m->hooks.arg, p))
    reply(m, "SUCCESS: %s command succeeded", c);
  else
    reply(m, "ERROR: %s command failed", c);
}

void cmd_test(management* m, const char** p) {
  const int n = std::atoi(p[1]);
  for (int i = 0; i < n && m->out_bytes + 128 < m->out_limit; ++i)
    reply(m, "[%d] The purpose of this command is to generate large amounts of output.", i);
}

// The command table, in the order of the help text. params: the parameters the
// command needs (at_least: or more); help: its lines of the help text (none for
// commands the help does not list).
struct mgmt_command {
  const char* name;
  int params;
  bool at_least;
  void (*run)(management* m, const char** p);
  const char* help[3];
};

const mgmt_command kCommands[] = {
    {"auth-retry", 0, false, cmd_auth_retry, {"auth-retry t           : Auth failure retry mode (none,interact,nointeract)."}},
    {"bytecount", 1, false, cmd_bytecount, {"bytecount n            : Show bytes in/out, update every n secs (0=off)."}},
    {"echo", 1, true, cmd_history, {"echo [on|off] [N|all]  : Like log, but only show messages in echo buffer."}},
    {"exit", 0, false, cmd_exit, {"exit|quit              : Close management session."}},
    {"quit", 0, false, cmd_exit, {}},
    {"forget-passwords", 0, false, cmd_forget_passwords, {"forget-passwords       : Forget passwords entered so far."}},
    {"help", 0, false, cmd_help, {"help                   : Print this message."}},
    {"hold", 0, false, cmd_hold,
     {"hold [on|off|release]  : Set/show hold flag to on/off state, or",
      "                         release current hold and start tunnel."}},
    {"kill", 1, false, cmd_kill_line,
     {"kill cn                : Kill the client instance(s) having common name cn.",
      "kill IP:port           : Kill the client instance connecting from IP:port."}},
    {"load-stats", 0, false, cmd_load_stats, {"load-stats             : Show global server load stats."}},
    {"log", 1, true, cmd_history,
     {"log [on|off] [N|all]   : Turn on/off realtime log display",
      "                         + show last N lines or 'all' for entire history."}},
    {"mute", 0, false, cmd_level, {"mute [n]               : Set log mute level to n, or show level if n is absent."}},
    {"needok", 2, false, cmd_answer_line,
     {"needok type action     : Enter confirmation for NEED-OK request of 'type',",
      "                         where action = 'ok' or 'cancel'."}},
    {"needstr", 2, false, cmd_answer_line,
     {"needstr type action    : Enter confirmation for NEED-STR request of 'type',",
      "                         where action is reply string."}},
    {"net", 0, false, cmd_net, {"net                    : (Windows only) Show network info and routing table."}},
    {"password", 2, false, cmd_answer_line, {"password type p        : Enter password p for a queried Corvane password."}},
    {"remote", 1, true, cmd_connect_answer, {"remote type [host port] : Override remote directive, type=ACCEPT|MOD|SKIP."}},
    {"proxy", 1, true, cmd_connect_answer, {"proxy type [host port flags] : Enter dynamic proxy server info."}},
    {"pid", 0, false, cmd_pid, {"pid                    : Show process ID of the current Corvane process."}},
    {"pkcs11-id-count", 0, false, cmd_pkcs11_id_count, {"pkcs11-id-count        : Get number of available PKCS#11 identities."}},
    {"pkcs11-id-get", 1, false, cmd_pkcs11_id_get, {"pkcs11-id-get index    : Get PKCS#11 identity at index."}},
    {"client-auth", 2, false, cmd_client_auth, {"client-auth CID KID    : Authenticate client-id/key-id CID/KID (MULTILINE)"}},
    {"client-auth-nt", 2, false, cmd_client_auth, {"client-auth-nt CID KID : Authenticate client-id/key-id CID/KID"}},
    {"client-deny", 3, true, cmd_client_auth,
     {"client-deny CID KID R [CR] : Deny auth client-id/key-id CID/KID with log reason",
      "                             text R and optional client reason text CR"}},
    {"client-kill", 1, true, cmd_client_kill, {"client-kill CID [M]    : Kill client instance CID with message M (def=RESTART)"}},
    {"env-filter", 0, false, cmd_env_filter, {"env-filter [level]     : Set env-var filter level"}},
    {"client-pf", 1, false, cmd_client_pf, {"client-pf CID          : Define packet filter for client CID (MULTILINE)"}},
    {"rsa-sig", 0, false, cmd_rsa_sig,
     {"rsa-sig                : Enter an RSA signature in response to >RSA_SIGN challenge",
      "                         Enter signature base64 on subsequent lines followed by END"}},
    {"signal", 1, false, cmd_signal_line,
     {"signal s               : Send signal s to daemon,", "                         s = SIGHUP|SIGTERM|SIGUSR1|SIGUSR2."}},
    {"state", 0, false, cmd_history, {"state [on|off] [N|all] : Like log, but show state history."}},
    {"status", 0, false, cmd_status, {"status [n]             : Show current daemon status info using format #n."}},
    {"test", 1, false, cmd_test, {"test n                 : Produce n lines of output for testing/debugging."}},
    {"username", 2, false, cmd_answer_line, {"username type u        : Enter username u for a queried Corvane username."}},
    {"verb", 0, false, cmd_level, {"verb [n]               : Set log verbosity level to n, or show if n is absent."}},
    {"version", 0, false, cmd_version, {"version                : Show current version number."}},
    {"nclients", 0, false, cmd_nclients, {}},
    {"info", 0, false, cmd_info, {}},   // the monitoring tool's facts; not in the help text
};

void cmd_help(management* m, const char**) {
  reply(m, "Management Interface for %s", kVersion);
  mgmt_queue_line(m, "Commands:");
  for (const mgmt_command& c : kCommands)
    for (const char* line : c.help)
      if (line) mgmt_queue_line(m, line);
  mgmt_queue_line(m, "END");
}

void dispatch(management* m, const char** p) {
  for (const mgmt_command& c : kCommands) {
    if (!streq(p[0], c.name)) continue;
    if (c.params && !parm_check(m, p, c.params, c.at_least)) return;
    c.run(m, p);
    return;
  }
  reply(m, "ERROR: unknown command, enter 'help' for more options");
}

// Takes one complete line in one of three ways, in this order: as part of a multi-line command, as
// the password, or as a command. Collecting starts only from a command, and mgmt_connection_reset
// ends it, so a new connection comes to the password test first.
void process_line(management* m, const char* line) {
  ++m->lines_processed;
  if (m->in_extra_cmd) {
    // Only the exact text "END" closes the block; "end" or "END " is stored like any other line.
    if (std::strcmp(line, "END") == 0)
      multiline_done(m);
    else if (m->in_extra.size() < 4096)
      m->in_extra.emplace_back(line);
    return;
  }
  if (!m->password.empty() && !m->password_ok) {
    // The whole line is compared as the password, without being split into parameters or passed to
    // the command log.
    if (mgmt_password_matches(m, line)) {
      m->password_ok = true;
      m->password_tries = 0;
      mgmt_queue_line(m, "SUCCESS: password is correct");
      mgmt_send_welcome(m);
    } else {
      mgmt_queue_line(m, "ERROR: bad password");
      ++m->password_tries;
      // The first and second wrong password each start a back-off, and the third sets halt
      // instead. A correct one resets the count.
      if (m->password_tries >= 3) {
        msg(msg_warn, "MAN: client connection rejected after %d failed password attempts", 3);
        m->halt = true;
      } else {
        // Kept as an absolute time in microseconds, so mgmt_backing_off only has to compare it
        // with the clock.
        m->backoff_until = mgmt_clock_us() + static_cast<std::int64_t>(mgmt_backoff_seconds(m->password_tries)) * 1000000;
      }
    }
    return;
  }
  mgmt_command_line(m, line);
}

}  // namespace

void mgmt_command_line(management* m, const char* line) {
  // One slot more than the splitter may fill, and all zeroed, so that a null follows the last
  // parameter even when the maximum is used.
  const char* p[OPT_MAX_PARMS + 1] = {};
  arena a = arena_new();
  const int n = split_option_line(line, p, OPT_MAX_PARMS, "TCP", 0, MGMT_REPLY_FLAGS, &a);
  // A line that yields no parameters, such as an empty one, is ignored without a reply.
  if (n > 0) {
    // The arguments of "password" are kept out of the log; other commands are logged in full,
    // except load-stats, which isn't logged at all.
    if (streq(p[0], "password"))
      msg(3 | msg_debug, "MANAGEMENT: CMD 'password [...]'");
    else if (!streq(p[0], "load-stats"))
      msg(3 | msg_debug, "MANAGEMENT: CMD '%s'", line);
    dispatch(m, p);
  }
  // The arena was handed to the splitter and may hold the parameters, so it is freed only after
  // dispatch. A handler that keeps a parameter must copy it, as cmd_answer does.
  arena_free(&a);
}

// Builds lines byte by byte in m->line, which survives between calls, so a line may arrive in
// several pieces. The caller has to keep the bytes from *used on and feed them again later.
void mgmt_input(management* m, const std::uint8_t* data, std::size_t len, std::size_t* used) {
  std::size_t i = 0;
  while (i < len) {
    const std::uint8_t c = data[i++];
    if (c == '\n') {
      // The line is copied and the assembly state reset before processing, so the next line starts
      // clean whatever the command does.
      const std::string line = m->line;
      const bool overflow = m->line_overflow;
      m->line.clear();
      m->line_overflow = false;
      if (overflow) continue;   // an overlong line is discarded whole
      process_line(m, line.c_str());
      // Stops right after the line that caused it. If the first line of "a\nb\n" sets halt, *used
      // is 2 and "b\n" stays with the caller. Without the break, further password guesses in the
      // same buffer would skip the back-off.
      if (m->halt || m->broken || mgmt_backing_off(m)) break;
    } else if (c >= 32 && c != 127) {
      m->line.push_back(static_cast<char>(c));
      // Clearing here bounds the memory a line can take. Bytes that follow gather in m->line
      // again, but the flag stays set until the newline, so the remainder isn't run as a command.
      if (m->line.size() >= kLineMax) {
        m->line.clear();
        m->line_overflow = true;
      }
    }
  }
  if (used) *used = i;
}

// Clears what belongs to one connection: real-time switches, login state, partly read input and
// multi-line collection. Settings, histories, hooks, the hold flags and a pending query are left
// as they are, as is the output queue.
void mgmt_connection_reset(management* m) {
  m->rt_log = m->rt_echo = m->rt_state = false;
  m->bytecount_interval = 0;
  // Each new connection has to give the password again when one is set.
  m->password_ok = false;
  m->password_tries = 0;
  m->backoff_until = 0;
  m->halt = false;
  m->broken = false;
  m->line.clear();
  m->line_overflow = false;
  // Unprocessed bytes of the previous connection must not be read as commands from the new one.
  m->input.clear();
  m->in_extra_cmd = 0;
  m->in_extra.clear();
}

}  // namespace kelmar
