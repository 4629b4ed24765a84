// Signals: the process-wide signal record, the signal table, raising from every
// source, and turning a pending signal into an action (restart, exit, statistics, exit
// notification). The console keys and the exit event that raise them live in win32.h.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/otime.h"

namespace kelmar {

inline constexpr int SIGNAL_HUP = 1;
inline constexpr int SIGNAL_INT = 2;
inline constexpr int SIGNAL_USR1 = 10;
inline constexpr int SIGNAL_USR2 = 12;
inline constexpr int SIGNAL_TERM = 15;

struct signal_record {
  int signal = 0;            // pending signal, 0 for none
  bool hard = false;         // raised by an outside source
  const char* text = nullptr;
};

// The process-wide record (the point-to-point context points at it).
signal_record* process_signal_record();

// The signal table: number from the upper-case name ("SIGHUP" ...), -1 if unknown.
int parse_signal(const char* name);
// "SIGTERM" / "sigterm", or "UNKNOWN".
const char* signal_name(int sig, bool upper);
// The text if given, else the lower-case name.
const char* signal_description(int sig, const char* text);

// Used by the program's own components: stores sig unless a SIGTERM is pending
// (never replaced); always stores the text.
void register_signal(signal_record* sr, int sig, const char* text);
void throw_signal(int sig);                        // hard, on the process record
void throw_signal_soft(int sig, const char* text); // soft, on the process record
void signal_reset(signal_record* sr);

// Logs "%s[%s,%s] received, %s restarting" and its relatives with the caller's flags;
// title null means "process".
void print_signal(const signal_record* sr, const char* title, msg_flags flags);

// Tells management the new state: "RECONNECTING" for SIGHUP/SIGUSR1, "EXITING" for
// SIGINT/SIGTERM, with the text or the signal name. Nothing without a callback.
using signal_state_fn = void (*)(void* arg, const char* state, const char* detail);
void signal_restart_status(const signal_record* sr, signal_state_fn fn, void* arg);

// A pending SIGUSR1 becomes remap_usr1 (SIGNAL_HUP or SIGNAL_TERM; 0 = no remapping).
void remap_signal(signal_record* sr, int remap_usr1);

// ---- exit notification -----------------------------------------------------------

// Running while start != 0: one exit message per second to the peer until the
// --explicit-exit-notify seconds have passed, then SIGTERM "exit-with-notification".
struct exit_notify {
  periodic_timer timer;
  std::int32_t start = 0;
};

inline bool exit_notify_running(const exit_notify& en) { return en.start != 0; }
// The timer step for the coarse timers: true when an exit message is to be queued now.
// Lowers *wait to the next firing when given.
bool exit_notify_timer(exit_notify* en, signal_record* sr, int seconds, time_value* wait);

// ---- processing -------------------------------------------------------------------

// What the running loop lends to signal processing.
struct signal_loop {
  int explicit_exit_notify = 0;                 // seconds, 0 = off
  exit_notify* notify = nullptr;                // required when explicit_exit_notify > 0
  void (*reset_coarse_timers)(void* arg) = nullptr;
  void (*print_statistics)(void* arg) = nullptr;   // SIGUSR2: the report to the log
  void* arg = nullptr;
};

// Acts on the pending signal. True: the loop goes on (statistics printed, or an exit
// notification started); false: the loop ends with the signal still pending.
bool process_signal(signal_record* sr, const signal_loop& loop);

// ---- statistics ---------------------------------------------------------------------

struct traffic_counters {
  std::uint64_t tun_read_bytes = 0;
  std::uint64_t tun_write_bytes = 0;
  std::uint64_t link_read_bytes = 0;
  std::uint64_t link_write_bytes = 0;
  std::uint64_t link_read_bytes_auth = 0;
  const char* compression = nullptr;   // compression statistics lines ("\n"-separated) or null
  const char* driver_info = nullptr;   // the adapter's driver status when it is open
};

// Emits the "Corvane STATISTICS" report line by line; the sink rewinds and flushes.
using status_line_fn = void (*)(void* arg, const char* line);
void print_statistics(const traffic_counters& c, status_line_fn emit, void* arg);
// The report into the log at level 1 (SIGUSR2).
void print_statistics_to_log(const traffic_counters& c);

}  // namespace kelmar
