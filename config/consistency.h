// The options consistency string: a short summary of the settings both ends of a
// tunnel must agree on, built from the local view and as the peer is expected to
// send it, and the comparison that logs every difference (never fatal).
#pragma once

#include <string>

#include "config/options.h"
#include "datachannel/mtu.h"

namespace kelmar {

inline constexpr int CONSISTENCY_STRING_SIZE = 256;

// The string for the local view, or as the peer should send it (expected). The adapter
// contributes its type name and its ifconfig field for that view ("" for none).
std::string consistency_string(const option_set& o, const frame_layout& frame, const char* dev_type,
                               const std::string& ifconfig, bool expected);
// Its version field (the first two characters).
std::string consistency_version(const char* s);
// True when the received text (len bytes, cut at its last byte) matches the expected
// one; a different version is reported as equal after a verbose comparison.
bool consistency_equal(char* received, const char* expected, int len);
// Logs every inconsistent, missing or extra option at the warning level.
void consistency_warn(char* received, const char* expected, int len);

}  // namespace kelmar
