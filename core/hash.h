// Bob Jenkins' lookup2 hash: the address tables and the common-name hash of the packet
// filter use it, so both sides of a lookup agree.
#pragma once

#include <cstdint>

namespace kelmar {

std::uint32_t hash_lookup2(const std::uint8_t* k, std::uint32_t length, std::uint32_t initval);

}  // namespace kelmar
