// Events and waits on Linux. A plain event is a flag (every wait goes through this
// object, in one thread); an armed event also carries a poll source whose readiness runs
// the owner's completion hook. The named exit event is a FIFO (signalled = readable) and
// the named semaphore a lock file, both owner-only in the host root's object directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

namespace {

constexpr int kMaxWaitHandles = 4096;
// A source whose hook ran without completing anything is left out of the poll set for
// this long, so that a level-triggered readiness that ends in "would block" cannot spin.
constexpr std::int64_t kIdleSourceBackoffMs = 20;
constexpr u32 kInfinite = 0xFFFFFFFFu;
constexpr int kSemaphoreRetryMs = 50;

std::int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Kind { Event, NamedEvent, Semaphore };

struct Slot {
  bool used = false;
  Kind kind = Kind::Event;
  bool signalled = false;   // plain and armed events
  int fd = -1;              // FIFO or lock file
  bool locked = false;      // semaphore held by us
  // Poll source of an armed event.
  int src_fd = -1;
  short src_events = 0;
  CompletionHook hook = nullptr;
  void* ctx = nullptr;
  std::int64_t idle_until = 0;
  unsigned stamp = 0;       // dedupes a handle listed twice in one wait
};

bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

std::string object_path(const char* kind, const std::string& name) {
  std::string root;
  Host& h = get();
  if (!h.sys || !h.sys->env("SystemRoot", &root) || root.empty()) root = default_host_root();
  const std::string dir = root + "/objects";
  ::mkdir(dir.c_str(), 0700);
  return dir + "/" + kind + "." + name;
}

class LinuxSync final : public Sync {
 public:
  Handle event_create(bool initial) override {
    const int id = alloc();
    slots_[id].kind = Kind::Event;
    slots_[id].signalled = initial;
    return Handle{id};
  }

  bool set(Handle h) override {
    Slot* s = slot(h);
    if (!s) return false;
    if (s->kind == Kind::NamedEvent) {
      if (fd_readable(s->fd)) return true;
      const char c = 'x';
      if (::write(s->fd, &c, 1) != 1) return fail_errno();
      return true;
    }
    s->signalled = true;
    return true;
  }

  bool reset(Handle h) override {
    Slot* s = slot(h);
    if (!s) return false;
    if (s->kind == Kind::NamedEvent) {
      char buf[64];
      while (::read(s->fd, buf, sizeof buf) > 0) {
      }
      return true;
    }
    s->signalled = false;
    return true;
  }

  bool close(Handle h) override {
    Slot* s = slot(h);
    if (!s) return false;
    if (s->fd >= 0) ::close(s->fd);
    *s = Slot{};
    free_.push_back(h.id);
    return true;
  }

  bool signalled(Handle h) override {
    Slot* s = slot(h);
    if (!s) return false;
    return check(h.id, true);
  }

  int wait_any(const Handle* handles, int n, u32 timeout_ms) override {
    if (n < 0 || n > kMaxWaitHandles) {
      set_last_error(ERR_INVALID_PARAMETER);
      return kWaitFailed;
    }
    for (int i = 0; i < n; ++i)
      if (!slot(handles[i])) return kWaitFailed;
    const std::int64_t start = mono_ms();
    std::vector<pollfd>& fds = pollfds_;
    std::vector<int>& owner = owners_;
    for (;;) {
      for (int i = 0; i < n; ++i)
        if (check(handles[i].id, false)) return i;

      // Poll the sources of the handles that are not signalled.
      fds.clear();
      owner.clear();
      ++stamp_;
      const std::int64_t t = mono_ms();
      std::int64_t next_idle_end = -1;
      for (int i = 0; i < n; ++i) {
        Slot& s = slots_[handles[i].id];
        if (s.stamp == stamp_) continue;
        s.stamp = stamp_;
        if (s.kind == Kind::NamedEvent) {
          fds.push_back(pollfd{s.fd, POLLIN, 0});
          owner.push_back(handles[i].id);
        } else if (s.kind == Kind::Event && s.src_fd >= 0) {
          if (s.idle_until > t) {
            if (next_idle_end < 0 || s.idle_until < next_idle_end) next_idle_end = s.idle_until;
            continue;
          }
          fds.push_back(pollfd{s.src_fd, s.src_events, 0});
          owner.push_back(handles[i].id);
        }
      }
      int wait_ms = 0;
      if (timeout_ms == kInfinite) {
        wait_ms = -1;
      } else {
        const std::int64_t left = start + timeout_ms - t;
        wait_ms = left > 0 ? static_cast<int>(left) : 0;
      }
      if (next_idle_end >= 0) {
        const int until = static_cast<int>(next_idle_end - t);
        if (wait_ms < 0 || until < wait_ms) wait_ms = until;
      }
      const int rc = ::poll(fds.data(), fds.size(), wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return fail_errno() ? kWaitFailed : kWaitFailed;
      }
      for (std::size_t k = 0; k < fds.size() && rc > 0; ++k) {
        if (!fds[k].revents) continue;
        const int id = owner[k];
        Slot& s = slots_[id];
        if (!s.used || s.kind != Kind::Event || s.src_fd != fds[k].fd || !s.hook) continue;
        run_hook(id, fds[k].revents);
      }
      for (int i = 0; i < n; ++i)
        if (check(handles[i].id, false)) return i;
      if (timeout_ms != kInfinite && mono_ms() - start >= static_cast<std::int64_t>(timeout_ms))
        return kWaitTimeout;
    }
  }

  Handle named_event(const std::string& name, bool initial) override {
    const std::string path = object_path("event", name);
    if (::mkfifo(path.c_str(), 0600) < 0 && errno != EEXIST) {
      set_last_error(errno_to_win_file(errno));
      return Handle{};
    }
    struct ::stat st{};
    if (::stat(path.c_str(), &st) < 0 || !S_ISFIFO(st.st_mode)) {
      set_last_error(ERR_INVALID_HANDLE);
      return Handle{};
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      set_last_error(errno_to_win_file(errno));
      return Handle{};
    }
    const int id = alloc();
    slots_[id].kind = Kind::NamedEvent;
    slots_[id].fd = fd;
    if (initial) set(Handle{id});
    return Handle{id};
  }

  Handle named_semaphore(const std::string& name, int /*count*/, int /*max*/) override {
    const std::string path = object_path("semaphore", name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      set_last_error(errno_to_win_file(errno));
      return Handle{};
    }
    const int id = alloc();
    slots_[id].kind = Kind::Semaphore;
    slots_[id].fd = fd;
    return Handle{id};
  }

  int wait_one(Handle h, u32 timeout_ms) override {
    Slot* s = slot(h);
    if (!s) return kWaitFailed;
    if (s->kind != Kind::Semaphore) {
      const int r = wait_any(&h, 1, timeout_ms);
      return r == 0 ? 0 : r;
    }
    const std::int64_t start = mono_ms();
    for (;;) {
      if (::flock(s->fd, LOCK_EX | LOCK_NB) == 0) {
        s->locked = true;
        return 0;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        fail_errno();
        return kWaitFailed;
      }
      const std::int64_t elapsed = mono_ms() - start;
      if (timeout_ms != kInfinite && elapsed >= static_cast<std::int64_t>(timeout_ms))
        return kWaitTimeout;
      std::int64_t step = kSemaphoreRetryMs;
      if (timeout_ms != kInfinite && timeout_ms - elapsed < step) step = timeout_ms - elapsed;
      const timespec ts{0, static_cast<long>(step) * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
  }

  bool release(Handle h) override {
    Slot* s = slot(h);
    if (!s) return false;
    if (s->kind != Kind::Semaphore || !s->locked) {
      set_last_error(298);   // too many posts
      return false;
    }
    if (::flock(s->fd, LOCK_UN) < 0) return fail_errno();
    s->locked = false;
    return true;
  }

  void arm(Handle ev, int fd, short events, CompletionHook hook, void* ctx) {
    Slot* s = slot(ev);
    if (!s || s->kind != Kind::Event) return;
    s->src_fd = fd;
    s->src_events = events;
    s->hook = hook;
    s->ctx = ctx;
    s->idle_until = 0;
  }

  void disarm(Handle ev) {
    Slot* s = slot(ev);
    if (!s) return;
    s->src_fd = -1;
    s->src_events = 0;
    s->hook = nullptr;
    s->ctx = nullptr;
    s->idle_until = 0;
  }

 private:
  int alloc() {
    int id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      id = static_cast<int>(slots_.size());
      slots_.emplace_back();
    }
    slots_[id] = Slot{};
    slots_[id].used = true;
    return id;
  }

  Slot* slot(Handle h) {
    if (h.id < 0 || h.id >= static_cast<int>(slots_.size()) || !slots_[h.id].used) {
      set_last_error(ERR_INVALID_HANDLE);
      return nullptr;
    }
    return &slots_[h.id];
  }

  static bool fail_errno() {
    set_last_error(errno_to_win_file(errno));
    return false;
  }

  void run_hook(int id, short revents) {
    Slot& s = slots_[id];
    CompletionHook hook = s.hook;
    void* ctx = s.ctx;
    hook(ctx, revents);
    // The hook may have closed or re-armed the event.
    Slot& after = slots_[id];
    if (after.used && after.kind == Kind::Event && !after.signalled && after.hook)
      after.idle_until = mono_ms() + kIdleSourceBackoffMs;
  }

  // Signalled now; with `probe`, an armed source is given a zero-time poll first.
  bool check(int id, bool probe) {
    Slot& s = slots_[id];
    switch (s.kind) {
      case Kind::NamedEvent:
        return fd_readable(s.fd);
      case Kind::Semaphore:
        return false;
      case Kind::Event:
        break;
    }
    if (s.signalled) return true;
    if (probe && s.src_fd >= 0 && s.hook) {
      pollfd p{s.src_fd, s.src_events, 0};
      if (::poll(&p, 1, 0) > 0 && p.revents) run_hook(id, p.revents);
      return slots_[id].used && slots_[id].signalled;
    }
    return false;
  }

  std::vector<Slot> slots_;
  std::vector<int> free_;
  std::vector<pollfd> pollfds_;
  std::vector<int> owners_;
  unsigned stamp_ = 0;
};

LinuxSync& instance() {
  static LinuxSync s;
  return s;
}

}  // namespace

Sync* linux_sync() { return &instance(); }

int max_wait_handles() { return kMaxWaitHandles; }

void linux_event_arm(Handle ev, int fd, short poll_events, CompletionHook hook, void* ctx) {
  instance().arm(ev, fd, poll_events, hook, ctx);
}

void linux_event_disarm(Handle ev) { instance().disarm(ev); }

}  // namespace host
