// Terminal input decoding for the Linux console: turns the byte stream of a terminal
// into key records with the scan codes and Alt state the program expects (function keys
// F1 to F4 in the common encodings, ESC-prefixed Alt keys, UTF-8 characters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/console.h"

namespace host {

// Decodes as many whole keys from p[0..n) as fit in out[0..max). Returns the number of
// bytes consumed; an incomplete sequence at the end is left for the next call. *count
// receives the number of keys written.
std::size_t console_decode_keys(const std::uint8_t* p, std::size_t n, Key* out, int max, int* count);

}  // namespace host
