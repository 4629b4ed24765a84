// The configuration check's parse stage on a file: the file reader (byte-order mark,
// overlong lines, inline blocks), every option at the non-fatal level, the source
// position, then the access checks on the files the options name.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/helper.h"
#include "core/error.h"
#include "core/env_set.h"
#include "daemon/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nothing here may end the process: an exit that still gets through stops as a crash,
  // so that the fuzzer keeps the input that reached it.
  static const bool quiet = (kelmar::set_debug_level(0, true), kelmar::set_fatal_exit_hook([](int) { __builtin_trap(); }), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Options that act at once and end the program, change the directory or read other
  // files are left out: the check runs each file in a process of its own for them.
  for (const char* word : {"help", "version", "mtu-disc", "show-", "internal", "allow-nonadmin", "config",
                           "cd", "log", "max-routes", "daemon", "syslog", "genkey", "errors-to-stderr"})
    if (text.find(word) != std::string::npos) return 0;
  static const std::string path = [] {
    char name[] = "/tmp/fuzz-config-check-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return std::string(name);
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  kelmar::option_set o;
  kelmar::option_set_init(&o, true);
  o.max_routes = 100000000;   // a full route list ends the program by design
  kelmar::env_set* es = kelmar::env_set_new();
  kelmar::config_check_parse(path, &o, es);
  (void)kelmar::options_check_files(o);
  kelmar::env_set_free(es);
  kelmar::option_set_uninit(&o);
  return 0;
}
