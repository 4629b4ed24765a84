// Push and pull of options.

#include "tunnel/push.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/credentials.h"
#include "management/manage.h"
#include "tunnel/forward.h"
#include "tunnel/init.h"

namespace kelmar {

namespace {

constexpr msg_flags D_PUSH_ERRORS = msg_nonfatal | 1 | mute_category(11);
constexpr msg_flags D_PUSH_SEND = 0x22000003;            // level 3, category 34
constexpr msg_flags D_LINK_ERRORS = msg_nonfatal | 1 | mute_category(7);
constexpr msg_flags D_IMPORT = 3 | mute_category(34);
constexpr int PUSH_REQUEST_PERIOD = 5;
constexpr int PUSH_REPLY_REPEAT_IGNORE = 30;

// What a pull may change, as it was before the first pull.
struct saved_pull {
  adapter_opts tuntap;
  bool had_routes = false, had_routes6 = false;
  // The copy holds the list's head and tail while the nodes stay shared with the live list, which
  // is why pull_state_restore also cuts the chain at the saved tail.
  route_option_list routes;
  route_ipv6_option_list routes6;
  bool had_nat = false;
  client_nat_option_list nat;
  const char* ifconfig_local = nullptr;
  const char* ifconfig_remote_netmask = nullptr;
  const char* ifconfig_ipv6_local = nullptr;
  const char* ifconfig_ipv6_remote = nullptr;
  int ifconfig_ipv6_netbits = 0;
  int topology = 1;
  const char* route_default_gateway = nullptr;
};
std::unique_ptr<saved_pull> g_saved_pull;

// "[...P...]" at the start of a RESTART or HALT parameter keeps the cached password.
bool keeps_password(const char* parm) {
  // Without a leading '[' there are no flags: "[P]" and "[NP]" keep the password, "P" and "[N]" do
  // not. The scan also ends at the end of the text, so a missing ']' does no harm.
  if (!parm || parm[0] != '[') return false;
  for (const char* p = parm + 1; *p && *p != ']'; ++p)
    if (*p == 'P') return true;
  return false;
}

bool text_starts(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// Tries the words at each position, so a match in the middle of an option counts too.
// "PUSH_REPLY,auth-token abc,ping 10" comes out as "PUSH_REPLY,auth-token,ping 10"; a null text
// gives an empty string.
std::string push_log_mask(const char* text) {
  static const struct {
    const char* word;
    std::size_t keep;
  } masks[] = {{"SESS_ID_", 7}, {"echo ", 4}, {"auth-token ", 10}};
  std::string out;
  const char* p = text ? text : "";
  while (*p) {
    bool cut = false;
    for (const auto& m : masks) {
      const std::size_t n = std::strlen(m.word);
      if (std::strncmp(p, m.word, n) == 0) {
        // Keeps the word without its last character, then skips the parameter; the comma stays for
        // the next round.
        out.append(p, m.keep);
        p += n;
        while (*p && *p != ',') ++p;
        cut = true;
        break;
      }
    }
    if (!cut) out += *p++;
  }
  return out;
}

// Fills the parts in list order and starts another when the next entry would reach the cap. Each
// part begins with PUSH_REPLY; push-continuation 2 tells the receiver that more follows,
// push-continuation 1 that the series ends. On false *parts is empty, so nothing half built can be
// sent.
bool push_reply_build(const push_list& entries, const push_addrs& addrs, std::vector<std::string>* parts) {
  // 1024 - 84 gives 940. The reserve covers what is appended without a check: an entry's comma, at
  // most 41 characters of ifconfig and 20 of push-continuation.
  constexpr int kSafeCap = PUSH_BUNDLE_SIZE - 84;
  static const std::string kCmd = "PUSH_REPLY";
  parts->clear();
  msg(1, "send_push_reply(): safe_cap=%d", kSafeCap);
  std::string text = kCmd;
  bool multi = false;
  if (addrs.ipv6) {
    text += ",ifconfig-ipv6 " + ipv6_text(addrs.local6) + "/" + std::to_string(addrs.netbits6) + " " +
            ipv6_text(addrs.remote6);
    if (static_cast<int>(text.size()) >= kSafeCap) {
      msg(msg_warn, "--push ifconfig-ipv6 option is too long");
      return false;
    }
  }
  for (const push_entry* e = entries.head; e; e = e->next) {
    if (!e->enable) continue;
    const int len = static_cast<int>(std::strlen(e->option));
    if (static_cast<int>(text.size()) + len >= kSafeCap) {
      text += ",push-continuation 2";
      parts->push_back(text);
      multi = true;
      text = kCmd;
    }
    // Still too long in a new part, so no part can take it. The bare command has 10 characters, so
    // an entry may have up to 929: 10 + 929 = 939 stays under 940.
    if (static_cast<int>(text.size()) + len >= kSafeCap) {
      msg(msg_warn, "--push option is too long");
      parts->clear();
      return false;
    }
    text += ",";
    text += e->option;
  }
  if (addrs.ipv4 && addrs.local && addrs.remote_netmask)
    text += ",ifconfig " + ipv4_text(addrs.local_alias ? addrs.local_alias : addrs.local) + " " +
            ipv4_text(addrs.remote_netmask);
  // A reply in one part carries no marker; the receiver takes a missing marker as the end too.
  if (multi) text += ",push-continuation 1";
  if (text.size() > kCmd.size()) parts->push_back(text);
  // With no enabled entry and no address the bare command is still sent, so the client gets its
  // answer and stops asking.
  if (parts->empty()) parts->push_back(kCmd);
  return true;
}

option_class pull_permission_mask(const tunnel_context* c) { return options_pull_mask(c->options.route_nopull); }

// ---- pull state ---------------------------------------------------------------------------

void pull_state_save(option_set* o) {
  auto s = std::make_unique<saved_pull>();
  s->tuntap = o->tuntap_options;
  if (o->routes) {
    s->had_routes = true;
    s->routes = *o->routes;
  }
  if (o->routes_ipv6) {
    s->had_routes6 = true;
    s->routes6 = *o->routes_ipv6;
  }
  if (o->client_nat) {
    s->had_nat = true;
    s->nat = *o->client_nat;
  }
  s->ifconfig_local = o->ifconfig_local;
  s->ifconfig_remote_netmask = o->ifconfig_remote_netmask;
  s->ifconfig_ipv6_local = o->ifconfig_ipv6_local;
  s->ifconfig_ipv6_remote = o->ifconfig_ipv6_remote;
  s->ifconfig_ipv6_netbits = o->ifconfig_ipv6_netbits;
  s->topology = o->topology;
  s->route_default_gateway = o->route_default_gateway;
  g_saved_pull = std::move(s);
  o->saved_pull_state = g_saved_pull.get();
}

// Leaves the saved state in place, so it can serve one instance after another; without a saved
// state nothing changes. A list that did not exist at save time is dropped, one that did gets its
// saved contents back.
void pull_state_restore(option_set* o) {
  auto* s = static_cast<saved_pull*>(o->saved_pull_state);
  if (!s) return;
  o->tuntap_options = s->tuntap;
  if (s->had_routes && o->routes) {
    *o->routes = s->routes;
    // Entries that a pull appended hang behind the saved tail; without this cut they would come
    // back with the restored list.
    if (o->routes->tail) o->routes->tail->next = nullptr;
  } else if (!s->had_routes) {
    o->routes = nullptr;
  }
  if (s->had_routes6 && o->routes_ipv6) {
    *o->routes_ipv6 = s->routes6;
    if (o->routes_ipv6->tail) o->routes_ipv6->tail->next = nullptr;
  } else if (!s->had_routes6) {
    o->routes_ipv6 = nullptr;
  }
  if (s->had_nat && o->client_nat)
    *o->client_nat = s->nat;
  else if (!s->had_nat)
    o->client_nat = nullptr;
  o->ifconfig_local = s->ifconfig_local;
  o->ifconfig_remote_netmask = s->ifconfig_remote_netmask;
  o->ifconfig_ipv6_local = s->ifconfig_ipv6_local;
  o->ifconfig_ipv6_remote = s->ifconfig_ipv6_remote;
  o->ifconfig_ipv6_netbits = s->ifconfig_ipv6_netbits;
  o->topology = s->topology;
  o->route_default_gateway = s->route_default_gateway;
}

void pull_state_free(option_set* o) {
  if (o->saved_pull_state == g_saved_pull.get()) g_saved_pull.reset();
  o->saved_pull_state = nullptr;
}

// ---- messages -----------------------------------------------------------------------------

int process_incoming_push_msg(tunnel_context* c, const char* text, bool honor_received_options,
                              option_class permission_mask, option_class* option_types_found) {
  // Both sides share this function: a PUSH_REQUEST is answered here, while a PUSH_REPLY is parsed
  // into the options and its result code tells incoming_push_message what to do next.
  instance_state& c2 = c->c2;
  if (text_starts(text, "PUSH_REQUEST")) {
    const int status = c2.tls_multi ? auth_status_check(c2.tls_multi, 0) : AUTH_SUCCEEDED;
    if (status == AUTH_FAILED || c2.client_auth_state == 2) {
      send_auth_failed(c, c2.tls_multi ? c2.tls_multi->client_reason.c_str() : nullptr);
      return PUSH_MSG_AUTH_FAILURE;
    }
    if (c2.connect_pending || c2.client_auth_state != 0) {
      c2.push_request_deferred = true;
      return PUSH_MSG_REQUEST_DEFERRED;
    }
    if (now < c2.sent_push_reply_expiry) return PUSH_MSG_ALREADY_REPLIED;
    if (!send_push_reply(c)) return PUSH_MSG_ERROR;
    // Set after a successful reply, so a failed one can be tried again at the next request, while
    // repeats within 30 seconds get no second reply.
    c2.sent_push_reply_expiry = now + PUSH_REPLY_REPEAT_IGNORE;
    return PUSH_MSG_REQUEST;
  }
  if (!honor_received_options || !text_starts(text, "PUSH_REPLY")) return PUSH_MSG_ERROR;
  const char* rest = text + 10;
  if (*rest == '\0') return PUSH_MSG_REPLY;   // an empty reply: nothing to apply
  if (*rest != ',') return PUSH_MSG_ERROR;
  ++rest;
  // One digest runs over the parts of a reply: it starts with the first and stays open while
  // push-continuation 2 announces more.
  if (!c2.pulled_options_digest_started) {
    md5_state_init(&c2.pulled_options_state);
    c2.pulled_options_digest_started = true;
  }
  // Done once per instance; restoring again before a continuation would throw away what the
  // earlier part has just set.
  if (!c2.pre_pull_restore_done) {
    pull_state_restore(&c->options);
    c2.pre_pull_restore_done = true;
  }
  // Cleared before parsing because the part itself may set it; a leftover 2 would make a last part
  // without a marker look unfinished.
  c->options.push_continuation = 0;
  if (!load_pushed_options(&c->options, rest, permission_mask, option_types_found, c2.es ? c2.es : c->es))
    return PUSH_MSG_ERROR;
  // The extra byte is the terminating zero, so the place where a part ends counts: "ab" then "c"
  // differs from "a" then "bc".
  md5_state_update(&c2.pulled_options_state, rest, std::strlen(rest) + 1);
  switch (c->options.push_continuation) {
    case 0:
    case 1:
      md5_state_final(&c2.pulled_options_state, &c2.pulled_options_digest);
      c2.pulled_options_digest_started = false;
      return PUSH_MSG_REPLY;
    case 2:
      return PUSH_MSG_CONTINUATION;
    default:
      return PUSH_MSG_ERROR;
  }
}

void incoming_push_message(tunnel_context* c, const char* text) {
  option_class found = 0;
  msg(D_PUSH, "PUSH: Received control message: '%s'", push_log_mask(text).c_str());
  const int status = process_incoming_push_msg(c, text, c->options.pull, pull_permission_mask(c), &found);
  if (status == PUSH_MSG_ERROR) {
    msg(D_PUSH_ERRORS, "WARNING: Received bad push/pull message: %s", push_log_mask(text).c_str());
  } else if (status == PUSH_MSG_REPLY || status == PUSH_MSG_CONTINUATION) {
    // Classes add up over the parts, so do_up sees what the whole reply changed and not just its
    // last part.
    c->options.pushed_classes |= found;
    if (status == PUSH_MSG_REPLY) do_up(c, true, c->options.pushed_classes);
    periodic_timer_clear(&c->c2.push_request_interval);
  }
}

void receive_auth_failed(tunnel_context* c, const char* text) {
  msg(0, "AUTH: Received control message: %s", text);
  if (c->options.profile_list) c->options.profile_list->no_advance = true;
  if (!c->options.pull) return;
  // The auth_retry setting decides: 0 ends the run, 1 purges the credentials and restarts, 2
  // restarts without purging them.
  switch (options_program_settings().auth_retry) {
    case 0:
      register_signal(c->sig, SIGNAL_TERM, "auth-failure");
      break;
    case 1:
      purge_auth(false);
      register_signal(c->sig, SIGNAL_USR1, "auth-failure");
      break;
    case 2:
      register_signal(c->sig, SIGNAL_USR1, "auth-failure");
      break;
    default:
      KELMAR_ASSERT(false);
  }
  if (mgmt_peek()) {
    // "AUTH_FAILED," has 12 characters, so the reason starts at offset 12; an empty one is
    // reported as null.
    const char* reason = (std::strncmp(text, "AUTH_FAILED,", 12) == 0 && text[12]) ? text + 12 : nullptr;
    mgmt_auth_failure("Auth", reason);
  } else if (std::strncmp(text, "AUTH_FAILED,CRV1:", 17) == 0) {
    // The server asks a question: the next connection answers it.
    store_dynamic_challenge(text + 12);
  }
}

void server_pushed_signal(tunnel_context* c, const char* text, bool restart, int prefix_len) {
  if (!c->options.pull) return;
  const char* p = text + prefix_len;
  // For "RESTART,[P]" with a prefix_len of 7, p is at the comma and parm becomes "[P]". Without
  // text after the comma parm is empty, and the password is purged.
  const char* parm = (*p == ',' && p[1]) ? p + 1 : "";
  if (!keeps_password(parm)) purge_auth(true);
  if (restart) {
    msg(D_LINK_ERRORS, "Connection reset command was pushed by server ('%s')", parm);
    register_signal(c->sig, SIGNAL_USR1, "server-pushed-connection-reset");
  } else {
    msg(D_LINK_ERRORS, "Halt command was pushed by server ('%s')", parm);
    register_signal(c->sig, SIGNAL_TERM, "server-pushed-halt");
  }
  if (mgmt_peek()) mgmt_notify_generic("info", c->sig->text, parm);
}

void push_request_start(tunnel_context* c) {
  update_time();
  periodic_timer_init(&c->c2.push_request_interval, 1, now);
  c->c2.n_sent_push_requests = 0;
  forward_reset_coarse_timers(c);
}

bool send_push_request(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const int max_push_requests = c->options.handshake_window / PUSH_REQUEST_PERIOD;
  if (++c2.n_sent_push_requests <= max_push_requests) {
    periodic_timer_set_period(&c2.push_request_interval, PUSH_REQUEST_PERIOD);
    return forward_send_control_message(c, "PUSH_REQUEST", D_PUSH_SEND);
  }
  msg(D_LINK_ERRORS, "No reply from server after sending %d push requests", max_push_requests);
  register_signal(c->sig, SIGNAL_USR1, "no-push-reply");
  return false;
}

bool send_push_reply(tunnel_context* c) {
  push_addrs a;
  const instance_state& c2 = c->c2;
  a.ipv4 = c2.push_ifconfig_defined;
  a.local = c2.push_ifconfig_local;
  a.remote_netmask = c2.push_ifconfig_remote_netmask;
  a.local_alias = c2.push_ifconfig_local_alias;
  a.ipv6 = c2.push_ifconfig_ipv6_defined;
  a.local6 = c2.push_ifconfig_ipv6_local;
  a.remote6 = c2.push_ifconfig_ipv6_remote;
  a.netbits6 = c2.push_ifconfig_ipv6_netbits;
  std::vector<std::string> parts;
  if (!push_reply_build(c->options.push_entries, a, &parts)) return false;
  for (const std::string& p : parts)
    if (!forward_send_control_message(c, p.c_str(), D_PUSH_SEND)) return false;
  return true;
}

void send_auth_failed(tunnel_context* c, const char* client_reason) {
  forward_schedule_exit(c, c->options.exit_delay_seconds, SIGNAL_TERM);
  std::string text = "AUTH_FAILED";
  if (client_reason && *client_reason) {
    text += ",";
    text += client_reason;
    if (text.size() > PUSH_BUNDLE_SIZE - 1) text.resize(PUSH_BUNDLE_SIZE - 1);
  }
  (void)forward_send_control_message(c, text.c_str(), D_PUSH_SEND);
}

void send_restart(tunnel_context* c, const char* text) {
  forward_schedule_exit(c, c->options.exit_delay_seconds, SIGNAL_TERM);
  (void)forward_send_control_message(c, text && *text ? text : "RESTART", D_PUSH_SEND);
}

// Compares by exact network and mask, so a pushed route that merely lies inside an iroute stays
// enabled.
void remove_iroutes_from_push_route_list(option_set* o) {
  if (!o->iroutes) return;
  arena tmp = arena_new();
  for (push_entry* e = o->push_entries.head; e; e = e->next) {
    const char* p[OPT_MAX_PARMS + 1] = {};
    // Reset first, so that the result follows the current iroutes and not an earlier call.
    e->enable = true;
    const int n = split_option_line(e->option, p, OPT_MAX_PARMS, "[PUSH_ROUTE_REMOVE]", 1, 0x46000087, &tmp);
    // Handles "route NET" and "route NET MASK"; an entry that also names a gateway or metric has
    // more words and is still pushed.
    if (n < 2 || std::strcmp(p[0], "route") != 0 || n > 3) continue;
    in_addr net_a, mask_a;
    if (inet_pton(AF_INET, p[1], &net_a) != 1) continue;
    std::uint32_t mask = 0xFFFFFFFFu;
    if (n == 3) {
      if (inet_pton(AF_INET, p[2], &mask_a) != 1) continue;
      mask = ntohl(mask_a.s_addr);
    }
    const std::uint32_t net = ntohl(net_a.s_addr);
    for (const iroute* ir = o->iroutes; ir; ir = ir->next) {
      const int bits = ir->netbits < 0 ? 32 : ir->netbits;
      // 24 bits give ~((1u << 8) - 1) = 0xFFFFFF00. Zero is handled apart because shifting a
      // 32-bit value by 32 is undefined.
      const std::uint32_t m = bits >= 32 ? 0xFFFFFFFFu : (bits == 0 ? 0 : ~((1u << (32 - bits)) - 1));
      if (ir->network == net && m == mask) {
        e->enable = false;
        msg(D_PUSH, "REMOVE PUSH ROUTE: '%s'", e->option);
        break;
      }
    }
  }
  arena_free(&tmp);
}

// ---- options import ------------------------------------------------------------------------

void do_deferred_options(tunnel_context* c, option_class found) {
  // Settings that running parts of the instance work with, such as timers, shaper and socket
  // buffers, are handed on here; for classes with just a log line the new values stay in the
  // options.
  option_set& o = c->options;
  instance_state& c2 = c->c2;
  if (found & OPTCLASS_MESSAGES) {
    do_verbosity(c, 1 | 2);
    msg(D_IMPORT, "OPTIONS IMPORT: --verb and/or --mute level changed");
  }
  if (found & OPTCLASS_TIMERS) {
    forward_init_timers(c, true);
    msg(D_IMPORT, "OPTIONS IMPORT: timers and/or timeouts modified");
  }
  if (found & OPTCLASS_EXIT_NOTIFY) {
    // The notification is for datagram transports, so on a stream link a pushed value is set back
    // to zero.
    if (c2.link_socket_info && !proto_is_dgram(c2.link_socket_info->proto) && o.ce.explicit_exit_notification) {
      o.ce.explicit_exit_notification = 0;
      msg(D_IMPORT, "OPTIONS IMPORT: --explicit-exit-notify can only be used with --proto udp");
    } else {
      msg(D_IMPORT, "OPTIONS IMPORT: explicit notify parm(s) modified");
    }
  }
  if (found & OPTCLASS_COMPRESSION) {
    if (c2.lzo.defined) {
      lzo_modify_flags(&c2.lzo, o.lzo);
      msg(D_IMPORT, "OPTIONS IMPORT: LZO parms modified");
    }
  }
  if (found & OPTCLASS_SHAPER) {
    shaper_init(&c2.shaper, o.shaper);
    msg(D_IMPORT, "OPTIONS IMPORT: traffic shaper enabled");
  }
  if (found & OPTCLASS_SOCKBUF) {
    if (c2.link_socket) link_update_buffers(c2.link_socket, o.rcvbuf, o.sndbuf);
    msg(D_IMPORT, "OPTIONS IMPORT: --sndbuf/--rcvbuf options modified");
  }
  if (found & OPTCLASS_SOCKFLAGS) {
    if (c2.link_socket) link_update_flags(c2.link_socket, o.sockflags);
    msg(D_IMPORT, "OPTIONS IMPORT: --socket-flags option modified");
  }
  if (found & OPTCLASS_PERSIST) msg(D_IMPORT, "OPTIONS IMPORT: --persist options modified");
  if (found & OPTCLASS_ADAPTER) msg(D_IMPORT, "OPTIONS IMPORT: --ifconfig/up options modified");
  if (found & OPTCLASS_ROUTES) msg(D_IMPORT, "OPTIONS IMPORT: route options modified");
  if (found & OPTCLASS_ROUTE_EXTRAS) msg(D_IMPORT, "OPTIONS IMPORT: route-related options modified");
  if (found & OPTCLASS_WIN_IP) msg(D_IMPORT, "OPTIONS IMPORT: --ip-win32 and/or --dhcp-option options modified");
  if (found & OPTCLASS_SETENV) msg(D_IMPORT, "OPTIONS IMPORT: environment modified");
  if (found & OPTCLASS_PEER_ID) {
    if (c2.tls_multi && o.peer_id_defined) {
      c2.tls_multi->use_peer_id = true;
      c2.tls_multi->peer_id = static_cast<std::uint32_t>(o.peer_id_value);
    }
    msg(D_IMPORT, "OPTIONS IMPORT: peer-id set");
  }
}

}  // namespace kelmar
