// TCP stream framing.
#include "transport/stream.h"

#include <cstring>

#include "core/error.h"

namespace kelmar {

namespace {

void set_window(tcp_framer* f) {
  const int want = f->pkt_len >= 0 ? f->pkt_len - f->work.len : f->max_len - f->work.len;
  f->next = f->work;
  f->next.offset = f->work.offset + f->work.len;
  f->next.len = 0;
  // The receive may fill the window; it must lie inside the buffer.
  KELMAR_ASSERT(want > 0 && buf_safe(f->work, want));
  f->next.capacity = f->next.offset + want;
}

// Looks at what the working buffer holds: takes the length prefix off when there
// are two bytes, and decides whether the packet is complete.
bool examine(tcp_framer* f) {
  if (f->pkt_len < 0 && f->work.len >= 2) {
    const int len = buf_read_u16(&f->work);
    if (len < 1 || len > f->max_len) {
      msg(msg_warn,
          "WARNING: Bad encapsulated packet length from peer (%d), which must be > 0 and <= %d -- "
          "please ensure that --tun-mtu or --link-mtu is equal on both peers -- this condition "
          "could also indicate a possible active attack on the TCP link -- [Attempting restart...]",
          len, f->max_len);
      framer_reset(f);
      f->error = true;
      return false;
    }
    f->pkt_len = len;
  }
  if (f->pkt_len >= 0 && f->work.len >= f->pkt_len) {
    const int surplus = f->work.len - f->pkt_len;
    f->residual.offset = 0;
    f->residual.len = 0;
    if (surplus > 0) {
      // At most max_len - 2 - pkt_len bytes can follow a packet in one window.
      KELMAR_ASSERT(surplus <= f->residual.capacity);
      std::memcpy(f->residual.data, buf_bptr(f->work) + f->pkt_len, static_cast<size_t>(surplus));
      f->residual.len = surplus;
      f->work.len = f->pkt_len;
    }
    f->next = buffer{};
    return true;
  }
  set_window(f);
  return false;
}

}  // namespace

void framer_init(tcp_framer* f, const buffer& read_buf) {
  *f = tcp_framer{};
  f->base = read_buf;
  f->max_len = read_buf.len;
  f->base.len = 0;
  KELMAR_ASSERT(f->max_len >= 2 && buf_safe(f->base, f->max_len + 2));
  f->residual = alloc_buf(static_cast<size_t>(f->max_len));
  framer_reset(f);
}

void framer_free(tcp_framer* f) {
  free_buf(&f->residual);
  *f = tcp_framer{};
}

void framer_reset(tcp_framer* f) {
  f->residual_complete = false;
  f->work = f->base;
  f->next = buffer{};
  f->pkt_len = -1;
  if (f->base.data && f->max_len > 0) set_window(f);
}

bool framer_prepare(tcp_framer* f) {
  if (f->residual_complete) return true;   // still waiting to be taken
  if (f->error || f->residual.len <= 0) return false;
  // The residual bytes become the start of the working buffer.
  f->work = f->base;
  f->pkt_len = -1;
  std::memcpy(buf_bptr(f->work), buf_bptr(f->residual), static_cast<size_t>(f->residual.len));
  f->work.len = f->residual.len;
  f->residual.offset = 0;
  f->residual.len = 0;
  f->residual_complete = examine(f);
  return f->residual_complete;
}

buffer framer_window(const tcp_framer* f) { return f->next; }

bool framer_add(tcp_framer* f, int n) {
  if (f->error || n <= 0) return false;
  KELMAR_ASSERT(f->next.data != nullptr && f->work.offset + f->work.len + n <= f->next.capacity);
  f->work.len += n;
  return examine(f);
}

buffer framer_take(tcp_framer* f) {
  buffer pkt = f->work;
  framer_reset(f);
  return pkt;
}

bool framer_frame(buffer* b, int max_len) {
  const int len = buf_len(*b);
  if (len < 1 || len > max_len || len > 0xFFFF) return false;
  const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  return buf_write_prepend(b, prefix, 2);
}

}  // namespace kelmar
