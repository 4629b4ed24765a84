// The status output: report lines into a file replaced whole, the log and a consumer;
// an overlong line; an unusable file; reading lines back.
#include "core/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/fake/fake_system.h"

namespace kelmar {
namespace {

// Keeps the two line destinations apart: log receives the virtual output, vout what the report's
// consumer is called with.
struct Captured {
  std::vector<std::string> log, vout;
};

class StatusTest : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
  Captured cap;
  std::string dir = ::testing::TempDir();

  void SetUp() override {
    set_virtual_output([](void* arg, msg_flags, const char* t) { static_cast<Captured*>(arg)->log.emplace_back(t); },
                       &cap);
  }
  void TearDown() override { set_virtual_output(nullptr, nullptr); }
  // Returns the whole file, or an empty string if it cannot be opened.
  static std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(StatusTest, nothing_to_write_to_is_no_object) {
  // No path, -1 for the log and no consumer leave no destination.
  EXPECT_EQ(report_open(nullptr, 0, -1, nullptr, nullptr, SINK_WRITE), nullptr);
}

TEST_F(StatusTest, report_replaces_the_file_and_reaches_log_and_consumer) {
  const std::string path = dir + "/kelmar-status-test.txt";
  // The old content shows two things: it must still be there until report_finish, and none of it
  // may remain afterwards.
  std::ofstream(path) << "an older, longer report\nwith a second line\nand a third\n";
  status_sink* s = report_open(path.c_str(), 0, static_cast<int>(M_INFO),
                               [](void* arg, const char* line) { static_cast<Captured*>(arg)->vout.emplace_back(line); },
                               &cap, SINK_WRITE);
  ASSERT_NE(s, nullptr);
  report_rewind(s);
  report_line(s, "first,%d", 1);
  // The line is cut to STATUS_LINE_MAX - 1 characters, but its line break is still written, so END
  // starts on a line of its own.
  report_line(s, "%s", std::string(600, 'x').c_str());   // cut, the report goes on
  report_line(s, "END");
  EXPECT_EQ(slurp(path).substr(0, 8), "an older");          // nothing half-written meanwhile
  report_finish(s);
  EXPECT_EQ(slurp(path), "first,1\n" + std::string(STATUS_LINE_MAX - 1, 'x') + "\nEND\n");
  // The consumer gets one call for each report line, without the line break.
  EXPECT_EQ(cap.vout.size(), 3u);
  EXPECT_EQ(cap.vout.back(), "END");
  EXPECT_EQ(cap.log.size(), 3u);
  EXPECT_TRUE(report_close(s));
  std::remove(path.c_str());
}

TEST_F(StatusTest, unusable_file_is_noted_and_the_object_still_logs) {
  status_sink* s = report_open("/nonexistent-dir-kelmar/status.txt", 0, static_cast<int>(M_INFO), nullptr, nullptr,
                               SINK_WRITE);
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(cap.log.empty());
  EXPECT_NE(cap.log[0].find("Note: cannot open /nonexistent-dir-kelmar/status.txt for WRITE"), std::string::npos);
  // Removes the note about the file, so the count below covers the report line alone.
  cap.log.clear();
  report_line(s, "still logged");
  report_finish(s);
  EXPECT_EQ(cap.log.size(), 1u);
  // Closing reports the failure to open the file, although logging worked throughout.
  EXPECT_FALSE(report_close(s));
}

TEST_F(StatusTest, lines_read_back_without_their_ends) {
  const std::string path = dir + "/kelmar-status-read.txt";
  // Covers a CRLF end, a plain LF, an empty line and a last line with no end at all.
  std::ofstream(path) << "alpha\r\nbeta\n\ngamma";
  status_sink* s = report_open(path.c_str(), 0, -1, nullptr, nullptr, SINK_READ);
  ASSERT_NE(s, nullptr);
  buffer b = alloc_buf(64);
  // The loop relies on the return value and not on the length, since the empty third line gives a
  // buffer of length 0 before the input is exhausted.
  std::vector<std::string> got;
  while (report_read_line(s, &b)) got.emplace_back(reinterpret_cast<const char*>(buf_bptr(b)), buf_len(b));
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta", "", "gamma"}));
  free_buf(&b);
  EXPECT_TRUE(report_close(s));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kelmar
