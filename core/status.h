// The status output: one object that the periodic status file, the log (SIGUSR2) and
// the management console write reports through, line by line. A file is replaced
// whole at the end of each report (written beside it, then renamed), so a reader never
// sees half a report. It also reads line files back (SINK_READ).
#pragma once

#include <cstdio>
#include <string>

#include "core/buffer.h"
#include "core/error.h"
#include "core/otime.h"

namespace kelmar {

inline constexpr unsigned SINK_READ = 1;
inline constexpr unsigned SINK_WRITE = 2;
inline constexpr int STATUS_LINE_MAX = 512;   // with the terminator

using status_vout_fn = void (*)(void* arg, const char* line);

struct status_sink {
  unsigned flags = 0;
  std::string filename;             // empty: none
  std::FILE* in = nullptr;          // SINK_READ: the file being read
  bool have_msglevel = false;       // copy each line to the log
  msg_flags msglevel = 0;
  status_vout_fn vout = nullptr;    // line consumer (the management console)
  void* vout_arg = nullptr;
  std::string pending;              // the report being written, until report_finish
  char read_buf[STATUS_LINE_MAX] = {};
  int read_len = 0, read_pos = 0;
  periodic_timer timer;             // refresh period (SINK_WRITE, period above 0)
  bool errors = false;              // an open or write failed
};

// A new object, or null when there is neither a file, nor a log level (msglevel >= 0),
// nor a consumer. An unusable file logs "Note: cannot open %s for %s" and the object
// stays usable without it.
status_sink* report_open(const char* filename, int refresh, int msglevel, status_vout_fn vout, void* vout_arg,
                         unsigned flags);
// The refresh timer fires now (report_due_tv also lowers *tv to the time left).
bool report_due(status_sink* s);
bool report_due_tv(status_sink* s, time_value* tv);
// Starts a new report.
void report_rewind(status_sink* s);
// One line (formatted into 512 bytes; a longer one is cut): to the log at the level, to
// the report being written and to the consumer. Only with SINK_WRITE.
void report_line(status_sink* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Ends the report: the file (also one opened READ and WRITE) is replaced by it. A failure
// logs a warning and sets errors.
void report_finish(status_sink* s);
// SINK_READ: the next line of the file without its line end; false at the end.
[[nodiscard]] bool report_read_line(status_sink* s, buffer* out);
// Closes and frees; false when an error was seen.
bool report_close(status_sink* s);

}  // namespace kelmar
