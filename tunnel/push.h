// Push and pull of options over the control channel: the client's PUSH_REQUEST
// schedule and the application of PUSH_REPLY texts (with the digest that tells a
// restarted client whether its adapter must be rebuilt), the server's reply builder,
// and the AUTH_FAILED, RESTART and HALT messages.
#pragma once

#include <string>
#include <vector>

#include "tunnel/context.h"

namespace kelmar {

// Results of process_incoming_push_msg.
inline constexpr int PUSH_MSG_ERROR = 0;
inline constexpr int PUSH_MSG_REQUEST = 1;
inline constexpr int PUSH_MSG_REPLY = 2;
inline constexpr int PUSH_MSG_REQUEST_DEFERRED = 3;
inline constexpr int PUSH_MSG_AUTH_FAILURE = 4;
inline constexpr int PUSH_MSG_CONTINUATION = 5;
inline constexpr int PUSH_MSG_ALREADY_REPLIED = 6;

inline constexpr int PUSH_BUNDLE_SIZE = 1024;
inline constexpr msg_flags D_PUSH = 3 | mute_category(34);

// What a server pushes to one client besides its push list (addresses host order).
struct push_addrs {
  bool ipv4 = false;
  std::uint32_t local = 0, remote_netmask = 0, local_alias = 0;
  bool ipv6 = false;
  ipv6_addr local6, remote6;
  int netbits6 = 0;
};

// The control text as logged: "SESS_ID_x", "echo x" and "auth-token x" lose their
// parameter up to the next comma.
std::string push_log_mask(const char* text);

// The PUSH_REPLY texts for one client, split so that each fits the bundle size.
// false (after the warning) when an entry alone does not fit.
bool push_reply_build(const push_list& entries, const push_addrs& addrs, std::vector<std::string>* parts);

// Handles one message beginning with "PUSH_" (client and server sides).
int process_incoming_push_msg(tunnel_context* c, const char* text, bool honor_received_options,
                              option_class permission_mask, option_class* option_types_found);

// The dispatch targets of the control channel's texts.
void incoming_push_message(tunnel_context* c, const char* text);
void receive_auth_failed(tunnel_context* c, const char* text);
void server_pushed_signal(tunnel_context* c, const char* text, bool restart, int prefix_len);

// Client: the request schedule (started when the link is established).
void push_request_start(tunnel_context* c);
bool send_push_request(tunnel_context* c);
// Server.
bool send_push_reply(tunnel_context* c);
void send_auth_failed(tunnel_context* c, const char* client_reason);
void send_restart(tunnel_context* c, const char* text);
// Disables pushed routes that the client itself serves (its iroutes).
void remove_iroutes_from_push_route_list(option_set* o);

// The permission mask for what a push reply may set.
option_class pull_permission_mask(const tunnel_context* c);

// The options that a pull may change, saved at start-up and restored before the first
// reply part of each instance.
void pull_state_save(option_set* o);
void pull_state_restore(option_set* o);
void pull_state_free(option_set* o);

// Applies what the pulled classes change at once ("OPTIONS IMPORT").
void do_deferred_options(tunnel_context* c, option_class found);

}  // namespace kelmar
