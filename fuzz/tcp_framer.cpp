// An arbitrary byte stream cut into receives at arbitrary points. The first byte of
// the input chooses the largest packet; each following byte pair is a cut length
// and the data up to that length.
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "transport/stream.h"

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool quiet = (set_debug_level(0, false), true);
  (void)quiet;
  const int max_len = 2 + data[0] * 4;
  buffer rb = alloc_buf(static_cast<size_t>(16 + max_len + 2));
  (void)buf_init(&rb, 16);
  rb.len = max_len;
  tcp_framer f;
  framer_init(&f, rb);
  size_t i = 1;
  while (!f.error) {
    if (framer_prepare(&f)) {
      const buffer p = framer_take(&f);
      if (buf_len(p) < 1 || buf_len(p) > max_len) __builtin_trap();
      continue;
    }
    if (i >= size) break;
    const buffer w = framer_window(&f);
    size_t n = 1 + data[i++] % 64;
    n = n > size - i ? size - i : n;
    n = n > static_cast<size_t>(w.capacity - w.offset) ? static_cast<size_t>(w.capacity - w.offset) : n;
    if (n == 0) break;
    std::memcpy(w.data + w.offset, data + i, n);
    i += n;
    if (framer_add(&f, static_cast<int>(n))) {
      const buffer p = framer_take(&f);
      if (buf_len(p) < 1 || buf_len(p) > max_len) __builtin_trap();
    }
  }
  framer_free(&f);
  free_buf(&rb);
  return 0;
}
