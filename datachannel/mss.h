// TCP MSS clamping: lowers the MSS option of TCP SYN segments carried in IPv4 and
// IPv6 packets so that the peers' segments fit the tunnel, fixing the TCP checksum
// incrementally. Packets that do not meet every condition pass untouched.
#pragma once

#include "core/buffer.h"
#include "datachannel/mtu.h"

namespace kelmar {

// The largest MSS for a frame: its dynamic tun MTU minus the IPv4 and TCP headers.
inline int mss_max_for_frame(const frame_layout& f) { return frame_tun_mtu_dynamic(f) - 40; }

// Clamps the MSS of an IPv4 TCP SYN in buf to max_mss.
void mss_clamp_ipv4(buffer* buf, int max_mss);
// Clamps the MSS of an IPv6 TCP SYN (no extension headers) to max_mss - 20.
void mss_clamp_ipv6(buffer* buf, int max_mss);
// The clamp on a bare TCP segment (header first).
void mss_clamp_tcp(buffer* buf, int max_mss);

}  // namespace kelmar
