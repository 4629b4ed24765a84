// The message function, verbosity and mute, log redirection, status checks, error
// texts, assertions and the out-of-memory exit.
#include "core/error.h"

#include <openssl/err.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/buffer.h"
#include "host/host.h"

namespace kelmar {

int g_debug_level = 1;
// Level 0 passes msg_test at any verbosity, so check_status logs successful calls too until
// set_check_status_levels raises this.
msg_flags g_check_status_verbose = 0;

namespace {

struct message_state {
  int mute_cutoff = 0;
  int mute_count = 0;
  unsigned mute_category = 0;
  bool suppress_timestamps = false;
  bool stdout_redirected = false;
  bool errors_to_stderr = false;
  bool log_redirect_done = false;
  char prefix[256] = {};
  bool have_prefix = false;
  virtual_output_fn virt = nullptr;
  void* virt_arg = nullptr;
  msg_flags status_info = 0;
  unsigned status_error_delay_ms = 0;
  unsigned long lines = 0;
  int saved_stderr = 2;
  exit_hook_fn exit_hook = nullptr;
  usage_hook_fn usage_hook = nullptr;
  bool in_fatal = false;
  // Whether standard output and error (1, 2) are the service manager's journal stream:
  // -1 not looked at yet, 0 no, 1 yes. Looked at again after a redirection.
  int journal[3] = {-1, -1, -1};
  bool mid_line = false;   // the last line written had no end of line
  std::string hint;        // for the next message (msg_set_hint)
};

message_state g;

constexpr int kMaxMessage = 8192;

// ctime_r ends its text with a newline, which chomp takes off so the message can follow on the
// same line. From verbosity 4 a non-zero microsecond part is added, as in "us=250".
const char* time_text(char* out, std::size_t size) {
  std::int64_t sec = 0;
  std::int32_t usec = 0;
  host::get().sys->now(&sec, &usec);
  const std::time_t t = static_cast<std::time_t>(sec);
  char c[64];
  if (!ctime_r(&t, c)) c[0] = 0;
  c[sizeof(c) - 1] = 0;
  chomp(c);
  if (g_debug_level >= 4 && usec != 0)
    std::snprintf(out, size, "%s us=%d", c, usec);
  else
    std::snprintf(out, size, "%s", c);
  return out;
}

struct fixed_text {
  std::uint32_t code;
  const char* text;
};

// strerror_win32 searches this table by code before it asks the host, so these codes give the same
// text whatever the host would say. The order of the rows does not matter.
const fixed_text kErrorTexts[] = {
    {31, "General failure (ERROR_GEN_FAILURE)"},
    {996, "I/O Operation in progress (WSA_IO_INCOMPLETE)"},
    {997, "I/O Operation in progress (ERROR_IO_PENDING)"},
    {10004, "Interrupted system call (WSAEINTR)"},
    {10009, "Bad file number (WSAEBADF)"},
    {10013, "Permission denied (WSAEACCES)"},
    {10014, "Bad address (WSAEFAULT)"},
    {10022, "Invalid argument (WSAEINVAL)"},
    {10024, "Too many open files (WSAEMFILE)"},
    {10035, "Operation would block (WSAEWOULDBLOCK)"},
    {10036, "Operation now in progress (WSAEINPROGRESS)"},
    {10037, "Operation already in progress (WSAEALREADY)"},
    {10039, "Destination address required (WSAEDESTADDRREQ)"},
    {10040, "Message too long (WSAEMSGSIZE)"},
    {10041, "Protocol wrong type for socket (WSAEPROTOTYPE)"},
    {10042, "Bad protocol option (WSAENOPROTOOPT)"},
    {10043, "Protocol not supported (WSAEPROTONOSUPPORT)"},
    {10044, "Socket type not supported (WSAESOCKTNOSUPPORT)"},
    {10045, "Operation not supported on socket (WSAEOPNOTSUPP)"},
    {10046, "Protocol family not supported (WSAEPFNOSUPPORT)"},
    {10047, "Address family not supported by protocol family (WSAEAFNOSUPPORT)"},
    {10048, "Address already in use (WSAEADDRINUSE)"},
    {10050, "Network is down (WSAENETDOWN)"},
    {10051, "Network is unreachable (WSAENETUNREACH)"},
    {10052, "Net dropped connection or reset (WSAENETRESET)"},
    {10053, "Software caused connection abort (WSAECONNABORTED)"},
    {10054, "Connection reset by peer (WSAECONNRESET)"},
    {10055, "No buffer space available (WSAENOBUFS)"},
    {10056, "Socket is already connected (WSAEISCONN)"},
    {10057, "Socket is not connected (WSAENOTCONN)"},
    {10060, "Connection timed out (WSAETIMEDOUT)"},
    {10061, "Connection refused (WSAECONNREFUSED)"},
    {10062, "Too many levels of symbolic links (WSAELOOP)"},
    {10063, "File name too long (WSAENAMETOOLONG)"},
    {10064, "Host is down (WSAEHOSTDOWN)"},
    {10065, "No Route to Host (WSAEHOSTUNREACH)"},
    {10066, "Directory not empty (WSAENOTEMPTY)"},
    {10067, "Too many processes (WSAEPROCLIM)"},
    {10068, "Too many users (WSAEUSERS)"},
    {10069, "Disc Quota Exceeded (WSAEDQUOT)"},
    {10070, "Stale NFS file handle (WSAESTALE)"},
    {10071, "Too many levels of remote in path (WSAEREMOTE)"},
    {10091, "Network SubSystem is unavailable (WSASYSNOTREADY)"},
    {10092, "WINSOCK DLL Version out of range (WSAVERNOTSUPPORTED)"},
    {10093, "Successful WSASTARTUP not yet performed (WSANOTINITIALISED)"},
    {11001, "Host not found (WSAHOST_NOT_FOUND)"},
};

// The syslog priority (sd-daemon levels 3 to 7) of a message.
int journal_priority(msg_flags flags) {
  if (flags & (msg_fatal | msg_nonfatal | msg_usage)) return 3;
  if (flags & msg_warn) return 4;
  if (flags & msg_debug) return 7;
  const int level = static_cast<int>(flags & msg_level_mask);
  return level <= 1 ? 5 : level <= 4 ? 6 : 7;
}

bool on_journal(std::FILE* fp) {
  const int fd = fp == stderr ? 2 : fp == stdout ? 1 : -1;
  if (fd < 0) return false;
  if (g.journal[fd] < 0) g.journal[fd] = host::get().sys->journal_stream(fd) ? 1 : 0;
  return g.journal[fd] == 1;
}

// Writes one message; on the journal every line of it starts with its priority.
void write_message(std::FILE* fp, msg_flags flags, const char* head, const char* text, const char* eol) {
  if (g.mid_line || !on_journal(fp)) {
    std::fprintf(fp, "%s%s%s", head, text, eol);
    return;
  }
  char prio[8];
  std::snprintf(prio, sizeof prio, "<%d>", journal_priority(flags));
  std::string out = prio;
  out += head;
  for (const char* c = text; *c; ++c) {
    out += *c;
    if (*c == '\n' && c[1]) out += prio;
  }
  std::fprintf(fp, "%s%s", out.c_str(), eol);
}

// Only fatal and usage messages can go to stderr, and only when errors_to_stderr was called and
// the log is not redirected.
std::FILE* choose_stream(msg_flags flags) {
  if (g.stdout_redirected) return stdout;
  if (flags & (msg_fatal | msg_usage)) return g.errors_to_stderr ? stderr : stdout;
  return stdout;
}

}  // namespace

// A message without level bits has level 0 and is shown even at verbosity 0; one of level 9 needs
// verbosity 9 or more.
bool msg_test(msg_flags flags) { return static_cast<int>(flags & msg_level_mask) <= g_debug_level; }

// Counts as it tests, so call it once per message. With a cutoff of 2, the first two messages of a
// category pass; the third finds the count at 2, writes the note and is held back with a count of
// 3; a fourth makes it 4. The next message of another category, or of none, reports 4 - 2 = 2
// suppressed and starts over at 1. Both notices carry msg_nomute, so they leave at the first test
// and recursion ends there.
bool msg_mute_test(msg_flags flags) {
  if (g.mute_cutoff <= 0 || (flags & msg_nomute)) return true;
  const unsigned cat = flags >> 24;
  if (cat != 0 && cat == g.mute_category) {
    if (g.mute_count == g.mute_cutoff) msg(M_INFO_NOMUTE, "NOTE: --mute triggered...");
    ++g.mute_count;
    return g.mute_count <= g.mute_cutoff;
  }
  if (g.mute_count > g.mute_cutoff)
    msg(M_INFO_NOMUTE, "%d variation(s) on previous %d message(s) suppressed by --mute",
        g.mute_count - g.mute_cutoff, g.mute_cutoff);
  g.mute_count = 1;
  g.mute_category = cat;
  return true;
}

void msg_set_hint(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  g.hint = text;
}

void msg(msg_flags flags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  msg_va(flags, fmt, ap);
  va_end(ap);
}

void msg_va(msg_flags flags, const char* fmt, va_list ap) {
  const std::uint32_t saved_error = host::last_error();
  // Both tests come before any formatting; a fatal message ends the program even
  // when it is not shown.
  const bool show = msg_test(flags) && msg_mute_test(flags);
  std::string hint;
  hint.swap(g.hint);
  if (!show && !(flags & (msg_fatal | msg_usage))) return;

  if (show) {
    char* text = static_cast<char*>(std::malloc(kMaxMessage));
    char* work = static_cast<char*>(std::malloc(kMaxMessage));
    if (!text || !work) out_of_memory();
    std::vsnprintf(text, kMaxMessage, fmt, ap);
    text[kMaxMessage - 1] = 0;

    if ((flags & msg_errno) && saved_error != 0) {
      arena a;
      std::snprintf(work, kMaxMessage, "%s: %s (errno=%d)", text, strerror_win32(saved_error, &a),
                    static_cast<int>(saved_error));
      arena_free(&a);
      std::swap(text, work);
    }
    if (flags & msg_tls) {
      unsigned long e;
      bool any = false;
      while ((e = ERR_get_error()) != 0) {
        char es[256];
        ERR_error_string_n(e, es, sizeof es);
        std::snprintf(work, kMaxMessage, "%s: %s", text, es);
        std::swap(text, work);
        any = true;
      }
      if (!any) {
        std::snprintf(work, kMaxMessage, "%s (OpenSSL)", text);
        std::swap(text, work);
      }
    }
    if (flags & msg_option_error) {
      std::snprintf(work, kMaxMessage, "Options error: %s", text);
      std::swap(text, work);
    }
    const char* prefix = "";
    const char* sep = "";
    if (!(flags & msg_no_instance_prefix) && g.have_prefix) {
      prefix = g.prefix;
      sep = " ";
    }
    if (g.virt) {
      std::snprintf(work, kMaxMessage, "%s%s%s", prefix, sep, text);
      g.virt(g.virt_arg, flags, work);
      if (!hint.empty()) {
        std::snprintf(work, kMaxMessage, "%s%s%s", prefix, sep, hint.c_str());
        g.virt(g.virt_arg, flags, work);
      }
    }
    if (!(flags & msg_virtual_only)) {
      std::FILE* fp = choose_stream(flags);
      if (!fp) std::exit(1);
      const char* eol = (flags & msg_no_newline) ? "" : "\n";
      char head[96 + sizeof g.prefix + 2];
      if ((flags & msg_noprefix) || g.suppress_timestamps) {
        std::snprintf(head, sizeof head, "%s%s", prefix, sep);
      } else {
        char tt[96];
        std::snprintf(head, sizeof head, "%s %s%s", time_text(tt, sizeof tt), prefix, sep);
      }
      write_message(fp, flags, head, text, hint.empty() ? eol : "\n");
      g.mid_line = false;
      if (!hint.empty()) {
        write_message(fp, flags, head, hint.c_str(), eol);
        ++g.lines;
      }
      g.mid_line = (flags & msg_no_newline) != 0;
      std::fflush(fp);
      ++g.lines;
    }
    std::free(text);
    std::free(work);
  }

  if (flags & msg_fatal) {
    if (!g.in_fatal) {
      g.in_fatal = true;
      msg(M_INFO, "Exiting due to fatal error");
    }
    program_exit_via_hook(1);
  }
  if (flags & msg_usage) {
    if (g.usage_hook) g.usage_hook();
    program_exit_via_hook(1);
  }
}

void error_reset() {
  g_debug_level = 1;
  g.mute_cutoff = 0;
  g.mute_count = 0;
  g.mute_category = 0;
  g.suppress_timestamps = false;
  g.stdout_redirected = false;
  g.errors_to_stderr = false;
  g.have_prefix = false;
  g.virt = nullptr;
  g.virt_arg = nullptr;
  g.journal[1] = g.journal[2] = -1;
  g.mid_line = false;
  g.hint.clear();
}

// The range ends at 15 because the level field of the flags has four bits. With constrain, 20
// becomes 15 and -3 becomes 0; without it such a value is refused and the old level stays.
bool set_debug_level(int level, bool constrain) {
  if (level < 0 || level > 15) {
    if (!constrain) return false;
    level = level < 0 ? 0 : 15;
  }
  g_debug_level = level;
  return true;
}

int get_debug_level() { return g_debug_level; }

int get_mute_cutoff() { return g.mute_cutoff; }

bool set_mute_cutoff(int cutoff) {
  if (cutoff < 0) return false;
  g.mute_cutoff = cutoff;
  return true;
}

void set_instance_prefix(const char* prefix) {
  if (prefix) {
    strncpynt(g.prefix, prefix, sizeof g.prefix);
    g.have_prefix = true;
  } else {
    g.have_prefix = false;
  }
}

void set_virtual_output(virtual_output_fn fn, void* arg) {
  g.virt = fn;
  g.virt_arg = arg;
}

void errors_to_stderr() { g.errors_to_stderr = true; }
void set_suppress_timestamps(bool on) { g.suppress_timestamps = on; }
bool suppress_timestamps() { return g.suppress_timestamps; }
bool stdout_redirected() { return g.stdout_redirected; }

void redirect_stdout_stderr(const char* path, bool append) {
  if (g.log_redirect_done) return;
  g.log_redirect_done = true;
  std::fflush(stdout);
  std::fflush(stderr);
  switch (host::get().sys->redirect_log(path, append)) {
    case host::System::LOG_OPEN_FAILED:
      msg(msg_warn | msg_errno, "Warning: cannot open --log file: %s", path);
      return;
    case host::System::LOG_DUP_FAILED:
      msg(msg_warn, "Error: --log redirect of stdout/stderr failed");
      return;
    default:
      break;
  }
  g.saved_stderr = host::get().sys->saved_stderr();
  g.stdout_redirected = true;
  g.journal[1] = g.journal[2] = -1;   // a log file is not the journal
}

void set_check_status_levels(msg_flags info_level, msg_flags verbose_level) {
  g.status_info = info_level;
  g_check_status_verbose = verbose_level;
}

void set_check_status_error_delay(unsigned ms) { g.status_error_delay_ms = ms; }

// Must run right after the I/O call it reports, since it takes the error code from the host's last
// error and saves it before logging can change it.
void check_status(int status, const char* description, const status_context* ctx) {
  const std::uint32_t err = host::last_error();
  const char* proto = ctx && ctx->proto_name ? ctx->proto_name : "";
  if (status >= 0 && !msg_test(g_check_status_verbose)) return;
  msg(g_check_status_verbose, "%s %s returned %d", proto, description, status);
  if (status < 0) {
    // These two codes get no error report and no delay, only the verbose line above; would-block
    // is normal on a non-blocking socket.
    if (err == host::WSAEWOULDBLOCK || err == host::WSAEINVAL) return;
    arena a;
    const char* extended = ctx && ctx->adapter_info ? ctx->adapter_info(ctx->adapter_arg, &a) : nullptr;
    if (extended)
      msg(g.status_info, "%s %s [%s]: %s (code=%d)", description, proto, extended,
          strerror_win32(err, &a), static_cast<int>(err));
    else
      msg(g.status_info, "%s %s: %s (code=%d)", description, proto, strerror_win32(err, &a),
          static_cast<int>(err));
    arena_free(&a);
    if (g.status_error_delay_ms) host::get().sys->sleep_ms(g.status_error_delay_ms);
  }
}

// The result is either constant text or memory of the arena, so the caller does not free it and
// must not use it once the arena is freed. Host text is cut to 255 bytes and its line breaks
// become spaces, which keeps a message on one line.
const char* strerror_win32(std::uint32_t code, arena* a) {
  for (const auto& e : kErrorTexts)
    if (e.code == code) return e.text;
  std::string t = host::error_text(code);
  if (t.empty()) return "[Unknown Win32 Error]";
  if (t.size() > 255) t.resize(255);
  for (char& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  return string_alloc(t.c_str(), a);
}

// M_INFO is compared as a whole word, so only a plain info message gives "I", while msg_fatal |
// msg_warn gives "FW". At most four letters and the NUL go into the eight bytes.
const char* msg_flags_string(msg_flags flags, arena* a) {
  char out[8];
  int n = 0;
  if (flags == M_INFO) out[n++] = 'I';
  if (flags & msg_fatal) out[n++] = 'F';
  if (flags & msg_nonfatal) out[n++] = 'N';
  if (flags & msg_warn) out[n++] = 'W';
  if (flags & msg_debug) out[n++] = 'D';
  out[n] = 0;
  return string_alloc(out, a);
}

void set_fatal_exit_hook(exit_hook_fn fn) { g.exit_hook = fn; }
void set_usage_hook(usage_hook_fn fn) { g.usage_hook = fn; }

namespace {
void (*g_exit_cleanup)() = nullptr;
}  // namespace

void program_exit_set_hook(void (*fn)()) { g_exit_cleanup = fn; }

void program_exit_run_hook() {
  // The hook is forgotten before it is called, so a cleanup that ends up here again does not run
  // twice.
  void (*fn)() = g_exit_cleanup;
  g_exit_cleanup = nullptr;
  if (fn) fn();
}

// Calls the exit hook first, which may end the process itself. If it returns, the streams are
// flushed by hand, because _Exit need not do so, and _Exit keeps the promise not to return should
// exit_process come back. The cleanup of program_exit_set_hook is not called here; it runs through
// program_exit_run_hook.
void program_exit_via_hook(int status) {
  if (g.exit_hook) g.exit_hook(status);
  std::fflush(nullptr);
  host::get().sys->exit_process(status);
  std::_Exit(status);
}

void assert_failed(const char* file, int line) {
  const char* base = std::strrchr(file, '/');
  msg(msg_fatal, "Assertion failed at %s:%d", base ? base + 1 : file, line);
  std::_Exit(1);
}

// Valid indexes run from 0 to size - 1; a good one is handed back so that the check can stand
// inside a subscript.
int array_index_check(int index, int size, const char* file, int line) {
  if (index < 0 || index >= size) {
    const char* base = std::strrchr(file, '/');
    msg(msg_fatal, "Assertion Failed: Array index=%d out of bounds for array size=%d in %s:%d", index,
        size, base ? base + 1 : file, line);
  }
  return index;
}

// Writes straight to descriptor 2 without allocating; msg would need memory and calls this
// function when it gets none.
void out_of_memory() {
  static const char kText[] = "KELMAR: Out of Memory\n";
  [[maybe_unused]] ssize_t n = ::write(2, kText, sizeof kText - 1);
  std::_Exit(1);
}

}  // namespace kelmar
