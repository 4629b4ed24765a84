// SOCKS 5 proxy (RFC 1928) with username/password authentication (RFC 1929): the
// TCP CONNECT and UDP ASSOCIATE handshakes on a socket connected to the proxy, and
// the 10-byte relay header on every datagram exchanged with a UDP relay.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/sig.h"
#include "transport/socket_addr.h"

namespace kelmar {

inline constexpr int SOCKS_UDP_HEADER = 10;
inline constexpr int SOCKS_REPLY_MAX = 4 + 1 + 255 + 2;

struct socks_proxy_info {
  bool defined = false;
  bool retry = false;        // --socks-proxy-retry: a failed handshake restarts
  char server[129] = {};
  int port = 0;
  char authfile[257] = {};   // empty: no authentication
};

socks_proxy_info* socks_proxy_new(const char* server, int port, const char* authfile, bool retry);
void socks_proxy_free(socks_proxy_info* p);
// The host and port the link connects to.
const char* socks_proxy_host(const socks_proxy_info* p, int* port);

// Handshakes on sd (connected to the proxy). On failure, unless a signal is pending,
// they raise SIGUSR1 (with retry) or SIGTERM through sr.
bool socks_connect_tcp(socks_proxy_info* p, int sd, const char* host, int port, signal_record* sr);
bool socks_udp_associate(socks_proxy_info* p, int ctrl_sd, net_addr* relay, signal_record* sr);

// Strips the relay header; the real source goes to from. A short datagram, a fragment
// or a non-IPv4 address empties buf.
void socks_udp_unwrap(buffer* buf, net_addr* from);
// Prepends the relay header for the IPv4 destination to; returns the header length,
// or 0 (buf unchanged) when there is no room.
int socks_udp_wrap(buffer* buf, const net_addr& to);

// ---- the reply, one byte at a time (no I/O) --------------------------------------------

enum socks_reply_status { SOCKS_REPLY_MORE, SOCKS_REPLY_DONE, SOCKS_REPLY_BAD_TYPE };

struct socks_reply_reader {
  std::uint8_t buf[SOCKS_REPLY_MAX] = {};
  int len = 0;
  int addr_len = -1;   // known once the fifth byte arrived
};

// Adds one byte; DONE when the header, the address and the port are in.
socks_reply_status socks_reply_add(socks_reply_reader* r, std::uint8_t byte);
// After DONE: true for version 5 and status 0. With relay and an IPv4 address, the
// bound address and port go there.
bool socks_reply_ok(const socks_reply_reader& r, net_addr* relay);

}  // namespace kelmar
