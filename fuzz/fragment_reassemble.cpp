// A stream of decrypted payloads (each: one length byte pair, then the bytes) through
// the reassembler, with the clock advancing and expiry running between them.
#include <cstdint>

#include "datachannel/fragment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar;
  static frame_layout frame;
  static buffer pkt;
  static bool ready = false;
  if (!ready) {
    set_virtual_output([](void*, msg_flags, const char*) {}, nullptr);
    frame_add_to_hdr_extra(&frame, FRAG_HEADER_SIZE + 41);
    frame_complete(&frame, false, 0, true, 1500);
    frame_set_mtu_now(&frame, 300, SET_MTU_UPPER_BOUND);
    pkt = alloc_frame_buffer(frame, true, 0);
    ready = true;
  }
  frame_layout scratch;   // the header is already counted in frame
  frag_state* f = frag_create(&scratch);
  frag_finish(f, frame, 0);
  std::int32_t t = 0;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t n = (static_cast<size_t>(data[pos]) << 8 | data[pos + 1]) % 2048;
    pos += 2;
    if (n > size - pos) break;
    buffer b = pkt;
    if (!frame_buf_init(&b, frame, FRAME_HEADROOM_MARKER_DECRYPT) ||
        !buf_write(&b, data + pos, static_cast<int>(n))) {
      pos += n;
      continue;
    }
    pos += n;
    frag_incoming(f, &b, frame, t);
    if (buf_len(b) > frame_buf_size(frame)) __builtin_trap();
    t += static_cast<std::int32_t>(n % 7);
    frag_housekeeping(f, t);
  }
  frag_free(f);
  return 0;
}
