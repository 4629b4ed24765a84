// The forwarding loop: one pass services the timers, waits once for the link, the
// adapter or a signal, then moves at most one packet one step between the adapter and
// the link (compression, encryption, obfuscation on the way out and their reversal on
// the way in). Keepalive pings and option-consistency messages travel in-band.
#pragma once

#include "tunnel/context.h"

namespace kelmar {

// I/O wait flags.
inline constexpr unsigned want_to_adapter = 0x1;
inline constexpr unsigned want_to_link = 0x2;
inline constexpr unsigned want_read_adapter = 0x4;
inline constexpr unsigned want_read_link = 0x8;
inline constexpr unsigned want_shaper = 0x10;
inline constexpr unsigned want_residual_check = 0x20;
inline constexpr unsigned want_frag = 0x40;
inline constexpr unsigned want_mbuf = 0x80;
inline constexpr unsigned want_read_adapter_force = 0x100;
inline constexpr unsigned want_signal = 0x200;

// IP header processing flags.
inline constexpr unsigned PIP_PASSTOS = 0x1;
inline constexpr unsigned PIP_MSSFIX = 0x2;
inline constexpr unsigned PIP_OUTGOING = 0x4;   // towards the adapter
inline constexpr unsigned PIP_DHCP_ROUTER = 0x8;
inline constexpr unsigned PIP_CLIENT_NAT = 0x10;

// The 16 bytes of a keepalive ping and the option-consistency marker.
extern const std::uint8_t ping_string[16];
extern const std::uint8_t occ_magic[16];

// Option-consistency opcodes.
inline constexpr int OCC_REQUEST = 0;
inline constexpr int OCC_REPLY = 1;
inline constexpr int OCC_MTU_LOAD_REQUEST = 2;
inline constexpr int OCC_MTU_LOAD = 3;
inline constexpr int OCC_MTU_REQUEST = 4;
inline constexpr int OCC_MTU_REPLY = 5;
inline constexpr int OCC_EXIT = 6;

// Wait flags of a point-to-point pass for the current buffers.
unsigned forward_p2p_wait_flags(const tunnel_context* c);

// The three steps of a pass.
void forward_timer_service(tunnel_context* c);
void forward_io_wait(tunnel_context* c, unsigned flags);
void forward_process_io(tunnel_context* c);

// Turns the current packet into the to-link packet (compressing first when asked).
void forward_encrypt_and_queue(tunnel_context* c, bool comp_frag);
// TOS copy, MSS clamp, client NAT on one packet (flags PIP_*).
void forward_process_ip_header(tunnel_context* c, unsigned flags, buffer* buf);

// The individual steps (the server loop calls them per client).
void forward_read_incoming_link(tunnel_context* c);
void forward_process_incoming_link(tunnel_context* c);
void forward_read_incoming_tun(tunnel_context* c);
void forward_process_incoming_tun(tunnel_context* c);
void forward_process_outgoing_link(tunnel_context* c);
void forward_process_outgoing_tun(tunnel_context* c);

void forward_reschedule(tunnel_context* c, int seconds);
void forward_reset_coarse_timers(tunnel_context* c);
// Without TLS nothing is sent and the result is true.
bool forward_send_control_message(tunnel_context* c, const char* text, msg_flags flags);
void forward_schedule_exit(tunnel_context* c, int seconds, int sig);
void forward_register_activity(tunnel_context* c, std::int64_t bytes);

// Starts the timers of a new instance (a step of the instance set-up).
void forward_init_timers(tunnel_context* c, bool deferred);

// Keepalive and option-consistency messages.
bool forward_is_ping_packet(const buffer& b);
bool forward_is_occ_packet(const buffer& b);
void forward_send_ping(tunnel_context* c);
void forward_ping_timeout(tunnel_context* c);
void forward_send_pending_occ(tunnel_context* c);
void forward_receive_occ(tunnel_context* c);

// The statistics report of this instance (the log, or the given line sink).
traffic_counters forward_counters(const tunnel_context* c);
void forward_print_statistics(tunnel_context* c);
// The same report through a status output (the --status file); null: the log.
void forward_print_statistics_to(tunnel_context* c, status_sink* out);

}  // namespace kelmar
