// The facts behind the console's "info" command: what an administrator or a monitoring
// system wants to know about a running tunnel and that the status reports do not carry
// (data-channel algorithms, key renewal times, certificate lifetimes, drop counters).
// One fact per line, "NAME VALUE"; the value is the rest of the line.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "tunnel/context.h"

typedef struct x509_st X509;

namespace kelmar {

using info_emit_fn = void (*)(void* out, const char* line);

// "NAME VALUE" through emit, the value cleaned of control characters.
void info_line(info_emit_fn emit, void* out, const char* name, const std::string& value);
// The instance's own side: the link's local address, the adapter and its tunnel addresses.
void info_local_side(const tunnel_context& c, info_emit_fn emit, void* out);

// "ADDR:PORT" ("[ADDR]:PORT" for IPv6) of a socket's local end; empty when unknown.
std::string socket_local_text(int sd);

// The facts of one TLS peer, each name prefixed with prefix ("" or "client ADDR ").
void info_peer(const tls_peer* p, const tunnel_context& c, const std::string& prefix, info_emit_fn emit, void* out);
// Own certificate and CA certificates of the TLS context: "cert_not_after T CN",
// "ca_not_after T CN" (one per CA).
void info_certificates(const tls_context* ctx, info_emit_fn emit, void* out);
// The console hook of a point-to-point instance.
void info_p2p_hook(void* arg, info_emit_fn emit, void* out);

// A certificate's notAfter in seconds since 1970 (0 when unreadable), and its common name.
std::time_t cert_not_after(const X509* x);
std::string cert_common_name(const X509* x);

// Certificate lifetime watch: at start-up, logs each own and CA certificate's expiry
// (a warning within 30 days, an information line otherwise); cert_expiry_tick repeats
// the warnings once a day. Both read the host's clock and run the watch below.
void cert_expiry_startup(const tls_context* ctx);
void cert_expiry_tick();

// One certificate the watch follows ("local" or "CA", common name, notAfter; 0 unknown).
struct watched_cert {
  const char* role;
  std::string cn;
  std::time_t not_after;
};
// The watch at time t: follows certs (instead of any before), logs each one's expiry and
// arms the repeat for a day later.
void cert_expiry_watch(std::vector<watched_cert> certs, std::time_t t);
// At time t: once the repeat is due, the warnings again (no information lines), and the
// next repeat a day later.
void cert_expiry_check(std::time_t t);

}  // namespace kelmar
