// Scripts and external programs: the argument vector and its format language, the
// script-security gate, the up/down hook runner, the network-command semaphore and
// temporary files (see misc.h).
#include "core/misc.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/env_set.h"
#include "core/plugin.h"
#include "core/tokenize.h"
#include "host/host.h"

namespace kelmar {

namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kSemaphoreName = "kelmar_netcmd";
constexpr host::u32 kSemaphoreWaitMs = 600000;
constexpr int kScriptArgvMax = 16;
constexpr msg_flags kScriptArgvLevel = 0x46000087;

// Stays set after the first refusal, so repeated hook calls log the warning once.
bool g_security_warned = false;

// win_sys_path_init sets at most one of the two flags. With neither set, win_sys_path looks in the
// environment again.
struct sys_dir_state {
  bool known = false;
  bool too_long = false;
  std::string path;
};
sys_dir_state g_sys_dir;

// tried stays set after a failed creation, so later locks do not retry until
// netcmd_semaphore_close resets the state. locked records only this process's own hold.
struct semaphore_state {
  bool defined = false;
  bool tried = false;
  bool locked = false;
  host::Handle h;
};
semaphore_state g_sem;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The last path component without its extension.
std::string base_no_ext(const std::string& s) {
  std::size_t from = s.find_last_of("/\\");
  std::string b = from == std::string::npos ? s : s.substr(from + 1);
  const std::size_t dot = b.rfind('.');
  // A leading dot is not taken as an extension: "/etc/up.sh" gives "up", while ".profile" stays
  // whole.
  if (dot != std::string::npos && dot > 0) b.resize(dot);
  return b;
}

void add_display(arg_vector* a, const std::string& s) {
  if (!a->display.empty()) a->display += ' ';
  a->display += s;
}

// Splits the format on blanks before substituting anything, so a %s value containing spaces
// remains one argument. Placeholders must be whole tokens: an unknown token starting with % fails
// the assertion, while one like x%s is copied literally and consumes no value. The values passed
// must match the tokens in type and order, since va_arg cannot check them.
void argv_vprintf(arg_vector* a, const char* format, va_list ap) {
  const char* f = format;
  while (*f) {
    while (*f && is_blank(*f)) ++f;
    if (!*f) break;
    const char* start = f;
    while (*f && !is_blank(*f)) ++f;
    const std::string tok(start, f);
    if (tok.empty() || tok[0] != '%') {
      a->argv.push_back(tok);
      add_display(a, tok);
    } else if (tok == "%s") {
      const char* s = va_arg(ap, const char*);
      // A null string still yields an empty argument, so the arguments after it keep their
      // positions.
      a->argv.emplace_back(s ? s : "");
      add_display(a, std::string("\"") + (s ? s : "") + "\"");
    } else if (tok == "%sc") {
      const char* s = va_arg(ap, const char*);
      if (!s) {
        a->argv.emplace_back("");
        add_display(a, "echo");
        continue;
      }
      // %sc splits a configured command line into at most 16 words, so "up.sh -v" adds two
      // arguments. They are copied into strings before the arena handed to the splitter is freed.
      arena tmp = arena_new();
      const char* words[kScriptArgvMax + 1] = {};
      const int n = split_option_line(s, words, kScriptArgvMax, "SCRIPT-ARGV", 0, kScriptArgvLevel, &tmp);
      for (int i = 0; i < n; ++i) {
        a->argv.emplace_back(words[i]);
        add_display(a, words[i]);
      }
      arena_free(&tmp);
    } else if (tok == "%d") {
      const std::string v = std::to_string(va_arg(ap, int));
      a->argv.push_back(v);
      add_display(a, v);
    } else if (tok == "%u") {
      const std::string v = std::to_string(va_arg(ap, unsigned));
      a->argv.push_back(v);
      add_display(a, v);
    } else if (tok == "%s/%d") {
      const char* s = va_arg(ap, const char*);
      const int d = va_arg(ap, int);
      const std::string v = std::string(s ? s : "") + "/" + std::to_string(d);
      a->argv.push_back(v);
      add_display(a, v);
    } else if (tok == "%s%sc") {
      const char* s1 = va_arg(ap, const char*);
      const char* s2 = va_arg(ap, const char*);
      // Joins both strings into one argument with no splitting; the display text keeps just the
      // base name. "/sbin" and "/route.exe" give the argument "/sbin/route.exe" and the display
      // "route".
      const std::string v = std::string(s1 ? s1 : "") + (s2 ? s2 : "");
      a->argv.push_back(v);
      add_display(a, base_no_ext(v));
    } else {
      KELMAR_ASSERT(false);
    }
  }
}

// Drops characters instead of replacing them, so "X-Y.1" becomes "XY1" and the result may be
// empty.
std::string sanitize_name(const char* n) {
  std::string r;
  for (const char* p = n; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) || c == '_') r += static_cast<char>(c);
  }
  return r;
}

std::string sanitize_value(const char* v) {
  std::string r;
  for (const char* p = v; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (char_class_test(c, chr_print)) r += static_cast<char>(c);
  }
  return r;
}

void set_hook_env(env_set* es, const hook_args& h) {
  if (!es) return;
  // Without a signal text, a "signal" entry already in the set is left as it was.
  if (h.signal_text) env_set_set(es, "signal", h.signal_text);
  env_set_set(es, "script_context", h.context ? h.context : "");
  env_set_set_int(es, "tun_mtu", h.tun_mtu);
  env_set_set_int(es, "link_mtu", h.link_mtu);
  env_set_set(es, "dev", h.dev ? h.dev : "");
  if (h.dev_type) env_set_set(es, "dev_type", h.dev_type);
}

}  // namespace

namespace {
int g_script_security = SSEC_BUILT_IN;
}  // namespace

int script_security() { return g_script_security; }
void script_security_set(int level) { g_script_security = level; }

// ---- argument vector -------------------------------------------------------------------------

void argv_printf(arg_vector* a, const char* format, ...) {
  *a = arg_vector{};
  va_list ap;
  va_start(ap, format);
  argv_vprintf(a, format, ap);
  va_end(ap);
}

// Appends to what the vector already holds, whereas argv_printf clears it first.
void argv_printf_cat(arg_vector* a, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  argv_vprintf(a, format, ap);
  va_end(ap);
}

arg_vector argv_insert_head(const arg_vector& a, const char* head) {
  arg_vector r;
  r.argv.emplace_back(head ? head : "");
  r.argv.insert(r.argv.end(), a.argv.begin(), a.argv.end());
  r.display = head ? head : "";
  if (!a.display.empty()) r.display += " " + a.display;
  return r;
}

std::string argv_text(const arg_vector& a) {
  std::string r;
  for (const auto& s : a.argv) {
    if (!r.empty()) r += ' ';
    r += s;
  }
  return r;
}

void argv_msg(msg_flags flags, const arg_vector& a) { msg(flags, "%s", argv_text(a).c_str()); }

void argv_msg_prefix(msg_flags flags, const arg_vector& a, const char* prefix) {
  msg(flags, "%s: %s", prefix, argv_text(a).c_str());
}

// Replaces one character by one underscore, so the length is unchanged. Double quotes go too,
// which lets argv_command_line add its own without escaping.
std::string argv_clean_arg(const std::string& s) {
  std::string r = s;
  for (char& c : r) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!char_class_test(u, chr_print) || c == '"' || c == '\r' || c == '\n') c = '_';
  }
  return r;
}

// Quotes just the arguments that contain a blank after cleaning: {"a b", "c"} becomes "a b" c,
// with the quotes around the first.
std::string argv_command_line(const arg_vector& a) {
  std::string r;
  for (const auto& s : a.argv) {
    const std::string c = argv_clean_arg(s);
    bool blank = false;
    for (char ch : c) blank = blank || is_blank(ch);
    if (!r.empty()) r += ' ';
    if (blank)
      r += "\"" + c + "\"";
    else
      r += c;
  }
  return r;
}

// ---- environment --------------------------------------------------------------------------

bool env_name_is_password(const char* name) { return std::strncmp(name, "password", 8) == 0; }

std::vector<std::string> env_set_export(const env_set* es, bool check) {
  std::vector<std::string> out;
  const bool pw = script_security() >= SSEC_PW_ENV;
  env_set_for_each(es, [&](const char* name, const char* value) {
    // The name is cleaned before the password test, so "pass-word" is recognised as "password" and
    // withheld too. The test is a prefix match, and it applies when check is set and the level is
    // below SSEC_PW_ENV. Names left with fewer than two characters are dropped.
    const std::string n = sanitize_name(name);
    if (n.size() < 2) return;
    if (check && !pw && env_name_is_password(n.c_str())) return;
    out.push_back(n + "=" + sanitize_value(value));
  });
  return out;
}

// ---- programs -------------------------------------------------------------------------------

int corvane_execve(const arg_vector& a, const env_set* es, unsigned flags) {
  if (a.argv.empty()) {
    msg(msg_warn, "corvane_execve: called with empty argv");
    return -1;
  }
  // Scripts need SSEC_SCRIPTS, other programs SSEC_BUILT_IN. A refusal returns -1, the same value
  // as an empty vector or a failed start; otherwise the child's exit code is returned.
  const int level = script_security();
  if (level < ((flags & S_SCRIPT) ? SSEC_SCRIPTS : SSEC_BUILT_IN)) {
    if (level <= SSEC_BUILT_IN && !g_security_warned) {
      msg(msg_warn,
          "WARNING: External program may not be called unless '--script-security 2' or higher is enabled. "
          "See --help text or man page for detailed info.");
      g_security_warned = true;
    }
    return -1;
  }
  std::vector<std::string> envp = env_set_export(es, true);
  // The default search path is added only if the exported set has no PATH, so a configured one
  // wins.
  bool have_path = false;
  for (const auto& e : envp) have_path = have_path || e.compare(0, 5, "PATH=") == 0;
  if (!have_path) {
    const std::string p = std::string("PATH=") + kDefaultPath;
    envp.push_back(p);
    msg(M_INFO, "env_block: add %s", p.c_str());
  }
  // The child gets the cleaned arguments as an array: nothing is parsed again.
  std::vector<std::string> argv;
  argv.reserve(a.argv.size());
  for (const auto& s : a.argv) argv.push_back(argv_clean_arg(s));
  host::u32 code = 0;
  // The program to start is the unmodified argv[0]; the cleaned copy is what the child sees as its
  // first argument.
  if (host::get().sys->run_wait(a.argv[0], argv, envp, &code) != 0) {
    msg(M_WARN_ERRNO, "corvane_execve: CreateProcess %s failed", a.argv[0].c_str());
    return -1;
  }
  return static_cast<int>(code);
}

std::string system_error_message(int status) {
  char b[96];
  if (status == -1)
    std::snprintf(b, sizeof b, "external program did not execute -- returned error code %d", status);
  else
    std::snprintf(b, sizeof b, "returned error code %d", status);
  return b;
}

bool corvane_execve_check(const arg_vector& a, const env_set* es, unsigned flags, const char* message) {
  const int r = corvane_execve(a, es, flags);
  if (r == 0) return true;
  // S_FATAL takes effect only together with a message; with a null message a failure is reported
  // through the return value alone.
  if (message)
    msg((flags & S_FATAL) ? msg_fatal : msg_warn, "%s: %s", message, system_error_message(r).c_str());
  return false;
}

// Adds S_SCRIPT, so whatever runs through here needs the higher script level.
bool corvane_run_script(const arg_vector& a, const env_set* es, unsigned flags, const char* hook) {
  char m[256];
  std::snprintf(m, sizeof m, "WARNING: Failed running command (%s)", hook);
  return corvane_execve_check(a, es, flags | S_SCRIPT, m);
}

void run_up_down(const hook_args& h, env_set* es) {
  // The environment is filled first because both the plugin and the script receive it. The plugin
  // runs before the script, and its failure is fatal, as is a script's.
  set_hook_env(es, h);
  if (h.plugin_type >= 0 && plugin_defined(h.plugins, h.plugin_type)) {
    arg_vector a;
    argv_printf(&a, "%s %d %d %s %s %s", h.dev ? h.dev : "", h.tun_mtu, h.link_mtu, h.local ? h.local : "",
                h.remote_netmask ? h.remote_netmask : "", h.context ? h.context : "");
    if (plugin_call(h.plugins, h.plugin_type, &a, nullptr, es) != CORVANE_PLUGIN_FUNC_SUCCESS)
      msg(msg_fatal, "ERROR: up/down plugin call failed");
  }
  if (!h.command) return;
  if (es) env_set_set(es, "script_type", h.script_type);
  arg_vector a;
  argv_printf(&a, "%sc %s %d %d %s %s %s", h.command, h.dev ? h.dev : "", h.tun_mtu, h.link_mtu,
              h.local ? h.local : "", h.remote_netmask ? h.remote_netmask : "", h.context ? h.context : "");
  argv_msg(M_INFO, a);
  corvane_run_script(a, es, S_FATAL, "--up/--down");
}

bool run_command_with_args(const char* command, const std::vector<std::string>& extra, const env_set* es,
                           const char* hook) {
  arg_vector a;
  argv_printf(&a, "%sc", command);
  // Each extra value goes through %s and stays a single argument even with spaces inside, while
  // the command itself is split into words.
  for (const auto& s : extra) argv_printf_cat(&a, "%s", s.c_str());
  return corvane_run_script(a, es, 0, hook);
}

// ---- system directory -------------------------------------------------------------------------

void win_sys_path_init(const std::string& win_sys, env_set* es) {
  // A configured directory takes precedence over the environment and has no length limit here. An
  // environment value of 256 characters or more is only noted; the fatal error waits until
  // win_sys_path is asked for the directory.
  g_sys_dir = sys_dir_state{};
  if (!win_sys.empty()) {
    g_sys_dir.known = true;
    g_sys_dir.path = win_sys;
  } else {
    std::string v;
    if (host::get().sys->env("SystemRoot", &v)) {
      if (v.size() >= 256)
        g_sys_dir.too_long = true;
      else
        g_sys_dir.known = true, g_sys_dir.path = v;
    }
  }
  if (g_sys_dir.known && es) env_set_set(es, "SystemRoot", g_sys_dir.path.c_str());
}

// Works without a prior win_sys_path_init by looking up SystemRoot on first use. The reference
// points at shared state, so a later init changes what it shows.
const std::string& win_sys_path() {
  if (g_sys_dir.too_long) msg(msg_fatal, "String overflow attempting to read environmental variable %s", "SystemRoot");
  if (!g_sys_dir.known) {
    std::string v;
    if (host::get().sys->env("SystemRoot", &v) && v.size() < 256) {
      g_sys_dir.known = true;
      g_sys_dir.path = v;
    } else {
      msg(M_FATAL_ERRNO, "Cannot find environmental variable %s", "SystemRoot");
    }
  }
  return g_sys_dir.path;
}

// With "C:\Windows" as the directory, "netsh.exe" gives "C:\Windows\system32\netsh.exe".
std::string win_sys_program(const char* name) {
  return win_sys_path() + "\\system32\\" + name;
}

// ---- network-command semaphore --------------------------------------------------------------

void netcmd_semaphore_init() {
  if (g_sem.tried) return;
  g_sem.tried = true;
  // Named host objects are owner-only: the account that runs the daemon.
  g_sem.h = host::get().sync->named_semaphore(kSemaphoreName, 1, 1);
  if (!g_sem.h.valid()) {
    msg(M_WARN_ERRNO, "WARNING: Cannot create Win32 semaphore '%s'", kSemaphoreName);
    return;
  }
  g_sem.defined = true;
}

void netcmd_semaphore_close() {
  if (g_sem.defined) {
    // A held semaphore is released before its handle is closed, while the handle is still usable.
    // The reset afterwards lets a later init create it again.
    if (g_sem.locked) netcmd_semaphore_release();
    host::get().sync->close(g_sem.h);
  }
  g_sem = semaphore_state{};
}

// Creates the semaphore on first use. If creation failed, lock and release both do nothing and
// commands run unserialised. The lock is not recursive: a second call while it is held fails the
// assertion. Waiting longer than 600000 ms, ten minutes, is fatal.
void netcmd_semaphore_lock() {
  netcmd_semaphore_init();
  if (!g_sem.defined) return;
  KELMAR_ASSERT(!g_sem.locked);
  const int r = host::get().sync->wait_one(g_sem.h, kSemaphoreWaitMs);
  if (r == host::kWaitTimeout) msg(msg_fatal, "Cannot lock net command semaphore");
  if (r != 0) msg(M_FATAL_ERRNO, "Wait failed on Win32 semaphore '%s'", kSemaphoreName);
  g_sem.locked = true;
}

void netcmd_semaphore_release() {
  if (!g_sem.defined) return;
  KELMAR_ASSERT(g_sem.locked);
  if (!host::get().sync->release(g_sem.h))
    msg(M_WARN_ERRNO, "ReleaseSemaphore failed on Win32 semaphore '%s'", kSemaphoreName);
  g_sem.locked = false;
}

// ---- files -------------------------------------------------------------------------------------

const char* gen_path(const char* dir, const char* file, arena* a) {
  // Separators and other special characters become underscores, so the name cannot add directory
  // levels: "a/b:c" becomes "a_b_c". A null or reserved name gives null, which callers must check;
  // otherwise the path is allocated in the arena.
  if (!file) return nullptr;
  std::string n = file;
  for (char& c : n) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!char_class_test(u, chr_print) || std::strchr("\\:/\"<>|?*", c)) c = '_';
  }
  std::string low;
  for (char c : n) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compares in lower case, with or without an extension: "CON" and "con.txt" are refused,
  // "console" is accepted. Likewise "com1.log" is refused but "com10" passes, since the digit must
  // end the name or precede a dot.
  const auto reserved = [&]() {
    if (low == "." || low == "..") return true;
    for (const char* r : {"con", "prn", "aux", "nul", "clock$"}) {
      const std::size_t l = std::strlen(r);
      if (low.compare(0, l, r) == 0 && (low.size() == l || low[l] == '.')) return true;
    }
    for (const char* r : {"com", "lpt"}) {
      if (low.size() >= 4 && low.compare(0, 3, r) == 0 && std::isdigit(static_cast<unsigned char>(low[3])) &&
          (low.size() == 4 || low[4] == '.'))
        return true;
    }
    return false;
  };
  if (reserved()) return nullptr;
  const std::string r = dir ? host::get().sys->path_join(dir, n) : n;
  return string_alloc(r.c_str(), a);
}

const char* client_config_path(const char* dir, const std::string& common_name, arena* a) {
  return common_name.empty() ? nullptr : gen_path(dir, common_name.c_str(), a);
}

const char* create_temp_file(const char* dir, const char* prefix, arena* a) {
  constexpr int kAttempts = 6;
  for (int i = 0; i < kAttempts; ++i) {
    std::uint8_t rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) msg(msg_fatal, "Failed to create temporary filename and path");
    char hex[33];
    // Each byte writes two digits and a terminator that the next one overwrites; 16 bytes fill 32
    // characters plus the final zero.
    for (int k = 0; k < 16; ++k) std::snprintf(hex + 2 * k, 3, "%02x", rnd[k]);
    char name[256];
    std::snprintf(name, sizeof name, "kelmar_%s_%s.tmp", prefix ? prefix : "", hex);
    const char* path = gen_path(dir, name, a);
    if (!path) msg(msg_fatal, "Failed to create temporary filename and path");
    // O_EXCL makes creation fail if the name exists, so an existing file is never reused; that
    // case draws a new random name. Mode 0600 limits access to the owner. The file stays on disk,
    // empty and closed, for the caller to reopen by path.
    const int fd = host::get().sys->open(path, O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (host::last_error() != 80) {   // anything but "file exists"
      arena ea = arena_new();
      msg(msg_fatal, "Could not create temporary file '%s': %s", path, strerror_win32(host::last_error(), &ea));
    }
  }
  msg(msg_fatal, "Failed to create temporary file after %i attempts", kAttempts);
  return nullptr;
}

}  // namespace kelmar
