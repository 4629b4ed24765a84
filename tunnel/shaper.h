// The traffic shaper: limits the link's output to a byte rate by telling the
// forwarding loop how long to wait before the next link write.
#pragma once

#include <cstdint>

#include "core/otime.h"

namespace kelmar {

inline constexpr int SHAPER_MIN = 100;          // bytes per second
inline constexpr int SHAPER_MAX = 100000000;
inline constexpr int SHAPER_MAX_TIMEOUT = 10;   // seconds

struct shaper {
  int bytes_per_second = 0;      // 0 = off
  time_value wakeup;             // zero for none
  double factor = 0.0;           // microseconds per byte
};

void shaper_init(shaper* s, int bytes_per_second);
inline bool shaper_active(const shaper& s) { return s.bytes_per_second > 0; }
// Microseconds until the next write may go (0 when it may go now).
int shaper_delay(const shaper& s);
// Records a write of `bytes` and moves the wake-up time.
void shaper_wrote_bytes(shaper* s, int bytes);
// Lowers *timeout to the delay when that is sooner.
void shaper_soonest_event(time_value* timeout, int delay_usec);

}  // namespace kelmar
