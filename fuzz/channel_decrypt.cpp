// Incoming data packets under fixed keys; the first byte picks the protection mode
// (or the key-method-1 key record).
#include <cstdint>
#include <cstring>

#include "datachannel/crypto.h"

using namespace kelmar;

namespace {

// Feeds input to channel_decrypt under five fixed set-ups, or to read_key_record. Each set-up
// holds its own keys, packet ID state, frame and buffers; they are built on the first call and
// reused, so packet ID state carries over between inputs.
struct stream {
  cipher_spec spec;
  key_context_pair pair;
  packet_id pid;
  protection_options opt;
  frame_layout frame;
  buffer work, in;

  stream(const char* cipher, const char* auth, unsigned flags) {
    spec = cipher_spec_init(cipher, cipher != nullptr, auth, auth != nullptr, 0, true, false);
    key_material key;
    for (int i = 0; i < 64; ++i) key.cipher[i] = key.hmac[i] = static_cast<std::uint8_t>(i + 1);
    key_context_init(&pair.decrypt, key, spec, DO_DECRYPT, "fuzz");
    pid_init(&pid, false, 64, 15, "FUZZ", 0);
    // opt points at this object's own pair and pid, so a copied or moved object would still refer
    // to the old one.
    opt = {&pair, &pid, nullptr, flags};
    crypto_frame_overhead(&frame, spec, cipher != nullptr, flags & PROT_USE_IV, true, flags & PROT_LONG_PACKET_ID);
    frame_complete(&frame, false, 0, true, 1500);
    work = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    in = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
  }
};

stream* streams[5];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!streams[0]) {
    set_debug_level(0, true);
    streams[0] = new stream("BF-CBC", "SHA1", PROT_USE_IV | PROT_LONG_PACKET_ID);
    streams[1] = new stream("AES-128-CBC", nullptr, PROT_USE_IV);
    streams[2] = new stream(nullptr, nullptr, PROT_LONG_PACKET_ID);
    streams[3] = new stream("AES-128-CFB", nullptr, PROT_USE_IV | PROT_LONG_PACKET_ID);
    streams[4] = new stream("BF-CBC", nullptr, 0);
  }
  if (size < 1) return 0;
  // Values 0 to 4 index streams and 5 selects the key record: a first byte of 11 gives 5.
  const unsigned sel = data[0] % 6;
  ++data;
  --size;
  if (sel == 5) {   // key record of key method 1
    key_material key;
    buffer b = buf_on_memory(const_cast<std::uint8_t*>(data), size);
    (void)read_key_record(&key, streams[0]->spec, &b);
    return 0;
  }
  stream& s = *streams[sel];
  // Only the descriptor is copied, so s.in keeps its initial offset and length for the next input
  // while the memory is shared.
  buffer b = s.in;
  if (!frame_buf_init(&b, s.frame, FRAME_HEADROOM_MARKER_READ_LINK) || !buf_write(&b, data, static_cast<int>(size)))
    return 0;
  (void)channel_decrypt(&b, s.work, s.opt, s.frame, 1700000000);
  return 0;
}
