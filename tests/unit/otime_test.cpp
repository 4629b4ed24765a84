/*
 * Drives the program clock, the time arithmetic and the timers from a fake system clock, so no
 * test waits for real time. A Clock test changes sys.sec, update_time() turns that reading into
 * the global now, and the timers compare their stored times with now. The clock state is global
 * and outlives a test, so the fixture calls time_reset() before and after each one. The TimeValue
 * tests work on plain values and need no clock.
 */
#include "core/otime.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/buffer.h"
#include "host/fake/fake_system.h"

using namespace kelmar;

namespace {

class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start reading must be in place before the reset and the update, so that the first update
    // gives now = 1000000 without any correction.
    sys.sec = 1000000;
    sys.usec = 0;
    time_reset();
    update_time();
  }
  void TearDown() override { time_reset(); }
  // Sets the system time and updates the program clock.
  void system_time(std::int64_t sec, std::int32_t usec = 0) {
    sys.sec = sec;
    sys.usec = usec;
    update_time();
  }
  host::FakeSystem sys;
  // Declared after sys because it takes its address; members are destroyed in reverse order, so
  // sys still exists when this goes.
  host::ScopedHost scoped{&sys};
};

}  // namespace

TEST_F(Clock, BackwardStepWithinJitterHoldsUntilRealTimeCatchesUp) {
  ASSERT_EQ(now, 1000000);
  system_time(999995);               // 5 seconds back
  EXPECT_EQ(now, 1000000);
  system_time(999999);
  EXPECT_EQ(now, 1000000);
  system_time(1000001);              // real time passed the old reading
  EXPECT_EQ(now, 1000001);
}

TEST_F(Clock, BackwardStepBeyondJitterIsAbsorbedAtOnce) {
  // A step of 11 seconds is not waited out: the clock keeps its reading and remembers the
  // difference, 1000000 - 999989 = 11. From then on now is the system time plus 11, as in 999995 +
  // 11 = 1000006.
  system_time(999989);               // 11 seconds back
  EXPECT_EQ(now, 1000000);
  system_time(999990);               // one real second later the clock moves one second
  EXPECT_EQ(now, 1000001);
  system_time(999995);
  EXPECT_EQ(now, 1000006);
}

TEST_F(Clock, LargeForwardJumpAfterAbsorbedStepIsDamped) {
  system_time(900000);               // a big step back, absorbed (adjustment 100000)
  EXPECT_EQ(now, 1000000);
  // With the adjustment of 100000 still applied, this reading would give 1100000. The clock moves
  // on by one second instead and the adjustment shrinks to 1, so 1000002 then gives 1000003.
  system_time(1000000);              // the system clock is put right again
  EXPECT_EQ(now, 1000001);
  system_time(1000002);
  EXPECT_EQ(now, 1000003);
}

// The pair of now and now_usec must not run backwards, so a smaller microsecond value is taken
// only once the second itself has advanced.
TEST_F(Clock, MicrosecondsFollowOnlyForwardOrLarger) {
  system_time(1000000, 500);
  EXPECT_EQ(now_usec, 500);
  system_time(1000000, 200);         // same second, smaller: kept
  EXPECT_EQ(now_usec, 500);
  system_time(999998, 900);          // held back, larger: taken
  EXPECT_EQ(now, 1000000);
  EXPECT_EQ(now_usec, 900);
  system_time(1000001, 10);          // forward: taken even when smaller
  EXPECT_EQ(now_usec, 10);
  time_value tv;
  time_of_day(&tv);
  EXPECT_EQ(tv.sec, 1000001);
  EXPECT_EQ(tv.usec, 10);
}

// The sum is normalised in two steps: a shift by 20 bits moves units of 1048576 microseconds into
// the seconds, then a final step carries once more if 1000000 or more is left. For 600000 + 600000
// the rest is 1200000 - 1048576 = 151424.
TEST(TimeValue, AddCarriesTwoToTheTwentyMicroseconds) {
  struct {
    time_value a, b, want;
  } cases[] = {
      {{1, 200000}, {2, 300000}, {3, 500000}},
      {{0, 999999}, {0, 1}, {1, 0}},            // 10^6 is below 2^20: only the final step carries
      {{0, 600000}, {0, 600000}, {1, 151424}},  // 1200000 >> 20 = 1 second, low 20 bits kept
      {{5, 0}, {0, 0}, {5, 0}},
      {{0, 1048575}, {0, 0}, {1, 48575}},       // below 2^20 but above 10^6: the final step
  };
  for (const auto& c : cases) {
    time_value d = c.a;
    tv_add(&d, c.b);
    EXPECT_EQ(d.sec, c.want.sec) << c.a.usec << "+" << c.b.usec;
    EXPECT_EQ(d.usec, c.want.usec) << c.a.usec << "+" << c.b.usec;
  }
}

TEST(TimeValue, SubtractClampsAndMilliseconds) {
  // The result is in microseconds while the third argument, the bound, is in seconds; the bound
  // holds in both directions.
  EXPECT_EQ(tv_subtract({10, 500}, {9, 0}, 60), 1000500);
  EXPECT_EQ(tv_subtract({9, 0}, {10, 500}, 60), -1000500);
  EXPECT_EQ(tv_subtract({100, 0}, {0, 0}, 60), 60000000);     // beyond max + 10
  EXPECT_EQ(tv_subtract({65, 0}, {0, 0}, 60), 60000000);      // clamped
  EXPECT_EQ(tv_subtract({0, 0}, {65, 0}, 60), -60000000);

  struct {
    time_value tv;
    std::uint32_t ms;
  } ms_cases[] = {{{0, 0}, 0}, {{0, 1}, 1}, {{0, 1499}, 1}, {{0, 1500}, 2}, {{2, 250000}, 2250}, {{0, -5000}, 1}};
  // Rounds to the nearest millisecond, so 1499 gives 1 and 1500 gives 2. A single microsecond and
  // a negative time both give 1, which keeps 0 for a time of exactly zero.
  for (const auto& c : ms_cases) EXPECT_EQ(tv_to_ms(c.tv), c.ms) << c.tv.sec << "/" << c.tv.usec;
}

TEST(TimeValue, Texts) {
  arena a = arena_new();
  EXPECT_STREQ(tv_string({12, 34}, &a), "[12/34]");
  const char* t = time_string(86400 * 365, 77, true, &a);
  EXPECT_NE(std::strstr(t, " us=77"), nullptr) << t;
  EXPECT_EQ(std::strchr(t, '\n'), nullptr);
  EXPECT_EQ(std::strstr(time_string(86400 * 365, 0, true, &a), "us="), nullptr);
  arena_free(&a);
}

TEST_F(Clock, PeriodicTimerTable) {
  const std::int32_t t0 = now;
  struct {
    const char* name;
    int period;
    std::int32_t last;
    // With the default an expired timer fires and restarts from now. With 15 it does not fire,
    // keeps its last time and asks for another test in 15 seconds.
    int retry;
    bool fires;
    std::int32_t wait_after;   // wait starts at 100
  } cases[] = {
      {"period0_default_fires", 0, t0, TIMER_RETRY_DEFAULT, true, 0},
      {"expired_default_fires", 10, t0 - 10, TIMER_RETRY_DEFAULT, true, 10},
      {"expired_retry15_holds", 10, t0 - 30, 15, false, 15},
      {"pending_lowers_wait", 30, t0 - 10, TIMER_RETRY_DEFAULT, false, 20},
      {"pending_far_keeps_wait", 500, t0, TIMER_RETRY_DEFAULT, false, 100},
  };
  for (const auto& c : cases) {
    periodic_timer t;
    periodic_timer_init(&t, c.period, c.last);
    // The timer may lower this wait but not raise it. A timer with period 30 last fired 10 seconds
    // ago leaves 20, while one with 500 seconds to go leaves the 100 alone.
    time_value wait{100, 999};
    EXPECT_EQ(periodic_timer_fire(&t, &wait, c.retry), c.fires) << c.name;
    EXPECT_EQ(wait.sec, c.wait_after) << c.name;
    EXPECT_EQ(t.last, c.fires ? now : c.last) << c.name;
  }
  periodic_timer t;
  EXPECT_FALSE(periodic_timer_fire(&t, nullptr, TIMER_RETRY_DEFAULT));   // undefined
  // A negative period is stored as 0, both here and through the setter.
  periodic_timer_init(&t, -4, 0);
  EXPECT_EQ(t.n, 0);
  periodic_timer_set_period(&t, -1);
  EXPECT_EQ(t.n, 0);
  periodic_timer_clear(&t);
  periodic_timer_set_period(&t, 5);   // ignored while undefined
  EXPECT_EQ(t.n, 0);
}

TEST_F(Clock, PeriodZeroTimerFiresOnEveryTest) {
  periodic_timer t;
  // The timer starts from now, so no time has passed at the first test; a period of zero is due
  // all the same.
  periodic_timer_init(&t, 0, now);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(periodic_timer_fire(&t, nullptr, TIMER_RETRY_DEFAULT));
    system_time(sys.sec + 1);
  }
}

TEST_F(Clock, ServiceIntervalSchedule) {
  service_interval si;
  service_interval_init(&si, 2, 15);
  const std::int32_t t0 = now;
  // Never tested: the refresh has long passed.
  EXPECT_TRUE(service_interval_test(&si));
  EXPECT_EQ(si.last_test_true, t0);
  system_time(sys.sec + 1);
  EXPECT_FALSE(service_interval_test(&si));   // nothing recent, refresh not due
  std::int32_t wait = 100;
  service_interval_schedule_wakeup(si, &wait);
  EXPECT_EQ(wait, 14);                        // t0 + 15 - now

  service_interval_action(&si);               // an action keeps it busy for the horizon
  system_time(sys.sec + 1);
  EXPECT_TRUE(service_interval_test(&si));
  // This is t0 + 4. The action came at t0 + 1, so its two seconds ended at t0 + 3.
  system_time(sys.sec + 2);
  EXPECT_FALSE(service_interval_test(&si));   // horizon (2 s) has passed

  service_interval_future_trigger(&si, 3);
  wait = 100;
  service_interval_schedule_wakeup(si, &wait);
  EXPECT_EQ(wait, 3);
  system_time(sys.sec + 3);
  // At t0 + 7 the refresh is not due yet, since the last true result was at t0 + 2. The trigger
  // alone makes this true, and it is used up by it.
  EXPECT_TRUE(service_interval_test(&si));
  EXPECT_EQ(si.future_trigger, 0);
  service_interval_future_trigger(&si, 0);    // zero sets nothing
  EXPECT_EQ(si.future_trigger, 0);
  // Exactly 15 seconds after the true result at t0 + 7, so the refresh is due on the boundary
  // itself.
  system_time(sys.sec + 15);
  EXPECT_TRUE(service_interval_test(&si));    // refresh
}

TEST_F(Clock, RateLimitCountsPerPeriod) {
  rate_limit rl;
  rate_limit_init(&rl, 2, 10);
  EXPECT_TRUE(rate_limit_allowed(&rl));
  EXPECT_TRUE(rate_limit_allowed(&rl));
  EXPECT_FALSE(rate_limit_allowed(&rl));
  system_time(sys.sec + 9);
  EXPECT_FALSE(rate_limit_allowed(&rl));
  // The period began with the first call, so its tenth second opens a new one and the count starts
  // again.
  system_time(sys.sec + 1);                   // a new period
  EXPECT_TRUE(rate_limit_allowed(&rl));

  rate_limit always;
  // A limit of zero over zero seconds switches the limiting off.
  rate_limit_init(&always, 0, 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rate_limit_allowed(&always));
}
