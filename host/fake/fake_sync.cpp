// The test Sync on a virtual clock.
#include "host/fake/fake_sync.h"

#include <algorithm>

#include "host/fake/fake_system.h"

namespace host {

namespace {
constexpr u32 kInfinite = 0xFFFFFFFFu;
}

// A handle is an index into evs_, and close only clears its slot, so a closed handle fails here
// and is never given to a newer object. The pointer aims into a vector: creating another event may
// move the slots and leave it dangling.
FakeSync::Ev* FakeSync::ev(Handle h) {
  if (h.id < 0 || h.id >= static_cast<int>(evs_.size()) || !evs_[h.id].used) {
    set_last_error(ERR_INVALID_HANDLE);
    return nullptr;
  }
  return &evs_[h.id];
}

bool FakeSync::is_set(Handle h) {
  Ev* e = ev(h);
  if (!e || e->semaphore) return false;
  // Handles opened under one name share the flag in named_; the slot's own signalled field counts
  // only for unnamed events.
  if (!e->name.empty()) return named_[e->name];
  return e->signalled;
}

void FakeSync::schedule_set(Handle h, std::int64_t after_ms) {
  pending_.push_back(Pending{elapsed_ms_ + after_ms, h});
}

void FakeSync::advance(std::int64_t ms) {
  if (ms <= 0) return;
  elapsed_ms_ += ms;
  if (clock_) clock_->advance_ms(ms);
  fire_due();
}

// Entries due exactly now fire too. One whose handle has been closed is dropped without setting
// anything.
void FakeSync::fire_due() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->at <= elapsed_ms_) {
      if (ev(it->h)) set(it->h);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

int FakeSync::open_events() const {
  return static_cast<int>(std::count_if(evs_.begin(), evs_.end(), [](const Ev& e) { return e.used; }));
}

Handle FakeSync::event_create(bool initial) {
  if (fail_create) {
    set_last_error(ERR_NOT_ENOUGH_MEMORY);
    return Handle{};
  }
  evs_.push_back(Ev{true, initial, {}, false});
  return Handle{static_cast<int>(evs_.size()) - 1};
}

bool FakeSync::set(Handle h) {
  Ev* e = ev(h);
  if (!e) return false;
  if (!e->name.empty())
    named_[e->name] = true;
  else
    e->signalled = true;
  return true;
}

bool FakeSync::reset(Handle h) {
  Ev* e = ev(h);
  if (!e) return false;
  if (!e->name.empty())
    named_[e->name] = false;
  else
    e->signalled = false;
  return true;
}

// The shared state in named_ or sem_count_ outlives the slot, so opening the name again finds it
// as it was left.
bool FakeSync::close(Handle h) {
  Ev* e = ev(h);
  if (!e) return false;
  *e = Ev{};
  return true;
}

bool FakeSync::signalled(Handle h) { return is_set(h); }

int FakeSync::wait_any(const Handle* handles, int n, u32 timeout_ms) {
  wait_timeouts.push_back(timeout_ms);
  if (n < 0 || n > max_wait_handles()) {
    set_last_error(ERR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  for (int i = 0; i < n; ++i)
    if (!ev(handles[i])) return kWaitFailed;
  // The lowest index wins when several are set. The wait leaves the flag up, so events act as
  // manual-reset and need reset().
  auto lowest = [&]() {
    for (int i = 0; i < n; ++i)
      if (is_set(handles[i])) return i;
    return -1;
  };
  int i = lowest();
  if (i >= 0) return i;
  if (timeout_ms == 0) return kWaitTimeout;
  // The hook may set events, so the handles are looked at again before the clock moves. The
  // deadline is worked out afterwards, from whatever time the hook leaves.
  if (on_block) {
    on_block(timeout_ms);
    if ((i = lowest()) >= 0) return i;
  }
  // At elapsed 100 with a time-out of 50 the deadline is 150: a set due at 120 is reached by a
  // step of 20, while one due at 160 ends the loop and the clock stops at 150.
  const std::int64_t deadline =
      timeout_ms == kInfinite ? -1 : elapsed_ms_ + static_cast<std::int64_t>(timeout_ms);
  // Step through the scheduled sets that fall before the deadline.
  for (;;) {
    std::int64_t next = -1;
    for (const Pending& p : pending_)
      if (next < 0 || p.at < next) next = p.at;
    if (next < 0 || (deadline >= 0 && next > deadline)) break;
    advance(next - elapsed_ms_);
    // advance() returns early on a step of 0, so a set scheduled with after_ms 0 fires only here;
    // without this call the loop would pick the same entry again without end.
    fire_due();
    if ((i = lowest()) >= 0) return i;
  }
  if (deadline < 0) {   // nothing can ever wake this wait
    set_last_error(ERR_INVALID_FUNCTION);
    return kWaitFailed;
  }
  advance(deadline - elapsed_ms_);
  return kWaitTimeout;
}

Handle FakeSync::named_event(const std::string& name, bool initial) {
  if (fail_create) {
    set_last_error(ERR_ACCESS_DENIED);
    return Handle{};
  }
  // An existing event keeps its state unless `initial` asks for it to be set; passing false
  // doesn't clear it.
  if (!named_.count(name)) named_[name] = initial;
  else if (initial) named_[name] = true;
  evs_.push_back(Ev{true, false, name, false});
  return Handle{static_cast<int>(evs_.size()) - 1};
}

Handle FakeSync::named_semaphore(const std::string& name, int count, int /*max*/) {
  // Only the first open of a name sets the count; later opens share what is left.
  if (!sem_count_.count(name)) sem_count_[name] = count;
  evs_.push_back(Ev{true, false, name, true});
  return Handle{static_cast<int>(evs_.size()) - 1};
}

int FakeSync::wait_one(Handle h, u32 timeout_ms) {
  Ev* e = ev(h);
  if (!e) return kWaitFailed;
  if (e->semaphore) {
    if (sem_count_[e->name] > 0) {
      --sem_count_[e->name];
      return 0;
    }
    if (timeout_ms != kInfinite) advance(timeout_ms);
    return kWaitTimeout;
  }
  const int r = wait_any(&h, 1, timeout_ms);
  return r == 0 ? 0 : r;
}

bool FakeSync::release(Handle h) {
  Ev* e = ev(h);
  if (!e || !e->semaphore) return false;
  ++sem_count_[e->name];
  return true;
}

void FakeSync::set_named(const std::string& name) { named_[name] = true; }

bool FakeSync::named_signalled(const std::string& name) const {
  auto it = named_.find(name);
  return it != named_.end() && it->second;
}

}  // namespace host
