// Helpers shared by the unit tests: a capture of the log lines shown while it lives
// (optionally turning fatal messages into an exception), and a buffer that frees itself.
// Test names are snake_case and name the boundary or behaviour they probe
// (`truncated`, `one_past_window`); older CamelCase names change as their tests are touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/buffer.h"
#include "core/error.h"

namespace kelmar::testing {

struct fatal_exit : std::runtime_error {
  fatal_exit() : std::runtime_error("fatal") {}
};

// Collects every shown log line while alive. A verbosity above 0 is the debug level for
// the capture's life (1 again afterwards); with fatal_throws a fatal message throws
// fatal_exit instead of ending the test program.
struct log_capture {
  std::vector<std::string> lines;
  explicit log_capture(int verbosity = 0, bool fatal_throws = false)
      : verbosity_(verbosity), fatal_throws_(fatal_throws) {
    if (verbosity_ > 0) set_debug_level(verbosity_, false);
    set_virtual_output(
        [](void* arg, msg_flags, const char* text) { static_cast<log_capture*>(arg)->lines.emplace_back(text); },
        this);
    if (fatal_throws_) set_fatal_exit_hook([](int) { throw fatal_exit(); });
  }
  ~log_capture() {
    set_virtual_output(nullptr, nullptr);
    if (fatal_throws_) set_fatal_exit_hook(nullptr);
    if (verbosity_ > 0) set_debug_level(1, false);
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool has(const std::string& part) const { return count(part) > 0; }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }

 private:
  int verbosity_;
  bool fatal_throws_;
};

// A heap buffer of cap bytes, initialised at offset, freed with the holder.
struct owned_buf {
  buffer b;
  explicit owned_buf(int cap = 4096, int offset = 0) : b(alloc_buf(static_cast<std::size_t>(cap))) {
    EXPECT_TRUE(buf_init(&b, offset));
  }
  ~owned_buf() { free_buf(&b); }
  owned_buf(const owned_buf&) = delete;
  owned_buf& operator=(const owned_buf&) = delete;
  void put(const std::vector<std::uint8_t>& v) { ASSERT_TRUE(buf_write(&b, v.data(), static_cast<int>(v.size()))); }
};

}  // namespace kelmar::testing
