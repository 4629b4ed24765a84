// The Linux socket stand-in on loopback, with the Linux waits.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

using namespace host;

// The kernel's sendmmsg with a scripted refusal in front: the next call that carries a
// segmented message (UDP_SEGMENT) fails with `refuse_segmented` when that is set, the next
// call of any kind with `refuse_next`. Every call is recorded as (messages, how many of
// them are segmented).
namespace {
int refuse_segmented = 0;
int refuse_next = 0;
std::vector<std::pair<unsigned, unsigned>> sendmmsg_calls;

bool is_segmented(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
  return false;
}
}  // namespace

extern "C" int sendmmsg(int fd, mmsghdr* v, unsigned n, int flags) {
  using fn = int (*)(int, mmsghdr*, unsigned, int);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendmmsg"));
  unsigned segmented = 0;
  for (unsigned i = 0; i < n; ++i) segmented += is_segmented(v[i].msg_hdr) ? 1 : 0;
  sendmmsg_calls.emplace_back(n, segmented);
  if (segmented && refuse_segmented) {
    errno = refuse_segmented;
    refuse_segmented = 0;
    return -1;
  }
  if (refuse_next) {
    errno = std::exchange(refuse_next, 0);
    return -1;
  }
  return real(fd, v, n, flags);
}

namespace {

// Checks the host layer's sockets on real loopback traffic: Windows-style error codes, address
// layout, overlapped transfers and event selection. An overlapped call either finishes at once
// with 0 or returns -1 with ERR_IO_PENDING; waiting on the record's event then carries it through,
// and ov_result gives the byte count or the error. Buffers and records must therefore stay alive
// until the operation ends. Test sockets bind to port 0 and read back the port they were given, so
// no fixed port is needed.
WinAddr loopback(int family, int port) {
  WinAddr a;
  EXPECT_TRUE(get().net->text_to_addr(family == WIN_AF_INET ? "127.0.0.1" : "::1", family, &a));
  // The port is stored high byte first, in bytes 2 and 3.
  a.b[2] = static_cast<std::uint8_t>(port >> 8);
  a.b[3] = static_cast<std::uint8_t>(port);
  return a;
}

// Reverses the port layout used by loopback(): bytes 0x1F and 0x90 give 8080.
int port_of(const WinAddr& a) { return (a.b[2] << 8) | a.b[3]; }

// Ties an overlapped record to its own event. The destructor cancels before it closes the event,
// so an operation still pending does not outlive the record and event it points to.
struct ov_record {
  Overlapped ov;
  ov_record() { ov.event = get().sync->event_create(false); }
  ~ov_record() {
    get().net->ov_cancel(-1, &ov);
    get().sync->close(ov.event);
  }
};

// A bound socket and its address.
int bound(int family, bool stream, WinAddr* addr) {
  Net* n = get().net;
  const int s = n->socket(family, stream);
  // The ASSERT macros return from the function without a value, so they can't be used where an int
  // is returned; a failure here is recorded and the socket is still handed back.
  EXPECT_GE(s, 0);
  EXPECT_TRUE(n->bind(s, loopback(family, 0)));
  EXPECT_TRUE(n->getsockname(s, addr));
  return s;
}

// A connected TCP pair over loopback.
void tcp_pair(int family, int* client, int* server) {
  // The results go out through pointers because the ASSERT macros need a void function. A caller
  // goes on after a failure in here, since the assertion leaves just this helper.
  Net* n = get().net;
  WinAddr la;
  const int l = bound(family, true, &la);
  ASSERT_TRUE(n->listen(l, 1));
  *client = n->socket(family, true);
  // This blocking connect can finish before accept is called on the same thread, because the
  // kernel completes the handshake into the listen queue.
  ASSERT_TRUE(n->connect(*client, la));
  WinAddr from;
  *server = n->accept(l, &from);
  ASSERT_GE(*server, 0);
  // 16 and 28 are the sizes of the IPv4 and IPv6 socket address structures.
  EXPECT_EQ(from.len, family == WIN_AF_INET ? 16 : 28);
  n->close(l);
}

TEST(host_net, error_translation_tables) {
  // Each errno goes through both translations, since the socket and file tables differ: EBUSY is a
  // sharing violation for a file but a general failure for a socket. A code without a match of its
  // own gives ERR_GEN_FAILURE.
  struct row {
    int err;
    u32 sock;
    u32 file;
  } rows[] = {
      {EAGAIN, WSAEWOULDBLOCK, ERR_GEN_FAILURE},   {EINPROGRESS, WSAEWOULDBLOCK, ERR_GEN_FAILURE},
      {ECONNRESET, WSAECONNRESET, ERR_GEN_FAILURE}, {EPIPE, WSAECONNRESET, ERR_GEN_FAILURE},
      {ECONNABORTED, WSAECONNABORTED, ERR_GEN_FAILURE}, {ECONNREFUSED, WSAECONNREFUSED, ERR_GEN_FAILURE},
      {EMSGSIZE, WSAEMSGSIZE, ERR_GEN_FAILURE},     {ENOENT, ERR_GEN_FAILURE, ERR_FILE_NOT_FOUND},
      {EACCES, WSAEACCES, ERR_ACCESS_DENIED},       {EBUSY, ERR_GEN_FAILURE, ERR_SHARING_VIOLATION},
      {EINVAL, WSAEINVAL, ERR_INVALID_PARAMETER},   {ENODEV, ERR_GEN_FAILURE, ERR_FILE_NOT_FOUND},
      {EIO, ERR_GEN_FAILURE, ERR_GEN_FAILURE},      {EADDRINUSE, WSAEADDRINUSE, ERR_GEN_FAILURE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err);
    EXPECT_EQ(errno_to_win_socket(r.err), r.sock);
    EXPECT_EQ(errno_to_win_file(r.err), r.file);
  }
  EXPECT_EQ(gai_to_win(EAI_NONAME, 0), WSAHOST_NOT_FOUND);
  EXPECT_EQ(gai_to_win(EAI_AGAIN, 0), WSATRY_AGAIN);
  EXPECT_EQ(gai_to_win(EAI_FAIL, 0), WSANO_RECOVERY);
  EXPECT_EQ(gai_to_win(EAI_FAMILY, 0), WSAEAFNOSUPPORT);
  // With EAI_SYSTEM the real cause is in errno, so the second argument decides the result.
  EXPECT_EQ(gai_to_win(EAI_SYSTEM, ECONNREFUSED), WSAECONNREFUSED);
}

TEST(host_net, address_conversion_and_numeric_lookup) {
  Net* n = get().net;
  std::vector<WinAddr> out;
  ASSERT_EQ(n->resolve("192.0.2.7", WIN_AF_INET, true, &out), 0);
  ASSERT_EQ(out.size(), 1u);
  std::uint16_t fam;
  // The family is the first two bytes in host byte order, copied out because the address is a
  // plain byte array.
  std::memcpy(&fam, out[0].b, 2);
  EXPECT_EQ(fam, WIN_AF_INET);
  EXPECT_EQ(out[0].len, 16);
  // An IPv4 address occupies bytes 4 to 7, after the family and the port.
  EXPECT_EQ(out[0].b[4], 192);
  EXPECT_EQ(out[0].b[7], 7);
  ASSERT_EQ(n->resolve("2001:db8::5", WIN_AF_INET6, true, &out), 0);
  std::memcpy(&fam, out[0].b, 2);
  EXPECT_EQ(fam, WIN_AF_INET6);
  EXPECT_EQ(out[0].len, 28);
  EXPECT_EQ(out[0].b[8], 0x20);
  // An IPv6 address starts at byte 8, so its last byte is at 8 + 15 = 23.
  EXPECT_EQ(out[0].b[23], 5);
  std::string text;
  ASSERT_TRUE(n->addr_to_text(out[0], &text));
  EXPECT_EQ(text, "2001:db8::5");
  // The .invalid domain is reserved, so this name could not resolve even if a real lookup took
  // place.
  EXPECT_EQ(n->resolve("not-a-number.invalid", WIN_AF_INET, true, &out), static_cast<int>(WSAHOST_NOT_FOUND));
  WinAddr a;
  EXPECT_FALSE(n->text_to_addr("192.0.2.1", WIN_AF_INET6, &a));
}

TEST(host_net, udp_receive_pending_then_completed_through_the_wait) {
  for (const int family : {WIN_AF_INET, WIN_AF_INET6}) {
    SCOPED_TRACE(family);
    Net* n = get().net;
    Sync* sy = get().sync;
    WinAddr ra, sa;
    const int r = bound(family, false, &ra);
    const int s = bound(family, false, &sa);
    ov_record rov, sov;
    std::uint8_t buf[64];
    WinAddr from;
    // Nothing has been sent yet, so the receive stays pending. The buffer, the sender address and
    // the record are filled in later, during the wait.
    ASSERT_EQ(n->recv_ov(r, buf, sizeof buf, &from, &rov.ov), -1);
    EXPECT_EQ(last_error(), ERR_IO_PENDING);
    u32 bytes = 0;
    EXPECT_FALSE(n->ov_result(r, &rov.ov, &bytes));
    EXPECT_EQ(last_error(), ERR_IO_INCOMPLETE);
    // A wait of zero time confirms that the pending receive has not signalled its event.
    EXPECT_EQ(sy->wait_any(&rov.ov.event, 1, 0), kWaitTimeout);

    const char msg[] = "hello";
    ASSERT_EQ(n->send_ov(s, msg, 5, &ra, &sov.ov), 0);
    EXPECT_EQ(sov.ov.bytes, 5u);
    // A send that finishes at once still signals its event, so a caller may wait on it either way.
    EXPECT_TRUE(sy->signalled(sov.ov.event));
    ASSERT_EQ(sy->wait_any(&rov.ov.event, 1, 2000), 0);
    ASSERT_TRUE(n->ov_result(r, &rov.ov, &bytes));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(from.len, family == WIN_AF_INET ? 16 : 28);
    EXPECT_EQ(port_of(from), port_of(sa));

    // Data already waiting completes the receive at once.
    ASSERT_EQ(n->send_ov(s, msg, 3, &ra, &sov.ov), 0);
    // Events are manual reset: the first receive left this one signalled, and it would pass for a
    // new completion.
    sy->reset(rov.ov.event);
    // Waits up to 100 * 20 ms = 2 seconds for the datagram to become readable, so that the next
    // receive finishes at once instead of going pending.
    for (int i = 0; i < 100 && n->poll_one(r, false, 20) == 0; ++i) {
    }
    EXPECT_EQ(n->recv_ov(r, buf, sizeof buf, &from, &rov.ov), 0);
    EXPECT_EQ(rov.ov.bytes, 3u);

    // A datagram larger than the buffer is 10040 and does not overrun it.
    std::vector<std::uint8_t> big(200, 0xAB);
    ASSERT_EQ(n->send_ov(s, big.data(), 200, &ra, &sov.ov), 0);
    for (int i = 0; i < 100 && n->poll_one(r, false, 20) == 0; ++i) {
    }
    // Just 16 bytes are offered to the receive. The four zeroed bytes behind them are a guard, and
    // a write past the limit would show in the first of them.
    std::uint8_t small[16 + 4];
    std::memset(small, 0, sizeof small);
    EXPECT_EQ(n->recv_ov(r, small, 16, &from, &rov.ov), -1);
    EXPECT_EQ(last_error(), WSAEMSGSIZE);
    EXPECT_EQ(small[16], 0);
    n->close(r);
    n->close(s);
  }
}

TEST(host_net, udp_burst_is_received_one_datagram_per_receive_in_order) {
  Net* n = get().net;
  WinAddr ra, sa1, sa2;
  const int r = bound(WIN_AF_INET, false, &ra);
  const int s1 = bound(WIN_AF_INET, false, &sa1);
  const int s2 = bound(WIN_AF_INET, false, &sa2);
  ov_record rov, sov;
  // More datagrams than one batch takes, from two senders, with their own lengths.
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    std::uint8_t pkt[64];
    std::memset(pkt, i, sizeof pkt);
    ASSERT_EQ(n->send_ov(i % 2 ? s2 : s1, pkt, static_cast<u32>(10 + i), &ra, &sov.ov), 0);
  }
  for (int i = 0; i < 100 && n->poll_one(r, false, 20) == 0; ++i) {
  }
  // Each sender's datagrams arrive in the order sent (the two senders may interleave).
  int next[2] = {0, 1};
  for (int k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    std::uint8_t buf[64];
    WinAddr from;
    ASSERT_EQ(n->recv_ov(r, buf, sizeof buf, &from, &rov.ov), 0);
    const int sender = port_of(from) == port_of(sa2) ? 1 : 0;
    if (!sender) {
      EXPECT_EQ(port_of(from), port_of(sa1));
    }
    const int i = next[sender];
    next[sender] += 2;
    EXPECT_EQ(rov.ov.bytes, static_cast<u32>(10 + i));
    EXPECT_EQ(buf[0], i);
    EXPECT_EQ(buf[rov.ov.bytes - 1], i);
  }
  EXPECT_EQ(next[0], kCount);
  EXPECT_EQ(next[1], kCount + 1);
  std::uint8_t buf[64];
  WinAddr from;
  EXPECT_EQ(n->recv_ov(r, buf, sizeof buf, &from, &rov.ov), -1);
  EXPECT_EQ(last_error(), ERR_IO_PENDING);
  n->close(r);
  n->close(s1);
  n->close(s2);
}

TEST(host_net, queued_datagram_runs_arrive_with_their_own_boundaries) {
  // Runs of one length to one address leave as segmented sends; each receiver must still
  // see every datagram on its own, in order, with its length: runs longer than the queue,
  // a shorter datagram ending a run, a longer one starting the next, an empty one, and
  // runs broken by the other address.
  Net* n = get().net;
  WinAddr a, b, sa;
  const int ra = bound(WIN_AF_INET, false, &a);
  const int rb = bound(WIN_AF_INET, false, &b);
  const int s = bound(WIN_AF_INET, false, &sa);
  struct Send {
    int to;  // 0: a, 1: b
    int count;
    u32 len;
  };
  // The plan makes 39 datagrams, 30 for the first receiver and 9 for the second. The longest is
  // 1300 bytes, which is also the size of the packet buffer.
  const Send plan[] = {{0, 20, 1200}, {0, 1, 700}, {0, 2, 1200}, {1, 3, 1200}, {0, 1, 1200}, {0, 2, 1300},
                       {1, 5, 300},   {0, 1, 0},   {0, 3, 64},   {1, 1, 1}};
  std::vector<std::pair<u32, std::uint8_t>> want[2];
  ov_record sov;
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> pkt(1300);
  // The tag rises across the whole plan, so each datagram has its own fill byte and a swap between
  // equal lengths is noticed.
  for (const Send& p : plan)
    for (int i = 0; i < p.count; ++i, ++tag) {
      std::fill(pkt.begin(), pkt.end(), tag);
      // The same buffer is refilled for the next datagram, so the payload must be taken over by
      // the time send_ov returns, even when the datagram is only queued.
      ASSERT_EQ(n->send_ov(s, pkt.data(), p.len, p.to ? &b : &a, &sov.ov), 0);
      want[p.to].emplace_back(p.len, tag);
    }
  for (int side = 0; side < 2; ++side) {
    const int r = side ? rb : ra;
    ov_record rov;
    for (int i = 0; i < 100 && n->poll_one(r, false, 20) == 0; ++i) {
    }
    for (std::size_t k = 0; k < want[side].size(); ++k) {
      SCOPED_TRACE(testing::Message() << "receiver " << side << " datagram " << k);
      // Larger than the longest datagram, so two that arrived joined together would show up as a
      // wrong length rather than a size error.
      std::uint8_t buf[2000];
      WinAddr from;
      ASSERT_EQ(n->recv_ov(r, buf, sizeof buf, &from, &rov.ov), 0);
      // For the empty datagram this is 0 bytes with a return of 0, which differs from having
      // nothing to read: that gives -1 and a pending receive.
      ASSERT_EQ(rov.ov.bytes, want[side][k].first);
      for (u32 i = 0; i < rov.ov.bytes; ++i) ASSERT_EQ(buf[i], want[side][k].second);
    }
    std::uint8_t buf[8];
    WinAddr from;
    EXPECT_EQ(n->recv_ov(r, buf, sizeof buf, &from, &rov.ov), -1);
    EXPECT_EQ(last_error(), ERR_IO_PENDING);
  }
  n->close(ra);
  n->close(rb);
  n->close(s);
}

TEST(host_net, busy_receiver_takes_trains_whole_and_hands_out_each_datagram) {
  // A receive that fills a whole batch turns on coalesced receives; the segmented sends
  // that follow arrive as trains, which must come out as the datagrams that went in.
  Net* n = get().net;
  WinAddr ra, sa;
  const int r = bound(WIN_AF_INET, false, &ra);
  const int s = bound(WIN_AF_INET, false, &sa);
  ov_record rov, sov;
  std::vector<std::uint8_t> pkt(1400), buf(2000);
  WinAddr from;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(n->send_ov(s, pkt.data(), 100, &ra, &sov.ov), 0);
  for (int i = 0; i < 100 && n->poll_one(r, false, 20) == 0; ++i) {
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(n->recv_ov(r, buf.data(), 2000, &from, &rov.ov), 0);
  int gro = 0;
  socklen_t gl = sizeof gro;
  ASSERT_EQ(::getsockopt(r, SOL_UDP, UDP_GRO, &gro, &gl), 0);
  ASSERT_EQ(gro, 1);

  // Trains longer than the send queue, a short tail, an empty datagram, a lone one.
  const std::pair<int, u32> plan[] = {{40, 1400}, {1, 9}, {3, 1000}, {1, 0}, {15, 64}, {1, 1}, {1, 1400}};
  std::vector<std::pair<u32, std::uint8_t>> want;
  std::uint8_t tag = 0;
  for (int round = 0; round < 2; ++round)
    for (const auto& [count, len] : plan)
      for (int i = 0; i < count; ++i, ++tag) {
        std::fill(pkt.begin(), pkt.end(), tag);
        ASSERT_EQ(n->send_ov(s, pkt.data(), len, &ra, &sov.ov), 0);
        want.emplace_back(len, tag);
      }
  for (int i = 0; i < 100 && n->poll_one(r, false, 20) == 0; ++i) {
  }
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(n->recv_ov(r, buf.data(), 2000, &from, &rov.ov), 0);
    ASSERT_EQ(port_of(from), port_of(sa));
    ASSERT_EQ(rov.ov.bytes, want[k].first);
    for (u32 i = 0; i < rov.ov.bytes; ++i) ASSERT_EQ(buf[i], want[k].second);
  }
  n->close(r);
  n->close(s);
}

TEST(host_net, tcp_overlapped_send_receive_and_reset) {
  Net* n = get().net;
  Sync* sy = get().sync;
  int c, s;
  tcp_pair(WIN_AF_INET, &c, &s);
  ov_record rov, sov;
  std::uint8_t buf[64];
  ASSERT_EQ(n->recv_ov(s, buf, sizeof buf, nullptr, &rov.ov), -1);
  EXPECT_EQ(last_error(), ERR_IO_PENDING);
  ASSERT_EQ(n->send_ov(c, "abcd", 4, nullptr, &sov.ov), 0);
  ASSERT_EQ(sy->wait_any(&rov.ov.event, 1, 2000), 0);
  u32 bytes = 0;
  ASSERT_TRUE(n->ov_result(s, &rov.ov, &bytes));
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);

  // A send larger than the socket buffers completes through the wait.
  const int big_len = 8 << 20;
  std::vector<std::uint8_t> big(static_cast<size_t>(big_len), 0x5C);
  sy->reset(sov.ov.event);   // as the link does before it queues a send
  const int r = n->send_ov(c, big.data(), static_cast<u32>(big_len), nullptr, &sov.ov);
  ASSERT_EQ(r, -1);
  EXPECT_EQ(last_error(), ERR_IO_PENDING);
  std::vector<std::uint8_t> sink(1 << 16);
  // This thread plays both sides. A blocking read here could wait for bytes that go out only when
  // the thread returns to the wait below.
  ASSERT_TRUE(n->set_nonblocking(s));
  long got = 0;
  for (int i = 0; i < 20000 && got < big_len; ++i) {
    const int k = n->recv(s, sink.data(), static_cast<int>(sink.size()));
    if (k > 0) got += k;
    // This wait moves the rest of the send along as the reader makes room; without it the transfer
    // would stall. It doesn't linger after a successful read, and gives up to 5 ms when there was
    // nothing to read.
    sy->wait_any(&sov.ov.event, 1, k > 0 ? 0 : 5);
  }
  EXPECT_EQ(got, big_len);
  ASSERT_EQ(sy->wait_any(&sov.ov.event, 1, 2000), 0);
  ASSERT_TRUE(n->ov_result(c, &sov.ov, &bytes));
  EXPECT_EQ(bytes, static_cast<u32>(big_len));

  // The peer aborts the connection: the pending receive fails with 10054.
  ASSERT_EQ(n->recv_ov(s, buf, sizeof buf, nullptr, &rov.ov), -1);
  // Linger switched on with zero seconds makes close send a reset instead of the normal end of
  // stream.
  const linger lg{1, 0};
  ASSERT_EQ(::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  n->close(c);
  ASSERT_EQ(sy->wait_any(&rov.ov.event, 1, 2000), 0);
  // The wait itself succeeds, because a failed operation also signals its event; the failure
  // appears in ov_result.
  EXPECT_FALSE(n->ov_result(s, &rov.ov, &bytes));
  EXPECT_EQ(last_error(), WSAECONNRESET);
  n->close(s);
}

TEST(host_net, tcp_orderly_close_gives_zero_bytes) {
  Net* n = get().net;
  Sync* sy = get().sync;
  int c, s;
  tcp_pair(WIN_AF_INET6, &c, &s);
  ov_record rov;
  std::uint8_t buf[16];
  ASSERT_EQ(n->recv_ov(s, buf, sizeof buf, nullptr, &rov.ov), -1);
  n->close(c);
  ASSERT_EQ(sy->wait_any(&rov.ov.event, 1, 2000), 0);
  // Starts at 7, so the 0 checked below must have been written by ov_result. Zero bytes with
  // success means end of stream, unlike the reset in the previous test.
  u32 bytes = 7;
  ASSERT_TRUE(n->ov_result(s, &rov.ov, &bytes));
  EXPECT_EQ(bytes, 0u);
  n->close(s);
}

TEST(host_net, event_selection_reports_write_once_and_does_not_spin) {
  Net* n = get().net;
  Sync* sy = get().sync;
  int c, s;
  tcp_pair(WIN_AF_INET, &c, &s);
  const Handle ev = sy->event_create(false);
  ASSERT_TRUE(n->event_select(s, ev, FD_READ | FD_WRITE | FD_CLOSE));
  // A fresh connection has room to send, so the write event comes first, before any data has
  // moved.
  ASSERT_EQ(sy->wait_any(&ev, 1, 1000), 0);
  u32 events = 0;
  ASSERT_TRUE(n->enum_events(s, ev, &events));
  EXPECT_EQ(events, FD_WRITE);
  // Writable all the time, but not reported again until a send would block.
  EXPECT_EQ(sy->wait_any(&ev, 1, 100), kWaitTimeout);
  ASSERT_EQ(n->send(c, "x", 1), 1);
  ASSERT_EQ(sy->wait_any(&ev, 1, 1000), 0);
  // Reading the events also clears them: after this call the event stays quiet until something new
  // happens.
  ASSERT_TRUE(n->enum_events(s, ev, &events));
  EXPECT_EQ(events, FD_READ);
  char b;
  EXPECT_EQ(n->recv(s, &b, 1), 1);
  // The single byte has been taken, so no further read event is due.
  EXPECT_EQ(sy->wait_any(&ev, 1, 100), kWaitTimeout);

  // A listener reports "accept".
  WinAddr la;
  const int l = bound(WIN_AF_INET, true, &la);
  ASSERT_TRUE(n->listen(l, 4));
  const Handle lev = sy->event_create(false);
  ASSERT_TRUE(n->event_select(l, lev, FD_ACCEPT));
  // No client has connected yet, so the listener must stay silent.
  EXPECT_EQ(sy->wait_any(&lev, 1, 50), kWaitTimeout);
  const int c2 = n->socket(WIN_AF_INET, true);
  ASSERT_TRUE(n->connect(c2, la));
  ASSERT_EQ(sy->wait_any(&lev, 1, 1000), 0);
  ASSERT_TRUE(n->enum_events(l, lev, &events));
  EXPECT_EQ(events, FD_ACCEPT);
  const int a = n->accept(l, nullptr);
  EXPECT_GE(a, 0);
  for (int fd : {a, c2, l, c, s}) n->close(fd);
  sy->close(ev);
  sy->close(lev);
}

TEST(host_net, nonblocking_connect_to_closed_port_is_refused) {
  Net* n = get().net;
  WinAddr la;
  const int l = bound(WIN_AF_INET, true, &la);   // bound, never listening
  const int c = n->socket(WIN_AF_INET, true);
  ASSERT_TRUE(n->set_nonblocking(c));
  // A non-blocking connect on loopback may fail at once or report that it is under way; both are
  // accepted as long as the end result is a refusal.
  const bool ok = n->connect(c, la);
  if (!ok && last_error() == WSAEWOULDBLOCK) {
    // Write readiness marks the end of the attempt, not its success, so the outcome is read from
    // the socket's error option.
    ASSERT_EQ(n->poll_one(c, true, 2000), 1);
    int err = 0;
    ASSERT_TRUE(n->getopt(c, Net::Error, &err));
    EXPECT_EQ(err, static_cast<int>(WSAECONNREFUSED));
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(last_error(), WSAECONNREFUSED);
  }
  n->close(c);
  n->close(l);
}

}  // namespace

TEST(host_net, refused_segmented_send_is_retried_and_only_segmentation_faults_end_segmenting) {
  // The kernel refuses a segmented send as a whole. A firewall rule (EPERM) says nothing
  // about segmentation: the run goes again datagram by datagram and later runs are still
  // segmented. A refusal of the segmentation itself (EMSGSIZE, EINVAL, EIO) ends it on
  // that socket. Either way every datagram arrives and no error is left for the next send.
  struct row {
    int err;
    bool segmented_after;
  } rows[] = {{EPERM, true}, {EACCES, true}, {EMSGSIZE, false}, {EINVAL, false}, {EIO, false}};
  Net* n = get().net;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "errno " << r.err);
    WinAddr a, sa;
    const int ra = bound(WIN_AF_INET, false, &a);
    const int s = bound(WIN_AF_INET, false, &sa);
    ov_record sov, rov;
    std::vector<std::uint8_t> pkt(1000);
    auto send_run = [&](std::uint8_t first) {
      for (std::uint8_t k = 0; k < 4; ++k) {
        std::fill(pkt.begin(), pkt.end(), static_cast<std::uint8_t>(first + k));
        ASSERT_EQ(n->send_ov(s, pkt.data(), static_cast<u32>(pkt.size()), &a, &sov.ov), 0);
      }
      for (int i = 0; i < 100 && n->poll_one(ra, false, 20) == 0; ++i) {
      }
    };
    auto receive_run = [&](std::uint8_t first) {
      for (std::uint8_t k = 0; k < 4; ++k) {
        std::uint8_t buf[2000];
        WinAddr from;
        ASSERT_EQ(n->recv_ov(ra, buf, sizeof buf, &from, &rov.ov), 0);
        ASSERT_EQ(rov.ov.bytes, 1000u);
        EXPECT_EQ(buf[0], first + k);
      }
    };
    refuse_segmented = r.err;
    sendmmsg_calls.clear();
    send_run(10);
    ASSERT_FALSE(sendmmsg_calls.empty());
    EXPECT_EQ(sendmmsg_calls.front(), (std::pair<unsigned, unsigned>{1, 1}));   // the refused run
    receive_run(10);
    sendmmsg_calls.clear();
    send_run(20);   // no stale error, and segmented again or not
    ASSERT_EQ(sendmmsg_calls.size(), 1u);
    EXPECT_EQ(sendmmsg_calls[0].second, r.segmented_after ? 1u : 0u);
    receive_run(20);
    n->close(ra);
    n->close(s);
  }
}

TEST(host_net, refused_datagram_is_reported_by_the_next_send_which_still_goes) {
  // A datagram refused on its way out (a firewall rule: EPERM) is lost and its error is
  // the result of the next send; that next datagram is not lost with it.
  Net* n = get().net;
  WinAddr a, sa;
  const int ra = bound(WIN_AF_INET, false, &a);
  const int s = bound(WIN_AF_INET, false, &sa);
  ov_record sov, rov;
  std::uint8_t one = 1, two = 2, three = 3;
  refuse_next = EPERM;
  ASSERT_EQ(n->send_ov(s, &one, 1, &a, &sov.ov), 0);
  EXPECT_EQ(n->poll_one(ra, false, 50), 0);   // the flush was refused: nothing arrives
  EXPECT_EQ(n->send_ov(s, &two, 1, &a, &sov.ov), -1);
  EXPECT_EQ(last_error(), WSAEACCES);
  ASSERT_EQ(n->send_ov(s, &three, 1, &a, &sov.ov), 0);
  for (std::uint8_t want : {two, three}) {
    for (int i = 0; i < 100 && n->poll_one(ra, false, 20) == 0; ++i) {
    }
    std::uint8_t buf[8];
    WinAddr from;
    ASSERT_EQ(n->recv_ov(ra, buf, sizeof buf, &from, &rov.ov), 0);
    EXPECT_EQ(buf[0], want);
  }
  n->close(ra);
  n->close(s);
}
