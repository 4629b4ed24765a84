// Client NAT rewriting of arbitrary packets in both directions against an overlapping
// table; the first input byte picks the direction.
#include "tunnel/clinat.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmar;
  static arena a = arena_new();
  static client_nat_table* table = [] {
    client_nat_table* t = nullptr;
    (void)clinat_option_add(&t, "snat", "10.0.0.0", "255.0.0.0", "192.168.0.0", M_INFO, &a);
    (void)clinat_option_add(&t, "dnat", "10.1.0.0", "255.255.0.0", "172.16.0.0", M_INFO, &a);
    (void)clinat_option_add(&t, "snat", "0.0.0.0", "0.0.0.0", "1.2.3.4", M_INFO, &a);
    return t;
  }();
  if (size < 1) return 0;
  std::vector<std::uint8_t> pkt(data + 1, data + size);
  buffer b = buf_on_memory(pkt.data(), pkt.size());
  clinat_transform(table, &b, data[0] % 3);
  return 0;
}
