// In-memory sockets and scripted name lookups for unit tests.
#include "host/fake/fake_net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// Simulates sockets kept by number, with overlapped operations stored apart under the address of
// their Overlapped. Incoming data, from the inject calls or from deliver() when another fake
// socket sends, is queued on the socket; wake() then hands it to a pending receive or, if there is
// none, flags FD_READ on the selected event. Sends finish at once unless hold_sends keeps them
// until complete_sends. ov_result collects a finished operation and ov_cancel forgets one. Connect
// outcomes and name lookups follow scripts set up beforehand. Addresses are handled as raw bytes:
// family at 0, port at 2, IPv4 address at 4, IPv6 address at 8.
int family_of(const WinAddr& a) {
  std::uint16_t f;
  std::memcpy(&f, a.b, 2);
  return f;
}

// Same family, port and address bytes.
bool same_addr(const WinAddr& a, const WinAddr& b) {
  const int f = family_of(a);
  if (f != family_of(b) || std::memcmp(a.b + 2, b.b + 2, 2) != 0) return false;
  // For IPv6 the four flow info bytes before the address are skipped, so they do not affect the
  // result.
  return f == WIN_AF_INET6 ? std::memcmp(a.b + 8, b.b + 8, 16) == 0 : std::memcmp(a.b + 4, b.b + 4, 4) == 0;
}

// A socket bound to `local` receives what is sent to `to` (wildcard address included).
bool accepts(const WinAddr& local, const WinAddr& to) {
  const int f = family_of(local);
  if (f != family_of(to) || std::memcmp(local.b + 2, to.b + 2, 2) != 0) return false;
  const int off = f == WIN_AF_INET6 ? 8 : 4;
  const int len = f == WIN_AF_INET6 ? 16 : 4;
  static const std::uint8_t zero[16] = {};
  return std::memcmp(local.b + off, zero, len) == 0 || std::memcmp(local.b + off, to.b + off, len) == 0;
}

// Returns false so that a caller can set the error and leave in one statement; methods that return
// int append ", -1" to replace the value.
bool fail(u32 code) {
  set_last_error(code);
  return false;
}

}  // namespace

WinAddr fake_addr(const char* text, int port) {
  WinAddr a;
  std::uint8_t raw[16];
  std::uint16_t fam;
  if (inet_pton(AF_INET, text, raw) == 1) {
    fam = WIN_AF_INET;
    std::memcpy(a.b + 4, raw, 4);
    a.len = 16;
  } else if (inet_pton(AF_INET6, text, raw) == 1) {
    fam = WIN_AF_INET6;
    std::memcpy(a.b + 8, raw, 16);
    a.len = 28;
  } else {
    // Neither IPv4 nor IPv6: len is left as constructed, and resolve and text_to_addr take a len
    // of 0 as a parse failure.
    return a;
  }
  std::memcpy(a.b, &fam, 2);
  // The port is stored high byte first: 443 is 0x01BB, so byte 2 is 0x01 and byte 3 is 0xBB.
  a.b[2] = static_cast<std::uint8_t>(port >> 8);
  a.b[3] = static_cast<std::uint8_t>(port);
  return a;
}

// Gives a text for every address, where addr_to_text would fail: an unknown family comes out as
// "[?]:port".
std::string fake_addr_text(const WinAddr& a) {
  char out[INET6_ADDRSTRLEN] = "?";
  const int f = family_of(a);
  const int port = (a.b[2] << 8) | a.b[3];
  if (f == WIN_AF_INET) {
    inet_ntop(AF_INET, a.b + 4, out, sizeof(out));
    return std::string(out) + ":" + std::to_string(port);
  }
  if (f == WIN_AF_INET6) inet_ntop(AF_INET6, a.b + 8, out, sizeof(out));
  return "[" + std::string(out) + "]:" + std::to_string(port);
}

FakeNet::Sock* FakeNet::sock(int s) {
  auto it = socks_.find(s);
  return it == socks_.end() ? nullptr : &it->second;
}
const FakeNet::Sock* FakeNet::sock(int s) const {
  auto it = socks_.find(s);
  return it == socks_.end() ? nullptr : &it->second;
}

int FakeNet::socket(int win_family, bool stream) {
  if (fail_socket || (win_family != WIN_AF_INET && win_family != WIN_AF_INET6)) {
    set_last_error(WSAEAFNOSUPPORT);
    return -1;
  }
  const int s = next_++;
  Sock& k = socks_[s];
  k.family = win_family;
  k.stream = stream;
  k.opts[SndBuf] = 65536;
  k.opts[RcvBuf] = 65536;
  return s;
}

bool FakeNet::close(int s) {
  if (!sock(s)) return fail(WSAENOTSOCK);
  // Aborted operations stay in ops_, so ov_result, which ignores the socket number, can still
  // report the abort after the socket is gone.
  for (auto& [ov, op] : ops_)
    if (op.s == s && op.pending) {
      op.pending = false;
      op.done = true;
      op.err = ERR_OPERATION_ABORTED;
    }
  socks_.erase(s);
  return true;
}

bool FakeNet::bind(int s, const WinAddr& a) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  if (family_of(a) != k->family) return fail(WSAEAFNOSUPPORT);
  // Only the same address and port on the same kind of socket collide. A wildcard and a specific
  // address can share a port, and so can a stream and a datagram socket.
  for (const auto& [id, other] : socks_)
    if (id != s && other.bound && other.stream == k->stream && same_addr(other.local, a))
      return fail(WSAEADDRINUSE);
  k->bound = true;
  k->local = a;
  return true;
}

bool FakeNet::listen(int s, int) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  if (!k->stream) return fail(WSAEOPNOTSUPP);
  k->listening = true;
  return true;
}

void FakeNet::queue_accept(int listener, const WinAddr& from) {
  Sock* k = sock(listener);
  if (!k) return;
  k->accept_queue.push_back(from);
  // The event is used only if event_select asked for FD_ACCEPT; a listener that is polled finds
  // the connection through accept_queue instead.
  if ((k->sel_mask & FD_ACCEPT) && k->sel_ev.valid()) {
    k->sel_pending |= FD_ACCEPT;
    get().sync->set(k->sel_ev);
  }
}

int FakeNet::accept(int s, WinAddr* from) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK), -1;
  if (!k->listening) return fail(WSAEINVAL), -1;
  if (k->accept_queue.empty()) return fail(WSAEWOULDBLOCK), -1;
  const WinAddr peer = k->accept_queue.front();
  k->accept_queue.pop_front();
  // Copied out first because socket() adds an entry to socks_; k is not used after that.
  const int family = k->family;
  const WinAddr local = k->local;
  const int c = socket(family, true);
  Sock* n = sock(c);
  n->connected = true;
  n->bound = true;
  n->local = local;
  if (from) *from = peer;
  return c;
}

bool FakeNet::connect(int s, const WinAddr& a) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  connect_targets.push_back(a);
  Connect c;
  // Each connect uses up one scripted outcome, in order. With none left the connection is refused,
  // so a test has to script every success.
  if (connects.empty()) {
    c.immediate = WSAECONNREFUSED;
  } else {
    c = connects.front();
    connects.pop_front();
  }
  // The outcome is kept on the socket, where poll_one counts it down and decides whether the
  // socket gets connected.
  if (c.immediate == WSAEWOULDBLOCK) {
    k->in_progress = true;
    k->connecting = c;
    return fail(WSAEWOULDBLOCK);
  }
  if (c.immediate != 0) return fail(c.immediate);
  k->connected = true;
  return true;
}

bool FakeNet::set_nonblocking(int s) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  k->nonblocking = true;
  return true;
}

bool FakeNet::getsockname(int s, WinAddr* a) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  if (!k->bound) return fail(WSAEINVAL);
  *a = k->local;
  return true;
}

bool FakeNet::getopt(int s, Opt o, int* v) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  if (o == Error) {
    *v = k->in_progress ? 0 : static_cast<int>(k->connecting.so_error);
    k->connecting.so_error = 0;
    return true;
  }
  *v = k->opts[o];
  return true;
}

bool FakeNet::setopt(int s, Opt o, int v) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  if (o == NoDelay && !k->stream) return fail(WSAENOPROTOOPT);
  k->opts[o] = v;
  return true;
}

// Returns 1 for ready, 0 for not yet and -1 for an unknown socket, without waiting.
int FakeNet::poll_one(int s, bool write, u32) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK), -1;
  if (write) {
    if (!k->in_progress) return 1;
    // With polls_before_ready = 2, the first two write polls return 0 and the third ends the
    // attempt. A failed connect also polls as ready; its reason is then read with getopt(Error).
    if (k->connecting.polls_before_ready > 0) {
      --k->connecting.polls_before_ready;
      return 0;
    }
    k->in_progress = false;
    k->connected = k->connecting.so_error == 0;
    return 1;
  }
  if (k->listening) return k->accept_queue.empty() ? 0 : 1;
  // A close or reset counts as readable because recv then has an answer at once: 0 or
  // WSAECONNRESET.
  return (!k->rx_dgram.empty() || !k->rx_stream.empty() || k->peer_closed || k->peer_reset) ? 1 : 0;
}

int FakeNet::send(int s, const void* p, int n) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK), -1;
  Datagram d;
  d.data.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
  k->tx.push_back(d);
  return n;
}

int FakeNet::recv(int s, void* p, int n) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK), -1;
  // A reset wins over bytes still queued, while a close is reported only once rx_stream is empty.
  if (k->peer_reset) return fail(WSAECONNRESET), -1;
  if (k->rx_stream.empty()) {
    if (k->peer_closed) return 0;
    return fail(WSAEWOULDBLOCK), -1;
  }
  int got = 0;
  auto* out = static_cast<std::uint8_t*>(p);
  while (got < n && !k->rx_stream.empty()) {
    out[got++] = k->rx_stream.front();
    k->rx_stream.pop_front();
  }
  return got;
}

// Returns true when the operation is over, with op->err telling failure from success, and false
// when it must go on waiting. A stream read takes what fits and leaves the rest queued; a datagram
// read takes exactly one datagram.
bool FakeNet::try_recv(Sock* k, Op* op) {
  if (k->stream) {
    if (k->peer_reset) {
      op->err = WSAECONNRESET;
      return true;
    }
    if (k->rx_stream.empty()) {
      if (!k->peer_closed) return false;
      op->bytes = 0;
      return true;
    }
    u32 got = 0;
    while (got < op->n && !k->rx_stream.empty()) {
      op->p[got++] = k->rx_stream.front();
      k->rx_stream.pop_front();
    }
    op->bytes = got;
    return true;
  }
  if (k->rx_dgram.empty()) return false;
  Datagram d = std::move(k->rx_dgram.front());
  k->rx_dgram.pop_front();
  if (op->from) *op->from = d.peer;
  // The buffer is filled and the rest is lost, as the datagram is already off the queue: 1500
  // bytes read with n = 1400 copy 1400 and give WSAEMSGSIZE.
  if (d.data.size() > op->n) {
    std::memcpy(op->p, d.data.data(), op->n);
    op->err = WSAEMSGSIZE;
    return true;
  }
  if (!d.data.empty()) std::memcpy(op->p, d.data.data(), d.data.size());
  op->bytes = static_cast<u32>(d.data.size());
  return true;
}

int FakeNet::recv_ov(int s, void* p, u32 n, WinAddr* from, Overlapped* ov) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK), -1;
  Op& op = ops_[ov];
  // Starting over wipes whatever this Overlapped held before, so an earlier result must be
  // collected first.
  op = Op{};
  op.s = s;
  op.recv = true;
  op.p = static_cast<std::uint8_t*>(p);
  op.n = n;
  op.from = from;
  op.ev = ov->event;
  ov->impl = &op;
  if (try_recv(k, &op)) {
    // An immediate error leaves no operation behind. An immediate success stays as done with its
    // event set, so it can also be collected through ov_result.
    if (op.err) {
      const u32 e = op.err;
      ops_.erase(ov);
      ov->impl = nullptr;
      return fail(e), -1;
    }
    ov->bytes = op.bytes;
    op.done = true;
    get().sync->set(ov->event);
    return 0;
  }
  op.pending = true;
  return fail(ERR_IO_PENDING), -1;
}

// Hands the datagram to the first bound datagram socket that accepts the address, the sender
// itself excepted. Without a match it is dropped, and the sender is not told.
void FakeNet::deliver(int from_sock, const WinAddr& to, const Datagram& d) {
  const Sock* src = sock(from_sock);
  for (auto& [id, k] : socks_) {
    if (id == from_sock || k.stream || !k.bound || !accepts(k.local, to)) continue;
    Datagram in;
    // The receiver sees the sender's bound address, or a default one if the sender is not bound.
    in.peer = src && src->bound ? src->local : WinAddr{};
    in.data = d.data;
    k.rx_dgram.push_back(std::move(in));
    wake(id);
    return;
  }
}

int FakeNet::send_ov(int s, const void* p, u32 n, const WinAddr* to, Overlapped* ov) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK), -1;
  if (k->stream && !k->connected) return fail(WSAENOTCONN), -1;
  Op& op = ops_[ov];
  op = Op{};
  op.s = s;
  op.recv = false;
  op.ev = ov->event;
  // The data is copied, so a held send does not need the caller's buffer.
  op.out.data.assign(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
  if (to) op.out.peer = *to;
  op.bytes = n;
  ov->impl = &op;
  if (hold_sends) {
    op.pending = true;
    return fail(ERR_IO_PENDING), -1;
  }
  k->tx.push_back(op.out);
  if (to) deliver(s, *to, op.out);
  op.done = true;
  ov->bytes = n;
  get().sync->set(ov->event);
  return 0;
}

void FakeNet::complete_sends() {
  // Holding ends here, so later sends finish at once again.
  hold_sends = false;
  for (auto& [ov, op] : ops_) {
    if (op.recv || !op.pending) continue;
    op.pending = false;
    op.done = true;
    if (Sock* k = sock(op.s)) {
      k->tx.push_back(op.out);
      // A non-zero family means that send_ov was given a destination; other sends are only
      // recorded in tx. The wake() behind deliver() may finish receives in ops_ but adds and
      // erases no entry, so this loop can go on.
      if (family_of(op.out.peer)) deliver(op.s, op.out.peer, op.out);
    }
    get().sync->set(op.ev);
  }
}

bool FakeNet::ov_result(int, Overlapped* ov, u32* bytes) {
  auto it = ops_.find(ov);
  if (it == ops_.end()) return fail(WSAEINVAL);
  Op& op = it->second;
  if (op.pending) return fail(ERR_IO_INCOMPLETE);
  if (!op.done) return fail(WSAEINVAL);
  // Cleared before the error check, so failures too are reported once; the entry stays, and a
  // second call gives WSAEINVAL.
  op.done = false;
  if (op.err) return fail(op.err);
  *bytes = ov->bytes = op.bytes;
  return true;
}

// Drops the operation without an aborted result, unlike close(): a later ov_result gives
// WSAEINVAL, and data that arrives stays queued for the next receive.
bool FakeNet::ov_cancel(int, Overlapped* ov) {
  ops_.erase(ov);
  ov->impl = nullptr;
  return true;
}

void FakeNet::wake(int s) {
  Sock* k = sock(s);
  for (auto& [ov, op] : ops_) {
    if (op.s != s || !op.recv || !op.pending) continue;
    if (try_recv(k, &op)) {
      op.pending = false;
      op.done = true;
      get().sync->set(op.ev);
    }
    // One arrival serves at most one receive. A receive that was pending also keeps FD_READ from
    // being flagged, even if it could not be finished.
    return;
  }
  if (k && (k->sel_mask & FD_READ) && k->sel_ev.valid()) {
    k->sel_pending |= FD_READ;
    get().sync->set(k->sel_ev);
  }
}

void FakeNet::inject_datagram(int s, const WinAddr& from, const std::vector<std::uint8_t>& data) {
  Sock* k = sock(s);
  if (!k) return;
  k->rx_dgram.push_back(Datagram{from, data});
  wake(s);
}

void FakeNet::inject_stream(int s, const std::vector<std::uint8_t>& data) {
  Sock* k = sock(s);
  if (!k) return;
  k->rx_stream.insert(k->rx_stream.end(), data.begin(), data.end());
  wake(s);
}

void FakeNet::inject_close(int s) {
  if (Sock* k = sock(s)) {
    k->peer_closed = true;
    wake(s);
  }
}

void FakeNet::inject_reset(int s) {
  if (Sock* k = sock(s)) {
    k->peer_reset = true;
    wake(s);
  }
}

const std::vector<FakeNet::Datagram>& FakeNet::sent(int s) {
  // Serves unknown and closed sockets. For an open one the caller gets a reference to its live
  // list, which is valid only until the socket is closed.
  static const std::vector<Datagram> none;
  Sock* k = sock(s);
  return k ? k->tx : none;
}

std::vector<std::uint8_t> FakeNet::sent_bytes(int s) {
  std::vector<std::uint8_t> all;
  for (const Datagram& d : sent(s)) all.insert(all.end(), d.data.begin(), d.data.end());
  return all;
}

int FakeNet::open_sockets() const { return static_cast<int>(socks_.size()); }
bool FakeNet::exists(int s) const { return sock(s) != nullptr; }
bool FakeNet::is_listening(int s) const {
  const Sock* k = sock(s);
  return k && k->listening;
}
bool FakeNet::is_bound(int s, WinAddr* a) const {
  const Sock* k = sock(s);
  if (!k || !k->bound) return false;
  if (a) *a = k->local;
  return true;
}
// Returns -1 for an unknown socket and 0 for an option that was never set.
int FakeNet::opt(int s, Opt o) const {
  const Sock* k = sock(s);
  if (!k) return -1;
  auto it = k->opts.find(o);
  return it == k->opts.end() ? 0 : it->second;
}

bool FakeNet::event_select(int s, Handle ev, u32 fd_mask) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  // Selecting events makes the socket non-blocking, as WSAEventSelect does.
  k->nonblocking = true;
  k->sel_ev = ev;
  k->sel_mask = fd_mask;
  // Connections queued before the selection are signalled right away, or the caller would wait for
  // an event that queue_accept had no reason to set.
  if ((fd_mask & FD_ACCEPT) && !k->accept_queue.empty()) {
    k->sel_pending |= FD_ACCEPT;
    get().sync->set(ev);
  }
  return true;
}

bool FakeNet::enum_events(int s, Handle ev, u32* fd_events) {
  Sock* k = sock(s);
  if (!k) return fail(WSAENOTSOCK);
  *fd_events = k->sel_pending;
  // Flags and event are cleared together, so the next signal comes only from new activity.
  k->sel_pending = 0;
  if (ev.valid()) get().sync->reset(ev);
  return true;
}

int FakeNet::resolve(const char* name, int win_family, bool numeric, std::vector<WinAddr>* out) {
  out->clear();
  const std::string n = name ? name : "";
  lookups.push_back(n + (numeric ? "/numeric" : "/names"));
  // Numeric lookups only parse the text; they skip on_lookup and the scripted names.
  if (numeric) {
    WinAddr a = fake_addr(n.c_str(), 0);
    if (a.len == 0 || (win_family && family_of(a) != win_family)) return WSAHOST_NOT_FOUND;
    out->push_back(a);
    return 0;
  }
  if (on_lookup) on_lookup(name);
  // A random label in front of the name is ignored for the scripted answer.
  std::string key = n;
  auto it = names.find(key);
  if (it == names.end()) {
    // The full name is tried first. A dot at index 12 means a 12-character label:
    // "a1b2c3d4e5f6.vpn.test" is retried as "vpn.test", which starts at index 13.
    const size_t dot = n.find('.');
    if (dot == 12) it = names.find(n.substr(13));
  }
  if (it == names.end()) return WSAHOST_NOT_FOUND;
  Lookup& l = it->second;
  // With fail_times = 2, the first two lookups return l.error and the third gets the addresses.
  if (l.fail_times > 0) {
    --l.fail_times;
    return l.error;
  }
  for (const WinAddr& a : l.addrs)
    if (!win_family || family_of(a) == win_family) out->push_back(a);
  // A known name without an address of the wanted family gives WSANO_DATA, while an unknown name
  // gives WSAHOST_NOT_FOUND. A win_family of 0 accepts both families.
  return out->empty() ? static_cast<int>(WSANO_DATA) : 0;
}

bool FakeNet::text_to_addr(const char* text, int win_family, WinAddr* a) {
  if (!text) return fail(WSAEINVAL);
  WinAddr w = fake_addr(text, 0);
  // On failure *a is left untouched; on success its port is 0.
  if (w.len == 0 || (win_family && family_of(w) != win_family)) return fail(WSAEINVAL);
  *a = w;
  return true;
}

bool FakeNet::addr_to_text(const WinAddr& a, std::string* text) {
  char out[INET6_ADDRSTRLEN];
  const int f = family_of(a);
  if (f == WIN_AF_INET && inet_ntop(AF_INET, a.b + 4, out, sizeof(out))) {
    *text = out;
    return true;
  }
  if (f == WIN_AF_INET6 && inet_ntop(AF_INET6, a.b + 8, out, sizeof(out))) {
    *text = out;
    return true;
  }
  return fail(WSAEINVAL);
}

}  // namespace host
