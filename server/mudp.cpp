// The UDP server loop: one socket for every client, one instance pending at a time.

#include "core/event.h"
#include "host/host.h"
#include "management/manage.h"
#include "server/multi.h"
#include "tunnel/forward.h"
#include "tunnel/init.h"

namespace kelmar {

namespace {

// Instance set-up shared by both loops: the server's own buffers and wait set.
bool server_top_init(tunnel_context* top) {
  top->c2 = instance_state{};
  top->mode = mode_server_top;
  // An options, adapter or socket problem met here shows up as a signal on the top context, and
  // the check below then keeps the server loop from starting.
  init_instance(top, top->es, CC_HARD_USR1_TO_HUP);
  if (top->sig->signal) return false;
  instance_state& c2 = top->c2;
  if (!c2.buffers) do_init_buffers(top);
  if (!c2.buffers->tls_out.data)
    c2.buffers->tls_out = alloc_frame_buffer(c2.frame, true, 0);
  // A wait set that already exists is kept. One created here is marked as owned, while UDP
  // children borrow the same set with that mark off.
  if (!c2.event_set) {
    c2.event_set_max = 4;
    c2.event_set = wait_set_create(&c2.event_set_max, EVENT_METHOD_FAST);
    c2.event_set_owned = true;
  }
  return true;
}

unsigned udp_wait_flags(const server_context& s) {
  // No read is asked for while an instance is pending, because process_link_packet and
  // process_adapter_packet return at once until its output has been written.
  if (s.pending) {
    unsigned f = want_signal;
    if (buf_len(s.pending->context.c2.to_tun) > 0) f |= want_to_adapter;
    if (buf_len(s.pending->context.c2.to_link) > 0) f |= want_to_link;
    return f;
  }
  if (s.bcast_count > 0) return want_mbuf | want_signal;
  return want_read_link | want_read_adapter | want_signal;
}

void udp_process_io(server_context* s) {
  tunnel_context* top = s->top;
  const unsigned status = top->c2.event_set_status;
  const unsigned post = POST_PRE_SELECT | POST_CLOSE_ON_SIGNAL;
  if (status & (MANAGEMENT_READ | MANAGEMENT_WRITE)) mgmt_io();
  if (status & SOCKET_WRITE) {
    client_instance* ci = s->pending ? s->pending : get_queued(s);
    if (ci) {
      forward_process_outgoing_link(&ci->context);
      (void)process_post(s, ci, post);
    }
  } else if (status & TUN_WRITE) {
    client_instance* ci = s->pending;
    KELMAR_ASSERT(ci != nullptr);
    forward_process_outgoing_tun(&ci->context);
    (void)process_post(s, ci, post);
  } else if (status & SOCKET_READ) {
    forward_read_incoming_link(top);
    if (!top->sig->signal) (void)process_link_packet(s, nullptr, post);
  } else if (status & TUN_READ) {
    forward_read_incoming_tun(top);
    if (!top->sig->signal) (void)process_adapter_packet(s, post);
  }
  set_instance_prefix(nullptr);
}

}  // namespace

bool server_pass_start(tunnel_context* top, server_context* s, bool tcp) {
  if (!server_top_init(top)) return false;
  server_init(s, top, tcp);
  initialization_sequence_completed(top, ISC_SERVER);
  return true;
}

void server_pass_end(tunnel_context* top, server_context* s) {
  // The pool is saved while the clients still hold their leases; server_destroy closes them and
  // then frees both the pool and the persist file state.
  if (s->pool && s->persist) pool_write(s->persist, *s->pool);
  server_destroy(s);
  teardown_instance(top);
}

void run_udp_server(tunnel_context* top) {
  server_context s;
  if (!server_pass_start(top, &s, false)) return;
  for (;;) {
    // This sets both the wait time and earliest_wakeup, which process_timeout reads, so it must
    // run before each wait.
    server_compute_wait(&s);
    forward_io_wait(top, udp_wait_flags(s));
    if (!top->sig->signal) {
      per_second_housekeeping(&s);
      if (top->c2.event_set_status == ES_TIMEOUT) {
        process_timeout(&s, POST_PRE_SELECT | POST_CLOSE_ON_SIGNAL);
        continue;
      }
      udp_process_io(&s);
      if (!top->sig->signal) continue;
    }
    // True means the signal was handled and cleared and the loop goes on; any other signal ends
    // the pass.
    if (!server_signal(&s)) break;
  }
  server_pass_end(top, &s);
}

}  // namespace kelmar
