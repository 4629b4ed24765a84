// Reliable delivery of control messages over an unreliable link: a send window that keeps
// each message until its ID is acknowledged and retransmits it with exponential back-off,
// and a receive window that stores messages out of order and hands them on strictly in ID
// order. Message IDs count modulo 2^32. The caller passes the time; nothing here does I/O.
#pragma once

#include <cstdint>
#include <ctime>

#include "control/ssl_pkt.h"
#include "core/buffer.h"

namespace kelmar {

inline constexpr int RWIN_MAX_SLOTS = 8;
inline constexpr int RWIN_SEND_SLOTS = 4;
inline constexpr int RWIN_RECV_SLOTS = 8;
inline constexpr int RWIN_TIMEOUT_DEFAULT = 2;       // seconds (--tls-timeout)
inline constexpr std::time_t RWIN_IDLE_WAIT = 604800;   // wait reported with nothing in flight

struct window_entry {
  bool active = false;
  std::time_t timeout = 0;    // current retransmission delay
  std::time_t next_try = 0;   // 0: due at once
  std::uint32_t id = 0;
  int opcode = 0;
  buffer buf;                 // owned, allocated by rwin_init
};

struct reliable_window {
  int size = 0;                              // slots in use, 1..8
  std::time_t initial_timeout = RWIN_TIMEOUT_DEFAULT;
  std::uint32_t next_id = 0;                 // send: next new ID; receive: ID expected next
  int headroom = 0;
  bool hold = false;                         // nothing is due while set
  window_entry slots[RWIN_MAX_SLOTS];
};

// ID order modulo 2^32: a comes before b when (a - b) mod 2^32 >= 2^31.
constexpr bool rwin_id_before(std::uint32_t a, std::uint32_t b) { return a - b >= 0x80000000u; }
// (a - base) mod 2^32 < extent.
constexpr bool rwin_id_in_range(std::uint32_t a, std::uint32_t base, std::uint32_t extent) {
  return a - base < extent;
}
// a < base + extent, compared in the shifted space when base + extent wraps (no lower bound).
constexpr bool rwin_id_reach(std::uint32_t a, std::uint32_t base, std::uint32_t extent) {
  const std::uint32_t top = base + extent;
  if (top >= base) return a < top;
  return a + 0x80000000u < top + 0x80000000u;
}

// Clears w and allocates slots buffers of buf_size bytes; slots outside 1..8 is fatal.
void rwin_init(reliable_window* w, int buf_size, int headroom, int slots, bool hold);
void rwin_free(reliable_window* w);
void rwin_set_timeout(reliable_window* w, int seconds);
bool rwin_idle(const reliable_window& w);        // no active slot
bool rwin_has_free(const reliable_window& w);    // some slot inactive
// First inactive slot's buffer, emptied at the headroom; nullptr when all are active.
buffer* rwin_take_free(reliable_window* w);
// A free buffer for a new outgoing message, or nullptr while `size` IDs are outstanding.
buffer* rwin_take_for_output(reliable_window* w);
// Numbers the message in buf (a slot buffer) with the next ID, prepended, and queues it.
void rwin_store_outgoing(reliable_window* w, buffer* buf, int opcode);
// Some active slot is due at now and the window is not held.
bool rwin_due(const reliable_window& w, std::time_t now);
// The due message with the lowest ID, rescheduled (distinct second, doubled delay);
// nullptr when none is due. The caller seals and sends a copy.
buffer* rwin_next_due(reliable_window* w, std::time_t now, int* opcode);
// Releases the hold and makes every active message due now with the initial delay.
void rwin_burst(reliable_window* w, std::time_t now);
// Seconds until the next retransmission: RWIN_IDLE_WAIT when idle, 0 when due.
std::time_t rwin_wait_time(const reliable_window& w, std::time_t now);
// Every active slot named by the list becomes inactive (first match per ID).
void rwin_drop_acked(reliable_window* w, const ack_list& acks);
// id is less than `size` IDs ahead of the next expected one (see rwin_id_reach).
bool rwin_within_reach(const reliable_window& w, std::uint32_t id);
// id is not behind the next expected one and not held in an active slot.
bool rwin_is_new(const reliable_window& w, std::uint32_t id);
// Marks the slot holding buf as a received message; an ID behind next ID is fatal.
void rwin_store_incoming(reliable_window* w, buffer* buf, std::uint32_t id, int opcode);
// The received message whose ID is expected next, or nullptr.
buffer* rwin_next_in_order(reliable_window* w, int* opcode);
// Frees the slot holding buf; with advance the expected ID moves past it. A buffer of no
// slot is fatal.
void rwin_release(reliable_window* w, buffer* buf, bool advance);
// "[next] id id ..." for diagnostics, allocated from a.
const char* rwin_print(const reliable_window& w, arena* a);

// What happened to one received control message.
enum class rwin_rx {
  NO_MESSAGE,    // P_ACK_V1
  FULL,          // new, but no free slot: neither stored nor acknowledged
  OUT_OF_REACH,  // too far ahead: neither stored nor acknowledged
  TOO_BIG,       // payload larger than a slot buffer: dropped
  STORED,        // new: stored and acknowledged
  DUPLICATE,     // seen before: acknowledged again (full window or not), not stored
};

// Stores a parsed incoming message in the receive window and queues its acknowledgement.
rwin_rx rwin_receive(reliable_window* rx, ack_list* acks, const control_packet& pkt);

}  // namespace kelmar
