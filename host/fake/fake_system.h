// A System for unit tests: a virtual clock that sleeps advance, a recorded exit
// status, a settable environment; files go to the real file system.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class FakeSystem : public System {
 public:
  std::int64_t sec = 1700000000;
  std::int32_t usec = 0;
  std::map<std::string, std::string> envs;
  std::vector<std::string> runs;     // "program arg1 arg2" per run_wait
  std::vector<std::vector<std::string>> run_argvs;   // the argument array per run_wait
  std::vector<std::vector<std::string>> run_envs;    // the environment per run_wait
  u32 run_exit_code = 0;
  u32 rand_state = 1;
  u32 fake_pid = 4242;

  void advance_ms(std::int64_t ms);

  bool env(const char* name, std::string* value) override;
  std::string temp_dir() override { return "/tmp/"; }
  bool path_is_absolute(const std::string& p) override;
  std::string path_join(const std::string& dir, const std::string& name) override;
  int open(const std::string& path, int flags, int mode) override;
  std::FILE* fopen(const std::string& path, const char* mode) override;
  int stat(const std::string& path, struct ::stat* st) override;
  bool access(const std::string& path, int mode) override;
  bool unlink(const std::string& path) override;
  bool rename(const std::string& from, const std::string& to) override;
  bool chdir(const std::string& path) override;
  int redirect_log(const std::string&, bool) override { return LOG_OPEN_FAILED; }
  int saved_stderr() override { return 2; }
  bool std_to_null(bool) override { return true; }
  int dup_stdin() override { return -1; }
  int run_wait(const std::string& program, const std::vector<std::string>& argv,
               const std::vector<std::string>& envp, u32* exit_code) override;
  bool start_self(const std::string& cmd) override { runs.push_back("self " + cmd); return true; }
  // Libraries a test registers: path -> exported symbols.
  struct FakeLib {
    std::map<std::string, void*> syms;
    int opened = 0, closed = 0;
  };
  std::map<std::string, FakeLib> libs;
  std::vector<std::string> lib_opens;   // the paths asked for, in order
  void* lib_open(const std::string& path) override;
  void* lib_sym(void* lib, const char* name) override;
  bool lib_close(void* lib) override;
  void now(std::int64_t* s, std::int32_t* us) override { *s = sec; *us = usec; }
  void sleep_ms(u32 ms) override { advance_ms(ms); }
  u32 pid() override { return fake_pid; }
  void srand(u32 seed) override { rand_state = seed; }
  int rand() override;
  void exit_process(int status) override;
};

// Installs a host whose System is `sys` and whose other parts are the Linux ones
// (or those given), restoring the previous host when it goes out of scope.
class ScopedHost {
 public:
  explicit ScopedHost(System* sys, Sync* sync = nullptr, Net* net = nullptr, Console* con = nullptr,
                      Driver* drv = nullptr, Registry* reg = nullptr);
  ~ScopedHost();
  Host host;
};

}  // namespace host
