// Lines read back through a status output: any file content gives lines without their
// ends, each no longer than the buffer, and reading ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/kelmar-fuzz-status-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  kelmar::status_sink* s = kelmar::report_open(path.c_str(), 0, -1, nullptr, nullptr, kelmar::SINK_READ);
  kelmar::buffer b = kelmar::alloc_buf(64);
  std::size_t lines = 0;
  while (kelmar::report_read_line(s, &b)) {
    if (kelmar::buf_len(b) > 64) std::abort();
    if (++lines > size + 1) std::abort();
  }
  kelmar::free_buf(&b);
  (void)kelmar::report_close(s);
  return 0;
}
