// The configuration check. Every file is parsed at the non-fatal option level, so each
// line's mistake is reported in order; a file that parses cleanly then goes through the
// start-up checks, whose first usage error ends that file's check as it would end the
// daemon.
#include "daemon/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "config/helper.h"
#include "config/options.h"
#include "core/env_set.h"
#include "core/error.h"
#include "daemon/check_start.h"
#include "datachannel/crypto_openssl.h"
#include "host/host.h"
#include "management/manage.h"

namespace kelmar {

namespace {

// The Linux host with every effect a check must not have turned off: --log opens no file
// (it only tests that the file's directory is writable), no program is started, the
// service manager hears nothing.
class CheckSystem final : public host::System {
 public:
  explicit CheckSystem(host::System* real) : r_(*real) {}
  bool env(const char* n, std::string* v) override { return r_.env(n, v); }
  std::string temp_dir() override { return r_.temp_dir(); }
  bool path_is_absolute(const std::string& p) override { return r_.path_is_absolute(p); }
  std::string path_join(const std::string& d, const std::string& n) override { return r_.path_join(d, n); }
  int open(const std::string& p, int f, int m) override { return r_.open(p, f, m); }
  std::FILE* fopen(const std::string& p, const char* m) override { return r_.fopen(p, m); }
  int stat(const std::string& p, struct ::stat* st) override { return r_.stat(p, st); }
  bool access(const std::string& p, int m) override { return r_.access(p, m); }
  bool unlink(const std::string&) override { return false; }
  bool rename(const std::string&, const std::string&) override { return false; }
  bool chdir(const std::string& p) override { return r_.chdir(p); }
  int redirect_log(const std::string& path, bool) override {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    return r_.access(dir, W_OK | X_OK) ? LOG_REDIRECTED : LOG_OPEN_FAILED;
  }
  int saved_stderr() override { return 2; }
  bool std_to_null(bool) override { return true; }
  int dup_stdin() override { return -1; }
  int run_wait(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
               host::u32*) override {
    return -1;
  }
  bool start_self(const std::string&) override { return false; }
  void* lib_open(const std::string&) override { return nullptr; }
  void* lib_sym(void*, const char*) override { return nullptr; }
  bool lib_close(void*) override { return false; }
  void now(std::int64_t* s, std::int32_t* us) override { r_.now(s, us); }
  void sleep_ms(host::u32) override {}
  host::u32 pid() override { return r_.pid(); }
  void srand(host::u32 seed) override { r_.srand(seed); }
  int rand() override { return r_.rand(); }
  void exit_process(int status) override { r_.exit_process(status); }
  bool service_notify(const std::string&) override { return false; }

 private:
  host::System& r_;
};

// What the running check has seen; the verdict line comes from here whether the check
// ends normally or through a usage or fatal error.
struct check_state {
  std::string file;
  int errors = 0;
  bool parsing = false;
  std::FILE* out = stdout;
  std::map<std::string, check_position> lines;  // where each option was given
};
check_state g_check;

// "FILE:LINE: " of the option a message after the parse is about: the first "--name" in
// it, else none.
std::string position_of_text(const char* text) {
  for (const char* p = std::strstr(text, "--"); p; p = std::strstr(p + 2, "--")) {
    const char* end = p + 2;
    while (*end && (std::isalnum(static_cast<unsigned char>(*end)) || *end == '-')) ++end;
    const auto at = g_check.lines.find(std::string(p + 2, end));
    if (at != g_check.lines.end()) return at->second.file + ":" + std::to_string(at->second.line) + ": ";
  }
  return "";
}

// The directory of a "... fails with 'PATH': ..." message's path when that directory is
// missing, else empty.
std::string missing_directory(const char* text) {
  const char* from = std::strstr(text, " fails with '");
  if (!from) return "";
  from += std::strlen(" fails with '");
  const char* to = std::strstr(from, "':");
  if (!to) return "";
  const std::string path(from, to);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "";
  const std::string dir = path.substr(0, slash);
  struct ::stat st {};
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT ? dir : "";
}

// Every message goes out here, with the file and line in front: the reader's position
// while the file is parsed, the line of the option a later message names after it.
// A usage error that closes a list of errors ("Please correct these errors.") is not
// one more error; a secret file that others may read is one.
void check_output(void*, msg_flags flags, const char* text) {
  const bool summary = (flags & msg_usage) && g_check.errors > 0;
  const bool open_secret = std::strstr(text, OPTIONS_KEY_MODE_TEXT) != nullptr;
  if (!summary && (open_secret || (flags & (msg_option_error | msg_nonfatal | msg_fatal | msg_usage))))
    ++g_check.errors;
  const options_position& at = options_source_position();
  std::string where;
  if (g_check.parsing && at.file)
    where = std::string(at.file) + ":" + std::to_string(at.line) + ": ";
  else if (!g_check.parsing)
    where = position_of_text(text);
  std::fprintf(g_check.out, "%s%s\n", where.c_str(), text);
  if (const std::string dir = missing_directory(text); !dir.empty())
    std::fprintf(g_check.out, "%sthe directory %s does not exist\n", where.c_str(), dir.c_str());
  std::fflush(g_check.out);
}

// A finding of the start-up conditions, at the line of its option.
void check_report_line(const char* option, bool error, const std::string& text) {
  if (error) ++g_check.errors;
  const auto at = g_check.lines.find(option);
  if (at != g_check.lines.end())
    std::fprintf(g_check.out, "%s:%d: ", at->second.file.c_str(), at->second.line);
  std::fprintf(g_check.out, "%s: %s\n", error ? "error" : "warning", text.c_str());
  std::fflush(g_check.out);
}

[[noreturn]] void verdict(int status) {
  std::fflush(stdout);
  std::FILE* out = g_check.out;
  if (g_check.errors || status)
    std::fprintf(out, "%s: %d error%s\n", g_check.file.c_str(), g_check.errors ? g_check.errors : 1,
                 g_check.errors == 1 ? "" : "s");
  else
    std::fprintf(out, "%s: configuration OK\n", g_check.file.c_str());
  std::fflush(out);
  std::_Exit(g_check.errors || status ? 1 : 0);
}

// The options that act at once (listings, internal helpers) do nothing in a check.
void install_quiet_hooks() {
  option_hooks h;
  h.show_adapters = [](int) {};
  h.show_net = [](int) {};
  h.show_valid_subnets = [](int) {};
  h.dhcp_internal = [](const option_set&, int) {};
  h.rdns_internal = [](const option_set&) {};
  h.allow_nonadmin = [](const char*) {};
  h.show_pkcs11_ids = [](const char*, bool, int) {};
  options_set_hooks(h);
}

// The file's name as it reads from dir: absolute names stay, relative ones are taken
// from the current directory.
std::string absolute_name(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + file : file;
}

[[noreturn]] void check_file(const std::string& given, const std::string& cd) {
  static CheckSystem sys(host::linux_host().sys);
  static host::Host h = host::linux_host();
  h.sys = &sys;
  host::install(&h);

  error_reset();
  set_suppress_timestamps(true);
  g_check.file = given;
  // Relative names are resolved where the daemon resolves them: its --cd directory,
  // which the unit sets to the configuration directory.
  const std::string file = absolute_name(given);
  const std::string dir = !cd.empty() ? cd : file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
  if (::chdir(dir.c_str()) != 0) {
    std::printf("%s: cannot change to the directory %s: %s\n", given.c_str(), dir.c_str(), std::strerror(errno));
    std::_Exit(1);
  }
  g_check.lines = check_option_lines(file);
  // The messages reach the terminal through the virtual output only.
  std::fflush(stdout);
  const int out_fd = ::dup(1);
  g_check.out = out_fd >= 0 ? ::fdopen(out_fd, "w") : stdout;
  if (!g_check.out) g_check.out = stdout;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0 && g_check.out != stdout) ::dup2(null_fd, 1);
  set_virtual_output(check_output, nullptr);
  set_fatal_exit_hook(verdict);
  crypto_lib_init();
  install_quiet_hooks();

  option_set o;
  option_set_init(&o, true);
  options_program_settings_reset();
  options_install_usage_hook();
  env_set* es = env_set_new();
  g_check.parsing = true;
  config_check_parse(file, &o, es);
  g_check.parsing = false;
  if (g_check.errors == 0) {
    // The daemon's own order: post-processing and checks, then the management settings.
    // The first failure ends the check.
    finalize_options(&o);
    mgmt_check_options(o);
    check_start_conditions(o, check_report_line);
  }
  verdict(0);
}

}  // namespace

void config_check_parse(const std::string& file, option_set* o, env_set* es) {
  option_class found = 0;
  const char* line[] = {"config", file.c_str(), nullptr};
  apply_option(o, line, nullptr, 0, 0, OPT_LEVEL_NONFATAL, OPTCLASS_CMDLINE_MASK, &found, es);
  options_source_position() = {};
}

int config_check(const std::vector<std::string>& files, const std::string& cd) {
  int status = files.empty() ? 1 : 0;
  for (const std::string& f : files) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) check_file(f, cd);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0) {
      if (errno != EINTR) {
        std::perror("waitpid");
        return 1;
      }
    }
    if (!WIFEXITED(ws)) std::printf("%s: the check ended abnormally\n", f.c_str());
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace kelmar
