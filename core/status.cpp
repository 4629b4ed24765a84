// The status output.
#include "core/status.h"

#include <cstdarg>
#include <cstring>

#include "host/host.h"

namespace kelmar {

namespace {

// Carries a report line by line to a log level, a callback and a file, each of them optional.
// report_open sets up the sink; for each report, report_rewind empties pending, report_line
// formats a line and passes it on, and report_finish writes pending to a temporary file and
// renames it over the target. Nothing reaches the file before report_finish. With the read flag
// set the file is not written, and report_read_line takes lines from it through read_buf instead.
const char* access_name(unsigned flags) {
  if ((flags & SINK_READ) && (flags & SINK_WRITE)) return "READ/WRITE";
  return (flags & SINK_READ) ? "READ" : "WRITE";
}

// The report is written beside the file and renamed over it.
std::string temp_name(const std::string& file) { return file + ".tmp"; }

}  // namespace

status_sink* report_open(const char* filename, int refresh, int msglevel, status_vout_fn vout, void* vout_arg,
                         unsigned flags) {
  if (!filename && msglevel < 0 && !vout) return nullptr;
  auto* s = new status_sink;
  // Without a file the caller's flags are replaced, so a sink with just a log level or callback
  // still accepts lines.
  s->flags = filename ? flags : SINK_WRITE;
  s->have_msglevel = msglevel >= 0;
  s->msglevel = msglevel >= 0 ? static_cast<msg_flags>(msglevel) : 0;
  s->vout = vout;
  s->vout_arg = vout_arg;
  if (filename) {
    s->filename = filename;
    host::System* sys = host::get().sys;
    bool ok = true;
    if (flags & SINK_READ) {
      s->in = sys->fopen(filename, (flags & SINK_WRITE) ? "a+" : "r");
      ok = s->in != nullptr;
      // The starting read position after "a+" differs between C libraries, so it is set
      // explicitly.
      if (ok) std::rewind(s->in);
    } else {
      // Created when missing; the content comes with the first report.
      std::FILE* f = sys->fopen(filename, "a");
      ok = f != nullptr;
      if (ok) std::fclose(f);
    }
    if (!ok) {
      msg(M_WARN_ERRNO, "Note: cannot open %s for %s", filename, access_name(flags));
      s->errors = true;
      // An empty name turns off file output in the later calls, while errors still makes
      // report_close return false.
      s->filename.clear();
    }
  }
  if ((s->flags & SINK_WRITE) && refresh > 0) periodic_timer_init(&s->timer, refresh, 0);
  return s;
}

bool report_due(status_sink* s) {
  // One week is just a starting bound; the time left is discarded here.
  time_value tv{604800, 0};
  return report_due_tv(s, &tv);
}

bool report_due_tv(status_sink* s, time_value* tv) {
  if (!s || !periodic_timer_defined(s->timer)) return false;
  return periodic_timer_fire(&s->timer, tv, TIMER_RETRY_DEFAULT);
}

void report_rewind(status_sink* s) {
  if (!s) return;
  s->pending.clear();
  if (s->in) {
    std::rewind(s->in);
    // Bytes already buffered come from the old position and must be dropped along with the seek.
    s->read_len = s->read_pos = 0;
  }
}

void report_line(status_sink* s, const char* fmt, ...) {
  if (!s || !(s->flags & SINK_WRITE)) return;
  char line[STATUS_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  // An overlong line is cut: the rest of the report still goes out.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (s->have_msglevel) msg(s->msglevel, "%s", line);
  if (!s->filename.empty()) {
    s->pending += line;
    s->pending += '\n';
  }
  if (s->vout) s->vout(s->vout_arg, line);
}

void report_finish(status_sink* s) {
  if (!s || s->filename.empty() || !(s->flags & SINK_WRITE)) return;
  host::System* sys = host::get().sys;
  const std::string tmp = temp_name(s->filename);
  std::FILE* f = sys->fopen(tmp, "w");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fwrite(s->pending.data(), 1, s->pending.size(), f) == s->pending.size();
    ok = (std::fclose(f) == 0) && ok;
  }
  if (ok) ok = sys->rename(tmp, s->filename);
  // A file that is read as well is read from its new content on.
  if (ok && s->in) {
    std::fclose(s->in);
    s->in = sys->fopen(s->filename, "r");
    s->read_len = s->read_pos = 0;
  }
  if (!ok) {
    msg(M_WARN_ERRNO, "Failed to write status file: %s", s->filename.c_str());
    (void)sys->unlink(tmp);
    s->errors = true;
  }
  s->pending.clear();
}

bool report_read_line(status_sink* s, buffer* out) {
  if (!s || !s->in || !(s->flags & SINK_READ)) return false;
  if (!buf_init(out, 0)) return false;
  bool got = false;
  for (;;) {
    if (s->read_pos >= s->read_len) {
      s->read_len = static_cast<int>(std::fread(s->read_buf, 1, sizeof s->read_buf, s->in));
      s->read_pos = 0;
      if (s->read_len <= 0) return got;
    }
    const char c = s->read_buf[s->read_pos++];
    // Tells a last line without a newline from the end of the file: "a\nb" gives "a", then "b",
    // then false. An empty line also returns true.
    got = true;
    if (c == '\n') return true;
    if (c == '\r') continue;
    if (!buf_write_u8(out, static_cast<std::uint8_t>(c))) return true;   // cut at the buffer's end
  }
}

bool report_close(status_sink* s) {
  if (!s) return true;
  bool ok = !s->errors;
  if (s->in && std::fclose(s->in) != 0) ok = false;
  delete s;
  return ok;
}

}  // namespace kelmar
