// The console: input mode, function keys as scan codes, the window title, prompts,
// and the POSIX signals that reach the program as console signals (signalfd).
#pragma once

#include <cstdint>
#include <string>

#include "host/types.h"

namespace host {

// Console input mode bits.
enum : u32 { CON_PROCESSED_INPUT = 0x1, CON_LINE_INPUT = 0x2, CON_ECHO_INPUT = 0x4,
             CON_WINDOW_INPUT = 0x8, CON_MOUSE_INPUT = 0x10 };
// Control key state bits used by the program.
enum : u32 { CON_RIGHT_ALT = 0x1, CON_LEFT_ALT = 0x2 };

struct Key {
  bool down = false;
  std::uint16_t scan = 0;   // virtual scan code (F1..F4 = 0x3B..0x3E)
  std::uint32_t ch = 0;     // Unicode character, 0 for none
  u32 ctrl = 0;             // control key state
};

struct Console {
  virtual ~Console() = default;
  virtual void set_output_codepage(u32 cp) = 0;
  virtual Handle input() = 0;                     // waitable in Sync
  virtual bool is_console(Handle h) = 0;
  virtual bool get_mode(Handle h, u32* mode) = 0;
  virtual bool set_mode(Handle h, u32 mode) = 0;
  virtual int read_keys(Handle h, Key* keys, int max) = 0;   // no wait; consumes
  virtual int posix_signal() = 0;                 // next signal from the signalfd, 0 = none
  virtual bool title(std::string* t) = 0;
  virtual bool set_title(const std::string& t) = 0;
  virtual bool read_line(Handle h, bool echo, std::string* utf8, size_t max) = 0;
};

}  // namespace host
