// Events and waits on Linux. A plain event is a flag (every wait goes through this
// object, in one thread); an armed event also carries a poll source whose readiness runs
// the owner's completion hook. Sources sit in one epoll set as one-shot registrations:
// arming enables the descriptor, a report disables it until the owner arms it again, so
// a descriptor is never reported twice for one readiness and the set is not rebuilt per
// wait. A wait that finds an event already signalled returns without a system call; every
// few such waits it still collects the reports of the other sources, so that a source
// which completes at once every time cannot starve the rest. The named exit event is a
// FIFO (signalled = readable) and the named semaphore a lock file, both owner-only in the
// host root's object directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

namespace {

constexpr int kMaxWaitHandles = 4096;
// A level source whose hook ran without completing anything stays disabled for this long,
// so that a readiness that ends in "would block" cannot spin the wait.
constexpr std::int64_t kIdleSourceBackoffMs = 20;
// A wait that returns at once (something already signalled) collects the other sources'
// reports at least every this many waits.
constexpr int kQuickWaitsPerCollect = 8;
constexpr int kEpollBatch = 64;
constexpr u32 kInfinite = 0xFFFFFFFFu;
constexpr int kSemaphoreRetryMs = 50;

std::int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Kind { Event, NamedEvent, Semaphore };

// Why an armed level source is not enabled in the epoll set.
enum class Park { None, UntilReset, UntilTime };

struct Slot {
  bool used = false;
  Kind kind = Kind::Event;
  bool signalled = false;   // plain and armed events
  int fd = -1;              // FIFO or lock file
  bool locked = false;      // semaphore held by us
  bool fifo_enabled = false;   // named event: its FIFO is enabled in the epoll set
  // Poll source of an armed event.
  int src_fd = -1;
  short src_events = 0;
  CompletionHook hook = nullptr;
  void* ctx = nullptr;
  bool op = false;          // one operation: the hook completes it or it stays armed
  Park park = Park::None;
  std::int64_t park_until = 0;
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
  LinuxSync() { epfd_ = ::epoll_create1(EPOLL_CLOEXEC); }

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
    // A level source that reported readiness watches its descriptor again.
    if (s->park == Park::UntilReset && s->src_fd >= 0 && h.id != in_hook_) {
      s->park = Park::None;
      enable(s->src_fd);
    }
    return true;
  }

  bool close(Handle h) override {
    Slot* s = slot(h);
    if (!s) return false;
    if (s->src_fd >= 0) detach(h.id);
    if (s->fd >= 0) ::close(s->fd);
    *s = Slot{};
    free_.push_back(h.id);
    return true;
  }

  // What the waits have learned: no system call for an armed source (a named event's
  // FIFO is tested directly).
  bool signalled(Handle h) override {
    Slot* s = slot(h);
    if (!s) return false;
    return check(h.id);
  }

  int wait_any(const Handle* handles, int n, u32 timeout_ms) override {
    if (n < 0 || n > kMaxWaitHandles) {
      set_last_error(ERR_INVALID_PARAMETER);
      return kWaitFailed;
    }
    for (int i = 0; i < n; ++i)
      if (!slot(handles[i])) return kWaitFailed;
    // The clock is read when first needed: a wait that finds something already signalled
    // and no parked source reads it not at all.
    std::int64_t start = -1;
    if (!timed_.empty()) unpark_due(start = mono_ms());
    int i = lowest(handles, n);
    if (i >= 0) {
      if (++quick_waits_ < kQuickWaitsPerCollect) return i;
      if (!collect(0)) return kWaitFailed;
      return lowest(handles, n);
    }
    for (int k = 0; k < n; ++k) {
      Slot& s = slots_[handles[k].id];
      if (s.kind == Kind::NamedEvent && !s.fifo_enabled) s.fifo_enabled = enable_fd(s.fd);
    }
    if (start < 0) start = mono_ms();
    for (std::int64_t t = start;;) {
      int wait_ms;
      if (timeout_ms == kInfinite) {
        wait_ms = -1;
      } else {
        const std::int64_t left = start + timeout_ms - t;
        wait_ms = left > 0 ? static_cast<int>(left) : 0;
      }
      if (!timed_.empty()) {
        std::int64_t first = -1;
        for (int id : timed_)
          if (first < 0 || slots_[id].park_until < first) first = slots_[id].park_until;
        const int until = first > t ? static_cast<int>(first - t) : 0;
        if (wait_ms < 0 || until < wait_ms) wait_ms = until;
      }
      if (!collect(wait_ms)) return kWaitFailed;
      if ((i = lowest(handles, n)) >= 0) return i;
      t = mono_ms();
      if (timeout_ms != kInfinite && t - start >= static_cast<std::int64_t>(timeout_ms)) return kWaitTimeout;
      unpark_due(t);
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
    slots_[id].fifo_enabled = enable_fd(fd);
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

  void arm(Handle ev, int fd, short events, CompletionHook hook, void* ctx, bool op) {
    Slot* s = slot(ev);
    if (!s || s->kind != Kind::Event) return;
    if (s->src_fd >= 0) detach(ev.id);
    s->src_fd = fd;
    s->src_events = events;
    s->hook = hook;
    s->ctx = ctx;
    s->op = op;
    s->park = Park::None;
    if (fd >= static_cast<int>(watchers_.size())) watchers_.resize(static_cast<std::size_t>(fd) + 1);
    watchers_[fd].push_back(ev.id);
    enable(fd);
  }

  void disarm(Handle ev) {
    Slot* s = slot(ev);
    if (!s || s->src_fd < 0) return;
    // The descriptor may stay enabled: a report for it that nobody waits for is dropped,
    // and being one-shot it is not reported again.
    detach(ev.id);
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

  // Removes an armed source from its descriptor's watchers.
  void detach(int id) {
    Slot& s = slots_[id];
    if (s.src_fd >= 0 && s.src_fd < static_cast<int>(watchers_.size())) {
      std::vector<int>& w = watchers_[s.src_fd];
      w.erase(std::remove(w.begin(), w.end(), id), w.end());
    }
    if (s.park == Park::UntilTime) timed_.erase(std::remove(timed_.begin(), timed_.end(), id), timed_.end());
    s.src_fd = -1;
    s.src_events = 0;
    s.hook = nullptr;
    s.ctx = nullptr;
    s.op = false;
    s.park = Park::None;
  }

  // Enables a descriptor for the events its unparked watchers want, one report.
  void enable(int fd) {
    short events = 0;
    if (fd < static_cast<int>(watchers_.size()))
      for (int id : watchers_[fd])
        if (slots_[id].park == Park::None) events |= slots_[id].src_events;
    if (!events) return;
    epoll_event e{};
    e.events = static_cast<std::uint32_t>(events) | EPOLLONESHOT;
    e.data.fd = fd;
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e) == 0) return;
    if (errno == ENOENT) (void)::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e);
  }

  // A named event's FIFO: one report of readability.
  bool enable_fd(int fd) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.fd = fd;
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e) == 0) return true;
    return errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  // One epoll wait; runs the hooks of the reported descriptors. False on failure.
  bool collect(int wait_ms) {
    quick_waits_ = 0;
    linux_flush_pending();
    epoll_event ev[kEpollBatch];
    int r;
    do {
      r = ::epoll_wait(epfd_, ev, kEpollBatch, wait_ms);
    } while (r < 0 && errno == EINTR && wait_ms == 0);
    if (r < 0) {
      if (errno == EINTR) return true;
      return fail_errno();
    }
    for (int k = 0; k < r; ++k) {
      const int fd = ev[k].data.fd;
      const short revents = static_cast<short>(ev[k].events & 0xFFFF);
      if (fd >= static_cast<int>(watchers_.size()) || watchers_[fd].empty()) {
        for (Slot& s : slots_)
          if (s.used && s.kind == Kind::NamedEvent && s.fd == fd) s.fifo_enabled = false;
        continue;
      }
      // Hooks may arm, disarm or close sources: work on a copy of the watchers.
      scratch_ = watchers_[fd];
      bool rearm = false;
      for (int id : scratch_) {
        Slot& s = slots_[id];
        if (!s.used || s.src_fd != fd || !s.hook || s.park != Park::None) continue;
        if (!(revents & (s.src_events | POLLERR | POLLHUP))) {
          rearm = true;   // waits for the other direction
          continue;
        }
        run_hook(id, revents);
        Slot& after = slots_[id];
        if (!after.used || after.src_fd != fd) continue;   // completed and disarmed
        if (after.op) {
          rearm = true;   // would block after all: watch again
        } else if (after.signalled) {
          after.park = Park::UntilReset;
        } else {
          after.park = Park::UntilTime;
          after.park_until = mono_ms() + kIdleSourceBackoffMs;
          timed_.push_back(id);
        }
      }
      if (rearm) enable(fd);
    }
    return true;
  }

  void run_hook(int id, short revents) {
    Slot& s = slots_[id];
    CompletionHook hook = s.hook;
    void* ctx = s.ctx;
    in_hook_ = id;
    hook(ctx, revents);
    in_hook_ = -1;
  }

  void unpark_due(std::int64_t now) {
    for (std::size_t k = 0; k < timed_.size();) {
      Slot& s = slots_[timed_[k]];
      if (s.park_until > now) {
        ++k;
        continue;
      }
      s.park = Park::None;
      const int fd = s.src_fd;
      timed_[k] = timed_.back();
      timed_.pop_back();
      if (fd >= 0) enable(fd);
    }
  }

  int lowest(const Handle* handles, int n) {
    for (int i = 0; i < n; ++i)
      if (check(handles[i].id)) return i;
    return -1;
  }

  bool check(int id) {
    Slot& s = slots_[id];
    switch (s.kind) {
      case Kind::NamedEvent:
        return fd_readable(s.fd);
      case Kind::Semaphore:
        return false;
      case Kind::Event:
        break;
    }
    return s.signalled;
  }

  int epfd_ = -1;
  std::vector<Slot> slots_;
  std::vector<int> free_;
  std::vector<std::vector<int>> watchers_;   // by descriptor: the armed sources on it
  std::vector<int> scratch_;
  std::vector<int> timed_;                   // sources parked until a time
  int quick_waits_ = 0;
  int in_hook_ = -1;
};

LinuxSync& instance() {
  static LinuxSync s;
  return s;
}

}  // namespace

Sync* linux_sync() { return &instance(); }

int max_wait_handles() { return kMaxWaitHandles; }

void linux_event_arm(Handle ev, int fd, short poll_events, CompletionHook hook, void* ctx, bool op) {
  instance().arm(ev, fd, poll_events, hook, ctx, op);
}

void linux_event_disarm(Handle ev) { instance().disarm(ev); }

namespace {
// One entry per kind of output written behind (datagrams, adapter frames).
constexpr int kMaxFlushes = 4;
void (*g_pending_flush[kMaxFlushes])() = {};
int g_pending_count = 0;
}

void linux_wait_flush(void (*flush)()) {
  for (int i = 0; i < g_pending_count; ++i)
    if (g_pending_flush[i] == flush) return;
  if (g_pending_count == kMaxFlushes) linux_flush_pending();   // not expected: send what is queued now
  g_pending_flush[g_pending_count++] = flush;
}

void linux_flush_pending() {
  // A flush may register again (output still behind); that one waits for the next wait.
  void (*run[kMaxFlushes])();
  const int n = g_pending_count;
  for (int i = 0; i < n; ++i) run[i] = g_pending_flush[i];
  g_pending_count = 0;
  for (int i = 0; i < n; ++i) run[i]();
}

}  // namespace host
