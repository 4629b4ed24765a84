// Incoming AEAD data packets under fixed keys (cipher and HMAC key bytes i + 1); the
// first byte picks the cipher (byte / 2) and the data header (odd: P_DATA_V2 with peer
// ID 7), as the seeds of aead_vectors.py --seeds lay them out.
#include <cstdint>

#include "datachannel/crypto.h"

using namespace kelmar;

namespace {

struct stream {
  cipher_spec spec;
  key_context_pair pair;
  packet_id pid;
  protection_options opt;
  frame_layout frame;
  buffer work, in;

  explicit stream(const char* cipher) {
    spec = cipher_spec_init(cipher, true, nullptr, false, 0, true, false);
    key_material key;
    for (int i = 0; i < 64; ++i) key.cipher[i] = key.hmac[i] = static_cast<std::uint8_t>(i + 1);
    key_context_init(&pair.decrypt, key, spec, DO_DECRYPT, "fuzz");
    pid_init(&pid, false, 64, 15, "FUZZ", 0);
    opt = {&pair, &pid, nullptr, 0};
    crypto_frame_overhead(&frame, spec, true, true, true, false);
    frame_add_to_hdr_extra(&frame, DATA_HEAD_MAX);
    frame_complete(&frame, false, 0, true, 1500);
    work = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    in = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
  }
};

stream* streams[4];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!streams[0]) {
    set_debug_level(0, true);
    const char* names[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
    for (int i = 0; i < 4; ++i) streams[i] = new stream(names[i]);
  }
  if (size < 1) return 0;
  stream& s = *streams[(data[0] / 2) % 4];
  const std::uint8_t v1[] = {0x30};
  const std::uint8_t v2[] = {0x48, 0x00, 0x00, 0x07};
  const bool peer_id = data[0] & 1;
  s.opt.head_len = peer_id ? 4 : 1;
  for (int i = 0; i < s.opt.head_len; ++i) s.opt.head[i] = peer_id ? v2[i] : v1[i];
  buffer b = s.in;
  if (!frame_buf_init(&b, s.frame, FRAME_HEADROOM_MARKER_READ_LINK) ||
      !buf_write(&b, data + 1, static_cast<int>(size - 1)))
    return 0;
  (void)channel_decrypt(&b, s.work, s.opt, s.frame, 1700000000);
  return 0;
}
