// Arbitrary adapter packets through the MSS clamp (IPv4 and IPv6 by the version nibble).
#include <cstdint>
#include <vector>

#include "datachannel/mss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar;
  std::vector<uint8_t> pkt(data, data + size);
  buffer b = buf_on_memory(pkt.data(), pkt.size());
  if (size && (data[0] >> 4) == 6)
    mss_clamp_ipv6(&b, 1368);
  else
    mss_clamp_ipv4(&b, 1368);
  if (buf_len(b) != static_cast<int>(size)) __builtin_trap();
  return 0;
}
