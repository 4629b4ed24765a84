// One pass of the tunnel: timers, one wait, one packet step.
#include "tunnel/forward.h"
#include "tunnel/info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/consistency.h"
#include "tunnel/init.h"
#include "windows/route.h"
#include "windows/tun_addr.h"
#include "tunnel/push.h"
#include "core/win32.h"
#include "datachannel/mss.h"
#include "datachannel/obfs.h"
#include "management/manage.h"

namespace kelmar {

// Ping payload, matched by is_ping_packet over the whole packet after decryption, defragmentation
// and decompression. Both peers must hold the same 16 bytes: a differing copy would make
// keepalives pass as ordinary packets and end up in to_tun.
const std::uint8_t ping_string[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                      0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
// Prefix of the option-consistency messages. Unlike a ping it is matched at the head only, because
// an operation byte and its arguments follow the 16 bytes.
const std::uint8_t occ_magic[16] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81,
                                    0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};

namespace {

constexpr msg_flags D_LINK_ERRORS = msg_nonfatal | 1 | mute_category(7);
constexpr msg_flags D_LINK_RW_ERRORS = msg_nonfatal | 1 | mute_category(1);
constexpr msg_flags D_PACKET_CONTENT = 6 | msg_debug | mute_category(69);

// Empirical MTU test: size deltas, each tried three times as (load request, load).
constexpr int mtu_test_deltas[] = {-1000, -750, -500, -400, -300, -200, -150, -100, -50, 0};

// One step of the MTU test: the operation to send, or -1 when the schedule is over, and the amount
// added to link_mtu to get the load size.
struct mtu_test_step {
  int op;
  int delta;
};

// Maps the running try number to a step. The ten deltas take six entries apiece, so pairs is 60:
// even indexes ask the peer for a load, odd ones send one. Index 13 gives 13 / 6 = 2, delta -500,
// and being odd it sends a load. Indexes 60 to 69 ask for the measured sizes, and 70 ends the
// test. On the 3-second timer that makes about 210 seconds.
mtu_test_step mtu_test_entry(int index) {
  const int pairs = static_cast<int>(std::size(mtu_test_deltas)) * 3 * 2;
  if (index < pairs) {
    const int delta = mtu_test_deltas[index / 6];
    return {(index % 2) == 0 ? OCC_MTU_LOAD_REQUEST : OCC_MTU_LOAD, delta};
  }
  if (index < pairs + 10) return {OCC_MTU_REQUEST, 0};
  return {-1, 0};
}

bool tls_active(const tunnel_context* c) { return c->c2.tls_multi != nullptr; }

// Writes one letter per packet to stderr when log_rw is set: R and W for link reads and writes, r
// and w for the adapter. The flush makes it show at once, as no newline follows.
void trace_char(const tunnel_context* c, char ch) {
  if (c->c2.log_rw) {
    std::fputc(ch, stderr);
    std::fflush(stderr);
  }
}

// Logs a packet with a dump of its contents. The level test comes first so that the arena and the
// dump cost nothing in normal running. The first letter of dir picks the wording: R gives "from",
// anything else "to".
void packet_log(tunnel_context* c, const char* dir, int len, const net_addr* addr, const buffer& b) {
  if (!msg_test(D_PACKET_CONTENT)) return;
  arena a = arena_new();
  unsigned flags = get_debug_level() >= 9 ? PD_SHOW_DATA : 0;
  if (tls_active(c)) {
    flags |= PD_TLS;
    // With a tls-auth key the HMAC size is packed into the dump flags, so that packet_dump knows
    // how many bytes the HMAC takes in the packet.
    const protection_options& ta = c->c2.tls_multi->opt.tls_auth;
    if (ta.key_pair) flags |= static_cast<unsigned>(ta.key_pair->encrypt.hmac_size) & PD_TLS_AUTH_HMAC_SIZE_MASK;
  }
  msg(D_PACKET_CONTENT, "%s %s [%d] %s %s: %s", proto_name(c->c2.link_socket->info.proto, true), dir,
      len, dir[0] == 'R' ? "from" : "to", addr ? addr_print(*addr, ":", PS_SHOW_PORT, &a) : "[undef]",
      packet_dump(b, flags, &a));
  arena_free(&a);
}

// Device type of the tunnel. Before the adapter exists it is derived from the configured device
// name and type, so callers need not wait for the adapter to be opened.
int adapter_type(const tunnel_context* c) {
  if (c->c1.tuntap) return c->c1.tuntap->type;
  return adapter_dev_type(c->options.dev, c->options.dev_type);
}

// Polls for the link being established and then starts the next phase: a TLS client that pulls
// begins asking for its options, while other tunnels go straight to do_up. The timer is cleared
// only after that, so an unestablished link is looked at again on the next firing and the phase is
// started once.
void check_connection_established(tunnel_context* c) {
  instance_state& c2 = c->c2;
  if (!periodic_timer_fire(&c2.wait_for_connect, &c2.timeval, TIMER_RETRY_DEFAULT)) return;
  if (!c2.link_socket_info || !c2.link_socket_info->established) return;
  if (tls_active(c) && c->options.pull) {
    mgmt_set_state(MGMT_STATE_GET_CONFIG, nullptr, 0, 0);
    push_request_start(c);
  } else {
    do_up(c, false, 0);
  }
  periodic_timer_clear(&c2.wait_for_connect);
}

// Polls until the adapter is ready for routes, then adds them. When route_wakeup_expire fires
// first the routes are tried anyway, and the sequence completes with ISC_ERRORS instead of 0.
void check_routes(tunnel_context* c) {
  instance_state& c2 = c->c2;
  if (!periodic_timer_fire(&c2.route_wakeup, &c2.timeval, TIMER_RETRY_DEFAULT)) return;
  virt_adapter* tt = c->c1.tuntap;
  const bool ok = routes_test(static_cast<const route_set*>(c->c1.route_list), tt);
  if (ok || periodic_timer_fire(&c2.route_wakeup_expire, &c2.timeval, TIMER_RETRY_DEFAULT)) {
    do_route(c);
    // Adding routes can take noticeable time, so the clock is refreshed before later timers are
    // judged against it.
    update_time();
    periodic_timer_clear(&c2.route_wakeup);
    periodic_timer_clear(&c2.route_wakeup_expire);
    initialization_sequence_completed(c, ok ? 0 : ISC_ERRORS);
    return;
  }
  msg(3, "Route: Waiting for TUN/TAP interface to come up...");
  // An adapter that fails adapter_standby asks for a SIGHUP restart, with the sleep before it
  // overridden to 10. The route and adapter tables are logged as evidence of the state at that
  // moment.
  if (tt && !adapter_standby(tt)) {
    register_signal(c->sig, SIGNAL_HUP, "ip-fail");
    c->restart_sleep_override = 10;
    route_table_print(M_INFO_NOPREFIX);
    adapters_print(M_INFO_NOPREFIX);
  }
  update_time();
  // The first delay may be longer, but later tests come once a second: with an interval of 5, the
  // first test is after 5 seconds and the following ones 1 second apart. The test on n keeps a
  // timer already at 1 from being set up again.
  if (c2.route_wakeup.n != 1) periodic_timer_init(&c2.route_wakeup, 1, now);
  // Waiting for the adapter must not count as silence of the peer, so the receive timeout starts
  // over on each unsuccessful test.
  periodic_timer_reset(&c2.ping_rec_interval);
}

// Queues another request for the peer's option string or gives up. The counter is raised before
// the test, so eleven requests go out and the twelfth firing stops the timer. At the 10-second
// interval set in forward_init_timers that is roughly two minutes. A reply clears the same timer
// in receive_occ.
void occ_request_step(tunnel_context* c) {
  instance_state& c2 = c->c2;
  if (++c2.occ_n_tries >= 12) {
    if (c->options.ce.remote)
      msg(4 | mute_category(51),
          "NOTE: failed to obtain options consistency info from peer -- this could occur if the "
          "remote peer is running a version of KELMAR before 1.5-beta8 or if there is a network "
          "connectivity problem, and will not necessarily prevent KELMAR from running (%llu bytes "
          "received from peer, %llu bytes authenticated data channel traffic) -- you can disable "
          "the options consistency check with --disable-occ.",
          static_cast<unsigned long long>(c2.link_read_bytes),
          static_cast<unsigned long long>(c2.link_read_bytes_auth));
    periodic_timer_clear(&c2.occ_interval);
  } else {
    c2.occ_op = OCC_REQUEST;
    periodic_timer_reset(&c2.occ_interval);
  }
}

// Runs one step of the MTU test by storing an operation and a size; send_pending_occ builds the
// packet later. Nothing is counted until the link is established, so no tries are used up while
// there is no peer. The timer is cleared here when the schedule runs out, or in receive_occ when
// the peer's figures arrive.
void mtu_test_step_run(tunnel_context* c) {
  instance_state& c2 = c->c2;
  if (!c2.link_socket_info || !c2.link_socket_info->established) return;
  if (c2.occ_mtu_load_n_tries == 0)
    msg(M_INFO, "NOTE: Beginning empirical MTU test -- results should be available in 3 to 4 minutes.");
  const mtu_test_step e = mtu_test_entry(c2.occ_mtu_load_n_tries++);
  if (e.op >= 0) {
    c2.occ_op = e.op;
    // Sizes are relative to the link MTU: with link_mtu 1541 and delta -100 the load is 1441
    // bytes. Later steps with delta 0 try the full size.
    c2.occ_mtu_load_size = c2.frame.link_mtu + e.delta;
  } else {
    msg(M_INFO,
        "NOTE: failed to empirically measure MTU (requires KELMAR 1.5 or higher at other end of "
        "connection).");
    periodic_timer_clear(&c2.occ_mtu_load_test_interval);
    c2.occ_mtu_load_n_tries = 0;
  }
}

void process_coarse_timers(tunnel_context* c) {
  cert_expiry_tick();
  instance_state& c2 = c->c2;
  const option_set& o = c->options;

  if (pid_persist_enabled(c->c1.persist) &&
      periodic_timer_fire(&c2.packet_id_persist_interval, &c2.timeval, TIMER_RETRY_DEFAULT))
    pid_persist_flush(&c->c1.persist);
  if (c->mode == mode_p2p && c->c1.status_output && report_due_tv(c->c1.status_output, &c2.timeval))
    forward_print_statistics_to(c, c->c1.status_output);

  check_connection_established(c);
  check_routes(c);
  if (periodic_timer_fire(&c2.push_request_interval, &c2.timeval, TIMER_RETRY_DEFAULT)) send_push_request(c);
  if (c->sig->signal) return;

  if (periodic_timer_fire(&c2.inactivity_interval, &c2.timeval, TIMER_RETRY_DEFAULT)) {
    msg(M_INFO, "Inactivity timeout (--inactive), exiting");
    register_signal(c->sig, SIGNAL_TERM, "inactive");
  }
  if (c->sig->signal) return;

  if (o.ping_rec_timeout) {
    const bool no_peer = !c2.link_socket_info || !addr_defined(c2.link_socket_info->lsa->peer);
    const int retry = (o.ping_timer_remote && no_peer) ? 15 : TIMER_RETRY_DEFAULT;
    if (periodic_timer_fire(&c2.ping_rec_interval, &c2.timeval, retry)) forward_ping_timeout(c);
    if (c->sig->signal) return;
  }

  if (periodic_timer_fire(&c2.server_poll_interval, &c2.timeval, TIMER_RETRY_DEFAULT)) {
    periodic_timer_reset(&c2.server_poll_interval);
    if (c2.link_read_bytes_auth == 0) {
      msg(M_INFO, "Server poll timeout, restarting");
      register_signal(c->sig, SIGNAL_USR1, "server_poll");
      c->restart_sleep_override = -1;
    }
  }
  if (c->sig->signal) return;

  if (periodic_timer_fire(&c2.scheduled_exit, &c2.timeval, TIMER_RETRY_DEFAULT))
    register_signal(c->sig, c2.scheduled_exit_signal, "delayed-exit");
  if (c->sig->signal) return;

  const bool occ_free = buf_len(c2.to_link) <= 0 && c2.occ_op < 0;
  if (periodic_timer_fire(&c2.occ_interval, &c2.timeval, occ_free ? TIMER_RETRY_DEFAULT : 0))
    occ_request_step(c);
  if (periodic_timer_fire(&c2.occ_mtu_load_test_interval, &c2.timeval,
                          buf_len(c2.to_link) <= 0 && c2.occ_op < 0 ? TIMER_RETRY_DEFAULT : 0))
    mtu_test_step_run(c);

  if (exit_notify_running(c2.explicit_exit) &&
      exit_notify_timer(&c2.explicit_exit, c->sig, o.ce.explicit_exit_notification, &c2.timeval))
    c2.occ_op = OCC_EXIT;

  if (o.ping_send_timeout &&
      periodic_timer_fire(&c2.ping_send_interval, &c2.timeval,
                          buf_len(c2.to_link) <= 0 ? TIMER_RETRY_DEFAULT : 1) &&
      buf_len(c2.to_link) <= 0)
    forward_send_ping(c);
}

// The TLS layer's pass: handshakes, key exchange, renewals and at most one control
// packet for the link (only when nothing else waits for it).
void tls_service(tunnel_context* c) {
  instance_state& c2 = c->c2;
  std::int32_t wakeup = BIG_TIMEOUT;
  if (service_interval_test(&c2.tmp_int)) {
    int w = BIG_TIMEOUT;
    buffer* out = &c2.to_link;
    const bool link_free = buf_len(c2.to_link) <= 0;
    if (link_free) {
      out = &c2.buffers->tls_out;
      KELMAR_ASSERT(frame_buf_init(out, c2.frame, 0));
    }
    const int result = tls_multi_process(c2.tls_multi, out, &c2.tls_to_link_addr, c2.link_socket_info, &w);
    if (link_free && buf_len(*out) > 0) {
      c2.to_link = *out;
      c2.to_link_addr = &c2.tls_to_link_addr;
    }
    if (result == TLSMP_ACTIVE) {
      update_time();
      service_interval_action(&c2.tmp_int);
    } else if (result == TLSMP_KILL) {
      register_signal(c->sig, SIGNAL_TERM, "auth-control-exit");
    }
    service_interval_future_trigger(&c2.tmp_int, w);
    wakeup = w;
  }
  service_interval_schedule_wakeup(c2.tmp_int, &wakeup);
  // An idle layer still names its next call (renewal time, the retiring key's expiry, the
  // interval's refresh, a retransmission): the wait must not outlast it.
  forward_reschedule(c, wakeup);
}

// A link over TCP restarts on any soft TLS error; over UDP on a hard one.
void check_tls_errors(tunnel_context* c) {
  instance_state& c2 = c->c2;
  if (!c2.tls_exit_signal) return;
  if (proto_is_stream(c2.link_socket_info->proto)) {
    if (c2.tls_multi->n_soft_errors) {
      msg(D_LINK_ERRORS, "Fatal TLS error (check_tls_errors_co), restarting");
      register_signal(c->sig, c2.tls_exit_signal, "tls-error");
    }
  } else if (c2.tls_multi->n_hard_errors) {
    register_signal(c->sig, c2.tls_exit_signal, "tls-error");
  }
}

// Texts from the peer's control channel, dispatched on their prefix.
void receive_control_messages(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const key_slot& ks = tls_scan_slot(c2.tls_multi, 0);
  // Text is taken only from a key that has reached S_ACTIVE, and only when some is waiting;
  // otherwise there is nothing to do on this pass.
  if (ks.state < S_ACTIVE || buf_len(ks.plaintext_read_buf) <= 0) return;
  constexpr msg_flags D_PUSH_ERRORS = msg_nonfatal | 1 | mute_category(11);
  buffer in = alloc_buf(static_cast<std::size_t>(buf_len(ks.plaintext_read_buf)) + 1);
  if (!tls_receive_text(c2.tls_multi, &in)) {
    msg(D_PUSH_ERRORS, "WARNING: Receive control message failed");
    free_buf(&in);
    return;
  }
  std::string text;
  // Copies up to the first NUL and drops unprintable characters and line breaks, so the text is a
  // proper C string and stays on one line when it is logged.
  for (int i = 0; i < buf_len(in); ++i) {
    const unsigned char ch = buf_bptr(in)[i];
    if (ch == 0) break;
    if (char_class_test(ch, chr_print) && !char_class_test(ch, chr_crlf)) text += static_cast<char>(ch);
  }
  free_buf(&in);
  const char* t = text.c_str();
  // The handlers get the whole text, prefix included. server_pushed_signal is also told the prefix
  // length, 7 for RESTART and 4 for HALT, to find what follows it.
  if (std::strncmp(t, "AUTH_FAILED", 11) == 0)
    receive_auth_failed(c, t);
  else if (std::strncmp(t, "PUSH_", 5) == 0)
    incoming_push_message(c, t);
  else if (std::strncmp(t, "RESTART", 7) == 0)
    server_pushed_signal(c, t, true, 7);
  else if (std::strncmp(t, "HALT", 4) == 0)
    server_pushed_signal(c, t, false, 4);
  else
    msg(D_PUSH_ERRORS, "WARNING: Received unknown control message: %s", t);
}

bool timeval_less(const time_value& a, const time_value& b) {
  return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec);
}

}  // namespace

// ---- small services ------------------------------------------------------------------

void forward_reschedule(tunnel_context* c, int seconds) {
  // Lowers the coming wait to the given number of seconds and never lengthens it. A negative value
  // means overdue and becomes 0. The microseconds are cleared as well, or a wait of 5.9 seconds
  // cut to 2 would last 2.9.
  if (seconds < 0) seconds = 0;
  if (seconds < c->c2.timeval.sec) {
    c->c2.timeval.sec = seconds;
    c->c2.timeval.usec = 0;
  }
}

void forward_reset_coarse_timers(tunnel_context* c) { c->c2.coarse_timer_wakeup = 0; }

bool forward_send_control_message(tunnel_context* c, const char* text, msg_flags flags) {
  if (!tls_active(c)) return true;
  instance_state& c2 = c->c2;
  const bool status = tls_send_text(c2.tls_multi, reinterpret_cast<const std::uint8_t*>(text),
                                    static_cast<int>(std::strlen(text)) + 1);
  service_interval_action(&c2.tmp_int);
  c2.timeval = time_value{0, 0};
  const std::string& cn = tls_active_verify(c2.tls_multi).common_name;
  msg(flags, "SENT CONTROL [%s]: '%s' (status=%d)", cn.empty() ? "UNDEF" : cn.c_str(), push_log_mask(text).c_str(),
      status ? 1 : 0);
  return status;
}

void forward_schedule_exit(tunnel_context* c, int seconds, int sig) {
  update_time();
  forward_reset_coarse_timers(c);
  periodic_timer_init(&c->c2.scheduled_exit, seconds, now);
  c->c2.scheduled_exit_signal = sig;
  msg(3 | mute_category(41), "Delayed exit in %d seconds", seconds);
}

void forward_register_activity(tunnel_context* c, std::int64_t bytes) {
  if (!c->options.inactivity_timeout) return;
  c->c2.inactivity_bytes += bytes;
  if (c->c2.inactivity_bytes >= c->options.inactivity_min_bytes) {
    c->c2.inactivity_bytes = 0;
    periodic_timer_reset(&c->c2.inactivity_interval);
  }
}

// Arms the timers of an instance according to its options; those not wanted are not armed here. A
// deferred start leaves out wait_for_connect, so check_connection_established is not set going
// from here. The option strings are compared by timer only without TLS and when both are known.
void forward_init_timers(tunnel_context* c, bool deferred) {
  instance_state& c2 = c->c2;
  const option_set& o = c->options;
  update_time();
  c2.coarse_timer_wakeup = 0;
  if (!deferred) periodic_timer_init(&c2.wait_for_connect, 1, now);
  // Started from 0 where the others start from now, so the first ping is already overdue and does
  // not wait a full interval.
  if (o.ping_send_timeout) periodic_timer_init(&c2.ping_send_interval, o.ping_send_timeout, 0);
  if (o.ping_rec_timeout) periodic_timer_init(&c2.ping_rec_interval, o.ping_rec_timeout, now);
  if (o.inactivity_timeout) periodic_timer_init(&c2.inactivity_interval, o.inactivity_timeout, now);
  if (o.server_poll_timeout) periodic_timer_init(&c2.server_poll_interval, o.server_poll_timeout, now);
  if (o.occ && !tls_active(c) && c2.options_string_local && c2.options_string_remote)
    periodic_timer_init(&c2.occ_interval, 10, now);
  if (o.mtu_test) periodic_timer_init(&c2.occ_mtu_load_test_interval, 3, now);
  if (pid_persist_enabled(c->c1.persist))
    periodic_timer_init(&c2.packet_id_persist_interval, PID_PERSIST_FLUSH_INTERVAL, now);
  service_interval_init(&c2.tmp_int, 2, 15);
}

// ---- timer service ---------------------------------------------------------------------

void forward_timer_service(tunnel_context* c) {
  instance_state& c2 = c->c2;
  c2.timeval = time_value{BIG_TIMEOUT, 0};

  if (get_debug_level() >= 6) {
    c2.timeval.sec = 1;
    if (adapter_defined(c->c1.tuntap)) adapter_drain_log(c->c1.tuntap);
  }

  if (now < c2.coarse_timer_wakeup) {
    forward_reschedule(c, c2.coarse_timer_wakeup - now);
  } else {
    const time_value save = c2.timeval;
    c2.timeval = time_value{BIG_TIMEOUT, 0};
    process_coarse_timers(c);
    c2.coarse_timer_wakeup = now + c2.timeval.sec;
    if (timeval_less(save, c2.timeval)) c2.timeval = save;
  }
  if (c->sig->signal) return;

  if (tls_active(c)) {
    tls_service(c);
    if (c->sig->signal) return;
    check_tls_errors(c);
    if (c->sig->signal) return;
    receive_control_messages(c);
  }

  if (c2.occ_op >= 0) {
    if (buf_len(c2.to_link) <= 0)
      forward_send_pending_occ(c);
    else
      c2.timeval = time_value{0, 0};
  }

  if (c2.fragment) {
    // No path MTU is ever reported on this platform, so the fragment frame stays as set up.
    if (frag_outgoing_pending(c2.fragment) && buf_len(c2.to_link) <= 0) {
      c2.buf = buffer{};
      KELMAR_ASSERT(frag_ready_to_send(c2.fragment, &c2.buf, c2.frame_fragment));
      forward_encrypt_and_queue(c, false);
    }
    if (periodic_timer_fire(&c2.fragment->wakeup, &c2.timeval, TIMER_RETRY_DEFAULT))
      frag_housekeeping(c2.fragment, now);
  }

  mgmt_bytecount_timer(link_read_bytes_global, link_write_bytes_global, &c2.timeval);

  if (now >= c2.update_timeout_random_component) {
    c2.update_timeout_random_component = now + 10;
    c2.timeout_random_component = time_value{0, static_cast<std::int32_t>(random_nonnegative() & 0x3FFFF)};
  }
  if (c2.timeval.sec >= 1) tv_add(&c2.timeval, c2.timeout_random_component);
}

// ---- the wait -----------------------------------------------------------------------------

unsigned forward_p2p_wait_flags(const tunnel_context* c) {
  unsigned flags = want_read_adapter | want_read_link | want_shaper | want_residual_check | want_frag |
                   want_signal;
  if (buf_len(c->c2.to_link) > 0) flags |= want_to_link;
  if (buf_len(c->c2.to_tun) > 0) flags |= want_to_adapter;
  return flags;
}

void forward_io_wait(tunnel_context* c, unsigned flags) {
  instance_state& c2 = c->c2;
  wait_set* ws = c2.event_set;
  wait_set_reset(ws);

  if (flags & want_signal) win32_signal_event_set(ws, event_shift_arg(ES_SHIFT));

  unsigned socket_rw = 0;
  unsigned tun_rw = 0;
  // A packet waiting for the link stops adapter reads, and so do pending fragments, because a new
  // packet would need to_link. Likewise a packet waiting for the adapter stops link reads. Each
  // direction thus holds one packet at most, and the excess stays in the system's queues.
  if (flags & want_to_link) {
    if ((flags & want_shaper) && shaper_active(c2.shaper)) {
      // When the shaper's delay is under 1000 the socket is watched for writing at once. Otherwise
      // write readiness is not requested and the wait is shortened instead, so that a ready socket
      // does not make the loop spin until the packet is allowed out.
      const int delay = shaper_delay(c2.shaper);
      if (delay < 1000)
        socket_rw |= EVENT_WRITE;
      else
        shaper_soonest_event(&c2.timeval, delay);
    } else {
      socket_rw |= EVENT_WRITE;
    }
  } else if ((flags & want_read_adapter) && !((flags & want_frag) && frag_outgoing_pending(c2.fragment))) {
    tun_rw |= EVENT_READ;
  }
  if (flags & want_to_adapter)
    tun_rw |= EVENT_WRITE;
  else if (flags & want_read_link)
    socket_rw |= EVENT_READ;
  if (flags & want_mbuf) socket_rw |= EVENT_WRITE;
  if (flags & want_read_adapter_force) tun_rw |= EVENT_READ;

  if (c2.link_socket) link_event_set(c2.link_socket, ws, socket_rw, event_shift_arg(SOCKET_SHIFT), nullptr);
  host::Handle pair[2];
  if (tun_rw && adapter_event_pair(c->c1.tuntap, (tun_rw & EVENT_READ) != 0, pair))
    (void)wait_set_ctl(ws, handle_pair{pair[0], pair[1]}, tun_rw, event_shift_arg(TUN_SHIFT));
  mgmt_event_set(ws, event_shift_arg(MANAGEMENT_SHIFT), &c2.timeval);

  // The default covers a signal already pending, where no wait takes place, and a negative result
  // from the wait. Both lead to the signal poll at the end.
  c2.event_set_status = ES_SIGNAL;
  if (!c->sig->signal) {
    // Buffered stream data counts only while the link would be read at all: taking it
    // with a packet still waiting for the adapter would overwrite that packet.
    if ((flags & want_residual_check) && (socket_rw & EVENT_READ) && c2.link_socket &&
        link_has_buffered_packet(c2.link_socket)) {
      // A complete packet already taken from the stream may never make the socket readable again,
      // so the wait is skipped and a read is reported directly.
      c2.event_set_status = SOCKET_READ;
    } else {
      wait_event_out out[8];
      const int n = wait_set_wait(ws, &c2.timeval, out, 8);
      check_status_quick(n, "event_wait", nullptr);
      if (n > 0)
        c2.event_set_status = event_status_from(out, n);
      else if (n == 0)
        c2.event_set_status = ES_TIMEOUT;
    }
  }
  // The wait may have lasted long, and the processing that follows depends on the current time.
  update_time();
  if (c2.event_set_status & ES_SIGNAL) (void)win32_signal_poll();
}

// ---- link input ---------------------------------------------------------------------------

void forward_read_incoming_link(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const int status = link_read(c2.link_socket, &c2.buf, &c2.from);
  if (status < 0) c2.buf.len = 0;

  if (link_reset_detected(c2.link_socket, status)) {
    if (c->options.inetd) {
      register_signal(c->sig, SIGNAL_TERM, "connection-reset-inetd");
      msg(D_LINK_ERRORS, "Connection reset, inetd/xinetd exit [%d]", status);
    } else if (exit_notify_running(c2.explicit_exit)) {
      msg(D_LINK_ERRORS, "Connection reset during exit notification period, ignoring [%d]", status);
      host::get().sys->sleep_ms(1000);
    } else {
      register_signal(c->sig, SIGNAL_USR1, "connection-reset");
      msg(D_LINK_ERRORS, "Connection reset, restarting [%d]", status);
    }
    c2.buf.len = 0;
    return;
  }
  check_status_quick(status, "read", &c2.link_status);
}

void forward_process_incoming_link(tunnel_context* c) {
  instance_state& c2 = c->c2;
  buffer& buf = c2.buf;
  const int len = buf_len(buf);
  if (len > 0) {
    c2.link_read_bytes += static_cast<std::uint64_t>(len);
    link_read_bytes_global += static_cast<std::uint64_t>(len);
    c2.original_recv_size = len;
    trace_char(c, 'R');
  } else {
    c2.original_recv_size = 0;
  }
  packet_log(c, "READ", len, &c2.from, buf);

  if (len <= 0) {
    buf_clear(&c2.to_tun);
    return;
  }
  if (!link_check_source(buf, *c2.link_socket_info, c2.from))
    link_reject_source(&buf, *c2.link_socket_info, c2.from);
  protection_options data_opt = c2.crypto_options;
  if (tls_active(c) && buf_len(buf) > 0) {
    if (tls_route_incoming(c2.tls_multi, c2.from, &buf, &data_opt)) {
      service_interval_action(&c2.tmp_int);
      if (c->options.ping_rec_timeout) periodic_timer_reset(&c2.ping_rec_interval);
    }
  }
  if (c2.client_auth_state) buf.len = 0;

  if (buf_len(buf) > 0 &&
      !channel_decrypt(&buf, c2.buffers->decrypt, data_opt, c2.frame, now) &&
      proto_is_stream(c2.link_socket_info->proto)) {
    register_signal(c->sig, SIGNAL_USR1, "decryption-error");
    msg(D_LINK_ERRORS, "Fatal decryption error (process_incoming_link), restarting");
    buf_clear(&c2.to_tun);
    return;
  }
  if (buf_len(buf) > 0 && c2.fragment) frag_incoming(c2.fragment, &buf, c2.frame_fragment, now);
  if (buf_len(buf) > 0 && c2.lzo.defined) lzo_decompress(&buf, c2.buffers->decompress, &c2.lzo, c2.frame);

  if (!tls_active(c))
    link_set_peer(&buf, c2.link_socket_info, c2.from, nullptr, c2.es ? c2.es : c->es);

  if (buf_len(buf) > 0) {
    if (c->options.ping_rec_timeout) periodic_timer_reset(&c2.ping_rec_interval);
    c2.link_read_bytes_auth += static_cast<std::uint64_t>(buf_len(buf));
    c2.max_recv_size_local = std::max(c2.max_recv_size_local, c2.original_recv_size);
    if (forward_is_ping_packet(buf))
      buf.len = 0;
    else if (forward_is_occ_packet(buf))
      forward_receive_occ(c);
  }

  c2.to_tun = buf;
  if (!adapter_defined(c->c1.tuntap)) c2.to_tun.len = 0;
}

// ---- adapter input ------------------------------------------------------------------------

void forward_read_incoming_tun(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const int status = adapter_read(c->c1.tuntap, &c2.buf);
  if (status < 0) {
    const host::u32 err = host::last_error();
    c2.buf.len = 0;
    if (err == host::ERR_FILE_NOT_FOUND) {
      register_signal(c->sig, SIGNAL_TERM, "tun-stop");
      msg(M_INFO, "TUN/TAP interface has been stopped, exiting");
      return;
    }
    if (err == host::ERR_OPERATION_ABORTED) {
      register_signal(c->sig, SIGNAL_TERM, "tun-abort");
      msg(msg_fatal, "TUN/TAP I/O operation aborted, exiting");
      return;
    }
    host::set_last_error(err);
  }
  check_status_quick(status, "read from TUN/TAP", &c2.tun_status);
}

void forward_process_incoming_tun(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const int len = buf_len(c2.buf);
  if (len > 0) {
    c2.tun_read_bytes += static_cast<std::uint64_t>(len);
    trace_char(c, 'r');
    forward_process_ip_header(c, PIP_PASSTOS | PIP_MSSFIX | PIP_CLIENT_NAT, &c2.buf);
    forward_encrypt_and_queue(c, true);
  } else {
    buf_clear(&c2.to_link);
  }
}

void forward_encrypt_and_queue(tunnel_context* c, bool comp_frag) {
  instance_state& c2 = c->c2;
  buffer& buf = c2.buf;
  if (c2.client_auth_state) buf.len = 0;
  if (comp_frag && buf_len(buf) > 0 && c2.lzo.defined)
    lzo_compress(&buf, c2.buffers->compress, &c2.lzo, c2.frame, now);
  if (comp_frag && buf_len(buf) > 0 && c2.fragment) frag_outgoing(c2.fragment, &buf, c2.frame_fragment);
  if (tls_active(c)) {
    protection_options opt = c2.crypto_options;
    if (buf_len(buf) > 0) tls_pick_send_key(c2.tls_multi, &buf, &opt);
    if (buf_len(buf) > 0) channel_encrypt(&buf, c2.buffers->encrypt, opt, c2.frame, now);
    data_packet_tag(c2.tls_multi, &buf);
  } else if (buf_len(buf) > 0) {
    channel_encrypt(&buf, c2.buffers->encrypt, c2.crypto_options, c2.frame, now);
  }
  c2.to_link_addr = link_get_peer(&buf, *c2.link_socket_info);
  c2.to_link = buf;
}

// ---- IP header ----------------------------------------------------------------------------

void forward_process_ip_header(tunnel_context* c, unsigned flags, buffer* buf) {
  const option_set& o = c->options;
  if (!o.ce.mssfix) flags &= ~PIP_MSSFIX;
  if (!o.passtos) flags &= ~PIP_PASSTOS;
  if (!o.route_gateway_via_dhcp) flags &= ~PIP_DHCP_ROUTER;
  if (buf_len(*buf) <= 0 || !(flags & (PIP_PASSTOS | PIP_MSSFIX | PIP_DHCP_ROUTER))) return;

  buffer ip = *buf;
  int version;
  if (adapter_type(c) == ADAPTER_DEV_TAP) {
    if (ip.len < 14) return;
    const std::uint8_t* eth = buf_bptr(ip);
    const int ethertype = (eth[12] << 8) | eth[13];
    if (ethertype == 0x0800)
      version = 4;
    else if (ethertype == 0x86DD)
      version = 6;
    else
      return;
    ip.offset += 14;
    ip.len -= 14;
  } else {
    version = buf_bptr(ip)[0] >> 4;
  }

  const int mss = mss_max_for_frame(c->c2.frame);
  if (version == 4 && ip.len >= 20) {
    if ((flags & PIP_PASSTOS) && c->c2.link_socket) link_copy_tos(c->c2.link_socket, ip);
    if (flags & PIP_MSSFIX) mss_clamp_ipv4(&ip, mss);
    if ((flags & PIP_CLIENT_NAT) && c->c2.client_nat)
      clinat_transform(c->c2.client_nat, &ip, (flags & PIP_OUTGOING) ? CN_INCOMING : CN_OUTGOING);
    if (flags & PIP_DHCP_ROUTER) {
      const std::uint32_t router = dhcp_extract_router(buf_bptr(ip), static_cast<std::size_t>(ip.len));
      if (router && c->c1.route_list)
        route_add_vpn_gateway(static_cast<route_set*>(c->c1.route_list), c->c2.es ? c->c2.es : c->es, router);
    }
  } else if (version == 6 && ip.len >= 40) {
    if (flags & PIP_MSSFIX) mss_clamp_ipv6(&ip, mss);
  }
}

// ---- output -------------------------------------------------------------------------------

void forward_process_outgoing_link(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const int n = buf_len(c2.to_link);
  if (n > 0 && n <= c2.frame.link_mtu) {
    KELMAR_ASSERT(c2.to_link_addr != nullptr);
    const int proto = c2.link_socket_info->proto;
    if (shaper_active(c2.shaper)) shaper_wrote_bytes(&c2.shaper, n + proto_overhead(proto));
    if (c->options.ping_send_timeout) periodic_timer_reset(&c2.ping_send_interval);
    trace_char(c, 'W');
    packet_log(c, "WRITE", n, c2.to_link_addr, c2.to_link);
    const int size = link_write(c2.link_socket, &c2.to_link, c2.to_link_addr);
    if (size > 0) {
      c2.max_send_size_local = std::max(c2.max_send_size_local, size);
      c2.link_write_bytes += static_cast<std::uint64_t>(size);
      link_write_bytes_global += static_cast<std::uint64_t>(size);
    }
    check_status_quick(size, "write", &c2.link_status);
    if (size > 0 && size != n) {
      arena a = arena_new();
      msg(D_LINK_RW_ERRORS, "TCP/UDP packet was truncated/expanded on write to %s (tried=%d,actual=%d)",
          addr_print(*c2.to_link_addr, ":", PS_SHOW_PORT, &a), n, size);
      arena_free(&a);
    }
    if (buf_len(c2.buf) > 0 && size > 0) forward_register_activity(c, size);
  } else if (n > 0) {
    arena a = arena_new();
    msg(D_LINK_RW_ERRORS, "TCP/UDP packet too large on write to %s (tried=%d,max=%d)",
        c2.to_link_addr ? addr_print(*c2.to_link_addr, ":", PS_SHOW_PORT, &a) : "[undef]", n,
        c2.frame.link_mtu);
    arena_free(&a);
  }
  buf_clear(&c2.to_link);
}

void forward_process_outgoing_tun(tunnel_context* c) {
  instance_state& c2 = c->c2;
  if (buf_len(c2.to_tun) <= 0) return;
  forward_process_ip_header(c, PIP_MSSFIX | PIP_OUTGOING | PIP_DHCP_ROUTER | PIP_CLIENT_NAT, &c2.to_tun);
  const int len = buf_len(c2.to_tun);
  if (len <= frame_max_tun_rw(c2.frame)) {
    trace_char(c, 'w');
    const int size = adapter_write(c->c1.tuntap, &c2.to_tun);
    if (size > 0) c2.tun_write_bytes += static_cast<std::uint64_t>(size);
    check_status_quick(size, "write to TUN/TAP", &c2.tun_status);
    if (size > 0 && size != len)
      msg(D_LINK_RW_ERRORS, "TUN/TAP packet was destructively fragmented on write to %s (tried=%d,actual=%d)",
          c->c1.tuntap->actual_name.c_str(), len, size);
    if (size > 0) forward_register_activity(c, size);
  } else {
    msg(D_LINK_RW_ERRORS, "tun packet too large on write (tried=%d,max=%d)", len, frame_max_tun_rw(c2.frame));
  }
  buf_clear(&c2.to_tun);
}

void forward_process_io(tunnel_context* c) {
  const unsigned status = c->c2.event_set_status;
  if (status & (MANAGEMENT_READ | MANAGEMENT_WRITE)) mgmt_io();
  if (status & SOCKET_WRITE) {
    forward_process_outgoing_link(c);
  } else if (status & TUN_WRITE) {
    forward_process_outgoing_tun(c);
  } else if (status & SOCKET_READ) {
    forward_read_incoming_link(c);
    if (!c->sig->signal) forward_process_incoming_link(c);
  } else if (status & TUN_READ) {
    forward_read_incoming_tun(c);
    if (!c->sig->signal) forward_process_incoming_tun(c);
  }
}

// ---- keepalive and option consistency -------------------------------------------------------

bool forward_is_ping_packet(const buffer& b) { return buf_equal_bytes(b, ping_string, sizeof ping_string); }

bool forward_is_occ_packet(const buffer& b) { return buf_head_equal(b, occ_magic, sizeof occ_magic); }

void forward_send_ping(tunnel_context* c) {
  instance_state& c2 = c->c2;
  c2.buf = c2.buffers->aux;
  KELMAR_ASSERT(frame_buf_init(&c2.buf, c2.frame, 0));
  KELMAR_ASSERT(buf_safe(c2.buf, frame_max_tun_rw(c2.frame)));
  KELMAR_ASSERT(buf_write(&c2.buf, ping_string, sizeof ping_string));
  forward_encrypt_and_queue(c, true);
  msg(7 | msg_debug | mute_category(71), "SENT PING");
  // Keepalives are not activity for --inactive.
  c2.buf.len = 0;
}

void forward_ping_timeout(tunnel_context* c) {
  const int action = c->options.ping_rec_timeout_action;
  const std::string who =
      tls_active(c) ? "[" + std::string(peer_common_name(tls_active_verify(c->c2.tls_multi), false)) + "] " : "";
  if (action == 1) {
    msg(M_INFO, "%sInactivity timeout (--ping-exit), exiting", who.c_str());
    c->sig->signal = SIGNAL_TERM;
    c->sig->hard = false;
    c->sig->text = "ping-exit";
  } else {
    KELMAR_ASSERT(action == 2);
    msg(M_INFO, "%sInactivity timeout (--ping-restart), restarting", who.c_str());
    c->sig->signal = SIGNAL_USR1;
    c->sig->hard = false;
    c->sig->text = "ping-restart";
  }
}

void forward_send_pending_occ(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const int op = c2.occ_op;
  c2.occ_op = -1;
  c2.buf = c2.buffers->aux;
  KELMAR_ASSERT(frame_buf_init(&c2.buf, c2.frame, 0));
  KELMAR_ASSERT(buf_safe(c2.buf, frame_max_tun_rw(c2.frame)));
  KELMAR_ASSERT(buf_write(&c2.buf, occ_magic, sizeof occ_magic));
  bool ok = true;
  switch (op) {
    case OCC_REQUEST:
    case OCC_MTU_REQUEST:
    case OCC_EXIT:
      ok = buf_write_u8(&c2.buf, op);
      break;
    case OCC_REPLY:
      ok = c2.options_string_local && buf_write_u8(&c2.buf, OCC_REPLY) &&
           buf_write(&c2.buf, c2.options_string_local,
                     static_cast<int>(std::strlen(c2.options_string_local)) + 1);
      break;
    case OCC_MTU_LOAD_REQUEST:
      ok = buf_write_u8(&c2.buf, OCC_MTU_LOAD_REQUEST) &&
           buf_write_u16(&c2.buf, static_cast<std::uint16_t>(c2.occ_mtu_load_size));
      break;
    case OCC_MTU_LOAD: {
      ok = buf_write_u8(&c2.buf, OCC_MTU_LOAD);
      const int total = std::min(c2.occ_mtu_load_size, c2.frame.link_mtu) - c2.frame.hdr_extra -
                        static_cast<int>(sizeof occ_magic) - 1;
      for (int i = 0; ok && i < total; ++i) ok = buf_write_u8(&c2.buf, random_nonnegative() & 0xFF);
      break;
    }
    case OCC_MTU_REPLY:
      ok = buf_write_u8(&c2.buf, OCC_MTU_REPLY) &&
           buf_write_u16(&c2.buf, static_cast<std::uint16_t>(c2.max_recv_size_local)) &&
           buf_write_u16(&c2.buf, static_cast<std::uint16_t>(c2.max_send_size_local));
      break;
    default:
      ok = false;
  }
  if (!ok) {
    c2.buf.len = 0;
    return;
  }
  forward_encrypt_and_queue(c, true);
}

void forward_receive_occ(tunnel_context* c) {
  instance_state& c2 = c->c2;
  buffer& buf = c2.buf;
  KELMAR_ASSERT(buf_advance(&buf, sizeof occ_magic));
  const int op = buf_read_u8(&buf);
  switch (op) {
    case OCC_REQUEST:
      c2.occ_op = OCC_REPLY;
      break;
    case OCC_MTU_REQUEST:
      c2.occ_op = OCC_MTU_REPLY;
      break;
    case OCC_MTU_LOAD_REQUEST: {
      const int size = buf_read_u16(&buf);
      if (size >= 0) {
        c2.occ_mtu_load_size = size;
        c2.occ_op = OCC_MTU_LOAD;
      }
      break;
    }
    case OCC_REPLY:
      if (c->options.occ && !tls_active(c) && c2.options_string_remote) {
        char* text = reinterpret_cast<char*>(buf_bptr(buf));
        if (!consistency_equal(text, c2.options_string_remote, buf_len(buf)))
          consistency_warn(text, c2.options_string_remote, buf_len(buf));
        periodic_timer_clear(&c2.occ_interval);
      }
      break;
    case OCC_MTU_REPLY: {
      const int recv = buf_read_u16(&buf);
      const int sent = buf_read_u16(&buf);
      if (recv < 0 || sent < 0) break;
      c2.max_recv_size_remote = recv;
      c2.max_send_size_remote = sent;
      if (c->options.mtu_test && recv > 0 && sent > 0) {
        msg(M_INFO,
            "NOTE: Empirical MTU test completed [Tried,Actual] local->remote=[%d,%d] remote->local=[%d,%d]",
            c2.max_send_size_local, c2.max_recv_size_remote, c2.max_send_size_remote,
            c2.max_recv_size_local);
        if (!c->options.ce.fragment && proto_is_dgram(c2.link_socket_info->proto) &&
            c2.max_send_size_local > 100 &&
            (c2.max_recv_size_remote < c2.max_send_size_local ||
             c2.max_recv_size_local < c2.max_send_size_remote))
          msg(M_INFO,
              "NOTE: This connection is unable to accomodate a UDP packet size of %d. Consider using "
              "--fragment or --mssfix options as a workaround.",
              c2.max_send_size_local);
      }
      periodic_timer_clear(&c2.occ_mtu_load_test_interval);
      break;
    }
    case OCC_EXIT:
      c->sig->signal = SIGNAL_TERM;
      c->sig->hard = false;
      c->sig->text = "remote-exit";
      break;
    default:
      break;
  }
  buf.len = 0;
}

// ---- statistics ---------------------------------------------------------------------------

traffic_counters forward_counters(const tunnel_context* c) {
  traffic_counters t;
  t.tun_read_bytes = c->c2.tun_read_bytes;
  t.tun_write_bytes = c->c2.tun_write_bytes;
  t.link_read_bytes = c->c2.link_read_bytes;
  t.link_write_bytes = c->c2.link_write_bytes;
  t.link_read_bytes_auth = c->c2.link_read_bytes_auth;
  return t;
}

void forward_print_statistics(tunnel_context* c) { forward_print_statistics_to(c, nullptr); }

// Writes the statistics to a status sink, or to the log when out is null. The counters hold bare
// pointers, so the compression text and the arena with the driver text must last until printing is
// done.
void forward_print_statistics_to(tunnel_context* c, status_sink* out) {
  traffic_counters t = forward_counters(c);
  std::string comp;
  if (c->c2.lzo.defined) {
    lzo_print_stats(
        c->c2.lzo,
        [](void* arg, const char* line) {
          auto* s = static_cast<std::string*>(arg);
          // Lines are joined with a newline between them and none at the end.
          if (!s->empty()) s->push_back('\n');
          s->append(line);
        },
        &comp);
    t.compression = comp.c_str();
  }
  arena a = arena_new();
  if (adapter_defined(c->c1.tuntap)) t.driver_info = adapter_driver_info(c->c1.tuntap, &a);
  if (out) {
    // Rewinding before and finishing after the lines makes each report replace the previous one.
    report_rewind(out);
    print_statistics(t, [](void* arg, const char* line) { report_line(static_cast<status_sink*>(arg), "%s", line); },
                     out);
    report_finish(out);
  } else {
    print_statistics_to_log(t);
  }
  arena_free(&a);
}

}  // namespace kelmar
