/*
 * Exercises replay protection by packet ID: the sliding window, strict succession, the sender's
 * counter, the wire format and the record kept on disk. The window tests push (id, time) pairs
 * through receive(), which reaps, tests and records against one packet_id, so each verdict depends
 * on the steps before it. Times are passed in as plain numbers, so expiry can be tested without
 * waiting. The persistence tests put a file between two windows: the newest pair of one is saved,
 * reloaded and seeded into a fresh one, which must refuse what was accepted before the restart.
 */
#include "datachannel/packet_id.h"
#include "tests/unit/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

using kelmar::testing::owned_buf;

// A fixed base for sender epochs, and also the default local time in receive(). Tests write T - 1
// or T + 5 for an older or newer epoch.
constexpr std::int32_t T = 1700000000;

// Tests then records, as the receive path does; returns whether v was accepted.
bool receive(packet_id* p, std::uint32_t id, std::int32_t time, std::time_t now = T) {
  const pid_value v{id, time};
  // The reap comes first so that IDs which have just expired are refused by the test that follows.
  pid_reap_if_due(&p->rec, now);
  // A refused ID returns before it is recorded, so it cannot move the window or the epoch.
  if (!pid_test(&p->rec, v)) return false;
  pid_record(&p->rec, v, now);
  return true;
}

struct step {
  std::uint32_t id;
  std::int32_t time;
  bool accepted;
};

// The steps share the state of p, so their order is part of the test. Local time stays at T
// throughout, so nothing expires between steps.
void run_steps(packet_id* p, const std::vector<step>& steps) {
  for (const auto& s : steps)
    EXPECT_EQ(receive(p, s.id, s.time), s.accepted) << "id " << s.id << " time " << s.time;
}

}  // namespace

TEST(PacketIdWindow, InOrderThenBacktrack) {
  packet_id p;
  pid_init(&p, false, 64, 15, "STATIC", 0);
  for (std::uint32_t id = 1; id <= 100; ++id) {
    // Leaves two holes in the window. With 100 as the newest and 64 slots, the window covers 37 to
    // 100, so 40 lies inside and 37 sits on the last slot.
    if (id != 40 && id != 37) {
      ASSERT_TRUE(receive(&p, id, T));
    }
  }
  run_steps(&p, {
      {40, T, true},    // 60 behind, never seen
      {40, T, false},   // now a replay
      {99, T, false},   // seen
      {30, T, false},   // 70 behind: outside the window
      {37, T, true},    // 63 behind: the oldest slot
      {36, T, false},   // 64 behind
      {0, T, false},
      {101, T, true},
      {200, T, true},   // a jump restarts the window
      {137, T, true},   // 63 behind the new newest
      {136, T, false},
  });
  // The largest distance behind the newest counts even when the packet was refused: 100 - 30 = 70.
  // ID 0 does not count, or this would be 100.
  EXPECT_EQ(p.rec.max_backtrack, 70);
  pid_free(&p);
  EXPECT_FALSE(p.rec.initialized);
}

TEST(PacketIdWindow, FirstPacketRestartsWindow) {
  packet_id p;
  pid_init(&p, false, 64, 15, "SSL", 2);
  // The first ID sets the newest end wherever it falls: after 1000 the window covers 937 to 1000,
  // so 936 is 64 behind and refused, while 937 is still free.
  run_steps(&p, {{1000, T, true}, {950, T, true}, {950, T, false}, {936, T, false},
                 {937, T, true}, {1000, T, false}});
}

TEST(PacketIdWindow, Epochs) {
  packet_id p;
  pid_init(&p, false, 64, 15, "STATIC", 0);
  // Time is compared before ID. That is why 3 at T + 5 is accepted although 10 was already seen at
  // T, and why 12 at T is refused although it was never seen.
  run_steps(&p, {
      {10, T, true},
      {11, T - 1, false},   // older epoch
      {3, T + 5, true},     // newer epoch restarts the window
      {12, T, false},       // the old epoch is gone
      {2, T + 5, true},
      {3, T + 5, false},
  });
}

TEST(PacketIdWindow, ShortFormEpochZero) {
  packet_id p;
  pid_init(&p, false, 64, 15, "TLS_AUTH", 0);
  // The short form carries no time, so every packet has time 0 and shares one epoch. Backtracking
  // works as usual, and ID 0 is still refused.
  run_steps(&p, {{1, 0, true}, {3, 0, true}, {2, 0, true}, {2, 0, false}, {0, 0, false}});
}

TEST(PacketIdStrict, SuccessionOnly) {
  // Stream links and a zero window both demand strict succession.
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "window 0");
    packet_id p;
    // Two ways to reach the same mode: a stream link ignores its window of 64, and a datagram link
    // is given a window of 0.
    pid_init(&p, tcp, tcp ? 64 : 0, 15, "STATIC", 0);
    // Strict succession compares only with the last accepted ID, so there is no ring of seen
    // slots.
    EXPECT_EQ(p.rec.ring, nullptr);
    // Refused packets must leave the state alone: after 2 the refused 4 does not stop 3 from being
    // next, and the refused 2 at T + 1 does not open that epoch, so 1 at T + 1 still can.
    run_steps(&p, {
        {0, T, false},
        {4, T, false},      // a new epoch must start at 1
        {1, T, true},
        {2, T, true},
        {4, T, false},      // a gap
        {2, T, false},      // a repeat
        {3, T, true},
        {4, T, true},
        {6, T, false},
        {5, T, true},
        {6, T - 1, false},  // older epoch
        {2, T + 1, false},
        {1, T + 1, true},
        {2, T + 1, true},
    });
  }
}

TEST(PacketIdStrict, ShortFormStartsAnywhere) {
  packet_id p;
  pid_init(&p, true, 64, 15, "STATIC", 0);
  // With time 0 the first ID may be any, here 4, unlike the long form above, which must begin at
  // 1. From there each ID must be exactly one higher.
  run_steps(&p, {{4, 0, true}, {6, 0, false}, {5, 0, true}, {5, 0, false}});
}

TEST(PacketIdWindow, TimeWindowExpiresUnseenIds) {
  packet_id p;
  pid_init(&p, false, 64, 15, "STATIC", 0);
  ASSERT_TRUE(receive(&p, 10, T, 1000));
  ASSERT_TRUE(receive(&p, 20, T, 1000));
  // Within the time window a never-seen ID behind the newest is fine.
  EXPECT_TRUE(receive(&p, 12, T, 1010));
  // Past it, the next reap expires everything from the old accept downwards.
  EXPECT_FALSE(receive(&p, 15, T, 1016));
  // The accept of 20 is 16 s old at 1016, past the 15 s window, so unseen IDs below 20 are given
  // up. At 1010 its age was 10 s, and 12 was still welcome.
  EXPECT_FALSE(receive(&p, 11, T, 1016));
  // Expiry only closes the past; an ID above the newest is still accepted.
  EXPECT_TRUE(receive(&p, 21, T, 1016));
}

TEST(PacketIdWindow, ReapRunsOnlyEveryFiveSeconds) {
  packet_id p;
  pid_init(&p, false, 64, 1, "STATIC", 0);
  // Sets the time of the last reap to 1000, so that the next one falls due at 1005.
  pid_reap(&p.rec, 1000);
  ASSERT_TRUE(receive(&p, 10, T, 1000));
  ASSERT_TRUE(receive(&p, 20, T, 1002));
  // Accept of 10 is 3 s old (> 1 s) but the last reap was only 3 s ago: not reaped yet.
  EXPECT_TRUE(receive(&p, 11, T, 1003));
  // At 1005 the five seconds are over. The accept of 20 is then 3 s old, past the 1 s window, so
  // 12 is refused although it was never seen.
  EXPECT_FALSE(receive(&p, 12, T, 1005));   // reaped at 1005
}

TEST(PacketIdWindow, ZeroTimeWindowNeverExpires) {
  packet_id p;
  pid_init(&p, false, 64, 0, "STATIC", 0);
  ASSERT_TRUE(receive(&p, 10, T, 1000));
  ASSERT_TRUE(receive(&p, 20, T, 1000));
  // 99000 s after the last accept an unseen ID is still taken, since a time window of 0 turns
  // expiry off.
  EXPECT_TRUE(receive(&p, 15, T, 100000));
}

// EXPECT_EXIT runs each block in a child process, so the fatal exit does not end the test run. The
// first block uses a window that never went through pid_init; the others pass a sequence window
// and a time window that pid_init refuses.
TEST(PacketIdDeath, UninitialisedWindowAndBounds) {
  // Internal errors are fatal assertions (exit status 1).
  EXPECT_EXIT(
      {
        pid_window w;
        (void)pid_test(&w, pid_value{1, 0});
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        packet_id p;
        pid_init(&p, false, 65537, 15, "STATIC", 0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        packet_id p;
        pid_init(&p, false, 64, 601, "STATIC", 0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(PacketIdSend, EpochAndWrap) {
  pid_sender s;
  // The time argument is taken only when an epoch starts. The call at 600 therefore still returns
  // time 500 and raises just the ID.
  pid_value v = pid_next_outgoing(&s, true, 500);
  EXPECT_EQ(v.id, 1u);
  EXPECT_EQ(v.time, 500);
  v = pid_next_outgoing(&s, true, 600);   // the epoch stays
  EXPECT_EQ(v.id, 2u);
  EXPECT_EQ(v.time, 500);

  // The sender keeps the last ID it issued, so this one has no successor.
  s.id = 0xFFFFFFFFu;
  EXPECT_TRUE(pid_close_to_wrap(s));
  // The ID may start again at 1 only because the time moves from 500 to 700, which keeps each
  // (time, id) pair unique.
  v = pid_next_outgoing(&s, true, 700);   // long form wraps into a new epoch
  EXPECT_EQ(v.id, 1u);
  EXPECT_EQ(v.time, 700);

  s.id = PID_WRAP_TRIGGER;
  // The trigger value itself does not count as close yet; the ID must be above it.
  EXPECT_FALSE(pid_close_to_wrap(s));
  // The short form has no time to change, so a wrap would repeat old IDs; it is fatal instead.
  EXPECT_EXIT(
      {
        pid_sender t;
        t.id = 0xFFFFFFFFu;
        (void)pid_next_outgoing(&t, false, 1);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(PacketIdWire, WriteReadForms) {
  // Every byte differs, so a swapped byte order or a swapped field shows up in the comparison.
  const pid_value v{0x01020304u, 0x0A0B0C0D};
  struct form_case {
    bool long_form;
    bool prepend;
    std::vector<std::uint8_t> wire;
  };
  // On the wire the ID comes first and the time second, both with the high byte first. Prepending
  // changes where the bytes go, not their order.
  const std::vector<form_case> cases = {
      {false, false, {1, 2, 3, 4}},
      {false, true, {1, 2, 3, 4}},
      {true, false, {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}},
      {true, true, {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}},
  };
  for (const auto& c : cases) {
    owned_buf ob(32, 16);
    ASSERT_TRUE(buf_write(&ob.b, "xy", 2));
    ASSERT_TRUE(pid_write(v, &ob.b, c.long_form, c.prepend));
    // A prepended ID starts at the front of the buffer; an appended one comes after the two bytes
    // "xy".
    const std::uint8_t* p = buf_bptr(ob.b) + (c.prepend ? 0 : 2);
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + c.wire.size()), c.wire);
    if (!c.prepend) {
      // pid_read takes from the front, so the leading "xy" has to be skipped first.
      ASSERT_TRUE(buf_advance(&ob.b, 2));
    }
    pid_value r;
    ASSERT_TRUE(pid_read(&r, &ob.b, c.long_form));
    EXPECT_EQ(r.id, v.id);
    // The short form has no time on the wire, so the reader reports 0 and not the time that was
    // passed to pid_write.
    EXPECT_EQ(r.time, c.long_form ? v.time : 0);
  }
}

TEST(PacketIdWire, TruncatedAndNoRoomLeaveBufferUnchanged) {
  // Capacity 8 with 4 bytes of head room: after writing 4 bytes the tail is full and only the head
  // room is left.
  owned_buf ob(8, 4);
  ASSERT_TRUE(buf_write(&ob.b, "\x01\x02\x03\x04", 4));
  const buffer before = ob.b;
  pid_value r{9, 9};
  EXPECT_FALSE(pid_read(&r, &ob.b, true));   // 4 < 8
  // A failed read clears the result, here from 9 to 0, so no stale ID is left for a caller to use.
  EXPECT_EQ(r.id, 0u);
  EXPECT_EQ(ob.b.offset, before.offset);
  EXPECT_EQ(ob.b.len, before.len);
  EXPECT_FALSE(pid_write(pid_value{1, 1}, &ob.b, true, false));   // tail room 0
  EXPECT_FALSE(pid_write(pid_value{1, 1}, &ob.b, true, true));    // head room 4 < 8
  EXPECT_EQ(ob.b.offset, before.offset);
  EXPECT_EQ(ob.b.len, before.len);
}

TEST(PacketIdPrint, Formats) {
  arena a = arena_new();
  EXPECT_STREQ(pid_print(pid_value{42, 0}, true, &a), "[ #42 ]");
  EXPECT_STREQ(pid_print(pid_value{42, 7}, false, &a), "[ #42 ]");
  const std::string with_time = pid_print(pid_value{42, 1000}, true, &a);
  // rfind at position 0 is a prefix check. What stands between the number and the closing bracket
  // is left unchecked.
  EXPECT_EQ(with_time.rfind("[ #42 / time = (1000) ", 0), 0u) << with_time;
  EXPECT_EQ(with_time.substr(with_time.size() - 2), " ]");
  pid_persist closed;
  EXPECT_STREQ(pid_persist_print(closed, &a), "[ ]");
  arena_free(&a);
}

class PacketIdPersist : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kelmar-pid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/replay";
  }
  // The file goes first, because rmdir removes only an empty directory.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // A missing file and an empty one both give an empty vector.
  std::vector<std::uint8_t> file_bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string dir_, path_;
};

TEST_F(PacketIdPersist, WriteReloadAndRejectOldIds) {
  pid_persist pp;
  // The last argument is the current time. It must not lie before the stored time, or the record
  // would be taken as coming from the future and ignored.
  pid_persist_open(&pp, path_.c_str(), T + 60);
  ASSERT_TRUE(pid_persist_enabled(pp));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  packet_id p;
  pid_init(&p, false, 64, 15, "STATIC", 0);
  for (std::uint32_t id = 1; id <= 500; ++id) {
    ASSERT_TRUE(receive(&p, id, T));
    pid_window_to_persist(&pp, p);
  }
  pid_persist_flush(&pp);
  // The record is 8 bytes, the time first and the newest ID second.
  std::vector<std::uint8_t> want(8);
  const std::int32_t t = T;
  const std::uint32_t id = 500;
  std::memcpy(want.data(), &t, 4);   // native byte order
  std::memcpy(want.data() + 4, &id, 4);
  EXPECT_EQ(file_bytes(), want);
  pid_persist_close(&pp);
  EXPECT_FALSE(pid_persist_enabled(pp));

  // A restarted process.
  pid_persist again;
  pid_persist_open(&again, path_.c_str(), T + 60);
  ASSERT_TRUE(pid_persist_enabled(again));
  EXPECT_EQ(again.time, T);
  EXPECT_EQ(again.id, 500u);
  packet_id q;
  pid_init(&q, false, 64, 15, "STATIC", 0);
  // Seeds the new window with (T, 500). Without this step the fresh window would accept a replay
  // of any earlier packet.
  pid_persist_to_window(again, &q);
  run_steps(&q, {
      {500, T, false},
      {450, T, false},
      {1, T, false},
      {600, T - 1, false},   // older epoch
      {501, T, true},
      // The window restarted at 501, but what the file vouched for stays refused.
      {499, T, false},
      {450, T, false},
  });
  arena a = arena_new();
  const std::string text = pid_persist_print(again, &a);
  EXPECT_EQ(text.rfind("[ #500 / time = (1700000000) ", 0), 0u) << text;
  arena_free(&a);
  pid_persist_close(&again);
}

TEST_F(PacketIdPersist, RewrittenOnlyOnChange) {
  pid_persist pp;
  pid_persist_open(&pp, path_.c_str(), T + 60);
  ASSERT_TRUE(pid_persist_enabled(pp));
  pid_persist_flush(&pp);   // time 0: nothing to store
  EXPECT_TRUE(file_bytes().empty());

  packet_id p;
  pid_init(&p, false, 64, 15, "STATIC", 0);
  ASSERT_TRUE(receive(&p, 7, T));
  pid_window_to_persist(&pp, p);
  pid_persist_flush(&pp);
  ASSERT_EQ(file_bytes().size(), 8u);

  // Overwrite the file behind the module's back: an unchanged flush must not touch it.
  { std::ofstream(path_, std::ios::binary | std::ios::trunc) << "marker!!"; }
  // The newest pair is still (T, 7), the one already stored, so the flush finds nothing to write
  // and the marker survives.
  pid_window_to_persist(&pp, p);
  pid_persist_flush(&pp);
  const auto bytes = file_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "marker!!");

  ASSERT_TRUE(receive(&p, 8, T));
  pid_window_to_persist(&pp, p);
  pid_persist_flush(&pp);
  std::uint32_t stored_id = 0;
  const auto after = file_bytes();
  ASSERT_EQ(after.size(), 8u);
  std::memcpy(&stored_id, after.data() + 4, 4);
  EXPECT_EQ(stored_id, 8u);
  pid_persist_close(&pp);
}

TEST_F(PacketIdPersist, ShortFileIsEmptyAndUnopenableIsLogged) {
  { std::ofstream(path_, std::ios::binary) << "1234567"; }
  pid_persist pp;
  pid_persist_open(&pp, path_.c_str(), T + 60);
  ASSERT_TRUE(pid_persist_enabled(pp));
  // Seven bytes are one short of a record, so the values stay at zero, and seeding a window from
  // them refuses nothing: ID 1 is accepted below.
  EXPECT_EQ(pp.time, 0);
  EXPECT_EQ(pp.id, 0u);
  packet_id p;
  pid_init(&p, false, 64, 15, "STATIC", 0);
  pid_persist_to_window(pp, &p);
  EXPECT_TRUE(receive(&p, 1, T));
  pid_persist_close(&pp);

  // A record from the future (a damaged file) would refuse every packet: it is ignored,
  // and the next flush replaces it.
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    // An hour ahead, beyond the T + 60 passed to the open call, so the record cannot be genuine.
    const std::int32_t ahead = T + 3600;
    const std::uint32_t big = 0xFFFFFFF0u;
    out.write(reinterpret_cast<const char*>(&ahead), 4);
    out.write(reinterpret_cast<const char*>(&big), 4);
  }
  pid_persist_open(&pp, path_.c_str(), T + 60);
  ASSERT_TRUE(pid_persist_enabled(pp));
  EXPECT_EQ(pp.time, 0);
  packet_id q;
  pid_init(&q, false, 64, 15, "STATIC", 0);
  pid_persist_to_window(pp, &q);
  ASSERT_TRUE(receive(&q, 1, T));
  pid_window_to_persist(&pp, q);
  // The saved time T is lower than the T + 3600 in the file. It is written all the same, because
  // the ignored record does not count as stored.
  pid_persist_flush(&pp);
  std::int32_t stored_time = 0;
  std::memcpy(&stored_time, file_bytes().data(), 4);
  EXPECT_EQ(stored_time, T);
  pid_persist_close(&pp);

  // The parent directory does not exist, so the file cannot be created. That leaves persistence
  // off instead of ending the program.
  const std::string bad = dir_ + "/missing/replay";
  pid_persist none;
  pid_persist_open(&none, bad.c_str(), T + 60);
  EXPECT_FALSE(pid_persist_enabled(none));
  pid_persist_flush(&none);   // harmless
  pid_persist_close(&none);
}
