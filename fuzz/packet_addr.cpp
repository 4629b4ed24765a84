// Arbitrary packets through the server's address extraction (IP for tun, Ethernet with
// inner IP and ARP for tap), then masking, hashing and printing of what came out.
#include <vector>

#include "server/mroute.h"
#include "windows/tun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmar;
  static bool init = [] {
    set_debug_level(0, true);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  std::vector<std::uint8_t> pkt(data + 1, data + size);
  buffer b = buf_on_memory(pkt.data(), pkt.size());
  packet_addr s, d, es, ed;
  const unsigned r =
      paddr_extract(&s, &d, &es, &ed, b, (data[0] & 1) ? ADAPTER_DEV_TAP : ADAPTER_DEV_TUN);
  if (r & EXTRACT_OK) {
    for (packet_addr* a : {&s, &d}) {
      (void)paddr_print(a, PRINT_SHOW_ARP | PRINT_SUBNET);
      (void)paddr_hash(*a, 1);
      (void)paddr_learnable(*a);
      const int kind = a->type & PADDR_MASK;
      if (kind == PADDR_IPV4 || kind == PADDR_IPV6) {
        a->type |= PADDR_WITH_NETBITS;
        a->netbits = static_cast<std::uint8_t>(data[0] % (kind == PADDR_IPV4 ? 33 : 129));
        paddr_mask_host_bits(a);
        (void)paddr_print(a, PRINT_SUBNET);
      }
    }
  }
  return 0;
}
