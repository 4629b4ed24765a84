// Acknowledgement sections read off arbitrary bytes: a refused section leaves the buffer
// and the list alone; an accepted one is written back to exactly the bytes it came from.
#include <cstdint>
#include <cstring>

#include "control/ssl_pkt.h"

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static buffer mem = alloc_buf(256);
  const session_id own = {{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}};
  buffer in = buf_on_memory(const_cast<std::uint8_t*>(data), size);
  const buffer before = in;
  ack_list l;
  l.n = 1;
  if (!ack_list_read(&l, &in, own)) {
    if (in.offset != before.offset || in.len != before.len || l.n != 1) __builtin_trap();
    return 0;
  }
  const int used = in.offset - before.offset;
  if (l.n < 0 || l.n > ACK_MAX || used != ack_section_size(l.n)) __builtin_trap();
  buffer out = mem;
  if (!buf_init(&out, 64) || !ack_list_write(&l, &out, own, ACK_MAX, false)) __builtin_trap();
  if (l.n != 0 || out.len != used || std::memcmp(buf_bptr(out), data, static_cast<std::size_t>(used)) != 0)
    __builtin_trap();
  return 0;
}
