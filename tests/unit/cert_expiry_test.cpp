// The certificate lifetime watch: what it logs at start-up for certificates near, past
// and far from their expiry, and the daily repeat of the warnings on the program clock.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/otime.h"
#include "host/fake/fake_system.h"
#include "host/host.h"
#include "tests/unit/support.h"
#include "tunnel/info.h"

using namespace kelmar;

namespace {

constexpr std::time_t kDay = 86400;

std::string utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return b;
}

// The tests run on a fake clock: sys is installed by scoped, which is declared after it and so
// destroyed before it. SetUp runs once both exist, and t0 is the program time at which a test
// starts.
class CertExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    time_reset();
    update_time();
    t0 = now;
  }
  // The watch keeps its list between calls, so an empty one is passed to stop it from reaching the
  // next test.
  void TearDown() override { cert_expiry_watch({}, 0); }
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
  std::time_t t0 = 0;
};

}  // namespace

TEST_F(CertExpiry, StartupWarnsWithin30DaysAndGivesTheDateOtherwise) {
  // The limit is inclusive: 30 days exactly still warns, one second more gives the plain line.
  // With 0 seconds left the certificate already counts as expired.
  const struct {
    std::time_t left;   // seconds from start-up to notAfter
    const char* expect;
    bool warning;
  } cases[] = {
      {10 * kDay, "WARNING: the local certificate 'c' expires on ", true},
      {30 * kDay, "WARNING: the local certificate 'c' expires on ", true},   // exactly 30 days
      {30 * kDay + 1, "The local certificate 'c' expires on ", false},
      {365 * kDay, "The local certificate 'c' expires on ", false},
      {0, "WARNING: the local certificate 'c' expired on ", true},
      {-kDay, "WARNING: the local certificate 'c' expired on ", true},
  };
  for (const auto& c : cases) {
    kelmar::testing::log_capture log;
    cert_expiry_watch({{"local", "c", t0 + c.left}}, t0);
    ASSERT_EQ(log.lines.size(), 1u) << c.left << "\n" << log.all();
    // Position 0 means the line starts with this text, so a warning cannot pass for a plain line
    // or the reverse.
    EXPECT_EQ(log.lines[0].find(c.expect), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find(utc(t0 + c.left)), std::string::npos) << log.lines[0];
    EXPECT_EQ(log.has("WARNING"), c.warning);
  }
  kelmar::testing::log_capture log;
  cert_expiry_watch({{"local", "c", t0 + 10 * kDay}, {"CA", "Root", t0 + 365 * kDay}, {"CA", "?", 0}}, t0);
  EXPECT_TRUE(log.has("(in 10 days)")) << log.all();
  EXPECT_TRUE(log.has("The CA certificate 'Root' expires on " + utc(t0 + 365 * kDay))) << log.all();
  EXPECT_EQ(log.lines.size(), 2u) << "an unreadable date is not reported\n" << log.all();
}

TEST_F(CertExpiry, WarningsRepeatOnceADayOnTheProgramClock) {
  {
    kelmar::testing::log_capture log;
    cert_expiry_watch({{"local", "c", t0 + 10 * kDay}, {"CA", "Root", t0 + 365 * kDay}}, now);
    EXPECT_EQ(log.lines.size(), 2u) << log.all();
  }
  // Moves the fake clock by the given time, refreshes now from it and returns what one tick logs.
  // Without update_time the tick would still see the old time.
  auto day_later = [&](std::int64_t ms) {
    sys.advance_ms(ms);
    update_time();
    kelmar::testing::log_capture log;
    cert_expiry_tick();
    return log.all();
  };
  EXPECT_EQ(day_later(3600 * 1000), "");
  // 3600 + 82799 = 86399 seconds since start-up, so the tick stays silent; the next second
  // completes the day. By then 9 of the 10 days are left.
  EXPECT_EQ(day_later((kDay - 3601) * 1000), "") << "one second short of a day";
  const std::string first = day_later(1000);
  EXPECT_NE(first.find("WARNING: the local certificate 'c' expires on " + utc(t0 + 10 * kDay) + " (in 9 days)"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("Root"), std::string::npos) << "no information lines after start-up\n" << first;
  EXPECT_EQ(day_later(1000), "") << "once a day";
  // This is 1 + 86399 = 86400 seconds after the first repeat, two days from start-up.
  EXPECT_NE(day_later((kDay - 1) * 1000).find("(in 8 days)"), std::string::npos);
  sys.advance_ms(9 * kDay * 1000);
  update_time();
  kelmar::testing::log_capture log;
  cert_expiry_tick();
  EXPECT_TRUE(log.has("WARNING: the local certificate 'c' expired on " + utc(t0 + 10 * kDay))) << log.all();
}

// The dates come from the certificate itself.
TEST_F(CertExpiry, NotAfterAndCommonNameOfACertificate) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  ASSERT_TRUE(x);
  // Counts the 10 days from t0 and not from the current time.
  ASSERT_TRUE(X509_time_adj_ex(X509_getm_notAfter(x.get()), 10, 0, &t0));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vpn.example"), -1, -1, 0);
  EXPECT_EQ(cert_not_after(x.get()), t0 + 10 * kDay);
  EXPECT_EQ(cert_common_name(x.get()), "vpn.example");
  // A missing certificate gives 0, the same value that the watch skips as an unreadable date.
  EXPECT_EQ(cert_not_after(nullptr), 0);
  EXPECT_EQ(cert_common_name(nullptr), "");
}
