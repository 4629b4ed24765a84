// The program clock and timers.
#include "core/otime.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/buffer.h"
#include "core/error.h"
#include "host/host.h"

namespace kelmar {

// clock_step moves both values. The timers below read `now` without refreshing it, so they work
// with the time of the last update_time call.
std::int32_t now = 0;
std::int32_t now_usec = 0;

namespace {

// Seconds added to the system time so that `now` does not run backwards.
std::int64_t time_adjust = 0;

constexpr std::int64_t kBackwardJitter = 10;      // seconds of backward step tolerated
constexpr std::int64_t kForwardDampLimit = 86400;

// With now at 1000 and no adjustment, a system time of 900 is more than 10 seconds back, so 100
// goes into time_adjust and now stays 1000; a later reading of 901 then gives 1001. A step back to
// 995 is within the jitter: nothing is adjusted and now waits until the system time passes it.
void clock_step(std::int64_t t, std::int32_t usec) {
  std::int64_t r = t + time_adjust;
  bool forward = false;
  if (r > now) {
    // If time_adjust is 100000 and r is 90001 ahead of now, overshoot is 90000: the adjustment
    // drops to 10000 and now moves by one second. With less than 90000 absorbed, the whole jump is
    // taken.
    const std::int64_t overshoot = r - now - 1;
    // A large jump forward after an earlier backward jump was absorbed: give back the
    // absorbed seconds, so the clock advances by one second only.
    if (overshoot > kForwardDampLimit && time_adjust >= overshoot) {
      time_adjust -= overshoot;
      r -= overshoot;
    }
    now = static_cast<std::int32_t>(r);
    forward = true;
  } else if (r < now - kBackwardJitter) {
    time_adjust += now - r;
  }
  // The microseconds may fall only when the second advanced; otherwise they can only rise, so the
  // pair of values does not run backwards.
  if (forward || usec > now_usec) now_usec = usec;
}

}  // namespace

void update_time() {
  std::int64_t sec = 0;
  std::int32_t usec = 0;
  host::get().sys->now(&sec, &usec);
  clock_step(sec, usec);
}

void time_reset() {
  now = 0;
  now_usec = 0;
  time_adjust = 0;
}

void time_of_day(time_value* tv) {
  update_time();
  tv->sec = now;
  tv->usec = now_usec;
}

const char* tv_string(const time_value& tv, arena* a) {
  char tmp[32];
  std::snprintf(tmp, sizeof tmp, "[%d/%d]", tv.sec, tv.usec);
  return string_alloc(tmp, a);
}

const char* time_string(std::int64_t t, int usec, bool show_usec, arena* a) {
  if (t == 0) {
    time_value tv;
    time_of_day(&tv);
    t = tv.sec;
    usec = tv.usec;
  }
  const std::time_t tt = static_cast<std::time_t>(t);
  char ct[64] = {};
  // ctime_r can fail for a year it cannot represent; the plain number is shown then. On success
  // the text ends in a newline, which the next line cuts.
  if (!ctime_r(&tt, ct)) std::snprintf(ct, sizeof ct, "%" PRId64, t);
  ct[std::strcspn(ct, "\n")] = '\0';
  char out[96];
  if (show_usec && usec)
    std::snprintf(out, sizeof out, "%s us=%d", ct, usec);
  else
    std::snprintf(out, sizeof out, "%s", ct);
  return string_alloc(out, a);
}

void tv_add(time_value* dest, const time_value& src) {
  dest->sec += src.sec;
  dest->usec += src.usec;
  // Two carries are needed. A sum of 1200000 has bit 20 set, so it becomes one second and 151424
  // microseconds. A sum of 1020000 is below 1048576 and passes the mask unchanged, and the test
  // below turns it into one second and 20000.
  dest->sec += dest->usec >> 20;
  dest->usec &= 0x000FFFFF;
  if (dest->usec >= 1000000) {
    dest->usec -= 1000000;
    dest->sec += 1;
  }
}

std::int64_t tv_subtract(const time_value& a, const time_value& b, std::int32_t max_seconds) {
  const std::int64_t max_us = static_cast<std::int64_t>(max_seconds) * 1000000;
  const std::int64_t ds = static_cast<std::int64_t>(a.sec) - b.sec;
  // The 10 second margin lets a clearly out-of-range difference return early, since normal
  // microsecond parts cannot bring it back within the limit. Closer differences are computed
  // exactly in 64 bits and clamped below.
  if (ds > static_cast<std::int64_t>(max_seconds) + 10) return max_us;
  if (ds < -(static_cast<std::int64_t>(max_seconds) + 10)) return -max_us;
  std::int64_t d = ds * 1000000 + (static_cast<std::int64_t>(a.usec) - b.usec);
  if (d > max_us) d = max_us;
  if (d < -max_us) d = -max_us;
  return d;
}

std::uint32_t tv_to_ms(const time_value& tv) {
  if (tv.sec == 0 && tv.usec == 0) return 0;
  // Rounds to the nearest millisecond: 1 s 500 us gives 1001. A wait of 400 us rounds to 0 and is
  // raised to 1 below, so a short wait does not become a busy poll.
  const std::int64_t ms = static_cast<std::int64_t>(tv.sec) * 1000 + (static_cast<std::int64_t>(tv.usec) + 500) / 1000;
  if (ms < 1) return 1;
  if (ms > 0xFFFFFFFELL) return 0xFFFFFFFEu;   // never the "infinite" value
  return static_cast<std::uint32_t>(ms);
}

// ---- periodic timer -----------------------------------------------------------

void periodic_timer_init(periodic_timer* t, int period, std::int32_t last) {
  t->defined = true;
  t->n = period < 0 ? 0 : period;
  t->last = last;
}

void periodic_timer_clear(periodic_timer* t) { *t = periodic_timer{}; }

void periodic_timer_reset(periodic_timer* t) {
  if (t->defined) t->last = now;
}

void periodic_timer_set_period(periodic_timer* t, int period) {
  if (t->defined) t->n = period < 0 ? 0 : period;
}

bool periodic_timer_fire(periodic_timer* t, time_value* wait, int retry) {
  if (!t->defined) return false;
  bool fired = false;
  // With last 100 and n 10, at now 105 w is 5 and only *wait is lowered. At 110 the timer fires
  // and restarts from now rather than from the missed due time, so a late call does not cause a
  // burst of firings. With retry 2 it stays expired, returns false and asks for another look in 2
  // seconds.
  std::int64_t w = static_cast<std::int64_t>(t->last) + t->n - now;
  if (w <= 0) {
    if (retry < 0) {
      t->last = now;
      w = t->n;
      fired = true;
    } else {
      w = retry;
    }
  }
  if (wait && w < wait->sec) {
    wait->sec = static_cast<std::int32_t>(w);
    wait->usec = 0;
  }
  return fired;
}

// ---- service interval ---------------------------------------------------------

void service_interval_init(service_interval* si, int horizon, int refresh) {
  *si = service_interval{};
  si->horizon = horizon;
  si->refresh = refresh;
}

bool service_interval_test(service_interval* si) {
  bool trigger = false;
  // The future trigger is used up by the test that sees it, so it forces one true result.
  if (si->future_trigger && now >= si->future_trigger) {
    trigger = true;
    si->future_trigger = 0;
  }
  // With a horizon of 10 and an action at 100, every test is true up to 109; after that only the
  // refresh interval or a future trigger gives true.
  if (static_cast<std::int64_t>(now) - si->last_action < si->horizon) trigger = true;
  if (static_cast<std::int64_t>(now) - si->last_test_true >= si->refresh) trigger = true;
  if (trigger) si->last_test_true = now;
  return trigger;
}

// Only a deadline still ahead can shorten *wait; one already due leaves it as it was. Acting on
// due deadlines is the job of service_interval_test.
void service_interval_schedule_wakeup(const service_interval& si, std::int32_t* wait) {
  const std::int64_t candidates[2] = {static_cast<std::int64_t>(si.last_test_true) + si.refresh,
                                      si.future_trigger};
  for (int i = 0; i < 2; ++i) {
    if (i == 1 && si.future_trigger == 0) continue;
    const std::int64_t d = candidates[i] - now;
    if (d > 0 && d < *wait) *wait = static_cast<std::int32_t>(d);
  }
}

void service_interval_future_trigger(service_interval* si, int seconds) {
  // Zero seconds leaves a pending trigger in place, while any other value replaces it.
  if (seconds) si->future_trigger = now + seconds;
}

void service_interval_action(service_interval* si) { si->last_action = now; }

// ---- rate limit ---------------------------------------------------------------

void rate_limit_init(rate_limit* rl, int max_events, int period) {
  KELMAR_ASSERT(max_events >= 0 && period >= 0);
  *rl = rate_limit{};
  rl->max_events = max_events;
  rl->period = period;
}

// Counts in fixed windows that open with the first event after the previous one ran out. With
// max_events 2 and period 10, events at 100 and 101 pass and further ones are refused until 110.
// Period 0 switches the limit off; max_events 0 with a nonzero period refuses everything.
bool rate_limit_allowed(rate_limit* rl) {
  if (rl->period == 0) return true;
  if (static_cast<std::int64_t>(now) >= static_cast<std::int64_t>(rl->period_start) + rl->period) {
    rl->period_start = now;
    rl->n = 0;
  }
  ++rl->n;
  return rl->n <= rl->max_events;
}

}  // namespace kelmar
