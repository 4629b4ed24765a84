// The buffer's read and parse operations over arbitrary content.
#include <cstring>

#include "core/buffer.h"

// Splits the input into lines with buf_parse, then walks the same bytes again with reads that the
// data itself selects.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmar;
  if (size < 2) return 0;
  const int delim = data[0];
  // Gives 1 to 64, so it never exceeds line; a byte of 64 gives 1.
  const int line_size = 1 + data[1] % 64;
  std::uint8_t copy[4096];
  size = size - 2 > sizeof copy ? sizeof copy : size - 2;
  std::memcpy(copy, data + 2, size);
  buffer b = buf_on_memory(copy, size);
  char line[64];
  int guard = 0;
  while (buf_parse(&b, delim, line, line_size) && ++guard < 10000) {
    // The terminator must fit within line_size too.
    if (std::strlen(line) >= static_cast<std::size_t>(line_size)) __builtin_trap();
  }
  buffer r = buf_on_memory(copy, size);
  (void)buf_substring_len(r, delim);
  bool good = true;
  while (buf_len(r) > 0) {
    // This read takes a byte on each pass, so the loop ends.
    switch (buf_read_u8(&r) & 3) {
      case 0: (void)buf_read_u16(&r); break;
      case 1: (void)buf_read_u32(&r, &good); break;
      case 2: { std::uint8_t tmp[7]; (void)buf_read(&r, tmp, sizeof tmp); break; }
      default: (void)buf_advance(&r, 3); break;
    }
  }
  return 0;
}
