// A server's dynamic challenge ("CRV1:flags:state:base64 user:text"); a parsed challenge
// keeps its text whole.
#include <cstdlib>
#include <string>

#include "core/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = bytes.c_str();   // the parser sees a C string
  kelmar::dynamic_challenge dc;
  if (kelmar::parse_dynamic_challenge(text.c_str(), &dc)) {
    if (text.compare(0, 5, "CRV1:") != 0) std::abort();
    const std::string& shown = dc.text;
    if (shown.size() > text.size() || text.compare(text.size() - shown.size(), shown.size(), shown) != 0) std::abort();
  }
  return 0;
}
