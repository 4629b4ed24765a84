// Expansion of --server, --server-bridge, --client, --keepalive and --tcp-nodelay, and
// the mode checks: what each shorthand sets, what it pushes, and the refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "config/helper.h"
#include "config/options.h"

using namespace kelmar;

namespace {

// Thrown by the fatal-exit hook in place of ending the process, which brings control back to run.
// It carries no data because the message is already in the log.
struct usage_exit {};

void capture_fn(void* arg, msg_flags, const char* text) {
  static_cast<std::vector<std::string>*>(arg)->emplace_back(text);
}

// Each test starts with fresh options, log and credential files. A test that tries several
// configurations calls TearDown and then SetUp between them; gtest's own SetUp before and TearDown
// after the test keep the pairs balanced.
class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_debug_level(4, true);
    set_virtual_output(capture_fn, &log);
    // The hook has to throw: returning would hand control back to the code that had just asked to
    // exit.
    set_fatal_exit_hook([](int) { throw usage_exit(); });
    option_set_init(&o, true);
    es = env_set_new();
    // The credential files only need to exist: the start-up checks look for them.
    char tmpl[] = "/tmp/kelmar-helper-XXXXXX";
    // mkdtemp writes the unique name into its argument, so tmpl must be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* f : {"ca.crt", "s.crt", "s.key", "dh.pem"}) std::ofstream(dir_ + "/" + f).put('\n');
  }
  void TearDown() override {
    set_fatal_exit_hook(nullptr);
    // Removed while log still exists, since the callback writes through a pointer to it.
    set_virtual_output(nullptr, nullptr);
    option_set_uninit(&o);
    env_set_free(es);
    std::filesystem::remove_all(dir_);
  }
  // Parses the text (certificates given so that the TLS checks pass) and finalizes;
  // returns the usage error or "" when none.
  std::string run(const std::string& text) {
    const std::string all = "ca " + dir_ + "/ca.crt\ncert " + dir_ + "/s.crt\nkey " + dir_ + "/s.key\ndh " + dir_ +
                            "/dh.pem\n" + text;
    // Parsing stays outside the try block and its messages are cleared, so the returned text comes
    // from finalize_options alone.
    load_option_text(&o, all.c_str(), OPT_LEVEL_NONFATAL, OPTCLASS_CMDLINE_MASK, nullptr, es);
    log.clear();
    try {
      finalize_options(&o);
    } catch (const usage_exit&) {
      // Takes the first line that looks like a usage error, then falls back to the last line or
      // "?". A refusal thus gives a non-empty result even when nothing was logged, and cannot pass
      // for success.
      for (const auto& l : log)
        if (l.find("Options error") != std::string::npos || l.find("--") != std::string::npos) return l;
      return log.empty() ? "?" : log.back();
    }
    return "";
  }
  // Keeps the order of the list, which the tests compare as well as the content.
  std::vector<std::string> pushed() const {
    std::vector<std::string> v;
    for (const push_entry* e = o.push_entries.head; e; e = e->next) v.emplace_back(e->option);
    return v;
  }
  // Expects the first octet in the top byte: 0x0A080004 gives 10.8.0.4.
  static std::string dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
  }

  option_set o;
  env_set* es = nullptr;
  std::string dir_;
  std::vector<std::string> log;
};

using V = std::vector<std::string>;

// With net30 each client takes a block of four addresses. The server's block is .0 to .3, so the
// pool starts at .4. It stops at .251, leaving the last block unused: 248 addresses, or 62
// clients.
TEST_F(Helper, server_tun_net30_sets_pool_and_pushes_route_to_server) {
  ASSERT_EQ(run("dev tun\nserver 10.8.0.0 255.255.255.0\n"), "");
  EXPECT_EQ(o.mode, 1);
  EXPECT_TRUE(o.tls_server);
  EXPECT_STREQ(o.ifconfig_local, "10.8.0.1");
  EXPECT_STREQ(o.ifconfig_remote_netmask, "10.8.0.2");
  ASSERT_TRUE(o.ifconfig_pool_defined);
  EXPECT_EQ(dotted(o.ifconfig_pool_start), "10.8.0.4");
  EXPECT_EQ(dotted(o.ifconfig_pool_end), "10.8.0.251");
  EXPECT_EQ(pushed(), (V{"route 10.8.0.1", "topology net30"}));
  ASSERT_NE(o.routes, nullptr);
  EXPECT_STREQ(o.routes->head->network, "10.8.0.0");
  EXPECT_FALSE(o.push_ifconfig_constraint_defined);
}

// Clients now need a route to each other, so the whole network replaces the host route to the
// server.
TEST_F(Helper, server_tun_net30_with_client_to_client_pushes_the_whole_net) {
  ASSERT_EQ(run("dev tun\nclient-to-client\nserver 10.8.0.0 255.255.255.0\n"), "");
  EXPECT_EQ(pushed(), (V{"route 10.8.0.0 255.255.255.0", "topology net30"}));
}

TEST_F(Helper, server_tun_subnet_and_tap) {
  ASSERT_EQ(run("dev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"), "");
  EXPECT_STREQ(o.ifconfig_remote_netmask, "255.255.255.0");
  EXPECT_EQ(dotted(o.ifconfig_pool_start), "10.8.0.2");
  EXPECT_EQ(dotted(o.ifconfig_pool_end), "10.8.0.253");
  EXPECT_EQ(dotted(o.ifconfig_pool_netmask), "255.255.255.0");
  // The server's own gateway is the first pool address, while clients are told to use the server's
  // address, .1.
  EXPECT_STREQ(o.route_default_gateway, "10.8.0.2");
  EXPECT_EQ(pushed(), (V{"route-gateway 10.8.0.1", "topology subnet"}));
  EXPECT_TRUE(o.push_ifconfig_constraint_defined);

  TearDown();
  SetUp();
  // Tap has no topology to push, and its pool runs one address further than tun with subnet
  // topology: .254 instead of .253.
  ASSERT_EQ(run("dev tap\nserver 10.8.0.0 255.255.255.0\n"), "");
  EXPECT_EQ(dotted(o.ifconfig_pool_start), "10.8.0.2");
  EXPECT_EQ(dotted(o.ifconfig_pool_end), "10.8.0.254");
  EXPECT_EQ(pushed(), (V{"route-gateway 10.8.0.1"}));
  EXPECT_TRUE(o.push_ifconfig_constraint_defined);
}

// A /29 spans .0 to .7. After the server's block, just .4 to .7 remain, enough for one client;
// holding back another four addresses at the end would leave the pool empty.
TEST_F(Helper, server_prefix_boundaries) {
  // /29 on tun: no end reserve.
  ASSERT_EQ(run("dev tun\nserver 10.8.0.0 255.255.255.248\n"), "");
  EXPECT_EQ(dotted(o.ifconfig_pool_start), "10.8.0.4");
  EXPECT_EQ(dotted(o.ifconfig_pool_end), "10.8.0.7");
  // The first three rows lie one prefix step outside the accepted range: /30 for tun, /31 for tap
  // and /15 at the large end. The fourth has a host bit set in the network address.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"dev tun\nserver 10.8.0.0 255.255.255.252\n",
       "--server directive when used with --dev tun must define a subnet of 255.255.255.248 (/29) or lower"},
      {"dev tap\nserver 10.8.0.0 255.255.255.254\n",
       "--server directive when used with --dev tap must define a subnet of 255.255.255.252 (/30) or lower"},
      {"dev tun\nserver 10.8.0.0 255.254.0.0\n",
       "--server directive netmask allows for too many host addresses (subnet must be 255.255.0.0 (/16) or higher)"},
      {"dev tun\nserver 10.8.0.1 255.255.255.0\n", "--server directive network/netmask combination is invalid"},
      {"dev tun\nserver 10.8.0.0 255.255.255.0\nclient\n", "--server and --client cannot be used together"},
      {"dev tun\nserver 10.8.0.0 255.255.255.0\nifconfig-pool 10.8.0.10 10.8.0.20\n",
       "--server already defines an ifconfig-pool, so you can't also specify --ifconfig-pool explicitly"},
      {"dev tun\nserver-bridge 10.8.0.1 255.255.255.0 10.8.0.50 10.8.0.100\n",
       "--server-bridge directive only makes sense with --dev tap"},
      {"dev tap\nserver-bridge 10.8.0.1 255.255.255.0 10.9.0.50 10.9.0.100\n",
       "--server-bridge IP addresses 10.8.0.1 and 10.9.0.50 are not in the same 255.255.255.0 subnet"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    // Searches for the text instead of comparing the whole line, because the logged line may carry
    // a prefix.
    EXPECT_NE(run(c.text).find(c.error), std::string::npos) << c.text << " gave: " << run(c.text);
  }
}

// Here the pool is taken from the directive as given, not computed from the netmask, and the
// gateway pushed to clients is its first address.
TEST_F(Helper, server_bridge_and_client) {
  ASSERT_EQ(run("dev tap\nserver-bridge 10.8.0.1 255.255.255.0 10.8.0.50 10.8.0.100\n"), "");
  EXPECT_EQ(o.mode, 1);
  EXPECT_EQ(dotted(o.ifconfig_pool_start), "10.8.0.50");
  EXPECT_EQ(pushed(), (V{"route-gateway 10.8.0.1"}));

  TearDown();
  SetUp();
  ASSERT_EQ(run("dev tun\nclient\nremote 10.0.0.1\nproto tcp\n"), "");
  EXPECT_TRUE(o.pull);
  EXPECT_TRUE(o.tls_client);
  EXPECT_EQ(o.ce.proto, options_proto_parse("tcp-client"));
}

// Point to point, both numbers apply as given. A server doubles its own time-out, 2 x 60 = 120,
// but pushes 60, so a client notices a dead link and restarts before the server gives up on it.
TEST_F(Helper, keepalive_point_to_point_and_server) {
  ASSERT_EQ(run("dev tun\nkeepalive 10 60\ntls-server\n"), "");
  EXPECT_EQ(o.ping_send_timeout, 10);
  EXPECT_EQ(o.ping_rec_timeout, 60);
  EXPECT_TRUE(pushed().empty());

  TearDown();
  SetUp();
  ASSERT_EQ(run("dev tun\nkeepalive 10 60\nserver 10.8.0.0 255.255.255.0\n"), "");
  EXPECT_EQ(o.ping_rec_timeout, 120);
  EXPECT_EQ(pushed(), (V{"route 10.8.0.1", "topology net30", "ping 10", "ping-restart 60"}));

  TearDown();
  SetUp();
  // 15 is below 2 x 10 = 20, so it is refused; the pair 10 60 above meets the rule.
  EXPECT_NE(run("dev tun\nkeepalive 10 15\ntls-server\n")
                .find("the second parameter to --keepalive (restart timeout=15) must be at least twice the value "
                      "of the first parameter (ping interval=10)."),
            std::string::npos);
  TearDown();
  SetUp();
  EXPECT_NE(run("dev tun\nkeepalive 10 60\nping 5\ntls-server\n").find("--keepalive conflicts with --ping"),
            std::string::npos);
}

TEST_F(Helper, tcp_nodelay_and_server_only_options) {
  ASSERT_EQ(run("dev tun\ntcp-nodelay\nserver 10.8.0.0 255.255.255.0\n"), "");
  EXPECT_TRUE(o.sockflags & SF_TCP_NODELAY);
  // The flag is set locally and pushed too, so both ends of the connection send without delay. It
  // comes after the entries pushed by the server expansion.
  EXPECT_EQ(pushed().back(), "socket-flags TCP_NODELAY");

  // The rows cover three kinds of refusal: server-only options without server mode, options that
  // server mode rules out, and a persist file without an address pool.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"dev tun\ntls-server\ntcp-nodelay\n", "--tcp-nodelay requires --mode server"},
      {"dev tun\ntls-server\nclient-to-client\n", "--client-to-client requires --mode server"},
      {"dev tun\ntls-server\nduplicate-cn\n", "--duplicate-cn requires --mode server"},
      {"dev tun\nserver 10.8.0.0 255.255.255.0\nremote 10.0.0.1\n", "--remote cannot be used with --mode server"},
      {"dev tun\nserver 10.8.0.0 255.255.255.0\nproto tcp-client\n",
       "--mode server currently only supports --proto udp or --proto tcp-server or proto tcp6-server"},
      {"dev tun\nserver 10.8.0.0 255.255.255.0\nshaper 1000\n", "--shaper cannot be used with --mode server"},
      {"dev tun\nmode server\ntls-server\nifconfig-pool-persist ipp.txt\n",
       "--ifconfig-pool-persist must be used with --ifconfig-pool"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    const std::string got = run(c.text);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " gave: " << got;
  }
}

// Without server mode, tun and tap get a default route delay of 5 seconds, dev null gets none, and
// a bare route-delay means 0. A tun server turns the delay into tap_sleep instead: 10 by default
// or the given 3, with route_delay_defined cleared.
TEST_F(Helper, route_delay_default_and_server_tap_sleep) {
  struct Case {
    const char* text;
    bool defined;
    int delay, window, tap_sleep;
  } cases[] = {
      {"dev tun\ntls-server\n", true, 5, 30, 0},
      {"dev tap\ntls-server\n", true, 5, 30, 0},
      {"dev null\ntls-server\n", false, 0, 30, 0},
      {"dev tun\nroute-delay\ntls-server\n", true, 0, 30, 0},
      {"dev tun\nroute-delay 2 7\ntls-server\n", true, 2, 7, 0},
      {"dev tun\nserver 10.8.0.0 255.255.255.0\n", false, 0, 30, 10},
      {"dev tun\nroute-delay 3\nserver 10.8.0.0 255.255.255.0\n", false, 3, 30, 3},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(run(c.text), "") << c.text;
    EXPECT_EQ(o.route_delay_defined, c.defined) << c.text;
    EXPECT_EQ(o.route_delay, c.delay) << c.text;
    EXPECT_EQ(o.route_delay_window, c.window) << c.text;
    EXPECT_EQ(o.tuntap_options.tap_sleep, c.tap_sleep) << c.text;
  }
}

// Plain tcp names no role, so the server expansion has to choose the listening one, just as client
// chooses tcp-client.
TEST_F(Helper, server_tcp_becomes_tcp_server) {
  ASSERT_EQ(run("dev tun\nproto tcp\nserver 10.8.0.0 255.255.255.0\n"), "");
  EXPECT_EQ(o.ce.proto, options_proto_parse("tcp-server"));
}

}  // namespace
