// Event sets, overlapped I/O and socket events on top of the host's events and waits.
#include "core/event.h"

#include <cstdlib>
#include <cstring>

#include "core/error.h"

namespace kelmar {

namespace {

constexpr unsigned kEventRW = EVENT_READ | EVENT_WRITE;

host::Sync& sync() { return *host::get().sync; }

// ---- event set ------------------------------------------------------------------

void ws_free(wait_set* ws) {
  std::free(ws->handles);
  std::free(ws->entries);
  delete ws;
}

// Only a fast set is emptied and refilled as a whole; in the other kind entries last until ws_del
// or ws_ctl removes them.
void ws_reset(wait_set* ws) {
  KELMAR_ASSERT(ws->fast);
  ws->n_events = 0;
}

// Moves the later entries down one place, so that handles and entries stay parallel and without
// gaps for wait_any.
void ws_remove(wait_set* ws, int i) {
  for (int j = i + 1; j < ws->n_events; ++j) {
    ws->handles[j - 1] = ws->handles[j];
    ws->entries[j - 1] = ws->entries[j];
  }
  --ws->n_events;
}

void ws_del(wait_set* ws, const handle_pair& h) {
  KELMAR_ASSERT(!ws->fast);
  // After a removal the next entry sits at i, so i advances only when nothing was removed.
  for (int i = 0; i < ws->n_events;) {
    const host::Handle x = ws->handles[i];
    if ((h.read.valid() && x == h.read) || (h.write.valid() && x == h.write))
      ws_remove(ws, i);
    else
      ++i;
  }
}

// Each entry stands for one direction; a caller that wants both adds two entries, and any other
// flag value is fatal.
void set_events(wait_set* ws, int i, const handle_pair& h, unsigned rwflags, void* arg) {
  if (rwflags == EVENT_READ) {
    KELMAR_ASSERT(h.read.valid());
    ws->handles[i] = h.read;
  } else if (rwflags == EVENT_WRITE) {
    KELMAR_ASSERT(h.write.valid());
    ws->handles[i] = h.write;
  } else {
    msg(msg_fatal, "fatal error in we_set_events: rwflags=%d", static_cast<int>(rwflags));
    return;
  }
  ws->entries[i].rwflags = rwflags;
  ws->entries[i].arg = arg;
}

bool append(wait_set* ws, const handle_pair& h, unsigned rwflags, void* arg) {
  if (ws->n_events >= ws->capacity) {
    msg(msg_nonfatal | M_INFO | mute_category(10),
        "Error: Windows resource limit WSA_MAXIMUM_WAIT_EVENTS (%d) has been exceeded", host::max_wait_handles());
    return false;
  }
  set_events(ws, ws->n_events, h, rwflags, arg);
  ++ws->n_events;
  return true;
}

// An invalid handle, which a pair may hold for a direction it lacks, gives -1 and never matches an
// entry.
int find(const wait_set* ws, host::Handle h) {
  if (!h.valid()) return -1;
  int found = -1;
  for (int i = 0; i < ws->n_events; ++i) {
    if (ws->handles[i] == h) {
      KELMAR_ASSERT(found < 0);   // one entry per handle
      found = i;
    }
  }
  return found;
}

// In a fast set entries are only appended, without a search, so the caller must reset it before
// filling it again. Otherwise the handles already present are looked up and the set is brought to
// the wanted directions: flags of 0 remove, one direction replaces the other, and both add what is
// missing.
bool ws_ctl(wait_set* ws, const handle_pair& h, unsigned rwflags, void* arg) {
  if (rwflags > kEventRW) {
    msg(msg_fatal, "fatal error in we_ctl: rwflags=%d", static_cast<int>(rwflags));
    return false;
  }
  if (ws->fast) {
    if ((rwflags & EVENT_WRITE) && !append(ws, h, EVENT_WRITE, arg)) return false;
    if ((rwflags & EVENT_READ) && !append(ws, h, EVENT_READ, arg)) return false;
    return true;
  }
  int ri = find(ws, h.read);
  int wi = find(ws, h.write);
  if (ri >= 0 && ri == wi) wi = -1;   // one event serves both directions
  const int found = (ri >= 0) + (wi >= 0);
  switch (rwflags) {
    case 0:
      if (ri >= 0 && wi >= 0) {
        // The higher index goes first, because a removal shifts everything after it. With ri = 1
        // and wi = 3, entry 3 is removed, then entry 1; the other way round the write entry would
        // have moved to 2.
        ws_remove(ws, ri > wi ? ri : wi);
        ws_remove(ws, ri > wi ? wi : ri);
      } else if (found) {
        ws_remove(ws, ri >= 0 ? ri : wi);
      }
      return true;
    case EVENT_READ:
    case EVENT_WRITE:
      if (found == 0) return append(ws, h, rwflags, arg);
      if (found == 1) {
        set_events(ws, ri >= 0 ? ri : wi, h, rwflags, arg);
        return true;
      }
      // Both present: drop the direction no longer wanted.
      ws_remove(ws, rwflags == EVENT_READ ? wi : ri);
      return true;
    default:   // read and write
      if (found == 0) return append(ws, h, EVENT_WRITE, arg) && append(ws, h, EVENT_READ, arg);
      if (found == 1) return ri >= 0 ? append(ws, h, EVENT_WRITE, arg) : append(ws, h, EVENT_READ, arg);
      return true;
  }
}

// Returns the number of entries written to out, 0 when the time runs out and -1 when the wait
// fails. A null timeout counts as 0 ms, so such a call polls and does not block.
int ws_wait(wait_set* ws, const time_value* timeout, wait_event_out* out, int outlen) {
  const std::uint32_t ms = timeout ? tv_to_ms(*timeout) : 0;
  host::Sync& s = sync();
  // Polls first without waiting: when several handles are ready, all of them can be reported, up
  // to outlen, whereas the blocking wait below names a single one.
  int status = s.wait_any(ws->handles, ws->n_events, 0);
  if (status >= 0) {
    // Something was ready already: report every entry that is signalled now.
    int j = 0;
    for (int i = 0; i < ws->n_events && j < outlen; ++i)
      if (s.signalled(ws->handles[i])) out[j++] = ws->entries[i];
    return j;
  }
  if (status == host::kWaitTimeout && ms > 0) status = s.wait_any(ws->handles, ws->n_events, ms);
  if (outlen <= 0 || status < 0) return status == host::kWaitTimeout ? 0 : -1;
  KELMAR_ASSERT(status < ws->n_events);
  out[0] = ws->entries[status];
  return 1;
}

constexpr wait_set_ops kOps = {ws_free, ws_reset, ws_del, ws_ctl, ws_wait};

}  // namespace

wait_set* wait_set_create(int* maxevents, unsigned flags) {
  KELMAR_ASSERT(maxevents && *maxevents > 0);
  const int limit = host::max_wait_handles();
  const int m = *maxevents;
  auto* ws = new wait_set;
  ws->ops = &kOps;
  ws->fast = (flags & EVENT_METHOD_FAST) != 0;
  // A source may need a read and a write entry, hence twice the request, capped at the limit;
  // comparing with limit / 2 keeps 2 * m from overflowing. With a limit of 64, m = 10 gives 20
  // slots and m = 40 gives 64.
  ws->capacity = m > limit / 2 ? limit : 2 * m;
  *maxevents = m < limit ? m : limit;
  ws->handles = static_cast<host::Handle*>(std::calloc(static_cast<std::size_t>(ws->capacity), sizeof(host::Handle)));
  ws->entries = static_cast<wait_event_out*>(std::calloc(static_cast<std::size_t>(ws->capacity), sizeof(wait_event_out)));
  KELMAR_ASSERT(ws->handles && ws->entries);
  for (int i = 0; i < ws->capacity; ++i) ws->handles[i] = host::Handle{};
  return ws;
}

void wait_set_free(wait_set* ws) {
  if (ws) ws->ops->free(ws);
}
void wait_set_reset(wait_set* ws) { ws->ops->reset(ws); }
void wait_set_del(wait_set* ws, const handle_pair& h) { ws->ops->del(ws, h); }
bool wait_set_ctl(wait_set* ws, const handle_pair& h, unsigned rwflags, void* arg) {
  return ws->ops->ctl(ws, h, rwflags, arg);
}
int wait_set_wait(wait_set* ws, const time_value* timeout, wait_event_out* out, int outlen) {
  return ws->ops->wait(ws, timeout, out, outlen);
}

// Merges the ready entries into one word, where each source's flags move to the bits its arg
// selects. Flags of 1 with a shift of 2 add 4.
unsigned event_status_from(const wait_event_out* out, int n) {
  unsigned status = 0;
  for (int i = 0; i < n; ++i) status |= out[i].rwflags << event_arg_shift(out[i].arg);
  return status;
}

// ---- overlapped I/O --------------------------------------------------------------

namespace {

int addr_family(const host::WinAddr& a) {
  std::uint16_t f;
  std::memcpy(&f, a.b, sizeof f);
  return f;
}

// 28 and 16 are the sizes of the IPv6 and IPv4 socket addresses; any family but IPv6 is taken as
// IPv4.
int family_addrlen(int family) { return family == host::WIN_AF_INET6 ? 28 : 16; }

void bad_addrlen(int got, int want) {
  msg(msg_nonfatal | M_INFO,
      "ERROR: received strange incoming packet with an address length of %d -- we only accept address lengths of %d.",
      got, want);
}

bool is_adapter(const io_target& t) { return t.kind == io_kind::adapter; }

// Records the outcome of a start call (0 = done now, -1 with 997 = queued, else error).
int after_start(overlapped_io* o, int rc, bool check_source) {
  if (rc == 0) {
    o->iostate = IOSTATE_IMMEDIATE_RETURN;
    o->status = 0;
    o->size = o->overlapped.bytes;
    // The operation is already over, so the event is set by hand; a wait on it then returns at
    // once and the caller can go on to overlapped_io_finalize.
    sync().set(o->overlapped.event);
    if (check_source && o->addr.len != o->addrlen) bad_addrlen(o->addr.len, o->addrlen);
    return o->iostate;
  }
  const std::uint32_t err = host::last_error();
  if (err == host::ERR_IO_PENDING) {
    // The event stays reset here and is signalled when the operation completes. Until then the
    // buffer and this structure must stay in place.
    o->iostate = IOSTATE_QUEUED;
    o->status = static_cast<int>(err);
    return o->iostate;
  }
  o->iostate = IOSTATE_IMMEDIATE_RETURN;
  // The failure is kept for overlapped_io_finalize, which passes it on as the last error.
  o->status = static_cast<int>(err);
  o->size = 0;
  sync().set(o->overlapped.event);
  return o->iostate;
}

// msg_errno prints the host's last error, so the caller has to set it just before.
void completion_trace(const io_target& t, bool queued) {
  const char* text;
  if (is_adapter(t))
    text = queued ? "WIN32 I/O: TAP Completion error" : "WIN32 I/O: TAP Completion non-queued error";
  else
    text = queued ? "WIN32 I/O: Socket Completion error" : "WIN32 I/O: Socket Completion non-queued error";
  msg(9 | msg_debug | msg_errno | mute_category(70), "%s", text);
}

}  // namespace

// Takes over the initial buffer, which overlapped_io_close frees.
void overlapped_io_init(overlapped_io* o, buffer initial, bool event_state) {
  *o = overlapped_io{};
  o->overlapped.event = sync().event_create(event_state);
  if (!o->overlapped.event.valid()) msg(M_FATAL_ERRNO, "Error: overlapped_io_init: CreateEvent failed");
  o->buf_init = initial;
}

void overlapped_io_close(overlapped_io* o) {
  if (o->overlapped.event.valid() && !sync().close(o->overlapped.event))
    msg(M_WARN_ERRNO, "Warning: CloseHandle failed on overlapped I/O event object");
  o->overlapped.event = host::Handle{};
  free_buf(&o->buf_init);
  // Only buf_init is owned; buf is a view of it or of the caller's window, so it is cleared but
  // not freed.
  o->buf = buffer{};
  o->iostate = IOSTATE_INITIAL;
}

const char* overlapped_io_state_ascii(const overlapped_io& o) {
  switch (o.iostate) {
    case IOSTATE_INITIAL: return "0";
    case IOSTATE_QUEUED: return "Q";
    case IOSTATE_IMMEDIATE_RETURN: return "1";
    default: return "?";
  }
}

// Starts one operation at a time: unless the state is initial, it returns the current state and
// starts nothing. Data goes to the window when one is given, else to buf_init, and a maxsize of 0
// means the buffer's current length. A window's memory must live until the operation is finalized.
int overlapped_io_queue_read(overlapped_io* o, const io_target& t, int maxsize, const buffer* window) {
  if (o->iostate != IOSTATE_INITIAL) return o->iostate;
  o->buf = window ? *window : o->buf_init;
  const int len = maxsize ? maxsize : buf_len(o->buf);
  KELMAR_ASSERT(len >= 0 && len <= buf_forward_capacity_total(o->buf));
  // Clears the signal of the previous operation before the new one starts; done afterwards, it
  // could erase a completion that had already come in.
  const bool ok = sync().reset(o->overlapped.event);
  KELMAR_ASSERT(ok);
  o->flags = 0;
  o->overlapped.bytes = 0;
  host::Host& h = host::get();
  std::uint8_t* p = o->buf.data + o->buf.offset;
  const std::uint32_t n = static_cast<std::uint32_t>(len);
  int rc;
  bool check_source = false;
  switch (t.kind) {
    case io_kind::datagram:
      // The source is asked for only when the expected address length is known; after_start
      // compares that length with the one that came back.
      if (o->addr_defined && (o->addrlen == 16 || o->addrlen == 28)) {
        o->addr = host::WinAddr{};
        o->addr.len = o->addrlen;
        rc = h.net->recv_ov(t.sock, p, n, &o->addr, &o->overlapped);
        check_source = true;
      } else {
        rc = h.net->recv_ov(t.sock, p, n, nullptr, &o->overlapped);
      }
      break;
    case io_kind::stream:
      rc = h.net->recv_ov(t.sock, p, n, nullptr, &o->overlapped);
      break;
    default:
      rc = h.drv->read_ov(t.dev, p, n, &o->overlapped);
      break;
  }
  return after_start(o, rc, check_source);
}

// Copies b into the structure's own buffer, so the caller may reuse b at once even when the write
// stays queued. Data that does not fit makes the copy fail and asserts. When an operation is still
// open, its state is returned and b is not sent.
int overlapped_io_queue_write(overlapped_io* o, const io_target& t, const buffer& b, const host::WinAddr* to) {
  if (o->iostate != IOSTATE_INITIAL) return o->iostate;
  o->buf = o->buf_init;
  o->buf.len = 0;
  const bool copied = buf_copy(&o->buf, b);
  KELMAR_ASSERT(copied);
  const bool ok = sync().reset(o->overlapped.event);
  KELMAR_ASSERT(ok);
  o->flags = 0;
  o->overlapped.bytes = 0;
  host::Host& h = host::get();
  const std::uint8_t* p = buf_bptr(o->buf);
  const std::uint32_t n = static_cast<std::uint32_t>(buf_len(o->buf));
  int rc;
  switch (t.kind) {
    case io_kind::datagram:
      if (to) {
        o->addr = *to;
        o->addrlen = family_addrlen(addr_family(*to));
        o->addr.len = o->addrlen;
        rc = h.net->send_ov(t.sock, p, n, &o->addr, &o->overlapped);
      } else {
        rc = h.net->send_ov(t.sock, p, n, nullptr, &o->overlapped);
      }
      break;
    case io_kind::stream:
      rc = h.net->send_ov(t.sock, p, n, nullptr, &o->overlapped);
      break;
    default:
      rc = h.drv->write_ov(t.dev, p, n, &o->overlapped);
      break;
  }
  return after_start(o, rc, false);
}

// Collects the result of the operation started last: the byte count, or -1 with the host's last
// error set. A finished operation returns to the initial state with its event reset, so that the
// next can be queued. out gets a view of the operation's buffer, not a copy of its bytes, and its
// len becomes the result, -1 included.
int overlapped_io_finalize(overlapped_io* o, const io_target& t, buffer* out, host::WinAddr* from) {
  int ret = -1;
  switch (o->iostate) {
    case IOSTATE_QUEUED: {
      std::uint32_t bytes = 0;
      host::Host& h = host::get();
      const bool ok = is_adapter(t) ? h.drv->ov_result(t.dev, &o->overlapped, &bytes)
                                    : h.net->ov_result(t.sock, &o->overlapped, &bytes);
      if (ok) {
        ret = static_cast<int>(bytes);
        if (out) *out = o->buf;
        o->iostate = IOSTATE_INITIAL;
        sync().reset(o->overlapped.event);
      } else {
        const std::uint32_t err = host::last_error();
        // An incomplete operation stays queued with its event untouched, so the caller can ask
        // again later.
        if (err != host::ERR_IO_INCOMPLETE) {
          o->iostate = IOSTATE_INITIAL;
          sync().reset(o->overlapped.event);
          // Set before the trace, which prints it, and again after, because the reset and the
          // logging may change what the caller reads.
          host::set_last_error(err);
          completion_trace(t, true);
          host::set_last_error(err);
        }
      }
      break;
    }
    case IOSTATE_IMMEDIATE_RETURN:
      o->iostate = IOSTATE_INITIAL;
      sync().reset(o->overlapped.event);
      if (o->status) {
        host::set_last_error(static_cast<std::uint32_t>(o->status));
        completion_trace(t, false);
        host::set_last_error(static_cast<std::uint32_t>(o->status));
      } else {
        ret = static_cast<int>(o->size);
        if (out) *out = o->buf;
      }
      break;
    case IOSTATE_INITIAL:
      host::set_last_error(is_adapter(t) ? host::ERR_INVALID_FUNCTION : host::WSAEINVAL);
      break;
    default:
      KELMAR_ASSERT(false);
  }

  if (from) {
    // A source is handed out only after a successful operation with addr_defined set and an IPv4
    // or IPv6 family; otherwise *from is emptied, so no old address remains in it.
    if (ret >= 0 && o->addr_defined) {
      const int len = o->addr.len;
      if (len != 16 && len != 24 && len != 28) bad_addrlen(len, o->addrlen);
      const int fam = addr_family(o->addr);
      if (fam == host::WIN_AF_INET || fam == host::WIN_AF_INET6)
        *from = o->addr;
      else
        *from = host::WinAddr{};
    } else {
      *from = host::WinAddr{};
    }
  }
  if (out) out->len = ret;
  return ret;
}

// ---- socket events -------------------------------------------------------------------

void socket_event_init(socket_event* e, std::uint32_t network_events, int sock, unsigned flags) {
  host::Host& h = host::get();
  // With SOCKET_EVENT_KEEP an existing event is used again, so its handle stays the same across
  // sockets; without it a new one is made.
  if (!(flags & SOCKET_EVENT_KEEP) || !e->ctrl.read.valid()) {
    e->ctrl.read = h.sync->event_create(false);
    if (!e->ctrl.read.valid()) msg(M_FATAL_ERRNO, "Error: init_net_event_win32: CreateEvent (read) failed");
  }
  if ((flags & SOCKET_EVENT_WRITE) && (!(flags & SOCKET_EVENT_KEEP) || !e->ctrl.write.valid())) {
    e->ctrl.write = h.sync->event_create(false);
    if (!e->ctrl.write.valid()) msg(M_FATAL_ERRNO, "Error: init_net_event_win32: CreateEvent (write) failed");
  }
  // Only the read event is tied to the socket, and it signals for all the requested network
  // events. The write event is driven by socket_event_update_write.
  if (!h.net->event_select(sock, e->ctrl.read, network_events))
    msg(M_FATAL_ERRNO, "Error: init_net_event_win32: WSAEventSelect call failed");
}

// As with WSAEnumNetworkEvents, reading the events also clears the socket's record and resets the
// read event, so the result must be kept, as socket_event_accumulate does.
std::uint32_t socket_event_enum(socket_event* e, int sock) {
  std::uint32_t events = 0;
  if (!host::get().net->enum_events(sock, e->ctrl.read, &events))
    msg(M_FATAL_ERRNO, "Error: reset_net_event_win32: WSAEnumNetworkEvents call failed");
  return events;
}

void socket_event_close(socket_event* e, int sock, unsigned flags) {
  host::Host& h = host::get();
  if (e->ctrl.read.valid()) {
    // An event mask of 0 ends the link between socket and event before the event may be closed; a
    // negative sock skips this step.
    if (sock >= 0 && !h.net->event_select(sock, e->ctrl.read, 0))
      msg(M_WARN_ERRNO, "Warning: close_net_event_win32: WSAEventSelect call failed");
    if (!h.sync->reset(e->ctrl.read)) msg(M_WARN_ERRNO, "Warning: ResetEvent (read) failed in close_net_event_win32");
    if (!(flags & SOCKET_EVENT_KEEP)) {
      if (!h.sync->close(e->ctrl.read))
        msg(M_WARN_ERRNO, "Warning: CloseHandle (read) failed in close_net_event_win32");
      e->ctrl.read = host::Handle{};
    }
  }
  if (e->ctrl.write.valid()) {
    if (!h.sync->reset(e->ctrl.write))
      msg(M_WARN_ERRNO, "Warning: ResetEvent (write) failed in close_net_event_win32");
    if (!(flags & SOCKET_EVENT_KEEP)) {
      if (!h.sync->close(e->ctrl.write))
        msg(M_WARN_ERRNO, "Warning: CloseHandle (write) failed in close_net_event_win32");
      e->ctrl.write = host::Handle{};
    }
  }
}

// The structure must not hold a socket yet. Events left by an earlier socket_event_detach are
// reused, and missing ones are created.
void socket_event_attach(socket_event* e, std::uint32_t network_events, int sock) {
  KELMAR_ASSERT(e->sock < 0);
  e->sock = sock;
  e->event_mask = 0;
  socket_event_init(e, network_events, sock, SOCKET_EVENT_KEEP | SOCKET_EVENT_WRITE);
}

void socket_event_accumulate(socket_event* e) { e->event_mask |= socket_event_enum(e, e->sock); }

// Makes the write event mirror the recorded FD_WRITE bit, so that writing can be waited for
// through a handle of its own.
void socket_event_update_write(socket_event* e) {
  host::Sync& s = *host::get().sync;
  const bool ok = (e->event_mask & host::FD_WRITE) ? s.set(e->ctrl.write) : s.reset(e->ctrl.write);
  if (!ok) msg(M_WARN_ERRNO, "Warning: SetEvent/ResetEvent failed in net_event_win32_reset_write");
}

void socket_event_detach(socket_event* e) {
  if (e->sock >= 0) {
    socket_event_close(e, e->sock, SOCKET_EVENT_KEEP);
    e->sock = -1;
    e->event_mask = 0;
  }
}

void socket_event_free(socket_event* e) {
  if (e->sock >= 0) {
    socket_event_close(e, e->sock, 0);
    *e = socket_event{};
  }
}

}  // namespace kelmar
