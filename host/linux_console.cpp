// The console on Linux: the terminal on standard input (termios for the mode bits, key
// decoding, the title through /dev/tty) and the POSIX signals that reach the program as
// console signals. SIGHUP, SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 are blocked when the
// console is built and read from a signalfd; both sources make the input handle ready.
#include "host/linux_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "host/host.h"

namespace host {

Sync* linux_sync();

namespace {

constexpr std::uint16_t kScanF1 = 0x3B;
constexpr std::size_t kMaxCsi = 32;   // longer control sequences are dropped whole

// ---- decoding -----------------------------------------------------------------

// Length of the UTF-8 sequence a lead byte starts, 0 for an invalid lead.
int utf8_len(std::uint8_t c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// Decodes one character; 0 = incomplete, else bytes used (invalid input gives U+FFFD).
std::size_t utf8_char(const std::uint8_t* p, std::size_t n, std::uint32_t* ch) {
  const int len = utf8_len(p[0]);
  if (len == 0) {
    *ch = 0xFFFD;
    return 1;
  }
  if (n < static_cast<std::size_t>(len)) return 0;
  std::uint32_t c = len == 1 ? p[0] : p[0] & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      *ch = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (p[i] & 0x3F);
  }
  *ch = c;
  return static_cast<std::size_t>(len);
}

// xterm modifier parameter m: 1 + (shift 1 | alt 2 | ctrl 4 | meta 8).
u32 alt_from_modifier(int m) { return (m >= 2 && ((m - 1) & 2)) ? static_cast<u32>(CON_LEFT_ALT) : 0u; }

Key fkey(int index, u32 ctrl) { return Key{true, static_cast<std::uint16_t>(kScanF1 + index), 0, ctrl}; }

enum class Step { Key, Skip, Incomplete };

// One escape sequence starting at p[0] == ESC.
Step decode_escape(const std::uint8_t* p, std::size_t n, Key* key, std::size_t* used) {
  if (n < 2) return Step::Incomplete;
  if (p[1] == 'O') {   // SS3: F1..F4 as ESC O P..S
    if (n < 3) return Step::Incomplete;
    *used = 3;
    if (p[2] >= 'P' && p[2] <= 'S') {
      *key = fkey(p[2] - 'P', 0);
      return Step::Key;
    }
    return Step::Skip;
  }
  if (p[1] == '[') {
    if (n < 3) return Step::Incomplete;
    if (p[2] == '[') {   // Linux virtual console: ESC [ [ A..E
      if (n < 4) return Step::Incomplete;
      *used = 4;
      if (p[3] >= 'A' && p[3] <= 'D') {
        *key = fkey(p[3] - 'A', 0);
        return Step::Key;
      }
      return Step::Skip;
    }
    // CSI: parameters and intermediates up to a final byte.
    std::size_t i = 2;
    int params[4] = {0, 0, 0, 0};
    int np = 0;
    bool bad = false;
    for (; i < n && i < kMaxCsi; ++i) {
      const std::uint8_t c = p[i];
      if (c >= '0' && c <= '9') {
        if (np < 4 && params[np] < 1000) params[np] = params[np] * 10 + (c - '0');
      } else if (c == ';') {
        if (++np >= 4) bad = true;
      } else if (c >= 0x20 && c <= 0x3F) {
        bad = true;
      } else {
        break;
      }
    }
    if (i >= kMaxCsi) {
      // Too long to be a key: dropped up to its final byte (or all that is there).
      while (i < n && p[i] >= 0x20 && p[i] <= 0x3F) ++i;
      *used = i < n ? i + 1 : i;
      return Step::Skip;
    }
    if (i >= n) return Step::Incomplete;
    const std::uint8_t final = p[i];
    *used = i + 1;
    if (final < 0x40 || final > 0x7E || bad) return Step::Skip;
    if (final == '~' && params[0] >= 11 && params[0] <= 14) {
      *key = fkey(params[0] - 11, alt_from_modifier(np >= 1 ? params[1] : 0));
      return Step::Key;
    }
    if (final >= 'P' && final <= 'S' && (params[0] == 1 || params[0] == 0)) {
      *key = fkey(final - 'P', alt_from_modifier(np >= 1 ? params[1] : 0));
      return Step::Key;
    }
    return Step::Skip;
  }
  // ESC and a character: that character with Alt.
  std::uint32_t ch = 0;
  const std::size_t len = utf8_char(p + 1, n - 1, &ch);
  if (len == 0) return Step::Incomplete;
  *used = 1 + len;
  *key = Key{true, 0, ch, CON_LEFT_ALT};
  return Step::Key;
}

}  // namespace

std::size_t console_decode_keys(const std::uint8_t* p, std::size_t n, Key* out, int max, int* count) {
  std::size_t pos = 0;
  int k = 0;
  while (pos < n && k < max) {
    Key key;
    std::size_t used = 0;
    if (p[pos] == 0x1B) {
      const Step s = decode_escape(p + pos, n - pos, &key, &used);
      if (s == Step::Incomplete) break;
      pos += used;
      if (s == Step::Key) out[k++] = key;
      continue;
    }
    std::uint32_t ch = 0;
    used = utf8_char(p + pos, n - pos, &ch);
    if (used == 0) break;
    pos += used;
    out[k++] = Key{true, 0, ch, 0};
  }
  *count = k;
  return pos;
}

namespace {

// ---- the console ------------------------------------------------------------------

class LinuxConsole final : public Console {
 public:
  LinuxConsole() {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    sigfd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    // A terminal counts as the console only for a foreground process: reading it or
    // changing its mode from the background would stop the process (SIGTTIN/SIGTTOU).
    tty_ = ::isatty(0) == 1 && ::tcgetpgrp(0) == ::getpgrp();
    if (epfd_ >= 0) {
      if (sigfd_ >= 0) add(sigfd_);
      if (tty_) stdin_polled_ = add(0);
    }
    Sync* sync = linux_sync();
    ev_ = sync->event_create(false);
    if (epfd_ >= 0) linux_event_arm(ev_, epfd_, POLLIN, &LinuxConsole::hook, this);
    if (tty_ && ::tcgetattr(0, &original_) == 0) have_original_ = true;
    self_ = this;
    std::atexit(&LinuxConsole::restore_at_exit);
  }

  void set_output_codepage(u32) override {}   // the terminal speaks UTF-8 already
  Handle input() override { return ev_; }
  bool is_console(Handle h) override { return h == ev_ && tty_; }

  bool get_mode(Handle h, u32* mode) override {
    termios t{};
    if (!is_console(h) || ::tcgetattr(0, &t) < 0) {
      set_last_error(ERR_INVALID_HANDLE);
      return false;
    }
    u32 m = extra_mode_;
    if (t.c_lflag & ISIG) m |= CON_PROCESSED_INPUT;
    if (t.c_lflag & ICANON) m |= CON_LINE_INPUT;
    if (t.c_lflag & ECHO) m |= CON_ECHO_INPUT;
    *mode = m;
    return true;
  }

  bool set_mode(Handle h, u32 mode) override {
    termios t{};
    if (!is_console(h) || ::tcgetattr(0, &t) < 0) {
      set_last_error(ERR_INVALID_HANDLE);
      return false;
    }
    apply_mode(&t, mode);
    if (::tcsetattr(0, TCSANOW, &t) < 0) {
      set_last_error(errno_to_win_file(errno));
      return false;
    }
    extra_mode_ = mode & (CON_WINDOW_INPUT | CON_MOUSE_INPUT);
    changed_ = true;
    return true;
  }

  int read_keys(Handle h, Key* keys, int max) override {
    if (h != ev_) return 0;
    pump();
    int n = 0;
    while (n < max && !keys_.empty()) {
      keys[n++] = keys_.front();
      keys_.pop_front();
    }
    update();
    return n;
  }

  int posix_signal() override {
    pump();
    int s = 0;
    if (!signals_.empty()) {
      s = signals_.front();
      signals_.pop_front();
    }
    update();
    return s;
  }

  bool title(std::string* t) override {
    *t = title_;
    return true;
  }

  bool set_title(const std::string& t) override {
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      set_last_error(errno_to_win_file(errno));
      return false;
    }
    // Control characters would let a name drive the terminal: shown as '?'.
    std::string seq = "\033]2;";
    for (unsigned char c : t) seq += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    seq += '\a';
    const bool ok = ::write(fd, seq.data(), seq.size()) == static_cast<ssize_t>(seq.size());
    ::close(fd);
    if (ok) title_ = t;
    return ok;
  }

  bool read_line(Handle, bool echo, std::string* utf8, size_t max) override {
    termios saved{};
    bool restore = false;
    if (tty_ && ::tcgetattr(0, &saved) == 0) {
      termios t = saved;
      t.c_lflag |= ICANON | ISIG;
      t.c_iflag |= ICRNL;
      if (echo)
        t.c_lflag |= ECHO;
      else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      restore = ::tcsetattr(0, TCSANOW, &t) == 0;
    }
    utf8->clear();
    bool got_any = false, done = false;
    // Bytes the key decoder already took from the terminal come first.
    while (!pending_.empty() && !done) {
      const char c = pending_.front();
      pending_.erase(0, 1);
      got_any = true;
      if (c == '\n') done = true;
      else if (c != '\r' && utf8->size() < max) *utf8 += c;
    }
    while (!done) {
      char c;
      const ssize_t r = ::read(0, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got_any = true;
      if (c == '\n') done = true;
      else if (c != '\r' && utf8->size() < max) *utf8 += c;
    }
    if (restore) ::tcsetattr(0, TCSANOW, &saved);
    if (!got_any) set_last_error(ERR_INVALID_HANDLE);
    return got_any;
  }

 private:
  static void apply_mode(termios* t, u32 mode) {
    auto flag = [](tcflag_t* f, tcflag_t bits, bool on) {
      if (on) *f |= bits;
      else *f &= ~bits;
    };
    flag(&t->c_lflag, ISIG, mode & CON_PROCESSED_INPUT);
    flag(&t->c_iflag, ICRNL, mode & CON_PROCESSED_INPUT);
    flag(&t->c_lflag, ICANON, mode & CON_LINE_INPUT);
    flag(&t->c_lflag, ECHO, mode & CON_ECHO_INPUT);
    if (!(mode & CON_LINE_INPUT)) {
      t->c_cc[VMIN] = 1;
      t->c_cc[VTIME] = 0;
    }
  }

  bool add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  static void hook(void* ctx, short) {
    auto* self = static_cast<LinuxConsole*>(ctx);
    self->pump();
    self->update();
  }

  // Moves whatever the terminal and the signalfd hold into the queues.
  void pump() {
    if (sigfd_ >= 0) {
      signalfd_siginfo si;
      while (::read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        signals_.push_back(static_cast<int>(si.ssi_signo));
    }
    if (!stdin_polled_) return;
    if (::tcgetpgrp(0) != ::getpgrp()) {   // moved to the background since
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, 0, nullptr);
      stdin_polled_ = false;
      return;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    int avail = 0;
    if ((p.revents & POLLIN) && ::ioctl(0, FIONREAD, &avail) == 0 && avail > 0) {
      char buf[256];
      const ssize_t r = ::read(0, buf, avail < 256 ? avail : 256);
      if (r > 0) pending_.append(buf, static_cast<std::size_t>(r));
    } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN)) {
      // Hang-up or end of input: the terminal leaves the poll set, or the loop would spin.
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, 0, nullptr);
      stdin_polled_ = false;
    }
    decode();
  }

  void decode() {
    Key k[16];
    for (;;) {
      int count = 0;
      const std::size_t used = console_decode_keys(reinterpret_cast<const std::uint8_t*>(pending_.data()),
                                                   pending_.size(), k, 16, &count);
      for (int i = 0; i < count; ++i) keys_.push_back(k[i]);
      pending_.erase(0, used);
      if (count < 16) break;
    }
  }

  void update() {
    if (!keys_.empty() || !signals_.empty())
      linux_sync()->set(ev_);
    else
      linux_sync()->reset(ev_);
  }

  static void restore_at_exit() {
    if (self_ && self_->have_original_ && self_->changed_) ::tcsetattr(0, TCSANOW, &self_->original_);
  }

  static LinuxConsole* self_;
  int sigfd_ = -1;
  int epfd_ = -1;
  bool tty_ = false;
  bool stdin_polled_ = false;
  Handle ev_;
  termios original_{};
  bool have_original_ = false;
  bool changed_ = false;
  u32 extra_mode_ = 0;
  std::string pending_;
  std::deque<Key> keys_;
  std::deque<int> signals_;
  std::string title_;
};

LinuxConsole* LinuxConsole::self_ = nullptr;

}  // namespace

Console* linux_console() {
  // Never destroyed: the exit handler restores the terminal after static destruction.
  static LinuxConsole* c = new LinuxConsole;
  return c;
}

}  // namespace host
