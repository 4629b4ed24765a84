// Packet ID numbering, the replay window and the replay-persist file.
#include "datachannel/packet_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/otime.h"
#include "host/host.h"

namespace kelmar {

namespace {

// Numbers outgoing packets, judges incoming IDs against a replay window and keeps the newest
// accepted ID in a file across restarts. On receipt, pid_read takes the ID off the packet,
// pid_test judges it and pid_record enters it; the last two are apart, so a caller can still drop
// a packet without marking its ID as used. Both work on the ring in pid_window, which pid_reap
// ages. With persistence the order is pid_persist_open, pid_init, pid_persist_to_window, then
// pid_window_to_persist and pid_persist_flush as packets arrive.
constexpr msg_flags persist_msg_flags = msg_nonfatal | 1 | mute_category(12);

// i must be below r.size. With capacity 64 and head 62, entry 3 lies in slot 1.
std::uint32_t& ring_at(seen_ring& r, int i) {
  return r.entries[static_cast<std::size_t>((r.head + i) % r.capacity)];
}

// The head steps backwards, so the new value becomes entry 0 and the older ones move up by one
// without being copied. A full ring overwrites its oldest entry.
void ring_push(seen_ring& r, std::uint32_t v) {
  r.head = (r.head + r.capacity - 1) % r.capacity;
  r.entries[static_cast<std::size_t>(r.head)] = v;
  if (r.size < r.capacity) ++r.size;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The copy lives in the arena, so it outlasts the caller's stack buffer.
const char* arena_text(const char* text, arena* a) {
  const std::size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(arena_alloc(n, false, a));
  std::memcpy(p, text, n);
  return p;
}

}  // namespace

void pid_init(packet_id* p, bool connection_oriented, int window_size, int time_window,
              const char* name, int unit) {
  *p = packet_id{};
  p->rec.name = name;
  p->rec.unit = unit;
  // Without a ring window_size stays 0, which is what steers pid_test into strict succession.
  if (window_size != 0 && !connection_oriented) {
    KELMAR_ASSERT(window_size >= PID_WINDOW_MIN && window_size <= PID_WINDOW_MAX);
    KELMAR_ASSERT(time_window >= PID_TIME_WINDOW_MIN && time_window <= PID_TIME_WINDOW_MAX);
    auto ring = std::make_unique<seen_ring>();
    ring->entries = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(window_size));
    ring->capacity = window_size;
    p->rec.ring = std::move(ring);
    p->rec.window_size = window_size;
    p->rec.time_window = time_window;
  }
  p->rec.initialized = true;
}

void pid_free(packet_id* p) { *p = packet_id{}; }

pid_value pid_next_outgoing(pid_sender* s, bool long_form, std::time_t now) {
  // The epoch is taken from the clock at the first packet, so a restarted sender whose counter
  // begins at 1 again still passes the peer's window once the clock has moved on.
  if (s->time == 0) s->time = static_cast<std::int32_t>(now);
  ++s->id;
  // After 4294967295 the increment gives 0, which pid_test refuses, so the long form opens a new
  // epoch and goes on with 1.
  if (s->id == 0) {
    // The short form must never wrap: a new key is negotiated long before.
    KELMAR_ASSERT(long_form);
    s->time = static_cast<std::int32_t>(now);
    s->id = 1;
  }
  return pid_value{s->id, s->time};
}

bool pid_write(const pid_value& v, buffer* b, bool long_form, bool prepend) {
  std::uint8_t wire[PID_SIZE_LONG];
  put_be32(wire, v.id);
  put_be32(wire + 4, static_cast<std::uint32_t>(v.time));
  const int n = pid_size(long_form);
  return prepend ? buf_write_prepend(b, wire, n) : buf_write(b, wire, n);
}

bool pid_read(pid_value* v, buffer* b, bool long_form) {
  *v = pid_value{};
  const int n = pid_size(long_form);
  // Checked before reading, so that a short packet leaves b untouched.
  if (!buf_valid(*b) || buf_len(*b) < n) return false;
  std::uint8_t wire[PID_SIZE_LONG];
  if (!buf_read(b, wire, n)) return false;
  v->id = get_be32(wire);
  if (long_form) v->time = static_cast<std::int32_t>(get_be32(wire + 4));
  return true;
}

bool pid_test(pid_window* w, const pid_value& v) {
  KELMAR_ASSERT(w->initialized);
  if (v.id == 0) return false;

  if (w->window_size > 0) {
    if (v.time == w->time) {
      if (v.id > w->id) return true;
      // The distance behind the newest ID is also the ring index. With newest 100 and 64 entries
      // held, ID 37 gives 63 and is looked up; ID 36 gives 64 and is refused as too old.
      const std::uint32_t d = w->id - v.id;
      if (d > static_cast<std::uint32_t>(w->max_backtrack))
        w->max_backtrack = d > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(d);
      // A window seeded from the persist file has an empty ring, so IDs up to the stored one are
      // refused here.
      if (!w->ring || d >= static_cast<std::uint32_t>(w->ring->size)) return false;
      return ring_at(*w->ring, static_cast<int>(d)) == SEEN_NOT;
    }
    return v.time > w->time;
  }

  // Strict succession.
  if (v.time == w->time) return w->id == 0 || v.id == w->id + 1;
  if (v.time < w->time) return false;
  // A new epoch has to begin at 1; any other number would mean that packets are missing from the
  // stream.
  return v.id == 1;
}

// Call this after pid_test has accepted v; the window moves without a second check.
void pid_record(pid_window* w, const pid_value& v, std::time_t now) {
  if (!w->ring) {
    w->time = v.time;
    w->id = v.id;
    return;
  }
  seen_ring& r = *w->ring;
  const std::uint32_t ws = static_cast<std::uint32_t>(w->window_size);

  // IDs at or below this were accepted before the window was (re)seeded in this epoch
  // (the replay-persist file): the catch-up marks them expired, never "not seen".
  std::uint32_t floor_id = 0;

  // Restarting the ring for a far jump limits the loop below to window_size pushes. With size 64
  // and newest 100, ID 165 sets the base to 101 and pushes 64 entries; ID 164 pushes 64 without a
  // restart.
  if (r.size == 0 || v.time > w->time || (v.id >= ws && v.id - ws > w->id)) {
    // With stored ID 100, first packet 103 and size 64, the base becomes 39: IDs 40 to 100 go in
    // as expired, 101 and 102 as not seen.
    if (r.size == 0 && v.time == w->time) floor_id = w->id;
    w->time = v.time;
    w->id = v.id > ws ? v.id - ws : 0;
    r.head = 0;
    r.size = 0;
  }
  while (w->id < v.id) {
    ring_push(r, w->id + 1 <= floor_id ? SEEN_EXPIRED : SEEN_NOT);
    ++w->id;
  }
  const std::uint32_t d = w->id - v.id;
  // Times 0 and 1 would read as SEEN_NOT and SEEN_EXPIRED, so they are not stored.
  if (d < static_cast<std::uint32_t>(r.size) && now > 1)
    ring_at(r, static_cast<int>(d)) = static_cast<std::uint32_t>(now);
}

void pid_reap(pid_window* w, std::time_t now) {
  if (w->time_window && w->ring) {
    seen_ring& r = *w->ring;
    bool expire = false;
    // Walks from newest to oldest. The first entry past the time window expires itself and all
    // behind it, even IDs not yet seen. With a window of 15 seconds, an ID accepted at 1000
    // expires at 1016.
    for (int i = 0; i < r.size; ++i) {
      std::uint32_t& e = ring_at(r, i);
      // Expired entries form an unbroken tail, so the rest needs no visit.
      if (e == SEEN_EXPIRED) break;
      if (!expire && e != SEEN_NOT &&
          static_cast<std::int64_t>(e) + w->time_window < static_cast<std::int64_t>(now))
        expire = true;
      if (expire) e = SEEN_EXPIRED;
    }
  }
  w->last_reap = now;
}

const char* pid_print(const pid_value& v, bool with_time, arena* a) {
  char line[128];
  int n = std::snprintf(line, sizeof line, "[ #%u", v.id);
  if (with_time && v.time) {
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " / time = (%u) %s",
                       static_cast<std::uint32_t>(v.time),
                       time_string(static_cast<std::uint32_t>(v.time), 0, false, a));
  }
  std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " ]");
  return arena_text(line, a);
}

// ---- --replay-persist -----------------------------------------------------------

void pid_persist_open(pid_persist* p, const char* filename, std::time_t now) {
  // A repeated open changes nothing, so the values in memory survive a soft restart.
  if (pid_persist_enabled(*p)) return;
  *p = pid_persist{};
  p->filename = filename;
  const int fd = host::get().sys->open(filename, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    msg(persist_msg_flags | msg_errno, "Cannot open --replay-persist file %s for read/write", filename);
    return;
  }
  p->fd = fd;
  std::uint8_t raw[8];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::read(fd, raw + got, sizeof raw - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      msg(persist_msg_flags | msg_errno, "Read error on --replay-persist file %s", filename);
      return;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A new or short file leaves time at 0, which the functions below take as no record.
  if (got == sizeof raw) {
    std::int32_t time;
    std::memcpy(&time, raw, 4);   // native byte order, as the file has always held it
    if (static_cast<std::int64_t>(time) > static_cast<std::int64_t>(now)) {
      msg(persist_msg_flags, "--replay-persist file %s holds a time ahead of the clock (%d): record ignored",
          filename, time);
      return;
    }
    p->time = time;
    std::memcpy(&p->id, raw + 4, 4);
    // Marking the loaded pair as written spares a rewrite until the pair changes.
    p->time_written = p->time;
    p->id_written = p->id;
  }
}

// This does not flush: a pair changed since the last pid_persist_flush is dropped.
void pid_persist_close(pid_persist* p) {
  if (pid_persist_enabled(*p)) {
    if (::close(p->fd) != 0)
      msg(persist_msg_flags | msg_errno, "Close error on --replay-persist file %s", p->filename);
  }
  *p = pid_persist{};
}

void pid_persist_flush(pid_persist* p) {
  if (!pid_persist_enabled(*p) || p->time == 0) return;
  if (p->time == p->time_written && p->id == p->id_written) return;
  if (::lseek(p->fd, 0, SEEK_SET) != 0) {
    msg(persist_msg_flags | msg_errno, "Cannot seek to beginning of --replay-persist file %s",
        p->filename);
    return;
  }
  std::uint8_t raw[8];
  std::memcpy(raw, &p->time, 4);
  std::memcpy(raw + 4, &p->id, 4);
  ssize_t n;
  do {
    n = ::write(p->fd, raw, sizeof raw);
  } while (n < 0 && errno == EINTR);
  // A short write counts as a failure. The written pair then keeps its old value, so the next
  // flush tries again.
  if (n != static_cast<ssize_t>(sizeof raw)) {
    msg(persist_msg_flags | msg_errno, "Cannot write to --replay-persist file %s", p->filename);
    return;
  }
  p->time_written = p->time;
  p->id_written = p->id;
}

const char* pid_persist_print(const pid_persist& p, arena* a) {
  char line[128];
  int n = std::snprintf(line, sizeof line, "[");
  if (pid_persist_enabled(p)) {
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " #%u", p.id);
    if (p.time) {
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " / time = (%u) %s",
                         static_cast<std::uint32_t>(p.time),
                         time_string(static_cast<std::uint32_t>(p.time), 0, false, a));
    }
  }
  std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " ]");
  return arena_text(line, a);
}

// Seeds time and ID but no ring entries; pid_record relies on that to tell a seeded window from a
// running one.
void pid_persist_to_window(const pid_persist& p, packet_id* pid) {
  if (pid_persist_enabled(p) && p.time) {
    pid->rec.time = p.time;
    pid->rec.id = p.id;
  }
}

void pid_window_to_persist(pid_persist* p, const packet_id& pid) {
  // A zero time means that no ID with an epoch was accepted yet, so the stored pair is kept.
  if (pid_persist_enabled(*p) && pid.rec.time) {
    p->time = pid.rec.time;
    p->id = pid.rec.id;
  }
}

}  // namespace kelmar
