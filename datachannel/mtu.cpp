// Frame arithmetic, buffer allocation from a frame, and the path-MTU setting.
#include "datachannel/mtu.h"

#include <cstdio>

namespace kelmar {

namespace {

// Worst-case room the compressor needs beyond a full payload (output may grow by
// n/16 + 64 + 3 bytes), plus the alignment slack of the work buffer.
int compress_work_room(const frame_layout& f) {
  // For a 1500-byte payload this gives 93 + 67 + 3 = 163 bytes.
  const int payload = frame_max_tun_rw(f);
  return payload / 16 + 67 + (PAYLOAD_ALIGN - 1);
}

}  // namespace

int frame_head_space(const frame_layout& f, unsigned marks) {
  // The base is raised by 0 to 3 bytes. With base 50 and an active shift of 1 the result is 51,
  // since 51 + 1 = 52 is a multiple of 4; without the shift it is 52.
  const int base = frame_base_headroom(f);
  const int shift = (marks & f.align_marks) ? f.align_shift : 0;
  for (int d = 0; d < PAYLOAD_ALIGN; ++d) {
    if (((base + d + shift) % PAYLOAD_ALIGN + PAYLOAD_ALIGN) % PAYLOAD_ALIGN == 0) return base + d;
  }
  return base;  // unreachable: one of four consecutive values is a multiple of 4
}

void frame_complete(frame_layout* f, bool link_mtu_defined, int link_mtu, bool tun_mtu_defined,
                    int tun_mtu) {
  KELMAR_ASSERT(link_mtu_defined || tun_mtu_defined);
  // The tun MTU wins when both are given. The layers must have added their overhead by now,
  // because the delta is read here: tun 1500 with a delta of 40 gives link 1540.
  if (tun_mtu_defined)
    f->link_mtu = tun_mtu + frame_link_to_tun_delta(*f);
  else
    f->link_mtu = link_mtu;

  if (frame_tun_mtu(*f) < TUN_MTU_MIN) {
    msg(msg_warn, "TUN MTU value (%d) must be at least %d", frame_tun_mtu(*f), TUN_MTU_MIN);
    frame_log(*f, msg_fatal, "MTU is too small");
    return;
  }

  f->link_mtu_now = f->link_mtu;
  // Rounding the headroom can take up to 3 bytes from the space behind it; these 4 make up for
  // that, so a full link read still fits.
  f->buf_extra += 4;

  // The compressor's work room was requested while link_mtu was still unknown; size it
  // now from the final payload so that the worst-case expansion always fits.
  if (f->compress_room) {
    const int need = compress_work_room(*f);
    // Raises the room to the need instead of adding to it: 131 + 4 = 135 becomes 163 for a
    // 1500-byte payload, while a larger value stays.
    if (f->buf_extra < need) f->buf_extra = need;
  }
}

void frame_set_mtu_now(frame_layout* f, int mtu, unsigned flags) {
  if (mtu < 0) return;
  // The conversion must precede the comparison and the clamp, which both work in link MTU units.
  if (flags & SET_MTU_TUN) mtu += frame_link_to_tun_delta(*f);
  if ((flags & SET_MTU_UPPER_BOUND) && mtu >= f->link_mtu_now) return;
  const int lo = frame_link_mtu_min(*f);
  const int hi = f->link_mtu;
  // With a delta of 40, a requested tun MTU of 50 becomes 90 and is lifted to 140, the link size
  // of the smallest tun MTU.
  if (mtu < lo) mtu = lo;
  if (mtu > hi) mtu = hi;
  f->link_mtu_now = mtu;
}

buffer alloc_frame_buffer(const frame_layout& f, bool tun_side, unsigned marks) {
  buffer b = alloc_buf(static_cast<std::size_t>(frame_buf_size(f)));
  const bool ok = buf_init(&b, frame_head_space(f, marks));
  KELMAR_ASSERT(ok);
  b.len = tun_side ? frame_max_tun_rw(f) : frame_max_link_rw(f);
  // Holds because frame_buf_size counts buf_extra twice and the headroom uses it once, leaving the
  // second share to absorb the rounding.
  KELMAR_ASSERT(b.offset + b.len <= b.capacity);
  return b;
}

bool frame_buf_init(buffer* b, const frame_layout& f, unsigned marks) {
  return buf_init(b, frame_head_space(f, marks));
}

void frame_print(const frame_layout& f, const char* prefix, char* out, int out_size) {
  if (!out || out_size <= 0) return;
  char af[32] = "";
  char wl[24] = "";
  // The shift has no effect unless a marker is set too, so the pair is printed only when both are
  // nonzero.
  if (f.align_marks && f.align_shift)
    std::snprintf(af, sizeof af, " AF:%u/%d", f.align_marks, f.align_shift);
  if (f.link_wrap) std::snprintf(wl, sizeof wl, " WL:%d", f.link_wrap);
  std::snprintf(out, static_cast<std::size_t>(out_size), "%s [ L:%d D:%d EF:%d EB:%d ET:%d EL:%d%s%s ]",
                prefix ? prefix : "", f.link_mtu, f.link_mtu_now, f.hdr_extra, f.buf_extra,
                f.tun_extra, f.link_extra, af, wl);
}

void frame_log(const frame_layout& f, msg_flags flags, const char* prefix) {
  char line[256];
  frame_print(f, prefix, line, sizeof line);
  msg(flags, "%s", line);
}

void frame_warn_settings(const frame_layout& fragment_frame, int fragment, int mssfix, bool mtu_test) {
  if (fragment && mtu_test)
    msg(msg_warn, "WARNING: using --fragment and --mtu-test together may produce an inaccurate MTU test result");
  if ((fragment || mssfix) && frame_tun_mtu(fragment_frame) != TUN_MTU_DEFAULT)
    msg(msg_warn,
        "WARNING: normally if you use --mssfix and/or --fragment, you should also set --tun-mtu %d "
        "(currently it is %d)",
        TUN_MTU_DEFAULT, frame_tun_mtu(fragment_frame));
}

int mtu_disc_parse(const char* name) {
  (void)name;
  msg(msg_fatal, "--mtu-disc is not supported on this OS");
  // Should msg return, this value is the one mtu_disc_apply accepts without complaint.
  return MTU_DISC_UNDEF;
}

void mtu_disc_apply(int type) {
  if (type >= 0) msg(msg_fatal, "--mtu-disc is not supported on this OS");
}

}  // namespace kelmar
