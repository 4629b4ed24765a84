// Send and receive windows of control messages: limits, order, duplicates, the
// retransmission schedule and the hold.
#include "control/reliable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

constexpr int kBufSize = 512;
// Messages start this far into their 512-byte buffer, which leaves room to put the ID in front
// without moving the payload.
constexpr int kHeadroom = 64;

// Thrown from the fatal exit hook so that a test survives an error that would end the program.
struct fatal_exit : std::runtime_error {
  fatal_exit() : std::runtime_error("fatal") {}
};

// A window that frees itself.
struct window {
  reliable_window w;
  window(int slots, bool hold = false, int timeout = 2) {
    rwin_init(&w, kBufSize, kHeadroom, slots, hold);
    rwin_set_timeout(&w, timeout);
  }
  ~window() { rwin_free(&w); }
};

// Queues one outgoing message with a one-byte payload; false when the window refuses.
bool send_one(reliable_window* w, std::uint8_t payload = 0, int opcode = P_CONTROL_V1) {
  // The order is fixed: take a free buffer, write the payload, then store it, which gives it the
  // next ID and puts that in front of the payload.
  buffer* b = rwin_take_for_output(w);
  if (!b) return false;
  EXPECT_TRUE(buf_write_u8(b, payload));
  rwin_store_outgoing(w, b, opcode);
  return true;
}

// Message IDs sent (first transmissions and retries) at each second of [from, to].
std::vector<std::pair<std::time_t, std::uint32_t>> run(reliable_window* w, std::time_t from, std::time_t to) {
  std::vector<std::pair<std::time_t, std::uint32_t>> sent;
  for (std::time_t t = from; t <= to; ++t)
    while (rwin_due(*w, t)) {
      int op = 0;
      // Returns the due message with the lowest ID and sets its next retry, so the inner loop ends
      // once nothing is due in this second.
      buffer* b = rwin_next_due(w, t, &op);
      EXPECT_NE(b, nullptr);
      // Reading advances the offset, so it is done on a copy of the buffer header. The message in
      // the window must stay whole for its next retry.
      buffer copy = *b;
      bool good = false;
      sent.emplace_back(t, buf_read_u32(&copy, &good));
      EXPECT_TRUE(good);
    }
  return sent;
}

control_packet incoming(std::uint32_t id, std::uint8_t payload = 0, int opcode = P_CONTROL_V1) {
  // The payload points into static storage and stays valid after the return. IDs 256 apart share a
  // byte.
  static std::uint8_t bytes[256];
  bytes[id % 256] = payload;
  control_packet p;
  p.opcode = opcode;
  p.has_msg_id = opcode != P_ACK_V1;
  p.msg_id = id;
  p.payload = buf_on_memory(&bytes[id % 256], 1);
  return p;
}

// Delivers every in-order message, as the TLS step does; returns their first payload bytes.
std::vector<int> deliver(reliable_window* w) {
  std::vector<int> got;
  // Ends at the first gap in the IDs. Each message is released before the next is asked for, which
  // frees its slot and lets the window move to the following ID.
  while (buffer* b = rwin_next_in_order(w, nullptr)) {
    got.push_back(*buf_bptr(*b));
    rwin_release(w, b, true);
  }
  return got;
}

}  // namespace

TEST(ReliableIds, OrderReachAndRangeAcrossTheWrap) {
  // IDs wrap at 2^32: 0xFFFFFFFE + 8 is 6, so from that base 5 is the last ID inside and 6 the
  // first outside. The reach test looks just at the upper end, which is why 0 passes for base 1.
  struct row {
    std::uint32_t a, base, extent;
    bool before, in_range, reach;
  } rows[] = {
      {0, 1, 8, true, false, true},                    // behind: no lower bound on reach
      {1, 0, 8, false, true, true},
      {7, 0, 8, false, true, true},
      {8, 0, 8, false, false, false},                  // one past the window
      {0xFFFFFFFF, 0, 8, true, false, false},          // just behind, base + extent does not wrap
      {0xFFFFFFFF, 0xFFFFFFFE, 8, false, true, true},  // base + extent wraps
      {5, 0xFFFFFFFE, 8, false, true, true},
      {6, 0xFFFFFFFE, 8, false, false, false},
      {0xFFFFFFFD, 0xFFFFFFFE, 8, true, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " vs " << r.base);
    EXPECT_EQ(rwin_id_before(r.a, r.base), r.before);
    EXPECT_EQ(rwin_id_in_range(r.a, r.base, r.extent), r.in_range);
    EXPECT_EQ(rwin_id_reach(r.a, r.base, r.extent), r.reach);
  }
}

// ---- send side ----------------------------------------------------------------------------

TEST(ReliableSend, FourOutstandingAtMost) {
  window s(RWIN_SEND_SLOTS);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_one(&s.w));
  EXPECT_FALSE(send_one(&s.w));
  ack_list one;
  ASSERT_TRUE(ack_list_add(&one, 1));
  // Acknowledging 1 frees a slot, yet the limit is on how far IDs run past the oldest one
  // outstanding.
  rwin_drop_acked(&s.w, one);
  EXPECT_TRUE(rwin_has_free(s.w));
  EXPECT_FALSE(send_one(&s.w));   // ID 0 still outstanding: 4 would be the fifth
  ack_list zero;
  ASSERT_TRUE(ack_list_add(&zero, 0));
  rwin_drop_acked(&s.w, zero);
  ASSERT_TRUE(send_one(&s.w));
  EXPECT_EQ(s.w.next_id, 5u);
  arena a = arena_new();
  // The next ID stands in brackets, followed by the used slots in slot order: 4 took the slot that
  // 0 had left.
  EXPECT_STREQ(rwin_print(s.w, &a), "[5] 4 2 3");
  arena_free(&a);
  ack_list rest;
  for (std::uint32_t id : {2u, 3u, 4u, 4u}) (void)ack_list_add(&rest, id);
  rwin_drop_acked(&s.w, rest);
  EXPECT_TRUE(rwin_idle(s.w));
}

TEST(ReliableSend, StoredMessageCarriesItsIdBigEndian) {
  window s(RWIN_SEND_SLOTS);
  // Four different bytes make the byte order visible in the stored message.
  s.w.next_id = 0x01020304;
  buffer* b = rwin_take_for_output(&s.w);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->offset, kHeadroom);
  ASSERT_TRUE(buf_write_u8(b, 0xEE));
  rwin_store_outgoing(&s.w, b, P_CONTROL_SOFT_RESET_V1);
  int op = 0;
  buffer* out = rwin_next_due(&s.w, 50, &op);
  ASSERT_EQ(out, b);
  EXPECT_EQ(op, P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ(std::vector<std::uint8_t>(buf_bptr(*out), buf_bptr(*out) + out->len),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 0xEE}));
}

TEST(ReliableSend, RetransmissionSchedule) {
  // Each wait doubles: from 2 the gaps are 2, 4, 8 and 16 seconds, giving 102, 106, 114 and 130.
  // When two retries would fall in the same second, the later ID moves on by one, so ID 1 goes at
  // 103 and again 4 seconds later at 107.
  struct row {
    const char* name;
    int timeout;
    int messages;
    std::vector<std::pair<std::time_t, std::uint32_t>> want;
  } rows[] = {
      {"doubling_from_2", 2, 1, {{100, 0}, {102, 0}, {106, 0}, {114, 0}, {130, 0}}},
      {"doubling_from_5", 5, 1, {{100, 0}, {105, 0}, {115, 0}}},
      // Sent in the same second, retried in different seconds.
      {"two_at_once", 2, 2, {{100, 0}, {100, 1}, {102, 0}, {103, 1}, {106, 0}, {107, 1}, {114, 0}, {115, 1}}},
      {"three_at_once", 2, 3, {{100, 0}, {100, 1}, {100, 2}, {102, 0}, {103, 1}, {104, 2}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    window s(RWIN_SEND_SLOTS, false, r.timeout);
    for (int i = 0; i < r.messages; ++i) ASSERT_TRUE(send_one(&s.w));
    const std::time_t end = r.want.back().first;
    EXPECT_EQ(run(&s.w, 100, end), r.want);
  }
}

TEST(ReliableSend, WaitTimeReportsTheNextRetry) {
  window s(RWIN_SEND_SLOTS);
  // With nothing to send the wait is 604800 seconds, which is 7 days.
  EXPECT_EQ(rwin_wait_time(s.w, 100), 604800);
  ASSERT_TRUE(send_one(&s.w));
  EXPECT_EQ(rwin_wait_time(s.w, 100), 0);   // new messages are due at once
  // This call counts as a transmission and starts the 2-second wait; a null opcode pointer is
  // accepted.
  ASSERT_NE(rwin_next_due(&s.w, 100, nullptr), nullptr);
  EXPECT_EQ(rwin_wait_time(s.w, 100), 2);
  EXPECT_EQ(rwin_wait_time(s.w, 101), 1);
  EXPECT_FALSE(rwin_due(s.w, 101));
  EXPECT_EQ(rwin_next_due(&s.w, 101, nullptr), nullptr);
  EXPECT_EQ(rwin_wait_time(s.w, 102), 0);
  ASSERT_TRUE(send_one(&s.w));   // ID 1, due at once
  buffer* b = rwin_next_due(&s.w, 102, nullptr);   // both due: the lowest ID goes first
  ASSERT_NE(b, nullptr);
  buffer copy = *b;
  EXPECT_EQ(buf_read_u32(&copy, nullptr), 0u);
  EXPECT_EQ(rwin_wait_time(s.w, 102), 0);   // ID 1 is still due
}

TEST(ReliableSend, HeldWindowSendsNothingUntilBurst) {
  window s(RWIN_SEND_SLOTS, true);
  ASSERT_TRUE(send_one(&s.w));
  ASSERT_TRUE(send_one(&s.w));
  EXPECT_TRUE(run(&s.w, 100, 200).empty());
  rwin_burst(&s.w, 300);
  EXPECT_FALSE(s.w.hold);
  EXPECT_EQ(run(&s.w, 300, 303), (std::vector<std::pair<std::time_t, std::uint32_t>>{{300, 0}, {300, 1}, {302, 0}, {303, 1}}));
  // A burst also restarts the back-off of messages already retried.
  rwin_burst(&s.w, 400);
  // ID 0 had been retried at 302, so its next wait would be 4 seconds; the retry at 402 shows that
  // it is 2 again.
  EXPECT_EQ(run(&s.w, 400, 402), (std::vector<std::pair<std::time_t, std::uint32_t>>{{400, 0}, {400, 1}, {402, 0}}));
}

// ---- receive side -------------------------------------------------------------------------

TEST(ReliableReceive, OutOfOrderDuplicatesAndReach) {
  struct step {
    std::uint32_t id;
    rwin_rx want;
    std::vector<int> delivered;   // after the step
  };
  // Messages after a gap are kept and come out together once it is filled: in the reversed row 0
  // releases 0, 1 and 2. The receive window spans 8 IDs, so from 0 it takes 7 but not 8. In the
  // wrap row the delivered numbers are the low bytes of the IDs.
  struct row {
    const char* name;
    std::uint32_t start;
    std::vector<step> steps;
  } rows[] = {
      {"in_order", 0, {{0, rwin_rx::STORED, {0}}, {1, rwin_rx::STORED, {1}}}},
      {"reversed", 0, {{2, rwin_rx::STORED, {}}, {1, rwin_rx::STORED, {}}, {0, rwin_rx::STORED, {0, 1, 2}}}},
      {"duplicate_pending", 0, {{1, rwin_rx::STORED, {}}, {1, rwin_rx::DUPLICATE, {}}, {0, rwin_rx::STORED, {0, 1}}}},
      {"duplicate_delivered", 0, {{0, rwin_rx::STORED, {0}}, {0, rwin_rx::DUPLICATE, {}}}},
      {"seven_ahead", 0, {{7, rwin_rx::STORED, {}}}},
      {"eight_ahead", 0, {{8, rwin_rx::OUT_OF_REACH, {}}}},
      {"wrap", 0xFFFFFFFE, {{0, rwin_rx::STORED, {}}, {0xFFFFFFFF, rwin_rx::STORED, {}}, {0xFFFFFFFE, rwin_rx::STORED, {0xFE, 0xFF, 0}}, {1, rwin_rx::STORED, {1}}}},
      {"wrap_reach", 0xFFFFFFFE, {{6, rwin_rx::OUT_OF_REACH, {}}, {5, rwin_rx::STORED, {}}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    window rx(RWIN_RECV_SLOTS);
    rx.w.next_id = r.start;
    ack_list acks;
    for (const step& s : r.steps) {
      SCOPED_TRACE(testing::Message() << "id " << s.id);
      const int before = acks.n;
      EXPECT_EQ(rwin_receive(&rx.w, &acks, incoming(s.id, static_cast<std::uint8_t>(s.id))), s.want);
      // A duplicate is acknowledged too, because the first acknowledgement may be lost and the
      // sender would go on repeating. A message out of reach gets none, so the sender tries again.
      const bool acked = s.want == rwin_rx::STORED || s.want == rwin_rx::DUPLICATE;
      EXPECT_EQ(acks.n > 0 && acks.id[acks.n - 1] == s.id, acked);
      if (!acked) {
        EXPECT_EQ(acks.n, before);
      }
      EXPECT_EQ(deliver(&rx.w), s.delivered);
      acks = ack_list{};   // sent
    }
  }
}

TEST(ReliableReceive, FullWindowAckOnlyAndOversizedMessages) {
  window rx(RWIN_RECV_SLOTS);
  ack_list acks;
  ASSERT_EQ(rwin_receive(&rx.w, &acks, incoming(0)), rwin_rx::STORED);
  ASSERT_EQ(deliver(&rx.w).size(), 1u);
  // ID 1 is missing, so 2 to 8 wait in seven slots and 1 later takes the eighth.
  for (std::uint32_t id = 2; id <= 8; ++id) ASSERT_EQ(rwin_receive(&rx.w, &acks, incoming(id)), rwin_rx::STORED);
  ack_list more;
  EXPECT_EQ(rwin_receive(&rx.w, &more, incoming(8)), rwin_rx::DUPLICATE);
  EXPECT_EQ(rwin_receive(&rx.w, &more, incoming(1)), rwin_rx::STORED);
  EXPECT_FALSE(rwin_has_free(rx.w));
  // Full, and held until TLS takes them: repeats of a held message and of one already
  // delivered (their acknowledgements were lost) are acknowledged again all the same.
  for (std::uint32_t id : {3u, 0u}) {
    SCOPED_TRACE(id);
    more = ack_list{};
    EXPECT_EQ(rwin_receive(&rx.w, &more, incoming(id)), rwin_rx::DUPLICATE);
    ASSERT_EQ(more.n, 1);
    EXPECT_EQ(more.id[0], id);
  }
  EXPECT_EQ(deliver(&rx.w).size(), 8u);
  more = ack_list{};

  EXPECT_EQ(rwin_receive(&rx.w, &more, incoming(9, 0, P_ACK_V1)), rwin_rx::NO_MESSAGE);
  // 512 bytes fill the whole buffer size and cannot fit after the 64 bytes of headroom. The
  // message is refused without an acknowledgement and 9 stays the next ID.
  std::vector<std::uint8_t> big(kBufSize, 1);
  control_packet p = incoming(9);
  p.payload = buf_on_memory(big.data(), big.size());
  EXPECT_EQ(rwin_receive(&rx.w, &more, p), rwin_rx::TOO_BIG);
  EXPECT_EQ(more.n, 0);
  EXPECT_TRUE(rwin_idle(rx.w));
  EXPECT_EQ(rx.w.next_id, 9u);
}

TEST(ReliableReceive, EmptyResetIsDeliveredAndPayloadKept) {
  window rx(RWIN_RECV_SLOTS);
  ack_list acks;
  control_packet reset = incoming(0, 0, P_CONTROL_HARD_RESET_CLIENT_V2);
  reset.payload.len = 0;
  ASSERT_EQ(rwin_receive(&rx.w, &acks, reset), rwin_rx::STORED);
  int op = 0;
  buffer* b = rwin_next_in_order(&rx.w, &op);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(op, P_CONTROL_HARD_RESET_CLIENT_V2);
  // A message without payload still yields a buffer, so null means nothing to deliver and length 0
  // does not.
  EXPECT_EQ(b->len, 0);
  rwin_release(&rx.w, b, true);
  std::uint8_t tls[] = {0x16, 0x03, 0x01};
  control_packet p = incoming(1);
  p.payload = buf_on_memory(tls, sizeof tls);
  ASSERT_EQ(rwin_receive(&rx.w, &acks, p), rwin_rx::STORED);
  b = rwin_next_in_order(&rx.w, &op);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(buf_bptr(*b), buf_bptr(*b) + b->len), std::vector<std::uint8_t>(tls, tls + 3));
  EXPECT_EQ(acks.n, 2);
}

TEST(ReliableWindow, InternalFaultsAreFatal) {
  // Both hooks are global. The first turns a fatal exit into an exception, the second swallows the
  // log text, and they must be reset at the end or later tests would inherit them.
  set_fatal_exit_hook([](int) { throw fatal_exit(); });
  set_virtual_output([](void*, msg_flags, const char*) {}, nullptr);
  reliable_window w;
  EXPECT_THROW(rwin_init(&w, kBufSize, kHeadroom, 9, false), fatal_exit);
  EXPECT_THROW(rwin_init(&w, kBufSize, kHeadroom, 0, false), fatal_exit);
  rwin_init(&w, kBufSize, kHeadroom, 2, false);
  buffer stranger = alloc_buf(16);
  // A buffer that is not one of the window's slots cannot be released into it.
  EXPECT_THROW(rwin_release(&w, &stranger, true), fatal_exit);
  w.next_id = 5;
  // ID 4 lies behind the expected 5. rwin_receive sorts such messages out first, so storing one
  // directly is an internal error.
  EXPECT_THROW(rwin_store_incoming(&w, rwin_take_free(&w), 4, P_CONTROL_V1), fatal_exit);
  free_buf(&stranger);
  rwin_free(&w);
  set_fatal_exit_hook(nullptr);
  set_virtual_output(nullptr, nullptr);
}
