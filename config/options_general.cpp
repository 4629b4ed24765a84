// The catalogue of parser-level, general, management, adapter, link, proxy, process,
// logging, MTU, timer, route, compression and link-obfuscation options.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/misc.h"
#include "core/env_set.h"
#include "config/options.h"
#include "config/options_internal.h"
#include "host/host.h"

namespace kelmar {

using namespace opt_detail;

namespace opt_detail {

// The profile handlers below reach their target through this one function. It returns the profile
// embedded in the option set that the context points to, so a context with another option set
// redirects them without further change.
connection_profile* ctx_profile(opt_ctx& c) { return &c.o->ce; }

// The proxy record is made on first use, so http-proxy-retry or http-proxy-timeout may come before
// http-proxy and all of them fill the same record. It belongs to the arena and must not be
// deleted.
http_proxy_options* profile_http_proxy(connection_profile* ce, arena* a) {
  if (!ce->http_proxy) ce->http_proxy = arena_make<http_proxy_options>(a);
  return ce->http_proxy;
}

}  // namespace opt_detail

namespace {

// These are bit masks. CONN carries the general bit next to the connection bit, whereas MTU has no
// general bit, so a change to one does not carry over to the other.
constexpr option_class G = OPTCLASS_GENERAL;
constexpr option_class CONN = OPTCLASS_CONNECTION | OPTCLASS_GENERAL;
constexpr option_class MTU = OPTCLASS_MTU | OPTCLASS_CONNECTION;

// The position in this array is the protocol number stored in the options, so "udp" is 1 and
// "tcp-client" is 3. Reordering entries changes those numbers, and adding one also means raising
// the literal 9 in options_proto_parse and options_proto_name.
const char* kProtoNames[] = {"proto-uninitialized", "udp", "tcp-server", "tcp-client", "tcp",
                             "udp6", "tcp6-server", "tcp6-client", "tcp6"};

// Built from the name table, so the error text of opt_proto follows any change there. The result
// starts "[proto-uninitialized] [udp] [tcp-server]".
std::string proto_list() {
  std::string s;
  for (const char* n : kProtoNames) {
    if (!s.empty()) s += ' ';
    s += '[';
    s += n;
    s += ']';
  }
  return s;
}

// ---- parser-level options ----

void opt_help(opt_ctx&) {
  options_usage();
  program_exit_via_hook(1);
}

void opt_version(opt_ctx&) {
  msg(msg_nomute, "KELMAR 2.0");
  program_exit_via_hook(1);
}

void opt_config(opt_ctx& c) {
  // The first file named is the one remembered; a config line met later, including one inside a
  // file being read, does not replace it.
  if (!c.o->config) c.o->config = c.p[1];
  // The nested file is read under the permission mask and message level of the line that names it,
  // and adds to the same found set and environment.
  read_config_file(c.o, c.p[1], c.level, c.file, c.line, c.msglevel, c.permitted, c.found, c.es);
}

// The list is a null-terminated array that cannot grow in place, so each use builds a larger one
// and copies the old pointers over. With 2 old names and 2 new ones it allocates 5 slots, the last
// for the terminator.
void opt_ignore_unknown(opt_ctx& c) {
  int old = 0;
  if (c.o->ignore_unknown_list)
    while (c.o->ignore_unknown_list[old]) ++old;
  const int add = c.np - 1;
  auto** list = static_cast<const char**>(
      arena_alloc(sizeof(const char*) * static_cast<std::size_t>(old + add + 1), true, c.a()));
  for (int i = 0; i < old; ++i) list[i] = c.o->ignore_unknown_list[i];
  for (int i = 0; i < add; ++i) {
    const char* n = c.p[i + 1];
    // Names are stored without leading dashes, so "--foo" and "foo" give the same entry.
    if (std::strncmp(n, "--", 2) == 0) n += 2;
    list[old + i] = n;
  }
  list[old + add] = nullptr;
  c.o->ignore_unknown_list = list;
}

// Accepts the line only when the first parameter is the inline marker and a body follows.
// opt_connection depends on this, as it passes p[2] on without testing it.
bool match_connection(const char* p[]) { return streq(p[1], "[[INLINE]]") && p[2]; }
void opt_connection(opt_ctx& c) { apply_connection_block(c, c.p[2]); }

// ---- management ----

void opt_management(opt_ctx& c) {
  // The word is tested before the port is parsed, so the user is told about the socket type and
  // not about a bad number.
  if (streq(c.p[2], "unix")) {
    msg(c.msglevel, "MANAGEMENT: this platform does not support unix domain sockets");
    return;
  }
  const int port = options_atoi(c.p[2]);
  if (!valid_port(port)) {
    msg(c.msglevel, "port number associated with --management directive is out of range");
    return;
  }
  // Nothing is stored until the port has passed, so a rejected line leaves earlier settings alone.
  // Without a third parameter, a password file set earlier also stays.
  c.o->management_addr = c.p[1];
  c.o->management_port = port;
  if (c.p[3]) c.o->management_user_pass = c.p[3];
}

// The bits are a template argument because the table holds plain handlers with no room for extra
// data. Each instance is a function of its own, and F may combine bits, as management-client-pf
// does by setting the client-auth bit too.
template <unsigned F>
void opt_mflag(opt_ctx& c) {
  c.o->management_flags |= F;
}

// Besides its flag this sets force_profile_list, as proto-force and http-proxy-override do.
void opt_management_query_proxy(opt_ctx& c) {
  c.o->management_flags |= MF_QUERY_PROXY;
  c.o->force_profile_list = true;
}

// The path is optional. It is assigned even when absent, so a later bare management-client clears
// a path given earlier. Like other handlers here, this relies on unused parameter slots being
// null.
void opt_management_client(opt_ctx& c) {
  c.o->management_flags |= MF_CONNECT_AS_CLIENT;
  c.o->management_write_peer_info_file = c.p[1];
}

void opt_management_log_cache(opt_ctx& c) {
  const int n = options_atoi(c.p[1]);
  if (n < 1) {
    msg(c.msglevel, "--management-log-cache parameter is out of range");
    return;
  }
  c.o->management_log_history_cache = n;
}

// ---- mode, device, adapter addressing ----

void opt_mode(opt_ctx& c) {
  // An unknown word is reported and the mode keeps its former value.
  if (streq(c.p[1], "p2p"))
    c.o->mode = 0;
  else if (streq(c.p[1], "server"))
    c.o->mode = 1;
  else
    msg(c.msglevel, "Bad --mode parameter: %s", c.p[1]);
}

void opt_lladdr(opt_ctx& c) {
  if (!is_mac_text(c.p[1])) {
    msg(c.msglevel, "lladdr parm '%s' must be a MAC address", c.p[1]);
    return;
  }
  c.o->lladdr = c.p[1];
}

// The numbers are the ones options_topology_name turns back into words, so the two must change
// together. Unlike opt_mode, a bad word does not keep the old value but resets it to 0, "undef".
void opt_topology(opt_ctx& c) {
  if (streq(c.p[1], "net30")) {
    c.o->topology = 1;
  } else if (streq(c.p[1], "p2p")) {
    c.o->topology = 2;
  } else if (streq(c.p[1], "subnet")) {
    c.o->topology = 3;
  } else {
    msg(c.msglevel, "--topology must be net30, p2p, or subnet");
    c.o->topology = 0;
  }
}

void opt_ifconfig(opt_ctx& c) {
  // allow_pull_fqdn is read at the moment this line is handled, so allow-pull-fqdn must come
  // earlier to let host names through.
  if (!is_ip_or_dns(c.p[1], c.o->allow_pull_fqdn) || !is_ip_or_dns(c.p[2], c.o->allow_pull_fqdn)) {
    msg(c.msglevel, "ifconfig parms '%s' and '%s' must be valid addresses", c.p[1], c.p[2]);
    return;
  }
  c.o->ifconfig_local = c.p[1];
  c.o->ifconfig_remote_netmask = c.p[2];
}

void opt_ifconfig_ipv6(opt_ctx& c) {
  unsigned bits = 0;
  // The parser receives the message level, so no second message is logged here. The null argument
  // says that the address bytes are not wanted, just the prefix length.
  if (!parse_ipv6_prefix(c.p[1], nullptr, &bits, c.msglevel)) return;
  if (!is_ipv6_text(c.p[2])) {
    msg(c.msglevel, "ifconfig-ipv6 parms '%s' and '%s' must be valid addresses", c.p[1], c.p[2]);
    return;
  }
  // Both ends are allowed: /64 and /124 pass, /63 and /125 do not.
  if (bits < 64 || bits > 124) {
    msg(c.msglevel, "ifconfig-ipv6: /netbits must be between 64 and 124, not '/%d'",
        static_cast<int>(bits));
    return;
  }
  // The address and its length are stored apart: "fd00::1/64" becomes "fd00::1" and 64. The
  // trimmed text sits in a local string, so it is copied to the arena before the option set may
  // point to it.
  std::string addr = c.p[1];
  const std::size_t slash = addr.find('/');
  if (slash != std::string::npos) addr.resize(slash);
  c.o->ifconfig_ipv6_local = string_copy(addr.c_str(), c.a());
  c.o->ifconfig_ipv6_netbits = static_cast<int>(bits);
  c.o->ifconfig_ipv6_remote = c.p[2];
}

// ---- connection profile ----

void opt_local(opt_ctx& c) { ctx_profile(c)->local = c.p[1]; }

void opt_remote(opt_ctx& c) {
  // -1 marks a part the user did not give. It can't be mistaken for a real port or protocol
  // number, as those are not negative.
  int port = -1, proto = -1;
  if (c.p[2]) {
    port = options_atoi(c.p[2]);
    if (!valid_port(port)) {
      msg(c.msglevel, "remote: port number associated with host %s is out of range", c.p[1]);
      return;
    }
  }
  if (c.p[3]) {
    proto = options_proto_parse(c.p[3]);
    if (proto < 0) {
      msg(c.msglevel, "remote: bad protocol associated with host %s: '%s'", c.p[1], c.p[3]);
      return;
    }
  }
  // The permission mask decides what the line means. Where general options are allowed, each
  // remote adds an entry to the list; otherwise it fills in the current profile, and a second
  // remote replaces the host of the first.
  if (c.permitted & OPTCLASS_GENERAL) {
    // A reference to the pointer, so that creating the list below also stores it in the option
    // set.
    remote_spec_list*& l = c.o->remote_specs;
    // The array in the list has a fixed size, so the limit must be tested before the append at the
    // end of this branch.
    if (l && l->len >= REMOTE_LIST_SIZE) {
      msg(c.msglevel, "Maximum number of 'remote' options (%d) exceeded", REMOTE_LIST_SIZE);
      return;
    }
    if (!l) l = arena_make<remote_spec_list>(c.a());
    auto* r = arena_make<remote_spec>(c.a());
    r->host = c.p[1];
    r->port = port;
    r->proto = proto;
    l->array[l->len++] = r;
  } else {
    connection_profile* ce = ctx_profile(c);
    ce->remote = c.p[1];
    // A missing port or protocol leaves the profile's value in place. After "port 1194", a plain
    // "remote host" still uses remote port 1194.
    if (port >= 0) ce->remote_port = port;
    if (proto >= 0) ce->proto = proto;
  }
}

// Sets both ends at once, so order matters: "port 1194" then "rport 443" gives local 1194 and
// remote 443, while the reverse order gives 1194 for both. Unlike lport, it does not set
// local_port_set.
void opt_port(opt_ctx& c) {
  const int port = options_atoi(c.p[1]);
  if (!valid_port(port)) {
    msg(c.msglevel, "Bad port number: %s", c.p[1]);
    return;
  }
  ctx_profile(c)->local_port = ctx_profile(c)->remote_port = port;
}

void opt_lport(opt_ctx& c) {
  const int port = options_atoi(c.p[1]);
  // Zero is let through explicitly: binding to port 0 asks the system to choose a free one.
  // local_port_set then records that the user gave a port, which a value of 0 could not show.
  if (port != 0 && !valid_port(port)) {
    msg(c.msglevel, "Bad local port number: %s", c.p[1]);
    return;
  }
  ctx_profile(c)->local_port = port;
  ctx_profile(c)->local_port_set = true;
}

void opt_rport(opt_ctx& c) {
  const int port = options_atoi(c.p[1]);
  if (!valid_port(port)) {
    msg(c.msglevel, "Bad remote port number: %s", c.p[1]);
    return;
  }
  ctx_profile(c)->remote_port = port;
}

void opt_proto(opt_ctx& c) {
  const int proto = options_proto_parse(c.p[1]);
  if (proto < 0) {
    msg(c.msglevel, "Bad protocol: '%s'.  Allowed protocols with --proto option: %s", c.p[1],
        proto_list().c_str());
    return;
  }
  ctx_profile(c)->proto = proto;
}

void opt_http_proxy(opt_ctx& c) {
  // The table requires one parameter for this option, so the missing port has to be caught here,
  // before it is parsed.
  if (!c.p[2]) {
    msg(c.msglevel, "http-proxy port number not defined");
    return;
  }
  const int port = options_atoi(c.p[2]);
  if (!valid_port(port)) {
    msg(c.msglevel, "Bad http-proxy port number: %s", c.p[2]);
    return;
  }
  http_proxy_options* ho = profile_http_proxy(ctx_profile(c), c.a());
  ho->server = c.p[1];
  ho->port = port;
  // The third parameter has two uses. "auto" and "auto-nct" select a retry mode and leave
  // auth_method_string untouched; any other word is a credentials file, with the method in the
  // fourth parameter or "basic" by default. "http-proxy h 8080 creds.txt" thus ends with file
  // creds.txt and method "basic".
  if (!c.p[3]) {
    ho->auth_method_string = "none";
  } else if (streq(c.p[3], "auto")) {
    ho->auth_retry = 1;
  } else if (streq(c.p[3], "auto-nct")) {
    ho->auth_retry = 2;
  } else {
    ho->auth_file = c.p[3];
    ho->auth_method_string = c.p[4] ? c.p[4] : "basic";
  }
}

// A known name without its value reaches the last branch as well, so one message covers both
// mistakes.
void opt_http_proxy_option(opt_ctx& c) {
  if (streq(c.p[1], "VERSION") && c.p[2]) {
    profile_http_proxy(ctx_profile(c), c.a())->http_version = c.p[2];
  } else if (streq(c.p[1], "AGENT") && c.p[2]) {
    profile_http_proxy(ctx_profile(c), c.a())->user_agent = c.p[2];
  } else {
    msg(c.msglevel, "Bad http-proxy-option or missing parameter: '%s'", c.p[1]);
  }
}

void opt_socks_proxy(opt_ctx& c) {
  // The registered SOCKS port, used when none is given.
  int port = 1080;
  if (c.p[2]) {
    port = options_atoi(c.p[2]);
    if (!valid_port(port)) {
      msg(c.msglevel, "Bad socks-proxy port number: %s", c.p[2]);
      return;
    }
  }
  connection_profile* ce = ctx_profile(c);
  ce->socks_proxy_server = c.p[1];
  ce->socks_proxy_port = port;
  if (c.p[3]) ce->socks_proxy_auth_file = c.p[3];
}

// Serves link-mtu and its alias udp-mtu. The _defined flag records that the user set the size,
// which the number alone can't tell from a default; the two tun handlers below do the same.
void opt_link_mtu(opt_ctx& c) {
  ctx_profile(c)->link_mtu = positive_atoi(c.p[1]);
  ctx_profile(c)->link_mtu_defined = true;
}

void opt_tun_mtu(opt_ctx& c) {
  ctx_profile(c)->tun_mtu = positive_atoi(c.p[1]);
  ctx_profile(c)->tun_mtu_defined = true;
}

void opt_tun_mtu_extra(opt_ctx& c) {
  ctx_profile(c)->tun_mtu_extra = positive_atoi(c.p[1]);
  ctx_profile(c)->tun_mtu_extra_defined = true;
}

// With no number this leaves the mssfix value alone and just marks it as following the fragment
// size.
void opt_mssfix(opt_ctx& c) {
  if (c.p[1])
    ctx_profile(c)->mssfix = positive_atoi(c.p[1]);
  else
    ctx_profile(c)->mssfix_follows_fragment = true;
}

// ---- other link and proxy options ----

void opt_proto_force(opt_ctx& c) {
  // Parsed like --proto, but stored in the option set and not in a profile, so it does not alter
  // any profile's own protocol.
  const int proto = options_proto_parse(c.p[1]);
  if (proto < 0) {
    msg(c.msglevel, "Bad --proto-force protocol: '%s'", c.p[1]);
    return;
  }
  c.o->forced_proto = proto;
  c.o->force_profile_list = true;
}

void opt_http_proxy_override(opt_ctx& c) {
  const int port = options_atoi(c.p[2]);
  if (!valid_port(port)) {
    msg(c.msglevel, "Bad http-proxy port number: %s", c.p[2]);
    return;
  }
  // A fresh record, separate from the one profile_http_proxy keeps, so the proxy settings of the
  // profile survive. A repeated override replaces the whole record.
  auto* ho = arena_make<http_proxy_options>(c.a());
  ho->server = c.p[1];
  ho->port = port;
  ho->retry = true;
  ho->timeout = 5;
  // Same codes as in opt_http_proxy: 2 for the "nct" form, 1 otherwise. The table asks for two
  // parameters, so p[3] can be null here and streq has to accept that.
  ho->auth_retry = streq(c.p[3], "nct") ? 2 : 1;
  ho->http_version = "1.0";
  ho->user_agent = "Corvane-Autoproxy/1.0";
  c.o->proxy_override = ho;
  c.o->force_profile_list = true;
}

// The words are judged one at a time: an unknown flag is reported, and the valid ones on the same
// line still count.
void opt_socket_flags(opt_ctx& c) {
  for (int i = 1; i < c.np; ++i) {
    if (streq(c.p[i], "TCP_NODELAY"))
      c.o->sockflags |= SF_TCP_NODELAY;
    else
      msg(c.msglevel, "unknown socket flag: %s", c.p[i]);
  }
}

void opt_shaper(opt_ctx& c) {
  const int v = options_atoi(c.p[1]);
  if (v < 100 || v > 100000000) {
    msg(c.msglevel, "Bad shaper value, must be between %d and %d", 100, 100000000);
    return;
  }
  c.o->shaper = v;
}

// ---- process, logging, scripts ----

void opt_cd(opt_ctx& c) {
  // The directory changes while options are still being read, so the position of this line
  // matters: relative names opened after it start from the new directory. cd_dir is recorded after
  // success.
  if (!host::get().sys->chdir(c.p[1])) {
    msg(M_FATAL_ERRNO, "cd to '%s' failed", c.p[1]);
    return;
  }
  c.o->cd_dir = c.p[1];
}

// The script options take one parameter (auth-user-pass-verify two).
bool script_parms_ok(opt_ctx& c, int max_tokens) {
  // The count includes the option name, so 2 allows a single parameter. A command with arguments
  // must therefore be quoted into one word.
  return at_most_params(c.msglevel, c.p, max_tokens, true);
}

// Lets one word carry a command with arguments: "cmd,arg" becomes "cmd arg". It edits an arena
// copy, because the parameter itself is const and must stay as it was read.
const char* commas_to_spaces(const char* s, arena* a) {
  char* r = string_alloc(s, a);
  for (char* x = r; *x; ++x)
    if (*x == ',') *x = ' ';
  return r;
}

void opt_up(opt_ctx& c) {
  if (script_parms_ok(c, 2)) set_script_option(c, &c.o->up_script, c.p[1], false);
}
void opt_down(opt_ctx& c) {
  if (script_parms_ok(c, 2)) set_script_option(c, &c.o->down_script, c.p[1], true);
}
void opt_ipchange(opt_ctx& c) {
  if (script_parms_ok(c, 2))
    set_script_option(c, &c.o->ipchange, commas_to_spaces(c.p[1], c.a()), true);
}
void opt_route_up(opt_ctx& c) {
  if (script_parms_ok(c, 2)) set_script_option(c, &c.o->route_script, c.p[1], false);
}
void opt_route_pre_down(opt_ctx& c) {
  if (script_parms_ok(c, 2)) set_script_option(c, &c.o->route_pre_down_script, c.p[1], true);
}

// Daemon logging is asked for; this platform has none, so messages stay where they go.
void open_syslog(const char* name) {
  // These settings are program-wide and not part of the option set, so they are not tied to the
  // option set being filled. A missing name falls back to "kelmar".
  program_settings& ps = options_program_settings();
  ps.syslog = true;
  ps.syslog_name = name ? name : "kelmar";
  msg(msg_warn,
      "Warning on use of --daemon/--inetd: this operating system lacks daemon logging features, "
      "therefore when I become a daemon, I won't be able to log status or error messages");
}

void opt_syslog(opt_ctx& c) { open_syslog(c.p[1]); }

void opt_daemon(opt_ctx& c) {
  // The first directive decides the name. A later one changes nothing, and it draws a warning only
  // if it brings a name of its own.
  if (!c.o->daemon) {
    c.o->daemon = true;
    open_syslog(c.p[1]);
  } else if (c.p[1]) {
    msg(msg_warn | 1,
        "WARNING: Multiple --daemon directives specified, ignoring --daemon %s. (Note that "
        "initscripts sometimes add their own --daemon directive.)",
        c.p[1]);
  }
}

void opt_inetd(opt_ctx& c) {
  // Zero means not set yet, so the first inetd line wins and later ones are ignored without a
  // message.
  if (c.o->inetd != 0) return;
  int mode = 0;
  const char* name = nullptr;
  // The two words may come in either order, because each is sorted by what it is: "inetd myname
  // nowait" gives mode 2 and name "myname". Two mode words or two names jump to the error, before
  // anything has been stored.
  for (int i = 1; i <= 2 && c.p[i]; ++i) {
    if (streq(c.p[i], "wait") || streq(c.p[i], "nowait")) {
      if (mode) goto bad;
      mode = streq(c.p[i], "wait") ? 1 : 2;
    } else {
      if (name) goto bad;
      name = c.p[i];
    }
  }
  // Without a mode word the result is 1, the same as "wait".
  c.o->inetd = mode ? mode : 1;
  open_syslog(name);
  return;
bad:
  msg(c.msglevel,
      "when --inetd is used with two parameters, one of them must be 'wait' or 'nowait' and "
      "the other must be a daemon name to use for system logging");
}

void opt_log(opt_ctx& c) {
  c.o->log = true;
  // Acts as soon as the line is handled, not once the options are complete. The flag is the sole
  // difference from log-append below, which passes true.
  redirect_stdout_stderr(c.p[1], false);
}
void opt_log_append(opt_ctx& c) {
  c.o->log = true;
  redirect_stdout_stderr(c.p[1], true);
}
void opt_suppress_timestamps(opt_ctx& c) {
  // The field keeps the choice with the options, and the call applies it at once to messages
  // logged during the rest of parsing.
  c.o->suppress_timestamps = true;
  set_suppress_timestamps(true);
}

void opt_verb(opt_ctx& c) {
  c.o->verbosity = positive_atoi(c.p[1]);
  // The high value is kept; the note only tells the user not to expect debug output from it.
  if (c.o->verbosity > 6)
    msg(msg_warn | 1,
        "NOTE: debug verbosity (--verb %d) is enabled but this build lacks debug support.",
        c.o->verbosity);
}

void opt_status(opt_ctx& c) {
  c.o->status_file = c.p[1];
  // Without a second parameter the update interval keeps its current value.
  if (c.p[2]) c.o->status_file_update_freq = positive_atoi(c.p[2]);
}

void opt_status_version(opt_ctx& c) {
  const int v = options_atoi(c.p[1]);
  if (v < 1 || v > 3) {
    msg(c.msglevel, "--status-version must be 1 to 3");
    return;
  }
  c.o->status_file_version = v;
}

void opt_remap_usr1(opt_ctx& c) {
  // 1 and 15 are the customary Unix numbers of SIGHUP and SIGTERM, written as literals.
  if (streq(c.p[1], "SIGHUP"))
    c.o->remap_sigusr1 = 1;
  else if (streq(c.p[1], "SIGTERM"))
    c.o->remap_sigusr1 = 15;
  else
    msg(c.msglevel, "--remap-usr1 parm must be 'SIGHUP' or 'SIGTERM'");
}

// Some names are switches for the program and never reach the environment; the final branch
// exports the rest. SERVER_POLL_TIMEOUT without a value also falls through to that branch and
// becomes an ordinary variable with empty text.
void opt_setenv(opt_ctx& c) {
  const char* name = c.p[1];
  if (streq(name, "REMOTE_RANDOM_HOSTNAME")) {
    c.o->sockflags |= SF_HOST_RANDOMIZE;
  } else if (streq(name, "GENERIC_CONFIG")) {
    msg(c.msglevel, "this is a generic configuration and cannot directly be used");
  } else if (streq(name, "PUSH_PEER_INFO")) {
    c.o->push_peer_info = true;
  } else if (streq(name, "SERVER_POLL_TIMEOUT") && c.p[2]) {
    c.o->server_poll_timeout = positive_atoi(c.p[2]);
  } else {
    // This name does both: "setenv FORWARD_COMPATIBLE 1" sets the option and is exported too.
    // Other values are exported without turning the option on.
    if (streq(name, "FORWARD_COMPATIBLE") && streq(c.p[2], "1")) c.o->forward_compatible = true;
    env_set_set(c.es, name, c.p[2] ? c.p[2] : "");
  }
}

void opt_setenv_safe(opt_ctx& c) {
  // The fixed prefix keeps these variables in a name space of their own, so the line can't
  // overwrite an unprefixed variable such as PATH.
  const std::string name = std::string("CORVANE_") + c.p[1];
  // The full name may have at most 63 characters. The prefix takes 8 of them, which leaves 55 for
  // the user's part; a longer name is skipped with a warning and not cut short.
  if (name.size() >= 64) {
    msg(msg_warn | 1, "setenv_str_safe: name overflow");
    return;
  }
  env_set_set(c.es, name.c_str(), c.p[2] ? c.p[2] : "");
}

// Joins the words with single blanks in a fixed buffer and gives the text to the echo hook. If it
// does not fit, the whole message is dropped, so the hook never sees a truncated one.
void opt_echo(opt_ctx& c) {
  char buf[256];
  std::size_t len = 0;
  bool overflow = false;
  for (int i = 1; i < c.np && !overflow; ++i) {
    // From the second word on, add includes the blank in front. For "a" and "bc" it is 1 and then
    // 3, giving "a bc" with len 4.
    const std::size_t add = std::strlen(c.p[i]) + (i > 1 ? 1 : 0);
    // >= keeps one byte free for the terminator, so the longest text is 255 characters.
    if (len + add >= sizeof buf) {
      overflow = true;
      break;
    }
    if (i > 1) buf[len++] = ' ';
    std::memcpy(buf + len, c.p[i], add - (i > 1 ? 1 : 0));
    len += add - (i > 1 ? 1 : 0);
  }
  buf[len] = '\0';
  if (overflow) {
    msg(msg_warn | 1, "echo/parameter option overflow");
    return;
  }
  // The hook is optional. It is also told whether the line came in through a pull.
  if (current_hooks().echo) current_hooks().echo(buf, c.pull());
}

void opt_plugin(opt_ctx& c) {
  plugin_option_list*& l = c.o->plugins;
  // The table of plugins has a fixed size, so a full list is refused before the next slot is
  // touched.
  if (l && l->n >= MAX_PLUGINS) {
    msg(c.msglevel, "plugin add failed: %s", c.p[1]);
    return;
  }
  if (!l) l = arena_make<plugin_option_list>(c.a());
  // The slot is filled in place, but it joins the list only when n is raised at the end. An early
  // return leaves it uncounted, and the next plugin line reuses it.
  plugin_option& po = l->plugins[l->n];
  po.so_path = c.p[1];
  if (streq(c.p[1], "[[INLINE]]") && c.p[2]) {
    // One element per line, leading blanks removed; the first line is the path.
    std::vector<const char*> elems;
    // A body of "lib.dll", "  arg1", a blank line and "arg2" gives the argument array lib.dll,
    // arg1, arg2.
    std::string text = c.p[2];
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      // The last line may lack a newline; it then runs to the end of the text, and the pos set
      // below ends the loop.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      const std::size_t first = line.find_first_not_of(" \t");
      // Lines of blanks and tabs are skipped, so they don't become empty arguments.
      if (first == std::string::npos) continue;
      while (!line.empty() && (line.back() == '\r')) line.pop_back();
      elems.push_back(string_alloc(line.c_str() + first, c.a()));
    }
    if (elems.empty()) {
      msg(c.msglevel, "plugin add failed: %s", c.p[1]);
      return;
    }
    // One slot more than there are elements. Nothing here writes it, so the closing null depends
    // on the arena returning zeroed memory.
    auto** argv = static_cast<const char**>(
        arena_alloc(sizeof(const char*) * (elems.size() + 1), true, c.a()));
    for (std::size_t i = 0; i < elems.size(); ++i) argv[i] = elems[i];
    po.so_path = argv[0];
    po.argv = argv;
    ++l->n;
    return;
  }
  // The argument array: path first; a single argument word is split again.
  const char* words[OPT_MAX_PARMS + 1] = {};
  int nw = 0;
  // Three tokens are the option, the path and one word. That word is split, so the quoted "a b"
  // becomes two arguments; with more words present they are taken as they stand, blanks included.
  if (c.np == 3) {
    nw = split_option_line(c.p[2], words, OPT_MAX_PARMS, "make_arg_array", 0,
                           msg_nonfatal | 1, c.a());
  } else {
    for (int i = 2; i < c.np; ++i) words[nw++] = c.p[i];
  }
  // Room for the path, the nw words and the closing null. With no words the array is just the path
  // and the null.
  auto** argv = static_cast<const char**>(
      arena_alloc(sizeof(const char*) * static_cast<std::size_t>(nw + 2), true, c.a()));
  argv[0] = c.p[1];
  for (int i = 0; i < nw; ++i) argv[i + 1] = words[i];
  argv[nw + 1] = nullptr;
  po.argv = argv;
  ++l->n;
}

void opt_peer_id(opt_ctx& c) {
  // The flag is needed because 0 can be a given value and would otherwise look like an unset one.
  c.o->peer_id_defined = true;
  c.o->peer_id_value = options_atoi(c.p[1]);
}

// ---- timers ----

void opt_keepalive(opt_ctx& c) {
  c.o->keepalive_ping = options_atoi(c.p[1]);
  c.o->keepalive_timeout = options_atoi(c.p[2]);
}

void opt_inactive(opt_ctx& c) {
  c.o->inactivity_timeout = positive_atoi(c.p[1]);
  // Without the second parameter the byte threshold keeps its current value.
  if (c.p[2]) c.o->inactivity_min_bytes = positive_atoi(c.p[2]);
}

// ---- routes ----

bool route_gateway_ok(const opt_ctx& c, const char* s) {
  // Shared by the route and gateway checks: an address passes, a host name passes if
  // allow_pull_fqdn is set, and so do the special route words.
  return is_ip_or_dns(s, c.o->allow_pull_fqdn) || is_special_route_word(s);
}

void opt_route(opt_ctx& c) {
  // The checks apply to routes that were pulled. A locally configured route goes straight to the
  // list, and each optional part is tested only if present.
  if (c.pull()) {
    if (!route_gateway_ok(c, c.p[1])) {
      msg(c.msglevel, "route parameter network/IP '%s' must be a valid address", c.p[1]);
      return;
    }
    if (c.p[2] && !is_dotted_quad(c.p[2])) {
      msg(c.msglevel, "route parameter netmask '%s' must be an IP address", c.p[2]);
      return;
    }
    if (c.p[3] && !route_gateway_ok(c, c.p[3])) {
      msg(c.msglevel, "route parameter gateway '%s' must be a valid address", c.p[3]);
      return;
    }
  }
  route_option_add(options_route_list(c.o), c.p, c.a());
}

void opt_route_ipv6(opt_ctx& c) {
  if (c.pull()) {
    // This check returns 0 for a valid prefix, the opposite sense of the is_ functions around it.
    // The nulls decline the parsed address and length.
    if (ipv6_prefix_check(c.p[1], nullptr, nullptr) != 0) {
      msg(c.msglevel, "route-ipv6 parameter network/IP '%s' must be a valid address", c.p[1]);
      return;
    }
    if (c.p[2] && !is_ipv6_text(c.p[2])) {
      msg(c.msglevel, "route-ipv6 parameter gateway '%s' must be a valid address", c.p[2]);
      return;
    }
  }
  route_ipv6_option_add(options_route_ipv6_list(c.o), c.p, c.a());
}

void opt_max_routes(opt_ctx& c) {
  const int n = options_atoi(c.p[1]);
  if (n < 0 || n > 100000000) {
    msg(c.msglevel, "--max-routes parameter is out of range");
    return;
  }
  // The lists copy the limit when they are created, so a later change would not reach them.
  // redirect-gateway and redirect-private also create the IPv4 list, which is why the message
  // names a redirect option. A limit of 0 is accepted and leaves no room for any route.
  if (c.o->routes || c.o->routes_ipv6) {
    msg(c.msglevel,
        "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option");
    return;
  }
  c.o->max_routes = n;
}

void opt_route_gateway(opt_ctx& c) {
  // The two forms set different fields, and neither clears what the other set before.
  if (streq(c.p[1], "dhcp")) {
    c.o->route_gateway_via_dhcp = true;
  } else if (route_gateway_ok(c, c.p[1])) {
    c.o->route_default_gateway = c.p[1];
  } else {
    msg(c.msglevel, "route-gateway parm '%s' must be a valid address", c.p[1]);
  }
}

void opt_route_delay(opt_ctx& c) {
  // Set even for a bare route-delay, which means a delay of 0 that was asked for, as opposed to no
  // option at all.
  c.o->route_delay_defined = true;
  c.o->route_delay = c.p[1] ? positive_atoi(c.p[1]) : 0;
  if (c.p[1] && c.p[2]) c.o->route_delay_window = positive_atoi(c.p[2]);
}

void opt_redirect(opt_ctx& c) {
  // Both redirect options share this handler, and the name in p[0] decides on the reroute bit:
  // "redirect-private def1" sets the same flags as "redirect-gateway def1" except RG_REROUTE_GW.
  unsigned flags = streq(c.p[0], "redirect-gateway") ? RG_REROUTE_GW : 0;
  for (int i = 1; i < c.np; ++i) {
    const char* w = c.p[i];
    if (streq(w, "local"))
      flags |= RG_LOCAL;
    else if (streq(w, "autolocal"))
      flags |= RG_AUTO_LOCAL;
    else if (streq(w, "def1"))
      flags |= RG_DEF1;
    else if (streq(w, "bypass-dhcp"))
      flags |= RG_BYPASS_DHCP;
    else if (streq(w, "bypass-dns"))
      flags |= RG_BYPASS_DNS;
    else if (streq(w, "block-local"))
      flags |= RG_BLOCK_LOCAL;
    else {
      msg(c.msglevel, "unknown --%s flag: %s", c.p[0], w);
      // Flags are gathered in a local variable, so one unknown word discards the whole line and
      // leaves the stored flags as they were.
      return;
    }
  }
  // The flags are added to those already there, so repeated lines accumulate. Fetching the list
  // creates it if needed, after which max-routes is refused.
  options_route_list(c.o)->flags |= flags | RG_ENABLE;
}

bool parse_nat_addr(const char* s, std::uint32_t* net_order) {
  std::uint32_t h;
  if (!get_dotted_quad(s, &h)) return false;
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                             static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
  std::memcpy(net_order, b, 4);
  return true;
}

void opt_client_nat(opt_ctx& c) {
  // The entry is built on the stack and copied into the table at the very end, so a bad parameter
  // leaves no half-filled rule behind.
  client_nat_option e;
  if (streq(c.p[1], "snat")) {
    e.type = 0;
  } else if (streq(c.p[1], "dnat")) {
    e.type = 1;
  } else {
    msg(c.msglevel, "client-nat: type must be 'snat' or 'dnat'");
    return;
  }
  if (!parse_nat_addr(c.p[2], &e.network)) {
    msg(c.msglevel, "client-nat: bad network: %s", c.p[2]);
    return;
  }
  if (!parse_nat_addr(c.p[3], &e.netmask)) {
    msg(c.msglevel, "client-nat: bad netmask: %s", c.p[3]);
    return;
  }
  if (!parse_nat_addr(c.p[4], &e.foreign_network)) {
    msg(c.msglevel, "client-nat: bad foreign network: %s", c.p[4]);
    return;
  }
  if (!c.o->client_nat) c.o->client_nat = arena_make<client_nat_option_list>(c.a());
  client_nat_option_list* l = c.o->client_nat;
  // A full table costs a warning and the new rule, not a parse error; the rules already stored
  // stay.
  if (l->n >= CLIENT_NAT_MAX) {
    msg(msg_warn | 1, "WARNING: client-nat table overflow (max %d entries)", CLIENT_NAT_MAX);
    return;
  }
  l->entries[l->n++] = e;
}

// ---- compression ----

void opt_comp_lzo(opt_ctx& c) {
  // LZO_SELECTED is set in every accepted form, even "no". That keeps "given but off" distinct
  // from the option not being given.
  unsigned v;
  if (!c.p[1] || streq(c.p[1], "adaptive"))
    v = LZO_SELECTED | LZO_ON | LZO_ADAPTIVE;
  else if (streq(c.p[1], "yes"))
    v = LZO_SELECTED | LZO_ON;
  else if (streq(c.p[1], "no"))
    v = LZO_SELECTED;
  else {
    msg(c.msglevel, "bad comp-lzo option: %s -- must be 'yes', 'no', or 'adaptive'", c.p[1]);
    return;
  }
  // The whole value is replaced, so comp-noadapt, which clears the adaptive bit, takes effect only
  // when it comes after this option.
  c.o->lzo = v;
}

// ---- link obfuscation and credential binding ----

void opt_vpn_pass(opt_ctx& c) {
  program_settings& ps = options_program_settings();
  ps.obfs_pass = c.p[1];
  ps.obfs_pass_len = static_cast<int>(std::strlen(c.p[1]));
  // A phrase given by the user switches the preset off. special-enc clears the phrase in turn, so
  // whichever of the two comes last wins.
  ps.special_enc = 0;
}

void opt_vpn_space_len(opt_ctx& c) {
  const int n = options_atoi(c.p[1]);
  if (n < 0) {
    msg(M_FATAL_ERRNO, "--obfs-padlen must be positive");
    return;
  }
  options_program_settings().obfs_pad_len = n;
}

void opt_special_enc(opt_ctx& c) {
  const int n = options_atoi(c.p[1]);
  if (n < 1 || n > 3) return;
  program_settings& ps = options_program_settings();
  ps.special_enc = n;
  ps.obfs_pass.clear();   // the preset's phrase comes from the obfuscation settings table
  ps.obfs_pass_len = 0;
  ps.obfs_pad_len = 3 + 3 * n;
}

#define CE_SET(expr) [](opt_ctx& c) { connection_profile* ce = ctx_profile(c); expr; }

}  // namespace

namespace opt_detail {

// A row gives the name, the least number of parameters, the class mask, the handler and, for
// connection, a matcher. Because the number is only a minimum, handlers must test optional
// parameters themselves, as http-proxy does with its port. Two names may share a handler, such as
// echo and parameter.
const option_def g_general_options[] = {
    // parser-level
    {"help", 0, G, opt_help},
    {"version", 0, G, opt_version},
    {"config", 1, OPTCLASS_CONFIG, opt_config},
    {"ignore-unknown-option", 1, G, opt_ignore_unknown},
    {"connection", 2, G, opt_connection, match_connection},
    // management
    {"management", 2, G, opt_management},
    {"management-client-user", 1, G, SET_STR(management_client_user)},
    {"management-client-group", 1, G, SET_STR(management_client_group)},
    {"management-query-passwords", 0, G, opt_mflag<MF_QUERY_PASSWORDS>},
    {"management-query-remote", 0, G, opt_mflag<MF_QUERY_REMOTE>},
    {"management-query-proxy", 0, G, opt_management_query_proxy},
    {"management-hold", 0, G, opt_mflag<MF_HOLD>},
    {"management-signal", 0, G, opt_mflag<MF_SIGNAL>},
    {"management-forget-disconnect", 0, G, opt_mflag<MF_FORGET_DISCONNECT>},
    {"management-up-down", 0, G, opt_mflag<MF_UP_DOWN>},
    {"management-client", 0, G, opt_management_client},
    {"management-external-key", 0, G, opt_mflag<MF_EXTERNAL_KEY>},
    {"management-client-auth", 0, G, opt_mflag<MF_CLIENT_AUTH>},
    {"management-client-pf", 0, G, opt_mflag<MF_CLIENT_AUTH | MF_CLIENT_PF>},
    {"management-log-cache", 1, G, opt_management_log_cache},
    // mode, device, adapter addressing
    {"mode", 1, G, opt_mode},
    {"dev", 1, G, SET_STR(dev)},
    {"dev-type", 1, G, SET_STR(dev_type)},
    {"dev-node", 1, G, SET_STR(dev_node)},
    {"lladdr", 1, OPTCLASS_ADAPTER, opt_lladdr},
    {"topology", 1, OPTCLASS_ADAPTER, opt_topology},
    {"tun-ipv6", 0, OPTCLASS_ADAPTER, SET_TRUE(tun_ipv6)},
    {"ifconfig", 2, OPTCLASS_ADAPTER, opt_ifconfig},
    {"ifconfig-ipv6", 2, OPTCLASS_ADAPTER, opt_ifconfig_ipv6},
    {"ifconfig-noexec", 0, OPTCLASS_ADAPTER, SET_TRUE(ifconfig_noexec)},
    {"ifconfig-nowarn", 0, OPTCLASS_ADAPTER, SET_TRUE(ifconfig_nowarn)},
    {"show-net-up", 0, OPTCLASS_ADAPTER, SET_TRUE(show_net_up)},
    // connection profile
    {"local", 1, CONN, opt_local},
    {"remote", 1, CONN, opt_remote},
    {"port", 1, CONN, opt_port},
    {"lport", 1, CONN, opt_lport},
    {"rport", 1, CONN, opt_rport},
    {"bind", 0, CONN, CE_SET(ce->bind_defined = true)},
    {"nobind", 0, CONN, CE_SET(ce->bind_local = false)},
    {"float", 0, CONN, CE_SET(ce->remote_float = true)},
    {"proto", 1, CONN, opt_proto},
    {"connect-retry", 1, CONN,
     CE_SET(ce->connect_retry_seconds = positive_atoi(c.p[1]); ce->connect_retry_set = true)},
    {"connect-timeout", 1, CONN,
     CE_SET(ce->connect_timeout = positive_atoi(c.p[1]); ce->connect_timeout_set = true)},
    {"connect-retry-max", 1, CONN, CE_SET(ce->connect_retry_max = positive_atoi(c.p[1]))},
    {"http-proxy", 1, CONN, opt_http_proxy},
    {"http-proxy-retry", 0, CONN, CE_SET(profile_http_proxy(ce, c.a())->retry = true)},
    {"http-proxy-timeout", 1, CONN,
     CE_SET(profile_http_proxy(ce, c.a())->timeout = positive_atoi(c.p[1]))},
    {"http-proxy-option", 1, CONN, opt_http_proxy_option},
    {"socks-proxy", 1, CONN, opt_socks_proxy},
    {"socks-proxy-retry", 0, CONN, CE_SET(ce->socks_proxy_retry = true)},
    {"link-mtu", 1, MTU, opt_link_mtu},
    {"udp-mtu", 1, MTU, opt_link_mtu},
    {"tun-mtu", 1, MTU, opt_tun_mtu},
    {"tun-mtu-extra", 1, MTU, opt_tun_mtu_extra},
    {"mtu-dynamic", 0, MTU,
     [](opt_ctx& c) { msg(c.msglevel, "--mtu-dynamic has been replaced by --fragment"); }},
    {"fragment", 1, MTU, CE_SET(ce->fragment = positive_atoi(c.p[1]))},
    {"mtu-disc", 1, MTU, [](opt_ctx&) { msg(msg_fatal, "--mtu-disc is not supported on this OS"); }},
    {"mssfix", 0, CONN, opt_mssfix},
    {"explicit-exit-notify", 0, CONN | OPTCLASS_EXIT_NOTIFY,
     CE_SET(ce->explicit_exit_notification = c.p[1] ? positive_atoi(c.p[1]) : 1)},
    // other link and proxy options
    {"remote-random", 0, G, SET_TRUE(remote_random)},
    {"remote-random-hostname", 0, G, [](opt_ctx& c) { c.o->sockflags |= SF_HOST_RANDOMIZE; }},
    {"remote-ip-hint", 1, G, SET_STR(remote_address_hint)},
    {"proto-force", 1, G, opt_proto_force},
    {"http-proxy-override", 2, G, opt_http_proxy_override},
    {"resolv-retry", 1, G,
     [](opt_ctx& c) {
       // "infinite" is stored as a very large number of seconds, over 31 years, so the field needs
       // no special value for it.
       c.o->resolve_retry_seconds =
           streq(c.p[1], "infinite") ? 1000000000 : positive_atoi(c.p[1]);
     }},
    {"rcvbuf", 1, OPTCLASS_SOCKBUF, SET_NONNEG(rcvbuf)},
    {"sndbuf", 1, OPTCLASS_SOCKBUF, SET_NONNEG(sndbuf)},
    {"socket-flags", 0, OPTCLASS_SOCKFLAGS, opt_socket_flags},
    {"mark", 1, 0, [](opt_ctx&) {}},
    {"passtos", 0, G, SET_TRUE(passtos)},
    {"shaper", 1, OPTCLASS_SHAPER, opt_shaper},
    {"txqueuelen", 1, G,
     [](opt_ctx& c) { msg(c.msglevel, "--txqueuelen not supported on this OS"); }},
    // process, logging, scripts
    {"chroot", 1, G, SET_STR(chroot_dir)},
    {"cd", 1, G, opt_cd},
    {"writepid", 1, G, SET_STR(writepid)},
    {"up", 1, OPTCLASS_SCRIPTS, opt_up},
    {"down", 1, OPTCLASS_SCRIPTS, opt_down},
    {"ipchange", 1, OPTCLASS_SCRIPTS, opt_ipchange},
    {"route-up", 1, OPTCLASS_SCRIPTS, opt_route_up},
    {"route-pre-down", 1, OPTCLASS_SCRIPTS, opt_route_pre_down},
    {"route-noexec", 0, OPTCLASS_SCRIPTS, SET_TRUE(route_noexec)},
    {"down-pre", 0, G, SET_TRUE(down_pre)},
    {"up-delay", 0, G, SET_TRUE(up_delay)},
    {"up-restart", 0, G, SET_TRUE(up_restart)},
    {"syslog", 0, G, opt_syslog},
    {"daemon", 0, G, opt_daemon},
    {"inetd", 0, G, opt_inetd},
    {"log", 1, G, opt_log},
    {"log-append", 1, G, opt_log_append},
    {"suppress-timestamps", 0, G, opt_suppress_timestamps},
    {"mlock", 0, G, SET_TRUE(mlock)},
    {"verb", 1, OPTCLASS_MESSAGES, opt_verb},
    {"mute", 1, OPTCLASS_MESSAGES, SET_NONNEG(mute)},
    {"errors-to-stderr", 0, OPTCLASS_MESSAGES, [](opt_ctx&) { errors_to_stderr(); }},
    {"status", 1, G, opt_status},
    {"status-version", 1, G, opt_status_version},
    {"remap-usr1", 1, G, opt_remap_usr1},
    {"nice", 1, OPTCLASS_NICE, [](opt_ctx& c) { c.o->nice = options_atoi(c.p[1]); }},
    {"fast-io", 0, G, SET_TRUE(fast_io)},
    {"mtu-test", 0, G, SET_TRUE(mtu_test)},
    {"script-security", 1, G,
     [](opt_ctx& c) {
       // Stored and then applied immediately, so the level is already in force for the lines that
       // follow.
       options_program_settings().script_security = options_atoi(c.p[1]);
       script_security_set(options_program_settings().script_security);
     }},
    {"setenv", 1, G, opt_setenv},
    {"setenv-safe", 1, OPTCLASS_SETENV, opt_setenv_safe},
    {"echo", 0, OPTCLASS_ECHO, opt_echo},
    {"parameter", 0, OPTCLASS_ECHO, opt_echo},
    {"plugin", 1, OPTCLASS_PLUGIN, opt_plugin},
    {"peer-id", 1, OPTCLASS_PEER_ID, opt_peer_id},
    {"disable-occ", 0, G, [](opt_ctx& c) { c.o->occ = false; }},
    // timers and persistence
    {"keepalive", 2, G, opt_keepalive},
    {"inactive", 1, OPTCLASS_TIMERS, opt_inactive},
    {"ping", 1, OPTCLASS_TIMERS, SET_NONNEG(ping_send_timeout)},
    {"ping-exit", 1, OPTCLASS_TIMERS,
     [](opt_ctx& c) {
       // ping-exit and ping-restart write the same timeout and differ in the action, 1 or 2. They
       // cannot be combined: the later line replaces both values.
       c.o->ping_rec_timeout = positive_atoi(c.p[1]);
       c.o->ping_rec_timeout_action = 1;
     }},
    {"ping-restart", 1, OPTCLASS_TIMERS,
     [](opt_ctx& c) {
       c.o->ping_rec_timeout = positive_atoi(c.p[1]);
       c.o->ping_rec_timeout_action = 2;
     }},
    {"ping-timer-rem", 0, OPTCLASS_TIMERS, SET_TRUE(ping_timer_remote)},
    {"persist-tun", 0, OPTCLASS_PERSIST, SET_TRUE(persist_tun)},
    {"persist-key", 0, OPTCLASS_PERSIST, SET_TRUE(persist_key)},
    {"persist-local-ip", 0, OPTCLASS_PERSIST_IP, SET_TRUE(persist_local_ip)},
    {"persist-remote-ip", 0, OPTCLASS_PERSIST_IP, SET_TRUE(persist_remote_ip)},
    // routes
    {"route", 1, OPTCLASS_ROUTES, opt_route},
    {"route-ipv6", 1, OPTCLASS_ROUTES, opt_route_ipv6},
    {"max-routes", 1, G, opt_max_routes},
    {"route-gateway", 1, OPTCLASS_ROUTE_EXTRAS, opt_route_gateway},
    {"route-metric", 1, OPTCLASS_ROUTES, SET_NONNEG(route_default_metric)},
    {"route-delay", 0, OPTCLASS_ROUTE_EXTRAS, opt_route_delay},
    {"route-nopull", 0, G, SET_TRUE(route_nopull)},
    {"allow-pull-fqdn", 0, G, SET_TRUE(allow_pull_fqdn)},
    {"redirect-gateway", 0, OPTCLASS_ROUTES, opt_redirect},
    {"redirect-private", 0, OPTCLASS_ROUTES, opt_redirect},
    {"client-nat", 4, OPTCLASS_ROUTES, opt_client_nat},
    // compression
    {"comp-lzo", 0, OPTCLASS_COMPRESSION, opt_comp_lzo},
    {"comp-noadapt", 0, OPTCLASS_COMPRESSION, [](opt_ctx& c) { c.o->lzo &= ~LZO_ADAPTIVE; }},
    // link obfuscation and credential binding
    {"vpn-pass", 1, G, opt_vpn_pass},
    {"vpn-space-len", 1, G, opt_vpn_space_len},
    {"special-enc", 1, G, opt_special_enc},
    {"special-check", 0, G, [](opt_ctx&) { options_program_settings().mac_binding = true; }},
};
// Taken from the array itself, so a new row needs no second edit.
const int g_general_options_count = static_cast<int>(sizeof g_general_options / sizeof g_general_options[0]);

}  // namespace opt_detail

// Returns the table position, or -1 for null or an unknown name; callers test for a negative
// result. The match is exact and case-sensitive, so "udp" gives 1 and "UDP" gives -1.
int options_proto_parse(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < 9; ++i)
    if (std::strcmp(kProtoNames[i], name) == 0) return i;
  return -1;
}

const char* options_proto_name(int proto) {
  // The range test comes before the lookup, so a value such as -1 gives the placeholder text and
  // not a read outside the table. The result is never null.
  return proto >= 0 && proto < 9 ? kProtoNames[proto] : "[unknown protocol]";
}

// The reverse of opt_topology, with 0 for a topology that is unset or was rejected.
const char* options_topology_name(int topology) {
  switch (topology) {
    case 0: return "undef";
    case 1: return "net30";
    case 2: return "p2p";
    case 3: return "subnet";
    default: return "unknown";
  }
}

// The list is created on first request, in the arena of the option set it belongs to. Its capacity
// is copied from max_routes at that moment and is not updated afterwards, which is why
// opt_max_routes must run first.
route_option_list* options_route_list(option_set* o) {
  if (!o->routes) {
    o->routes = arena_make<route_option_list>(&o->alloc_arena);
    o->routes->capacity = o->max_routes;
  }
  return o->routes;
}

route_ipv6_option_list* options_route_ipv6_list(option_set* o) {
  if (!o->routes_ipv6) {
    o->routes_ipv6 = arena_make<route_ipv6_option_list>(&o->alloc_arena);
    // IPv6 routes have their own list and count, so a limit of 100 allows 100 routes of each kind.
    o->routes_ipv6->capacity = o->max_routes;
  }
  return o->routes_ipv6;
}

namespace {
// Turns the word "default" into null, the same as leaving the part out. This lets a user skip a
// middle parameter and still give a later one.
const char* route_part(const char* s) { return streq(s, "default") ? nullptr : s; }
}  // namespace

void route_option_add(route_option_list* l, const char* p[], arena* a) {
  // No return follows the message, so the code counts on the fatal level ending the run before
  // anything is added.
  if (l->n >= l->capacity)
    msg(msg_fatal,
        "KELMAR ROUTE: cannot add more than %d routes -- please increase the max-routes option "
        "in the client configuration file",
        l->capacity);
  auto* r = arena_make<route_option>(a);
  r->network = p[1];
  if (p[2]) {
    r->netmask = route_part(p[2]);
    if (p[3]) {
      r->gateway = route_part(p[3]);
      if (p[4]) r->metric = route_part(p[4]);
    }
  }
  list_append(l, r);
}

void route_ipv6_option_add(route_ipv6_option_list* l, const char* p[], arena* a) {
  if (l->n >= l->capacity)
    msg(msg_fatal,
        "KELMAR ROUTE: cannot add more than %d IPv6 routes -- please increase the max-routes "
        "option in the client configuration file",
        l->capacity);
  auto* r = arena_make<route_ipv6_option>(a);
  // The prefix carries its own length, so there is no netmask parameter. Gateway and metric
  // therefore sit one place earlier than in route_option_add.
  r->prefix = p[1];
  if (p[2]) {
    r->gateway = route_part(p[2]);
    if (p[3]) r->metric = route_part(p[3]);
  }
  list_append(l, r);
}

}  // namespace kelmar
