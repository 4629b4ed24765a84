// Fragmentation engine: header handling, splitting, reassembly and expiry.
#include "datachannel/fragment.h"

#include <algorithm>

#include "datachannel/crypto.h"

namespace kelmar {

namespace {

// Splits datagrams that exceed the frame's payload limit into numbered pieces and puts received
// pieces back together. On sending, frag_outgoing either prepends a "whole" header or stores the
// datagram in outgoing and returns the first piece; frag_ready_to_send then yields one further
// piece per call until outgoing is empty. On receipt, frag_incoming files each piece in a slot
// chosen by sequence id and hands back the datagram once the slot's bitmap is full, while buf
// length 0 means nothing to deliver. frag_create comes first, and frag_finish must allocate the
// buffers before split datagrams can pass either way. frag_housekeeping drops datagrams that stay
// incomplete.
constexpr int modulo_add(int x, int y, int mod) {
  // The remainder takes the sign of the dividend in C++, so a negative one is lifted into
  // 0..mod-1: x = 0, y = -1, mod = 256 gives 255.
  int r = (x + y) % mod;
  if (r < 0) r += mod;
  return r;
}

// (a - b) mod 256 taken into -128..127.
int seq_id_diff(int a, int b) {
  // Wrap-around keeps the order of nearby ids: a = 2, b = 250 gives 8, so a is newer, and the
  // reverse gives 248, taken as -8.
  int d = (a - b) & (N_SEQ_ID - 1);
  if (d >= N_SEQ_ID / 2) d -= N_SEQ_ID;
  return d;
}

std::uint32_t make_header(std::uint32_t type, int seq_id, int frag_id, int frag_size) {
  std::uint32_t w = type & FRAG_TYPE_MASK;
  w |= (static_cast<std::uint32_t>(seq_id) & FRAG_SEQ_ID_MASK) << FRAG_SEQ_ID_SHIFT;
  w |= (static_cast<std::uint32_t>(frag_id) & FRAG_ID_MASK) << FRAG_ID_SHIFT;
  // Only the last piece carries the fragment size, because its own payload may be shorter and the
  // receiver needs the full size to compute its offset.
  if (type == FRAG_YES_LAST)
    w |= ((static_cast<std::uint32_t>(frag_size) & 0xffff) >> FRAG_SIZE_ROUND_SHIFT) << FRAG_SIZE_SHIFT;
  return w;
}

// The slot for seq_id, moving the window forward (or restarting it) as needed.
frag_slot* slot_for_seq_id(frag_list* list, int seq_id) {
  int d = seq_id_diff(seq_id, list->seq_id);
  // An id a full window or more away, in either direction, shares no slot with the current ones,
  // so all partial datagrams are dropped and the window restarts at this id.
  if (d > N_FRAG_BUF - 1 || d < -(N_FRAG_BUF - 1)) {
    for (frag_slot& s : list->slots) s.defined = false;
    list->index = 0;
    list->seq_id = seq_id;
    d = 0;
  }
  while (d > 0) {
    list->index = modulo_add(list->index, 1, N_FRAG_BUF);
    // Each step forward reuses the oldest slot, and whatever was still incomplete in it is given
    // up.
    list->slots[list->index].defined = false;
    list->seq_id = modulo_add(list->seq_id, 1, N_SEQ_ID);
    --d;
  }
  // Here d is zero or negative and counts back from the newest slot: with index 1 and d = -2 the
  // slot is N_FRAG_BUF - 1.
  return &list->slots[modulo_add(list->index, d, N_FRAG_BUF)];
}

void in_error(frag_state* f, buffer* buf, std::uint32_t word, const char* text) {
  msg(D_FRAG_ERRORS, "FRAG_IN error flags=0x%08x: %s", word, text);
  ++f->n_in_errors;
  buf->len = 0;
}

}  // namespace

int frag_optimal_size(int len, int max) {
  // Sizes are multiples of 4, since frag_incoming rejects a size with either low bit set.
  const int a = max & ~3;
  if (a <= 0) return 0;
  const int q = len / a;
  const int r = len % a;
  // Evens out the pieces when the last would be under three quarters full, without adding one. For
  // len 1500 and max 1000, r is 500, so 1000 - 500 / 2 = 750 rounds up to 752 and the pieces are
  // 752 and 748 bytes instead of 1000 and 500.
  if (q > 0 && r > 0 && r < a * 3 / 4) return std::min(a, ((max - (max - r) / (q + 1)) + 3) & ~3);
  return a;
}

frag_state* frag_create(frame_layout* data_frame) {
  auto* f = new frag_state();
  f->outgoing_seq_id = random_nonnegative() & static_cast<int>(FRAG_SEQ_ID_MASK);
  // The header is counted in the frame here, so this has to precede the buffer allocation in
  // frag_finish, which takes its sizes from a frame.
  frame_add_to_hdr_extra(data_frame, FRAG_HEADER_SIZE);
  return f;
}

void frag_free(frag_state* f) {
  if (!f) return;
  free_buf(&f->outgoing);
  free_buf(&f->outgoing_return);
  for (frag_slot& s : f->incoming.slots) free_buf(&s.buf);
  delete f;
}

void frag_finish(frag_state* f, const frame_layout& frame, std::int32_t now) {
  // Old buffers are released first, so a second call with another frame replaces them.
  free_buf(&f->outgoing);
  free_buf(&f->outgoing_return);
  f->outgoing = alloc_frame_buffer(frame, true, FRAME_HEADROOM_MARKER_FRAGMENT);
  f->outgoing.len = 0;
  f->outgoing_return = alloc_frame_buffer(frame, true, FRAME_HEADROOM_MARKER_FRAGMENT);
  f->outgoing_return.len = 0;
  for (frag_slot& s : f->incoming.slots) {
    free_buf(&s.buf);
    s.buf = alloc_frame_buffer(frame, true, FRAME_HEADROOM_MARKER_DECRYPT);
    s.buf.len = 0;
    s.defined = false;
  }
  periodic_timer_init(&f->wakeup, FRAG_WAKEUP_INTERVAL, now);
  f->finished = true;
}

void frag_incoming(frag_state* f, buffer* buf, const frame_layout& frame, std::int32_t now) {
  if (buf_len(*buf) <= 0) return;
  bool good = false;
  const std::uint32_t word = buf_read_u32(buf, &good);
  if (!good) return in_error(f, buf, word, "flags not found in packet");
  const std::uint32_t type = word & FRAG_TYPE_MASK;
  if (type == FRAG_WHOLE) {
    if (word & ~FRAG_TYPE_MASK) return in_error(f, buf, word, "spurrious FRAG_WHOLE flags");
    return;
  }
  if (type == FRAG_TEST) return in_error(f, buf, word, "FRAG_TEST not implemented");
  // Whole packets have already returned above; only pieces need the slot buffers that frag_finish
  // allocates.
  if (!f->finished) return in_error(f, buf, word, "fragment buffer overflow");

  const int seq_id = static_cast<int>((word >> FRAG_SEQ_ID_SHIFT) & FRAG_SEQ_ID_MASK);
  const int frag_id = static_cast<int>((word >> FRAG_ID_SHIFT) & FRAG_ID_MASK);
  // A piece that is not the last is always full, so its payload length is the fragment size; the
  // last piece gets it from the header.
  const int size = type == FRAG_YES_NOTLAST
                       ? buf_len(*buf)
                       : static_cast<int>((((word >> FRAG_SIZE_SHIFT) & FRAG_SIZE_MASK) << FRAG_SIZE_ROUND_SHIFT) & 0xffff);

  frag_slot* s = slot_for_seq_id(&f->incoming, seq_id);
  if (size & 3) return in_error(f, buf, word, "bad fragment size");

  // A different size would place this piece at an offset that does not match those already stored,
  // so reassembly starts over.
  if (!s->defined || s->max_frag_size != size) {
    s->defined = true;
    s->max_frag_size = size;
    s->map = 0;
    if (!frame_buf_init(&s->buf, frame, FRAME_HEADROOM_MARKER_DECRYPT))
      return in_error(f, buf, word, "fragment buffer overflow");
  }
  if (!buf_copy_range(&s->buf, frag_id * size, *buf, 0, buf_len(*buf))) {
    // The slot may now hold a partial copy of nothing useful; start it afresh next time.
    s->defined = false;
    return in_error(f, buf, word, "fragment buffer overflow");
  }
  // The last piece also marks every higher bit, so a full map means complete whatever the count.
  // With three pieces, the last (id 2) sets 0xfffffffc and ids 0 and 1 supply the remaining bits,
  // in any order.
  s->map |= type == FRAG_YES_LAST ? ~((std::uint32_t{1} << frag_id) - 1) : std::uint32_t{1} << frag_id;
  s->timestamp = now;

  if (s->map == 0xffffffffu) {
    s->defined = false;
    *buf = s->buf;
  } else {
    buf->len = 0;
  }
}

void frag_outgoing(frag_state* f, buffer* buf, const frame_layout& frame) {
  const int len = buf_len(*buf);
  if (len <= 0) return;
  if (buf_len(f->outgoing) > 0) {
    msg(D_FRAG_ERRORS, "FRAG: outgoing buffer is not empty, len=[%d,%d]", len, buf_len(f->outgoing));
  }
  const int max = frag_max_payload(frame);
  if (len <= max) {
    const std::uint32_t w = make_header(FRAG_WHOLE, 0, 0, 0);
    const std::uint8_t hdr[4] = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                                 static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    if (!buf_write_prepend(buf, hdr, sizeof hdr)) {
      msg(D_FRAG_ERRORS, "FRAG_OUT error, len=%d frag_size=%d MAX_FRAGS=%d: %s", len, max, MAX_FRAGS,
          "no room for the fragment header");
      ++f->n_out_errors;
      buf->len = 0;
    }
    return;
  }
  const int s = frag_optimal_size(len, max);
  const char* err = nullptr;
  // Widened to 64 bits so the product cannot overflow. A size of 0, from a limit below 4, is
  // refused here as well.
  if (s <= 0 || std::int64_t{s} * MAX_FRAGS < len)
    err = "too many fragments would be required to send datagram";
  else if (!f->finished || !frame_buf_init(&f->outgoing, frame, FRAME_HEADROOM_MARKER_FRAGMENT) ||
           !buf_copy(&f->outgoing, *buf))
    err = "datagram does not fit the fragment buffer";
  if (err) {
    msg(D_FRAG_ERRORS, "FRAG_OUT error, len=%d frag_size=%d MAX_FRAGS=%d: %s", len, s, MAX_FRAGS, err);
    ++f->n_out_errors;
    f->outgoing.len = 0;
    buf->len = 0;
    return;
  }
  f->outgoing_frag_size = s;
  // Advanced once per split datagram, so its pieces share one id; whole packets do not use up ids.
  f->outgoing_seq_id = modulo_add(f->outgoing_seq_id, 1, N_SEQ_ID);
  f->outgoing_frag_id = 0;
  buf->len = 0;
  // The first piece leaves through buf at once. It must exist, because outgoing was just filled
  // with a non-empty datagram.
  const bool sent = frag_ready_to_send(f, buf, frame);
  KELMAR_ASSERT(sent);
}

bool frag_ready_to_send(frag_state* f, buffer* buf, const frame_layout& frame) {
  const int waiting = buf_len(f->outgoing);
  if (waiting <= 0) return false;
  const int s = f->outgoing_frag_size;
  // A remainder of exactly s bytes is still the last piece, so no empty piece follows.
  const bool last = waiting <= s;
  const int n = std::min(s, waiting);
  // The asserted calls do the actual copying and advancing. They are not expected to fail because
  // frag_outgoing has already checked that the datagram fits.
  KELMAR_ASSERT(frame_buf_init(&f->outgoing_return, frame, FRAME_HEADROOM_MARKER_FRAGMENT));
  KELMAR_ASSERT(buf_write(&f->outgoing_return, buf_bptr(f->outgoing), n));
  KELMAR_ASSERT(buf_advance(&f->outgoing, n));
  const std::uint32_t w =
      make_header(last ? FRAG_YES_LAST : FRAG_YES_NOTLAST, f->outgoing_seq_id, f->outgoing_frag_id++, s);
  const std::uint8_t hdr[4] = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                               static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
  KELMAR_ASSERT(buf_write_prepend(&f->outgoing_return, hdr, sizeof hdr));
  *buf = f->outgoing_return;
  return true;
}

void frag_housekeeping(frag_state* f, std::int32_t now) {
  for (int i = 0; i < N_FRAG_BUF; ++i) {
    frag_slot& s = f->incoming.slots[i];
    // The timestamp is renewed by each stored piece, so the limit runs from the latest arrival,
    // not the first. The slot keeps its buffer for reuse.
    if (s.defined && now - s.timestamp > FRAG_TTL_SEC) {
      msg(D_FRAG_ERRORS, "FRAG TTL expired i=%d", i);
      s.defined = false;
      ++f->n_expired;
    }
  }
}

}  // namespace kelmar
