// Packet IDs read off arbitrary bytes through the replay window; an accepted ID must be
// refused when it comes again.
#include <cstdint>

#include "datachannel/packet_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar;
  if (size < 2) return 0;
  packet_id p;
  pid_init(&p, data[0] & 1, (data[0] & 2) ? data[1] : 64 * (data[1] & 3), data[1] % 20, "FUZZ", 0);
  buffer b = buf_on_memory(const_cast<uint8_t*>(data + 2), size - 2);
  std::time_t now = 1000;
  pid_value v;
  while (pid_read(&v, &b, true)) {
    now += v.id & 7;
    pid_reap_if_due(&p.rec, now);
    if (!pid_test(&p.rec, v)) continue;
    pid_record(&p.rec, v, now);
    if (pid_test(&p.rec, v)) __builtin_trap();
  }
  return 0;
}
