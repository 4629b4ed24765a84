// LZO1X-1(15) compression with the safe decompressor, and the adaptive pause.
#include "datachannel/lzo.h"

#include <lzo/lzo1x.h>

#include <cinttypes>
#include <cstdio>

namespace kelmar {

namespace {

// Each packet carries one leading byte that says whether its body is LZO1X data or plain, and the
// receiving side acts on that byte alone. lzo_compress_init must come first, because the other
// workspace calls that change state assert the defined flag it sets. Compression writes into the
// scratch buffer and leaves the caller's packet intact until the result proves smaller, so a plain
// send stays possible. The workspace also holds the adaptive counters, which decide from recent
// traffic whether trying to compress is worth the effort.
constexpr unsigned wmem_bytes() {
  return LZO1X_1_15_MEM_COMPRESS > static_cast<unsigned>(LZO_WORKSPACE)
             ? static_cast<unsigned>(LZO1X_1_15_MEM_COMPRESS)
             : static_cast<unsigned>(LZO_WORKSPACE);
}

// The largest output LZO1X may produce for n input bytes.
int lzo_worst_case(int n) { return n + n / 16 + 64 + 3; }

// One decision of the adaptive scheme; true when compression should be tried.
bool adaptive_test(lzo_adaptive_compress* ac, std::time_t now) {
  if (!ac->paused) {
    if (now >= ac->next) {
      // With 2000 bytes offered and 1950 produced, the 50 saved are less than 2000 / 20 = 100, so
      // compression pauses. A saving of exactly 100 keeps it running.
      if (ac->n_total > AC_MIN_BYTES && ac->n_total - ac->n_comp < ac->n_total / AC_SAVE_DIV) {
        ac->paused = true;
        ac->next = now + AC_OFF_SEC;
      } else {
        ac->next = now + AC_SAMP_SEC;
      }
      // Each decision starts a new window, so old traffic cannot outweigh what is flowing now.
      ac->n_total = 0;
      ac->n_comp = 0;
    }
  } else if (now >= ac->next) {
    // The pause ends on the first call at or after next, and that same call already returns true.
    ac->paused = false;
    ac->next = now + AC_SAMP_SEC;
    ac->n_total = 0;
    ac->n_comp = 0;
  }
  return !ac->paused;
}

bool compression_enabled(lzo_compress_workspace* w, std::time_t now) {
  if ((w->flags & (LZO_SELECTED | LZO_ON)) != (LZO_SELECTED | LZO_ON)) return false;
  // The adaptive clock only moves when this is reached, so its decisions are made by packets, not
  // by a timer.
  if (w->flags & LZO_ADAPTIVE) return adaptive_test(&w->ac, now);
  return true;
}

}  // namespace

void lzo_adjust_frame_parameters(frame_layout* f, bool cipher_in_use) {
  frame_add_to_hdr_extra(f, 1);
  // While link_mtu is still 0 this adds just 131 bytes.
  frame_add_to_buf_extra(f, f->link_mtu / 8 + 131);
  // The frame is not complete yet; frame_complete sizes the room from the final payload.
  f->compress_room = true;
  if (cipher_in_use) {
    frame_add_to_align_shift(f, 1);
    frame_or_align_marks(f, FRAME_HEADROOM_MARKER_DECRYPT | FRAME_HEADROOM_MARKER_FRAGMENT);
  }
}

void lzo_compress_init(lzo_compress_workspace* w, unsigned flags) {
  *w = lzo_compress_workspace{};
  // The assignment above has cleared the counters and released earlier work memory, so flags must
  // be set after it.
  w->flags = flags;
  w->wmem_size = wmem_bytes();
  if (lzo_init() != LZO_E_OK) msg(msg_fatal, "Cannot initialize LZO compression library");
  w->wmem = std::make_unique<std::uint8_t[]>(w->wmem_size);
  msg(4 | mute_category(60), "LZO compression initialized");
  w->defined = true;
}

void lzo_compress_uninit(lzo_compress_workspace* w) {
  KELMAR_ASSERT(w->defined);
  // Flags and byte counters survive; only the work memory goes.
  w->wmem.reset();
  w->defined = false;
}

void lzo_modify_flags(lzo_compress_workspace* w, unsigned flags) {
  KELMAR_ASSERT(w->defined);
  // Work memory, counters and a running adaptive pause carry over to the new mode.
  w->flags = flags;
}

void lzo_compress(buffer* buf, buffer work, lzo_compress_workspace* w, const frame_layout& frame,
                  std::time_t now) {
  KELMAR_ASSERT(w->defined);
  const int n = buf_len(*buf);
  if (n <= 0) return;

  bool compressed = false;
  // The length test comes first, so short packets neither count in the adaptive totals nor trigger
  // a decision.
  if (n >= COMPRESS_THRESHOLD && compression_enabled(w, now)) {
    if (n > frame_max_tun_rw(frame)) {
      buf->len = 0;
      return;
    }
    // Compress only when the work buffer holds the worst-case output; otherwise the
    // packet simply goes out uncompressed.
    if (frame_buf_init(&work, frame, 0) && buf_forward_capacity(work) >= lzo_worst_case(n)) {
      // The LZO compressor does not check for output overrun, so the capacity test above is what
      // keeps it inside work. For n = 1500 that test asks for 1500 + 93 + 67 = 1660 bytes.
      lzo_uint out_len = static_cast<lzo_uint>(buf_forward_capacity(work));
      const int err = lzo1x_1_15_compress(buf_bptr(*buf), static_cast<lzo_uint>(n), buf_bptr(work),
                                          &out_len, w->wmem.get());
      if (err != LZO_E_OK) {
        buf->len = 0;
        return;
      }
      const bool grown = buf_inc_len(&work, static_cast<int>(out_len));
      KELMAR_ASSERT(grown);
      const int m = static_cast<int>(out_len);
      // Counted even when the result is thrown away, so the adaptive test sees traffic that does
      // not shrink.
      w->pre_compress += static_cast<std::uint64_t>(n);
      w->post_compress += static_cast<std::uint64_t>(m);
      if (w->flags & LZO_ADAPTIVE) {
        w->ac.n_total += n;
        w->ac.n_comp += m;
      }
      // Equal size counts as no gain and goes out plain, which spares the receiver a
      // decompression.
      compressed = m < n;
    }
  }

  if (compressed) {
    const std::uint8_t hdr = LZO_COMPRESS_BYTE;
    // If no headroom is left in work, control falls through and the untouched buf is sent plain.
    if (buf_write_prepend(&work, &hdr, 1)) {
      *buf = work;
      return;
    }
  }
  const std::uint8_t hdr = NO_COMPRESS_BYTE;
  if (!buf_write_prepend(buf, &hdr, 1)) buf->len = 0;
}

void lzo_decompress(buffer* buf, buffer work, lzo_compress_workspace* w, const frame_layout& frame) {
  KELMAR_ASSERT(w->defined);
  if (buf_len(*buf) <= 0) return;
  // work is a by-value view: the reset moves only this local copy, while the output lands in the
  // shared storage.
  const bool ok = frame_buf_init(&work, frame, 0);
  KELMAR_ASSERT(ok);

  const int hdr = buf_read_u8(buf);
  if (hdr == LZO_COMPRESS_BYTE) {
    // The safe decompressor fails rather than write past this limit, so a small packet cannot
    // expand beyond link_mtu.
    const int limit = frame.link_mtu < buf_forward_capacity(work) ? frame.link_mtu
                                                                  : buf_forward_capacity(work);
    lzo_uint out_len = static_cast<lzo_uint>(limit > 0 ? limit : 0);
    const int in_len = buf_len(*buf);
    const int err = lzo1x_decompress_safe(buf_bptr(*buf), static_cast<lzo_uint>(in_len),
                                          buf_bptr(work), &out_len, nullptr);
    if (err != LZO_E_OK || !buf_inc_len(&work, static_cast<int>(out_len))) {
      buf->len = 0;
      return;
    }
    // Only successfully decompressed packets count, and in_len excludes the header byte.
    w->pre_decompress += static_cast<std::uint64_t>(in_len);
    w->post_decompress += out_len;
    *buf = work;
  } else if (hdr != NO_COMPRESS_BYTE) {
    buf->len = 0;
  }
}

void lzo_print_stats(const lzo_compress_workspace& w, void (*emit)(void* arg, const char* line),
                     void* arg) {
  // The longest label has 22 characters and a 64-bit value at most 20 digits, so 64 bytes suffice.
  // The array is reused for each line, so emit must use or copy the text before it returns.
  char line[64];
  std::snprintf(line, sizeof line, "pre-compress bytes,%" PRIu64, w.pre_compress);
  emit(arg, line);
  std::snprintf(line, sizeof line, "post-compress bytes,%" PRIu64, w.post_compress);
  emit(arg, line);
  std::snprintf(line, sizeof line, "pre-decompress bytes,%" PRIu64, w.pre_decompress);
  emit(arg, line);
  std::snprintf(line, sizeof line, "post-decompress bytes,%" PRIu64, w.post_decompress);
  emit(arg, line);
}

}  // namespace kelmar
