// Packets travelling to the adapter through the DHCP router scan (--route-gateway dhcp).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "windows/tun_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> p(data, data + size);
  (void)kelmar::dhcp_extract_router(p.data(), p.size());
  return 0;
}
