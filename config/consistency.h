// The options consistency string: a short summary of the settings both ends of a
// tunnel must agree on, built from the local view and as the peer is expected to
// send it, and the comparison that logs every difference (never fatal).
#pragma once

#include <string>

#include "config/options.h"
#include "datachannel/mtu.h"
#include "windows/tun.h"

namespace kelmar {

struct virt_adapter;

inline constexpr int CONSISTENCY_STRING_SIZE = 256;

// The string for the local view, or as the peer should send it (expected). Without an
// adapter record a temporary one is built from the options for the ifconfig field.
std::string consistency_string(const option_set& o, const frame_layout& frame, const virt_adapter* tt,
                               bool expected);
// Its version field (the first two characters).
std::string consistency_version(const char* s);
// True when the received text (len bytes, cut at its last byte) matches the expected
// one; a different version is reported as equal after a verbose comparison.
bool consistency_equal(char* received, const char* expected, int len);
// Logs every inconsistent, missing or extra option at the warning level.
void consistency_warn(char* received, const char* expected, int len);

// The adapter parameters that the options give (device, topology, --ifconfig and its
// IPv6 form); the caller adds what the instance knows (link addresses, environment).
tun_init_params tun_params_from_options(const option_set& o);

}  // namespace kelmar
