// Unwrap of an obfuscated link packet, then the data-channel open path (cipher without
// HMAC, so scrambled input reaches the decryption and its length checks).
#include "datachannel/crypto.h"
#include "datachannel/obfs.h"

namespace {
// Builds one fixed set of keys, frame sizes and buffers on the first run and keeps it for later
// ones. Each run copies the input in after the headroom, lets obfs_unwrap work on it in place, and
// hands what is left to channel_decrypt only when both the returned count and the buffer length
// are positive.
struct target {
  kelmar::obfs_state obfs;
  kelmar::key_context_pair keys;
  kelmar::protection_options opt;
  kelmar::frame_layout frame;
  kelmar::buffer in, work;
  target() {
    using namespace kelmar;
    set_debug_level(0, false);
    obfs_set_pass(&obfs, std::string("fuzz pass"));
    (void)obfs_set_max_pad(&obfs, 255);
    const cipher_spec spec = cipher_spec_init("AES-128-CBC", true, nullptr, false, 0, false, false);
    key_material key;
    for (int i = 0; i < 64; ++i) key.cipher[i] = key.hmac[i] = static_cast<std::uint8_t>(i * 5 + 1);
    key_context_init(&keys.decrypt, key, spec, DO_DECRYPT, "fuzz");
    opt.key_pair = &keys;
    opt.flags = PROT_USE_IV;
    crypto_frame_overhead(&frame, spec, true, true, false, false);
    // Both overheads go into the frame before the buffers are allocated from it, so that the
    // buffers count the wrapping too.
    frame_add_to_link_wrap(&frame, obfs_extra_room(obfs));
    frame_complete(&frame, false, 0, true, TUN_MTU_DEFAULT);
    in = alloc_frame_buffer(frame, false, FRAME_HEADROOM_MARKER_READ_LINK);
    work = alloc_frame_buffer(frame, false, 0);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static target t;
  // A longer input is skipped whole, not cut to fit.
  if (size > static_cast<std::size_t>(kelmar::frame_max_link_rw(t.frame))) return 0;
  if (!kelmar::frame_buf_init(&t.in, t.frame, kelmar::FRAME_HEADROOM_MARKER_READ_LINK) ||
      !kelmar::buf_write(&t.in, data, static_cast<int>(size)))
    return 0;
  const int n = kelmar::obfs_unwrap(&t.obfs, &t.in, static_cast<int>(size));
  kelmar::buffer packet = t.in;   // decryption may hand back the work buffer instead
  if (n > 0 && kelmar::buf_len(packet) > 0)
    (void)kelmar::channel_decrypt(&packet, t.work, t.opt, t.frame, 0);
  return 0;
}
