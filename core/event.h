// Event sets, overlapped I/O records and socket events: what one loop pass waits on.
// An event set holds (handle, read/write flags, user argument) entries and reports the
// entries whose events are signalled; overlapped records drive one queued read or write
// on a socket or the adapter; socket events carry event selection for plain sockets.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/otime.h"
#include "host/host.h"

namespace kelmar {

// Read/write interest and readiness.
inline constexpr unsigned EVENT_READ = 1;
inline constexpr unsigned EVENT_WRITE = 2;

// Flags of wait_set_create.
inline constexpr unsigned EVENT_METHOD_FAST = 2;   // rebuilt from scratch before every wait

// Shifts of the objects in the loops' event status word, and the status bits they give.
inline constexpr unsigned SOCKET_SHIFT = 0;
inline constexpr unsigned TUN_SHIFT = 2;
inline constexpr unsigned ES_SHIFT = 4;
inline constexpr unsigned MANAGEMENT_SHIFT = 6;
inline constexpr unsigned SOCKET_READ = 1, SOCKET_WRITE = 2, TUN_READ = 4, TUN_WRITE = 8,
                          ES_SIGNAL = 16, ES_TIMEOUT = 32, MANAGEMENT_READ = 64,
                          MANAGEMENT_WRITE = 128;

// The events registered for one object; either may be invalid.
struct handle_pair {
  host::Handle read;
  host::Handle write;
};

// One ready entry reported by a wait.
struct wait_event_out {
  unsigned rwflags = 0;
  void* arg = nullptr;
};

struct wait_set;

struct wait_set_ops {
  void (*free)(wait_set* ws);
  void (*reset)(wait_set* ws);
  void (*del)(wait_set* ws, const handle_pair& h);
  bool (*ctl)(wait_set* ws, const handle_pair& h, unsigned rwflags, void* arg);
  int (*wait)(wait_set* ws, const time_value* timeout, wait_event_out* out, int outlen);
};

struct wait_set {
  const wait_set_ops* ops = nullptr;
  bool fast = false;
  host::Handle* handles = nullptr;   // parallel to entries
  wait_event_out* entries = nullptr;
  int n_events = 0;
  int capacity = 0;
};

// *maxevents (> 0) in: sockets or devices wanted; out: how many the set can take.
wait_set* wait_set_create(int* maxevents, unsigned flags);
void wait_set_free(wait_set* ws);
void wait_set_reset(wait_set* ws);                       // fast form only
void wait_set_del(wait_set* ws, const handle_pair& h);   // non-fast form only
// Registers interest (0, EVENT_READ, EVENT_WRITE or both); false when the set is full.
bool wait_set_ctl(wait_set* ws, const handle_pair& h, unsigned rwflags, void* arg);
// Number of ready entries written to out, 0 on time-out, -1 on failure.
int wait_set_wait(wait_set* ws, const time_value* timeout, wait_event_out* out, int outlen);

// The shift of an object as the user argument of its entries.
inline void* event_shift_arg(unsigned shift) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(shift)); }
inline unsigned event_arg_shift(void* arg) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg)); }
// OR of (rwflags << shift) over the ready entries whose argument is a shift.
unsigned event_status_from(const wait_event_out* out, int n);

// ---- overlapped I/O --------------------------------------------------------------

inline constexpr int IOSTATE_INITIAL = 0;
inline constexpr int IOSTATE_QUEUED = 1;
inline constexpr int IOSTATE_IMMEDIATE_RETURN = 2;

struct overlapped_io {
  int iostate = IOSTATE_INITIAL;
  host::Overlapped overlapped;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  int status = 0;
  bool addr_defined = false;   // datagram I/O with source/destination addresses
  host::WinAddr addr;
  int addrlen = 0;             // 16 (IPv4) or 28 (IPv6)
  buffer buf_init;             // owned, sized by the frame
  buffer buf;                  // the operation in flight
};

// What an overlapped operation runs on.
enum class io_kind { datagram, stream, adapter };
struct io_target {
  io_kind kind = io_kind::datagram;
  int sock = -1;
  host::Handle dev;
};

// Takes ownership of `initial` (a buffer from the frame); the event starts in
// `event_state`. Event creation failure is fatal.
void overlapped_io_init(overlapped_io* o, buffer initial, bool event_state);
void overlapped_io_close(overlapped_io* o);
inline bool overlapped_io_active(const overlapped_io& o) {
  return o.iostate == IOSTATE_QUEUED || o.iostate == IOSTATE_IMMEDIATE_RETURN;
}
const char* overlapped_io_state_ascii(const overlapped_io& o);   // "0", "Q", "1", "?"

// Starts a read of up to maxsize bytes (0: the working buffer's length) into the initial
// buffer, or into `window` (a stream's next free stretch) when given. Returns the state.
int overlapped_io_queue_read(overlapped_io* o, const io_target& t, int maxsize, const buffer* window);
// Starts a write of a private copy of `b` (to `to` for datagrams). Returns the state.
int overlapped_io_queue_write(overlapped_io* o, const io_target& t, const buffer& b, const host::WinAddr* to);
// Collects the result without waiting: the byte count (out takes the working buffer) or
// -1 with the system error set; an incomplete queued operation stays queued (996).
int overlapped_io_finalize(overlapped_io* o, const io_target& t, buffer* out, host::WinAddr* from);

// ---- socket events (event selection for plain sockets) ---------------------------

inline constexpr unsigned SOCKET_EVENT_KEEP = 1;    // keep existing event objects
inline constexpr unsigned SOCKET_EVENT_WRITE = 2;   // also create a write event

struct socket_event {
  handle_pair ctrl;
  int sock = -1;
  std::uint32_t event_mask = 0;   // accumulated network events
};

void socket_event_init(socket_event* e, std::uint32_t network_events, int sock, unsigned flags);
std::uint32_t socket_event_enum(socket_event* e, int sock);   // returns and clears
void socket_event_close(socket_event* e, int sock, unsigned flags);
void socket_event_attach(socket_event* e, std::uint32_t network_events, int sock);
void socket_event_accumulate(socket_event* e);
void socket_event_update_write(socket_event* e);
void socket_event_detach(socket_event* e);
void socket_event_free(socket_event* e);
inline bool socket_event_defined(const socket_event& e) { return e.sock >= 0; }

}  // namespace kelmar
