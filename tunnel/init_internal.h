// What the instance set-up files share (init.cpp, init_crypto.cpp, init_adapter.cpp,
// init_options.cpp): the mode tests and the frees that tear-down and the end of a
// configuration pass need.
#pragma once

#include "tunnel/context.h"

namespace kelmar {

inline bool is_child(const tunnel_context* c) { return c->mode == mode_child_udp || c->mode == mode_child_tcp; }
inline bool is_p2p_or_top(const tunnel_context* c) { return c->mode == mode_p2p || c->mode == mode_server_top; }

// The TLS library context of carried_state (kept across soft restarts with --persist-key).
void free_tls_context(carried_state* c1);
// The working buffers, when this instance owns them.
void free_buffers(instance_state* c2);
// The route sets of carried_state.
void free_instance_routes(tunnel_context* c);

}  // namespace kelmar
