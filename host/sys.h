// Files, paths, environment, log redirection, processes, libraries, time and the
// 15-bit weak random generator.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/types.h"

namespace host {

struct System {
  virtual ~System() = default;
  // Only "SystemRoot" is ever asked for. When the process lacks it the host answers
  // with the default host root (if that directory exists); false sets last error 203.
  virtual bool env(const char* name, std::string* value) = 0;
  virtual std::string temp_dir() = 0;
  virtual bool path_is_absolute(const std::string& path) = 0;
  virtual std::string path_join(const std::string& dir, const std::string& name) = 0;
  virtual int open(const std::string& path, int flags, int mode) = 0;   // fd | -1
  virtual std::FILE* fopen(const std::string& path, const char* mode) = 0;
  virtual int stat(const std::string& path, struct ::stat* st) = 0;
  virtual bool access(const std::string& path, int mode) = 0;   // X_OK counts as existence
  virtual bool unlink(const std::string& path) = 0;
  // Replaces `to` by `from` in one step (both in the same directory).
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  virtual bool chdir(const std::string& path) = 0;
  // --log: standard output and error refer to the file afterwards. Returns
  // LOG_REDIRECTED, LOG_OPEN_FAILED (last error set) or LOG_DUP_FAILED.
  enum { LOG_REDIRECTED = 0, LOG_OPEN_FAILED = 1, LOG_DUP_FAILED = 2 };
  virtual int redirect_log(const std::string& path, bool append) = 0;
  virtual int saved_stderr() = 0;               // standard error as it was before --log
  virtual bool std_to_null(bool stdin_only) = 0;
  virtual int dup_stdin() = 0;
  virtual int run_wait(const std::string& program, const std::vector<std::string>& argv,
                       const std::vector<std::string>& envp, u32* exit_code) = 0;  // 0 | -1
  virtual bool start_self(const std::string& command_line) = 0;
  virtual void* lib_open(const std::string& path) = 0;
  virtual void* lib_sym(void* lib, const char* name) = 0;
  virtual bool lib_close(void* lib) = 0;
  virtual void now(std::int64_t* sec, std::int32_t* usec) = 0;   // wall clock
  virtual void sleep_ms(u32 ms) = 0;
  virtual u32 pid() = 0;
  virtual void srand(u32 seed) = 0;
  virtual int rand() = 0;                        // 0..32767
  virtual void exit_process(int status) = 0;     // does not return
  // Service manager readiness protocol: sends text as one datagram to the socket that
  // $NOTIFY_SOCKET names, when the service manager started the process with one. The
  // first call captures the socket and removes the variable from the environment (so
  // copies of the program and children never report for it); an empty text only
  // captures. False when there is no socket or the send failed.
  virtual bool service_notify(const std::string& text) { (void)text; return false; }
  // True when the descriptor is the journal stream the service manager connected the
  // process to ($JOURNAL_STREAM names its device and inode), so that lines written to
  // it may carry a syslog priority prefix ("<3>" ... "<7>").
  virtual bool journal_stream(int fd) { (void)fd; return false; }
};

// The Linux side of service_notify.
bool linux_service_notify(const std::string& text);

// The default host root used when SystemRoot is not set (decision D3).
std::string default_host_root();

}  // namespace host
