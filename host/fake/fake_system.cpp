// The unit tests' System: a virtual clock, a recorded exit status and a settable
// environment, with real files (see fake_system.h).
#include "host/fake/fake_system.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace host {

// Gives tests a System whose clock, environment, child runs, libraries and random numbers live in
// public fields, while file calls reach the real file system. Sleeping adds to the clock that
// now() reads, with microseconds carried into seconds: usec 999500 plus 1 ms gives one more second
// and usec 500. Libraries must be registered in libs before lib_open can find them, and its result
// is the handle that lib_sym and lib_close cast back. ScopedHost puts such a System in place for
// the length of a scope.
void FakeSystem::advance_ms(std::int64_t ms) {
  std::int64_t total = static_cast<std::int64_t>(usec) + ms * 1000;
  sec += total / 1000000;
  usec = static_cast<std::int32_t>(total % 1000000);
}

bool FakeSystem::env(const char* name, std::string* value) {
  auto it = envs.find(name);
  if (it == envs.end()) {
    set_last_error(ERR_ENVVAR_NOT_FOUND);
    return false;
  }
  *value = it->second;
  return true;
}

bool FakeSystem::path_is_absolute(const std::string& p) {
  // A drive path needs all three characters: "C:\" counts as absolute, "C:" and "C:/x" do not.
  return !p.empty() && (p[0] == '/' || p[0] == '\\' || (p.size() >= 3 && p[1] == ':' && p[2] == '\\'));
}

std::string FakeSystem::path_join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
}

int FakeSystem::open(const std::string& path, int flags, int mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) set_last_error(errno_to_win_file(errno));
  return fd;
}

std::FILE* FakeSystem::fopen(const std::string& path, const char* mode) {
  std::FILE* f = ::fopen(path.c_str(), mode);
  if (!f) set_last_error(errno_to_win_file(errno));
  return f;
}

int FakeSystem::stat(const std::string& path, struct ::stat* st) { return ::stat(path.c_str(), st); }

bool FakeSystem::access(const std::string& path, int mode) {
  // Execute permission is reduced to existence, so a test's program file needs no execute bit;
  // R_OK | X_OK still checks reading.
  if (mode & X_OK) mode = (mode & ~X_OK) | F_OK;
  return ::access(path.c_str(), mode) == 0;
}

bool FakeSystem::unlink(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool FakeSystem::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}
bool FakeSystem::chdir(const std::string& path) { return ::chdir(path.c_str()) == 0; }

int FakeSystem::run_wait(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& envp, u32* exit_code) {
  std::string line = program;
  // Starts at 1 because program already stands in for argv[0].
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  runs.push_back(line);
  run_argvs.push_back(argv);
  run_envs.push_back(envp);
  *exit_code = run_exit_code;
  // Nothing is started: the call is recorded and the exit code comes from run_exit_code.
  return 0;
}

void* FakeSystem::lib_open(const std::string& path) {
  lib_opens.push_back(path);
  auto it = libs.find(path);
  if (it == libs.end()) {
    set_last_error(ERR_MOD_NOT_FOUND);
    return nullptr;
  }
  ++it->second.opened;
  // Points into the map's own node, which stays put while other libraries are added but dies if
  // this entry is erased.
  return &it->second;
}

void* FakeSystem::lib_sym(void* lib, const char* name) {
  auto* l = static_cast<FakeLib*>(lib);
  auto it = l->syms.find(name);
  return it == l->syms.end() ? nullptr : it->second;
}

bool FakeSystem::lib_close(void* lib) {
  ++static_cast<FakeLib*>(lib)->closed;
  return true;
}

int FakeSystem::rand() {
  // Unsigned arithmetic wraps modulo 2^32, so a seed repeats its sequence: state 1 becomes
  // 2745024, and its upper bits give 41.
  rand_state = rand_state * 214013u + 2531011u;
  return static_cast<int>((rand_state >> 16) & 0x7FFF);
}

// Ends the test process itself, without running atexit handlers or static destructors.
void FakeSystem::exit_process(int status) { std::_Exit(status); }

ScopedHost::ScopedHost(System* sys, Sync* sync, Net* net, Console* con, Driver* drv, Registry* reg) {
  Host& real = linux_host();
  host.sys = sys ? sys : real.sys;
  host.sync = sync ? sync : real.sync;
  host.net = net ? net : real.net;
  host.con = con ? con : real.con;
  host.drv = drv ? drv : real.drv;
  host.reg = reg ? reg : real.reg;
  // Installs the address of a member, so this object must stay in place while the host is in use.
  install(&host);
}

ScopedHost::~ScopedHost() { install(nullptr); }

}  // namespace host
