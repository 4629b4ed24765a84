/*
 * Drives wait sets, overlapped I/O records and socket events against fakes, so the tests choose
 * each asynchronous outcome and no real time passes. A test queues start and completion results in
 * ScriptNet, calls the overlapped functions, which consume them in order, and then checks the
 * state, the last error and the event signal. The Events fixture installs the three fakes through
 * ScopedHost and records log lines at debug level 9. Wait set tests signal FakeSync handles
 * directly or schedule them on the virtual clock.
 */
#include "core/event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"

using namespace kelmar;

namespace {

// A Net whose overlapped calls return what the test queued.
class ScriptNet : public host::Net {
 public:
  // On rc 0 a read uses bytes and from, while a write ignores both and reports the full request as
  // sent. With another rc, err becomes the last error.
  struct start_result {
    int rc;                 // 0 done now, -1 with err
    host::u32 err;
    host::u32 bytes;
    host::WinAddr from;
  };
  std::deque<start_result> starts;
  // Kept apart from starts because only an operation that was left pending asks for a completion.
  // Finalizing an immediate return takes nothing from this queue.
  std::deque<std::pair<bool, host::u32>> results;   // ov_result: ok, bytes or error
  // Holds copies made at the moment of the call, so later changes to the caller's buffer do not
  // show here.
  std::vector<std::string> sent;
  host::u32 events = 0;
  int selects = 0;

  bool startup() override { return true; }
  void cleanup() override {}
  int socket(int, bool) override { return -1; }
  bool close(int) override { return true; }
  bool bind(int, const host::WinAddr&) override { return true; }
  bool listen(int, int) override { return true; }
  int accept(int, host::WinAddr*) override { return -1; }
  bool connect(int, const host::WinAddr&) override { return true; }
  bool set_nonblocking(int) override { return true; }
  bool getsockname(int, host::WinAddr*) override { return false; }
  bool getopt(int, Opt, int*) override { return false; }
  bool setopt(int, Opt, int) override { return true; }
  int poll_one(int, bool, host::u32) override { return 0; }
  int send(int, const void*, int n) override { return n; }
  int recv(int, void*, int) override { return 0; }
  int recv_ov(int, void* p, host::u32 n, host::WinAddr* from, host::Overlapped* ov) override {
    const start_result r = next();
    if (r.rc == 0) {
      // The fill is clipped to the buffer size n, but ov->bytes below still gets the scripted
      // count unclipped.
      std::memset(p, 'r', r.bytes <= n ? r.bytes : n);
      ov->bytes = r.bytes;
      if (from) *from = r.from;
      return 0;
    }
    // A pending start takes this path too: as in Winsock, it is reported as a failed call whose
    // last error is ERR_IO_PENDING.
    host::set_last_error(r.err);
    return -1;
  }
  int send_ov(int, const void* p, host::u32 n, const host::WinAddr* to, host::Overlapped* ov) override {
    sent.emplace_back(static_cast<const char*>(p), n);
    if (to) last_to = *to;
    const start_result r = next();
    if (r.rc == 0) {
      ov->bytes = n;
      return 0;
    }
    host::set_last_error(r.err);
    return -1;
  }
  bool ov_result(int, host::Overlapped*, host::u32* bytes) override {
    // The deque must not be empty here, since front() on an empty one is undefined. Each call uses
    // up one queued result.
    const auto r = results.front();
    results.pop_front();
    if (r.first) {
      *bytes = r.second;
      return true;
    }
    host::set_last_error(r.second);
    return false;
  }
  bool ov_cancel(int, host::Overlapped*) override { return true; }
  bool event_select(int, host::Handle, host::u32) override {
    ++selects;
    return true;
  }
  bool enum_events(int, host::Handle, host::u32* e) override {
    *e = events;
    // Reading clears the pending events, as WSAEnumNetworkEvents does, so each scripted event is
    // delivered once.
    events = 0;
    return true;
  }
  int resolve(const char*, int, bool, std::vector<host::WinAddr>*) override { return 11001; }
  bool text_to_addr(const char*, int, host::WinAddr*) override { return false; }
  bool addr_to_text(const host::WinAddr&, std::string*) override { return false; }
  host::WinAddr last_to;

 private:
  // Every overlapped start consumes exactly one entry, and one must be queued beforehand. That
  // lets a test use starts.empty() to show how many starts were made.
  start_result next() {
    const start_result r = starts.front();
    starts.pop_front();
    return r;
  }
};

// Lays the bytes out as in sockaddr_in: family in host order at 0, then the port in network order,
// where 04 D2 is 1234. Length and family are free parameters so that tests can build addresses in
// which the two do not match.
host::WinAddr v4addr(int len, std::uint16_t family = 2) {
  host::WinAddr a;
  std::memcpy(a.b, &family, 2);
  a.b[2] = 0x04;
  a.b[3] = 0xD2;
  a.b[4] = 10;
  a.b[7] = 1;
  a.len = len;
  return a;
}

struct captured {
  std::vector<std::string> lines;
};
void capture(void* arg, msg_flags, const char* text) { static_cast<captured*>(arg)->lines.push_back(text); }

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_debug_level(9, false);
    set_virtual_output(capture, &out);
  }
  void TearDown() override {
    set_virtual_output(nullptr, nullptr);
    error_reset();
  }
  bool logged(const char* needle) const {
    for (const auto& l : out.lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  ScriptNet net;
  // Members are built in declaration order and destroyed in reverse, so this must stay below the
  // fakes it points to. The host is then released before any of them goes away.
  host::ScopedHost scoped{&sys, &sync, &net};
  captured out;
};

handle_pair pair_of(host::FakeSync& s) { return handle_pair{s.event_create(false), s.event_create(false)}; }

}  // namespace

TEST_F(Events, CapacityIsTwicePerObject) {
  struct {
    // The count passed in is an in/out value. An object may need a read and a write slot, so 4
    // objects give capacity 8 and the count stays 4. The last row would need twice the platform
    // limit, so capacity is held at that limit.
    int m, capacity, usable;
  } cases[] = {{1, 2, 1}, {4, 8, 4}, {32, 64, 32}, {host::max_wait_handles(), host::max_wait_handles(), host::max_wait_handles()}};
  for (const auto& c : cases) {
    int m = c.m;
    wait_set* ws = wait_set_create(&m, EVENT_METHOD_FAST);
    EXPECT_EQ(ws->capacity, c.capacity) << c.m;
    EXPECT_EQ(m, c.usable) << c.m;
    wait_set_free(ws);
  }
}

TEST_F(Events, FastSetTakesWriteThenReadAndRefusesThe65thEntry) {
  int m = 32;
  wait_set* ws = wait_set_create(&m, EVENT_METHOD_FAST);
  const handle_pair h = pair_of(sync);
  ASSERT_TRUE(wait_set_ctl(ws, h, EVENT_READ | EVENT_WRITE, event_shift_arg(TUN_SHIFT)));
  ASSERT_EQ(ws->n_events, 2);
  EXPECT_EQ(ws->handles[0], h.write);
  EXPECT_EQ(ws->entries[0].rwflags, EVENT_WRITE);
  EXPECT_EQ(ws->handles[1], h.read);
  EXPECT_EQ(ws->entries[1].rwflags, EVENT_READ);

  // The first pair took 2 slots and these 31 pairs take 62 more, which fills all 64. The next
  // single read is therefore the first entry refused, and the refusal leaves n_events unchanged.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(wait_set_ctl(ws, pair_of(sync), EVENT_READ | EVENT_WRITE, nullptr));
  ASSERT_EQ(ws->n_events, 64);
  EXPECT_FALSE(logged("WSA_MAXIMUM_WAIT_EVENTS"));
  EXPECT_FALSE(wait_set_ctl(ws, pair_of(sync), EVENT_READ, nullptr));
  EXPECT_EQ(ws->n_events, 64);
  const std::string limit_text = "Error: Windows resource limit WSA_MAXIMUM_WAIT_EVENTS (" +
                                 std::to_string(host::max_wait_handles()) + ") has been exceeded";
  EXPECT_TRUE(logged(limit_text.c_str()));

  wait_set_reset(ws);
  EXPECT_EQ(ws->n_events, 0);
  wait_set_free(ws);

  // A small set overflows at its own capacity, but the message names the platform limit.
  out.lines.clear();
  int small = 2;
  ws = wait_set_create(&small, EVENT_METHOD_FAST);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait_set_ctl(ws, pair_of(sync), EVENT_READ | EVENT_WRITE, nullptr));
  EXPECT_FALSE(wait_set_ctl(ws, pair_of(sync), EVENT_READ, nullptr));
  EXPECT_TRUE(logged(limit_text.c_str()));   // the platform's limit, not the set's capacity
  EXPECT_FALSE(logged("WSA_MAXIMUM_WAIT_EVENTS (4)"));
  wait_set_free(ws);
}

TEST_F(Events, SlowSetControlTable) {
  int m = 4;
  // Without EVENT_METHOD_FAST, the flags given to wait_set_ctl are the full wanted state of a
  // handle pair. Existing entries are edited or removed to match, where the fast set would simply
  // append.
  wait_set* ws = wait_set_create(&m, 0);
  const handle_pair a = pair_of(sync), b = pair_of(sync);
  // Renders the set as text in slot order. Handle and flag are printed separately, "aw" then "W",
  // so an entry whose handle and direction disagree becomes visible.
  auto shape = [&]() {
    std::string s;
    for (int i = 0; i < ws->n_events; ++i) {
      s += ws->handles[i] == a.read ? "ar" : ws->handles[i] == a.write ? "aw" : ws->handles[i] == b.read ? "br" : "bw";
      s += ws->entries[i].rwflags == EVENT_READ ? "R " : "W ";
    }
    return s;
  };
  struct {
    const handle_pair* h;
    unsigned flags;
    const char* want;
  } steps[] = {
      {&a, EVENT_READ | EVENT_WRITE, "awW arR "},   // neither: write then read
      {&b, EVENT_READ, "awW arR brR "},             // neither: append read
      {&a, EVENT_READ | EVENT_WRITE, "awW arR brR "},   // both: nothing
      {&a, EVENT_READ, "arR brR "},                 // both: the write entry goes
      {&b, EVENT_WRITE, "arR bwW "},                // one: turned into a write entry
      {&a, EVENT_READ | EVENT_WRITE, "arR bwW awW "},   // one: the missing one appended
      {&a, 0, "bwW "},                              // both deleted, order kept
      {&b, 0, ""},
      {&b, 0, ""},                                  // neither: nothing
  };
  // The steps are cumulative: each starts from the set its predecessor left behind, so reordering
  // rows changes the expected texts.
  for (const auto& s : steps) {
    ASSERT_TRUE(wait_set_ctl(ws, *s.h, s.flags, nullptr));
    EXPECT_EQ(shape(), s.want);
  }
  ASSERT_TRUE(wait_set_ctl(ws, a, EVENT_READ | EVENT_WRITE, nullptr));
  ASSERT_TRUE(wait_set_ctl(ws, b, EVENT_READ, nullptr));
  wait_set_del(ws, a);
  EXPECT_EQ(shape(), "brR ");
  wait_set_free(ws);
}

TEST_F(Events, WaitReportsAllReadyAtPollButOnlyFirstAfterWaiting) {
  int m = 4;
  wait_set* ws = wait_set_create(&m, EVENT_METHOD_FAST);
  const handle_pair link = pair_of(sync), tun = pair_of(sync), con = pair_of(sync);
  ASSERT_TRUE(wait_set_ctl(ws, link, EVENT_READ | EVENT_WRITE, event_shift_arg(SOCKET_SHIFT)));
  // The slots are now link write, link read, tun read and, after the next call, con read. The
  // order decides which entry is reported first below.
  ASSERT_TRUE(wait_set_ctl(ws, tun, EVENT_READ, event_shift_arg(TUN_SHIFT)));
  ASSERT_TRUE(wait_set_ctl(ws, con, EVENT_READ, event_shift_arg(ES_SHIFT)));
  wait_event_out out[8];

  // Time-out: the virtual clock moves by the whole wait.
  const std::int64_t t0 = sys.sec;
  time_value tv{2, 0};
  EXPECT_EQ(wait_set_wait(ws, &tv, out, 8), 0);
  EXPECT_EQ(sys.sec, t0 + 2);

  // Ready before the wait: every signalled entry, in order.
  sync.set(link.write);
  sync.set(con.read);
  ASSERT_EQ(wait_set_wait(ws, &tv, out, 8), 2);
  EXPECT_EQ(event_status_from(out, 2), SOCKET_WRITE | ES_SIGNAL);
  // Both handles are still signalled, since waiting does not reset them. That is also why they are
  // reset by hand afterwards.
  ASSERT_EQ(wait_set_wait(ws, &tv, out, 1), 1);   // bounded by the output size
  sync.reset(link.write);
  sync.reset(con.read);

  // Ready during the wait: only the first signalled entry.
  sync.schedule_set(tun.read, 500);
  sync.schedule_set(con.read, 500);
  // Both events fire at the same virtual moment, yet one entry is returned. Tun read sits in slot
  // 2 and con read in slot 3, so tun wins.
  ASSERT_EQ(wait_set_wait(ws, &tv, out, 8), 1);
  EXPECT_EQ(event_status_from(out, 1), TUN_READ);
  EXPECT_EQ(sync.wait_timeouts.back(), 2000u);

  // Zero time-out: the poll alone decides.
  sync.reset(tun.read);
  sync.reset(con.read);
  time_value zero{0, 0};
  EXPECT_EQ(wait_set_wait(ws, &zero, out, 8), 0);

  // A dead handle makes the wait fail.
  sync.close(tun.read);
  EXPECT_EQ(wait_set_wait(ws, &tv, out, 8), -1);
  wait_set_free(ws);
}

TEST_F(Events, OverlappedReadStateMachine) {
  overlapped_io o;
  overlapped_io_init(&o, alloc_buf(64), false);
  o.buf_init.len = 32;
  o.addr_defined = true;
  o.addrlen = 16;
  const io_target udp{io_kind::datagram, 5, {}};
  buffer out;
  host::WinAddr from;

  // Finalize with nothing queued.
  EXPECT_EQ(overlapped_io_finalize(&o, udp, &out, &from), -1);
  EXPECT_EQ(host::last_error(), host::WSAEINVAL);
  EXPECT_EQ(overlapped_io_finalize(&o, io_target{io_kind::adapter, -1, {}}, &out, nullptr), -1);
  // With nothing queued, the error depends on the kind of target: a socket gives WSAEINVAL, an
  // adapter ERR_INVALID_FUNCTION.
  EXPECT_EQ(host::last_error(), host::ERR_INVALID_FUNCTION);

  // Queued, still incomplete: -1 and stays queued.
  net.starts.push_back({-1, host::ERR_IO_PENDING, 0, {}});
  EXPECT_EQ(overlapped_io_queue_read(&o, udp, 0, nullptr), IOSTATE_QUEUED);
  EXPECT_STREQ(overlapped_io_state_ascii(o), "Q");
  EXPECT_FALSE(sync.signalled(o.overlapped.event));
  // The script is already empty, so a second start would have nothing to take. A queued record
  // must keep its read in flight instead of issuing another into the same buffer.
  EXPECT_EQ(overlapped_io_queue_read(&o, udp, 0, nullptr), IOSTATE_QUEUED);   // no second read
  EXPECT_TRUE(net.starts.empty());
  // ERR_IO_INCOMPLETE means the operation is still running, so the record has to stay queued.
  // Other completion errors end the operation, as the aborted read further down shows.
  net.results.push_back({false, host::ERR_IO_INCOMPLETE});
  EXPECT_EQ(overlapped_io_finalize(&o, udp, &out, &from), -1);
  EXPECT_EQ(o.iostate, IOSTATE_QUEUED);
  EXPECT_EQ(host::last_error(), host::ERR_IO_INCOMPLETE);

  // Completes: the byte count, back to initial, event reset.
  sync.set(o.overlapped.event);
  net.results.push_back({true, 20});
  // The address is planted by hand because ScriptNet fills it in only when a read finishes at
  // once, not when a pending one completes.
  o.addr = v4addr(16);
  EXPECT_EQ(overlapped_io_finalize(&o, udp, &out, &from), 20);
  EXPECT_EQ(out.len, 20);
  // The result points into the record's own storage and is not a copy, so its bytes are tied to
  // the record.
  EXPECT_EQ(out.data, o.buf_init.data);
  EXPECT_EQ(o.iostate, IOSTATE_INITIAL);
  EXPECT_FALSE(sync.signalled(o.overlapped.event));
  EXPECT_EQ(std::memcmp(from.b, v4addr(16).b, 8), 0);

  // Immediate success signals the event itself.
  net.starts.push_back({0, 0, 7, v4addr(16)});
  EXPECT_EQ(overlapped_io_queue_read(&o, udp, 0, nullptr), IOSTATE_IMMEDIATE_RETURN);
  EXPECT_STREQ(overlapped_io_state_ascii(o), "1");
  // With the event raised, a wait on it returns at once, so a caller can treat immediate and
  // queued results alike.
  EXPECT_TRUE(sync.signalled(o.overlapped.event));
  EXPECT_EQ(overlapped_io_finalize(&o, udp, &out, &from), 7);
  EXPECT_EQ(out.data[out.offset], 'r');
  EXPECT_FALSE(sync.signalled(o.overlapped.event));

  // Immediate error: reported at finalize with the error as the system error.
  net.starts.push_back({-1, host::WSAECONNRESET, 0, {}});
  EXPECT_EQ(overlapped_io_queue_read(&o, udp, 0, nullptr), IOSTATE_IMMEDIATE_RETURN);
  EXPECT_TRUE(sync.signalled(o.overlapped.event));
  EXPECT_EQ(overlapped_io_finalize(&o, udp, &out, &from), -1);
  EXPECT_EQ(host::last_error(), host::WSAECONNRESET);
  // A length of -1 marks failure and keeps it distinct from an empty datagram, whose length would
  // be 0.
  EXPECT_EQ(out.len, -1);
  EXPECT_EQ(from.len, 0);                                     // cleared on failure
  EXPECT_TRUE(logged("WIN32 I/O: Socket Completion non-queued error"));

  // A queued read that fails for real returns to initial.
  net.starts.push_back({-1, host::ERR_IO_PENDING, 0, {}});
  ASSERT_EQ(overlapped_io_queue_read(&o, udp, 0, nullptr), IOSTATE_QUEUED);
  net.results.push_back({false, host::ERR_OPERATION_ABORTED});
  EXPECT_EQ(overlapped_io_finalize(&o, udp, &out, &from), -1);
  EXPECT_EQ(o.iostate, IOSTATE_INITIAL);
  EXPECT_EQ(host::last_error(), host::ERR_OPERATION_ABORTED);
  EXPECT_TRUE(logged("WIN32 I/O: Socket Completion error"));

  overlapped_io_close(&o);
  EXPECT_EQ(sync.open_events(), 0);
}

TEST_F(Events, OverlappedSourceAddressChecks) {
  overlapped_io o;
  overlapped_io_init(&o, alloc_buf(64), false);
  o.buf_init.len = 32;
  o.addr_defined = true;
  o.addrlen = 16;
  const io_target udp{io_kind::datagram, 5, {}};
  buffer out;
  host::WinAddr from;
  // Length and family are judged separately. Family 2 with length 24 is logged as strange but
  // still copied, while family 7 with length 16 is not logged and leaves the caller's address
  // empty.
  struct {
    int len;
    std::uint16_t family;
    bool strange;
    bool copied;
  } cases[] = {{16, 2, false, true}, {24, 2, true, true}, {20, 2, true, true}, {16, 7, false, false}};
  for (const auto& c : cases) {
    // The local buffer named out hides the fixture's log, so this-> is needed to reach the
    // captured lines.
    this->out.lines.clear();
    net.starts.push_back({0, 0, 4, v4addr(c.len, c.family)});
    ASSERT_EQ(overlapped_io_queue_read(&o, udp, 0, nullptr), IOSTATE_IMMEDIATE_RETURN);
    // Starting from length 99 makes both outcomes visible: a copy replaces it with the packet's
    // length, and a rejected address sets it to 0.
    from = v4addr(99);
    ASSERT_EQ(overlapped_io_finalize(&o, udp, &out, &from), 4);
    // At the start a length other than the family's size is strange; at collection
    // 16, 24 and 28 pass.
    EXPECT_EQ(logged("received strange incoming packet with an address length of"), c.strange) << c.len;
    EXPECT_EQ(from.len, c.copied ? c.len : 0) << c.len << "/" << c.family;
  }
  overlapped_io_close(&o);
}

TEST_F(Events, OverlappedWriteSendsPrivateCopy) {
  overlapped_io o;
  overlapped_io_init(&o, alloc_buf(64), true);   // a write record starts signalled
  EXPECT_TRUE(sync.signalled(o.overlapped.event));
  const io_target udp{io_kind::datagram, 5, {}};
  std::uint8_t payload[] = {'a', 'b', 'c'};
  buffer b = buf_on_memory(payload, 3);
  net.starts.push_back({-1, host::ERR_IO_PENDING, 0, {}});
  const host::WinAddr to = v4addr(0);
  EXPECT_EQ(overlapped_io_queue_write(&o, udp, b, &to), IOSTATE_QUEUED);
  payload[0] = 'X';   // the caller may reuse its buffer at once
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_EQ(net.sent[0], "abc");
  // The sent text was captured before payload changed, so it cannot prove that a copy exists.
  // These two checks do: the record's data lies elsewhere and still begins with 'a'.
  EXPECT_NE(o.buf.data, payload);
  EXPECT_EQ(buf_bptr(o.buf)[0], 'a');
  // The target was built with length 0, so the 16 was supplied by the write path and not by the
  // caller.
  EXPECT_EQ(net.last_to.len, 16);
  // The event stays down while the write is in flight, so waiting on it holds back the next write.
  EXPECT_FALSE(sync.signalled(o.overlapped.event));
  net.results.push_back({true, 3});
  EXPECT_EQ(overlapped_io_finalize(&o, udp, nullptr, nullptr), 3);
  overlapped_io_close(&o);
}

TEST_F(Events, SocketEventWriteFollowsAccumulatedMask) {
  socket_event e;
  socket_event_attach(&e, host::FD_READ | host::FD_WRITE | host::FD_CLOSE, 9);
  ASSERT_TRUE(e.ctrl.read.valid());
  ASSERT_TRUE(e.ctrl.write.valid());
  EXPECT_EQ(net.selects, 1);
  net.events = host::FD_WRITE;
  // Moves the network events into event_mask; the update call then mirrors the FD_WRITE bit onto
  // the write event. Accumulation has to come first, or the update works from an old mask.
  socket_event_accumulate(&e);
  socket_event_update_write(&e);
  EXPECT_TRUE(sync.signalled(e.ctrl.write));
  // Winsock does not repeat FD_WRITE while a socket stays writable, so the mask has to remember
  // it. Clearing the bit by hand makes the next update lower the event.
  e.event_mask &= ~host::FD_WRITE;
  socket_event_update_write(&e);
  EXPECT_FALSE(sync.signalled(e.ctrl.write));
  socket_event_detach(&e);                 // keeps the events for the next socket
  EXPECT_EQ(e.sock, -1);
  EXPECT_EQ(sync.open_events(), 2);
  socket_event_attach(&e, host::FD_READ, 10);
  // Still 2 and not 4: attaching the second socket reuses the events that detach left open. Only
  // socket_event_free closes them.
  EXPECT_EQ(sync.open_events(), 2);
  socket_event_free(&e);
  EXPECT_EQ(sync.open_events(), 0);
}
