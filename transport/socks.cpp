// SOCKS 5 handshakes and the UDP relay header.
#include "transport/socks.h"

#include <cstring>

#include <openssl/crypto.h>

#include "core/credentials.h"
#include "core/error.h"
#include "host/host.h"
#include "transport/socket.h"

namespace kelmar {

namespace {

// Non-fatal, so a failed step comes back as false to fail(), which picks the signal to raise.
constexpr msg_flags D_LINK_ERRORS = msg_nonfatal | 1 | mute_category(1);
constexpr msg_flags D_LINK_ERRORS_SYS = D_LINK_ERRORS | msg_errno;
constexpr std::uint32_t READ_TIMEOUT_MS = 5000;

host::Net* net() { return host::get().net; }

// Polls for a new signal first, where a hook is set, so that one arriving during a wait is seen at
// once. With a null sr the result is false.
bool signal_pending(signal_record* sr) {
  if (link_get_hooks().poll_signal) link_get_hooks().poll_signal(sr);
  return sr && sr->signal;
}

// Makes one send and no retry: a partial write counts as failure just like an error, since the
// handshake messages are at most a few hundred bytes long.
bool send_all(int sd, const std::uint8_t* p, int n, const char* fail_text) {
  const int sent = net()->send(sd, p, n);
  if (sent != n) {
    msg(D_LINK_ERRORS_SYS, "%s", fail_text);
    return false;
  }
  return true;
}

// One byte after a wait of at most 5 seconds; -1 on failure (logged with the step's
// name, or silently when a signal arrived).
int read_byte(int sd, const char* step, signal_record* sr) {
  const int ready = net()->poll_one(sd, false, READ_TIMEOUT_MS);
  if (signal_pending(sr)) return -1;
  if (ready == 0) {
    msg(D_LINK_ERRORS, "%s: TCP port read timeout expired", step);
    return -1;
  }
  if (ready < 0) {
    msg(D_LINK_ERRORS_SYS, "%s: TCP port read failed on select()", step);
    return -1;
  }
  std::uint8_t c;
  const int got = net()->recv(sd, &c, 1);
  if (got == 0) {
    // No system error goes with an orderly close: whatever is left in it is stale.
    msg(D_LINK_ERRORS, "%s: TCP port read failed on recv(): the proxy closed the connection", step);
    return -1;
  }
  if (got != 1) {
    msg(D_LINK_ERRORS_SYS, "%s: TCP port read failed on recv()", step);
    return -1;
  }
  return c;
}

// The timeout applies to each byte, so a slow proxy can hold this for nearly 10 seconds. On
// failure out may be half filled.
bool read_pair(int sd, const char* step, std::uint8_t out[2], signal_record* sr) {
  for (int i = 0; i < 2; ++i) {
    const int c = read_byte(sd, step, sr);
    if (c < 0) return false;
    out[i] = static_cast<std::uint8_t>(c);
  }
  return true;
}

bool username_password_auth(socks_proxy_info* p, int sd, signal_record* sr) {
  credentials creds;
  get_credentials(&creds, p->authfile, "SOCKS Proxy", CRED_MANAGEMENT, nullptr);
  const std::size_t ulen = std::strlen(creds.username), plen = std::strlen(creds.password);
  bool ok = false;
  // Each length travels in a single byte, so anything longer cannot be encoded. The check also
  // keeps both copies inside req, whose largest use is 3 + 255 + 255 = 513 bytes.
  if (ulen > 255 || plen > 255) {
    msg(D_LINK_ERRORS, "SOCKS username and/or password exceeds 255 characters.  Authentication not possible.");
  } else {
    std::uint8_t req[3 + 255 + 255];
    int n = 0;
    req[n++] = 1;
    req[n++] = static_cast<std::uint8_t>(ulen);
    std::memcpy(req + n, creds.username, ulen);
    n += static_cast<int>(ulen);
    req[n++] = static_cast<std::uint8_t>(plen);
    std::memcpy(req + n, creds.password, plen);
    n += static_cast<int>(plen);
    const bool sent = send_all(sd, req, n, "socks_username_password_auth: TCP port write failed on send()");
    // The request holds the password in clear, so the stack copy is wiped whether or not the send
    // worked. OPENSSL_cleanse is used because a plain memset before the end of the scope could be
    // optimised away.
    OPENSSL_cleanse(req, sizeof req);
    std::uint8_t ans[2];
    if (sent && read_pair(sd, "socks_username_password_auth", ans, sr)) {
      // Only status 0 is success, whichever version byte the server answers with.
      if ((ans[0] == 1 || ans[0] == 5) && ans[1] == 0)
        ok = true;
      else
        msg(D_LINK_ERRORS, "socks_username_password_auth: server refused the authentication");
    }
  }
  OPENSSL_cleanse(&creds, sizeof creds);
  return ok;
}

// Offers exactly one method, 2 (username/password) when an authfile is set and 0 (none) otherwise.
// The proxy must echo that method; any other answer, including the 255 that means no acceptable
// method, ends the handshake.
bool socks_handshake(socks_proxy_info* p, int sd, signal_record* sr) {
  const std::uint8_t method = p->authfile[0] ? 2 : 0;
  const std::uint8_t hello[3] = {5, 1, method};
  if (!send_all(sd, hello, 3, "socks_handshake: TCP port write failed on send()")) return false;
  std::uint8_t ans[2];
  if (!read_pair(sd, "socks_handshake", ans, sr)) return false;
  if (ans[0] != 5) {
    msg(D_LINK_ERRORS, "socks_handshake: Socks proxy returned bad status");
    return false;
  }
  if (ans[1] != method) {
    msg(D_LINK_ERRORS, "socks_handshake: Socks proxy returned unexpected auth");
    return false;
  }
  return method == 0 || username_password_auth(p, sd, sr);
}

// Reads byte by byte because the length of the reply depends on its address type, and because
// whatever follows the reply on the socket belongs to the tunnel and must stay unread.
bool recv_socks_reply(int sd, net_addr* relay, signal_record* sr) {
  socks_reply_reader r;
  for (;;) {
    const int c = read_byte(sd, "recv_socks_reply", sr);
    if (c < 0) return false;
    const socks_reply_status st = socks_reply_add(&r, static_cast<std::uint8_t>(c));
    if (st == SOCKS_REPLY_BAD_TYPE) {
      msg(D_LINK_ERRORS, "recv_socks_reply: Socks proxy returned bad address type");
      return false;
    }
    if (st == SOCKS_REPLY_DONE) break;
  }
  if (!socks_reply_ok(r, relay)) {
    msg(D_LINK_ERRORS, "recv_socks_reply: Socks proxy returned bad reply");
    return false;
  }
  return true;
}

// Returns false in every case so that callers can write "return fail(...)". A signal already
// pending is kept rather than replaced by the restart or exit chosen here.
bool fail(const socks_proxy_info* p, signal_record* sr) {
  if (sr && !sr->signal) register_signal(sr, p->retry ? SIGNAL_USR1 : SIGNAL_TERM, "socks-proxy");
  return false;
}

}  // namespace

// The caller owns the result and releases it with socks_proxy_free. A null authfile leaves the
// field empty, which selects the handshake without authentication.
socks_proxy_info* socks_proxy_new(const char* server, int port, const char* authfile, bool retry) {
  KELMAR_ASSERT(server);
  KELMAR_ASSERT(port >= 1 && port <= 65535);
  auto* p = new socks_proxy_info();
  strncpynt(p->server, server, sizeof p->server);
  p->port = port;
  if (authfile) strncpynt(p->authfile, authfile, sizeof p->authfile);
  p->retry = retry;
  p->defined = true;
  return p;
}

void socks_proxy_free(socks_proxy_info* p) { delete p; }

// The returned text lies inside p and is valid only as long as p is.
const char* socks_proxy_host(const socks_proxy_info* p, int* port) {
  *port = p->port;
  return p->server;
}

socks_reply_status socks_reply_add(socks_reply_reader* r, std::uint8_t byte) {
  if (r->len >= SOCKS_REPLY_MAX) return SOCKS_REPLY_BAD_TYPE;   // cannot happen: DONE comes first
  r->buf[r->len++] = byte;
  // The fifth byte is the first of the address, or the length of a name, so the total is known
  // from here on. IPv4 gives 4 + 4 + 2 = 10 bytes and IPv6 gives 22. For a name of 11 characters
  // addr_len is 12, counting the length byte, and the total is 18.
  if (r->len == 5) {
    switch (r->buf[3]) {
      case 1:
        r->addr_len = 4;
        break;
      case 4:
        r->addr_len = 16;
        break;
      case 3:
        r->addr_len = r->buf[4] + 1;
        break;
      default:
        return SOCKS_REPLY_BAD_TYPE;
    }
  }
  if (r->addr_len >= 0 && r->len == 4 + r->addr_len + 2) return SOCKS_REPLY_DONE;
  return SOCKS_REPLY_MORE;
}

bool socks_reply_ok(const socks_reply_reader& r, net_addr* relay) {
  if (r.addr_len < 0 || r.len != 4 + r.addr_len + 2) return false;
  if (r.buf[0] != 5 || r.buf[1] != 0) return false;
  // Address and port are copied as they arrived, since net_addr also keeps them in network order.
  // A reply with another address type still succeeds but leaves relay untouched.
  if (relay && r.buf[3] == 1) {
    *relay = net_addr{};
    relay->family = AF_WIN_INET;
    std::memcpy(&relay->in4.addr_n, r.buf + 4, 4);
    std::memcpy(&relay->port_n, r.buf + 8, 2);
  }
  return true;
}

// The target is sent as a name (address type 3) even when host is a numeric address, so any lookup
// happens at the proxy. On success sd carries the tunnel's own bytes.
bool socks_connect_tcp(socks_proxy_info* p, int sd, const char* host, int port, signal_record* sr) {
  if (!socks_handshake(p, sd, sr)) return fail(p, sr);
  const std::size_t len = std::strlen(host);
  if (len > 255) {
    msg(D_LINK_ERRORS, "establish_socks_proxy_passthru: host name %s is longer than 255 bytes", host);
    return fail(p, sr);
  }
  std::uint8_t req[5 + 255 + 2];
  int n = 0;
  req[n++] = 5;
  req[n++] = 1;
  req[n++] = 0;
  req[n++] = 3;
  req[n++] = static_cast<std::uint8_t>(len);
  std::memcpy(req + n, host, len);
  n += static_cast<int>(len);
  // High byte first: port 1194 is sent as 4, 170.
  req[n++] = static_cast<std::uint8_t>(port >> 8);
  req[n++] = static_cast<std::uint8_t>(port);
  if (!send_all(sd, req, n, "establish_socks_proxy_passthru: TCP port write failed on send()")) return fail(p, sr);
  if (!recv_socks_reply(sd, nullptr, sr)) return fail(p, sr);
  return true;
}

bool socks_udp_associate(socks_proxy_info* p, int ctrl_sd, net_addr* relay, signal_record* sr) {
  if (!socks_handshake(p, ctrl_sd, sr)) return fail(p, sr);
  const std::uint8_t req[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!send_all(ctrl_sd, req, 10, "establish_socks_proxy_passthru: TCP port write failed on send()"))
    return fail(p, sr);
  if (!recv_socks_reply(ctrl_sd, relay, sr)) return fail(p, sr);
  return true;
}

void socks_udp_unwrap(buffer* buf, net_addr* from) {
  std::uint8_t h[SOCKS_UDP_HEADER];
  if (buf_len(*buf) < SOCKS_UDP_HEADER || !buf_read(buf, h, SOCKS_UDP_HEADER)) {
    buf->len = 0;
    return;
  }
  // Byte 2 is the fragment number and byte 3 the address type. Fragments are not reassembled, and
  // types other than 1 have another header length, so both are dropped by emptying the buffer.
  if (h[2] != 0 || h[3] != 1) {
    buf->len = 0;
    return;
  }
  if (from) {
    *from = net_addr{};
    from->family = AF_WIN_INET;
    std::memcpy(&from->in4.addr_n, h + 4, 4);
    std::memcpy(&from->port_n, h + 8, 2);
  }
}

// The destination must be IPv4, as the family is not checked here. The first three header bytes
// stay zero: two reserved ones and the fragment number for an unfragmented datagram.
int socks_udp_wrap(buffer* buf, const net_addr& to) {
  std::uint8_t h[SOCKS_UDP_HEADER] = {0, 0, 0, 1};
  std::memcpy(h + 4, &to.in4.addr_n, 4);
  std::memcpy(h + 8, &to.port_n, 2);
  return buf_write_prepend(buf, h, SOCKS_UDP_HEADER) ? SOCKS_UDP_HEADER : 0;
}

}  // namespace kelmar
