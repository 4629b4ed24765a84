// Base64 decoding of arbitrary text; encoding the result must give it back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/buffer.h"

// Whatever decodes to at least one byte is encoded and decoded again, and the program aborts
// unless length and bytes both match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::uint8_t out[4096];
  // The size argument stays within 0 to 4095: 4100 input bytes pass 4.
  const int n = kelmar::base64_decode(text.c_str(), out, static_cast<int>(size % sizeof out));
  if (n > 0) {
    char* enc = nullptr;
    if (kelmar::base64_encode(out, n, &enc) < 0) std::abort();
    std::uint8_t back[4096];
    if (kelmar::base64_decode(enc, back, -1) != n || std::memcmp(back, out, static_cast<size_t>(n)) != 0) std::abort();
    std::free(enc);
  }
  return 0;
}
