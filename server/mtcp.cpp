// The TCP server loop: a listening socket, one accepted socket per client and the
// adapter in one event set. Sockets stay registered between passes and change their
// registration only when what they want changes (read, or write while packets wait in
// their deferred queue), so an idle client costs the loop nothing. A ready entry starts
// an action; the post-step picks the next action for the instance it left pending until
// nothing of it waits. A packet for a client whose socket is busy goes to that client's
// deferred queue and leaves oldest first as the socket becomes writable.

#include "server/mtcp.h"

#include "core/event.h"
#include "core/sig.h"
#include "core/win32.h"
#include "management/manage.h"
#include "server/multi.h"
#include "tunnel/forward.h"
#include "tunnel/init.h"
#include "windows/tun.h"

namespace kelmar {

bool server_pass_start(tunnel_context* top, server_context* s, bool tcp);
void server_pass_end(tunnel_context* top, server_context* s);

namespace {

constexpr msg_flags D_MULTI_LOW = 3 | mute_category(24);
constexpr msg_flags D_MULTI_DEBUG = 7 | mute_category(24);
constexpr unsigned DISPATCH_POST = POST_PRE_SELECT | POST_RECORD_TOUCH | POST_CLOSE_ON_SIGNAL;

constexpr const char* kActionNames[] = {
    "TA_UNDEF", "TA_SOCKET_READ", "TA_SOCKET_READ_RESIDUAL", "TA_SOCKET_WRITE", "TA_SOCKET_WRITE_READY",
    "TA_SOCKET_WRITE_DEFERRED", "TA_TUN_READ", "TA_TUN_WRITE", "TA_INITIAL", "TA_TIMEOUT", "TA_TUN_WRITE_TIMEOUT",
};

void* arg_of(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

void set_prefix(const client_instance* ci) {
  set_instance_prefix(ci && !ci->msg_prefix.empty() ? ci->msg_prefix.c_str() : nullptr);
}

// The stream's residual bytes examined for a whole next packet. Done only once nothing
// of the instance waits: the packet just read may still live in the read buffer that
// the residual bytes are moved into.
bool residual_complete(client_instance* ci) {
  link_conn* ls = ci->context.c2.link_socket;
  if (!ls || !proto_is_stream(ls->info.proto)) return false;
  if (ls->reads.iostate != IOSTATE_INITIAL) return false;
  return framer_prepare(&ls->framer);
}

// Registers the instance's socket: for writing while its deferred queue holds packets,
// else for reading. The event set changes only when those flags change.
void socket_register(tcp_state* t, client_instance* ci) {
  link_conn* ls = ci->context.c2.link_socket;
  if (!ls || ci->halted) return;
  ci->socket_set_called = true;
  link_event_set(ls, t->es, ci->tcp_queue.empty() ? EVENT_READ : EVENT_WRITE, ci, &ci->tcp_rwflags);
}

// The console states its interest in a small set of its own: one event serves both of
// its directions, so one read entry in the loop's set covers it.
void management_register(tcp_state* t, time_value* timeout) {
  wait_set_reset(t->scratch);
  mgmt_event_set(t->scratch, arg_of(TCP_ARG_MANAGEMENT), timeout);
  const host::Handle h = t->scratch->n_events > 0 ? t->scratch->handles[0] : host::Handle{};
  if (h == t->management) return;
  if (t->management.valid()) wait_set_del(t->es, handle_pair{t->management, host::Handle{}});
  t->management = h;
  if (h.valid()) (void)wait_set_ctl(t->es, handle_pair{h, host::Handle{}}, EVENT_READ, arg_of(TCP_ARG_MANAGEMENT));
}

void register_fixed(server_context* s, tcp_state* t) {
  tunnel_context* top = s->top;
  link_conn* listener = top->c2.link_socket;
  if (t->listen_rwflags != EVENT_READ) {
    t->listen_rwflags = EVENT_READ;
    (void)wait_set_ctl(t->es, handle_pair{link_accept_event(listener), host::Handle{}}, EVENT_READ,
                       arg_of(TCP_ARG_LISTEN));
  }
  host::Handle pair[2];
  if (adapter_event_pair(top->c1.tuntap, true, pair) && t->adapter_rwflags != EVENT_READ) {
    t->adapter_rwflags = EVENT_READ;
    (void)wait_set_ctl(t->es, handle_pair{pair[0], pair[1]}, EVENT_READ, arg_of(TCP_ARG_ADAPTER));
  }
  management_register(t, &top->c2.timeval);
}

// ---- the dispatch ---------------------------------------------------------------------------

void post(server_context* s, client_instance* ci) {
  set_prefix(ci);
  (void)process_post(s, ci, DISPATCH_POST);
}

// The pending instance's packet for the link, or the next queued one, written now or
// appended to its deferred queue.
void outgoing_link(server_context* s, bool defer) {
  client_instance* ci = s->pending ? s->pending : get_queued(s);
  if (!ci) return;
  set_prefix(ci);
  tunnel_context& c = ci->context;
  if (!defer && ci->tcp_queue.empty()) {
    forward_process_outgoing_link(&c);
  } else if (buf_len(c.c2.to_link) > 0) {
    const buffer& b = c.c2.to_link;
    auto p = std::make_shared<queued_packet>();
    p->bytes.assign(buf_bptr(b), buf_bptr(b) + buf_len(b));
    ci->tcp_queue.push_back(std::move(p));
    buf_clear(&c.c2.to_link);
  }
  post(s, ci);
}

// The socket became writable: the oldest deferred packet goes out.
void send_deferred(server_context* s, client_instance* ci) {
  if (ci->tcp_queue.empty()) return;
  const std::shared_ptr<queued_packet> p = std::move(ci->tcp_queue.front());
  ci->tcp_queue.pop_front();
  tunnel_context& c = ci->context;
  set_prefix(ci);
  buffer& b = s->mbuf_work;
  KELMAR_ASSERT(frame_buf_init(&b, c.c2.frame, 0));
  if (buf_write(&b, p->bytes.data(), static_cast<int>(p->bytes.size()))) {
    c.c2.to_link = b;
    if (!c.c2.to_link_addr) c.c2.to_link_addr = &c.c2.link_socket_info->lsa->peer;
    forward_process_outgoing_link(&c);
  }
  post(s, ci);
}

void drop_outgoing_adapter_packet(server_context* s) {
  client_instance* ci = s->pending;
  KELMAR_ASSERT(ci != nullptr);
  set_prefix(ci);
  msg(M_INFO, "MULTI: Outgoing TUN queue full, dropped packet len=%d", buf_len(ci->context.c2.to_tun));
  buf_clear(&ci->context.c2.to_tun);
  post(s, ci);
}

// One step of work; returns the instance it left touched.
client_instance* dispatch(server_context* s, client_instance* ci, int action) {
  tunnel_context* top = s->top;
  s->touched = ci;
  switch (action) {
    case TA_SOCKET_READ:
    case TA_SOCKET_READ_RESIDUAL:
      KELMAR_ASSERT(ci != nullptr && ci->context.c2.link_socket != nullptr);
      set_prefix(ci);
      forward_read_incoming_link(&ci->context);
      if (!ci->sig.signal) (void)process_link_packet(s, ci, DISPATCH_POST);
      break;
    case TA_SOCKET_WRITE:
      outgoing_link(s, false);
      break;
    case TA_SOCKET_WRITE_READY:
      KELMAR_ASSERT(ci != nullptr);
      send_deferred(s, ci);
      break;
    case TA_SOCKET_WRITE_DEFERRED:
      outgoing_link(s, true);
      break;
    case TA_TUN_READ:
      forward_read_incoming_tun(top);
      if (!top->sig->signal) (void)process_adapter_packet(s, DISPATCH_POST);
      break;
    case TA_TUN_WRITE: {
      client_instance* p = s->pending;
      KELMAR_ASSERT(p != nullptr);
      set_prefix(p);
      forward_process_outgoing_tun(&p->context);
      post(s, p);
      break;
    }
    case TA_INITIAL:
      KELMAR_ASSERT(ci != nullptr);
      socket_register(s->mtcp, ci);
      post(s, ci);
      break;
    case TA_TIMEOUT:
      process_timeout(s, DISPATCH_POST);
      break;
    case TA_TUN_WRITE_TIMEOUT:
      drop_outgoing_adapter_packet(s);
      break;
    default:
      msg(msg_fatal, "MULTI TCP: multi_tcp_dispatch, unhandled action=%d", action);
  }
  set_instance_prefix(nullptr);
  return s->touched;
}

// A look without blocking at whether the action can go ahead now.
int quick_wait(server_context* s, client_instance* ci, int action, bool* adapter_input) {
  tunnel_context* c = ci ? &ci->context : s->top;
  const unsigned flags = tcp_wait_flags(action);
  c->c2.timeval = time_value{action == TA_TUN_WRITE ? 1 : 0, 0};
  forward_io_wait(c, flags);
  return tcp_wait_outcome(action, c->c2.event_set_status, adapter_input);
}

int post_step(server_context* s, client_instance* ci) {
  const tunnel_context* c = ci ? &ci->context : s->top;
  const bool to_adapter = buf_len(c->c2.to_tun) > 0;
  const bool to_link = buf_len(c->c2.to_link) > 0;
  const bool residual = ci && !to_adapter && !to_link && residual_complete(ci);
  const int next = tcp_post_decide(ci != nullptr, residual, to_adapter, to_link);
  if (next < 0)
    msg(msg_fatal, "MULTI TCP: multi_tcp_post bad state, mi=%s flags=%d", ci ? ci->msg_prefix.c_str() : "[none]",
        (to_adapter ? 1 : 0) | (to_link ? 2 : 0));
  if (next == TA_UNDEF && ci) socket_register(s->mtcp, ci);
  return next;
}

// The first live packet of the broadcast queue: its target.
client_instance* queued_target(const server_context* s) {
  const std::size_t n = s->bcast.size();
  for (std::size_t i = 0; i < s->bcast_count; ++i) {
    const bcast_slot& slot = s->bcast[(s->bcast_head + i) & (n - 1)];
    if (slot.target && !slot.target->halted) return slot.target;
  }
  return nullptr;
}

client_instance* tcp_create_instance(server_context* s) {
  client_instance* ci = instance_create(s, nullptr);
  if (!ci) return nullptr;
  if (auto* old = static_cast<client_instance*>(addr_table_lookup(&s->real_table, ci->real))) {
    msg(D_MULTI_LOW, "MULTI TCP: new incoming client address matches existing client address -- new client takes "
                     "precedence");
    old->did_real = false;
    instance_close(s, old, false);
    (void)addr_table_add(&s->real_table, ci->real, ci, true);
  } else {
    (void)addr_table_add(&s->real_table, ci->real, ci, false);
  }
  ci->did_real = true;
  return ci;
}

void process_results(server_context* s, tcp_state* t) {
  tunnel_context* top = s->top;
  link_conn* listener = top->c2.link_socket;
  for (int i = 0; i < t->n_results && !top->sig->signal; ++i) {
    const wait_event_out e = t->results[static_cast<std::size_t>(i)];
    const auto a = reinterpret_cast<std::uintptr_t>(e.arg);
    switch (a) {
      case TCP_ARG_MANAGEMENT:
        mgmt_io();
        break;
      case TCP_ARG_ADAPTER:
        tcp_action(s, nullptr, (e.rwflags & EVENT_WRITE) ? TA_TUN_WRITE : TA_TUN_READ, false);
        break;
      case TCP_ARG_LISTEN:
        (void)socket_event_enum(&listener->listen_handle, listener->sd);   // re-arm
        if (client_instance* ci = tcp_create_instance(s)) tcp_action(s, ci, TA_INITIAL, false);
        break;
      case TCP_ARG_SIGNAL:
        (void)win32_signal_poll();
        break;
      default: {
        auto* ci = static_cast<client_instance*>(e.arg);
        tcp_action(s, ci, (e.rwflags & EVENT_WRITE) ? TA_SOCKET_WRITE_READY : TA_SOCKET_READ, false);
      }
    }
  }
  t->n_results = 0;
  while (!top->sig->signal && !s->pending) {
    client_instance* ci = queued_target(s);
    if (!ci) break;
    tcp_action(s, ci, TA_SOCKET_WRITE, true);
  }
}

}  // namespace

const char* tcp_action_name(int action) {
  if (action < 0 || action >= static_cast<int>(sizeof kActionNames / sizeof kActionNames[0])) return "?";
  return kActionNames[action];
}

void tcp_server_init(tcp_state* t, int* max_clients) {
  const int configured = *max_clients;
  t->maxevents = configured + 4;
  t->es = wait_set_create(&t->maxevents, 0);
  win32_signal_event_set(t->es, arg_of(TCP_ARG_SIGNAL));
  t->results.assign(static_cast<std::size_t>(t->maxevents), wait_event_out{});
  int m = t->maxevents - 4;
  if (m > configured) m = configured;
  if (m < 1) m = 1;
  *max_clients = m;
  int two = 2;
  t->scratch = wait_set_create(&two, EVENT_METHOD_FAST);
  msg(D_MULTI_LOW, "MULTI: TCP INIT maxclients=%d maxevents=%d", *max_clients, t->maxevents);
}

void tcp_server_free(tcp_state* t) {
  wait_set_free(t->es);
  wait_set_free(t->scratch);
  *t = tcp_state{};
}

void tcp_forget_instance(tcp_state* t, client_instance* ci) {
  if (ci->socket_set_called && ci->context.c2.link_socket)
    wait_set_del(t->es, ci->context.c2.link_socket->rw_handle);
  ci->socket_set_called = false;
  ci->tcp_rwflags = 0;
  t->n_results = 0;
}

unsigned tcp_wait_flags(int action) {
  switch (action) {
    case TA_SOCKET_READ: return want_read_link;
    case TA_SOCKET_WRITE: return want_to_link | want_read_adapter_force;
    case TA_TUN_READ: return want_read_adapter;
    case TA_TUN_WRITE: return want_to_adapter;
    default:
      msg(msg_fatal, "MULTI TCP: multi_tcp_wait_lite, unhandled action=%d", action);
      return 0;
  }
}

int tcp_wait_outcome(int action, unsigned status, bool* adapter_input) {
  switch (action) {
    case TA_SOCKET_READ: return (status & SOCKET_READ) ? action : TA_UNDEF;
    case TA_SOCKET_WRITE:
      if (status & TUN_READ) *adapter_input = true;
      return (status & SOCKET_WRITE) ? action : TA_SOCKET_WRITE_DEFERRED;
    case TA_TUN_READ: return (status & TUN_READ) ? action : TA_UNDEF;
    case TA_TUN_WRITE: return (status & TUN_WRITE) ? action : TA_TUN_WRITE_TIMEOUT;
    default:
      msg(msg_fatal, "MULTI TCP: multi_tcp_wait_lite, unhandled action=%d", action);
      return TA_UNDEF;
  }
}

int tcp_post_decide(bool have_instance, bool residual_complete, bool to_adapter, bool to_link) {
  const int waiting = (to_adapter ? 1 : 0) | (to_link ? 2 : 0);
  switch (waiting) {
    case 0: return have_instance && residual_complete ? TA_SOCKET_READ_RESIDUAL : TA_UNDEF;
    case 1:
    case 3: return TA_TUN_WRITE;
    case 2: return TA_SOCKET_WRITE;
    default: return -1;
  }
}

void tcp_action(server_context* s, client_instance* ci, int action, bool poll) {
  bool adapter_input = false;
  do {
    if (msg_test(D_MULTI_DEBUG))
      msg(D_MULTI_DEBUG, "MULTI TCP: action=%s instance=%s poll=%d", tcp_action_name(action),
          ci ? ci->msg_prefix.c_str() : "[none]", poll ? 1 : 0);
    if (poll && action != TA_SOCKET_READ_RESIDUAL) {
      const int asked = action;
      action = quick_wait(s, ci, action, &adapter_input);
      if (action == TA_UNDEF)
        msg(msg_fatal, "MULTI TCP: I/O wait required blocking in multi_tcp_action, action=%d", asked);
    }
    client_instance* touched = dispatch(s, ci, action);
    // A signal the instance got without being post-processed (its link was reset).
    if (touched && !touched->halted && touched->sig.signal) {
      set_prefix(touched);
      print_signal(&touched->sig, "client-instance", D_MULTI_LOW);
      instance_close(s, touched, false);
      set_instance_prefix(nullptr);
    }
    if (ci && ci->halted) ci = nullptr;
    if (s->pending) ci = s->pending;
    action = post_step(s, ci);
    if (adapter_input && action == TA_UNDEF) {
      adapter_input = false;
      poll = false;
      ci = nullptr;
      action = TA_TUN_READ;
    } else {
      poll = true;
    }
  } while (action != TA_UNDEF);
}

void run_tcp_server(tunnel_context* top) {
  server_context s;
  if (!server_pass_start(top, &s, true)) return;
  tcp_state t;
  tcp_server_init(&t, &s.max_clients);
  s.mtcp = &t;

  for (;;) {
    server_compute_wait(&s);
    register_fixed(&s, &t);
    int n = -1;
    if (!top->sig->signal) {
      n = wait_set_wait(t.es, &top->c2.timeval, t.results.data(), t.maxevents);
      update_time();
    }
    t.n_results = n > 0 ? n : 0;
    if (!top->sig->signal) {
      per_second_housekeeping(&s);
      if (n == 0) {
        tcp_action(&s, nullptr, TA_TIMEOUT, false);
      } else if (n > 0) {
        process_results(&s, &t);
      }
      set_instance_prefix(nullptr);
      if (!top->sig->signal) continue;
    }
    if (!server_signal(&s)) break;
  }
  server_pass_end(top, &s);
  s.mtcp = nullptr;
  tcp_server_free(&t);
}

}  // namespace kelmar
