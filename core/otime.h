// The program clock and the timer primitives every loop uses: a monotonic whole-second
// clock with microseconds, time values, periodic timers, service intervals and rate
// limits. All times are read through the host, so tests can run them on a virtual clock.
#pragma once

#include <cstdint>

namespace kelmar {

struct arena;

// The program clock: whole seconds that never step backwards by more than the jitter
// allowance, and the microseconds of the last update.
extern std::int32_t now;
extern std::int32_t now_usec;

// Seconds and microseconds.
struct time_value {
  std::int32_t sec = 0;
  std::int32_t usec = 0;
};

// Reads the system time of day and moves `now` by the adjustment rules.
void update_time();
// Forgets the clock state (process start and tests).
void time_reset();
// The system time corrected by the adjustment (also updates the clock).
void time_of_day(time_value* tv);
// "[%d/%d]" with seconds and microseconds.
const char* tv_string(const time_value& tv, arena* a);
// ctime form without the newline (t == 0 means the current time), plus " us=%d" when
// show_usec is set and the microseconds are non-zero.
const char* time_string(std::int64_t t, int usec, bool show_usec, arena* a);
// dest += src; each 2^20 microseconds carry as one second (kept as the wire-era code had it).
void tv_add(time_value* dest, const time_value& src);
// (a - b) in microseconds, clamped to +/- max_seconds.
std::int64_t tv_subtract(const time_value& a, const time_value& b, std::int32_t max_seconds);
// Milliseconds for a wait: 0 for a zero value, otherwise at least 1.
std::uint32_t tv_to_ms(const time_value& tv);

// ---- periodic timer -----------------------------------------------------------

inline constexpr int TIMER_RETRY_DEFAULT = -1;

struct periodic_timer {
  bool defined = false;
  std::int32_t n = 0;       // period in seconds, never negative
  std::int32_t last = 0;    // time of the last firing
};

void periodic_timer_init(periodic_timer* t, int period, std::int32_t last);
void periodic_timer_clear(periodic_timer* t);
void periodic_timer_reset(periodic_timer* t);               // last = now when defined
void periodic_timer_set_period(periodic_timer* t, int period);
inline bool periodic_timer_defined(const periodic_timer& t) { return t.defined; }
// True when the timer fires now. Lowers *wait (when given) to the seconds until the next
// look: the remaining period, or `retry` seconds when retry >= 0 holds an expired timer.
bool periodic_timer_fire(periodic_timer* t, time_value* wait, int retry);

// ---- service interval ---------------------------------------------------------

struct service_interval {
  std::int32_t refresh = 0;
  std::int32_t horizon = 0;
  std::int32_t future_trigger = 0;   // 0 for none
  std::int32_t last_action = 0;
  std::int32_t last_test_true = 0;
};

void service_interval_init(service_interval* si, int horizon, int refresh);
bool service_interval_test(service_interval* si);
void service_interval_schedule_wakeup(const service_interval& si, std::int32_t* wait);
void service_interval_future_trigger(service_interval* si, int seconds);
void service_interval_action(service_interval* si);

// ---- rate limit ---------------------------------------------------------------

struct rate_limit {
  int max_events = 0;
  int period = 0;
  int n = 0;                   // events counted in the current period
  std::int32_t period_start = 0;
};

void rate_limit_init(rate_limit* rl, int max_events, int period);
bool rate_limit_allowed(rate_limit* rl);

}  // namespace kelmar
