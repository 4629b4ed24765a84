// The test Console.
#include "host/fake/fake_console.h"

namespace host {

// Feeds injected keys and signals to the code under test through one input event. Each change to
// either queue ends in update(), which sets the event while something is queued and resets it once
// both are empty. The Sync is kept as a plain pointer, so it must stay valid as long as the
// console is used.
FakeConsole::FakeConsole(Sync* sync) : sync_(sync), input_(sync->event_create(false)) {}

void FakeConsole::update() {
  if (!keys_.empty() || !signals_.empty())
    sync_->set(input_);
  else
    sync_->reset(input_);
}

void FakeConsole::press(std::uint16_t scan, std::uint32_t ch, u32 ctrl) {
  keys_.push_back(Key{true, scan, ch, ctrl});
  update();
}

void FakeConsole::release_key(std::uint16_t scan) {
  keys_.push_back(Key{false, scan, 0, 0});
  update();
}

void FakeConsole::raise(int posix_sig) {
  signals_.push_back(posix_sig);
  update();
}

bool FakeConsole::get_mode(Handle h, u32* m) {
  if (!is_console(h)) {
    set_last_error(ERR_INVALID_HANDLE);
    return false;
  }
  *m = mode;
  return true;
}

bool FakeConsole::set_mode(Handle h, u32 m) {
  // A forced failure reports the same error as a bad handle and leaves mode and its history
  // unchanged.
  if (!is_console(h) || fail_set_mode) {
    set_last_error(ERR_INVALID_HANDLE);
    return false;
  }
  mode = m;
  mode_history.push_back(m);
  return true;
}

int FakeConsole::read_keys(Handle h, Key* keys, int max) {
  if (h != input_) return 0;
  int n = 0;
  while (n < max && !keys_.empty()) {
    keys[n++] = keys_.front();
    keys_.pop_front();
  }
  // Keys beyond max stay queued and keep the event set: with 3 keys and max 2, one is left for the
  // next call.
  update();
  return n;
}

int FakeConsole::posix_signal() {
  if (signals_.empty()) return 0;
  const int s = signals_.front();
  signals_.pop_front();
  update();
  return s;
}

bool FakeConsole::set_title(const std::string& t) {
  current_title = t;
  titles.push_back(t);
  return true;
}

bool FakeConsole::read_line(Handle, bool, std::string* utf8, size_t max) {
  if (lines.empty()) return false;
  *utf8 = lines.front().substr(0, max);
  lines.pop_front();
  return true;
}

}  // namespace host
