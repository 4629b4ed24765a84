// Manual-reset events and the wait on a set of them; the named exit event and the
// named network-command semaphore.
#pragma once

#include <string>

#include "host/types.h"

namespace host {

enum : int { kWaitFailed = -1, kWaitTimeout = -2 };

struct Sync {
  virtual ~Sync() = default;
  virtual Handle event_create(bool initial) = 0;          // manual reset; invalid on failure
  virtual bool set(Handle) = 0;
  virtual bool reset(Handle) = 0;
  virtual bool close(Handle) = 0;
  // Zero-time test. On Linux an armed source reports what the last wait learned: a wait
  // that finds nothing signalled looks at every source (wait_any with 0 ms does).
  virtual bool signalled(Handle) = 0;
  // Lowest signalled index, kWaitTimeout or kWaitFailed. More handles than
  // max_wait_handles() fail with last error 87.
  virtual int wait_any(const Handle* handles, int n, u32 timeout_ms) = 0;
  virtual Handle named_event(const std::string& name, bool initial) = 0;
  virtual Handle named_semaphore(const std::string& name, int count, int max) = 0;
  virtual int wait_one(Handle, u32 timeout_ms) = 0;       // 0 | kWait*
  virtual bool release(Handle) = 0;
};

// No 64-handle limit on this platform; the program's capacity arithmetic uses this.
int max_wait_handles();

// For the Linux stand-ins of sockets, the adapter and the console: a poll source
// attached to an event. When fd becomes ready for `poll_events`, the wait calls
// hook(ctx); the hook completes the pending operation and sets the event (or not,
// when the readiness ended in "would block"). With `op`, the source is one operation
// that was armed because it would block: its hook disarms it on completion, and a
// readiness that still ends in "would block" watches again at once. Without it the
// source is a level one (event selection, the console): after it set its event it is
// watched again when the event is reset, and after a report that completed nothing,
// 20 ms later.
using CompletionHook = void (*)(void* ctx, short revents);
void linux_event_arm(Handle ev, int fd, short poll_events, CompletionHook hook, void* ctx, bool op = false);
void linux_event_disarm(Handle ev);
// Output written behind (queued datagrams): `flush` runs once before the next wait that
// asks the system, or sleep, or child process wait.
void linux_wait_flush(void (*flush)());
void linux_flush_pending();

}  // namespace host
