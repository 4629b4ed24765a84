// Signals and their processing.
#include "core/sig.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/buffer.h"
#include "core/win32.h"

namespace kelmar {

namespace {

// Keeps one pending signal per record and turns it into an exit, a restart or a report. Sources
// store into a record, either the process-wide one or one passed in; the running loop then hands
// it to process_signal, whose result says whether the loop goes on. With exit notification on, the
// first SIGTERM or SIGINT is consumed and a one-second timer takes over, and exit_notify_timer
// later raises the SIGTERM that really ends the loop. The statistics report goes out line by line
// through a callback, so the same code can serve different sinks.
struct signame {
  int value;
  const char* upper;
  const char* lower;
};

constexpr signame kSignames[] = {
    {SIGNAL_INT, "SIGINT", "sigint"},
    {SIGNAL_TERM, "SIGTERM", "sigterm"},
    {SIGNAL_HUP, "SIGHUP", "sighup"},
    {SIGNAL_USR1, "SIGUSR1", "sigusr1"},
    {SIGNAL_USR2, "SIGUSR2", "sigusr2"},
};

signal_record g_process_signal;

}  // namespace

signal_record* process_signal_record() { return &g_process_signal; }

int parse_signal(const char* name) {
  if (!name) return -1;
  // The match is exact and case-sensitive against the upper-case column, so "sighup" gives -1.
  for (const signame& s : kSignames)
    if (!std::strcmp(name, s.upper)) return s.value;
  return -1;
}

const char* signal_name(int sig, bool upper) {
  for (const signame& s : kSignames)
    if (sig == s.value) return upper ? s.upper : s.lower;
  return "UNKNOWN";
}

const char* signal_description(int sig, const char* text) { return text ? text : signal_name(sig, false); }

void register_signal(signal_record* sr, int sig, const char* text) {
  // A pending SIGTERM stays, so a later restart request such as SIGUSR1 cannot turn an exit into a
  // restart. The throw functions have no such guard and overwrite whatever is pending.
  if (sr->signal != SIGNAL_TERM) sr->signal = sig;
  sr->text = text;
}

void throw_signal(int sig) {
  g_process_signal.signal = sig;
  g_process_signal.hard = true;
}

void throw_signal_soft(int sig, const char* text) {
  g_process_signal.signal = sig;
  g_process_signal.text = text;
  g_process_signal.hard = false;
}

void signal_reset(signal_record* sr) {
  if (!sr) return;
  sr->signal = 0;
  sr->text = nullptr;
  sr->hard = false;
}

void print_signal(const signal_record* sr, const char* title, msg_flags flags) {
  if (!title) title = "process";
  if (!sr) {
    msg(flags, "Unknown signal received");
    return;
  }
  const char* hs = sr->hard ? "hard" : "soft";
  const char* type = sr->text ? sr->text : "";
  switch (sr->signal) {
    case SIGNAL_HUP:
    case SIGNAL_USR1:
      msg(flags, "%s[%s,%s] received, %s restarting", signal_name(sr->signal, true), hs, type, title);
      break;
    case SIGNAL_INT:
    case SIGNAL_TERM:
      msg(flags, "%s[%s,%s] received, %s exiting", signal_name(sr->signal, true), hs, type, title);
      break;
    default:
      msg(flags, "Unknown signal %d [%s,%s] received by %s", sr->signal, hs, type, title);
      break;
  }
}

void signal_restart_status(const signal_record* sr, signal_state_fn fn, void* arg) {
  if (!sr || !fn) return;
  const char* state = nullptr;
  switch (sr->signal) {
    case SIGNAL_HUP:
    case SIGNAL_USR1:
      state = "RECONNECTING";
      break;
    case SIGNAL_INT:
    case SIGNAL_TERM:
      state = "EXITING";
      break;
    default:
      return;
  }
  // The fallback is the upper-case name, unlike signal_description, which falls back to lower
  // case.
  fn(arg, state, sr->text ? sr->text : signal_name(sr->signal, true));
}

void remap_signal(signal_record* sr, int remap_usr1) {
  if (sr->signal == SIGNAL_USR1 && remap_usr1) sr->signal = remap_usr1;
}

// ---- exit notification -----------------------------------------------------------

namespace {

void exit_notify_start(signal_record* sr, const signal_loop& loop) {
  msg(M_INFO, "SIGTERM received, sending exit notification to peer");
  periodic_timer_init(&loop.notify->timer, 1, 0);
  if (loop.reset_coarse_timers) loop.reset_coarse_timers(loop.arg);
  // Clearing the record lets the loop carry on while the notification runs, and leaves room for a
  // second signal to be noticed.
  signal_reset(sr);
  win32_signal_close();
  // A nonzero start marks the notification as running, and the deadline is counted from it.
  loop.notify->start = now;
}

}  // namespace

bool exit_notify_timer(exit_notify* en, signal_record* sr, int seconds, time_value* wait) {
  if (!periodic_timer_fire(&en->timer, wait, TIMER_RETRY_DEFAULT)) return false;
  KELMAR_ASSERT(en->start && seconds);
  // With start 100 and seconds 3, firings before 103 return true and ask for a message; the first
  // at 103 or later raises SIGTERM instead. The sum is widened to 64 bits so that a start near the
  // 32-bit limit cannot overflow.
  if (now >= static_cast<std::int64_t>(en->start) + seconds) {
    periodic_timer_clear(&en->timer);
    // start stays nonzero here, so process_signal sees the notification as already running and
    // lets this SIGTERM end the loop rather than starting another round.
    sr->signal = SIGNAL_TERM;
    sr->text = "exit-with-notification";
    return false;
  }
  return true;
}

bool process_signal(signal_record* sr, const signal_loop& loop) {
  switch (sr->signal) {
    case SIGNAL_TERM:
    case SIGNAL_INT:
      // A second SIGTERM or SIGINT during the notification fails this test and ends the loop at
      // once.
      if (loop.explicit_exit_notify > 0 && loop.notify && !exit_notify_running(*loop.notify)) {
        exit_notify_start(sr, loop);
        return true;
      }
      return false;
    case SIGNAL_USR2:
      if (loop.print_statistics) loop.print_statistics(loop.arg);
      signal_reset(sr);
      return true;
    default:
      // SIGHUP and SIGUSR1 land here: the loop ends and the signal stays in the record for the
      // caller to act on.
      return false;
  }
}

// ---- statistics ---------------------------------------------------------------------

void print_statistics(const traffic_counters& c, status_line_fn emit, void* arg) {
  arena a = arena_new();
  char line[512];
  emit(arg, "Corvane STATISTICS");
  std::snprintf(line, sizeof line, "Updated,%s", time_string(0, 0, false, &a));
  emit(arg, line);
  const struct {
    const char* label;
    std::uint64_t value;
  } counters[] = {
      {"TUN/TAP read bytes", c.tun_read_bytes},   {"TUN/TAP write bytes", c.tun_write_bytes},
      {"TCP/UDP read bytes", c.link_read_bytes},  {"TCP/UDP write bytes", c.link_write_bytes},
      {"Auth read bytes", c.link_read_bytes_auth},
  };
  for (const auto& k : counters) {
    std::snprintf(line, sizeof line, "%s,%" PRIu64, k.label, k.value);
    // The line buffer is reused for the next entry, so a sink that keeps the text must copy it
    // before returning.
    emit(arg, line);
  }
  if (c.compression) {
    const char* p = c.compression;
    while (*p) {
      const std::size_t n = std::strcspn(p, "\n");
      // Empty lines are dropped: "a\n\nb" emits "a" and "b". Lines longer than 511 characters are
      // cut by the buffer size.
      if (n) {
        std::snprintf(line, sizeof line, "%.*s", static_cast<int>(n), p);
        emit(arg, line);
      }
      p += n;
      // Steps over a newline only, never the terminator, so a last line without a newline still
      // ends the loop properly.
      if (*p == '\n') ++p;
    }
  }
  if (c.driver_info) {
    std::snprintf(line, sizeof line, "VANTETH driver status,\"%s\"", c.driver_info);
    emit(arg, line);
  }
  emit(arg, "END");
  arena_free(&a);
}

void print_statistics_to_log(const traffic_counters& c) {
  // The line goes through "%s" because its text may contain percent signs. The lambda captures
  // nothing, which is what lets it convert to the plain function pointer.
  print_statistics(c, [](void*, const char* line) { msg(M_INFO, "%s", line); }, nullptr);
}

}  // namespace kelmar
