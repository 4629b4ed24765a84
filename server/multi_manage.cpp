// The server's side of the management console.
#include "server/multi_manage.h"
#include "server/multi_info.h"

#include <string>
#include <vector>

#include "control/ssl_verify.h"
#include "core/env_set.h"
#include "core/status.h"
#include "management/manage.h"
#include "server/multi.h"
#include "server/pf.h"
#include "server/schedule.h"
#include "server/status.h"
#include "transport/socket_addr.h"
#include "tunnel/push.h"
#include "windows/route.h"
#include "windows/tun_addr.h"

namespace kelmar {

namespace {

constexpr msg_flags D_MULTI_LOW = 3 | mute_category(24);

env_set* instance_env(client_instance* ci) {
  tunnel_context& c = ci->context;
  return c.c2.es ? c.c2.es : c.es;
}

// Copies the current client id into the record on every use, so callers should reach the record
// through here and not take ci->mgmt directly.
mgmt_client* mgmt_of(client_instance* ci) {
  ci->mgmt.cid = ci->client_id;
  return &ci->mgmt;
}

// Ids are 32 bits wide, while unsigned long may be wider. Without the range test 4294967297 would
// be narrowed to 1 and reach client 1. Halted instances are treated as unknown.
client_instance* by_cid(server_context* s, unsigned long cid) {
  if (cid > 0xFFFFFFFFul) return nullptr;
  auto it = s->client_ids.find(static_cast<std::uint32_t>(cid));
  return it != s->client_ids.end() && !it->second->halted ? it->second : nullptr;
}

// The instance wakes at once: its next timer service sends what was queued for it.
void wake_now(server_context* s, client_instance* ci) {
  // The entry is taken out before it is added again with the current time and no delay, so an
  // instance that was already scheduled does not keep its later wake-up.
  schedule_remove(&s->sched, &ci->wakeup);
  ci->wakeup.owner = ci;
  schedule_add(&s->sched, &ci->wakeup, now, now_usec, 0);
}

// Sends SIGTERM to every live instance the predicate picks; each is closed at once by
// its wake-up (not here: the loop that called the console may be serving it).
template <typename F>
int kill_where(server_context* s, F&& pick) {
  int n = 0;
  addr_table_walk(&s->instance_list, 0, s->instance_list.buckets.size(), [&](const packet_addr&, void* v) {
    auto* ci = static_cast<client_instance*>(v);
    // Skipping halted instances keeps a closing client from being signalled again and from being
    // counted in the result.
    if (ci->halted || !pick(ci)) return false;
    register_signal(&ci->sig, SIGNAL_TERM, "management");
    wake_now(s, ci);
    ++n;
    return false;
  });
  return n;
}

// ---- the hooks -----------------------------------------------------------------------------

void hook_status(void* arg, int version, void (*emit)(void* out, const char* line), void* out) {
  auto* s = static_cast<server_context*>(arg);
  // Version 0 stands for the version configured for the status file.
  if (version == 0) version = s->top->options.status_file_version;
  if (status_sink* sink = report_open(nullptr, 0, -1, emit, out, SINK_WRITE)) {
    print_client_list(s, sink, version);
    (void)report_close(sink);
  }
}

// Several clients may share a common name; every live one is signalled, and the result is their
// number.
int hook_kill_by_cn(void* arg, const char* cn) {
  return kill_where(static_cast<server_context*>(arg), [&](client_instance* ci) { return ci->common_name == cn; });
}

int hook_kill_by_addr(void* arg, std::uint32_t addr, int port) {
  packet_addr want;
  // An address that cannot be converted matches nobody, so the answer is 0. The comparison is with
  // the real address of the instance, not with the addresses learned for it.
  if (!paddr_from_sockaddr(&want, addr_from_ipv4(addr, port), true)) return 0;
  return kill_where(static_cast<server_context*>(arg), [&](client_instance* ci) { return paddr_equal(ci->real, want); });
}

int hook_n_clients(void* arg) { return static_cast<server_context*>(arg)->n_clients; }

bool hook_client_kill(void* arg, unsigned long cid, const char* message) {
  auto* s = static_cast<server_context*>(arg);
  client_instance* ci = by_cid(s, cid);
  if (!ci) return false;
  // The prefix is set around the call so that messages logged meanwhile name this client, and it
  // is cleared before returning so that later messages do not.
  set_instance_prefix(ci->msg_prefix.c_str());
  // Unlike the two kill hooks above, this registers no signal on the instance; it queues a restart
  // message, by default "RESTART", and wakes the client to send it.
  send_restart(&ci->context, message ? message : "RESTART");
  set_instance_prefix(nullptr);
  wake_now(s, ci);
  return true;
}

bool hook_client_auth(void* arg, unsigned long cid, unsigned kid, bool allow, const char* reason,
                      const char* client_reason, const std::vector<std::string>* lines) {
  auto* s = static_cast<server_context*>(arg);
  client_instance* ci = by_cid(s, cid);
  // The verdict is for one key, kid, of the client. An unknown client or a refusal by
  // tls_authenticate_key returns false before any state of the instance changes.
  if (!ci || !tls_authenticate_key(ci->context.c2.tls_multi, kid, allow, client_reason)) return false;
  if (allow) {
    // Option lines matter only while the client is still connecting. When a renegotiation is
    // allowed, new lines are ignored and the stored ones stay.
    if (!ci->connection_established) {
      ci->client_auth_config = lines ? *lines : std::vector<std::string>{};
      // Keeps "no lines given" apart from "an empty list": null gives false, an empty vector gives
      // true, and multi_mgmt_apply_auth_config then returns true without loading anything.
      ci->have_client_auth_config = lines != nullptr;
    }
  } else {
    set_instance_prefix(ci->msg_prefix.c_str());
    // The reason is for the log alone; client_reason is the text passed on towards the client.
    if (reason) msg(D_MULTI_LOW, "MULTI: connection rejected: %s, CLI:%s", reason, client_reason ? client_reason : "[NULL]");
    if (ci->connection_established) {
      send_auth_failed(&ci->context, client_reason);   // a renegotiation was refused
      wake_now(s, ci);
    }
    set_instance_prefix(nullptr);
  }
  return true;
}

bool hook_client_pf(void* arg, unsigned long cid, const std::vector<std::string>& lines) {
  client_instance* ci = by_cid(static_cast<server_context*>(arg), cid);
  return ci && pf_load_text(&ci->pf, lines);
}

// An unknown client and one without TLS state both give an empty string.
std::string hook_peer_info(void* arg, unsigned long cid) {
  client_instance* ci = by_cid(static_cast<server_context*>(arg), cid);
  const tls_peer* p = ci ? ci->context.c2.tls_multi : nullptr;
  return p ? p->peer_info : std::string();
}

}  // namespace

void multi_mgmt_install(server_context* s) {
  if (!mgmt_peek()) return;
  mgmt_hooks h;
  h.arg = s;
  h.status = hook_status;
  h.info = multi_info_hook;
  h.kill_by_cn = hook_kill_by_cn;
  h.kill_by_addr = hook_kill_by_addr;
  h.n_clients = hook_n_clients;
  h.client_kill = hook_client_kill;
  h.show_net = [](void*, int level) {
    route_table_print(static_cast<msg_flags>(level));
    adapters_print(static_cast<msg_flags>(level));
  };
  if (mgmt_client_auth_enabled()) h.client_auth = hook_client_auth;
  if (mgmt_client_pf_enabled()) h.client_pf = hook_client_pf;
  h.peer_info = hook_peer_info;
  mgmt_set_hooks(h);
}

void multi_mgmt_uninstall(server_context*) {
  if (mgmt_peek()) mgmt_clear_hooks();
}

// Needs the TLS state of the client to exist already; called earlier, it returns without attaching
// anything.
void multi_mgmt_attach(client_instance* ci) {
  tls_peer* p = ci->context.c2.tls_multi;
  if (!p || !mgmt_peek()) return;
  // The argument handed back is taken to be the child tunnel context, from which
  // multi_mgmt_client_connect finds the instance through c2.server_instance.
  p->opt.mgmt_client_connect = [](void* arg, unsigned kid, bool reauth, env_set* es) {
    multi_mgmt_client_connect(static_cast<tunnel_context*>(arg), kid, reauth, es);
  };
}

// The result tells whether the console supplied a configuration, not whether any option was
// loaded. The lines are kept, so a second call would load them again.
bool multi_mgmt_apply_auth_config(client_instance* ci, option_class* found, env_set* es) {
  if (!ci->have_client_auth_config) return false;
  for (const std::string& l : ci->client_auth_config)
    load_option_text(&ci->context.options, l.c_str(), OPT_LEVEL_NONFATAL, OPTCLASS_CLIENT_SPECIFIC_MASK, found, es);
  return true;
}

void multi_mgmt_established(client_instance* ci) {
  if (mgmt_peek()) mgmt_client_established(mgmt_of(ci), instance_env(ci));
}

void multi_mgmt_disconnect(client_instance* ci) {
  if (mgmt_peek()) mgmt_client_disconnect(mgmt_of(ci), instance_env(ci));
}

void multi_mgmt_address(client_instance* ci, const packet_addr& a, bool primary) {
  if (mgmt_peek()) mgmt_client_address(mgmt_of(ci), paddr_print(&a, 0).c_str(), primary);
}

void multi_mgmt_per_second(server_context* s) {
  const management* m = mgmt_peek();
  // An interval of zero or less turns the reports off, and without a connected console the walk
  // over all instances is spared.
  if (!m || m->bytecount_interval <= 0 || !mgmt_connected()) return;
  addr_table_walk(&s->instance_list, 0, s->instance_list.buckets.size(), [&](const packet_addr&, void* v) {
    auto* ci = static_cast<client_instance*>(v);
    // Clients still connecting are left out until connection_established is set.
    if (!ci->halted && ci->connection_established)
      mgmt_bytecount_client(mgmt_of(ci), ci->context.c2.link_read_bytes, ci->context.c2.link_write_bytes);
    return false;
  });
}

void multi_mgmt_client_connect(tunnel_context* child, unsigned kid, bool reauth, const env_set* es) {
  auto* ci = static_cast<client_instance*>(child->c2.server_instance);
  // A context without a server instance is ignored.
  if (ci && mgmt_peek()) mgmt_client_connect(mgmt_of(ci), kid, reauth, es);
}

}  // namespace kelmar
