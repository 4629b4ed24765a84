// Packet IDs and replay protection: numbering of outgoing packets (short 4-byte and
// long 8-byte forms), the receiver's sliding replay window with epochs and a time
// window (or strict succession on stream links), and the --replay-persist file that
// keeps the newest accepted ID of one stream across restarts.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "core/buffer.h"

namespace kelmar {

// Limits and defaults of --replay-window.
inline constexpr int PID_WINDOW_MIN = 0;
inline constexpr int PID_WINDOW_MAX = 65536;
inline constexpr int PID_TIME_WINDOW_MIN = 0;
inline constexpr int PID_TIME_WINDOW_MAX = 600;
inline constexpr int PID_WINDOW_DEFAULT = 64;
inline constexpr int PID_TIME_WINDOW_DEFAULT = 15;

// Wire sizes of the two forms.
inline constexpr int PID_SIZE_SHORT = 4;
inline constexpr int PID_SIZE_LONG = 8;
inline constexpr int pid_size(bool long_form) { return long_form ? PID_SIZE_LONG : PID_SIZE_SHORT; }

// The short-form counter is renewed (new key) once it passes this value.
inline constexpr std::uint32_t PID_WRAP_TRIGGER = 0xFEFFFFFFu;

// Ring entry values: anything else is the time the ID was accepted.
inline constexpr std::uint32_t SEEN_NOT = 0;
inline constexpr std::uint32_t SEEN_EXPIRED = 1;

// Reap the time window at most this often (seconds).
inline constexpr int PID_REAP_INTERVAL = 5;

// One packet ID as carried on the wire.
struct pid_value {
  std::uint32_t id = 0;     // 0 is never valid
  std::int32_t time = 0;    // sender's epoch; 0 in the short form
};

// Sending side: the last number used and the epoch.
struct pid_sender {
  std::uint32_t id = 0;
  std::int32_t time = 0;
};

// Entry i (from head) describes ID newest - i.
struct seen_ring {
  std::unique_ptr<std::uint32_t[]> entries;
  int head = 0;
  int size = 0;
  int capacity = 0;
};

// Receiving side.
struct pid_window {
  std::time_t last_reap = 0;
  std::int32_t time = 0;        // epoch of the newest accepted ID
  std::uint32_t id = 0;         // newest accepted ID (0: none yet)
  int window_size = 0;          // 0: strict succession
  int time_window = 0;          // seconds; 0: remembered IDs never expire
  int max_backtrack = 0;        // statistic only
  bool initialized = false;
  std::unique_ptr<seen_ring> ring;   // only when window_size > 0
  const char* name = nullptr;   // "STATIC", "TLS_AUTH" or "SSL"
  int unit = 0;
};

struct packet_id {
  pid_sender send;
  pid_window rec;
};

// Clears p and sets up its receive window (no ring in connection-oriented mode or
// with window size 0). Bounds violations are internal errors.
void pid_init(packet_id* p, bool connection_oriented, int window_size, int time_window,
              const char* name, int unit);
// Releases the ring and clears the record.
void pid_free(packet_id* p);

// Next outgoing ID; starts the epoch at the first packet and a new one when the long
// form wraps (the short form wrapping is an internal error).
pid_value pid_next_outgoing(pid_sender* s, bool long_form, std::time_t now);
// Big-endian id (then time in the long form), prepended or appended; false when the
// buffer lacks room (buffer unchanged).
[[nodiscard]] bool pid_write(const pid_value& v, buffer* b, bool long_form, bool prepend);
// Reads an ID off the front of b; false (b unchanged, *v cleared) when too short.
[[nodiscard]] bool pid_read(pid_value* v, buffer* b, bool long_form);

// True when v is acceptable to the window (updates the backtrack statistic only).
bool pid_test(pid_window* w, const pid_value& v);
// Records an accepted v.
void pid_record(pid_window* w, const pid_value& v, std::time_t now);
// Expires remembered IDs older than the time window.
void pid_reap(pid_window* w, std::time_t now);
inline void pid_reap_if_due(pid_window* w, std::time_t now) {
  if (now >= w->last_reap + PID_REAP_INTERVAL) pid_reap(w, now);
}

// "[ #id / time = (t) text ]", allocated from a.
const char* pid_print(const pid_value& v, bool with_time, arena* a);
// True once the sender's counter is above PID_WRAP_TRIGGER.
inline bool pid_close_to_wrap(const pid_sender& s) { return s.id > PID_WRAP_TRIGGER; }

// ---- --replay-persist -----------------------------------------------------------

// One per process, lives across soft restarts.
struct pid_persist {
  const char* filename = nullptr;   // borrowed option text
  int fd = -1;
  std::int32_t time = 0;
  std::uint32_t id = 0;
  std::int32_t time_written = 0;
  std::uint32_t id_written = 0;
};

// Flush interval of the forwarding loop's timer (seconds).
inline constexpr int PID_PERSIST_FLUSH_INTERVAL = 60;

// Opens (creating, owner-only) and reads the file; problems are logged, never fatal. A
// record whose time lies ahead of now cannot come from a stream seen so far: it is
// ignored (and overwritten at the next flush) rather than made the replay window.
void pid_persist_open(pid_persist* p, const char* filename, std::time_t now);
void pid_persist_close(pid_persist* p);
inline bool pid_persist_enabled(const pid_persist& p) { return p.fd >= 0; }
// Rewrites the file when (time, id) changed since the last write.
void pid_persist_flush(pid_persist* p);
const char* pid_persist_print(const pid_persist& p, arena* a);
// Stream set-up: only IDs newer than the stored one are accepted.
void pid_persist_to_window(const pid_persist& p, packet_id* pid);
// After each accepted packet of the persisted stream.
void pid_window_to_persist(pid_persist* p, const packet_id& pid);

}  // namespace kelmar
