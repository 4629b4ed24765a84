// The TCP server loop: a listening socket, one accepted socket per client, and the
// adapter, all in one wait set; each ready client is served until nothing of it waits.
// A packet for a client whose socket is still busy with an earlier send goes to that
// client's deferred queue, sent oldest first as the socket becomes writable.

#include <vector>

#include "core/event.h"
#include "core/win32.h"
#include "management/manage.h"
#include "server/multi.h"
#include "tunnel/forward.h"
#include "tunnel/init.h"

namespace kelmar {

bool server_pass_start(tunnel_context* top, server_context* s, bool tcp);
void server_pass_end(tunnel_context* top, server_context* s);

namespace {

constexpr msg_flags D_MULTI_LOW = 3 | mute_category(24);
constexpr std::uintptr_t ARG_LISTEN = 1, ARG_TUN = 2, ARG_SIGNAL = 3, ARG_MANAGEMENT = 4;
constexpr unsigned POST = POST_PRE_SELECT | POST_CLOSE_ON_SIGNAL;

void* arg_of(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

// The quick look of the action machine: can the client's socket take a send now.
bool socket_writable_now(client_instance* ci) {
  tunnel_context& c = ci->context;
  c.c2.timeval = time_value{0, 0};
  forward_io_wait(&c, want_to_link);
  return (c.c2.event_set_status & SOCKET_WRITE) != 0;
}

// Writes the to-link packet, or appends a copy to the deferred queue when packets wait
// there already or the socket is busy.
void write_or_defer(client_instance* ci) {
  tunnel_context& c = ci->context;
  if (ci->tcp_queue.empty() && socket_writable_now(ci)) {
    process_outgoing_link(&c);
    return;
  }
  buffer& b = c.c2.to_link;
  if (buf_len(b) <= 0) return;
  auto p = std::make_shared<queued_packet>();
  p->bytes.assign(buf_bptr(b), buf_bptr(b) + buf_len(b));
  ci->tcp_queue.push_back(std::move(p));
  buf_clear(&b);
}

// The socket became writable: the oldest deferred packet goes out.
void send_deferred(server_context* s, client_instance* ci) {
  if (ci->tcp_queue.empty()) return;
  const std::shared_ptr<queued_packet> p = std::move(ci->tcp_queue.front());
  ci->tcp_queue.pop_front();
  tunnel_context& c = ci->context;
  buffer& b = s->mbuf_work;
  KELMAR_ASSERT(frame_buf_init(&b, c.c2.frame, 0));
  if (!buf_write(&b, p->bytes.data(), static_cast<int>(p->bytes.size()))) return;
  c.c2.to_link = b;
  if (!c.c2.to_link_addr) c.c2.to_link_addr = &c.c2.link_socket_info->lsa->peer;
  process_outgoing_link(&c);
}

// Writes what the instance has for the adapter and the link until nothing waits.
void tcp_drain(server_context* s, client_instance* ci) {
  for (int guard = 0; guard < 256 && !ci->halted; ++guard) {
    tunnel_context& c = ci->context;
    if (buf_len(c.c2.to_tun) > 0)
      process_outgoing_tun(&c);
    else if (buf_len(c.c2.to_link) > 0)
      write_or_defer(ci);
    else
      break;
    if (!process_post(s, ci, POST)) break;
  }
  s->pending = nullptr;
}

void tcp_read_client(server_context* s, client_instance* ci) {
  for (int guard = 0; guard < 64 && !ci->halted; ++guard) {
    tunnel_context& c = ci->context;
    set_instance_prefix(ci->msg_prefix.c_str());
    read_incoming_link(&c);
    if (ci->sig.signal) {
      (void)process_post(s, ci, POST);
      break;
    }
    if (!process_link_packet(s, ci, POST)) break;
    tcp_drain(s, ci);
    if (ci->halted || !c.c2.link_socket || !link_has_buffered_packet(c.c2.link_socket)) break;
  }
  s->pending = nullptr;
}

void tcp_accept(server_context* s) {
  client_instance* ci = instance_create(s, nullptr);
  if (!ci) return;
  auto* old = static_cast<client_instance*>(addr_table_lookup(&s->real_table, ci->real));
  if (old) {
    msg(D_MULTI_LOW, "MULTI TCP: new incoming client address matches existing client address -- new client takes "
                     "precedence");
    old->did_real = false;
    instance_close(s, old, false);
    (void)addr_table_add(&s->real_table, ci->real, ci, true);
  } else {
    (void)addr_table_add(&s->real_table, ci->real, ci, false);
  }
  ci->did_real = true;
  tcp_drain(s, ci);
}

void tcp_send_queued(server_context* s) {
  while (client_instance* ci = get_queued(s)) {
    write_or_defer(ci);
    if (process_post(s, ci, POST)) tcp_drain(s, ci);
    s->pending = nullptr;
  }
}

}  // namespace

void run_tcp_server(tunnel_context* top) {
  server_context s;
  if (!server_pass_start(top, &s, true)) return;
  int maxevents = top->options.max_clients + 4;
  wait_set* ws = wait_set_create(&maxevents, EVENT_METHOD_FAST);
  const int limit = maxevents - 4 < 1 ? 1 : maxevents - 4;
  if (limit < s.max_clients) s.max_clients = limit;
  msg(D_MULTI_LOW, "MULTI: TCP INIT maxclients=%d maxevents=%d", s.max_clients, maxevents);
  std::vector<wait_event_out> out(static_cast<std::size_t>(maxevents));
  link_conn* listener = top->c2.link_socket;

  for (;;) {
    server_compute_wait(&s);
    wait_set_reset(ws);
    win32_signal_event_set(ws, arg_of(ARG_SIGNAL));
    (void)wait_set_ctl(ws, handle_pair{link_accept_event(listener), host::Handle{}}, EVENT_READ, arg_of(ARG_LISTEN));
    host::Handle pair[2];
    if (adapter_event_pair(top->c1.tuntap, true, pair))
      (void)wait_set_ctl(ws, handle_pair{pair[0], pair[1]}, EVENT_READ, arg_of(ARG_TUN));
    mgmt_event_set(ws, arg_of(ARG_MANAGEMENT), &top->c2.timeval);
    // A client whose stream already holds a whole packet is served without waiting.
    std::vector<client_instance*> ready;
    addr_table_walk(&s.instance_list, 0, s.instance_list.buckets.size(), [&](const packet_addr&, void* v) {
      auto* ci = static_cast<client_instance*>(v);
      if (!ci->halted && ci->context.c2.link_socket) {
        // Reading waits while the client's deferred packets cannot leave.
        link_event_set(ci->context.c2.link_socket, ws, ci->tcp_queue.empty() ? EVENT_READ : EVENT_WRITE, ci, nullptr);
        ci->socket_set_called = true;
        if (link_has_buffered_packet(ci->context.c2.link_socket)) ready.push_back(ci);
      }
      return false;
    });
    int n = 0;
    if (!ready.empty()) {
      n = -2;
    } else if (!top->sig->signal) {
      n = wait_set_wait(ws, &top->c2.timeval, out.data(), static_cast<int>(out.size()));
      update_time();
    }
    if (!top->sig->signal) {
      per_second_housekeeping(&s);
      if (n == 0) {
        process_timeout(&s, POST);
        if (s.pending) tcp_drain(&s, s.pending);
      } else if (n > 0 || n == -2) {
        for (int i = 0; i < n && !top->sig->signal; ++i) {
          const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(out[static_cast<std::size_t>(i)].arg);
          if (a == ARG_MANAGEMENT) {
            mgmt_io();
          } else if (a == ARG_TUN) {
            read_incoming_tun(top);
            if (!top->sig->signal && process_adapter_packet(&s, POST) && s.pending) tcp_drain(&s, s.pending);
            s.pending = nullptr;
          } else if (a == ARG_LISTEN) {
            (void)socket_event_enum(&listener->listen_handle, listener->sd);   // re-arm
            tcp_accept(&s);
          } else if (a == ARG_SIGNAL) {
            (void)win32_signal_poll();
          } else if (a > ARG_MANAGEMENT) {
            auto* ci = static_cast<client_instance*>(out[static_cast<std::size_t>(i)].arg);
            if (out[static_cast<std::size_t>(i)].rwflags & EVENT_WRITE) {
              // An instance closed earlier in this batch is gone from the list: skip it.
              if (!ci->halted) {
                set_instance_prefix(ci->msg_prefix.c_str());
                send_deferred(&s, ci);
                if (process_post(&s, ci, POST)) tcp_drain(&s, ci);
                s.pending = nullptr;
              }
            } else {
              ready.push_back(ci);
            }
          }
        }
        // An instance closed earlier in this batch is gone from the list: skip it.
        for (client_instance* ci : ready) {
          if (top->sig->signal) break;
          if (!ci->halted) tcp_read_client(&s, ci);
        }
        tcp_send_queued(&s);
      }
      if (s.pending) tcp_drain(&s, s.pending);
      set_instance_prefix(nullptr);
      if (!top->sig->signal) continue;
    }
    if (!server_signal(&s)) break;
  }
  wait_set_free(ws);
  server_pass_end(top, &s);
}

}  // namespace kelmar
