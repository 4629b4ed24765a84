#include "tunnel/shaper.h"

#include <gtest/gtest.h>

#include "host/fake/fake_system.h"

namespace kelmar {
namespace {

class ShaperTest : public ::testing::Test {
 protected:
  void SetUp() override { time_reset(); }
  void TearDown() override { time_reset(); }
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
};

TEST_F(ShaperTest, init_clamps_rate_and_zero_stays_off) {
  struct Case {
    int in, rate;
    double factor;
  } cases[] = {{0, 0, 0.0}, {1, 100, 10000.0}, {99, 100, 10000.0}, {1000, 1000, 1000.0},
               {100000000, 100000000, 0.01}, {200000000, 100000000, 0.01}};
  for (const Case& c : cases) {
    shaper s;
    s.wakeup = time_value{5, 5};
    shaper_init(&s, c.in);
    EXPECT_EQ(s.bytes_per_second, c.rate) << c.in;
    EXPECT_DOUBLE_EQ(s.factor, c.factor) << c.in;
    EXPECT_EQ(s.wakeup.sec, 0) << c.in;
    EXPECT_EQ(s.wakeup.usec, 0) << c.in;
    EXPECT_EQ(shaper_active(s), c.rate > 0);
  }
}

// 1000 bytes of UDP payload plus 28 bytes of headers at 100 bytes/s: the delay is
// capped to 10 s and added with the clock's 2^20-microsecond carry.
TEST_F(ShaperTest, capped_delay_uses_the_clock_carry) {
  struct Case {
    std::int32_t usec;
    std::int64_t later_usec;
  } cases[] = {{100000, 9562816}, {485759, 9562816}, {600000, 9514240}};
  for (const Case& c : cases) {
    time_reset();
    sys.usec = c.usec;
    shaper s;
    shaper_init(&s, 100);
    time_value start;
    time_of_day(&start);
    shaper_wrote_bytes(&s, 1028);
    const std::int64_t later = (static_cast<std::int64_t>(s.wakeup.sec) - start.sec) * 1000000 +
                               (s.wakeup.usec - start.usec);
    EXPECT_EQ(later, c.later_usec) << c.usec;
  }
}

TEST_F(ShaperTest, delay_counts_down_to_zero) {
  shaper s;
  shaper_init(&s, 1000);
  EXPECT_EQ(shaper_delay(s), 0);   // nothing written yet
  shaper_wrote_bytes(&s, 50);      // counts as 100 bytes: 100 ms
  EXPECT_EQ(shaper_delay(s), 100000);
  sys.advance_ms(40);
  EXPECT_EQ(shaper_delay(s), 60000);
  sys.advance_ms(100);
  EXPECT_EQ(shaper_delay(s), 0);
}

TEST_F(ShaperTest, soonest_event_lowers_the_timeout_only) {
  struct Case {
    time_value timeout;
    int delay;
    time_value want;
  } cases[] = {
      {{5, 0}, 300, {0, 300}},           // whole seconds give way to a short delay
      {{0, 500}, 300, {0, 300}},         // a later sub-second timeout is lowered
      {{0, 200}, 300, {0, 200}},         // a sooner one stays
      {{5, 0}, 2500000, {2, 500000}},    // a long delay splits into seconds
      {{1, 0}, 2500000, {1, 0}},         // and replaces only a later timeout
      {{2, 400000}, 2500000, {2, 400000}},
  };
  for (const Case& c : cases) {
    time_value t = c.timeout;
    shaper_soonest_event(&t, c.delay);
    EXPECT_EQ(t.sec, c.want.sec) << c.timeout.sec << "/" << c.timeout.usec << " " << c.delay;
    EXPECT_EQ(t.usec, c.want.usec) << c.timeout.sec << "/" << c.timeout.usec << " " << c.delay;
  }
}

}  // namespace
}  // namespace kelmar
