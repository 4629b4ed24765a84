/*
 * Tests the option strings by which two peers compare their settings. instance_options_string
 * builds one string for this side and one for what the peer should send; consistency_equal
 * compares received text with the expected string, and consistency_warn logs the fields that
 * differ. The first test builds both views from one option set, the second feeds hand-written
 * strings to the comparison and reads the warnings from a log capture.
 */
#include "config/consistency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datachannel/mtu.h"
#include "tunnel/init.h"
#include "tests/unit/support.h"

namespace kelmar {
namespace {

using kelmar::testing::log_capture;

struct Opts {
  option_set o;
  frame_layout f;
  Opts() {
    option_set_init(&o, true);
    o.dev = "tun";
    o.ifconfig_local = "10.1.0.1";
    o.ifconfig_remote_netmask = "10.1.0.2";
    // 1544 - 44 = 1500, the tun-mtu in the strings below.
    f.link_mtu = 1544;
    f.hdr_extra = 44;
  }
  ~Opts() { option_set_uninit(&o); }
  std::string local() { return instance_options_string(o, f, nullptr, false); }
  std::string expected() { return instance_options_string(o, f, nullptr, true); }
};

TEST(Consistency, strings_from_both_views) {
  Opts x;
  x.o.shared_secret_file = "key";
  x.o.lzo = LZO_SELECTED;
  x.o.key_direction = 1;
  // The two views mirror each other: the addresses are swapped and keydir is 0 in one and 1 in the
  // other, while the remaining fields must be the same.
  EXPECT_EQ(x.local(),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,ifconfig 10.1.0.2 10.1.0.1,comp-lzo,"
            "keydir 0,cipher BF-CBC,auth SHA1,keysize 128,secret");
  EXPECT_EQ(x.expected(),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,ifconfig 10.1.0.1 10.1.0.2,comp-lzo,"
            "keydir 1,cipher BF-CBC,auth SHA1,keysize 128,secret");
  x.o.ce.proto = 3;   // tcp-client: the peer is the server
  EXPECT_NE(x.local().find(",proto TCPv4_CLIENT"), std::string::npos);
  EXPECT_NE(x.expected().find(",proto TCPv4_SERVER"), std::string::npos);
}

// The rows cover a changed value, a field missing on the remote side and one missing on the local
// side.
TEST(Consistency, differences_are_warned_but_protocol_is_not) {
  struct Case {
    std::string received;
    bool equal;
    const char* warning;
  } cases[] = {
      {"V4,dev-type tun,link-mtu 1544,comp-lzo,cipher BF-CBC", true, nullptr},
      {"V4,dev-type tun,link-mtu 1544,comp-lzo,cipher AES-128-CBC", false,
       "WARNING: 'cipher' is used inconsistently, local='cipher BF-CBC', remote='cipher AES-128-CBC'"},
      {"V4,dev-type tun,link-mtu 1544,cipher BF-CBC", false,
       "WARNING: 'comp-lzo' is present in local config but missing in remote config, local='comp-lzo'"},
      {"V4,dev-type tun,link-mtu 1544,comp-lzo,cipher BF-CBC,secret", false,
       "WARNING: 'secret' is present in remote config but missing in local config, remote='secret'"},
      {"V3,dev-type tap", true, nullptr},   // another version: compared verbosely only
  };
  const std::string expected = "V4,dev-type tun,link-mtu 1544,comp-lzo,cipher BF-CBC";
  for (const Case& k : cases) {
    log_capture log;
    std::string rx = k.received;
    std::vector<char> text(rx.begin(), rx.end());
    text.push_back('\0');
    // The length counts the terminator added above.
    const int len = static_cast<int>(text.size());
    const bool eq = consistency_equal(text.data(), expected.c_str(), len);
    EXPECT_EQ(eq, k.equal) << k.received;
    // The V3 row counts as equal although its fields differ, so it does not get here.
    if (!eq) consistency_warn(text.data(), expected.c_str(), len);
    if (k.warning) {
      EXPECT_TRUE(log.has(k.warning)) << k.received;
    }
    EXPECT_FALSE(log.has("'proto'"));
  }
  // A string that differs only in the protocol field is still unequal text, but the
  // warning step has nothing to say about it.
  log_capture log;
  // Apart from proto the two strings agree, so the log must stay empty.
  std::string rx = "V4,dev-type tun,link-mtu 1544,comp-lzo,cipher BF-CBC,proto TCPv4_SERVER";
  std::string exp2 = "V4,dev-type tun,link-mtu 1544,comp-lzo,cipher BF-CBC,proto UDPv4";
  std::vector<char> text(rx.begin(), rx.end());
  text.push_back('\0');
  consistency_warn(text.data(), exp2.c_str(), static_cast<int>(text.size()));
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace kelmar
