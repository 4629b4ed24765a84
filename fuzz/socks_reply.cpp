// Arbitrary SOCKS replies, byte by byte, then the relay header of a datagram.
#include <cstdint>
#include <vector>

#include "transport/socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar;
  socks_reply_reader r;
  for (size_t i = 0; i < size; ++i) {
    const socks_reply_status st = socks_reply_add(&r, data[i]);
    if (st != SOCKS_REPLY_MORE) {
      net_addr relay;
      (void)socks_reply_ok(r, &relay);
      break;
    }
  }
  std::vector<uint8_t> d(data, data + size);
  buffer b = buf_on_memory(d.data(), d.size());
  net_addr from;
  socks_udp_unwrap(&b, &from);
  if (buf_len(b) > static_cast<int>(size)) __builtin_trap();
  return 0;
}
