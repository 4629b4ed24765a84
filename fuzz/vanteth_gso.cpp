// Arbitrary frames with an offload header through the driver stand-in's checksum
// completion and TCP segmentation; every segment handed out must fit its buffer.
#include <cstdint>
#include <vector>

#include "host/vanteth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  std::vector<uint8_t> seg(2048);
  host::VantethGso g;
  if (!host::vanteth_gso_open(g, buf.data(), buf.size())) return 0;
  const uint8_t* f = nullptr;
  std::size_t count = 0;
  while (std::size_t n = host::vanteth_gso_next(g, seg.data(), seg.size(), &f)) {
    if (n > (f == seg.data() ? seg.size() : size)) __builtin_trap();
    if (++count > size) __builtin_trap();   // at most one segment per payload byte
  }
  return 0;
}
