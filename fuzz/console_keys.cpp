// Terminal input decoding: arbitrary bytes, fed whole and in two pieces.
#include <cstddef>
#include <cstdint>

#include "host/linux_console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::Key keys[8];
  int n = 0;
  for (size_t pos = 0; pos < size;) {
    const size_t used = host::console_decode_keys(data + pos, size - pos, keys, 8, &n);
    if (used == 0) break;   // an incomplete tail waits for more input
    pos += used;
  }
  if (size > 1) (void)host::console_decode_keys(data, size / 2, keys, 8, &n);
  return 0;
}
