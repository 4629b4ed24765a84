// Arbitrary received packets through the decompressor.
#include <cstdint>
#include <vector>

#include "datachannel/lzo.h"

// Decompresses each input into a frame-sized buffer and traps if the result is longer than the
// link MTU.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar;
  static lzo_compress_workspace ws;
  static frame_layout frame;
  // The workspace and frame are set up once and kept across inputs.
  if (!ws.defined) {
    frame_add_to_hdr_extra(&frame, 41);
    lzo_adjust_frame_parameters(&frame, true);
    frame_complete(&frame, false, 0, true, 1500);
    lzo_compress_init(&ws, LZO_SELECTED | LZO_ON);
  }
  // The copy gives the decompressor writable memory of exactly the input's size.
  std::vector<uint8_t> in(data, data + size), out(static_cast<size_t>(frame_buf_size(frame)));
  buffer b = buf_on_memory(in.data(), in.size());
  lzo_decompress(&b, buf_on_memory(out.data(), out.size()), &ws, frame);
  if (buf_len(b) > frame.link_mtu) __builtin_trap();
  return 0;
}
