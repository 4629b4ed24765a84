// Files, paths, environment, log redirection, processes, libraries, time and the
// weak random generator on Linux.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/host.h"

// Implements the System interface with POSIX and Linux calls for callers that may use backslash
// paths and expect Windows-style error codes. File methods convert the path with native_path, make
// the call, and on failure store the translated errno as the last error. The object keeps two
// pieces of state: the saved stderr descriptor, which redirect_log must capture before it replaces
// descriptor 2, and the random generator's state. run_wait and sleep_ms flush pending datagrams
// first, because both then block.
extern char** environ;

namespace host {

namespace {

// Only the separators change, so a drive letter stays: "C:\a" becomes "C:/a", which Linux resolves
// relative to the current directory.
std::string native_path(const std::string& p) {
  std::string s = p;
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

class LinuxSystem final : public System {
 public:
  bool service_notify(const std::string& text) override { return linux_service_notify(text); }

  bool journal_stream(int fd) override {
    const char* v = ::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    // The extra %c detects trailing text: "8:1234" converts two fields and is accepted, while
    // "8:1234x" converts three and is refused.
    if (!v || std::sscanf(v, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct ::stat st;
    // The variable is inherited even after a descriptor has been redirected, so device and inode
    // must match the descriptor actually given.
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
  }

  bool env(const char* name, std::string* value) override {
    const char* v = ::getenv(name);
    // A variable set to an empty string counts as found; value is left untouched when the lookup
    // fails.
    if (v) {
      *value = v;
      return true;
    }
    if (std::strcmp(name, "SystemRoot") == 0) {
      const std::string root = default_host_root();
      struct ::stat st;
      // The fallback root is reported only if it exists as a directory.
      if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *value = root;
        return true;
      }
    }
    set_last_error(ERR_ENVVAR_NOT_FOUND);
    return false;
  }

  std::string temp_dir() override {
    for (const char* n : {"TMPDIR", "TMP", "TEMP"}) {
      const char* v = ::getenv(n);
      // Empty variables are skipped. The result ends in a slash, so callers can append a name
      // directly; a doubled slash is harmless to the kernel.
      if (v && *v) return std::string(v) + "/";
    }
    return "/tmp/";
  }

  bool path_is_absolute(const std::string& p) override {
    if (p.empty()) return false;
    if (p[0] == '/' || p[0] == '\\') return true;
    // The drive form needs the backslash: "C:\x" is absolute, but "C:x" and "C:/x" are not.
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\';
  }

  std::string path_join(const std::string& dir, const std::string& name) override {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
  }

  int open(const std::string& path, int flags, int mode) override {
    // Close-on-exec keeps the descriptor out of programs started by run_wait and start_self.
    const int fd = ::open(native_path(path).c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) set_last_error(errno_to_win_file(errno));
    return fd;
  }

  std::FILE* fopen(const std::string& path, const char* mode) override {
    std::string m = mode;
    // The "e" mode letter is the C library's way to ask for close-on-exec.
    m += "e";
    std::FILE* f = ::fopen(native_path(path).c_str(), m.c_str());
    if (!f) set_last_error(errno_to_win_file(errno));
    return f;
  }

  int stat(const std::string& path, struct ::stat* st) override {
    const int r = ::stat(native_path(path).c_str(), st);
    if (r < 0) set_last_error(errno_to_win_file(errno));
    return r;
  }

  bool access(const std::string& path, int mode) override {
    // An execute check is weakened to an existence check. F_OK is zero, so X_OK alone tests
    // existence and R_OK | X_OK becomes R_OK.
    if (mode & X_OK) mode = (mode & ~X_OK) | F_OK;
    if (::access(native_path(path).c_str(), mode) == 0) return true;
    set_last_error(errno_to_win_file(errno));
    return false;
  }

  bool unlink(const std::string& path) override {
    if (::unlink(native_path(path).c_str()) == 0) return true;
    set_last_error(errno_to_win_file(errno));
    return false;
  }

  bool rename(const std::string& from, const std::string& to) override {
    if (::rename(native_path(from).c_str(), native_path(to).c_str()) == 0) return true;
    set_last_error(errno_to_win_file(errno));
    return false;
  }

  bool chdir(const std::string& path) override {
    if (::chdir(native_path(path).c_str()) == 0) return true;
    set_last_error(errno_to_win_file(errno));
    return false;
  }

  int redirect_log(const std::string& path, bool append) override {
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(native_path(path).c_str(), flags, 0644);
    if (fd < 0) {
      set_last_error(errno_to_win_file(errno));
      return LOG_OPEN_FAILED;
    }
    // Saved once, so a second redirection does not replace the original stderr with the previous
    // log. The minimum of 3 keeps the copy off the standard descriptors.
    if (saved_stderr_ < 0) saved_stderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    // dup2 clears close-on-exec on its target, so child programs inherit the log as their stdout
    // and stderr.
    const bool ok = ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
    ::close(fd);
    return ok ? LOG_REDIRECTED : LOG_DUP_FAILED;
  }

  int saved_stderr() override { return saved_stderr_ >= 0 ? saved_stderr_ : 2; }

  bool std_to_null(bool stdin_only) override {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return false;
    ::dup2(fd, 0);
    if (!stdin_only) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // If a standard descriptor was closed beforehand, open may return 0, 1 or 2; closing that
    // would undo the redirection.
    if (fd > 2) ::close(fd);
    return true;
  }

  int dup_stdin() override { return ::fcntl(0, F_DUPFD_CLOEXEC, 3); }

  int run_wait(const std::string& program, const std::vector<std::string>& argv,
               const std::vector<std::string>& envp, u32* exit_code) override {
    linux_flush_pending();   // datagrams written behind go out before the child runs
    std::vector<char*> a, e;
    // The pointers borrow the strings in argv and envp, which outlive the spawn call.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envp) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    // Ignored signals and the blocked mask survive exec, so both are reset to give the child
    // ordinary signal behaviour.
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&deflt, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    const int r = ::posix_spawn(&pid, native_path(program).c_str(), nullptr, &attr, a.data(), e.data());
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
      // posix_spawn returns the error number itself, so r is translated and not errno.
      set_last_error(errno_to_win_file(r));
      return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
    if (WIFEXITED(status))
      *exit_code = static_cast<u32>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      *exit_code = 128u + static_cast<u32>(WTERMSIG(status));
    else
      *exit_code = 1;
    return 0;
  }

  bool start_self(const std::string& command_line) override {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink does not add a terminator, so its length is needed for the next line; a path over
    // 255 bytes is refused.
    if (n <= 0 || n > 255) return false;
    exe[n] = 0;
    std::vector<std::string> words;
    std::string w;
    // Words split at spaces and tabs only. Quotes have no special meaning, so an argument cannot
    // contain a blank.
    for (char c : command_line) {
      if (c == ' ' || c == '\t') {
        if (!w.empty()) words.push_back(w), w.clear();
      } else {
        w += c;
      }
    }
    if (!w.empty()) words.push_back(w);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // The middle process exits at once and is reaped below, leaving the grandchild to be adopted
      // elsewhere, so it never becomes this process's zombie.
      if (::fork() == 0) {
        std::vector<char*> a;
        a.push_back(exe);
        // The first word is skipped because the resolved executable path takes its place as
        // argv[0].
        for (size_t i = 1; i < words.size(); ++i) a.push_back(words[i].data());
        a.push_back(nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(exe, a.data(), environ);
      }
      ::_exit(0);
    }
    int st;
    ::waitpid(pid, &st, 0);
    // True means the first fork worked; a failed second fork or execve is not reported.
    return true;
  }

  // A library is always opened by its full path: a relative one is resolved against the
  // current directory here, so the loader never searches its library path for it.
  void* lib_open(const std::string& path) override {
    std::string full = native_path(path);
    if (full.empty() || full[0] != '/') {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) {
        set_last_error(errno_to_win_file(errno));
        return nullptr;
      }
      full = std::string(cwd) + "/" + full;
    }
    // RTLD_NOW makes unresolved symbols fail here and not at the first call into the library.
    void* h = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) set_last_error(ERR_MOD_NOT_FOUND);
    return h;
  }
  void* lib_sym(void* lib, const char* name) override { return ::dlsym(lib, name); }
  bool lib_close(void* lib) override { return ::dlclose(lib) == 0; }

  void now(std::int64_t* sec, std::int32_t* usec) override {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = static_cast<std::int32_t>(tv.tv_usec);
  }

  void sleep_ms(u32 ms) override {
    linux_flush_pending();
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so an interrupted sleep resumes without
    // starting over.
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
  }

  u32 pid() override { return static_cast<u32>(::getpid()); }

  // The classic 15-bit linear congruential generator.
  void srand(u32 seed) override { rand_state_ = seed; }
  int rand() override {
    // Unsigned arithmetic wraps modulo 2^32. With state 1 the new state is 2745024, and bits 16 to
    // 30 give 41.
    rand_state_ = rand_state_ * 214013u + 2531011u;
    return static_cast<int>((rand_state_ >> 16) & 0x7FFF);
  }

  void exit_process(int status) override {
    // _exit skips the C library's cleanup, so buffered output must be flushed first.
    std::fflush(nullptr);
    ::_exit(status);
  }

 private:
  // Stays -1 until redirect_log saves a copy; saved_stderr then answers with descriptor 2.
  int saved_stderr_ = -1;
  u32 rand_state_ = 1;
};

}  // namespace

System* linux_system() {
  static LinuxSystem s;
  return &s;
}

}  // namespace host
