// --tls-version-min/--tls-version-max with TLS 1.3 and --tls-ciphersuites: what lands in
// ssl_flags, and that no setting valid before names 1.3 by accident.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "core/env_set.h"

using namespace kelmar;

namespace {

#if defined(TLS1_3_VERSION) && !defined(OPENSSL_NO_TLS1_3)
// The value the version field holds once "1.3" is parsed. The table below shows 3 for 1.2 and 0
// for a bound that is unset or refused, so a library without 1.3 expects 0.
constexpr int kLib13 = 4;
#else
constexpr int kLib13 = 0;   // "1.3" is then unknown
#endif

struct captured {
  std::vector<std::string> lines;
};

class OptionsTls13 : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_debug_level(1, true);
    // The lambda captures nothing, so the capture object has to travel through the void* argument.
    // Every message is then stored in log instead of being printed.
    set_virtual_output([](void* arg, msg_flags, const char* t) { static_cast<captured*>(arg)->lines.emplace_back(t); },
                       &log);
    option_set_init(&o, true);
    es = env_set_new();
  }
  void TearDown() override {
    // The sink holds a pointer into this fixture, so it is detached before the fixture goes away.
    set_virtual_output(nullptr, nullptr);
    option_set_uninit(&o);
    env_set_free(es);
  }
  // Feeds text to the parser as config lines. A refused option is logged and the test goes on,
  // which lets the table check both the message and the flags left behind.
  void text(const std::string& t) {
    option_class found = 0;
    load_option_text(&o, t.c_str(), OPT_LEVEL_NONFATAL, OPTCLASS_CMDLINE_MASK, &found, es);
  }
  // Both bounds are packed into ssl_flags; the shift brings one down to bit 0 and the mask drops
  // its neighbours.
  int min() const { return static_cast<int>((o.ssl_flags >> SSLF_TLS_VERSION_MIN_SHIFT) & SSLF_TLS_VERSION_MASK); }
  int max() const { return static_cast<int>((o.ssl_flags >> SSLF_TLS_VERSION_MAX_SHIFT) & SSLF_TLS_VERSION_MASK); }
  bool logged(const std::string& s) const {
    for (const auto& l : log.lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  captured log;
  option_set o;
  env_set* es = nullptr;
};

}  // namespace

// With or-highest an unknown version falls back to the highest known one, so 1.4 gives 3; without
// it the bound stays 0 and an error is logged.
TEST_F(OptionsTls13, version_table) {
  struct row {
    const char* lines;
    int min, max;
    const char* error;
  } rows[] = {
      {"tls-version-min 1.2\n", 3, 0, nullptr},
      {"tls-version-min 1.2 or-highest\n", 3, 0, nullptr},
      {"tls-version-min 1.4 or-highest\n", 3, 0, nullptr},   // unknown: still TLS 1.2
      {"tls-version-min 1.3 or-highest\n", kLib13 ? kLib13 : 3, 0, nullptr},
      {"tls-version-min 1.2\ntls-version-max 1.3\n", 3, kLib13, kLib13 ? nullptr : "unknown tls-version-max"},
      {"tls-version-min 1.3\n", kLib13, 0, kLib13 ? nullptr : "unknown tls-version-min parameter: 1.3"},
      {"tls-version-max 1.4\n", 0, 0, "unknown tls-version-max parameter: 1.4"},
      {"tls-version-min 1.4\n", 0, 0, "unknown tls-version-min parameter: 1.4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.lines);
    // Fresh options and an empty log for each row, or bits and messages from the previous row
    // would leak into this one.
    option_set_uninit(&o);
    option_set_init(&o, true);
    log.lines.clear();
    text(r.lines);
    EXPECT_EQ(min(), r.min);
    EXPECT_EQ(max(), r.max);
    if (r.error) {
      EXPECT_TRUE(logged(r.error));
    } else {
      // The streamed lines[0] is evaluated only when the check fails, that is, when there is a
      // line to show.
      EXPECT_TRUE(log.lines.empty()) << log.lines[0];
    }
  }
}

TEST_F(OptionsTls13, ciphersuites_is_kept_as_given) {
  EXPECT_EQ(o.tls_ciphersuites, nullptr);   // the library's default
  text("tls-ciphersuites TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\n");
  ASSERT_NE(o.tls_ciphersuites, nullptr);
  EXPECT_STREQ(o.tls_ciphersuites, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
}
