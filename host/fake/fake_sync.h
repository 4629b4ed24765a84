// A Sync for unit tests: events are flags, waits run on a virtual clock (a wait that
// would block advances the clock to its deadline or to the next scheduled event), and
// tests can set events at chosen virtual times.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class FakeSystem;

class FakeSync : public Sync {
 public:
  // Waits advance `clock` when given; the sync keeps its own elapsed count anyway.
  explicit FakeSync(FakeSystem* clock = nullptr) : clock_(clock) {}

  // Sets `h` once `after_ms` of virtual time have passed from now.
  void schedule_set(Handle h, std::int64_t after_ms);
  // Called at the start of every wait that would block (before the clock moves).
  std::function<void(u32 timeout_ms)> on_block;
  std::int64_t elapsed_ms() const { return elapsed_ms_; }
  void advance(std::int64_t ms);
  std::vector<u32> wait_timeouts;   // the time-out of every wait_any, in order
  int open_events() const;
  bool fail_create = false;         // event_create and named_event fail (last error 8)

  Handle event_create(bool initial) override;
  bool set(Handle h) override;
  bool reset(Handle h) override;
  bool close(Handle h) override;
  bool signalled(Handle h) override;
  int wait_any(const Handle* handles, int n, u32 timeout_ms) override;
  Handle named_event(const std::string& name, bool initial) override;
  Handle named_semaphore(const std::string& name, int count, int max) override;
  int wait_one(Handle h, u32 timeout_ms) override;
  bool release(Handle h) override;

  // Named objects, as another process would see them.
  void set_named(const std::string& name);
  bool named_signalled(const std::string& name) const;

 private:
  struct Ev {
    bool used = false;
    bool signalled = false;
    std::string name;   // named event
    bool semaphore = false;
  };
  struct Pending {
    std::int64_t at;
    Handle h;
  };
  Ev* ev(Handle h);
  bool is_set(Handle h);
  void fire_due();

  FakeSystem* clock_;
  std::vector<Ev> evs_;
  std::vector<Pending> pending_;
  std::map<std::string, bool> named_;          // named event states
  std::map<std::string, int> sem_count_;       // named semaphore counts
  std::int64_t elapsed_ms_ = 0;
};

}  // namespace host
