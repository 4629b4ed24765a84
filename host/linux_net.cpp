// Sockets with Winsock meaning on Linux. Overlapped sends and receives are tried at
// once without blocking; one that would block arms its event with a poll source whose
// hook finishes the operation when the wait sees the socket ready. Event selection
// keeps the accumulated network events per socket; writability is polled only while
// the "write armed" flag is set (after a connect or a send that would block), so a
// level-triggered writable socket never spins the loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/net.h"
#include "host/sync.h"

namespace host {

namespace {

// Address conversion between the 28-byte layout and the native socket addresses.
// Linux lays out sockaddr_in and sockaddr_in6 as Windows does; only the IPv6
// family number differs.
bool win_to_native(const WinAddr& w, sockaddr_storage* ss, socklen_t* len) {
  std::uint16_t fam;
  std::memcpy(&fam, w.b, 2);
  std::memset(ss, 0, sizeof(*ss));
  if (fam == WIN_AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_port, w.b + 2, 2);
    std::memcpy(&s4->sin_addr, w.b + 4, 4);
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (fam == WIN_AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_port, w.b + 2, 2);
    std::memcpy(&s6->sin6_flowinfo, w.b + 4, 4);
    std::memcpy(&s6->sin6_addr, w.b + 8, 16);
    std::memcpy(&s6->sin6_scope_id, w.b + 24, 4);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Unknown families give family 0 and the native length.
void native_to_win(const sockaddr* sa, socklen_t len, WinAddr* w) {
  *w = WinAddr{};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    const std::uint16_t fam = WIN_AF_INET;
    std::memcpy(w->b, &fam, 2);
    std::memcpy(w->b + 2, &s4->sin_port, 2);
    std::memcpy(w->b + 4, &s4->sin_addr, 4);
    w->len = 16;
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const std::uint16_t fam = WIN_AF_INET6;
    std::memcpy(w->b, &fam, 2);
    std::memcpy(w->b + 2, &s6->sin6_port, 2);
    std::memcpy(w->b + 4, &s6->sin6_flowinfo, 4);
    std::memcpy(w->b + 8, &s6->sin6_addr, 16);
    std::memcpy(w->b + 24, &s6->sin6_scope_id, 4);
    w->len = 28;
  } else {
    w->len = static_cast<int>(len);
  }
}

int native_family(int win_family) {
  switch (win_family) {
    case WIN_AF_INET: return AF_INET;
    case WIN_AF_INET6: return AF_INET6;
    case WIN_AF_UNSPEC: return AF_UNSPEC;
    default: return -1;
  }
}

bool fail_errno() {
  set_last_error(errno_to_win_socket(errno));
  return false;
}

// Datagrams taken from the socket in one system call for the receives that follow: a
// receive-from takes the next one here before it asks the socket again. Once a receive
// fills the whole batch (a train of datagrams), the socket asks the kernel to keep a
// train that arrives together as one buffer (UDP_GRO) and the slots grow to hold one;
// a slot that reports coalesced data is handed out one datagram of its segment size at
// a time. Quiet sockets keep small slots.
struct RxBatch {
  static constexpr int kMax = 16;
  static constexpr u32 kCoalescedCap = 65536;   // a coalesced train is at most one IP datagram
  std::unique_ptr<std::uint8_t[]> data;   // kMax slots of `cap` bytes, left uninitialised
  u32 cap = 0;
  int count = 0;
  int head = 0;
  u32 off = 0;          // of the next datagram in slot `head`
  int gro_fd = -1;      // the socket that coalesces
  u32 len[kMax] = {};
  u32 seg[kMax] = {};   // segment size of a coalesced slot, else 0
  int flags[kMax] = {};
  sockaddr_storage addr[kMax] = {};
  socklen_t addr_len[kMax] = {};
  void clear() { count = head = 0, off = 0; }
  std::uint8_t* slot(int k) { return data.get() + static_cast<std::size_t>(k) * cap; }
};

// Datagrams written behind: a send to an address is queued here and the queue goes out
// in one system call when it is full, before the wait looks at the sockets, before a
// sleep and when the socket closes. A failure of a queued datagram is the result of the
// next send on the socket, as a failure the network reports later would be; that send's
// own datagram is queued all the same (only what was refused is lost). A run of
// datagrams to one address with one length (the last may be shorter) goes down the
// stack as one buffer that the kernel cuts into those datagrams (UDP_SEGMENT).
struct TxQueue {
  static constexpr int kMax = 16;
  int fd = -1;
  std::vector<std::uint8_t> data;   // kMax slots of `cap` bytes
  u32 cap = 0;
  int count = 0;
  u32 len[kMax] = {};
  sockaddr_storage to[kMax] = {};
  socklen_t to_len[kMax] = {};
  u32 err = 0;
  Handle ev;            // watches writability while the socket would block
  bool watching = false;
  bool segment = true;  // off once segmentation itself is refused on this socket
};

// A segmented send's whole payload must fit one IPv6 datagram.
constexpr u32 kSegmentedMax = 65535 - 40 - 8;

// One overlapped send or receive.
struct Op {
  enum State { Idle, Armed, Done, Failed };
  int fd = -1;
  bool is_recv = true;
  std::uint8_t* p = nullptr;
  u32 n = 0;
  u32 sent = 0;              // stream sends: bytes already on their way
  WinAddr* from = nullptr;   // receive-from
  bool has_to = false;
  sockaddr_storage to{};
  socklen_t to_len = 0;
  State st = Idle;
  u32 bytes = 0;
  u32 err = 0;
  Handle ev;
  std::unique_ptr<RxBatch> rx;   // receive-from on a datagram socket
};

// The event selection of one socket.
struct Sel {
  int fd = -1;
  Handle ev;
  u32 mask = 0;
  u32 pending = 0;
  bool write_armed = false;
  bool connecting = false;
  bool listening = false;
};

enum class Try { Done, Again, Error };

class LinuxNet;
LinuxNet* g_net = nullptr;

constexpr int kDatagramBuffer = 256 << 10;

class LinuxNet final : public Net {
 public:
  LinuxNet() { g_net = this; }
  bool startup() override { return true; }
  void cleanup() override {}

  int socket(int win_family, bool stream) override {
    const int fam = native_family(win_family);
    if (fam != AF_INET && fam != AF_INET6) {
      set_last_error(WSAEAFNOSUPPORT);
      return -1;
    }
    const int s = ::socket(fam, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (s < 0) {
      fail_errno();
      return -1;
    }
    if (fam == AF_INET6) {
      const int one = 1;   // IPv6 sockets carry only IPv6, as on Windows
      (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    if (!stream) {
      // A tunnel's datagrams come in bursts of full-size packets, which overflow the
      // kernel's default buffers and cost the tunnelled TCP a retransmission each. Much
      // more than this only queues delay: a ping under load took twice as long with 1 MiB.
      // The kernel caps it at net.core.rmem_max / wmem_max; --rcvbuf/--sndbuf still apply.
      const int size = kDatagramBuffer;
      (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    return s;
  }

  bool close(int s) override {
    drop_queue(s);
    for (Op* op : ops_) {
      if (op->fd == s && op->rx) op->rx->clear();
      if (op->fd == s && op->st == Op::Armed) {
        linux_event_disarm(op->ev);
        op->st = Op::Failed;
        op->err = ERR_OPERATION_ABORTED;
        get().sync->set(op->ev);
      }
    }
    drop_selection(s);
    if (::close(s) != 0) return fail_errno();
    return true;
  }

  bool bind(int s, const WinAddr& a) override {
    sockaddr_storage ss;
    socklen_t len;
    if (!win_to_native(a, &ss, &len)) {
      set_last_error(WSAEAFNOSUPPORT);
      return false;
    }
    int type = 0;
    socklen_t tl = sizeof(type);
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) {
      // A restarted TCP server binds its port again while the previous connection
      // lingers in TIME_WAIT.
      const int one = 1;
      (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail_errno();
    return true;
  }

  bool listen(int s, int backlog) override {
    if (::listen(s, backlog) != 0) return fail_errno();
    if (Sel* sel = find_sel(s)) {
      sel->listening = true;
      rearm(sel);
    }
    return true;
  }

  int accept(int s, WinAddr* from) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    const int fl = ::fcntl(s, F_GETFL);
    const int nb = (fl >= 0 && (fl & O_NONBLOCK)) ? SOCK_NONBLOCK : 0;
    const int c = ::accept4(s, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | nb);
    if (c < 0) {
      fail_errno();
      return -1;
    }
    if (from) native_to_win(reinterpret_cast<sockaddr*>(&ss), len, from);
    return c;
  }

  bool connect(int s, const WinAddr& a) override {
    sockaddr_storage ss;
    socklen_t len;
    if (!win_to_native(a, &ss, &len)) {
      set_last_error(WSAEAFNOSUPPORT);
      return false;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
    const int e = errno;
    if (e == EINPROGRESS) {
      if (Sel* sel = find_sel(s)) {
        sel->connecting = true;
        rearm(sel);
      }
    }
    set_last_error(errno_to_win_socket(e));
    return false;
  }

  bool set_nonblocking(int s) override {
    const int fl = ::fcntl(s, F_GETFL);
    if (fl < 0 || ::fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return fail_errno();
    return true;
  }

  bool getsockname(int s, WinAddr* a) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail_errno();
    native_to_win(reinterpret_cast<sockaddr*>(&ss), len, a);
    return true;
  }

  bool getopt(int s, Opt o, int* v) override {
    int level, name;
    if (!opt_name(o, &level, &name)) return false;
    int val = 0;
    socklen_t len = sizeof(val);
    if (::getsockopt(s, level, name, &val, &len) != 0) return fail_errno();
    *v = (o == Error) ? static_cast<int>(errno_to_win_socket(val)) : val;
    return true;
  }

  bool setopt(int s, Opt o, int v) override {
    int level, name;
    if (!opt_name(o, &level, &name)) return false;
    if (::setsockopt(s, level, name, &v, sizeof(v)) != 0) return fail_errno();
    return true;
  }

  int poll_one(int s, bool write, u32 timeout_ms) override {
    linux_flush_pending();   // a wait: datagrams written behind go out first
    pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout_ms));
    if (r < 0) {
      fail_errno();
      return -1;
    }
    if (r > 0 && (p.revents & POLLNVAL)) {
      set_last_error(WSAENOTSOCK);
      return -1;
    }
    return r > 0 ? 1 : 0;
  }

  int send(int s, const void* p, int n) override {
    const ssize_t r = ::send(s, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (r < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (Sel* sel = find_sel(s)) {
          sel->write_armed = true;
          rearm(sel);
        }
      }
      set_last_error(errno_to_win_socket(e));
      return -1;
    }
    return static_cast<int>(r);
  }

  int recv(int s, void* p, int n) override {
    const ssize_t r = ::recv(s, p, static_cast<size_t>(n), 0);
    if (r < 0) {
      fail_errno();
      return -1;
    }
    return static_cast<int>(r);
  }

  int recv_ov(int s, void* p, u32 n, WinAddr* from, Overlapped* ov) override {
    Op* op = op_for(s, ov);
    op->is_recv = true;
    op->p = static_cast<std::uint8_t*>(p);
    op->n = n;
    op->from = from;
    op->has_to = false;
    return start(op, ov, POLLIN);
  }

  int send_ov(int s, const void* p, u32 n, const WinAddr* to, Overlapped* ov) override {
    Op* op = op_for(s, ov);
    op->is_recv = false;
    op->p = static_cast<std::uint8_t*>(const_cast<void*>(p));
    op->n = n;
    op->sent = 0;
    op->from = nullptr;
    op->has_to = false;
    if (to) {
      if (!win_to_native(*to, &op->to, &op->to_len)) {
        set_last_error(WSAEAFNOSUPPORT);
        return -1;
      }
      op->has_to = true;
    }
    return start(op, ov, POLLOUT);
  }

  bool ov_result(int, Overlapped* ov, u32* bytes) override {
    Op* op = static_cast<Op*>(ov->impl);
    if (!op) {
      set_last_error(WSAEINVAL);
      return false;
    }
    switch (op->st) {
      case Op::Armed: {
        const Try t = attempt(op);
        if (t == Try::Again) {
          set_last_error(ERR_IO_INCOMPLETE);
          return false;
        }
        linux_event_disarm(op->ev);
        op->st = Op::Idle;
        if (t == Try::Error) {
          set_last_error(op->err);
          return false;
        }
        *bytes = ov->bytes = op->bytes;
        return true;
      }
      case Op::Done:
        op->st = Op::Idle;
        *bytes = ov->bytes = op->bytes;
        return true;
      case Op::Failed:
        op->st = Op::Idle;
        set_last_error(op->err);
        return false;
      case Op::Idle:
      default:
        set_last_error(WSAEINVAL);
        return false;
    }
  }

  bool ov_cancel(int, Overlapped* ov) override {
    Op* op = static_cast<Op*>(ov->impl);
    if (!op) return true;
    if (op->st == Op::Armed) linux_event_disarm(op->ev);
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i] == op) {
        ops_[i] = ops_.back();
        ops_.pop_back();
        break;
      }
    }
    delete op;
    ov->impl = nullptr;
    return true;
  }

  bool event_select(int s, Handle ev, u32 fd_mask) override {
    if (fd_mask == 0) {
      drop_selection(s);
      return true;
    }
    if (!set_nonblocking(s)) return false;
    Sel* sel = find_sel(s);
    if (!sel) {
      sel = new Sel;
      sel->fd = s;
      sels_[s] = sel;
    } else if (!(sel->ev == ev)) {
      linux_event_disarm(sel->ev);
    }
    sel->ev = ev;
    sel->mask = fd_mask;
    int acc = 0;
    socklen_t al = sizeof(acc);
    sel->listening = ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &acc, &al) == 0 && acc != 0;
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    const bool connected = ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &sl) == 0;
    sel->write_armed = connected && (fd_mask & FD_WRITE);
    rearm(sel);
    return true;
  }

  bool enum_events(int s, Handle ev, u32* fd_events) override {
    Sel* sel = find_sel(s);
    if (!sel) {
      set_last_error(WSAENOTSOCK);
      return false;
    }
    *fd_events = sel->pending;
    sel->pending = 0;
    if (*fd_events & FD_WRITE) {
      sel->write_armed = false;
      rearm(sel);
    }
    if (ev.valid()) get().sync->reset(ev);
    return true;
  }

  int resolve(const char* name, int win_family, bool numeric, std::vector<WinAddr>* out) override {
    addrinfo hints{};
    hints.ai_family = native_family(win_family);
    if (hints.ai_family < 0) return WSAEAFNOSUPPORT;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    addrinfo* res = nullptr;
    const int r = ::getaddrinfo(name, nullptr, &hints, &res);
    if (r != 0) return static_cast<int>(gai_to_win(r, errno));
    out->clear();
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      WinAddr w;
      native_to_win(ai->ai_addr, ai->ai_addrlen, &w);
      if (w.len == 16 || w.len == 28) out->push_back(w);
    }
    ::freeaddrinfo(res);
    return out->empty() ? static_cast<int>(WSANO_DATA) : 0;
  }

  bool text_to_addr(const char* text, int win_family, WinAddr* a) override {
    if (!text) {
      set_last_error(WSAEINVAL);
      return false;
    }
    addrinfo hints{};
    hints.ai_family = native_family(win_family);
    if (hints.ai_family < 0) {
      set_last_error(WSAEAFNOSUPPORT);
      return false;
    }
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || !res) {
      set_last_error(WSAEINVAL);
      return false;
    }
    native_to_win(res->ai_addr, res->ai_addrlen, a);
    ::freeaddrinfo(res);
    return a->len == 16 || a->len == 28;
  }

  bool addr_to_text(const WinAddr& a, std::string* text) override {
    std::uint16_t fam;
    std::memcpy(&fam, a.b, 2);
    char out[INET6_ADDRSTRLEN];
    const void* src = fam == WIN_AF_INET ? static_cast<const void*>(a.b + 4) : a.b + 8;
    const int nf = fam == WIN_AF_INET ? AF_INET : fam == WIN_AF_INET6 ? AF_INET6 : -1;
    if (nf < 0 || !::inet_ntop(nf, src, out, sizeof(out))) {
      set_last_error(WSAEINVAL);
      return false;
    }
    *text = out;
    return true;
  }

 private:
  std::vector<Op*> ops_;
  std::unordered_map<int, Sel*> sels_;
  std::unordered_map<int, std::unique_ptr<TxQueue>> txq_;
  bool pending_flush_ = false;

  static bool opt_name(Opt o, int* level, int* name) {
    switch (o) {
      case SndBuf: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
      case RcvBuf: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
      case NoDelay: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
      case Tos: *level = IPPROTO_IP; *name = IP_TOS; return true;
      case Error: *level = SOL_SOCKET; *name = SO_ERROR; return true;
    }
    set_last_error(WSAENOPROTOOPT);
    return false;
  }

  Op* op_for(int s, Overlapped* ov) {
    Op* op = static_cast<Op*>(ov->impl);
    if (!op) {
      op = new Op;
      ops_.push_back(op);
      ov->impl = op;
    } else if (op->st == Op::Armed) {
      linux_event_disarm(op->ev);
    }
    if (op->fd != s && op->rx) op->rx->clear();
    op->fd = s;
    op->ev = ov->event;
    op->st = Op::Idle;
    op->bytes = 0;
    op->err = 0;
    return op;
  }

  // One non-blocking try of the operation.
  Try attempt(Op* op) {
    if (op->is_recv) {
      ssize_t r;
      if (op->from) {
        if (!op->rx) op->rx = std::make_unique<RxBatch>();
        RxBatch& q = *op->rx;
        if (q.head == q.count && !fill(op->fd, op->n, &q)) {
          r = -1;
        } else {
          const int k = q.head;
          u32 n = q.len[k] - q.off;
          if (q.seg[k] && n > q.seg[k]) n = q.seg[k];
          const u32 at = q.off;
          q.off += n;
          if (q.off >= q.len[k]) q.head++, q.off = 0;
          native_to_win(reinterpret_cast<sockaddr*>(&q.addr[k]), q.addr_len[k], op->from);
          if ((q.flags[k] & MSG_TRUNC) || n > op->n) {
            op->err = WSAEMSGSIZE;   // the datagram did not fit; its tail is lost
            return Try::Error;
          }
          std::memcpy(op->p, q.slot(k) + at, n);
          r = static_cast<ssize_t>(n);
        }
      } else {
        r = ::recv(op->fd, op->p, op->n, MSG_DONTWAIT);
      }
      if (r >= 0) {
        op->bytes = static_cast<u32>(r);
        return Try::Done;
      }
    } else if (op->has_to) {
      return queue_send(op);
    } else {
      for (;;) {
        const ssize_t r =
            op->has_to ? ::sendto(op->fd, op->p + op->sent, op->n - op->sent, MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<sockaddr*>(&op->to), op->to_len)
                       : ::send(op->fd, op->p + op->sent, op->n - op->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) break;
        op->sent += static_cast<u32>(r);
        if (op->sent >= op->n || op->has_to) {
          op->bytes = op->has_to ? static_cast<u32>(r) : op->n;
          return Try::Done;
        }
      }
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return Try::Again;
    if (e == EINTR) return Try::Again;
    op->err = errno_to_win_socket(e);
    return Try::Error;
  }

  // Takes up to RxBatch::kMax datagrams of at most `cap` bytes (or trains of them, on a
  // coalescing socket); false with errno when none was there.
  static bool fill(int fd, u32 cap, RxBatch* q) {
    const bool gro = q->gro_fd == fd;
    if (gro && cap < RxBatch::kCoalescedCap) cap = RxBatch::kCoalescedCap;
    if (q->cap != cap) {
      q->cap = cap;
      q->data.reset(new std::uint8_t[static_cast<std::size_t>(RxBatch::kMax) * cap]);
    }
    mmsghdr msgs[RxBatch::kMax];
    iovec iov[RxBatch::kMax];
    alignas(cmsghdr) char control[RxBatch::kMax][CMSG_SPACE(sizeof(int))];
    for (int i = 0; i < RxBatch::kMax; ++i) {
      iov[i] = iovec{q->slot(i), cap};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &q->addr[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(q->addr[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro) {
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
    }
    const int r = ::recvmmsg(fd, msgs, RxBatch::kMax, MSG_DONTWAIT, nullptr);
    if (r <= 0) {
      if (r == 0) errno = EAGAIN;
      return false;
    }
    for (int i = 0; i < r; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      q->len[i] = msgs[i].msg_len;
      q->flags[i] = h.msg_flags;
      q->addr_len[i] = h.msg_namelen;
      q->seg[i] = 0;
      if (!gro) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) q->seg[i] = static_cast<u32>(size);
        }
    }
    q->count = r;
    q->head = 0;
    q->off = 0;
    if (r == RxBatch::kMax && !gro) {
      // A busy socket: from the next receive on, trains come whole. What is queued now
      // was queued datagram by datagram and still fits the small slots.
      const int one = 1;
      if (::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) q->gro_fd = fd;
    }
    return true;
  }

  static void hook(void* ctx, short) {
    Op* op = static_cast<Op*>(ctx);
    if (op->st != Op::Armed) return;
    const Try t = g_net->attempt(op);
    if (t == Try::Again) return;
    linux_event_disarm(op->ev);
    op->st = t == Try::Done ? Op::Done : Op::Failed;
    get().sync->set(op->ev);
  }

  int start(Op* op, Overlapped* ov, short events) {
    const Try t = attempt(op);
    if (t == Try::Done) {
      op->st = Op::Done;
      ov->bytes = op->bytes;
      get().sync->set(op->ev);
      return 0;
    }
    if (t == Try::Again) {
      op->st = Op::Armed;
      linux_event_arm(op->ev, op->fd, events, &LinuxNet::hook, op, true);
      set_last_error(ERR_IO_PENDING);
      return -1;
    }
    op->st = Op::Idle;
    set_last_error(op->err);
    return -1;
  }

  TxQueue* queue_of(int fd, bool create) {
    auto it = txq_.find(fd);
    if (it != txq_.end()) return it->second.get();
    if (!create) return nullptr;
    auto q = std::make_unique<TxQueue>();
    q->fd = fd;
    q->ev = get().sync->event_create(false);
    TxQueue* raw = q.get();
    txq_[fd] = std::move(q);
    return raw;
  }

  // A datagram send: into the socket's queue (sending the queue first when it is full).
  Try queue_send(Op* op) {
    TxQueue& q = *queue_of(op->fd, true);
    if (q.count == TxQueue::kMax) flush(&q);
    if (q.count == TxQueue::kMax) return Try::Again;
    if (q.count == 0 && q.cap < op->n) {
      q.cap = op->n;
      q.data.resize(static_cast<std::size_t>(TxQueue::kMax) * q.cap);
    }
    if (op->n > q.cap) {   // larger than what is queued: the queue goes first
      flush(&q);
      if (q.count) return Try::Again;
      q.cap = op->n;
      q.data.resize(static_cast<std::size_t>(TxQueue::kMax) * q.cap);
    }
    const int k = q.count++;
    std::memcpy(q.data.data() + static_cast<std::size_t>(k) * q.cap, op->p, op->n);
    q.len[k] = op->n;
    q.to[k] = op->to;
    q.to_len[k] = op->to_len;
    if (!pending_flush_) {
      pending_flush_ = true;
      linux_wait_flush(&LinuxNet::flush_all);
    }
    op->bytes = op->n;
    if (q.err) {   // an earlier datagram was refused: reported here, this one still goes
      op->err = q.err;
      q.err = 0;
      return Try::Error;
    }
    return Try::Done;
  }

  // How many queued datagrams from k on can go as one segmented send (one from below
  // `single`, where a refused run is tried again datagram by datagram).
  static int run_from(const TxQueue* q, int k, int single) {
    const u32 seg = q->len[k];
    if (!q->segment || seg == 0 || k < single) return 1;
    u32 total = seg;
    int m = 1;
    while (k + m < q->count) {
      const int j = k + m;
      if (q->len[j] > seg || q->len[j] == 0 || total + q->len[j] > kSegmentedMax || q->to_len[j] != q->to_len[k] ||
          std::memcmp(&q->to[j], &q->to[k], q->to_len[k]) != 0)
        break;
      total += q->len[j];
      ++m;
      if (q->len[j] < seg) break;   // a shorter datagram ends the run
    }
    return m;
  }

  // Sends what the queue holds; what would block stays queued and watches writability.
  void flush(TxQueue* q) {
    int sent = 0;
    int single = 0;
    while (sent < q->count) {
      mmsghdr msgs[TxQueue::kMax];
      iovec iov[TxQueue::kMax];
      int covers[TxQueue::kMax];
      alignas(cmsghdr) char control[TxQueue::kMax][CMSG_SPACE(sizeof(std::uint16_t))];
      int n = 0;
      for (int k = sent; k < q->count; ++n) {
        const int m = run_from(q, k, single);
        msgs[n] = mmsghdr{};
        msghdr& h = msgs[n].msg_hdr;
        h.msg_name = &q->to[k];
        h.msg_namelen = q->to_len[k];
        h.msg_iov = &iov[k - sent];
        h.msg_iovlen = static_cast<std::size_t>(m);
        for (int i = 0; i < m; ++i)
          iov[k - sent + i] = iovec{q->data.data() + static_cast<std::size_t>(k + i) * q->cap, q->len[k + i]};
        if (m > 1) {
          h.msg_control = control[n];
          h.msg_controllen = sizeof control[n];
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const auto seg = static_cast<std::uint16_t>(q->len[k]);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        covers[n] = m;
        k += m;
      }
      const int r = ::sendmmsg(q->fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        for (int i = 0; i < r; ++i) sent += covers[i];
        continue;
      }
      const int e = r < 0 ? errno : EAGAIN;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) break;
      if (covers[0] > 1) {
        // The kernel judged the run as a whole. Datagrams over the path's MTU (EMSGSIZE,
        // EINVAL) or a route that cannot segment (EIO): from now on one by one. Any other
        // refusal (a firewall rule: EPERM) is about the datagrams, so this run is tried
        // again one by one and each gets its own verdict; later runs stay segmented.
        if (e == EMSGSIZE || e == EINVAL || e == EIO)
          q->segment = false;
        else
          single = sent + covers[0];
        continue;
      }
      q->err = errno_to_win_socket(e);   // these datagrams are lost; the next send reports it
      sent += covers[0];
    }
    if (sent) {
      const int left = q->count - sent;
      for (int i = 0; i < left; ++i) {
        const int k = sent + i;
        std::memmove(q->data.data() + static_cast<std::size_t>(i) * q->cap,
                     q->data.data() + static_cast<std::size_t>(k) * q->cap, q->len[k]);
        q->len[i] = q->len[k];
        q->to[i] = q->to[k];
        q->to_len[i] = q->to_len[k];
      }
      q->count = left;
    }
    if (q->count && !q->watching) {
      q->watching = true;
      linux_event_arm(q->ev, q->fd, POLLOUT, &LinuxNet::queue_hook, q, true);
    } else if (!q->count && q->watching) {
      q->watching = false;
      linux_event_disarm(q->ev);
    }
  }

  static void queue_hook(void* ctx, short) {
    TxQueue* q = static_cast<TxQueue*>(ctx);
    auto* self = g_net;
    self->flush(q);
    // Sends that waited for room go on.
    for (Op* op : self->ops_)
      if (op->fd == q->fd && op->st == Op::Armed && !op->is_recv && q->count < TxQueue::kMax) hook(op, POLLOUT);
  }

  static void flush_all() {
    auto* self = g_net;
    self->pending_flush_ = false;
    for (auto& [fd, q] : self->txq_)
      if (q->count) self->flush(q.get());
  }

  void drop_queue(int fd) {
    TxQueue* q = queue_of(fd, false);
    if (!q) return;
    if (q->count) flush(q);
    linux_event_disarm(q->ev);
    get().sync->close(q->ev);
    txq_.erase(fd);
  }

  Sel* find_sel(int s) {
    auto it = sels_.find(s);
    return it == sels_.end() ? nullptr : it->second;
  }

  void drop_selection(int s) {
    auto it = sels_.find(s);
    if (it == sels_.end()) return;
    linux_event_disarm(it->second->ev);
    delete it->second;
    sels_.erase(it);
  }

  static void sel_hook(void* ctx, short revents) {
    Sel* sel = static_cast<Sel*>(ctx);
    u32 ev = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      if (sel->listening)
        ev |= FD_ACCEPT;
      else if (sel->mask & FD_READ)
        ev |= FD_READ;
      else if (revents & (POLLHUP | POLLERR))
        ev |= FD_CLOSE;
    }
    if (revents & POLLOUT) {
      if (sel->connecting) {
        sel->connecting = false;
        ev |= FD_CONNECT | FD_WRITE;
      } else if (sel->write_armed) {
        ev |= FD_WRITE;
      }
    }
    ev &= sel->mask;
    if (!ev) return;
    sel->pending |= ev;
    get().sync->set(sel->ev);
  }

  void rearm(Sel* sel) {
    short events = 0;
    if (sel->mask & (FD_READ | FD_ACCEPT | FD_CLOSE | FD_OOB)) events |= POLLIN;
    if ((sel->mask & FD_WRITE) && sel->write_armed) events |= POLLOUT;
    if ((sel->mask & FD_CONNECT) && sel->connecting) events |= POLLOUT;
    if (events)
      linux_event_arm(sel->ev, sel->fd, events, &LinuxNet::sel_hook, sel);
    else
      linux_event_disarm(sel->ev);
  }
};

}  // namespace

Net* linux_net() {
  static LinuxNet net;
  return &net;
}

}  // namespace host
