// Building and tearing down a tunnel instance: the state carried across soft
// restarts, the instance set-up steps (crypto, frames, buffers, link, adapter,
// timers), bringing the tunnel up, the restart pause, and the point-to-point loop
// that runs one instance until a signal ends it.
#pragma once

#include "tunnel/context.h"

namespace kelmar {

// Once per configuration pass: clears carried_state and prepares what outlives
// instances (connection list order, proxies of scope 1).
void init_carried_state(tunnel_context* c);
// Frees what carried_state still holds at the end of a configuration pass (the key
// schedule, a persisted adapter, the packet-ID file).
void uninit_carried_state(tunnel_context* c);
// The exit path: closes the adapter of the context that opened it last (down hook run).
void close_adapter_at_exit();

// Builds instance_state for the context's mode; a signal raised meanwhile ends the
// instance through finish_context.
void init_instance(tunnel_context* c, const env_set* env, unsigned close_flags);
void teardown_instance(tunnel_context* c);
void finish_context(tunnel_context* c, int sig, unsigned close_flags);

// One point-to-point instance, from set-up to tear-down; the ending signal is left in
// *c->sig (SIGUSR1 restart, SIGHUP reload, SIGTERM/SIGINT exit).
void run_point_to_point(tunnel_context* c);

// Moves to the next usable connection profile (or keeps the held one) and copies it
// over the options' current profile.
void next_connection_profile(tunnel_context* c);

// The restart pause (or the management hold on the first pass).
void startup_pause(tunnel_context* c);
// Seconds of the restart pause for this pass (the override is consumed).
int restart_pause_seconds(tunnel_context* c);

// --test-crypto: the data channel's self test on a private copy of the settings.
void do_test_crypto(const option_set& o);

// Steps of the set-up that the server and the push code share.
void do_init_crypto(tunnel_context* c, unsigned flags);
// Its TLS mode: context, algorithms, tls-auth keys, frame overheads and the TLS state.
void do_init_crypto_tls(tunnel_context* c, unsigned flags);
void do_init_frame(tunnel_context* c);
void do_init_buffers(tunnel_context* c);
[[nodiscard]] bool do_open_tun(tunnel_context* c);
void do_close_tun(tunnel_context* c, bool force);
// The route step: routes, the "UP" report and the route-up hooks.
void do_route(tunnel_context* c);
void do_up(tunnel_context* c, bool pulled_options, option_class option_types_found);
void initialization_sequence_completed(tunnel_context* c, unsigned flags);
void do_option_warnings(tunnel_context* c);
// The local and expected remote options consistency strings, logged at verbosity 4.
void do_init_options_strings(tunnel_context* c);
// One consistency string with the adapter's part; without an adapter record a
// temporary one is built from the options for the ifconfig field.
std::string instance_options_string(const option_set& o, const frame_layout& frame, const virt_adapter* tt,
                                    bool expected);
// The adapter parameters that the options give (device, topology, --ifconfig and its
// IPv6 form); the caller adds what the instance knows (link addresses, environment).
tun_init_params tun_params_from_options(const option_set& o);
void do_uid_gid_chroot(tunnel_context* c, bool no_delay);

// The verbosity step: level 1 message levels, level 2 the read/write trace flag.
void do_verbosity(tunnel_context* c, unsigned levels);

}  // namespace kelmar
