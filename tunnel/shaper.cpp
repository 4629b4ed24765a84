// The traffic shaper: a byte-rate budget for link writes and the wait before the next
// one (see shaper.h).
#include "tunnel/shaper.h"

#include <algorithm>

namespace kelmar {

void shaper_init(shaper* s, int bytes_per_second) {
  *s = shaper{};
  if (bytes_per_second == 0) return;
  s->bytes_per_second = std::clamp(bytes_per_second, SHAPER_MIN, SHAPER_MAX);
  s->factor = 1000000.0 / s->bytes_per_second;
}

int shaper_delay(const shaper& s) {
  if (s.wakeup.sec == 0 && s.wakeup.usec == 0) return 0;
  time_value tv;
  time_of_day(&tv);
  const std::int64_t d = tv_subtract(s.wakeup, tv, SHAPER_MAX_TIMEOUT);
  return d > 0 ? static_cast<int>(d) : 0;
}

void shaper_wrote_bytes(shaper* s, int bytes) {
  // 1500 bytes at 10000 bytes per second cost 1500 * 100 = 150000 microseconds; a write below 100
  // bytes is charged as 100.
  const double raw = std::max(bytes, SHAPER_MIN) * s->factor;
  const int delay = static_cast<int>(std::min(raw, static_cast<double>(SHAPER_MAX_TIMEOUT) * 1000000.0));
  if (delay) {
    time_value tv;
    time_of_day(&tv);
    s->wakeup = tv;
    tv_add(&s->wakeup, time_value{0, delay});
  }
}

void shaper_soonest_event(time_value* timeout, int delay_usec) {
  if (delay_usec < 1000000) {
    // The delay is under a second here, so a timeout with whole seconds is longer in any case.
    if (timeout->sec > 0) {
      timeout->sec = 0;
      timeout->usec = delay_usec;
    } else if (delay_usec < timeout->usec) {
      timeout->usec = delay_usec;
    }
  } else {
    const time_value d{delay_usec / 1000000, delay_usec % 1000000};
    if (d.sec < timeout->sec || (d.sec == timeout->sec && d.usec < timeout->usec)) *timeout = d;
  }
}

}  // namespace kelmar
