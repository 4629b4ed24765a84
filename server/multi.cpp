// Client instances, routing and the client-connect sequence.

#include "server/multi.h"
#include "core/run_counters.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "core/misc.h"
#include "host/host.h"
#include "server/multi_hooks.h"
#include "server/multi_manage.h"
#include "server/status.h"
#include "tunnel/forward.h"
#include "tunnel/info.h"
#include "tunnel/init.h"
#include "tunnel/push.h"
#include "windows/tun.h"

namespace kelmar {

namespace {

constexpr msg_flags D_MULTI_LOW = 3 | mute_category(24);
constexpr msg_flags D_MULTI_MEDIUM = 4 | mute_category(24);
constexpr msg_flags D_MULTI_ERRORS = msg_nonfatal | 1 | mute_category(24);
constexpr msg_flags D_MULTI_DROPPED = 4 | mute_category(24);
constexpr msg_flags D_PF_DROPPED = 4 | mute_category(39);
constexpr msg_flags D_PF_DROPPED_BCAST = 7 | mute_category(39);
constexpr msg_flags D_IMPORT_ERRORS = 1 | mute_category(34);

// Gives the address in host byte order, with the first octet in the top byte. Null or malformed
// text gives 0, which the callers treat as no address set.
std::uint32_t parse_dotted(const char* s) {
  in_addr a;
  if (!s || inet_pton(AF_INET, s, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// Builds a hash seed from the low bytes of four rand() calls; after each shift the low byte is
// zero, so the XOR just fills it in.
std::uint32_t random_u32() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) ^ static_cast<std::uint32_t>(host::get().sys->rand() & 0xFF);
  return v;
}

// A null instance or an empty prefix clears the log prefix, so later messages are not credited to
// the previous client.
void set_prefix(const client_instance* ci) { set_instance_prefix(ci && !ci->msg_prefix.empty() ? ci->msg_prefix.c_str() : nullptr); }

// Before the common name is known the prefix is the bare address; afterwards it is name, slash,
// address. client_connect_sequence calls this again for that reason.
void update_prefix(client_instance* ci) {
  std::string p;
  if (!ci->common_name.empty()) p = ci->common_name + "/";
  p += paddr_print(&ci->real, 0);
  ci->msg_prefix = p;
  set_prefix(ci);
}

// Undoes the two counts that learn_address took. The table entry is the caller's business: it
// either returns true from the table walk or overwrites the entry.
void route_release(learned_route* r) {
  --r->instance->n_routes;
  --r->instance->refcount;
  delete r;
}

void unschedule(server_context* s, client_instance* ci) {
  schedule_remove(&s->sched, &ci->wakeup);
  // process_timeout uses this pointer without looking at the schedule again, so it must not
  // outlive the entry.
  if (s->earliest_wakeup == ci) s->earliest_wakeup = nullptr;
}

// Wake-up after the instance's timer service; small moves keep the place.
void schedule_instance(server_context* s, client_instance* ci) {
  const time_value& tv = ci->context.c2.timeval;
  // The service delay is relative and the schedule wants absolute time. With now_usec 700000 and a
  // delay of 500000 the sum is 1200000, which carries into one more second and 200000
  // microseconds.
  std::int64_t sec = now + tv.sec, usec = now_usec + tv.usec;
  if (usec >= 1000000) {
    sec += usec / 1000000;
    usec %= 1000000;
  }
  // The slack is about an eighth of the delay, so an almost unchanged wake-up need not be moved. A
  // delay of 10 s allows 1310720 microseconds, roughly 1.3 s; from 600 s upwards it is fixed at
  // 120 s.
  const std::int64_t tolerance =
      tv.sec <= 0 ? tv.usec / 8 : (tv.sec >= 600 ? 120000000 : std::int64_t{tv.sec} * 131072);
  ci->wakeup.owner = ci;
  schedule_add(&s->sched, &ci->wakeup, sec, usec, tolerance);
}

// Builds the child context from the top one: shared socket, adapter, buffers and TLS
// library context; own options, TLS state and keys.
bool child_context_init(server_context* s, client_instance* ci) {
  tunnel_context* top = s->top;
  tunnel_context& c = ci->context;
  option_set_copy(&c.options, top->options);
  c.mode = s->tcp ? mode_child_tcp : mode_child_udp;
  c.first_time = false;
  c.sig = &ci->sig;
  c.es = top->es;
  c.c1.spec = top->c1.spec;
  c.c1.tls_ctx = top->c1.tls_ctx;
  if (key_context_pair_defined(top->c1.tls_auth_key)) {
    key_context_copy(&c.c1.tls_auth_key.encrypt, top->c1.tls_auth_key.encrypt);
    key_context_copy(&c.c1.tls_auth_key.decrypt, top->c1.tls_auth_key.decrypt);
  }
  c.c1.tuntap = top->c1.tuntap;
  c.c1.tuntap_owned = false;
  if (s->tcp) {
    c.c2.accept_from = top->c2.link_socket;
  } else {
    c.c2.link_socket = top->c2.link_socket;
    c.c2.link_socket_owned = false;
    c.c2.buffers = top->c2.buffers;
    c.c2.buffers_owned = false;
    c.c2.event_set = top->c2.event_set;
    c.c2.event_set_owned = false;
    ci->info = top->c2.link_socket->info;
    ci->lsa = link_endpoints{};
    ci->lsa.local = top->c1.lsa.local;
    ci->info.lsa = &ci->lsa;
    ci->info.established = false;
    c.c2.link_socket_info = &ci->info;
  }
  if (top->plugins) {
    c.plugins = plugin_list_inherit(top->plugins);
    c.plugins_owned = true;
    ci->info.plugins = c.plugins;
  }
  init_instance(&c, top->c2.es ? top->c2.es : top->es, CC_NO_CLOSE);
  ci->did_open_context = true;
  c.c2.server_instance = ci;
  multi_mgmt_attach(ci);
  return !ci->sig.signal;
}

void child_context_close(client_instance* ci) {
  tunnel_context& c = ci->context;
  // What the child borrowed from the top context stays with it.
  c.c1.tls_ctx = nullptr;
  c.c1.tuntap = nullptr;
  c.c1.tuntap_owned = false;
  // A pointer still set after these three lines belongs to the child and is left for
  // teardown_instance to deal with; a TCP child can have its own here.
  if (!c.c2.link_socket_owned) c.c2.link_socket = nullptr;
  if (!c.c2.buffers_owned) c.c2.buffers = nullptr;
  if (!c.c2.event_set_owned) c.c2.event_set = nullptr;
  // Teardown runs with a signal recorded in any case; SIGNAL_TERM is used when the server closed
  // the client without one.
  if (!ci->sig.signal) ci->sig.signal = SIGNAL_TERM;
  teardown_instance(&c);
  // Keys and options go last, after teardown_instance has finished with the context that uses
  // them.
  key_context_pair_free(&c.c1.tls_auth_key);
  option_set_uninit(&c.options);
}

// ---- address selection and the client-connect sequence ---------------------------------------

void select_virtual_addrs(server_context* s, client_instance* ci) {
  // Runs before the connect hooks and again when a hook or the console has changed the options, so
  // it has to cope with the results of an earlier run. A fixed address has priority over the pool.
  tunnel_context& c = ci->context;
  const option_set& o = c.options;
  instance_state& c2 = c.c2;
  if (o.push_ifconfig_defined) {
    // An earlier run may have leased a pool address before a later option set a fixed one; the
    // lease goes back so that it is not held unused.
    if (ci->pool_handle >= 0) {
      pool_release(s->pool, ci->pool_handle, true, now);
      ci->pool_handle = -1;
    }
    c2.push_ifconfig_defined = true;
    c2.push_ifconfig_local = o.push_ifconfig_local;
    c2.push_ifconfig_remote_netmask = o.push_ifconfig_remote_netmask;
    c2.push_ifconfig_local_alias = o.push_ifconfig_local_alias;
    if (s->adapter_ipv6 && s->pool && s->pool->ipv6 && !o.push_ifconfig_ipv6_defined)
      msg(D_MULTI_ERRORS,
          "MULTI_sva: WARNING: if --ifconfig-push is used for IPv4, automatic IPv6 assignment from "
          "--ifconfig-ipv6-pool does not work.  Use --ifconfig-ipv6-push for IPv6 then.");
  } else if (s->pool && ci->pool_handle < 0) {
    // The handle test above lets a repeated run keep the lease it already has instead of taking a
    // second one.
    std::uint32_t local = 0, remote = 0;
    ipv6_addr v6;
    // With duplicate names allowed, a name no longer identifies one client, so the pool is asked
    // without it.
    const char* cn = o.duplicate_cn || ci->common_name.empty() ? nullptr : ci->common_name.c_str();
    ci->pool_handle = pool_acquire(s->pool, &local, &remote, &v6, cn, now);
    if (ci->pool_handle >= 0) {
      msg(1, "MULTI_sva: pool returned IPv4=%s, IPv6=%s", ipv4_text(remote).c_str(),
          s->pool->ipv6 ? ipv6_text(v6).c_str() : "(Not enabled)");
      // The pool names the two ends from the server's side: its remote address is the client's
      // own, hence the crossing into the local field.
      c2.push_ifconfig_local = remote;
      // What goes into this field depends on the mode: a real netmask for tap and for tun with
      // topology 3, the server's own address for topology 2, and otherwise the pool's local end of
      // the pair.
      std::uint32_t netmask = 0;
      if (s->dev_type == ADAPTER_DEV_TAP || (s->dev_type == ADAPTER_DEV_TUN && o.topology == 3))
        netmask = o.ifconfig_pool_netmask ? o.ifconfig_pool_netmask : s->adapter_netmask;
      else if (o.topology == 2)
        netmask = s->adapter_local;
      else
        netmask = local;
      // Without a value for the second field the IPv4 push stays undefined, and the connect
      // sequence then learns no IPv4 host route for this client.
      if (netmask) {
        c2.push_ifconfig_defined = true;
        c2.push_ifconfig_remote_netmask = netmask;
      } else {
        msg(D_MULTI_ERRORS, "MULTI: no --ifconfig-pool netmask parameter is available to push to %s",
            ci->msg_prefix.c_str());
      }
      if (s->pool->ipv6) {
        c2.push_ifconfig_ipv6_defined = true;
        c2.push_ifconfig_ipv6_local = v6;
        c2.push_ifconfig_ipv6_remote = s->adapter_local_ipv6;
        c2.push_ifconfig_ipv6_netbits = o.ifconfig_ipv6_pool_netbits;
      }
    } else {
      msg(D_MULTI_ERRORS, "MULTI: no free --ifconfig-pool addresses are available");
    }
  }
  // This comes after the pool branch on purpose: a fixed IPv6 address overwrites the one the pool
  // has just given.
  if (s->adapter_ipv6 && o.push_ifconfig_ipv6_defined) {
    c2.push_ifconfig_ipv6_defined = true;
    c2.push_ifconfig_ipv6_local = o.push_ifconfig_ipv6_local;
    c2.push_ifconfig_ipv6_netbits = o.push_ifconfig_ipv6_netbits;
    c2.push_ifconfig_ipv6_remote = o.push_ifconfig_ipv6_remote;
    msg(1, "MULTI_sva: push_ifconfig_ipv6 %s/%d", ipv6_text(o.push_ifconfig_ipv6_local).c_str(),
        o.push_ifconfig_ipv6_netbits);
  }
  // The scripts and plugins read the result from the environment, so it is exported on every run.
  // The second value is named as a netmask or as a peer address, following the mode.
  env_set* es = c2.es ? c2.es : c.es;
  if (es && c2.push_ifconfig_defined) {
    env_set_set(es, "ifconfig_pool_remote_ip", ipv4_text(c2.push_ifconfig_local).c_str());
    if (s->dev_type == ADAPTER_DEV_TAP || o.topology == 3)
      env_set_set(es, "ifconfig_pool_netmask", ipv4_text(c2.push_ifconfig_remote_netmask).c_str());
    else
      env_set_set(es, "ifconfig_pool_local_ip", ipv4_text(c2.push_ifconfig_remote_netmask).c_str());
  }
}

void close_duplicates(server_context* s, client_instance* ci) {
  // Clients without a name would all match one another, so they are left alone.
  if (ci->common_name.empty()) return;
  // The matches are collected first and closed afterwards, because instance_close removes entries
  // from the very table being walked.
  std::vector<client_instance*> dups;
  addr_table_walk(&s->instance_list, 0, s->instance_list.buckets.size(), [&](const packet_addr&, void* v) {
    auto* other = static_cast<client_instance*>(v);
    if (other != ci && !other->halted && other->common_name == ci->common_name) dups.push_back(other);
    return false;
  });
  for (client_instance* d : dups) instance_close(s, d, false);
  // Each instance_close switches the log prefix to the closed client and then clears it, so the
  // new client's prefix has to be put back.
  set_prefix(ci);
  if (!dups.empty())
    msg(D_MULTI_LOW,
        "MULTI: new connection by client '%s' will cause previous active sessions by this client to be dropped.  "
        "Remember to use the --duplicate-cn option if you want multiple clients using the same certificate or "
        "username to concurrently connect.",
        ci->common_name.c_str());
}

void add_iroutes(server_context* s, client_instance* ci) {
  // Set before the first prefix is counted; it tells instance_close to take the same prefixes out
  // of the tracker again.
  ci->did_iroutes = true;
  for (const iroute* ir = ci->context.options.iroutes; ir; ir = ir->next) {
    if (ir->netbits >= 0)
      msg(D_MULTI_LOW, "MULTI: internal route %s/%d -> %s", ipv4_text(ir->network).c_str(), ir->netbits,
          ci->msg_prefix.c_str());
    else
      msg(D_MULTI_LOW, "MULTI: internal route %s -> %s", ipv4_text(ir->network).c_str(), ci->msg_prefix.c_str());
    // Negative netbits stand for a single host and are counted as 32. instance_close uses the same
    // rule, so each add is matched by one delete.
    prefix_tracker_add(&s->tracker, ir->netbits >= 0 ? ir->netbits : 32);
    learn_ipv4(s, ci, ir->network, ir->netbits, false);
  }
  for (const iroute_ipv6* ir = ci->context.options.iroutes_ipv6; ir; ir = ir->next) {
    msg(D_MULTI_LOW, "MULTI: internal route %s/%d -> %s", ipv6_text(ir->network).c_str(), static_cast<int>(ir->netbits),
        ci->msg_prefix.c_str());
    prefix_tracker_add(&s->tracker, static_cast<int>(ir->netbits));
    ipv6_addr net;
    std::memcpy(net.b, ir->network, 16);
    // The tracker entry above is what makes lookup_by_virtual try this prefix length, and the
    // route learned here is what it then finds.
    learn_ipv6(s, ci, net, static_cast<int>(ir->netbits), false);
  }
}

void client_connect_sequence(server_context* s, client_instance* ci) {
  tunnel_context& c = ci->context;
  instance_state& c2 = c.c2;
  option_class found = 0;
  bool failed = false;
  const verify_session& vs = tls_active_verify(c2.tls_multi);
  (void)lock_common_name(&c2.tls_multi->locked, vs);
  ci->common_name = vs.common_name;
  update_prefix(ci);
  if (!c.options.duplicate_cn) close_duplicates(s, ci);

  const option_set& o = c.options;
  env_set* es = c2.es ? c2.es : c.es;
  if (o.client_config_dir) {
    arena a = arena_new();
    const char* path = client_config_path(o.client_config_dir, ci->common_name, &a);
    if (!path || !host::get().sys->access(path, 0)) path = gen_path(o.client_config_dir, "DEFAULT", &a);
    if (host::get().sys->access(path, 0))
      load_client_option_file(&c.options, path, OPT_LEVEL_NONFATAL, OPTCLASS_CLIENT_SPECIFIC_MASK, &found, es);
    arena_free(&a);
  }
  select_virtual_addrs(s, ci);
  if (es) {
    env_set_set(es, "common_name", ci->common_name.c_str());
    env_set_set(es, "time_unix", std::to_string(ci->created).c_str());
  }
  int hooks_succeeded = 0;
  multi_client_connect_hooks(s, ci, &found, &hooks_succeeded, &failed, select_virtual_addrs);
  if (!failed && multi_mgmt_apply_auth_config(ci, &found, es)) select_virtual_addrs(s, ci);
  if (c.options.client_disabled) {
    msg(D_MULTI_ERRORS, "MULTI: client has been rejected due to 'disable' directive");
    failed = true;
  }
  if (!failed) {
    if (found) do_deferred_options(&c, found);
    if (!c2.push_ifconfig_defined)
      msg(D_MULTI_ERRORS, "MULTI: no dynamic or static remote --ifconfig address is available for %s",
          ci->msg_prefix.c_str());
    if (c.options.push_ifconfig_constraint_defined && c2.push_ifconfig_defined &&
        (c2.push_ifconfig_local & c.options.push_ifconfig_constraint_netmask) !=
            c.options.push_ifconfig_constraint_network)
      msg(D_MULTI_ERRORS, "MULTI ERROR: primary virtual IP for %s (%s) violates tunnel network/netmask constraint (%s/%s)",
          ci->msg_prefix.c_str(), ipv4_text(c2.push_ifconfig_local).c_str(),
          ipv4_text(c.options.push_ifconfig_constraint_network).c_str(),
          ipv4_text(c.options.push_ifconfig_constraint_netmask).c_str());
    if (s->dev_type == ADAPTER_DEV_TUN) {
      if (c2.push_ifconfig_defined) {
        learn_ipv4(s, ci, c2.push_ifconfig_local, -1, true);
        msg(D_MULTI_LOW, "MULTI: primary virtual IP for %s: %s", ci->msg_prefix.c_str(),
            ipv4_text(c2.push_ifconfig_local).c_str());
      }
      if (c2.push_ifconfig_ipv6_defined) {
        learn_ipv6(s, ci, c2.push_ifconfig_ipv6_local, -1, true);
        msg(D_MULTI_LOW, "MULTI: primary virtual IPv6 for %s: %s", ci->msg_prefix.c_str(),
            ipv6_text(c2.push_ifconfig_ipv6_local).c_str());
      }
      add_iroutes(s, ci);
      remove_iroutes_from_push_route_list(&c.options);
    } else if (c.options.iroutes || c.options.iroutes_ipv6) {
      msg(D_MULTI_ERRORS, "MULTI: --iroute options rejected for %s -- iroute only works with tun-style tunnels",
          ci->msg_prefix.c_str());
    }
    ci->reporting_addr = c2.push_ifconfig_local;
    c2.client_auth_state = 0;
  } else {
    c2.client_auth_state = hooks_succeeded > 0 ? 3 : 2;
  }
  ci->connection_established = true;
  ++s->n_clients;
  ci->n_clients_delta = -1;
  multi_mgmt_established(ci);
  c2.connect_pending = false;
  // A request that arrived while the sequence was pending is answered now.
  if (c2.client_auth_state == 0 && c2.push_request_deferred) {
    c2.push_request_deferred = false;
    if (send_push_reply(&c)) c2.sent_push_reply_expiry = now + 30;
  }
}

// Asked after each timer service. The primary key must have reached at least S_ACTIVE and
// authentication must have succeeded, not merely be waiting for an answer.
bool connect_due(const client_instance* ci) {
  const tunnel_context& c = ci->context;
  if (ci->connection_established || !c.c2.tls_multi) return false;
  const key_slot& ks = tls_scan_slot(c.c2.tls_multi, 0);
  return ks.state >= S_ACTIVE && ks.authenticated && auth_status_check(c.c2.tls_multi, 0) == AUTH_SUCCEEDED;
}

// ---- queues -----------------------------------------------------------------------------------

void queue_add(server_context* s, client_instance* target, const std::shared_ptr<queued_packet>& pkt) {
  // A TCP client that does not keep up already has packets waiting in its own queue; at the limit,
  // new ones are dropped here so that it cannot fill the shared ring.
  if (s->tcp) {
    if (static_cast<int>(target->tcp_queue.size()) >= s->tcp_queue_limit) {
      msg(D_MULTI_DROPPED, "MULTI: packet dropped due to output saturation (multi_add_mbuf)");
      return;
    }
  }
  // A full ring gives up its oldest slot to make room. A slot whose target instance_close has
  // already cleared goes without a message, as no client loses anything by it.
  if (s->bcast_count == s->bcast.size()) {
    bcast_slot& old = s->bcast[s->bcast_head];
    if (old.target) msg(D_MULTI_DROPPED, "MBUF: mbuf packet dropped");
    old = bcast_slot{};
    s->bcast_head = (s->bcast_head + 1) & (s->bcast.size() - 1);
    --s->bcast_count;
  }
  // The mask works as a modulo because server_init makes the ring size a power of two. With 256
  // slots, head 250 and 10 packets queued, the new one goes to 260 & 255 = 4.
  const std::size_t tail = (s->bcast_head + s->bcast_count) & (s->bcast.size() - 1);
  s->bcast[tail] = bcast_slot{pkt, target};
  ++s->bcast_count;
  if (s->bcast_count > s->bcast_max) s->bcast_max = s->bcast_count;
}

void queue_unicast(server_context* s, client_instance* target, const buffer& b) {
  auto p = std::make_shared<queued_packet>();
  // The bytes are copied because the sender's buffer is reused for the next packet long before the
  // queue is served.
  p->bytes.assign(buf_bptr(b), buf_bptr(b) + buf_len(b));
  p->unicast = true;
  queue_add(s, target, p);
}

// To every other client that the packet filters let through: the sender's and the
// target's name rules for a client's packet, the target's subnet rules for src_addr.
void queue_broadcast(server_context* s, const buffer& b, client_instance* sender, const packet_addr* src_addr) {
  // One copy of the packet is shared by every target slot and is freed when the last slot lets go
  // of it.
  auto p = std::make_shared<queued_packet>();
  p->bytes.assign(buf_bptr(b), buf_bptr(b) + buf_len(b));
  addr_table_walk(&s->instance_list, 0, s->instance_list.buckets.size(), [&](const packet_addr&, void* v) {
    auto* ci = static_cast<client_instance*>(v);
    // The sender does not get its own packet back, and clients that have not finished the connect
    // sequence receive none.
    if (ci == sender || ci->halted || !ci->connection_established) return false;
    if (sender && !pf_c2c_allowed(sender->pf, sender->common_name, ci->pf, ci->common_name))
      msg(D_PF_DROPPED_BCAST, "PF: client[%s] -> client[%s] packet dropped by BCAST packet filter",
          sender->msg_prefix.c_str(), ci->msg_prefix.c_str());
    else if (src_addr && !pf_test_addr(ci->pf, *src_addr))
      msg(D_PF_DROPPED_BCAST, "PF: addr[%s] -> client[%s] packet dropped by BCAST packet filter",
          paddr_print(src_addr, PRINT_SHOW_ARP).c_str(), ci->msg_prefix.c_str());
    else
      queue_add(s, ci, p);
    return false;
  });
}

// Output for either side makes an instance busy. process_post keeps a busy instance pending, and a
// conditional post-step skips its timer service.
bool link_busy(const client_instance* ci) {
  return buf_len(ci->context.c2.to_link) > 0 || buf_len(ci->context.c2.to_tun) > 0;
}

}  // namespace

bool route_valid(const server_context* s, const learned_route* r) {
  // Invalid routes stay in the table until the reaper reaches them, so each lookup has to ask here
  // first. The instance can still be read because a route holds a reference to it.
  if (r->instance->halted) return false;
  // A cached route counts for the tracker generation in which it was learned, so a change of that
  // one number cancels all cached routes without a table walk.
  if ((r->flags & ROUTE_CACHED) && r->cache_generation != s->tracker.cache_generation) return false;
  // With an age_out of 60 and a last use at second 1000, the route is still good at 1060 and
  // invalid from 1061.
  if ((r->flags & ROUTE_AGEABLE) && r->last_reference + s->tracker.age_out < now) return false;
  return true;
}

// ---- life cycle ---------------------------------------------------------------------------------

void server_init(server_context* s, tunnel_context* top, bool tcp) {
  const option_set& o = top->options;
  msg(D_MULTI_LOW, "MULTI: multi_init called, r=%d v=%d", o.real_hash_size, o.virtual_hash_size);
  s->top = top;
  s->tcp = tcp;
  // real_table finds a UDP client by its source address, virtual_table maps tunnel addresses to
  // routes, and instance_list holds each listed client for walking, for which a single bucket is
  // enough.
  addr_table_init(&s->real_table, o.real_hash_size, random_u32());
  addr_table_init(&s->virtual_table, o.virtual_hash_size, random_u32());
  addr_table_init(&s->instance_list, 1, random_u32());
  rate_limit_init(&s->connect_limiter, o.cf_max, o.cf_per);
  // The ring size is rounded up to a power of two for the index masks in queue_add and get_queued:
  // 200 becomes 256, and zero or a negative setting gives one slot.
  std::size_t n = 1;
  while (n < static_cast<std::size_t>(o.n_bcast_buf > 0 ? o.n_bcast_buf : 1)) n <<= 1;
  s->bcast.assign(n, bcast_slot{});
  s->dev_type = adapter_dev_type(o.dev, o.dev_type);
  if (o.ifconfig_pool_defined) {
    const int type = (s->dev_type == ADAPTER_DEV_TUN && o.topology == 1) ? POOL_30NET : POOL_INDIV;
    s->pool = pool_create(type, o.ifconfig_pool_start, o.ifconfig_pool_end, o.duplicate_cn, o.ifconfig_ipv6_pool_defined,
                          o.ifconfig_ipv6_pool_base, o.ifconfig_ipv6_pool_netbits);
    if (o.ifconfig_pool_persist_filename) {
      s->persist = pool_persist_open(o.ifconfig_pool_persist_filename, o.ifconfig_pool_persist_refresh_freq, now);
      // Saved leases are read back before the first client can ask the pool for an address.
      pool_read(s->persist, s->pool, now);
    }
  }
  // A pass covers 1/256 of the table but at least 16 and at most 1024 buckets. A table of 256
  // buckets is thus checked in 16 passes, one of 8192 buckets in 256 passes of 32.
  std::size_t per_pass = static_cast<std::size_t>(o.virtual_hash_size) / 256;
  s->reaper_per_pass = per_pass < 16 ? 16 : (per_pass > 1024 ? 1024 : per_pass);
  // A bridged tap adapter may have no address of its own (--server-bridge): then no
  // virtual address is the server's.
  KELMAR_ASSERT(top->c1.tuntap != nullptr);
  s->adapter_local = parse_dotted(o.ifconfig_local);
  s->local_addr = paddr_ipv4(s->adapter_local, 0);
  const virt_adapter* tt = top->c1.tuntap;
  s->adapter_ipv6 = tt->ipv6 && tt->did_ifconfig_ipv6_setup;
  if (s->adapter_ipv6) std::memcpy(s->adapter_local_ipv6.b, tt->local_ipv6, 16);
  if (s->dev_type == ADAPTER_DEV_TAP || o.topology == 3) s->adapter_netmask = parse_dotted(o.ifconfig_remote_netmask);
  s->max_clients = o.max_clients;
  s->tcp_queue_limit = o.tcp_queue_limit;
  s->enable_c2c = o.enable_c2c;
  if (o.stale_routes_check_interval > 0) {
    msg(M_INFO,
        "Initializing stale route check timer to run every %i seconds and to removing routes with activity timeout "
        "older than %i seconds",
        o.stale_routes_check_interval, o.stale_routes_ageing_time);
    periodic_timer_init(&s->stale_timer, o.stale_routes_check_interval, static_cast<std::int32_t>(now));
    s->stale_ageing = o.stale_routes_ageing_time;
  }
  // A null key pair tells the precheck that no tls-auth key is configured.
  tls_auth_precheck_init(&s->precheck, key_context_pair_defined(top->c1.tls_auth_key) ? &top->c1.tls_auth_key : nullptr,
                         top->c2.frame_tls_auth);
  tls_auth_precheck_frame(&s->precheck, top->c2.frame);
  s->precheck_defined = true;
  s->mbuf_work = alloc_frame_buffer(top->c2.frame, true, 0);
  // Makes the first housekeeping wait until the clock has moved on to another second.
  s->last_second = now;
  // The console is attached last, when the state it reports on is complete; server_destroy
  // detaches it first.
  multi_mgmt_install(s);
}

void server_destroy(server_context* s) {
  multi_mgmt_uninstall(s);
  // As in close_duplicates, the instances are collected before closing because instance_close
  // changes the list.
  std::vector<client_instance*> all;
  addr_table_walk(&s->instance_list, 0, s->instance_list.buckets.size(), [&](const packet_addr&, void* v) {
    all.push_back(static_cast<client_instance*>(v));
    return false;
  });
  for (client_instance* ci : all) instance_close(s, ci, false);
  // The order matters: closing leaves the instances as zombies held by their routes, this walk
  // gives those references back, and the reap that follows can then delete them.
  addr_table_walk(&s->virtual_table, 0, s->virtual_table.buckets.size(), [&](const packet_addr& a, void* v) {
    (void)multi_learn_address_hooks(s, nullptr, "delete", a);
    route_release(static_cast<learned_route*>(v));
    return true;
  });
  server_reap_zombies(s);
  addr_table_free(&s->real_table);
  addr_table_free(&s->virtual_table);
  addr_table_free(&s->instance_list);
  if (s->persist) {
    pool_persist_close(s->persist);
    s->persist = nullptr;
  }
  // The pool must outlive the instances, since instance_close returns their leases to it.
  pool_free(s->pool);
  s->pool = nullptr;
  if (s->precheck_defined) tls_auth_precheck_free(&s->precheck);
  free_buf(&s->mbuf_work);
  set_instance_prefix(nullptr);
}

// A closed instance stays allocated while a route still points to it, because route_valid reads
// its halted flag. It is deleted once the last reference is gone.
void server_reap_zombies(server_context* s) {
  std::vector<client_instance*> keep;
  for (client_instance* ci : s->zombies) {
    if (ci->refcount <= 0)
      delete ci;
    else
      keep.push_back(ci);
  }
  s->zombies.swap(keep);
}

// A UDP client comes with its address; for TCP the argument is null and the address is known only
// after the connection has been accepted during context set-up. Null is returned on failure, with
// the instance already closed.
client_instance* instance_create(server_context* s, const net_addr* real) {
  msg(D_MULTI_MEDIUM, "MULTI: multi_create_instance called");
  auto* ci = new client_instance;
  ci->created = now;
  if (real) {
    (void)paddr_from_sockaddr(&ci->real, *real, true);
    ci->lsa.peer = *real;
    update_prefix(ci);
  }
  if (!child_context_init(s, ci)) {
    instance_close(s, ci, false);
    return nullptr;
  }
  // For UDP, child_context_init has cleared the endpoints, so the peer stored earlier must be
  // written again.
  if (real) ci->lsa.peer = *real;
  ci->context.c2.client_auth_state = 1;
  pf_plugin_hook pf_hook;
  pf_init(&ci->pf, ci->context.options, ci->context.c2.es ? ci->context.c2.es : ci->context.es,
          multi_pf_plugin_hook(ci, &pf_hook));
  // The instance is already open at this point, so a refusal goes through instance_close, whose
  // did_ flags show which steps there are to undo.
  if (s->real_table.n_elements >= s->max_clients) {
    msg(D_MULTI_ERRORS, "MULTI: new incoming connection would exceed maximum number of clients (%d)", s->max_clients);
    instance_close(s, ci, false);
    return nullptr;
  }
  if (!real) {
    // The accepted TCP socket supplies the peer address; without a usable one the instance cannot
    // be listed or named in the log.
    const net_addr& peer = ci->context.c2.link_socket_info->lsa->peer;
    if (!paddr_from_sockaddr(&ci->real, peer, true)) {
      msg(D_MULTI_ERRORS, "MULTI TCP: TCP client address is undefined");
      instance_close(s, ci, false);
      return nullptr;
    }
    update_prefix(ci);
  }
  // No replacement is allowed, so an address that is already listed makes the add fail and the new
  // instance is closed.
  if (!addr_table_add(&s->instance_list, ci->real, ci, false)) {
    msg(D_MULTI_LOW, "MULTI: unable to add real address [%s] to iterator hash table", paddr_print(&ci->real, 0).c_str());
    instance_close(s, ci, false);
    return nullptr;
  }
  ci->did_list = true;
  // Skips ids still in use, which can occur once the counter has wrapped around.
  do {
    ci->client_id = s->client_id_counter++;
  } while (s->client_ids.count(ci->client_id));
  s->client_ids[ci->client_id] = ci;
  ci->did_client_id = true;
  ci->context.c2.connect_pending = true;
  // A signal raised by the first timer service closes the instance at once, so that
  // nothing of it stays in the tables.
  if (!process_post(s, ci, POST_PRE_SELECT | POST_CLOSE_ON_SIGNAL)) {
    msg(D_MULTI_ERRORS, "MULTI: signal occurred during client instance initialization");
    // process_post has already closed the instance; closing it here again would trip the assertion
    // in instance_close.
    return nullptr;
  }
  return ci;
}

void instance_close(server_context* s, client_instance* ci, bool shutdown) {
  KELMAR_ASSERT(!ci->halted);
  set_prefix(ci);
  // From here on route_valid rejects this client's routes and get_queued skips its packets, even
  // though both may still be present.
  ci->halted = true;
  s->n_clients += ci->n_clients_delta;
  // The loops keep bare pointers to instances between steps, and those that name this one are
  // cleared before it can be deleted.
  if (s->pending == ci) s->pending = nullptr;
  if (s->earliest_wakeup == ci) s->earliest_wakeup = nullptr;
  if (s->touched == ci) s->touched = nullptr;
  if (s->mtcp) tcp_forget_instance(s->mtcp, ci);
  // With shutdown set, the tables, the pool and the packet queue are left as they are; the
  // disconnect hooks and the context teardown below run either way.
  if (!shutdown) {
    if (ci->did_real) KELMAR_ASSERT(addr_table_remove(&s->real_table, ci->real));
    if (ci->did_list) KELMAR_ASSERT(addr_table_remove(&s->instance_list, ci->real));
    if (ci->did_client_id) s->client_ids.erase(ci->client_id);
    unschedule(s, ci);
    if (ci->pool_handle >= 0) pool_release(s->pool, ci->pool_handle, false, now);
    ci->pool_handle = -1;
    // Mirrors add_iroutes entry by entry. It has to happen before child_context_close, which
    // releases the options that hold this list.
    if (ci->did_iroutes)
      for (const iroute* ir = ci->context.options.iroutes; ir; ir = ir->next)
        prefix_tracker_del(&s->tracker, ir->netbits >= 0 ? ir->netbits : 32);
    if (ci->did_iroutes)
      for (const iroute_ipv6* ir = ci->context.options.iroutes_ipv6; ir; ir = ir->next)
        prefix_tracker_del(&s->tracker, static_cast<int>(ir->netbits));
    // Slots are emptied in place, which keeps the ring's head and count valid; get_queued passes
    // over slots without a target.
    for (std::size_t i = 0; i < s->bcast.size(); ++i)
      if (s->bcast[i].target == ci) {
        s->bcast[i] = bcast_slot{};
        msg(D_MULTI_MEDIUM, "MBUF: dereferenced queued packet");
      }
  }
  // The client-disconnect script, plugin and management steps run here.
  multi_client_disconnect_hooks(s, ci);
  pf_release(&ci->pf);
  multi_mgmt_disconnect(ci);
  if (ci->did_open_context) child_context_close(ci);
  ci->tcp_queue.clear();
  set_instance_prefix(nullptr);
  // Gives up the instance's own reference. Learned routes keep theirs, so the memory is left to
  // server_reap_zombies.
  --ci->refcount;
  s->zombies.push_back(ci);
}

client_instance* instance_get_udp(server_context* s) {
  tunnel_context* top = s->top;
  packet_addr real;
  if (!paddr_from_sockaddr(&real, top->c2.from, true)) return nullptr;
  // A known source address returns at once. Only a new one goes through the tls-auth check and
  // then the rate limit, so a packet that fails the check neither uses up the connection allowance
  // nor creates any state.
  auto* ci = static_cast<client_instance*>(addr_table_lookup(&s->real_table, real));
  if (ci) return ci;
  if (!tls_auth_precheck(s->precheck, top->c2.buf)) return nullptr;
  if (!rate_limit_allowed(&s->connect_limiter)) {
    arena a = arena_new();
    msg(D_MULTI_ERRORS,
        "MULTI: Connection from %s would exceed new connection frequency limit as controlled by --connect-freq",
        addr_print(top->c2.from, ":", PS_SHOW_PORT, &a));
    arena_free(&a);
    return nullptr;
  }
  // A local copy keeps the peer address fixed while the new instance is being built.
  const net_addr from = top->c2.from;
  ci = instance_create(s, &from);
  if (!ci) return nullptr;
  // The lookup above found no entry for this address, so the add is expected to succeed. did_real
  // then tells instance_close to remove it.
  if (!addr_table_add(&s->real_table, ci->real, ci, false)) KELMAR_ASSERT(false);
  ci->did_real = true;
  return ci;
}

// ---- routing ------------------------------------------------------------------------------------

learned_route* learn_address(server_context* s, client_instance* ci, const packet_addr& a, unsigned flags) {
  // Returns the route that now holds for the address, or null if there is none. A valid route of
  // another client does not block learning: a learnable address moves to the client that asks for
  // it.
  auto* old = static_cast<learned_route*>(addr_table_lookup(&s->virtual_table, a));
  if (old && route_valid(s, old) && old->instance == ci) return old;
  // The server's own address and unlearnable ones get no new route; a valid existing route is
  // still reported, so callers must compare its instance with theirs.
  if (!paddr_learnable(a) || paddr_equal(a, s->local_addr)) return old && route_valid(s, old) ? old : nullptr;
  // The quota counts routes still in the table, including expired ones, until route_release takes
  // them off.
  if (ci->n_routes >= ci->context.options.max_routes_per_client) {
    msg(D_MULTI_LOW, "MULTI ROUTE: route quota (%d) exceeded for %s (see --max-routes-per-client option)",
        ci->context.options.max_routes_per_client, ci->msg_prefix.c_str());
    return nullptr;
  }
  auto* r = new learned_route;
  r->addr = a;
  r->instance = ci;
  r->flags = flags;
  if (flags & ROUTE_CACHED) r->cache_generation = s->tracker.cache_generation;
  r->last_reference = now;
  // The hooks can refuse the address. They are asked before the table changes, so after a refusal
  // the old route is still in place.
  if (!multi_learn_address_hooks(s, ci, old ? "update" : "add", a)) {
    delete r;
    msg(D_MULTI_LOW, "MULTI: Learn%s: %s -> %s", " FAILED", paddr_print(&a, 0).c_str(), ci->msg_prefix.c_str());
    return nullptr;
  }
  // The freed route remains in the table until the next statement replaces its entry, so nothing
  // may look the address up in between.
  if (old) route_release(old);
  (void)addr_table_add(&s->virtual_table, a, r, true);
  ++ci->refcount;
  ++ci->n_routes;
  msg(D_MULTI_LOW, "MULTI: Learn%s: %s -> %s", "", paddr_print(&a, 0).c_str(), ci->msg_prefix.c_str());
  return r;
}

namespace {

void learn_virtual(server_context* s, client_instance* ci, packet_addr a, int netbits, bool primary) {
  // A network is stored under a key with its prefix length and with the host bits cleared. With
  // netbits 24, an address ending in 77 is stored as ending in 0, the same key that
  // lookup_by_virtual builds. Negative netbits leave a host key.
  if (netbits >= 0) {
    a.type |= PADDR_WITH_NETBITS;
    a.netbits = static_cast<std::uint8_t>(netbits);
    paddr_mask_host_bits(&a);
  }
  if (learn_address(s, ci, a, 0)) multi_mgmt_address(ci, a, primary);
}

}  // namespace

void learn_ipv4(server_context* s, client_instance* ci, std::uint32_t addr, int netbits, bool primary) {
  learn_virtual(s, ci, paddr_ipv4(addr, 0), netbits, primary);
}

void learn_ipv6(server_context* s, client_instance* ci, const ipv6_addr& addr, int netbits, bool primary) {
  learn_virtual(s, ci, paddr_ipv6(addr.b, 0), netbits, primary);
}

client_instance* lookup_by_virtual(server_context* s, const packet_addr& a, bool prefix_routing) {
  // The server's own address belongs to no client, so such a packet goes on to the adapter.
  if (paddr_equal(a, s->local_addr)) return nullptr;
  auto* r = static_cast<learned_route*>(addr_table_lookup(&s->virtual_table, a));
  if (r && route_valid(s, r)) {
    // Each use restarts the ageing that route_valid and check_stale_routes measure.
    r->last_reference = now;
    KELMAR_ASSERT(!r->instance->halted);
    return r->instance;
  }
  if (!prefix_routing) return nullptr;
  const int kind = a.type & PADDR_MASK;
  // Without a host route, each tracked prefix length is tried in list order and the first valid
  // hit decides. For length 24, a destination ending in 77 is looked up as the network ending in
  // 0.
  for (int i = 0; i < s->tracker.n_prefix; ++i) {
    const int bits = s->tracker.prefix_list[i];
    // One list serves both address families, so lengths above 32 are skipped for IPv4; other kinds
    // of address have no prefixes at all.
    if ((kind == PADDR_IPV4 && bits > 32) || (kind != PADDR_IPV4 && kind != PADDR_IPV6)) continue;
    packet_addr t = a;
    t.type |= PADDR_WITH_NETBITS;
    t.netbits = static_cast<std::uint8_t>(bits);
    paddr_mask_host_bits(&t);
    auto* pr = static_cast<learned_route*>(addr_table_lookup(&s->virtual_table, t));
    if (pr && route_valid(s, pr)) {
      client_instance* owner = pr->instance;
      (void)learn_address(s, owner, a, ROUTE_CACHED | ROUTE_AGEABLE);
      KELMAR_ASSERT(!owner->halted);
      return owner;
    }
  }
  return nullptr;
}

namespace {

// A client's packet towards the adapter, its source checked: with client-to-client on, a
// broadcast also goes to the other clients and a unicast to a client goes only there (if
// the name rules allow it); what stays for the adapter must pass the client's subnet rules
// for pf_dest. A packet that went to a client or was dropped is emptied.
void route_client_packet(server_context* s, client_instance* ci, buffer* to_tun, bool bcast,
                         const packet_addr& dest, const packet_addr& pf_dest) {
  const bool tun = s->dev_type == ADAPTER_DEV_TUN;
  if (s->enable_c2c) {
    if (bcast) {
      queue_broadcast(s, *to_tun, ci, nullptr);
    } else if (client_instance* dst = lookup_by_virtual(s, dest, tun)) {
      if (pf_c2c_allowed(ci->pf, ci->common_name, dst->pf, dst->common_name)) {
        queue_unicast(s, dst, *to_tun);
        forward_register_activity(&ci->context, buf_len(*to_tun));
      } else {
        msg(D_PF_DROPPED,
            tun ? "PF: client -> client[%s] packet dropped by TUN packet filter"
                : "PF: client -> client[%s] packet dropped by TAP packet filter",
            paddr_print(&dest, PRINT_SHOW_ARP).c_str());
      }
      to_tun->len = 0;
    }
  }
  if (buf_len(*to_tun) > 0 && !pf_test_addr(ci->pf, pf_dest)) {
    msg(D_PF_DROPPED,
        tun ? "PF: client -> addr[%s] packet dropped by TUN packet filter"
            : "PF: client -> addr[%s] packet dropped by TAP packet filter",
        paddr_print(&pf_dest, PRINT_SHOW_ARP).c_str());
    to_tun->len = 0;
  }
}

// TUN: the source must be one of the client's own addresses (an IPv6 link-local source is
// dropped without a word); the subnet rules judge the IP destination.
void route_tun_packet(server_context* s, client_instance* ci, buffer* to_tun) {
  packet_addr src, dest;
  const unsigned r = paddr_extract(&src, &dest, nullptr, nullptr, *to_tun, s->dev_type);
  if (!(r & EXTRACT_OK)) {
    to_tun->len = 0;
    return;
  }
  if (lookup_by_virtual(s, src, true) != ci) {
    if (!((src.type & PADDR_MASK) == PADDR_IPV6 && src.addr[0] == 0xFE && src.addr[1] == 0x80))
      msg(D_MULTI_DROPPED, "MULTI: bad source address from client [%s], packet dropped", paddr_print(&src, 0).c_str());
    to_tun->len = 0;
    return;
  }
  route_client_packet(s, ci, to_tun, (r & EXTRACT_MCAST) != 0, dest, dest);
}

// TAP: the source MAC is learned and must not belong to another client; the subnet rules
// judge the IP destination inside the frame.
void route_tap_packet(server_context* s, client_instance* ci, buffer* to_tun) {
  packet_addr src, dest, edest;
  const unsigned r = paddr_extract(&src, &dest, nullptr, &edest, *to_tun, s->dev_type);
  if (!(r & EXTRACT_OK)) {
    to_tun->len = 0;
    return;
  }
  learned_route* lr = learn_address(s, ci, src, 0);
  if (lr && lr->instance != ci) {
    msg(D_MULTI_DROPPED, "MULTI: bad source address from client [%s], packet dropped", paddr_print(&src, 0).c_str());
    to_tun->len = 0;
    return;
  }
  route_client_packet(s, ci, to_tun, (r & EXTRACT_BCAST) != 0, dest, edest);
}

}  // namespace

bool process_link_packet(server_context* s, client_instance* ci, unsigned flags) {
  if (s->pending) return true;
  tunnel_context* top = s->top;
  if (!ci) {
    ci = instance_get_udp(s);
    if (!ci) {
      top->c2.buf.len = 0;
      return true;
    }
    ci->context.c2.buf = top->c2.buf;
    ci->context.c2.from = top->c2.from;
    top->c2.buf.len = 0;
  }
  set_prefix(ci);
  s->pending = ci;
  tunnel_context& c = ci->context;
  if (buf_len(c.c2.buf) > 0) {
    forward_process_incoming_link(&c);
    buffer* to_tun = &c.c2.to_tun;
    if (buf_len(*to_tun) > 0 && s->dev_type == ADAPTER_DEV_TUN)
      route_tun_packet(s, ci, to_tun);
    else if (buf_len(*to_tun) > 0 && s->dev_type == ADAPTER_DEV_TAP)
      route_tap_packet(s, ci, to_tun);
  }
  return process_post(s, ci, flags);
}

bool process_adapter_packet(server_context* s, unsigned flags) {
  if (s->pending) return true;
  tunnel_context* top = s->top;
  buffer& buf = top->c2.buf;
  if (buf_len(buf) <= 0) return true;
  packet_addr src, dest, esrc;
  const unsigned r = paddr_extract(&src, &dest, &esrc, nullptr, buf, s->dev_type);
  if (!(r & EXTRACT_OK)) {
    buf.len = 0;
    return true;
  }
  // The address the packet filters judge: the IP source (inside the frame for tap).
  const packet_addr& pf_src = s->dev_type == ADAPTER_DEV_TUN ? src : esrc;
  if (r & (EXTRACT_BCAST | EXTRACT_MCAST)) {
    queue_broadcast(s, buf, nullptr, &pf_src);
    buf.len = 0;
    return true;
  }
  client_instance* ci = lookup_by_virtual(s, dest, s->dev_type == ADAPTER_DEV_TUN);
  if (!ci) {
    ++g_run_counters.drop_no_route;
    buf.len = 0;
    return true;
  }
  if (!pf_test_addr(ci->pf, pf_src)) {
    msg(D_PF_DROPPED, "PF: addr[%s] -> client packet dropped by packet filter", paddr_print(&pf_src, PRINT_SHOW_ARP).c_str());
    buf.len = 0;
    return true;
  }
  if (s->tcp && static_cast<int>(ci->tcp_queue.size()) >= s->tcp_queue_limit) {
    msg(D_MULTI_DROPPED, "MULTI: packet dropped due to output saturation (multi_process_incoming_tun)");
    buf.len = 0;
    return true;
  }
  set_prefix(ci);
  s->pending = ci;
  ci->context.c2.buf = buf;
  buf.len = 0;
  forward_process_incoming_tun(&ci->context);
  return process_post(s, ci, flags);
}

client_instance* get_queued(server_context* s) {
  while (s->bcast_count > 0) {
    bcast_slot slot = s->bcast[s->bcast_head];
    s->bcast[s->bcast_head] = bcast_slot{};
    s->bcast_head = (s->bcast_head + 1) & (s->bcast.size() - 1);
    --s->bcast_count;
    if (!slot.target || slot.target->halted) continue;
    client_instance* ci = slot.target;
    tunnel_context& c = ci->context;
    buffer& b = s->mbuf_work;
    KELMAR_ASSERT(frame_buf_init(&b, c.c2.frame, 0));
    if (!buf_write(&b, slot.pkt->bytes.data(), static_cast<int>(slot.pkt->bytes.size()))) continue;
    c.c2.buf = b;
    set_prefix(ci);
    forward_process_ip_header(&c, PIP_PASSTOS | (slot.pkt->unicast ? PIP_MSSFIX : 0u), &c.c2.buf);
    forward_encrypt_and_queue(&c, true);
    return ci;
  }
  return nullptr;
}

// The common end of each step for an instance: timers, connection set-up, signal handling and the
// choice of the pending instance. After a false return with POST_CLOSE_ON_SIGNAL the instance is
// closed and must not be used.
bool process_post(server_context* s, client_instance* ci, unsigned flags) {
  tunnel_context& c = ci->context;
  // POST_PRE_SELECT services the timers in any case, POST_CONDITIONAL only when no output is
  // waiting.
  if (!ci->sig.signal && ((flags & POST_PRE_SELECT) || ((flags & POST_CONDITIONAL) && !link_busy(ci)))) {
    forward_timer_service(&c);
    pf_reload_check(&ci->pf, &ci->sig, &c.c2.timeval);
    if (!ci->sig.signal) {
      // Scheduled after both calls above because each of them works on the timeval from which the
      // wake-up is computed.
      schedule_instance(s, ci);
      if (connect_due(ci)) client_connect_sequence(s, ci);
    }
  }
  if (ci->sig.signal) {
    // Without this flag the signal stays in the record and the caller has to close the instance.
    if (flags & POST_CLOSE_ON_SIGNAL) {
      print_signal(&ci->sig, "client-instance", D_MULTI_LOW);
      instance_close(s, ci, false);
    }
    return false;
  }
  s->pending = link_busy(ci) ? ci : nullptr;
  if (flags & POST_RECORD_TOUCH) s->touched = ci;
  return true;
}

void process_timeout(server_context* s, unsigned flags) {
  // The pointer is taken and cleared first, as process_post may close the instance and reschedules
  // it otherwise.
  client_instance* ci = s->earliest_wakeup;
  s->earliest_wakeup = nullptr;
  if (!ci) {
    // No instance was noted when the wait was cut to 10 seconds, so the schedule is asked again
    // and nothing happens unless its first entry is due.
    schedule_entry* e = schedule_earliest(&s->sched);
    if (!e || e->sec > now || (e->sec == now && e->usec > now_usec)) return;
    ci = static_cast<client_instance*>(e->owner);
  }
  set_prefix(ci);
  (void)process_post(s, ci, flags);
  set_instance_prefix(nullptr);
}

void server_compute_wait(server_context* s) {
  time_value& tv = s->top->c2.timeval;
  s->earliest_wakeup = nullptr;
  schedule_entry* e = schedule_earliest(&s->sched);
  if (!e) {
    tv = time_value{10, 0};
    return;
  }
  // The distance is computed in microseconds: an entry 2.5 s ahead gives 2500000 and a wait of 2 s
  // and 500000 microseconds. An overdue entry gives a wait of zero.
  std::int64_t d = (e->sec - now) * 1000000 + (e->usec - now_usec);
  if (d < 0) d = 0;
  // Waits are capped at 10 seconds so that the per-second work still gets its turn.
  // earliest_wakeup stays null here, because the timeout will then come before the entry is due.
  if (d >= 10000000) {
    tv = time_value{10, 0};
    return;
  }
  tv = time_value{static_cast<std::int32_t>(d / 1000000), static_cast<std::int32_t>(d % 1000000)};
  s->earliest_wakeup = static_cast<client_instance*>(e->owner);
}

namespace {

// Valid routes that no packet used for the ageing time go the way the reaper's do.
void check_stale_routes(server_context* s) {
  addr_table_walk(&s->virtual_table, 0, s->virtual_table.buckets.size(), [&](const packet_addr& a, void* v) {
    auto* r = static_cast<learned_route*>(v);
    // Invalid routes are left to the reaper. With a stale_ageing of 300, a valid route last used
    // at second 1000 is removed from second 1300 on.
    if (!route_valid(s, r) || r->last_reference + s->stale_ageing > now) return false;
    msg(D_MULTI_LOW, "MULTI: stale route %s -> %s removed", paddr_print(&a, 0).c_str(), r->instance->msg_prefix.c_str());
    (void)multi_learn_address_hooks(s, nullptr, "delete", a);
    route_release(r);
    return true;
  });
}

}  // namespace

void per_second_housekeeping(server_context* s) {
  if (now == s->last_second) return;
  s->last_second = now;
  const std::size_t nb = s->virtual_table.buckets.size();
  if (s->reaper_next >= nb) s->reaper_next = 0;
  const std::size_t end = std::min(nb, s->reaper_next + s->reaper_per_pass);
  addr_table_walk(&s->virtual_table, s->reaper_next, end, [&](const packet_addr& a, void* v) {
    auto* r = static_cast<learned_route*>(v);
    if (route_valid(s, r)) return false;
    (void)multi_learn_address_hooks(s, nullptr, "delete", a);
    route_release(r);
    return true;
  });
  s->reaper_next = end;
  if (periodic_timer_fire(&s->stale_timer, nullptr, TIMER_RETRY_DEFAULT)) check_stale_routes(s);
  if (s->pool && s->persist && pool_persist_due(s->persist, now)) pool_write(s->persist, *s->pool);
  if (status_sink* out = s->top->c1.status_output; out && report_due(out))
    print_client_list(s, out, s->top->options.status_file_version);
  multi_mgmt_per_second(s);
  cert_expiry_tick();
  server_reap_zombies(s);
}

// SIGNAL_USR2 writes the client list to the log and is cleared, even if the sink could not be
// opened, so the server continues. Any other signal stays set for the caller to act on.
bool server_signal(server_context* s) {
  signal_record* sr = s->top->sig;
  if (sr->signal == SIGNAL_USR2) {
    if (status_sink* log = report_open(nullptr, 0, static_cast<int>(M_INFO), nullptr, nullptr, SINK_WRITE)) {
      print_client_list(s, log, s->top->options.status_file_version);
      (void)report_close(log);
    }
    sr->signal = 0;
    return true;
  }
  return false;
}

}  // namespace kelmar
