// Send and receive windows of control messages.
#include "control/reliable.h"

namespace kelmar {

namespace {

// Delays double without a bound in principle; this cap lies decades past any handshake
// window and only keeps the arithmetic from overflowing.
constexpr std::time_t TIMEOUT_CAP = std::time_t{1} << 30;

// Matches by address, not by content. Callers must pass the pointer they got from the window; a
// copy of the buffer is not found, and the storing and releasing functions then stop on their
// assertion.
window_entry* entry_of(reliable_window* w, const buffer* buf) {
  for (int i = 0; i < w->size; ++i)
    if (&w->slots[i].buf == buf) return &w->slots[i];
  return nullptr;
}

}  // namespace

// Starts with rwin_free, so w must be a default-made or earlier initialized window, not raw
// memory. That also puts next_id back to 0 and the delay back to its default, so rwin_set_timeout
// has to come after this call.
void rwin_init(reliable_window* w, int buf_size, int headroom, int slots, bool hold) {
  KELMAR_ASSERT(slots >= 1 && slots <= RWIN_MAX_SLOTS);
  KELMAR_ASSERT(headroom >= 0 && headroom <= buf_size);
  rwin_free(w);
  w->size = slots;
  w->headroom = headroom;
  w->hold = hold;
  for (int i = 0; i < slots; ++i) {
    w->slots[i].buf = alloc_buf(static_cast<std::size_t>(buf_size));
    KELMAR_ASSERT(buf_init(&w->slots[i].buf, headroom));
  }
}

void rwin_free(reliable_window* w) {
  for (window_entry& e : w->slots) free_buf(&e.buf);
  *w = reliable_window{};
}

void rwin_set_timeout(reliable_window* w, int seconds) { w->initial_timeout = seconds; }

bool rwin_idle(const reliable_window& w) {
  for (int i = 0; i < w.size; ++i)
    if (w.slots[i].active) return false;
  return true;
}

bool rwin_has_free(const reliable_window& w) {
  for (int i = 0; i < w.size; ++i)
    if (!w.slots[i].active) return true;
  return false;
}

// The slot is not reserved: it stays inactive until one of the store functions marks it. Two calls
// in a row return the same buffer, emptied again.
buffer* rwin_take_free(reliable_window* w) {
  for (int i = 0; i < w->size; ++i) {
    window_entry& e = w->slots[i];
    if (!e.active) {
      KELMAR_ASSERT(buf_init(&e.buf, w->headroom));
      return &e.buf;
    }
  }
  return nullptr;
}

buffer* rwin_take_for_output(reliable_window* w) {
  bool any = false;
  std::uint32_t lowest = 0;
  for (int i = 0; i < w->size; ++i) {
    const window_entry& e = w->slots[i];
    if (e.active && (!any || rwin_id_before(e.id, lowest))) {
      lowest = e.id;
      any = true;
    }
  }
  // Free slots alone are not enough; the IDs in flight must also span less than size. With 4 slots
  // and 10 still unacknowledged, 13 may go out, but 14 must wait even if 11 to 13 were
  // acknowledged. This keeps new IDs from running far ahead of the message the peer is missing.
  if (any && !rwin_id_in_range(w->next_id, lowest, static_cast<std::uint32_t>(w->size))) return nullptr;
  return rwin_take_free(w);
}

void rwin_store_outgoing(reliable_window* w, buffer* buf, int opcode) {
  window_entry* e = entry_of(w, buf);
  KELMAR_ASSERT(e && !e->active);
  std::uint8_t id[MSG_ID_SIZE];
  const std::uint32_t v = w->next_id++;
  // The ID is written high byte first: 258 becomes 00 00 01 02. It goes into the head room,
  // directly before the payload, and stays there for every retransmission.
  id[0] = static_cast<std::uint8_t>(v >> 24);
  id[1] = static_cast<std::uint8_t>(v >> 16);
  id[2] = static_cast<std::uint8_t>(v >> 8);
  id[3] = static_cast<std::uint8_t>(v);
  KELMAR_ASSERT(buf_write_prepend(&e->buf, id, MSG_ID_SIZE));
  e->id = v;
  e->opcode = opcode;
  e->next_try = 0;
  e->timeout = w->initial_timeout;
  e->active = true;
}

bool rwin_due(const reliable_window& w, std::time_t now) {
  if (w.hold) return false;
  for (int i = 0; i < w.size; ++i)
    if (w.slots[i].active && w.slots[i].next_try <= now) return true;
  return false;
}

buffer* rwin_next_due(reliable_window* w, std::time_t now, int* opcode) {
  if (w->hold) return nullptr;
  window_entry* best = nullptr;
  for (int i = 0; i < w->size; ++i) {
    window_entry& e = w->slots[i];
    if (e.active && e.next_try <= now && (!best || rwin_id_before(e.id, best->id))) best = &e;
  }
  if (!best) return nullptr;
  // Messages first sent together are spread over distinct seconds.
  std::time_t t = now + best->timeout;
  // One pass may not be enough, since raising t can hit a slot already passed. With now = 100, a
  // delay of 2 and others due at 103 and 102 in that slot order, t goes from 102 to 103 in the
  // first pass, to 104 in the second, and the third finds no clash.
  for (bool clash = true; clash;) {
    clash = false;
    for (int i = 0; i < w->size; ++i) {
      const window_entry& e = w->slots[i];
      if (&e != best && e.active && e.next_try == t) {
        ++t;
        clash = true;
      }
    }
  }
  best->next_try = t;
  // The doubled delay applies to the next round. Starting at 2 without clashes, a message goes out
  // at seconds 0, 2, 6 and 14.
  best->timeout = best->timeout < TIMEOUT_CAP ? best->timeout * 2 : TIMEOUT_CAP;
  if (opcode) *opcode = best->opcode;
  return &best->buf;
}

void rwin_burst(reliable_window* w, std::time_t now) {
  w->hold = false;
  for (int i = 0; i < w->size; ++i) {
    window_entry& e = w->slots[i];
    if (e.active) {
      e.next_try = now;
      e.timeout = w->initial_timeout;
    }
  }
}

std::time_t rwin_wait_time(const reliable_window& w, std::time_t now) {
  std::time_t best = RWIN_IDLE_WAIT;
  for (int i = 0; i < w.size; ++i) {
    const window_entry& e = w.slots[i];
    if (!e.active) continue;
    if (e.next_try <= now) return 0;
    if (e.next_try - now < best) best = e.next_try - now;
  }
  return best;
}

void rwin_drop_acked(reliable_window* w, const ack_list& acks) {
  // IDs that match no active slot are skipped, so a repeated acknowledgement has no effect.
  for (int k = 0; k < acks.n && k < ACK_MAX; ++k) {
    for (int i = 0; i < w->size; ++i) {
      window_entry& e = w->slots[i];
      if (e.active && e.id == acks.id[k]) {
        e.active = false;
        break;
      }
    }
  }
}

bool rwin_within_reach(const reliable_window& w, std::uint32_t id) {
  // With 5 expected and 8 slots, 12 is within reach and 13 is not. Older IDs such as 3 pass too,
  // which rwin_receive needs to acknowledge repeats.
  return rwin_id_reach(id, w.next_id, static_cast<std::uint32_t>(w.size));
}

bool rwin_is_new(const reliable_window& w, std::uint32_t id) {
  // Delivered messages are recognized by next_id alone, since their slots may hold something else
  // by now. With 5 expected, 4 - 5 wraps to a huge number and counts as before.
  if (rwin_id_before(id, w.next_id)) return false;
  for (int i = 0; i < w.size; ++i)
    if (w.slots[i].active && w.slots[i].id == id) return false;
  return true;
}

void rwin_store_incoming(reliable_window* w, buffer* buf, std::uint32_t id, int opcode) {
  window_entry* e = entry_of(w, buf);
  KELMAR_ASSERT(e && !e->active);
  KELMAR_ASSERT(!rwin_id_before(id, w->next_id));
  e->active = true;
  e->id = id;
  e->opcode = opcode;
  e->next_try = 0;
  e->timeout = 0;
}

// The slot stays active until rwin_release, so a caller that cannot take the message yet gets it
// again next time. A gap blocks delivery: with 5 missing, 6 and 7 wait in their slots.
buffer* rwin_next_in_order(reliable_window* w, int* opcode) {
  for (int i = 0; i < w->size; ++i) {
    window_entry& e = w->slots[i];
    if (e.active && e.id == w->next_id) {
      if (opcode) *opcode = e.opcode;
      return &e.buf;
    }
  }
  return nullptr;
}

void rwin_release(reliable_window* w, buffer* buf, bool advance) {
  window_entry* e = entry_of(w, buf);
  KELMAR_ASSERT(e);
  e->active = false;
  if (advance) w->next_id = e->id + 1;
}

const char* rwin_print(const reliable_window& w, arena* a) {
  // The size covers the longest text: 12 characters for the bracketed number and 11 for each of 8
  // IDs make 100, within the 112 bytes.
  buffer out = alloc_buf_arena(16 + 12 * RWIN_MAX_SLOTS, a);
  (void)buf_printf(&out, "[%u]", w.next_id);
  for (int i = 0; i < w.size; ++i)
    if (w.slots[i].active) (void)buf_printf(&out, " %u", w.slots[i].id);
  return buf_str(out);
}

rwin_rx rwin_receive(reliable_window* rx, ack_list* acks, const control_packet& pkt) {
  if (pkt.opcode == P_ACK_V1 || !pkt.has_msg_id) return rwin_rx::NO_MESSAGE;
  // A repeat needs no slot: it is acknowledged again even when the window is full, or
  // the peer, whose acknowledgement was lost, would resend it until its handshake ends.
  const bool repeat = !rwin_is_new(*rx, pkt.msg_id);
  if (!repeat && !rwin_has_free(*rx)) return rwin_rx::FULL;
  // Storing an ID this far ahead could fill the window with messages that cannot be
  // delivered; the peer sends it again later.
  if (!rwin_within_reach(*rx, pkt.msg_id)) return rwin_rx::OUT_OF_REACH;
  rwin_rx r = rwin_rx::DUPLICATE;
  if (!repeat) {
    buffer* slot = rwin_take_free(rx);
    // The copy comes before the slot is marked, so a payload that does not fit leaves the slot
    // free and the ID unacknowledged.
    if (!buf_copy(slot, pkt.payload)) return rwin_rx::TOO_BIG;
    rwin_store_incoming(rx, slot, pkt.msg_id, pkt.opcode);
    r = rwin_rx::STORED;
  }
  (void)ack_list_add(acks, pkt.msg_id);
  return r;
}

}  // namespace kelmar
