// The configuration check. Every file is parsed at the non-fatal option level, so each
// line's mistake is reported in order; a file that parses cleanly then goes through the
// start-up checks, whose first usage error ends that file's check as it would end the
// daemon.
#include "daemon/check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/helper.h"
#include "config/options.h"
#include "core/env_set.h"
#include "core/error.h"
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
};
check_state g_check;

// Every message goes out here, with the file and line being read in front while the
// file is parsed (the daemon's own messages name only some of them).
void check_output(void*, msg_flags flags, const char* text) {
  if (flags & (msg_option_error | msg_nonfatal | msg_fatal | msg_usage)) ++g_check.errors;
  const options_position& at = options_source_position();
  if (g_check.parsing && at.file)
    std::fprintf(g_check.out, "%s:%d: %s\n", at.file, at.line, text);
  else
    std::fprintf(g_check.out, "%s\n", text);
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

[[noreturn]] void check_file(const std::string& file) {
  static CheckSystem sys(host::linux_host().sys);
  static host::Host h = host::linux_host();
  h.sys = &sys;
  host::install(&h);

  error_reset();
  set_suppress_timestamps(true);
  g_check.file = file;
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

int config_check(const std::vector<std::string>& files) {
  int status = files.empty() ? 1 : 0;
  for (const std::string& f : files) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) check_file(f);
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
