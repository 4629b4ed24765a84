// The static key file text parser.
#include <cstdint>

#include "datachannel/static_key.h"

using namespace kelmar;

// Traps unless the parser reports zero to two keys, one per full 128 bytes parsed: 200 bytes would
// mean one key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  key_material_set ks;
  const key_parse_result r = key_file_parse(data, size, &ks);
  if (ks.n < 0 || ks.n > 2 || r.bytes < 0 || r.bytes > KEY_FILE_MAX_BYTES || ks.n != r.bytes / 128)
    __builtin_trap();
  return 0;
}
