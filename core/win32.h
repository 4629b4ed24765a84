// The console-signal source: console keys F1 to F4, the named exit event of a service
// controller and the POSIX signals the host reports, all raising hard signals on the
// process record; the console window title and the pause before exit.
#pragma once

#include <cstdint>

#include "core/event.h"
#include "host/host.h"

namespace kelmar {

inline constexpr int WSO_MODE_UNDEF = 0;
inline constexpr int WSO_MODE_SERVICE = 1;
inline constexpr int WSO_MODE_CONSOLE = 2;

inline constexpr int WSO_FORCE_NONE = 0;
inline constexpr int WSO_FORCE_SERVICE = 1;
inline constexpr int WSO_FORCE_CONSOLE = 2;

struct console_signal_source {
  int mode = WSO_MODE_UNDEF;
  host::Handle in;                    // console input, or the exit event in service mode
  std::uint32_t console_mode_save = 0;
  bool console_mode_save_defined = false;
};

console_signal_source* win32_signal_source();
void win32_signal_clear();   // forget the source without touching the console (start-up)
void win32_signal_open(int force, const char* exit_event_name, bool exit_event_initial_state);
void win32_signal_close();
inline bool win32_signal_defined() { return win32_signal_source()->mode != WSO_MODE_UNDEF; }
// The pending signal of the process record, else the next one from the host's POSIX
// signals, the exit event or the console keys (raised hard); 0 when there is none.
int win32_signal_poll();
// Registers read interest in the source's handles (console input, which the host's
// POSIX signals also make ready, and the exit event) under `arg`.
void win32_signal_event_set(wait_set* ws, void* arg);
// "Press any key to continue..." and a wait for a key (console mode only).
void win32_pause();
// The pause at program exit: opens a console source for it when none is open.
void win32_pause_on_exit();

// The console window title.
void window_title_save();
void window_title_restore();
void window_title_generate(const char* config_file);
void window_title_clear();

}  // namespace kelmar
