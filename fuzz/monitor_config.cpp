// The "management" line kelmar-host status finds in a configuration file: any file gives
// an answer (a console address or none), never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/monitor/monitor.h"

using namespace kelmar::monitor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/kelmar-fuzz-monitor-conf-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  console_address ca;
  std::string why;
  if (!find_console(path, &ca, &why)) std::abort();
  return 0;
}
