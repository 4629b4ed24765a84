// The console replies kelmar-host status reads (state, load-stats, info, status 3), any
// text line by line through every parser and then every rendering: no crash, and the
// metrics stay one sample or comment per line whatever the labels carry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/monitor/monitor.h"

using namespace kelmar::monitor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') lines.emplace_back();
    else lines.back() += static_cast<char>(data[i]);
  }
  snapshot s;
  for (const std::string& l : lines) {
    parse_state(l, &s);
    parse_load_stats(l, &s);
  }
  parse_info(lines, &s);
  parse_status3(lines, &s);
  s.ca.clear();
  parse_info(lines, &s);
  sort_clients(&s);
  for (const std::int64_t now : {std::int64_t{1700000000}, std::int64_t{0}}) {
    (void)render_table(s, "fuzz", true, now);
    (void)render_table(s, "fuzz", false, now);
    (void)render_json(s, "fuzz", now);
    for (const bool openmetrics : {false, true}) {
      const std::string m = render_metrics(s, "fuzz", now, openmetrics);
      std::size_t start = 0;
      for (std::size_t nl; (nl = m.find('\n', start)) != std::string::npos; start = nl + 1)
        if (m.compare(start, 2, "# ") != 0 && m.compare(start, 7, "kelmar_") != 0) std::abort();
    }
  }
  return 0;
}
