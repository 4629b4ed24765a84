// Signals: the process-wide signal record, the signal table, raising from every
// source, and turning a pending signal into an action.
#pragma once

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

// Used by the program's own components: stores sig unless a SIGTERM is pending
// (never replaced); always stores the text.
void register_signal(signal_record* sr, int sig, const char* text);
void throw_signal(int sig);                        // hard, on the process record
void throw_signal_soft(int sig, const char* text); // soft, on the process record
void signal_reset(signal_record* sr);

}  // namespace kelmar
