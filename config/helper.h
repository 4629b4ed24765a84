// Post-processing of a parsed option record: the shorthand options (--server,
// --server-bridge, --client, --keepalive, --tcp-nodelay) expand into the options
// they stand for, including the texts pushed to clients; then the profile
// adjustments and the mode-dependent consistency checks.
#pragma once

#include <cstdint>

#include "config/options.h"

namespace kelmar {

// Expansion, profile adjustments and verification, in that order. Errors end the
// program through the usage path.
void finalize_options(option_set* o);

// The single steps (finalize_options runs them all).
void helper_server(option_set* o);        // --server-ipv6, --server, --server-bridge, --client
void helper_keepalive(option_set* o);
void helper_tcp_nodelay(option_set* o);
void helper_adjust_profiles(option_set* o);
void options_verify_mode(const option_set& o);
// The access checks on the files and directories options name; each failure is
// logged. False when any failed.
bool options_check_files(const option_set& o);
// A warning for each private key, static key or tls-auth key file that group or others
// may read; every such line holds OPTIONS_KEY_MODE_TEXT.
inline constexpr char OPTIONS_KEY_MODE_TEXT[] = "is readable by group or others";
void options_warn_key_modes(const option_set& o);

// The largest --ifconfig-pool, and its range check: false (after the message at
// level) when start is above end or the range holds more than POOL_MAX addresses.
inline constexpr int POOL_MAX = 65536;
bool pool_check_range(msg_flags level, std::uint32_t start, std::uint32_t end);

}  // namespace kelmar
