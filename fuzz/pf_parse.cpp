// Packet-filter rule text of any bytes: a set results or the text is refused; a set
// answers name and address tests.
#include "server/pf.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmar;
  static const bool quiet = (set_debug_level(0, false), true);
  (void)quiet;
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  pf_context pf;
  pf.enabled = true;
  pf.rules = pf_parse(text, "fuzz", data[0] & 1);
  if (pf.rules) {
    (void)pf_test_name(pf.rules.get(), "client");
    (void)pf_test_addr(pf, paddr_ipv4(0x0A080005, 0));
  }
  return 0;
}
