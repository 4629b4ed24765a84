// The console-signal source, the window title and the exit pause.
#include "core/win32.h"

#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/sig.h"

namespace kelmar {

namespace {

constexpr std::uint16_t kScanF1 = 0x3B, kScanF2 = 0x3C, kScanF3 = 0x3D, kScanF4 = 0x3E;
constexpr std::uint16_t kScanAlt = 0x38;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr std::size_t kTitleMax = 256;

console_signal_source g_source;
// Closed (until the next open): the exit notification closes the source so that the
// signal that asked for the exit, or any other, cannot fire during it. Signals from
// the process's own signal queue belong to the source here, like the console keys.
bool g_closed = false;

struct saved_title {
  bool saved = false;
  std::string text;
} g_title;

constexpr std::uint32_t kConsoleModeCleared = host::CON_PROCESSED_INPUT | host::CON_LINE_INPUT |
                                              host::CON_ECHO_INPUT | host::CON_WINDOW_INPUT |
                                              host::CON_MOUSE_INPUT;

// The signal a POSIX signal number stands for (the numbers agree, but say so).
int from_posix(int s) {
  switch (s) {
    case 1: return SIGNAL_HUP;
    case 2: return SIGNAL_INT;
    case 10: return SIGNAL_USR1;
    case 12: return SIGNAL_USR2;
    case 15: return SIGNAL_TERM;
    default: return 0;
  }
}

// The key of a key-down record: the scan code when there is no character, the scan code
// times 256 with Alt and a key other than Alt itself, else the character.
unsigned key_value(const host::Key& k) {
  if (k.ch == 0) return k.scan;
  if ((k.ctrl & (host::CON_LEFT_ALT | host::CON_RIGHT_ALT)) && k.scan != kScanAlt) return k.scan * 256u;
  return k.ch;
}

int key_signal(unsigned key) {
  switch (key) {
    case kScanF1: return SIGNAL_USR1;
    case kScanF2: return SIGNAL_USR2;
    case kScanF3: return SIGNAL_HUP;
    case kScanF4: return SIGNAL_TERM;
    default: return 0;
  }
}

// Reads records one at a time up to the first key-down; the rest stay queued.
bool next_key_down(host::Console* con, host::Handle in, host::Key* out) {
  host::Key k;
  while (con->read_keys(in, &k, 1) == 1) {
    if (k.down) {
      *out = k;
      return true;
    }
  }
  return false;
}

void drain_keys(host::Console* con) {
  host::Key k[16];
  while (con->read_keys(con->input(), k, 16) > 0) {
  }
}

}  // namespace

console_signal_source* win32_signal_source() { return &g_source; }

void win32_signal_clear() {
  g_source = console_signal_source{};
  g_closed = false;
}

void win32_signal_open(int force, const char* exit_event_name, bool exit_event_initial_state) {
  host::Host& h = host::get();
  g_source = console_signal_source{};
  g_closed = false;

  if (force != WSO_FORCE_SERVICE && h.con) {
    const host::Handle in = h.con->input();
    std::uint32_t old_mode = 0;
    if (in.valid() && h.con->is_console(in) && h.con->get_mode(in, &old_mode)) {
      const std::uint32_t new_mode = old_mode & ~kConsoleModeCleared;
      if (new_mode != old_mode) {
        if (!h.con->set_mode(in, new_mode))
          msg(M_FATAL_ERRNO, "Error: win32_signal_open: SetConsoleMode failed");
        g_source.console_mode_save = old_mode;
        g_source.console_mode_save_defined = true;
      }
      g_source.in = in;
      g_source.mode = WSO_MODE_CONSOLE;
    }
  }

  if (force == WSO_FORCE_CONSOLE) return;

  if (g_source.mode == WSO_MODE_UNDEF && exit_event_name && *exit_event_name) {
    const host::Handle ev = h.sync->named_event(exit_event_name, exit_event_initial_state);
    if (!ev.valid()) {
      msg(M_WARN_ERRNO, "NOTE: CreateEvent '%s' failed", exit_event_name);
      return;
    }
    if (h.sync->signalled(ev)) {
      h.sync->close(ev);
      msg(msg_fatal, "ERROR: Exit Event ('%s') is signaled", exit_event_name);
      return;
    }
    g_source.in = ev;
    g_source.mode = WSO_MODE_SERVICE;
  }
}

void win32_signal_close() {
  host::Host& h = host::get();
  const console_signal_source s = g_source;
  // Cleared first: a fatal restore below comes back here through the exit path.
  g_source = console_signal_source{};
  g_closed = true;
  if (s.mode == WSO_MODE_SERVICE && s.in.valid()) h.sync->close(s.in);
  if (s.console_mode_save_defined && h.con && !h.con->set_mode(h.con->input(), s.console_mode_save))
    msg(M_FATAL_ERRNO, "Error: win32_signal_close: SetConsoleMode failed");
}

int win32_signal_poll() {
  signal_record* sr = process_signal_record();
  if (sr->signal) return sr->signal;
  host::Host& h = host::get();
  if (g_closed) return 0;
  int sig = 0;
  if (h.con) sig = from_posix(h.con->posix_signal());
  if (!sig) {
    if (g_source.mode == WSO_MODE_SERVICE) {
      if (h.sync->signalled(g_source.in)) sig = SIGNAL_TERM;
    } else if (g_source.mode == WSO_MODE_CONSOLE) {
      host::Key k;
      if (next_key_down(h.con, g_source.in, &k)) sig = key_signal(key_value(k));
    }
    // Typed input nobody reads would keep the console handle ready for ever.
    if (g_source.mode != WSO_MODE_CONSOLE && h.con) drain_keys(h.con);
  }
  if (sig) throw_signal(sig);
  return sig;
}

void win32_signal_event_set(wait_set* ws, void* arg) {
  host::Host& h = host::get();
  if (g_closed) return;   // pending signals wait; they must not wake every pass
  if (h.con) {
    const host::Handle in = h.con->input();
    if (in.valid()) {
      (void)wait_set_ctl(ws, handle_pair{in, host::Handle{}}, EVENT_READ, arg);
    }
  }
  if (g_source.mode == WSO_MODE_SERVICE && g_source.in.valid())
    (void)wait_set_ctl(ws, handle_pair{g_source.in, host::Handle{}}, EVENT_READ, arg);
}

void win32_pause() {
  host::Host& h = host::get();
  if (g_source.mode != WSO_MODE_CONSOLE || !g_source.in.valid() || !h.con) return;
  msg(M_INFO | msg_noprefix, "Press any key to continue...");
  for (;;) {
    if (h.sync->wait_one(g_source.in, kInfinite) == host::kWaitFailed) return;
    host::Key k;
    if (next_key_down(h.con, g_source.in, &k)) return;
    // A POSIX signal that ends the program also ends the pause.
    const int s = from_posix(h.con->posix_signal());
    if (s == SIGNAL_TERM || s == SIGNAL_INT) return;
  }
}

void win32_pause_on_exit() {
  const bool opened = !win32_signal_defined();
  if (opened) win32_signal_open(WSO_FORCE_CONSOLE, nullptr, false);
  win32_pause();
  if (opened) win32_signal_close();
}

void window_title_clear() { g_title = saved_title{}; }

void window_title_save() {
  host::Host& h = host::get();
  if (g_title.saved || !h.con) return;
  std::string t;
  if (h.con->title(&t)) {
    if (t.size() >= kTitleMax) t.resize(kTitleMax - 1);
    g_title.text = t;
    g_title.saved = true;
  }
}

void window_title_restore() {
  host::Host& h = host::get();
  if (g_title.saved && h.con) h.con->set_title(g_title.text);
}

void window_title_generate(const char* config_file) {
  host::Host& h = host::get();
  if (!h.con) return;
  char title[kTitleMax];
  std::snprintf(title, sizeof title, "[%s] KELMAR 2.0 F4:EXIT F1:USR1 F2:USR2 F3:HUP",
                config_file ? config_file : "");
  h.con->set_title(title);
}

}  // namespace kelmar
