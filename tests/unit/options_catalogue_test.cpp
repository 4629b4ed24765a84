// The option catalogue: validation boundaries, defaults, classes of pushed and
// per-client sources, the settings dump and the environment export.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/env_set.h"
#include "config/options.h"

using namespace kelmar;

namespace {

// Feeds short configuration texts to the option loaders and checks the option set, the messages
// and the environment that result. SetUp installs this callback as the virtual output with the
// fixture's log vector as its argument, so one message becomes one string that tests can search or
// count. apply() and push() empty that log, load one text and return a copy of the log, while the
// option set keeps accumulating settings until reset() rebuilds it. The process-wide program
// settings live outside the option set and are put back in TearDown.
void capture_fn(void* arg, msg_flags, const char* text) {
  static_cast<std::vector<std::string>*>(arg)->emplace_back(text);
}

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    // The dump test depends on this level: it expects output at 4 and none at 3.
    set_debug_level(4, true);
    set_virtual_output(capture_fn, &log);
    // On this first call es is still null, so reset() skips the release step and only initialises.
    reset();
  }
  void TearDown() override {
    // The output is detached first, so the callback stops writing to this fixture's log before the
    // fixture is destroyed.
    set_virtual_output(nullptr, nullptr);
    option_set_uninit(&o);
    env_set_free(es);
    // These settings are shared by the whole process; without this a phrase set by one test would
    // still be there in the next.
    options_program_settings() = program_settings{};
  }
  // Gives a table row or a second scenario a fresh option set and environment within one test.
  void reset() {
    // A non-null es also serves as the mark that o has been initialised, so option_set_uninit
    // never runs on a set that has not been through option_set_init.
    if (es) {
      option_set_uninit(&o);
      env_set_free(es);
    }
    option_set_init(&o, true);
    es = env_set_new();
    // Clearing comes last, so messages from tearing down or initialising the set are not taken for
    // those of the next text.
    log.clear();
  }
  // Applies a text; returns the messages it produced.
  std::vector<std::string> apply(const std::string& t, option_class permitted = OPTCLASS_CMDLINE_MASK) {
    log.clear();
    // The nonfatal level turns a refused option into a message and lets the call return, which is
    // what allows a test to inspect both the text and the untouched field.
    load_option_text(&o, t.c_str(), OPT_LEVEL_NONFATAL, permitted, &found, es);
    return log;
  }
  // Loads text as if it came from a server. The mask is computed at the call from o.route_nopull,
  // so a change to that field affects the next push. The loader's result is not looked at here;
  // callers judge by the messages.
  std::vector<std::string> push(const std::string& t) {
    log.clear();
    load_pushed_options(&o, t.c_str(), options_pull_mask(o.route_nopull), &found, es);
    return log;
  }
  // Matches a substring in any one message, so callers can give just the telling part of a long
  // text and need not know its position.
  static bool has(const std::vector<std::string>& l, const std::string& s) {
    for (const auto& x : l)
      if (x.find(s) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> log;
  option_set o;
  env_set* es = nullptr;
  option_class found = 0;
};

// Checks what option_set_init alone produces. Later tests rely on these values: a refused "port
// 0", for example, must leave local_port at the 1194 seen here.
TEST_F(Catalogue, defaults) {
  EXPECT_EQ(o.ce.proto, 1);
  EXPECT_EQ(o.ce.local_port, 1194);
  EXPECT_EQ(o.ce.remote_port, 1194);
  EXPECT_TRUE(o.ce.bind_local);
  EXPECT_EQ(o.ce.connect_retry_seconds, 5);
  EXPECT_EQ(o.ce.connect_timeout, 10);
  EXPECT_EQ(o.ce.tun_mtu, 1500);
  EXPECT_EQ(o.ce.link_mtu, 1500);
  EXPECT_EQ(o.ce.mssfix, 1450);
  EXPECT_EQ(o.ce.mtu_discover_type, -1);
  EXPECT_EQ(o.topology, 1);
  EXPECT_EQ(o.resolve_retry_seconds, 1000000000);
  EXPECT_EQ(o.verbosity, 1);
  EXPECT_EQ(o.status_file_update_freq, 60);
  EXPECT_EQ(o.route_delay_window, 30);
  EXPECT_EQ(o.max_routes, 100);
  EXPECT_TRUE(o.occ);
  EXPECT_EQ(o.management_log_history_cache, 250);
  EXPECT_STREQ(o.ciphername, "BF-CBC");
  EXPECT_STREQ(o.authname, "SHA1");
  EXPECT_EQ(o.replay_window, 64);
  EXPECT_EQ(o.replay_time, 15);
  EXPECT_TRUE(o.use_iv);
  EXPECT_EQ(o.key_method, 2);
  EXPECT_EQ(o.renegotiate_seconds, 3600);
  EXPECT_EQ(o.real_hash_size, 256);
  EXPECT_EQ(o.max_clients, 1024);
  EXPECT_EQ(o.pkcs11_pin_cache_period, -1);
  EXPECT_EQ(o.tuntap_options.ip_win32_type, IPW32_SET_DHCP_MASQ);
  EXPECT_EQ(o.tuntap_options.dhcp_lease_time, 31536000);
  EXPECT_NE(o.tmp_dir, nullptr);
}

// One line of configuration and the single integer it should affect. A refusal normally leaves the
// default, but "topology star" is expected to end at 0 although the default is 1, so a refused
// word can still change the field.
struct value_case {
  const char* line;
  const char* error;     // nullptr: accepted
  // A function is used because a plain pointer to member cannot reach nested fields such as
  // o.ce.local_port, and because some values need a conversion.
  int (*field)(const option_set&);
  int expect;            // field value afterwards (the default when refused)
};

int local_port(const option_set& o) { return o.ce.local_port; }
int remote_port(const option_set& o) { return o.ce.remote_port; }
int topology(const option_set& o) { return o.topology; }
// The cast brings the value to int so that the function fits value_case::field.
int lzo(const option_set& o) { return static_cast<int>(o.lzo); }
int keysize(const option_set& o) { return o.keysize; }
int replay_window(const option_set& o) { return o.replay_window; }
int real_hash(const option_set& o) { return o.real_hash_size; }
int virtual_hash(const option_set& o) { return o.virtual_hash_size; }
int cf_max(const option_set& o) { return o.cf_max; }
int max_clients(const option_set& o) { return o.max_clients; }
int mrpc(const option_set& o) { return o.max_routes_per_client; }
int v6bits(const option_set& o) { return o.server_netbits_ipv6; }
int dhcp_offset(const option_set& o) { return o.tuntap_options.dhcp_masq_offset; }
int lease(const option_set& o) { return o.tuntap_options.dhcp_lease_time; }
int tap_sleep(const option_set& o) { return o.tuntap_options.tap_sleep; }
int shaper(const option_set& o) { return o.shaper; }
int status_version(const option_set& o) { return o.status_file_version; }
int mgmt_port(const option_set& o) { return o.management_port; }
int socks_port(const option_set& o) { return o.ce.socks_proxy_port; }
int exit_notify(const option_set& o) { return o.ce.explicit_exit_notification; }
int key_dir(const option_set& o) { return o.key_direction; }
int rdw(const option_set& o) { return o.route_delay_window; }

TEST_F(Catalogue, validation_table) {
  // Several rows store something other than the number typed. keysize is given in bits and kept in
  // bytes, so 128 becomes 16 and 512 becomes 64. A key direction is kept as the argument plus one:
  // "secret k.key 1" gives 2 and "tls-auth ta.key 0" gives 1, which leaves 0 for no direction.
  // "max-routes-per-client 0" is raised to 1, and "ip-win32 adaptive" moves the route delay window
  // from 30 to 300.
  const value_case cases[] = {
      {"port 0", "Bad port number: 0", local_port, 1194},
      {"port 65535", nullptr, local_port, 65535},
      {"port 65536", "Bad port number: 65536", remote_port, 1194},
      {"lport 0", nullptr, local_port, 0},
      {"lport 65536", "Bad local port number: 65536", local_port, 1194},
      {"rport 0", "Bad remote port number: 0", remote_port, 1194},
      {"management 127.0.0.1 0", "port number associated with --management directive is out of range", mgmt_port, 0},
      {"management 127.0.0.1 unix", "MANAGEMENT: this platform does not support unix domain sockets", mgmt_port, 0},
      {"management 127.0.0.1 7505", nullptr, mgmt_port, 7505},
      {"topology net30", nullptr, topology, 1},
      {"topology p2p", nullptr, topology, 2},
      {"topology subnet", nullptr, topology, 3},
      {"topology star", "--topology must be net30, p2p, or subnet", topology, 0},
      {"comp-lzo", nullptr, lzo, 7},
      {"comp-lzo adaptive", nullptr, lzo, 7},
      {"comp-lzo yes", nullptr, lzo, 3},
      {"comp-lzo no", nullptr, lzo, 1},
      {"comp-lzo maybe", "bad comp-lzo option: maybe -- must be 'yes', 'no', or 'adaptive'", lzo, 0},
      {"keysize 128", nullptr, keysize, 16},
      {"keysize 512", nullptr, keysize, 64},
      {"keysize 600", "Bad keysize: 600", keysize, 0},
      {"replay-window 65536", nullptr, replay_window, 65536},
      {"replay-window 65537", "replay-window window size parameter (65537) must be between 0 and 65536", replay_window, 64},
      {"replay-window", "replay-window option is missing window size parameter", replay_window, 64},
      {"hash-size 128 64", nullptr, real_hash, 128},
      {"hash-size 128 64", nullptr, virtual_hash, 64},
      {"hash-size 0 64", "--hash-size sizes must be >= 1 (preferably a power of 2)", real_hash, 256},
      {"connect-freq 0 0", nullptr, cf_max, 0},
      {"connect-freq -1 5", "--connect-freq parms must be > 0", cf_max, 0},
      {"max-clients 0", nullptr, max_clients, 0},
      {"max-clients -1", "--max-clients must be at least 1", max_clients, 1024},
      {"max-routes-per-client 0", nullptr, mrpc, 1},
      {"server-ipv6 2001:db8::/48", "--server-ipv6 settings: only /64../112 supported right now (not /48)", v6bits, 0},
      {"server-ipv6 2001:db8::/64", nullptr, v6bits, 64},
      {"server-ipv6 2001:db8::/112", nullptr, v6bits, 112},
      {"server-ipv6 2001:db8::/64 x", "error parsing --server-ipv6: x is not a recognized flag", v6bits, 0},
      {"ip-win32 dynamic 255", nullptr, dhcp_offset, 255},
      {"ip-win32 dynamic -255", nullptr, dhcp_offset, -255},
      {"ip-win32 dynamic 256", "offset (256) must be > -256 and < 256", dhcp_offset, 0},
      {"ip-win32 dynamic default 30", nullptr, lease, 30},
      {"ip-win32 dynamic 0 29", "lease time parameter (29) must be at least 30 seconds", lease, 31536000},
      {"ip-win32 adaptive", nullptr, rdw, 300},
      {"ip-win32 magic", "Bad --ip-win32 method: 'magic'.  Allowed methods: [manual] [netsh] [ipapi] [dynamic] [adaptive]", rdw, 30},
      {"tap-sleep 255", nullptr, tap_sleep, 255},
      {"tap-sleep 256", "--tap-sleep parameter must be between 0 and 255", tap_sleep, 0},
      {"shaper 99", "Bad shaper value, must be between 100 and 100000000", shaper, 0},
      {"shaper 100", nullptr, shaper, 100},
      {"status-version 4", "--status-version must be 1 to 3", status_version, 1},
      {"socks-proxy proxy.example", nullptr, socks_port, 1080},
      {"socks-proxy proxy.example 0", "Bad socks-proxy port number: 0", socks_port, 0},
      {"explicit-exit-notify", nullptr, exit_notify, 1},
      {"explicit-exit-notify 3", nullptr, exit_notify, 3},
      {"secret k.key 1", nullptr, key_dir, 2},
      {"secret k.key 2", "Unknown key direction '2' -- must be '0' or '1'", key_dir, 0},
      {"tls-auth ta.key 0", nullptr, key_dir, 1},
      {"key-direction 1", nullptr, key_dir, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    // Rows must not see each other's values: "port 65535" would otherwise leave 65535 behind, and
    // the later "lport 65536" row expects the default 1194.
    reset();
    const auto msgs = apply(std::string(tc.line) + "\n");
    if (tc.error) {
      // Exactly one message is required, and the fatal form protects the msgs[0] access below. A
      // failure here leaves the whole test, so later rows are not run.
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_NE(msgs[0].find(tc.error), std::string::npos) << msgs[0];
    } else {
      // The streamed msgs[0] is evaluated only when the check fails, that is when there is at
      // least one message, so an empty vector is never indexed.
      EXPECT_TRUE(msgs.empty()) << msgs[0];
    }
    EXPECT_EQ(tc.field(o), tc.expect);
  }
}

TEST_F(Catalogue, remote_list) {
  // A port out of range must be refused before anything is stored; the list itself is still null
  // afterwards.
  EXPECT_TRUE(has(apply("remote a.example 65536\n"),
                  "remote: port number associated with host a.example is out of range"));
  EXPECT_EQ(o.remote_specs, nullptr);
  std::string t;
  // Builds h0 to h64, one more than the list holds. h0 to h63 fill the 64 places and h64 produces
  // the message.
  for (int i = 0; i < 65; ++i) t += "remote h" + std::to_string(i) + "\n";
  const auto msgs = apply(t);
  ASSERT_NE(o.remote_specs, nullptr);
  EXPECT_EQ(o.remote_specs->len, 64);
  // The line "remote h0" names neither port nor protocol, and -1 records that they were not given.
  EXPECT_EQ(o.remote_specs->array[0]->port, -1);
  EXPECT_EQ(o.remote_specs->array[0]->proto, -1);
  EXPECT_TRUE(has(msgs, "Maximum number of 'remote' options (64) exceeded"));
}

// An invalid pushed word is reported and still replaces the default 1 with 0, so the old topology
// does not stay in force.
TEST_F(Catalogue, pushed_topology_invalid_becomes_undefined) {
  EXPECT_TRUE(has(push("topology star"), "--topology must be net30, p2p, or subnet"));
  EXPECT_EQ(o.topology, 0);
}

// Flags are compared as a whole, so a row also fails when an extra bit is set. Refused rows expect
// 0.
struct redirect_case {
  const char* line;
  unsigned flags;
  const char* error;
};

TEST_F(Catalogue, redirect_gateway_words) {
  // The two option names differ in one bit: redirect-gateway adds RG_REROUTE_GW, redirect-private
  // does not. An unknown word cancels the words before it too, so "def1 bogus" leaves no flag at
  // all.
  const redirect_case cases[] = {
      {"redirect-gateway", RG_ENABLE | RG_REROUTE_GW, nullptr},
      {"redirect-gateway def1 bypass-dhcp", RG_ENABLE | RG_REROUTE_GW | RG_DEF1 | RG_BYPASS_DHCP, nullptr},
      {"redirect-gateway local autolocal bypass-dns block-local",
       RG_ENABLE | RG_REROUTE_GW | RG_LOCAL | RG_AUTO_LOCAL | RG_BYPASS_DNS | RG_BLOCK_LOCAL, nullptr},
      {"redirect-private local", RG_ENABLE | RG_LOCAL, nullptr},
      {"redirect-gateway def1 bogus", 0, "unknown --redirect-gateway flag: bogus"},
      {"redirect-private nope", 0, "unknown --redirect-private flag: nope"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    reset();
    const auto msgs = apply(std::string(tc.line) + "\n");
    // Rows without an error search for a control character that is not expected in any message, so
    // has() gives false and both kinds of row share one comparison.
    EXPECT_EQ(has(msgs, tc.error ? tc.error : "\x01"), tc.error != nullptr);
    // A refused line may leave the route list unallocated, which counts as no flags.
    const unsigned flags = o.routes ? o.routes->flags : 0;
    EXPECT_EQ(flags, tc.flags);
    if (tc.error) {
      EXPECT_EQ(flags & RG_ENABLE, 0u);
    }
  }
}

TEST_F(Catalogue, max_routes_only_before_routes) {
  // The order inside the text matters: the first route creates the list, and the list takes its
  // capacity from max_routes at that moment.
  EXPECT_TRUE(apply("max-routes 2\nroute 10.0.0.0 255.0.0.0\n").empty());
  ASSERT_NE(o.routes, nullptr);
  EXPECT_EQ(o.routes->capacity, 2);
  EXPECT_TRUE(has(apply("max-routes 5\n"),
                  "--max-routes must to be specifed before any route/route-ipv6/redirect-gateway option"));
  // The refused second value leaves both the setting and the existing list at 2.
  EXPECT_EQ(o.max_routes, 2);
  reset();
  // The list is also created by redirect-gateway, so max-routes comes too late even when no route
  // was given.
  EXPECT_TRUE(has(apply("redirect-gateway def1\nmax-routes 5\n"), "--max-routes must to be specifed"));
  reset();
  EXPECT_TRUE(has(apply("max-routes 100000001\n"), "--max-routes parameter is out of range"));
}

TEST_F(Catalogue, route_texts_and_defaults) {
  EXPECT_TRUE(apply("route 10.0.0.0 255.0.0.0 default 5\nroute vpn.example\nroute-ipv6 2001:db8::/64\n").empty());
  ASSERT_NE(o.routes, nullptr);
  // Three lines were read, but route-ipv6 goes to its own list, so the IPv4 count is 2.
  ASSERT_EQ(o.routes->n, 2);
  // The head is the first route in the text; new entries follow it through next.
  const route_option* r = o.routes->head;
  EXPECT_STREQ(r->network, "10.0.0.0");
  EXPECT_STREQ(r->netmask, "255.0.0.0");
  EXPECT_EQ(r->gateway, nullptr);   // "default" counts as absent
  EXPECT_STREQ(r->metric, "5");
  EXPECT_STREQ(r->next->network, "vpn.example");   // not checked from local sources
  ASSERT_NE(o.routes_ipv6, nullptr);
  EXPECT_STREQ(o.routes_ipv6->head->prefix, "2001:db8::/64");
}

// Pushed addresses are checked when they are read, unlike those of a local text. The same "route
// vpn.example" is refused or accepted depending on allow_pull_fqdn, while words such as
// vpn_gateway, net_gateway and dhcp pass without being addresses.
TEST_F(Catalogue, pushed_route_validation) {
  struct {
    const char* text;
    bool fqdn;
    const char* error;
  } cases[] = {
      {"route vpn.example", false, "route parameter network/IP 'vpn.example' must be a valid address"},
      {"route vpn.example", true, nullptr},
      {"route 10.0.0.0 255.0.0.0 vpn_gateway", false, nullptr},
      {"route net_gateway", false, nullptr},
      {"route 10.0.0.0 255.0.0", false, "route parameter netmask '255.0.0' must be an IP address"},
      {"route 10.0.0.0 255.0.0.0 gw.example", false, "route parameter gateway 'gw.example' must be a valid address"},
      {"route 10.0.0.0 255.0.0.0 10.8.0.1 7", false, nullptr},
      {"route-ipv6 2001:db8::/129", false, "route-ipv6 parameter network/IP '2001:db8::/129' must be a valid address"},
      {"route-ipv6 2001:db8::/64 zz", false, "route-ipv6 parameter gateway 'zz' must be a valid address"},
      {"route-ipv6 2001:db8::/64 2001:db8::1", false, nullptr},
      {"ifconfig 10.8.0.2 vpn.example", false, "ifconfig parms '10.8.0.2' and 'vpn.example' must be valid addresses"},
      {"route-gateway gw.example", false, "route-gateway parm 'gw.example' must be a valid address"},
      {"route-gateway dhcp", false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    reset();
    // Must follow reset(), which rebuilds the option set and would discard the value.
    o.allow_pull_fqdn = tc.fqdn;
    const auto msgs = push(tc.text);
    if (tc.error) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_NE(msgs[0].find(tc.error), std::string::npos) << msgs[0];
      // A refused route must not leave an empty list behind either, since the presence of a list
      // already blocks a later max-routes.
      EXPECT_TRUE(o.routes == nullptr && o.routes_ipv6 == nullptr);
    } else {
      EXPECT_TRUE(msgs.empty()) << msgs[0];
    }
  }
}

// Whether an option is accepted depends on the class mask of its source. ifconfig-push is refused
// when pushed but accepted with the per-client mask, whereas key-direction is refused from both.
TEST_F(Catalogue, pushed_and_per_client_classes) {
  EXPECT_TRUE(has(push("ifconfig-push 10.8.0.5 10.8.0.6"),
                  "option 'ifconfig-push' cannot be used in this context ([PUSH-OPTIONS])"));
  EXPECT_FALSE(o.push_ifconfig_defined);
  // key-direction is a general/connection option: refused from pushed and per-client texts.
  EXPECT_TRUE(has(push("key-direction 1"), "option 'key-direction' cannot be used in this context"));
  EXPECT_TRUE(has(apply("key-direction 1\n", OPTCLASS_CLIENT_SPECIFIC_MASK),
                  "option 'key-direction' cannot be used in this context"));
  EXPECT_EQ(o.key_direction, 0);
  EXPECT_TRUE(apply("<connection>\nremote h\nkey-direction 1\n</connection>\n").empty());
  EXPECT_EQ(o.key_direction, 0);   // the block's own option set took it
  EXPECT_TRUE(apply("ifconfig-push 10.8.0.5 10.8.0.6 10.8.0.7\n", OPTCLASS_CLIENT_SPECIFIC_MASK).empty());
  EXPECT_EQ(o.push_ifconfig_local_alias, 0x0A080007u);
}

TEST_F(Catalogue, verify_x509_name_and_tls_remote_exclude_each_other) {
  EXPECT_TRUE(apply("tls-remote /CN=server\n").size() == 1);   // the deprecation warning
  EXPECT_EQ(o.verify_x509_type, TLS_REMOTE_SUBJECT_DN);
  EXPECT_TRUE(has(apply("verify-x509-name server name\n"), "you cannot use --verify-x509-name with --tls-remote"));
  // reset() rebuilds only the option set and the environment. The process-wide settings are put
  // back separately so that nothing left by tls-remote can make the next verify-x509-name fail.
  options_program_settings() = program_settings{};
  reset();
  EXPECT_TRUE(apply("verify-x509-name server name-prefix\n").empty());
  EXPECT_EQ(o.verify_x509_type, VERIFY_X509_SUBJECT_RDN_PREFIX);
  EXPECT_TRUE(has(apply("tls-remote server\n"), "you cannot use --tls-remote with --verify-x509-name"));
  // The refused tls-remote must not overwrite the name or type already chosen.
  EXPECT_STREQ(o.verify_x509_name, "server");
  // A quoted empty word is not accepted as a name, and the line is reported like an unknown
  // option.
  EXPECT_TRUE(has(apply("verify-x509-name \"\"\n"), "Unrecognized option"));
}

TEST_F(Catalogue, dhcp_option_lists) {
  // Ten lines with four refusals, each of which lets the following lines be read. The fifth DNS
  // server exceeds the limit of 4, WINS wants an address, NBT 3 is not a permitted value and FOO
  // is unknown. NBT 8 still takes effect after the refused 3.
  const auto msgs = apply(
      "dhcp-option DNS 10.0.0.1\ndhcp-option DNS 10.0.0.2\ndhcp-option DNS 10.0.0.3\n"
      "dhcp-option DNS 10.0.0.4\ndhcp-option DNS 10.0.0.5\ndhcp-option WINS host\n"
      "dhcp-option NBT 3\ndhcp-option NBT 8\ndhcp-option DOMAIN example.org\ndhcp-option FOO 1\n");
  EXPECT_EQ(o.tuntap_options.dns_len, 4);
  EXPECT_EQ(o.tuntap_options.dns[3], 0x0A000004u);
  EXPECT_EQ(o.tuntap_options.wins_len, 0);
  EXPECT_EQ(o.tuntap_options.netbios_node_type, 8);
  EXPECT_EQ(o.tuntap_options.domain, "example.org");
  EXPECT_TRUE(o.tuntap_options.dhcp_options);
  // The count is fatal because the checks below index the messages, which arrive in the order of
  // the lines.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_NE(msgs[0].find("--dhcp-option DNS: maximum of 4 DNS servers can be specified"), std::string::npos);
  EXPECT_NE(msgs[1].find("dhcp-option parameter WINS 'host' must be an IP address"), std::string::npos);
  EXPECT_NE(msgs[2].find("--dhcp-option NBT: parameter (3) must be 1, 2, 4, or 8"), std::string::npos);
  EXPECT_NE(msgs[3].find("--dhcp-option: unknown option type 'FOO' or missing parameter"), std::string::npos);
}

TEST_F(Catalogue, server_forms) {
  // Without arguments this form only turns on the DHCP proxy; no bridge address range is defined.
  EXPECT_TRUE(apply("server-bridge\n").empty());
  EXPECT_TRUE(o.server_bridge_dhcp_proxy);
  EXPECT_FALSE(o.server_bridge_defined);
  EXPECT_EQ(o.server_flags, 0u);
  EXPECT_TRUE(apply("server 10.8.0.0 255.255.255.0 nopool\n").empty());
  EXPECT_EQ(o.server_network, 0x0A080000u);
  EXPECT_EQ(o.server_flags, SF_NOPOOL);
  // Needed before the refused form, since server_defined would still be set by the accepted server
  // line above.
  reset();
  EXPECT_TRUE(has(apply("server 10.8.0.0 255.255.255.0 pool\n"), "error parsing --server: pool is not a recognized flag"));
  EXPECT_FALSE(o.server_defined);
  EXPECT_TRUE(has(apply("ifconfig-pool 10.0.0.9 10.0.0.1\n"),
                  "--ifconfig-pool start IP [10.0.0.9] is greater than end IP [10.0.0.1]"));
  EXPECT_TRUE(has(apply("push \"route 1.2.3.4,x\"\n"), "PUSH OPTION FAILED (illegal comma (',') in string): 'route 1.2.3.4,x'"));
  // Separate words are joined with single spaces into one entry, so the quoted and unquoted forms
  // end up stored alike. The entry refused for its comma was not added, which is why the route is
  // at the head.
  EXPECT_TRUE(apply("push \"route 10.0.0.0 255.0.0.0\"\npush dhcp-option DNS 10.0.0.1\n").empty());
  ASSERT_NE(o.push_entries.head, nullptr);
  EXPECT_STREQ(o.push_entries.head->option, "route 10.0.0.0 255.0.0.0");
  EXPECT_STREQ(o.push_entries.tail->option, "dhcp-option DNS 10.0.0.1");
  EXPECT_TRUE(has(apply("iroute 10.0.0.1 255.255.255.0\n", OPTCLASS_CLIENT_SPECIFIC_MASK),
                  "in --iroute 10.0.0.1 255.255.255.0 : Bad network/subnet specification"));
  EXPECT_EQ(o.iroutes, nullptr);
}

// Some names are intercepted instead of being exported. PUSH_PEER_INFO sets a field and never
// reaches the environment, and SERVER_POLL_TIMEOUT sets a field when it has a value but becomes an
// empty variable without one. setenv-safe stores its name with a prefix.
TEST_F(Catalogue, setenv_forms) {
  EXPECT_TRUE(apply("setenv SERVER_POLL_TIMEOUT\nsetenv FOO bar\nsetenv-safe X y\nsetenv PUSH_PEER_INFO\n").empty());
  EXPECT_STREQ(env_set_get(es, "SERVER_POLL_TIMEOUT"), "");
  EXPECT_STREQ(env_set_get(es, "FOO"), "bar");
  EXPECT_STREQ(env_set_get(es, "CORVANE_X"), "y");
  EXPECT_EQ(env_set_get(es, "PUSH_PEER_INFO"), nullptr);
  EXPECT_TRUE(o.push_peer_info);
  EXPECT_TRUE(apply("setenv SERVER_POLL_TIMEOUT 30\n").empty());
  EXPECT_EQ(o.server_poll_timeout, 30);
  EXPECT_TRUE(has(apply("setenv GENERIC_CONFIG 1\n"), "this is a generic configuration and cannot directly be used"));
}

TEST_F(Catalogue, obfuscation_settings) {
  // A reference to the shared object, so the checks after each apply() see the current values
  // without fetching it again.
  program_settings& ps = options_program_settings();
  EXPECT_TRUE(apply("vpn-pass secret1\nvpn-space-len 12\n").empty());
  EXPECT_EQ(ps.obfs_pass, "secret1");
  EXPECT_EQ(ps.obfs_pass_len, 7);
  EXPECT_EQ(ps.obfs_pad_len, 12);
  EXPECT_TRUE(apply("special-enc 4\n").empty());   // out of range: nothing changes
  EXPECT_EQ(ps.obfs_pass, "secret1");
  EXPECT_EQ(ps.obfs_pad_len, 12);
  // Choosing a preset clears the phrase given earlier and replaces the pad length, 12 becoming 9.
  // Only the preset number is recorded at this point, not its phrase.
  EXPECT_TRUE(apply("special-enc 2\nspecial-check\n").empty());
  EXPECT_EQ(ps.special_enc, 2);
  EXPECT_TRUE(ps.obfs_pass.empty());
  EXPECT_EQ(ps.obfs_pad_len, 9);
  EXPECT_TRUE(ps.mac_binding);
}

TEST_F(Catalogue, client_nat_entries) {
  const auto msgs = apply("client-nat snat 192.168.0.0 255.255.255.0 10.64.0.0\n"
                          "client-nat xnat 1.1.1.1 255.0.0.0 2.2.2.2\n"
                          "client-nat dnat 1.1.1.1 255.0.0 2.2.2.2\n");
  ASSERT_NE(o.client_nat, nullptr);
  ASSERT_EQ(o.client_nat->n, 1);
  const unsigned char* net = reinterpret_cast<const unsigned char*>(&o.client_nat->entries[0].network);
  EXPECT_EQ(net[0], 192);   // network byte order
  EXPECT_EQ(net[2], 0);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].find("client-nat: type must be 'snat' or 'dnat'"), std::string::npos);
  EXPECT_NE(msgs[1].find("client-nat: bad netmask: 255.0.0"), std::string::npos);
}

// The three ways of giving arguments are split differently. A single quoted argument is split
// again at blanks, separate words stay as they are, and in a block each line is one argument, so
// "arg one" keeps its space and loses only the leading tab.
TEST_F(Catalogue, plugin_arguments) {
  EXPECT_TRUE(apply("plugin /lib/a.so \"x  y\"\nplugin /lib/b.so x y\n"
                    "<plugin>\n  /lib/c.so\n\targ one\n</plugin>\n").empty());
  ASSERT_NE(o.plugins, nullptr);
  ASSERT_EQ(o.plugins->n, 3);
  auto args = [&](int i) {
    std::vector<std::string> v;
    // The argument array ends with a null pointer, and the plugin's own path is its first element.
    for (const char** a = o.plugins->plugins[i].argv; *a; ++a) v.emplace_back(*a);
    return v;
  };
  EXPECT_EQ(args(0), (std::vector<std::string>{"/lib/a.so", "x", "y"}));   // one word is split again
  EXPECT_EQ(args(1), (std::vector<std::string>{"/lib/b.so", "x", "y"}));
  EXPECT_EQ(args(2), (std::vector<std::string>{"/lib/c.so", "arg one"}));
  EXPECT_STREQ(o.plugins->plugins[2].so_path, "/lib/c.so");
  std::string t;
  // Three plugins are already loaded, so p0 to p12 bring the list to 16 and p13 is the one
  // refused.
  for (int i = 0; i < 14; ++i) t += "plugin /lib/p" + std::to_string(i) + ".so\n";
  const auto msgs = apply(t);
  EXPECT_EQ(o.plugins->n, MAX_PLUGINS);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("plugin add failed: /lib/p13.so"), std::string::npos);
}

// A connection block starts with the proxy settings given before it, here the server p.example,
// but on its own copy. Its retry and timeout of 9 must not show in the default entry, which keeps
// 5.
TEST_F(Catalogue, connection_block_proxy_does_not_touch_default) {
  EXPECT_TRUE(apply("http-proxy p.example 8080\n<connection>\nremote h\nhttp-proxy-retry\n"
                    "http-proxy-timeout 9\n</connection>\n").empty());
  ASSERT_NE(o.ce.http_proxy, nullptr);
  EXPECT_FALSE(o.ce.http_proxy->retry);
  EXPECT_EQ(o.ce.http_proxy->timeout, 5);
  const http_proxy_options* hp = o.profile_list->array[0]->http_proxy;
  ASSERT_NE(hp, nullptr);
  EXPECT_TRUE(hp->retry);
  EXPECT_EQ(hp->timeout, 9);
  EXPECT_STREQ(hp->server, "p.example");
}

TEST_F(Catalogue, verify_hash_parsing) {
  EXPECT_TRUE(apply("verify-hash 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n").empty());
  EXPECT_EQ(o.verify_hash[10], 0xAA);
  EXPECT_EQ(o.verify_hash[19], 0x33);
  log.clear();
  option_set_dump(o);   // the settings dump shows the whole fingerprint
  EXPECT_TRUE(has(log, "  verify_hash = 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33"));
  EXPECT_TRUE(has(apply("verify-hash 00:11\n"), "hash fingerprint is different length than expected (20 bytes): 00:11"));
  EXPECT_TRUE(has(apply("verify-hash 00;11\n"), "format error in hash fingerprint delimiter: 00;11"));
  EXPECT_TRUE(has(apply("verify-hash zz:11\n"), "format error in hash fingerprint hex byte: zz:11"));
}

TEST_F(Catalogue, dump_masks_inline_and_secret_texts) {
  apply("<ca>\nCA-TEXT\n</ca>\n<key>\nKEY-TEXT\n</key>\n<tls-auth>\nTA-TEXT\n</tls-auth>\n"
        "dev tun\nremote a.example 1000\n<connection>\nremote b.example 2000\n</connection>\n");
  // The log may still hold messages from reading the text; without this the first entry need not
  // be the dump's heading.
  log.clear();
  option_set_dump(o);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Current Parameter Settings:");
  EXPECT_TRUE(has(log, "  ca_file_inline = [INLINE]"));
  EXPECT_TRUE(has(log, "  priv_key_file_inline = [REDACTED]"));
  EXPECT_TRUE(has(log, "  tls_auth_file_inline = [REDACTED]"));
  EXPECT_TRUE(has(log, "  dev = 'tun'"));
  EXPECT_TRUE(has(log, "  dev_node = [UNDEF]"));
  EXPECT_TRUE(has(log, "  occ = ENABLED"));
  EXPECT_TRUE(has(log, "Connection profiles [0]:"));
  EXPECT_TRUE(has(log, "Connection profiles END"));
  // The labels above show what is printed for these fields; this loop makes sure the contents do
  // not appear on any other line either, such as in a connection profile.
  for (const auto& l : log) {
    EXPECT_EQ(l.find("KEY-TEXT"), std::string::npos);
    EXPECT_EQ(l.find("CA-TEXT"), std::string::npos);
    EXPECT_EQ(l.find("TA-TEXT"), std::string::npos);
  }
  // Below verbosity 4 nothing is shown.
  set_debug_level(3, true);
  log.clear();
  option_set_dump(o);
  EXPECT_TRUE(log.empty());
}

TEST_F(Catalogue, export_env) {
  apply("config-unused 1\n");   // an unknown option leaves the record as it is
  apply("verb 3\nproto tcp-client\nremote r.example\nhttp-proxy p.example 8080\nlocal 10.0.0.1\n");
  // Settings of a connection get a numbered suffix, while general ones such as verb and daemon
  // keep the plain name.
  option_set_export_env(o, es);
  EXPECT_STREQ(env_set_get(es, "verb"), "3");
  EXPECT_STREQ(env_set_get(es, "daemon"), "0");
  EXPECT_STREQ(env_set_get(es, "proto_1"), "tcp-client");
  EXPECT_STREQ(env_set_get(es, "local_1"), "10.0.0.1");
  EXPECT_STREQ(env_set_get(es, "local_port_1"), "1194");
  EXPECT_EQ(env_set_get(es, "remote_1"), nullptr);   // remote list entries are not a profile yet
  EXPECT_STREQ(env_set_get(es, "http_proxy_server_1"), "p.example");
  EXPECT_STREQ(env_set_get(es, "http_proxy_port_1"), "8080");
  EXPECT_NE(env_set_get(es, "daemon_pid"), nullptr);

  // A second environment keeps variables of the first export from satisfying the checks below.
  env_set* es2 = env_set_new();
  apply("<connection>\nremote a 1\n</connection>\n<connection>\nremote b 2\n</connection>\n");
  option_set_export_env(o, es2);
  // With explicit blocks the profiles are numbered from 1 in text order, so a is remote_1 and the
  // port of b is remote_port_2.
  EXPECT_STREQ(env_set_get(es2, "remote_1"), "a");
  EXPECT_STREQ(env_set_get(es2, "remote_port_2"), "2");
  // TearDown frees only es, so this one has to be released here.
  env_set_free(es2);
}

TEST_F(Catalogue, copy_is_independent_of_source_lists) {
  apply("push \"ping 10\"\nroute 10.0.0.0\n");
  option_set c;
  // The copy must own its list nodes. Both lists are extended through c below, and o is then
  // checked for side effects.
  option_set_copy(&c, o);
  EXPECT_TRUE(load_pushed_options(&c, "route 10.1.0.0", options_pull_mask(false), &found, es));
  ASSERT_TRUE(push_entry_add(&c, "ping-restart 60", OPT_LEVEL_NONFATAL));
  EXPECT_EQ(o.routes->n, 1);
  EXPECT_EQ(c.routes->n, 2);
  // Appending links the new entry to the last node. If c shared its nodes with o, the source's
  // single entry would now have a successor.
  EXPECT_EQ(o.push_entries.head->next, nullptr);
  ASSERT_NE(c.push_entries.head->next, nullptr);
  // c is local to this test, so TearDown does not release it.
  option_set_uninit(&c);
}

}  // namespace

TEST_F(Catalogue, program_settings_reset_for_a_new_configuration_pass) {
  EXPECT_TRUE(apply("vpn-pass phrase\nscript-security 2\nauth-retry nointeract\n").empty());
  // Shows that the text really changed the settings; otherwise the checks after the reset could
  // pass without it doing anything.
  EXPECT_GT(options_program_settings().obfs_pass_len, 0);
  options_program_settings_reset();
  const program_settings& ps = options_program_settings();
  EXPECT_EQ(ps.obfs_pass_len, 0);
  EXPECT_TRUE(ps.obfs_pass.empty());
  // The text had raised this to 2, so 1 proves a return to the initial value and not merely to
  // zero.
  EXPECT_EQ(ps.script_security, 1);
  EXPECT_EQ(ps.auth_retry, 0);
}

