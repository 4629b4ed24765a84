// Frame sizes: the overhead every wrapping layer adds to a tunnel packet, collected
// once per instance, from which every buffer size, read size and headroom is derived;
// the dynamic MTU and the (unsupported) path-MTU-discovery setting.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"

namespace kelmar {

inline constexpr int TUN_MTU_MIN = 100;
inline constexpr int TUN_MTU_DEFAULT = 1500;
inline constexpr int LINK_MTU_DEFAULT = 1500;
inline constexpr int TAP_MTU_EXTRA_DEFAULT = 32;
inline constexpr int MSSFIX_DEFAULT = 1450;
inline constexpr int PAYLOAD_ALIGN = 4;

// Headroom markers (bits of align_marks and of the marker set passed to the helpers).
inline constexpr unsigned FRAME_HEADROOM_MARKER_DECRYPT = 1u;
inline constexpr unsigned FRAME_HEADROOM_MARKER_FRAGMENT = 2u;
inline constexpr unsigned FRAME_HEADROOM_MARKER_READ_LINK = 4u;
inline constexpr unsigned FRAME_HEADROOM_MARKER_READ_STREAM = 8u;

// Flags of frame_set_mtu_now.
inline constexpr unsigned SET_MTU_TUN = 1u;      // the value is a tun MTU
inline constexpr unsigned SET_MTU_UPPER_BOUND = 2u;  // only lower, never raise

struct frame_layout {
  std::int32_t link_mtu = 0;       // L: largest link packet after all wrapping
  std::int32_t link_mtu_now = 0;   // D: current effective link MTU (<= link_mtu)
  std::int32_t hdr_extra = 0;      // EF: data-channel overhead in the worst case
  std::int32_t buf_extra = 0;      // EB: work room beyond the packet
  std::int32_t tun_extra = 0;      // ET: adapter-side extra room
  std::int32_t link_extra = 0;     // EL: link-only overhead (SOCKS UDP header)
  std::uint32_t align_marks = 0;   // AF first
  std::int32_t align_shift = 0;    // AF second
  // Bytes the link wrapping (obfuscation salt and pad) adds below everything else.
  // It enlarges buffers, the link read size and the stream framer's limit, but is
  // not part of link_mtu (so not of the options string). Printed as WL when set.
  std::int32_t link_wrap = 0;
  // Set by the compressor's frame adjustment: frame_complete then makes sure the work
  // room holds the worst-case expansion of a full payload.
  bool compress_room = false;
};

// ---- adders used while building the frame ------------------------------------------

inline void frame_add_to_hdr_extra(frame_layout* f, int n) { f->hdr_extra += n; }
inline void frame_add_to_tun_extra(frame_layout* f, int n) { f->tun_extra += n; }
inline void frame_add_to_link_extra(frame_layout* f, int n) { f->link_extra += n; }
inline void frame_add_to_buf_extra(frame_layout* f, int n) { f->buf_extra += n; }
inline void frame_add_to_align_shift(frame_layout* f, int n) { f->align_shift += n; }
inline void frame_or_align_marks(frame_layout* f, unsigned marks) { f->align_marks |= marks; }
inline void frame_add_to_link_wrap(frame_layout* f, int n) { f->link_wrap += n; }
// align_shift := hdr_extra + link_extra.
inline void frame_align_base(frame_layout* f) { f->align_shift = f->hdr_extra + f->link_extra; }
// Moves other's hdr_extra from f's hdr_extra into its tun_extra.
inline void frame_move_omit(frame_layout* f, const frame_layout& other) {
  f->hdr_extra -= other.hdr_extra;
  f->tun_extra += other.hdr_extra;
}

// ---- derived values -----------------------------------------------------------------

inline int frame_link_to_tun_delta(const frame_layout& f) { return f.hdr_extra + f.tun_extra; }
inline int frame_tun_mtu(const frame_layout& f) { return f.link_mtu - frame_link_to_tun_delta(f); }
inline int frame_tun_mtu_dynamic(const frame_layout& f) {
  return f.link_mtu_now - frame_link_to_tun_delta(f);
}
inline int frame_link_mtu_min(const frame_layout& f) { return TUN_MTU_MIN + frame_link_to_tun_delta(f); }
inline int frame_base_headroom(const frame_layout& f) {
  return f.hdr_extra + f.tun_extra + f.buf_extra + f.link_extra + f.link_wrap;
}
inline int frame_buf_size(const frame_layout& f) {
  return f.link_mtu + f.hdr_extra + f.tun_extra + 2 * f.link_extra + 2 * f.buf_extra +
         2 * f.link_wrap;
}
// Largest adapter read/write (the payload a compressor or fragmenter may see).
inline int frame_max_tun_rw(const frame_layout& f) { return f.link_mtu - f.hdr_extra; }
// Largest link read/write, link wrapping included (the stream framer's max_len).
inline int frame_max_link_rw(const frame_layout& f) { return f.link_mtu + f.link_extra + f.link_wrap; }
// Largest link packet without the link wrapping (what the wrapper is given).
inline int frame_max_link_inner(const frame_layout& f) { return f.link_mtu + f.link_extra; }

// Headroom for a marker set: base headroom rounded so that the payload (shifted by
// align_shift when the set shares a bit with align_marks) starts 4-byte aligned.
int frame_head_space(const frame_layout& f, unsigned marks);

// link_mtu from the tun MTU (tun_mtu_defined) or the link MTU setting; a tun MTU below
// 100 logs the frame and is fatal. Then link_mtu_now := link_mtu, buf_extra += 4, and the
// compression work room is sized from the final payload when requested.
void frame_complete(frame_layout* f, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined,
                    int tun_mtu);

// link_mtu_now := mtu clamped to [frame_link_mtu_min, link_mtu]; SET_MTU_TUN adds the
// link-to-tun delta first; SET_MTU_UPPER_BOUND never raises it.
void frame_set_mtu_now(frame_layout* f, int mtu, unsigned flags);

// A buffer of frame_buf_size bytes (owned by the caller, free_buf) whose data starts at
// the headroom for marks, with len the largest adapter (tun_side) or link read.
buffer alloc_frame_buffer(const frame_layout& f, bool tun_side, unsigned marks);
// Resets b (allocated as above) to empty at the headroom for marks.
[[nodiscard]] bool frame_buf_init(buffer* b, const frame_layout& f, unsigned marks);

// "<prefix> [ L:.. D:.. EF:.. EB:.. ET:.. EL:.. ]" at the given flags.
void frame_log(const frame_layout& f, msg_flags flags, const char* prefix);
// The same line, written into out (for tests and the settings dump).
void frame_print(const frame_layout& f, const char* prefix, char* out, int out_size);

// Set-up warnings about the fragment frame's tun MTU (fragment and mssfix are the option
// values, 0 when off) and about --fragment with --mtu-test.
void frame_warn_settings(const frame_layout& fragment_frame, int fragment, int mssfix, bool mtu_test);

// ---- path-MTU discovery (not available on this platform) ----------------------------

inline constexpr int MTU_DISC_UNDEF = -1;
// Parses "no" / "maybe" / "yes"; the option itself is refused: fatal message.
int mtu_disc_parse(const char* name);
// Refuses any discovery type >= 0 reaching a link (fatal); -1 is a no-op.
void mtu_disc_apply(int type);

}  // namespace kelmar
