// Bob Jenkins' lookup2 hash.
#include "core/hash.h"

namespace kelmar {

// Assembles each word from single bytes, lowest first, so the result depends on neither the host's
// byte order nor the key's alignment. The same key with a different initval starts from a
// different state.
std::uint32_t hash_lookup2(const std::uint8_t* k, std::uint32_t length, std::uint32_t initval) {
  auto mix = [](std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
  };
  std::uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
  std::uint32_t len = length;
  auto w = [&](int i) { return static_cast<std::uint32_t>(k[i]); };
  while (len >= 12) {
    a += w(0) + (w(1) << 8) + (w(2) << 16) + (w(3) << 24);
    b += w(4) + (w(5) << 8) + (w(6) << 16) + (w(7) << 24);
    c += w(8) + (w(9) << 8) + (w(10) << 16) + (w(11) << 24);
    mix(a, b, c);
    k += 12;
    len -= 12;
  }
  // The total length is added at the bottom of c, which is why tail bytes 8 to 10 start at bit 8.
  // A 14-byte key runs one block, leaves len at 2, and falls through cases 2 and 1 to add its last
  // two bytes to a.
  c += length;
  switch (len) {
    case 11: c += w(10) << 24; [[fallthrough]];
    case 10: c += w(9) << 16; [[fallthrough]];
    case 9: c += w(8) << 8; [[fallthrough]];
    case 8: b += w(7) << 24; [[fallthrough]];
    case 7: b += w(6) << 16; [[fallthrough]];
    case 6: b += w(5) << 8; [[fallthrough]];
    case 5: b += w(4); [[fallthrough]];
    case 4: a += w(3) << 24; [[fallthrough]];
    case 3: a += w(2) << 16; [[fallthrough]];
    case 2: a += w(1) << 8; [[fallthrough]];
    case 1: a += w(0); break;
    default: break;
  }
  mix(a, b, c);
  return c;
}

}  // namespace kelmar
