// A Console for unit tests: keys, POSIX signals and prompt answers are injected by the
// test; the input handle is an event of the given Sync that is signalled while
// anything is queued. Mode and title changes are recorded.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class FakeConsole : public Console {
 public:
  explicit FakeConsole(Sync* sync);

  bool console = true;                 // standard input is a console
  bool fail_set_mode = false;
  u32 mode = CON_PROCESSED_INPUT | CON_LINE_INPUT | CON_ECHO_INPUT | CON_MOUSE_INPUT;
  std::vector<u32> mode_history;       // every successful set_mode
  std::string current_title = "shell";
  std::vector<std::string> titles;     // every set_title
  std::deque<std::string> lines;       // answers for read_line
  u32 codepage = 0;

  void press(std::uint16_t scan, std::uint32_t ch = 0, u32 ctrl = 0);   // key down
  void release_key(std::uint16_t scan);                                 // key up record
  void raise(int posix_sig);
  std::size_t queued_keys() const { return keys_.size(); }

  void set_output_codepage(u32 cp) override { codepage = cp; }
  Handle input() override { return input_; }
  bool is_console(Handle h) override { return console && h == input_; }
  bool get_mode(Handle h, u32* m) override;
  bool set_mode(Handle h, u32 m) override;
  int read_keys(Handle h, Key* keys, int max) override;
  int posix_signal() override;
  bool title(std::string* t) override { *t = current_title; return true; }
  bool set_title(const std::string& t) override;
  bool read_line(Handle h, bool echo, std::string* utf8, size_t max) override;

 private:
  void update();
  Sync* sync_;
  Handle input_;
  std::deque<Key> keys_;
  std::deque<int> signals_;
};

}  // namespace host
