// The link socket: open in two steps, TCP connect / listen / accept, source checks,
// the "Peer Connection Initiated" event and the overlapped packet I/O.
#include "transport/socket.h"
#include "transport/socks.h"

#include <cstring>
#include <string>

#include "core/error.h"
#include "datachannel/obfs.h"
#include "host/host.h"

namespace kelmar {

std::uint64_t link_read_bytes_global = 0;
std::uint64_t link_write_bytes_global = 0;

namespace {

// Used for the LINK_MODE_LISTEN socket alone. The listener that waits for a single peer in
// listen_and_accept passes a backlog of 1.
constexpr int kServerListenBacklog = 128;

constexpr msg_flags D_LINK_ERRORS = msg_nonfatal | 1;

// Shared by all links in the process and replaced as a whole by link_set_hooks. With a null sleep,
// poll_signal, mgmt_state or env_set hook, the code here falls back to the host call or skips the
// step.
link_hooks g_hooks;

host::Net* net() { return host::get().net; }

// Arena for the text of one log line.
struct scratch {
  // Text returned by addr_print or err_text with this arena dies with the scratch object, so it
  // must not be kept past the enclosing block.
  arena a = arena_new();
  ~scratch() { arena_free(&a); }
};

const char* err_text(host::u32 code, arena* a) { return strerror_win32(code, a); }

// Without a hook the thread blocks for the full time and sr is not looked at. Callers therefore
// test pending_signal themselves before they go on with the work.
void link_sleep(int seconds, signal_record* sr) {
  if (g_hooks.sleep)
    g_hooks.sleep(seconds, sr);
  else
    host::get().sys->sleep_ms(static_cast<host::u32>(seconds) * 1000u);
}

// Has a side effect: the hook may store a newly arrived signal in *sr before it is read. A null sr
// counts as no signal, so loops given none run until their own end condition.
int pending_signal(signal_record* sr) {
  if (!sr) return 0;
  if (g_hooks.poll_signal) g_hooks.poll_signal(sr);
  return sr->signal;
}

void mgmt_state(const char* state) {
  if (g_hooks.mgmt_state) g_hooks.mgmt_state(state);
}

// The sizes of the Winsock address records: 28 bytes for sockaddr_in6 and 16 for sockaddr_in.
int family_addr_len(int family) { return family == AF_WIN_INET6 ? 28 : 16; }

int new_socket(int proto) { return net()->socket(proto_family(proto), proto_is_stream(proto)); }

// Fatal because the connect and accept loops poll with a zero wait and count on socket calls
// returning at once. A blocking socket would hold up their signal checks.
void set_nonblocking(int sd) {
  if (!net()->set_nonblocking(sd)) msg(M_FATAL_ERRNO, "Set socket to non-blocking mode failed");
}

// A size of zero or less, or above 999999, leaves the system's value alone. With rcvbuf=0 and
// sndbuf=65536, for example, just the send side is set. A refused size is a warning, not an error.
void set_sock_buffers(int sd, int rcvbuf, int sndbuf) {
  int rcv_before = 0, snd_before = 0;
  (void)net()->getopt(sd, host::Net::RcvBuf, &rcv_before);
  (void)net()->getopt(sd, host::Net::SndBuf, &snd_before);
  if (sndbuf > 0 && sndbuf <= 999999 && !net()->setopt(sd, host::Net::SndBuf, sndbuf))
    msg(msg_warn, "NOTE: setsockopt SO_SNDBUF=%d failed", sndbuf);
  if (rcvbuf > 0 && rcvbuf <= 999999 && !net()->setopt(sd, host::Net::RcvBuf, rcvbuf))
    msg(msg_warn, "NOTE: setsockopt SO_RCVBUF=%d failed", rcvbuf);
  // Read back because the system may grant another size than the one asked for; the log line then
  // shows what is really in force.
  int rcv_after = 0, snd_after = 0;
  (void)net()->getopt(sd, host::Net::RcvBuf, &rcv_after);
  (void)net()->getopt(sd, host::Net::SndBuf, &snd_after);
  msg(3, "Socket Buffers: R=[%d->%d] S=[%d->%d]", rcv_before, rcv_after, snd_before, snd_after);
}

// Switches the option on and does not switch it off: a call without the bit leaves the socket as
// it is.
void set_socket_flags(int sd, unsigned flags) {
  if (flags & SF_TCP_NODELAY) {
    if (!net()->setopt(sd, host::Net::NoDelay, 1)) msg(msg_warn, "NOTE: setsockopt TCP_NODELAY=%d failed", 1);
  }
}

}  // namespace

void link_bind_hint(host::u32 err, const net_addr& local, const char* port_option) {
  const int port = addr_port(local);
  if (err == host::WSAEADDRINUSE) {
    msg_set_hint("Hint: port %d is already in use by another process (ss -lnp 'sport = :%d' shows which); "
                 "stop it or choose another port (%s)", port, port, port_option);
  } else if (err == host::WSAEACCES && port < 1024) {
    msg_set_hint("Hint: binding port %d (below 1024) needs the CAP_NET_BIND_SERVICE capability, which this "
                 "process lacks", port);
  } else if (err == host::WSAEADDRNOTAVAIL) {
    scratch s;
    msg_set_hint("Hint: no interface of this network namespace has the address %s (a new namespace's loopback "
                 "is down until 'ip link set lo up')", addr_print(local, nullptr, 0, &s.a));
  }
}

namespace {

void bind_socket(int sd, const net_addr& local, const char* label) {
  if (!net()->bind(sd, addr_to_win(local))) {
    const host::u32 err = host::last_error();
    scratch s;
    link_bind_hint(err, local, "--lport");
    msg(msg_fatal, "%s: Socket bind failed on local address %s: %s", label,
        addr_print(local, ":", PS_SHOW_PORT, &s.a), err_text(err, &s.a));
  }
}

void close_or_fatal(int sd, const char* text) {
  if (!net()->close(sd)) msg(M_FATAL_ERRNO, "%s", text);
}

// Looks up a remote name again and updates *addr when it moved.
void update_remote(const char* hostname, net_addr* addr, bool* changed, unsigned socket_flags) {
  // A null name is how callers turn the repeated lookup off; see remote_dynamic in link_connect
  // and resolve_remote.
  if (!hostname || !addr) return;
  const unsigned flags =
      RESOLVE_NAMES | RESOLVE_UPDATE_STATE | ((socket_flags & SF_HOST_RANDOMIZE) ? RESOLVE_RANDOMIZE : 0);
  if (addr->family == AF_WIN_INET) {
    bool ok = false;
    const std::uint32_t a = resolve_ipv4(flags, hostname, 1, &ok, nullptr);
    // A failed lookup keeps the old address. On IPv4 just the address field is replaced, so the
    // port in *addr stays.
    if (ok && a != addr->in4.addr_n) {
      addr->in4.addr_n = a;
      if (changed) *changed = true;
    }
  } else if (addr->family == AF_WIN_INET6) {
    std::vector<net_addr> res;
    if (resolve_host(flags, hostname, 1, nullptr, AF_WIN_INET6, &res) == 0 && !res.empty() &&
        !addr_match(res[0], *addr)) {
      // The lookup result replaces the whole record, its port included, so the port in use is
      // saved and put back.
      const std::uint16_t port = addr->port_n;
      *addr = res[0];
      addr->port_n = port;
      if (changed) *changed = true;
    }
  }
}

// ---- overlapped records ---------------------------------------------------------------

io_target target(const link_conn* ls) {
  // Built afresh for each call instead of stored, because ls->sd changes when a connection is
  // retried or accepted.
  io_target t;
  t.kind = proto_is_dgram(ls->info.proto) ? io_kind::datagram : io_kind::stream;
  t.sock = ls->sd;
  return t;
}

// A buffer of the frame's size with two spare bytes (a stream's length prefix is read
// into the same buffer), starting at the headroom for marks.
buffer link_frame_buffer(const frame_layout& f, unsigned marks, bool at_headroom) {
  buffer b = alloc_buf(static_cast<size_t>(frame_buf_size(f) + 2));
  KELMAR_ASSERT(buf_init(&b, at_headroom ? frame_head_space(f, marks) : 0));
  b.len = frame_max_link_rw(f);
  // Offset, largest packet and the two spare bytes must fit together. With a headroom of 100 and a
  // link size of 1500, the capacity has to be at least 1602.
  KELMAR_ASSERT(b.offset + b.len + 2 <= b.capacity);
  return b;
}

void queue_read(link_conn* ls) {
  overlapped_io* io = &ls->reads;
  // One read may be outstanding at a time. A read that is queued or finished but not yet collected
  // by link_read makes this call do nothing, so it can be repeated on every pass.
  if (io->iostate != IOSTATE_INITIAL) return;
  if (proto_is_dgram(ls->info.proto)) {
    (void)overlapped_io_queue_read(io, target(ls), 0, nullptr);
  } else {
    // The framer says where the next stream bytes belong, so a partly received packet is continued
    // in place. The read is limited to the room left, capacity minus offset.
    const buffer w = framer_window(&ls->framer);
    (void)overlapped_io_queue_read(io, target(ls), w.capacity - w.offset, &w);
  }
}

// ---- remote resolution ------------------------------------------------------------

void resolve_remote(link_conn* ls, bool phase2, const char** remote_dynamic, signal_record* sr) {
  link_endpoints* lsa = ls->info.lsa;
  // Makes the second phase a no-op when link_open already found the address. link_connect clears
  // the flag when it needs a new lookup for another host.
  if (ls->remote_resolved) return;
  // The endpoints belong to the caller and outlive a link, so an address found by an earlier link
  // is used again without a lookup.
  if (!addr_defined(lsa->remote)) {
    const int family = guess_family(ls->info.proto, ls->remote_host);
    lsa->remote = net_addr{};
    lsa->remote.family = static_cast<std::uint16_t>(family);
    if (ls->remote_host) {
      unsigned flags = RESOLVE_NAMES | RESOLVE_UPDATE_STATE;
      if (ls->socket_flags & SF_HOST_RANDOMIZE) flags |= RESOLVE_RANDOMIZE;
      int retry = 0;
      // Chooses how hard to try. In phase one, zero retry seconds makes failure fatal at once;
      // otherwise a failure is tolerated and phase two tries again for that many seconds, then
      // fatally. With several profiles and endless retry, phase one is lenient and phase two makes
      // one attempt.
      if (ls->multi_profiles && ls->resolve_retry_seconds == RESOLV_RETRY_INFINITE) {
        if (phase2) flags |= RESOLVE_TRY_ONCE | RESOLVE_FATAL;
      } else if (!phase2) {
        if (ls->resolve_retry_seconds == 0) flags |= RESOLVE_FATAL | RESOLVE_MENTION_RETRY;
      } else {
        flags |= RESOLVE_FATAL;
        retry = ls->resolve_retry_seconds;
      }
      std::vector<net_addr> res;
      const int status = resolve_host(flags, ls->remote_host, retry, sr, family, &res);
      // Leaves remote_resolved false, so a later call starts the lookup over.
      if (sr && sr->signal) return;
      if (status != 0 || res.empty()) {
        // Without a signal record, as in the call from link_open, the failure is silent and phase
        // two gets its turn.
        if (sr) register_signal(sr, SIGNAL_USR1, "resolve-failure");
        return;
      }
      const std::uint16_t port = lsa->remote.port_n;
      lsa->remote = res[0];
      lsa->remote.port_n = port;
    }
  }
  addr_set_port(&lsa->remote, ls->remote_port);
  ls->remote_resolved = true;

  // A peer kept from an earlier link wins over the configured remote. Clearing *remote_dynamic
  // then stops the connect loop from replacing that peer with a fresh lookup.
  if (addr_defined(lsa->peer)) {
    scratch s;
    msg(M_INFO, "TCP/UDP: Preserving recently used remote address: %s",
        addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a));
    if (remote_dynamic) *remote_dynamic = nullptr;
  } else {
    lsa->peer = lsa->remote;
  }
}

// ---- TCP connect, listen and accept ----------------------------------------------------

void tcp_connect_retry(link_conn* ls, int* sd, const char** remote_dynamic, bool* remote_changed,
                       signal_record* sr) {
  link_endpoints* lsa = ls->info.lsa;
  scratch s;
  msg(M_INFO, "Attempting to establish TCP connection with %s [nonblock]",
      addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a));
  int failures = 0;
  for (;;) {
    mgmt_state("TCP_CONNECT");
    const int status = socket_connect_timeout(*sd, lsa->peer, ls->connect_timeout, sr);
    // Must come before the status test: socket_connect_timeout also returns 0 when a signal
    // interrupts it, which would otherwise be taken for a connection.
    if (pending_signal(sr)) return;
    if (status == 0) break;
    msg(D_LINK_ERRORS, "TCP: connect to %s failed, will try again in %d seconds: %s",
        addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a), ls->connect_retry_seconds,
        err_text(static_cast<host::u32>(status), &s.a));
    (void)net()->close(*sd);
    *sd = -1;
    ++failures;
    // A limit of 0 or less means no limit, and a limit of 3 gives up at the third failure. With
    // several profiles the first failure ends the attempt. *sd is -1 on this path, so link_close
    // has no socket to close.
    if ((ls->connect_retry_max > 0 && failures >= ls->connect_retry_max) || ls->multi_profiles) {
      register_signal(sr, SIGNAL_USR1, "connection-failed");
      return;
    }
    link_sleep(ls->connect_retry_seconds, sr);
    if (pending_signal(sr)) return;
    *sd = net()->socket(lsa->local.family ? lsa->local.family : proto_family(ls->info.proto), true);
    // The replacement socket has no local address yet, so the bind from link_open is repeated
    // here.
    if (ls->bind_local) bind_socket(*sd, lsa->local, "TCP Client");
    // Looks the name up before the next attempt, so a server that moved is found without
    // restarting the link.
    update_remote(remote_dynamic ? *remote_dynamic : nullptr, &lsa->peer, remote_changed, ls->socket_flags);
  }
  msg(M_INFO, "TCP connection established with %s", addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a));
}

int listen_and_accept(link_conn* ls, int sd, const char* remote_dynamic, bool* remote_changed, bool do_listen,
                      bool nowait, signal_record* sr) {
  link_endpoints* lsa = ls->info.lsa;
  // The expected address moves out of lsa->peer, because the accept call writes the actual peer
  // there. If it is undefined, a connection from any address is taken.
  net_addr allowed = lsa->peer;
  lsa->peer = net_addr{};
  scratch s;
  if (do_listen) {
    msg(M_INFO, "Listening for incoming TCP connection on %s", addr_print(lsa->local, ":", PS_SHOW_PORT, &s.a));
    if (!net()->listen(sd, 1)) msg(M_FATAL_ERRNO, "TCP: listen() failed");
  }
  set_nonblocking(sd);
  int new_sd = -1;
  for (;;) {
    const int status = net()->poll_one(sd, false, 0);
    // Gives back the listening socket, still open. The caller stores it in ls->sd, so link_close
    // will close it.
    if (pending_signal(sr)) return sd;
    if (status < 0) msg(D_LINK_ERRORS | msg_errno, "TCP: select() failed");
    if (status > 0) {
      new_sd = socket_accept(sd, &lsa->peer, nowait);
      if (new_sd >= 0) {
        // Refreshes the expected address before comparing, so a peer whose dynamic address has
        // changed is not turned away.
        update_remote(remote_dynamic, &allowed, remote_changed, ls->socket_flags);
        if (addr_defined(allowed) && !addr_match(lsa->peer, allowed)) {
          msg(msg_warn, "TCP NOTE: Rejected connection attempt from %s due to --remote setting",
              addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a));
          close_or_fatal(new_sd, "TCP: close socket failed (new_sd)");
          new_sd = -1;
        } else {
          break;
        }
      }
    }
    // This is also the polling interval, as poll_one does not wait. A new connection can sit in
    // the backlog for up to a second, and a rejected one costs the same pause.
    link_sleep(1, sr);
  }
  // One peer is served, so the listening socket goes once that peer is connected.
  if (!nowait) close_or_fatal(sd, "TCP: close socket failed (sd)");
  msg(M_INFO, "TCP connection established with %s", addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a));
  return new_sd;
}

}  // namespace

// ---- hooks ------------------------------------------------------------------------------

void link_set_hooks(const link_hooks& h) { g_hooks = h; }
// A reference to the live set: a later link_set_hooks shows through it.
const link_hooks& link_get_hooks() { return g_hooks; }

// ---- connect and accept helpers -------------------------------------------------------

int socket_connect_timeout(int sd, const net_addr& remote, int timeout_seconds, signal_record* sr) {
  set_nonblocking(sd);
  if (net()->connect(sd, addr_to_win(remote))) return 0;
  const host::u32 err = host::last_error();
  // WSAEWOULDBLOCK is the normal answer of a non-blocking connect that has been started. Any other
  // code is a real failure and becomes the result.
  if (err != host::WSAEWOULDBLOCK) return static_cast<int>(err);
  int counter = timeout_seconds;
  for (;;) {
    const int r = net()->poll_one(sd, true, 0);
    // Zero here does not mean connected. The caller has to look at the signal before it trusts the
    // status.
    if (pending_signal(sr)) return 0;
    if (r < 0) return static_cast<int>(host::last_error());
    if (r == 0) {
      // A timeout of 10 gives eleven polls with ten one-second sleeps between them. A timeout of 0
      // polls once and gives up without sleeping.
      if (--counter < 0) return static_cast<int>(host::WSAETIMEDOUT);
      link_sleep(1, sr);
      continue;
    }
    // Readiness says that the attempt has ended, not how. The socket's pending error holds the
    // outcome, with 0 for success.
    int so_error = 0;
    if (!net()->getopt(sd, host::Net::Error, &so_error)) return static_cast<int>(host::last_error());
    return so_error;
  }
}

int socket_accept(int sd, net_addr* peer, bool nowait) {
  if (nowait) {
    msg(msg_warn, "TCP: this OS does not provide the getpeername() function");
    return -1;
  }
  // A family set by the caller limits what is accepted; 0 turns the length check off. *peer is
  // written on success alone, so a failed accept leaves it unchanged.
  const int family = peer->family;
  host::WinAddr w;
  const int new_sd = net()->accept(sd, &w);
  if (new_sd < 0) {
    msg(D_LINK_ERRORS | msg_errno, "TCP: accept(%d) failed", sd);
    return -1;
  }
  if (family && w.len != family_addr_len(family)) {
    msg(D_LINK_ERRORS, "TCP: Received strange incoming connection with unknown address length=%d", w.len);
    (void)net()->close(new_sd);
    return -1;
  }
  *peer = addr_from_win(w);
  return new_sd;
}

// ---- life cycle ------------------------------------------------------------------------

link_conn* link_new() { return new link_conn(); }

// First of the two opening steps: stores the settings, creates and binds the socket and tries a
// first lookup. The host names are kept as pointers and lsa is borrowed, so both must outlive the
// link. link_close does not free lsa, which lets addresses carry over to the next link.
void link_open(link_conn* ls, const link_settings& s, link_endpoints* lsa) {
  ls->info.lsa = lsa;
  ls->info.ipchange_command = s.ipchange_command;
  ls->info.plugins = s.plugins;
  ls->info.float_ = s.float_;
  ls->info.proto = s.proto;
  ls->multi_profiles = s.multi_profiles;
  ls->local_host = s.local_host;
  ls->local_port = s.local_port;
  ls->remote_host = s.remote_host;
  ls->remote_port = s.remote_port;
  ls->mode = s.mode;
  ls->bind_local = s.bind_local;
  ls->inetd = s.inetd;
  ls->resolve_retry_seconds = s.resolve_retry_seconds;
  ls->connect_retry_seconds = s.connect_retry_seconds;
  ls->connect_timeout = s.connect_timeout;
  ls->connect_retry_max = s.connect_retry_max;
  ls->mtu_discover_type = s.mtu_discover_type;
  ls->rcvbuf = s.rcvbuf;
  ls->sndbuf = s.sndbuf;
  ls->socket_flags = s.socket_flags;
  ls->http_proxy = s.http_proxy;
  ls->socks_proxy = s.socks_proxy;
  ls->obfs = s.obfs;
  const int proto = s.proto;
  // The plain TCP values are refused because the code below must know whether it is client or
  // server.
  KELMAR_ASSERT(proto > PROTO_NONE && proto < PROTO_N && proto != PROTO_TCPv4 && proto != PROTO_TCPv6);

  if (ls->mode == LINK_MODE_ACCEPT) {
    KELMAR_ASSERT(proto_is_tcp_server(proto) && ls->inetd == INETD_NONE && s.accept_from);
    // Until link_connect accepts a client, ls->sd is the listener's own socket, not one that
    // belongs to this link.
    ls->sd = s.accept_from->sd;
  }

  if (ls->http_proxy) {
    KELMAR_ASSERT(proto_is_tcp_client(proto) && ls->inetd == INETD_NONE && g_hooks.http_proxy_host);
    // The true destination moves aside and the proxy becomes the remote, so the ordinary lookup
    // and connect code reaches the proxy unchanged. The hook fills in the proxy's port through the
    // pointer.
    ls->proxy_dest_host = s.remote_host;
    ls->proxy_dest_port = s.remote_port;
    ls->remote_host = g_hooks.http_proxy_host(ls->http_proxy, &ls->remote_port);
  } else if (ls->socks_proxy) {
    KELMAR_ASSERT((proto_is_tcp_client(proto) || proto == PROTO_UDPv4) && ls->inetd == INETD_NONE &&
                  g_hooks.socks_proxy_host);
    ls->proxy_dest_host = s.remote_host;
    ls->proxy_dest_port = s.remote_port;
    ls->remote_host = g_hooks.socks_proxy_host(ls->socks_proxy, &ls->remote_port);
  }

  // Overrides the setting: a server has to bind, except in accept mode, where the listener did so
  // already.
  if (proto_is_tcp_server(proto)) ls->bind_local = ls->mode != LINK_MODE_ACCEPT;

  // An inetd socket arrives open, so creating, binding and looking up are all skipped.
  if (ls->inetd != INETD_NONE) {
    KELMAR_ASSERT(!proto_is_tcp_client(proto));
    ls->sd = s.inetd_socket;
    return;
  }
  if (ls->mode == LINK_MODE_ACCEPT) return;

  ls->sd = new_socket(proto);
  // UDP through SOCKS needs a TCP control connection next to the datagram socket.
  if (proto == PROTO_UDPv4 && ls->socks_proxy) ls->ctrl_sd = net()->socket(AF_WIN_INET, true);
  // Done before connect or listen, because TCP settles its window scaling during the handshake.
  set_sock_buffers(ls->sd, ls->rcvbuf, ls->sndbuf);

  // An address already present in the shared endpoints is reused. Otherwise, without a local host,
  // just the family and port are filled in.
  if (!addr_defined(lsa->local)) {
    const int family = guess_family(proto, ls->local_host);
    net_addr local;
    local.family = static_cast<std::uint16_t>(family);
    if (ls->local_host) {
      std::vector<net_addr> res;
      const unsigned flags = RESOLVE_NAMES | RESOLVE_FATAL | RESOLVE_WARN_ON_SIGNAL |
                             ((ls->socket_flags & SF_HOST_RANDOMIZE) ? RESOLVE_RANDOMIZE : 0);
      const int status = resolve_host(flags, ls->local_host, 0, nullptr, family, &res);
      if (status != 0 || res.empty()) {
        scratch sc;
        // A lookup can succeed and still return an empty list. WSANO_DATA then supplies the error
        // text in place of a status of 0.
        msg(msg_fatal, "getaddr6() failed for local \"%s\": %s", ls->local_host,
            err_text(status ? static_cast<host::u32>(status) : host::u32{host::WSANO_DATA}, &sc.a));
      } else {
        local = res[0];
      }
    }
    addr_set_port(&local, ls->local_port);
    lsa->local = local;
  }

  if (ls->bind_local) {
    // With UDP over SOCKS the control socket takes the local address and the datagram socket stays
    // unbound here.
    if (proto == PROTO_UDPv4 && ls->socks_proxy)
      bind_socket(ls->ctrl_sd, lsa->local, "SOCKS");
    else
      bind_socket(ls->sd, lsa->local, "TCP/UDP");
  }
  resolve_remote(ls, false, nullptr, nullptr);
}

// Second step: sets up packet I/O, finishes the lookup and connects, listens or accepts as the
// mode asks. There is no return value, so the caller finds failures in *sr.
void link_connect(link_conn* ls, const frame_layout& frame, signal_record* sr) {
  link_endpoints* lsa = ls->info.lsa;
  const int proto = ls->info.proto;
  signal_record saved;
  // The waits below stop at any signal, so one that is already pending is set aside first. It is
  // put back at the end unless a new signal has arrived, in which case the new one stands.
  if (sr && sr->signal) {
    saved = *sr;
    signal_reset(sr);
  }

  const bool dgram = proto_is_dgram(proto);
  const unsigned marks =
      FRAME_HEADROOM_MARKER_READ_LINK | (dgram ? 0u : FRAME_HEADROOM_MARKER_READ_STREAM);
  overlapped_io_init(&ls->reads, link_frame_buffer(frame, marks, true), false);
  overlapped_io_init(&ls->writes, link_frame_buffer(frame, 0, false), true);
  if (dgram) {
    const int len = proto == PROTO_UDPv6 ? 28 : 16;
    ls->reads.addr_defined = ls->writes.addr_defined = true;
    ls->reads.addrlen = ls->writes.addrlen = len;
  }
  ls->rw_handle.read = ls->reads.overlapped.event;
  ls->rw_handle.write = ls->writes.overlapped.event;
  // Tells link_close that the two overlapped records exist and need to be cancelled and freed.
  ls->io_ready = true;
  // Has to follow overlapped_io_init, since the framer is set up from the buffer created there.
  if (proto_is_stream(proto)) framer_init(&ls->framer, ls->reads.buf_init);

  // With zero retry seconds the name is not looked up again while connecting.
  const char* remote_dynamic = ls->resolve_retry_seconds ? ls->remote_host : nullptr;
  bool remote_changed = false;

  if (ls->inetd != INETD_NONE) {
    if (proto_is_tcp_server(proto)) {
      lsa->peer.family = AF_WIN_INET;
      host::WinAddr w;
      if (net()->getsockname(ls->sd, &w) && (w.len == 16 || w.len == 28)) {
        lsa->peer.family = addr_from_win(w).family;
      } else {
        msg(msg_warn, "inetd(%s): getsockname(%d) failed, using AF_INET", proto_name(proto, false), ls->sd);
      }
      ls->sd = listen_and_accept(ls, ls->sd, remote_dynamic, &remote_changed, false,
                                 ls->inetd == INETD_NOWAIT, sr);
      KELMAR_ASSERT(!remote_changed);
    }
  } else {
    resolve_remote(ls, true, &remote_dynamic, sr);
    if (pending_signal(sr)) goto done;

    if (proto_is_tcp_server(proto)) {
      if (ls->mode == LINK_MODE_DIRECT) {
        ls->sd = listen_and_accept(ls, ls->sd, remote_dynamic, &remote_changed, true, false, sr);
      } else if (ls->mode == LINK_MODE_LISTEN) {
        scratch s;
        msg(M_INFO, "Listening for incoming TCP connection on %s",
            addr_print(lsa->local, ":", PS_SHOW_PORT, &s.a));
        // The multi-client server's listener: clients that connect together (after a
        // server restart, say) wait in the queue instead of retrying a second later.
        if (!net()->listen(ls->sd, kServerListenBacklog)) msg(M_FATAL_ERRNO, "TCP: listen() failed");
      } else {
        // Replaces the listener's socket with the client's, or with -1 on failure. Either way
        // link_close can no longer close the listener through this link.
        ls->sd = socket_accept(ls->sd, &lsa->peer, false);
        if (ls->sd < 0) {
          register_signal(sr, SIGNAL_TERM, "socket-accept-failed");
        } else {
          scratch s;
          msg(M_INFO, "TCP connection established with %s", addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a));
        }
      }
    } else if (proto_is_tcp_client(proto)) {
      for (;;) {
        tcp_connect_retry(ls, &ls->sd, &remote_dynamic, &remote_changed, sr);
        if (pending_signal(sr)) break;
        bool retry = false;
        if (ls->http_proxy) {
          // A new buffer for each attempt, so bytes left from an earlier proxy connection cannot
          // enter the stream.
          free_buf(&ls->stream_spare);
          ls->stream_spare = alloc_buf(static_cast<size_t>(ls->framer.max_len));
          if (!g_hooks.http_proxy_connect(ls->http_proxy, ls->sd, ls->proxy_dest_host, ls->proxy_dest_port,
                                          &ls->stream_spare, &retry, sr))
            break;
          // Bytes that followed the proxy's reply start the stream.
          if (buf_len(ls->stream_spare) > 0) {
            // The residual is emptied first so the copied bytes begin at its start. The copy must
            // fit, since losing even one byte would misplace all later packet lengths.
            ls->framer.residual.offset = 0;
            ls->framer.residual.len = 0;
            KELMAR_ASSERT(buf_copy(&ls->framer.residual, ls->stream_spare));
          }
        } else if (ls->socks_proxy) {
          KELMAR_ASSERT(g_hooks.socks_connect);
          if (!g_hooks.socks_connect(ls->socks_proxy, ls->sd, ls->proxy_dest_host, ls->proxy_dest_port, sr))
            break;
        }
        if (!retry) break;
        (void)net()->close(ls->sd);
        ls->sd = net()->socket(AF_WIN_INET, true);
      }
    } else if (proto == PROTO_UDPv4 && ls->socks_proxy) {
      KELMAR_ASSERT(g_hooks.socks_udp_associate);
      tcp_connect_retry(ls, &ls->ctrl_sd, &remote_dynamic, &remote_changed, sr);
      if (!pending_signal(sr) &&
          g_hooks.socks_udp_associate(ls->socks_proxy, ls->ctrl_sd, &ls->socks_relay, sr)) {
        // Up to here the remote was the proxy. Now that the relay is agreed, the true destination
        // takes its place. The flag and both addresses are cleared because resolve_remote would
        // otherwise keep the proxy's address.
        ls->remote_host = ls->proxy_dest_host;
        ls->remote_port = ls->proxy_dest_port;
        ls->remote_resolved = false;
        addr_zero_host(&lsa->peer);
        addr_zero_host(&lsa->remote);
        resolve_remote(ls, false, &remote_dynamic, sr);
      }
    }
    if (pending_signal(sr)) goto done;
    // The connect loop updates lsa->peer alone. The remote has to follow, or link_check_source
    // would compare packets with the old address; its own port is kept.
    if (remote_changed) {
      msg(M_INFO, "TCP/UDP: Dynamic remote address changed during TCP connection establishment");
      const std::uint16_t port = lsa->remote.port_n;
      lsa->remote = lsa->peer;
      lsa->remote.port_n = port;
    }
  }

  // Repeated for the final socket, as the one from link_open may have been replaced by a retry or
  // an accept.
  if (ls->sd >= 0) {
    set_socket_flags(ls->sd, ls->socket_flags);
    set_nonblocking(ls->sd);
  }
  if (ls->mtu_discover_type >= 0) msg(msg_fatal, "--mtu-disc is not supported on this OS");

  {
    scratch s;
    const msg_flags level = ls->mode == LINK_MODE_ACCEPT ? 4 : M_INFO;
    const char* display = proto_name(proto, true);
    if (ls->inetd != INETD_NONE) {
      msg(level, "%s link local: [inetd]", display);
    } else {
      msg(level, "%s link local%s: %s", display, ls->bind_local ? " (bound)" : "",
          addr_print(lsa->local, ":", ls->bind_local ? PS_SHOW_PORT : 0, &s.a));
    }
    msg(level, "%s link remote: %s", display, addr_print(lsa->peer, ":", PS_SHOW_PORT_IF_DEFINED, &s.a));
  }

done:
  if (sr && saved.signal && !sr->signal) *sr = saved;
}

// Accepts null. The order matters: pending operations are cancelled before their buffers are
// freed, since Windows may write to a buffer and signal its event until the operation ends. The
// link itself is deleted last.
void link_close(link_conn* ls) {
  if (!ls) return;
  if (ls->sd >= 0) {
    if (ls->listen_handle.ctrl.read.valid()) socket_event_close(&ls->listen_handle, ls->sd, 0);
    msg(4, "TCP/UDP: Closing socket");
    if (ls->io_ready) {
      (void)net()->ov_cancel(ls->sd, &ls->reads.overlapped);
      (void)net()->ov_cancel(ls->sd, &ls->writes.overlapped);
    }
    if (!net()->close(ls->sd)) msg(M_WARN_ERRNO, "TCP/UDP: Close Socket failed");
    ls->sd = -1;
  }
  // Does not depend on ls->sd: a failed connect can leave the socket at -1 while the records are
  // already set up.
  if (ls->io_ready) {
    (void)net()->ov_cancel(-1, &ls->reads.overlapped);
    (void)net()->ov_cancel(-1, &ls->writes.overlapped);
    overlapped_io_close(&ls->reads);
    overlapped_io_close(&ls->writes);
    ls->io_ready = false;
  }
  if (ls->ctrl_sd >= 0) {
    if (!net()->close(ls->ctrl_sd)) msg(M_WARN_ERRNO, "TCP/UDP: Close Socket (ctrl_sd) failed");
    ls->ctrl_sd = -1;
  }
  framer_free(&ls->framer);
  free_buf(&ls->stream_spare);
  delete ls;
}

// ---- packet I/O -------------------------------------------------------------------------

unsigned link_event_prepare(link_conn* ls, unsigned rwflags) {
  ls->rwflags_debug = rwflags;
  if (!(rwflags & EVENT_READ)) return rwflags;
  // When the framer already holds a whole packet, no read is queued and the read flag is dropped
  // from the wait. This is tested with no read outstanding, because a queued one is still filling
  // the framer's window.
  if (proto_is_stream(ls->info.proto) && ls->reads.iostate == IOSTATE_INITIAL && framer_prepare(&ls->framer))
    return rwflags & ~EVENT_READ;
  queue_read(ls);
  return rwflags;
}

// Ask this before waiting: such a packet has already left the socket, so no socket event will
// announce it.
bool link_has_buffered_packet(const link_conn* ls) {
  return proto_is_stream(ls->info.proto) && ls->framer.residual_complete;
}

void link_event_set(link_conn* ls, wait_set* ws, unsigned rwflags, void* arg, unsigned* persistent) {
  const unsigned rw = link_event_prepare(ls, rwflags);
  if (persistent) {
    // A persistent registration cannot skip reading for one pass.
    KELMAR_ASSERT(rw == rwflags);
    // Unchanged flags need no new registration. The read itself was queued by link_event_prepare
    // above, so returning early does not stall input.
    if (*persistent == rw) return;
    *persistent = rw;
  }
  (void)wait_set_ctl(ws, ls->rw_handle, rw, arg);
}

// The event is created on first use and stays owned by the link, which closes it in link_close.
host::Handle link_accept_event(link_conn* ls) {
  if (!ls->listen_handle.ctrl.read.valid()) socket_event_init(&ls->listen_handle, host::FD_ACCEPT, ls->sd, 0);
  return ls->listen_handle.ctrl.read;
}

int link_read(link_conn* ls, buffer* buf, net_addr* from) {
  int ret;
  if (proto_is_dgram(ls->info.proto)) {
    host::WinAddr src;
    ret = overlapped_io_finalize(&ls->reads, target(ls), buf, from ? &src : nullptr);
    if (from) *from = ret >= 0 ? addr_from_win(src) : net_addr{};
    // Through a SOCKS relay the real source is in the relay header, which the relay
    // reads in clear: it sits outside the link obfuscation.
    if (ret > 0 && ls->socks_proxy) {
      socks_udp_unwrap(buf, from);
      ret = buf->len;
    }
  } else {
    bool complete = ls->framer.residual_complete;
    if (!complete) {
      ret = overlapped_io_finalize(&ls->reads, target(ls), buf, nullptr);
      if (ret == 0) ls->peer_closed = true;
      if (ret <= 0) {
        if (from) *from = ls->info.lsa->peer;
        return ret;
      }
      complete = framer_add(&ls->framer, ret);
    }
    if (complete) {
      *buf = framer_take(&ls->framer);
      ret = buf->len;
    } else {
      buf->len = 0;
      ret = 0;
    }
    if (from) *from = ls->info.lsa->peer;
  }
  // Link obfuscation sits between the socket and the tunnel.
  if (ret > 4 && ls->obfs) {
    ret = obfs_unwrap(ls->obfs, buf, ret);
    if (ret < 0) {   // a pad longer than the packet: dropped
      buf->len = 0;
      ret = 0;
    }
  }
  return ret;
}

int link_write(link_conn* ls, buffer* buf, const net_addr* to) {
  const buffer caller = *buf;
  // Link obfuscation sits between the tunnel and the socket (before the framing).
  if (ls->obfs && !obfs_wrap(ls->obfs, buf)) {
    *buf = caller;
    buf->len = 0;
    return 0;
  }
  if (ls->ptos_defined) (void)net()->setopt(ls->sd, host::Net::Tos, ls->ptos);
  if (proto_is_stream(ls->info.proto) && !framer_frame(buf, ls->framer.max_len)) {
    msg(D_LINK_ERRORS, "TCP: packet length %d is outside 1..%d, dropped", buf_len(*buf), ls->framer.max_len);
    *buf = caller;
    host::set_last_error(host::WSAEMSGSIZE);
    return -1;
  }
  host::u32 prev_error = 0;
  if (overlapped_io_active(ls->writes) && overlapped_io_finalize(&ls->writes, target(ls), nullptr, nullptr) < 0)
    prev_error = host::last_error();
  if (ls->writes.iostate != IOSTATE_INITIAL) {
    // The previous send is still on its way: this packet cannot be queued.
    *buf = caller;
    host::set_last_error(prev_error ? prev_error : host::ERR_IO_INCOMPLETE);
    return -1;
  }
  host::WinAddr dest;
  const bool dgram = proto_is_dgram(ls->info.proto);
  if (dgram) {
    KELMAR_ASSERT(to != nullptr);
    dest = addr_to_win(*to);
    if (ls->socks_proxy) {
      if (!socks_udp_wrap(buf, *to)) {
        *buf = caller;
        buf->len = 0;
        return 0;
      }
      dest = addr_to_win(ls->socks_relay);
    }
  }
  (void)overlapped_io_queue_write(&ls->writes, target(ls), *buf, dgram ? &dest : nullptr);
  *buf = caller;
  if (prev_error) {
    host::set_last_error(prev_error);
    return -1;
  }
  return buf_len(caller);
}

// ---- options re-applied after a pull ------------------------------------------------------

void link_update_buffers(link_conn* ls, int rcvbuf, int sndbuf) {
  ls->rcvbuf = rcvbuf;
  ls->sndbuf = sndbuf;
  if (ls->sd >= 0) set_sock_buffers(ls->sd, rcvbuf, sndbuf);
}

void link_update_flags(link_conn* ls, unsigned socket_flags) {
  ls->socket_flags = socket_flags;
  if (ls->sd >= 0) set_socket_flags(ls->sd, socket_flags);
}

// With a negative status, call this right after the failed read or write, since it relies on the
// last error still being that call's.
bool link_reset_detected(const link_conn* ls, int status) {
  if (!proto_is_stream(ls->info.proto)) return false;
  // A framing error counts as a reset: once a length prefix is wrong, the start of the next packet
  // cannot be found.
  if (ls->peer_closed || ls->framer.error) return true;
  if (status < 0) {
    const host::u32 err = host::last_error();
    return err == host::WSAECONNRESET || err == host::WSAECONNABORTED;
  }
  return false;
}

// ---- the peer ------------------------------------------------------------------------------

bool link_check_source(const buffer& buf, const link_info& info, const net_addr& from) {
  if (buf_len(buf) <= 0) return false;
  if (from.family != AF_WIN_INET && from.family != AF_WIN_INET6) return false;
  if (!addr_defined(from)) return false;
  const net_addr& remote = info.lsa->remote;
  // Any source passes with float on or with no remote defined; otherwise it must match the remote.
  // This compares with the configured remote, not with lsa->peer.
  return info.float_ || !addr_defined(remote) || addr_match_proto(from, remote, info.proto);
}

void link_reject_source(buffer* buf, const link_info& info, const net_addr& from) {
  // A failed datagram read leaves an address without a family, which is not worth a log line. The
  // packet is emptied in either case.
  if (from.family == AF_WIN_INET || from.family == AF_WIN_INET6) {
    scratch s;
    msg(D_LINK_ERRORS,
        "TCP/UDP: Incoming packet rejected from %s[%d], expected peer address: %s (allow this incoming "
        "source address/port by removing --remote or adding --float)",
        addr_print(from, ":", PS_SHOW_PORT, &s.a), from.family,
        addr_print(info.lsa->remote, ":", PS_SHOW_PORT, &s.a));
  }
  buf->len = 0;
}

void link_set_peer(const buffer* buf, link_info* info, const net_addr& from, const char* common_name,
                   env_set* env) {
  if (buf && buf_len(*buf) <= 0) return;
  link_endpoints* lsa = info->lsa;
  if (info->established && addr_match_proto(from, lsa->peer, info->proto)) return;
  if (!info->float_ && addr_defined(lsa->remote) && !addr_match_proto(from, lsa->remote, info->proto)) return;

  lsa->peer = from;
  addr_env_export(env, "trusted", lsa->peer, SA_IP_PORT);
  info->established = true;
  scratch s;
  const char* peer_text = addr_print(lsa->peer, ":", PS_SHOW_PORT, &s.a);
  if (common_name)
    msg(M_INFO, "[%s] Peer Connection Initiated with %s", common_name, peer_text);
  else
    msg(M_INFO, "Peer Connection Initiated with %s", peer_text);
  if (common_name && env) env_set_set(env, "common_name", common_name);

  const char* a1 = addr_print(lsa->peer, nullptr, 0, &s.a);
  const char* a2 = addr_print(lsa->peer, nullptr, PS_SHOW_PORT | PS_DONT_SHOW_ADDR, &s.a);
  if (g_hooks.plugin_ipchange) {
    const int r = g_hooks.plugin_ipchange(info->plugins, a1, a2, env);
    if (r > 0) msg(msg_warn, "WARNING: ipchange plugin call failed");
  }
  if (info->ipchange_command && *info->ipchange_command) {
    if (env) env_set_set(env, "script_type", "ipchange");
    if (g_hooks.run_ipchange && !g_hooks.run_ipchange(info->ipchange_command, a1, a2, env))
      msg(msg_warn, "WARNING: Failed running command (%s)", "--ipchange");
  }
}

// The pointer leads into the shared endpoints, so it follows later changes of the peer. Without a
// defined peer the packet is emptied along with the null result, leaving nothing to send.
const net_addr* link_get_peer(buffer* buf, const link_info& info) {
  if (addr_defined(info.lsa->peer)) return &info.lsa->peer;
  buf->len = 0;
  return nullptr;
}

std::uint32_t link_current_remote_ipv4(const link_conn* ls) {
  const link_endpoints* lsa = ls->info.lsa;
  // Two different "none" values: all ones when the peer is not IPv4, and 0 when it is IPv4 but
  // neither peer nor remote has an address.
  if (lsa->peer.family != AF_WIN_INET) return 0xFFFFFFFFu;
  if (addr_defined(lsa->peer)) return addr_ipv4_host(lsa->peer);
  if (addr_defined(lsa->remote)) return addr_ipv4_host(lsa->remote);
  return 0;
}

void link_copy_tos(link_conn* ls, const buffer& ipv4_packet) {
  if (buf_len(ipv4_packet) < 2) return;
  // The second byte of an IPv4 header is its type of service. link_write applies it to the socket
  // before sending, and it stays in force until another packet is copied from. The caller must
  // pass IPv4, as the version is not tested.
  ls->ptos = buf_bptr(ipv4_packet)[1];
  ls->ptos_defined = true;
}

}  // namespace kelmar
