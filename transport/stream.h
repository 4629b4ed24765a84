// Packet framing on a TCP link: every packet travels as a 2-byte big-endian length
// followed by that many bytes. The framer cuts the received byte stream back into
// packets, assembling each in place behind the read buffer's head room; bytes that
// arrive beyond the current packet wait in the residual buffer for the next read.
#pragma once

#include "core/buffer.h"

namespace kelmar {

struct tcp_framer {
  buffer base;               // the read buffer, empty, with its head room
  buffer residual;           // bytes received beyond the current packet (owned)
  int max_len = 0;           // largest packet accepted
  bool residual_complete = false;
  buffer work;               // where the current packet is assembled
  buffer next;               // window for the next receive (a view of work's free space)
  int pkt_len = -1;          // length of the packet being assembled, -1 before its prefix
  bool error = false;        // a bad length was seen; the link must restart
};

// read_buf: the read buffer with its head room; its length is the largest packet.
// It needs 2 spare bytes of tail room (the prefix is read into the same buffer).
void framer_init(tcp_framer* f, const buffer& read_buf);
void framer_free(tcp_framer* f);
void framer_reset(tcp_framer* f);

// Before queueing a receive: examines residual bytes; true when they already hold a
// whole packet (then no receive is needed and framer_take delivers it).
bool framer_prepare(tcp_framer* f);
// The window the next receive must land in (never empty unless in error).
buffer framer_window(const tcp_framer* f);
// n bytes were received into the window; true when a whole packet is ready.
bool framer_add(tcp_framer* f, int n);
// Delivers the complete packet (a view into the read buffer) and resets.
buffer framer_take(tcp_framer* f);

// Prepends the 2-byte length in the head room; false (buffer unchanged) when the
// packet is empty, longer than max_len or there is no head room.
[[nodiscard]] bool framer_frame(buffer* b, int max_len);

}  // namespace kelmar
