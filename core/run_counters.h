// Process-wide event counters for monitoring (the console's "info" command). Each is
// bumped where the event is detected; nothing else reads or resets them.
#pragma once

#include <cstdint>

namespace kelmar {

struct run_counters {
  std::uint64_t renegotiations = 0;   // data-channel keys made after a tunnel's first
  std::uint64_t auth_failures = 0;    // peers refused: certificate or username/password
  std::uint64_t tls_errors = 0;       // failed TLS handshakes and key negotiations
  std::uint64_t drop_replay = 0;      // data packets refused for their packet ID
  std::uint64_t drop_bad_hmac = 0;    // packets (data or tls-auth) whose HMAC did not match
  std::uint64_t drop_no_route = 0;    // adapter packets a server had no client for
};

inline run_counters g_run_counters;

}  // namespace kelmar
