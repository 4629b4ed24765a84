#include "transport/socket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "datachannel/obfs.h"
#include "host/fake/fake_net.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"

using namespace kelmar;

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds the wire form of a stream packet: a two-byte length, high byte first, then the payload.
// {1, 2, 3} becomes 00 03 01 02 03. The length counts the payload only, so it must stay at or
// below 65535.
bytes framed(const bytes& p) {
  bytes b{static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Takes IPv6 text as well, in spite of the name: "2001:db8::1" yields an address that prints with
// the AF_INET6 tag.
net_addr v4(const char* text, int port) { return addr_from_win(host::fake_addr(text, port)); }

class link_test : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeNet net;
  host::ScopedHost scoped{&sys, &sync, &net};
  std::vector<std::string> log;
  std::vector<int> sleeps;
  std::vector<std::string> states;
  env_set env;  // the instance's script environment
  std::vector<std::string> ipchange;
  // Runs at each signal poll of the code under test. A test sets it to raise a signal at a chosen
  // poll; left empty, no signal arrives.
  std::function<void(signal_record*)> on_poll;
  // Stays in use after link_open: link_connect fills in the peer here, and tests read or change it
  // while the link is live.
  link_endpoints lsa;
  signal_record sr;
  frame_layout frame;
  arena ar = arena_new();

  static link_test* cur;

  void SetUp() override {
    cur = this;
    set_virtual_output([](void*, msg_flags, const char* t) { cur->log.push_back(t); }, nullptr);
    link_hooks h;
    h.sleep = [](int s, signal_record*) { cur->sleeps.push_back(s); };
    h.poll_signal = [](signal_record* r) {
      if (cur->on_poll) cur->on_poll(r);
    };
    h.mgmt_state = [](const char* s) { cur->states.push_back(s); };
    h.run_ipchange = [](const char* cmd, const char* a1, const char* a2, env_set*) {
      cur->ipchange.push_back(std::string(cmd) + " " + a1 + " " + a2);
      return true;
    };
    link_set_hooks(h);
    frame_complete(&frame, true, 1500, false, 0);
  }
  void TearDown() override {
    link_set_hooks(link_hooks{});
    set_virtual_output(nullptr, nullptr);
    arena_free(&ar);
    cur = nullptr;
  }

  // Counts log lines that contain the text, adding 0 or 1 per line however often it occurs in that
  // line. The log covers the whole test unless cleared, so later expectations are running totals.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : log) n += l.find(part) != std::string::npos;
    return n;
  }

  // Starting point for the TCP tests too, which change the protocol and a few other fields. The
  // remote is numeric, so opening a link with it needs no fake DNS entry.
  link_settings udp_settings() {
    link_settings s;
    s.proto = PROTO_UDPv4;
    s.local_port = 1194;
    s.remote_host = "192.0.2.1";
    s.remote_port = 1194;
    s.resolve_retry_seconds = 60;
    return s;
  }

  // Returns the link even when connecting failed; the caller checks sr.signal for that and must
  // pass the link to link_close. Tests that have to act between opening and connecting do these
  // steps by hand.
  link_conn* open_link(const link_settings& s) {
    link_conn* ls = link_new();
    link_open(ls, s, &lsa);
    link_connect(ls, frame, &sr);
    return ls;
  }

  // A packet buffer with the frame's headroom.
  buffer packet(const bytes& payload) {
    // The memory belongs to the fixture's arena and lasts until TearDown. The 128 bytes in front
    // leave room to prepend data to the payload. The checks are EXPECT_ because ASSERT_ cannot be
    // used in a function that returns a value.
    buffer b = alloc_buf_arena(2048, &ar);
    EXPECT_TRUE(buf_init(&b, 128));
    EXPECT_TRUE(buf_write(&b, payload.data(), static_cast<int>(payload.size())));
    return b;
  }
  static bytes contents(const buffer& b) { return bytes(buf_bptr(b), buf_bptr(b) + buf_len(b)); }
};
link_test* link_test::cur = nullptr;

// Output callback for the exit test, whose message is matched against the child's stderr and not
// against the fixture's log.
void to_stderr(void*, msg_flags, const char* t) { std::fprintf(stderr, "%s\n", t); }

// ---- protocol table and address text ------------------------------------------------------

TEST(proto_table, names_families_and_peer_views) {
  // The overhead column is the IP header plus the transport header: 20 + 8 = 28 for UDP over IPv4,
  // 40 + 20 = 60 for TCP over IPv6. The families are the Windows values, where AF_INET6 is 23. The
  // two views swap server and client: tcp-server (2) is seen as 3 remotely and 2 locally. The IPv6
  // server and client rows fold onto the IPv4 numbers, while plain tcp6 stays 8.
  struct row {
    const char* name;
    int index;
    const char* display;
    bool dgram, stream;
    int family, overhead, remote_view, local_view;
  } rows[] = {
      {"proto-uninitialized", 0, "proto-NONE", false, false, 0, 0, 0, 0},
      {"udp", 1, "UDPv4", true, false, 2, 28, 1, 1},
      {"tcp-server", 2, "TCPv4_SERVER", false, true, 2, 40, 3, 2},
      {"tcp-client", 3, "TCPv4_CLIENT", false, true, 2, 40, 2, 3},
      {"tcp", 4, "TCPv4", false, true, 2, 40, 4, 4},
      {"udp6", 5, "UDPv6", true, false, 23, 48, 1, 1},
      {"tcp6-server", 6, "TCPv6_SERVER", false, true, 23, 60, 3, 2},
      {"tcp6-client", 7, "TCPv6_CLIENT", false, true, 23, 60, 2, 3},
      {"tcp6", 8, "TCPv6", false, true, 23, 60, 8, 8},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(proto_parse(r.name), r.index);
    EXPECT_STREQ(proto_name(r.index, false), r.name);
    EXPECT_STREQ(proto_name(r.index, true), r.display);
    EXPECT_EQ(proto_is_dgram(r.index), r.dgram);
    EXPECT_EQ(proto_is_stream(r.index), r.stream);
    EXPECT_EQ(proto_family(r.index), r.family);
    EXPECT_EQ(proto_overhead(r.index), r.overhead);
    EXPECT_EQ(proto_peer_view(r.index, true), r.remote_view);
    EXPECT_EQ(proto_peer_view(r.index, false), r.local_view);
  }
  // Names match exactly: case counts, and there is no "udp4" alias for "udp".
  EXPECT_EQ(proto_parse("UDP"), -1);
  EXPECT_EQ(proto_parse("udp4"), -1);
  // 9 is the first index past the table and -1 the failure value of proto_parse, so both ends of
  // the range check are covered.
  EXPECT_STREQ(proto_name(9, false), "[unknown protocol]");
  EXPECT_STREQ(proto_name(-1, true), "[unknown protocol]");
  arena a = arena_new();
  EXPECT_STREQ(proto_list(&a),
               "[proto-uninitialized] [udp] [tcp-server] [tcp-client] [tcp] [udp6] [tcp6-server] "
               "[tcp6-client] [tcp6]");
  arena_free(&a);
}

TEST_F(link_test, address_text_forms) {
  const net_addr a4 = v4("192.0.2.1", 1194);
  const net_addr a6 = v4("2001:db8::1", 1194);
  const net_addr zero_port = v4("192.0.2.1", 0);
  // A port of 0 is left out even when PS_SHOW_PORT is given. With PS_DONT_SHOW_ADDR the family tag
  // still comes first and the separator may be null.
  struct row {
    const char* name;
    const net_addr* a;
    const char* sep;
    unsigned flags;
    const char* expect;
  } rows[] = {
      {"usual", &a4, ":", PS_SHOW_PORT, "[AF_INET]192.0.2.1:1194"},
      {"no_port", &a4, ":", 0, "[AF_INET]192.0.2.1"},
      {"port_if_defined", &a4, ":", PS_SHOW_PORT_IF_DEFINED, "[AF_INET]192.0.2.1:1194"},
      {"port_only", &a4, nullptr, PS_SHOW_PORT | PS_DONT_SHOW_ADDR, "[AF_INET]1194"},
      {"port_zero_hidden", &zero_port, ":", PS_SHOW_PORT, "[AF_INET]192.0.2.1"},
      {"ipv6", &a6, ":", PS_SHOW_PORT, "[AF_INET6]2001:db8::1:1194"},
      {"ipv6_port_only", &a6, nullptr, PS_SHOW_PORT | PS_DONT_SHOW_ADDR, "[AF_INET6]1194"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(addr_print(*r.a, r.sep, r.flags, &ar), r.expect);
  }
  EXPECT_STREQ(addr_print(v4("0.0.0.0", 1194), ":", PS_SHOW_PORT, &ar), "[undef]");
  EXPECT_STREQ(addr_print(net_addr{}, ":", PS_SHOW_PORT, &ar), "[undef]");
  EXPECT_STREQ(addr_print_peer(nullptr, ":", 6, &ar), "[NULL]");
  EXPECT_STREQ(ipv4_print(0xC0000201u, 0, &ar), "192.0.2.1");
  EXPECT_STREQ(ipv4_print(0, IA_EMPTY_IF_UNDEF, &ar), "");
  EXPECT_STREQ(ipv4_print(a4.in4.addr_n, IA_NET_ORDER, &ar), "192.0.2.1");
  const std::uint8_t zero6[16] = {};
  EXPECT_STREQ(ipv6_print(zero6, IA_EMPTY_IF_UNDEF, &ar), "");
  EXPECT_STREQ(ipv6_print(zero6, 0, &ar), "::");
  EXPECT_STREQ(ipv6_print(a6.in6.addr, 0, &ar), "2001:db8::1");
}

TEST_F(link_test, address_validators) {
  std::uint32_t a = 0;
  // The result has three values: 1 for a valid address, -1 for text that looks numeric but is
  // malformed (an octet of 256, or only three octets), and 0 for text that is not an address at
  // all, such as a host name.
  EXPECT_EQ(parse_dotted_quad("10.1.2.3", &a), 1);
  EXPECT_EQ(a, 0x0A010203u);
  EXPECT_EQ(parse_dotted_quad("10.1.2.256", &a), -1);
  EXPECT_EQ(parse_dotted_quad("10.1.2", &a), -1);
  EXPECT_EQ(parse_dotted_quad("vpn.example", &a), 0);

  // The checks overlap on purpose of the table: a malformed quad such as 192.0.2.1000 still passes
  // as a DNS name. The MAC check looks at the groups, refusing three digits as in 001 or 4d0, yet
  // it accepts "::", which is also valid IPv6.
  struct row {
    const char* text;
    bool quad, dns, mac, v6;
  } rows[] = {
      {"192.0.2.1", true, true, false, false},
      {"192.0.2.1000", false, true, false, false},
      {"0192.0.2.1", false, true, false, false},
      {"1.2.3", false, true, false, false},
      {"vpn-1.example.org", false, true, false, false},
      {"under_score", false, false, false, false},
      {"", false, false, true, false},
      {"00:ff:1A:2b:3c:4d", false, false, true, false},
      {"00:ff:1A:2b:3c:4d0", false, false, false, false},
      {"001:ff", false, false, false, false},
      {"2001:db8::1", false, false, false, true},
      {"::", false, false, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(is_dotted_quad(r.text), r.quad);
    EXPECT_EQ(is_dns_name(r.text), r.dns);
    EXPECT_EQ(is_mac_text(r.text), r.mac);
    EXPECT_EQ(is_ipv6_text(r.text), r.v6);
  }
  EXPECT_FALSE(is_dotted_quad(nullptr));
  // 255 characters is the longest name accepted; the pair tests both sides of that limit.
  EXPECT_FALSE(is_dns_name(std::string(256, 'a').c_str()));
  EXPECT_TRUE(is_dns_name(std::string(255, 'a').c_str()));
  // The second argument decides whether a name is acceptable or only a numeric address is.
  EXPECT_TRUE(is_ip_or_dns("vpn.example", true));
  EXPECT_FALSE(is_ip_or_dns("vpn.example", false));
}

// The address is treated as one 128-bit number with its lowest byte at index 15. The first sum is
// FF FF + 1 = 01 00 00, which carries through two bytes into a[13].
TEST(ipv6_add, carries_across_bytes) {
  std::uint8_t a[16] = {};
  a[15] = 0xFF;
  a[14] = 0xFF;
  ipv6_add(a, 1);
  EXPECT_EQ(a[13], 1);
  EXPECT_EQ(a[14], 0);
  EXPECT_EQ(a[15], 0);
  std::uint8_t b[16];
  std::memset(b, 0xFF, 16);
  // All ones is -1 modulo 2^128, so adding 0x0102 leaves 0x0101: the last two bytes are both 1 and
  // the rest are 0.
  ipv6_add(b, 0x0102);   // wraps around the whole address
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[14], 1);
  EXPECT_EQ(b[15], 1);
}

TEST_F(link_test, environment_export) {
  addr_env_export(&env, "trusted", v4("192.0.2.1", 1194), SA_IP_PORT);
  addr_env_export(&env, "untrusted", v4("2001:db8::2", 0), SA_IP_PORT);
  addr_env_export(&env, "ifconfig_remote", v4("10.8.0.1", 1194), 0);
  ipv4_env_export(&env, "route_gateway", 0, SA_SET_IF_NONZERO);
  ipv4_env_export(&env, "route_vpn_gateway", 0x0A080001u, SA_SET_IF_NONZERO);
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"trusted_ip", "192.0.2.1"},       {"trusted_port", "1194"},
      {"untrusted_ip6", "2001:db8::2"},  {"ifconfig_remote", "10.8.0.1"},
      {"route_vpn_gateway", "10.8.0.1"},
  };
  EXPECT_EQ(env.entries, expect);
  addr_env_export(nullptr, "trusted", v4("192.0.2.9", 1), SA_IP_PORT);  // no environment: nothing
}

// ---- resolution -----------------------------------------------------------------------------

TEST_F(link_test, numeric_remote_needs_no_lookup) {
  std::vector<net_addr> out;
  EXPECT_EQ(resolve_host(RESOLVE_NAMES | RESOLVE_UPDATE_STATE, "192.0.2.1", 0, &sr, AF_WIN_INET, &out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(addr_match(out[0], v4("192.0.2.1", 0)));
  // The resolver tries a numeric parse first. Since that succeeds, no name query follows and no
  // RESOLVE state is announced, even though both were permitted by the flags.
  EXPECT_EQ(net.lookups, std::vector<std::string>{"192.0.2.1/numeric"});
  EXPECT_TRUE(states.empty());
  bool ok = false;
  EXPECT_EQ(resolve_ipv4(RESOLVE_HOST_ORDER, "10.1.2.3", 0, &ok, nullptr), 0x0A010203u);
  EXPECT_TRUE(ok);
}

TEST_F(link_test, retries_every_five_seconds) {
  net.names["vpn.example"].fail_times = 100;
  std::vector<net_addr> out;
  // With 12 seconds allowed and one attempt per 5, two name queries are made. The single sleep
  // falls between them, with none after the last failure, and the RESOLVE state is announced once
  // for the whole call.
  const int r = resolve_host(RESOLVE_NAMES | RESOLVE_UPDATE_STATE, "vpn.example", 12, &sr, AF_WIN_INET, &out);
  EXPECT_EQ(r, static_cast<int>(host::WSAHOST_NOT_FOUND));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(net.lookups, (std::vector<std::string>{"vpn.example/numeric", "vpn.example/names", "vpn.example/names"}));
  EXPECT_EQ(sleeps, std::vector<int>{5});
  EXPECT_EQ(states, std::vector<std::string>{"RESOLVE"});
  EXPECT_EQ(count("RESOLVE: Cannot resolve host address: vpn.example: "), 2);

  // A later attempt that succeeds ends the loop with the result.
  net.names["vpn.example"] = {1, static_cast<int>(host::WSATRY_AGAIN), {host::fake_addr("198.51.100.9", 0)}};
  // Drops the sleep from the first half, so the 5 expected below can only come from the one failed
  // attempt of this lookup.
  sleeps.clear();
  EXPECT_EQ(resolve_host(RESOLVE_NAMES, "vpn.example", 30, &sr, AF_WIN_INET, &out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(addr_match(out[0], v4("198.51.100.9", 0)));
  EXPECT_EQ(sleeps, std::vector<int>{5});
}

TEST_F(link_test, restart_signal_is_ignored_during_lookup_but_terminate_ends_it) {
  net.names["vpn.example"].fail_times = 100;
  int polls = 0;
  // The first poll raises a restart, which is logged and dropped so the lookup goes on; the second
  // raises a terminate, which ends it long before the 60 seconds are used up.
  on_poll = [&](signal_record* r) {
    ++polls;
    if (polls == 1) register_signal(r, SIGNAL_USR1, "test");
    if (polls == 2) register_signal(r, SIGNAL_TERM, "test");
  };
  std::vector<net_addr> out;
  const int r = resolve_host(RESOLVE_NAMES, "vpn.example", 60, &sr, AF_WIN_INET, &out);
  EXPECT_NE(r, 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(count("RESOLVE: Ignored SIGUSR1 signal received during DNS resolution attempt"), 1);
  // The "RESOLVE: " prefix keeps this from also matching the line about the ignored signal, which
  // has "Ignored SIGUSR1" after the prefix.
  EXPECT_EQ(count("RESOLVE: signal received during DNS resolution attempt"), 1);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(sr.signal, SIGNAL_TERM);

  // A terminate signal also throws away a lookup that succeeded.
  signal_reset(&sr);
  net.names["ok.example"].addrs = {host::fake_addr("198.51.100.9", 0)};
  on_poll = [](signal_record* rec) { register_signal(rec, SIGNAL_TERM, "test"); };
  EXPECT_NE(resolve_host(RESOLVE_NAMES, "ok.example", 60, &sr, AF_WIN_INET, &out), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(link_test, names_refused_without_resolve_names_and_randomized_label) {
  std::vector<net_addr> out;
  EXPECT_NE(resolve_host(0, "vpn.example", 60, &sr, AF_WIN_INET, &out), 0);
  EXPECT_EQ(count("RESOLVE: Cannot parse IP address: vpn.example"), 1);
  // Only the numeric parse was tried: without RESOLVE_NAMES there is neither a name query nor a
  // retry, whatever time is allowed.
  EXPECT_EQ(net.lookups.size(), 1u);

  net.names["vpn.example"].addrs = {host::fake_addr("198.51.100.9", 0)};
  EXPECT_EQ(resolve_host(RESOLVE_NAMES | RESOLVE_RANDOMIZE, "vpn.example", 0, &sr, AF_WIN_INET, &out), 0);
  // A reference into the fake's list of lookups, so no further lookup may be made while it is in
  // use.
  const std::string& asked = net.lookups.back();
  ASSERT_EQ(asked.size(), std::string("0123456789ab.vpn.example/names").size());
  // The first character that is not a lowercase hex digit is at index 12, the dot after the random
  // label, so the label is exactly 12 digits long.
  EXPECT_EQ(asked.find_first_not_of("0123456789abcdef"), 12u);
  EXPECT_EQ(asked.substr(12), ".vpn.example/names");
}

TEST_F(link_test, unresolvable_remote_without_resolv_retry_is_fatal_at_start) {
  link_settings s = udp_settings();
  s.remote_host = "nowhere.example";
  s.resolve_retry_seconds = 0;
  // The block runs in a child process, so the output switch and the exit do not touch this test's
  // own state. The exit comes from link_open itself; link_connect is not needed to reach it.
  EXPECT_EXIT(
      {
        set_virtual_output(to_stderr, nullptr);
        link_conn* ls = link_new();
        link_open(ls, s, &lsa);
      },
      ::testing::ExitedWithCode(1),
      "Cannot resolve host address: nowhere.example: .*I would have retried this name query if you had "
      "specified the --resolv-retry option");
}

// ---- source checks and the peer ---------------------------------------------------------------

TEST_F(link_test, incoming_source_checks) {
  lsa.remote = v4("192.0.2.1", 1194);
  buffer pkt = packet({1, 2, 3});
  buffer empty = packet({});
  struct row {
    const char* name;
    bool float_;
    bool remote;
    int proto;
    net_addr from;
    const buffer* buf;
    bool accept;
  } rows[] = {
      {"same_address_and_port", false, true, PROTO_UDPv4, v4("192.0.2.1", 1194), &pkt, true},
      {"udp_other_port", false, true, PROTO_UDPv4, v4("192.0.2.1", 5000), &pkt, false},
      {"udp_other_port_float", true, true, PROTO_UDPv4, v4("192.0.2.1", 5000), &pkt, true},
      {"tcp_other_port", false, true, PROTO_TCPv4_SERVER, v4("192.0.2.1", 5000), &pkt, true},
      {"other_address", false, true, PROTO_UDPv4, v4("198.51.100.7", 1194), &pkt, false},
      {"no_remote", false, false, PROTO_UDPv4, v4("198.51.100.7", 1194), &pkt, true},
      {"undefined_source", true, true, PROTO_UDPv4, v4("0.0.0.0", 1194), &pkt, false},
      {"no_family", true, true, PROTO_UDPv4, net_addr{}, &pkt, false},
      {"empty_buffer", true, true, PROTO_UDPv4, v4("192.0.2.1", 1194), &empty, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Fresh endpoints for each row, so the remote stays undefined where the row asks for none.
    link_endpoints e;
    if (r.remote) e.remote = lsa.remote;
    link_info info;
    info.lsa = &e;
    info.float_ = r.float_;
    info.proto = r.proto;
    EXPECT_EQ(link_check_source(*r.buf, info, r.from), r.accept);
  }

  link_info info;
  info.lsa = &lsa;
  info.proto = PROTO_UDPv4;
  // Rejecting empties the buffer, which is how later steps learn there is no packet to handle. It
  // runs after the table because the rows point at this same buffer.
  link_reject_source(&pkt, info, v4("192.0.2.1", 5000));
  EXPECT_EQ(buf_len(pkt), 0);
  EXPECT_EQ(count("TCP/UDP: Incoming packet rejected from [AF_INET]192.0.2.1:5000[2], expected peer address: "
                  "[AF_INET]192.0.2.1:1194 (allow this incoming source address/port by removing --remote or "
                  "adding --float)"),
            1);
}

TEST_F(link_test, float_moves_the_peer_and_runs_ipchange) {
  lsa.remote = v4("192.0.2.1", 1194);
  link_info info;
  info.lsa = &lsa;
  info.proto = PROTO_UDPv4;
  info.ipchange_command = "/bin/ipchange";
  buffer pkt = packet({1});

  // Without --float a packet from another port does not move the peer.
  link_set_peer(&pkt, &info, v4("192.0.2.1", 5000), nullptr, &env);
  EXPECT_FALSE(info.established);
  EXPECT_EQ(count("Peer Connection Initiated"), 0);

  link_set_peer(&pkt, &info, v4("192.0.2.1", 1194), nullptr, &env);
  EXPECT_TRUE(info.established);
  EXPECT_EQ(count("Peer Connection Initiated with [AF_INET]192.0.2.1:1194"), 1);
  EXPECT_STREQ(env_set_get(&env, "trusted_ip"), "192.0.2.1");
  EXPECT_STREQ(env_set_get(&env, "trusted_port"), "1194");
  EXPECT_STREQ(env_set_get(&env, "script_type"), "ipchange");
  EXPECT_EQ(ipchange, std::vector<std::string>{"/bin/ipchange [AF_INET]192.0.2.1 [AF_INET]1194"});

  // The same peer again changes nothing.
  link_set_peer(&pkt, &info, v4("192.0.2.1", 1194), nullptr, &env);
  EXPECT_EQ(count("Peer Connection Initiated"), 1);

  // With --float the new port becomes the peer, with a new line.
  info.float_ = true;
  link_set_peer(&pkt, &info, v4("192.0.2.1", 5000), "alice", &env);
  EXPECT_TRUE(addr_port_match(lsa.peer, v4("192.0.2.1", 5000)));
  EXPECT_EQ(count("[alice] Peer Connection Initiated with [AF_INET]192.0.2.1:5000"), 1);
  EXPECT_STREQ(env_set_get(&env, "common_name"), "alice");
  EXPECT_STREQ(env_set_get(&env, "trusted_port"), "5000");
  EXPECT_EQ(ipchange.size(), 2u);

  // An empty buffer does nothing; no buffer (TLS path) does.
  buffer empty = packet({});
  link_set_peer(&empty, &info, v4("198.51.100.7", 1), nullptr, &env);
  EXPECT_EQ(count("Peer Connection Initiated"), 2);
  const net_addr v6 = v4("2001:db8::1", 1194);
  link_set_peer(nullptr, &info, v6, nullptr, &env);
  EXPECT_STREQ(env_set_get(&env, "trusted_ip6"), "2001:db8::1");
  EXPECT_EQ(ipchange.back(), "/bin/ipchange [AF_INET6]2001:db8::1 [AF_INET6]1194");

  buffer out = packet({1});
  EXPECT_EQ(link_get_peer(&out, info), &lsa.peer);
  link_info none;
  link_endpoints e;
  none.lsa = &e;
  EXPECT_EQ(link_get_peer(&out, none), nullptr);
  EXPECT_EQ(buf_len(out), 0);
}

// ---- UDP link -------------------------------------------------------------------------------

TEST_F(link_test, udp_link_binds_sends_and_receives) {
  link_conn* ls = open_link(udp_settings());
  host::WinAddr bound;
  ASSERT_TRUE(net.is_bound(ls->sd, &bound));
  EXPECT_EQ(host::fake_addr_text(bound), "0.0.0.0:1194");
  // The configured remote becomes the peer as soon as the UDP link connects, so it can send before
  // any packet has arrived.
  EXPECT_TRUE(addr_port_match(lsa.peer, v4("192.0.2.1", 1194)));
  EXPECT_EQ(count("UDPv4 link remote: [AF_INET]192.0.2.1:1194"), 1);
  EXPECT_EQ(sr.signal, 0);

  buffer out = packet({1, 2, 3, 4, 5});
  const net_addr* to = link_get_peer(&out, ls->info);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(link_write(ls, &out, to), 5);
  ASSERT_EQ(net.sent(ls->sd).size(), 1u);
  EXPECT_EQ(host::fake_addr_text(net.sent(ls->sd)[0].peer), "192.0.2.1:1194");
  EXPECT_EQ(net.sent(ls->sd)[0].data, (bytes{1, 2, 3, 4, 5}));

  // A receive is queued while reading is wanted; the datagram completes it.
  EXPECT_EQ(link_event_prepare(ls, EVENT_READ | EVENT_WRITE), EVENT_READ | EVENT_WRITE);
  EXPECT_FALSE(sync.signalled(ls->rw_handle.read));
  net.inject_datagram(ls->sd, host::fake_addr("192.0.2.1", 1194), {9, 8, 7});
  EXPECT_TRUE(sync.signalled(ls->rw_handle.read));
  buffer in;
  net_addr from;
  EXPECT_EQ(link_read(ls, &in, &from), 3);
  EXPECT_EQ(contents(in), (bytes{9, 8, 7}));
  EXPECT_TRUE(addr_port_match(from, v4("192.0.2.1", 1194)));
  // Reading consumes the finished receive and clears the event. Another link_event_prepare has to
  // queue the next receive before more data can be read.
  EXPECT_FALSE(sync.signalled(ls->rw_handle.read));
  EXPECT_FALSE(link_reset_detected(ls, -1));

  // An oversized datagram is an I/O error, not a crash; the next one is fine.
  net.inject_datagram(ls->sd, host::fake_addr("192.0.2.1", 1194), bytes(5000, 1));
  // Here the datagram is already waiting when the receive is queued; further down the receive is
  // queued first. Both orders have to work.
  link_event_prepare(ls, EVENT_READ);
  EXPECT_EQ(link_read(ls, &in, &from), -1);
  EXPECT_EQ(host::last_error(), host::WSAEMSGSIZE);
  link_event_prepare(ls, EVENT_READ);
  net.inject_datagram(ls->sd, host::fake_addr("192.0.2.1", 1194), {4});
  EXPECT_EQ(link_read(ls, &in, &from), 1);

  // Finalizing with nothing queued is "invalid argument".
  EXPECT_EQ(link_read(ls, &in, &from), -1);
  EXPECT_EQ(host::last_error(), host::WSAEINVAL);

  // Closing must release the socket as well as the read and write events, which the two counts
  // confirm.
  link_close(ls);
  EXPECT_EQ(net.open_sockets(), 0);
  EXPECT_EQ(sync.open_events(), 0);
}

TEST_F(link_test, write_behind_reports_the_previous_send_error) {
  link_conn* ls = open_link(udp_settings());
  // Keeps sends pending, so the write event stays unsignalled until complete_sends is called.
  net.hold_sends = true;
  buffer out = packet({1, 2});
  // The 2 means the packet was queued, not that it has left; its completion is only looked at by
  // the next write.
  EXPECT_EQ(link_write(ls, &out, &lsa.peer), 2);
  EXPECT_FALSE(sync.signalled(ls->rw_handle.write));
  // Still on its way: the next packet cannot be queued yet.
  EXPECT_EQ(link_write(ls, &out, &lsa.peer), -1);
  EXPECT_EQ(host::last_error(), host::ERR_IO_INCOMPLETE);
  net.complete_sends();
  EXPECT_TRUE(sync.signalled(ls->rw_handle.write));
  EXPECT_EQ(link_write(ls, &out, &lsa.peer), 2);
  // Three writes but two packets: the refused one was not queued. The same buffer serves for all
  // three, since a write leaves its contents in place.
  EXPECT_EQ(net.sent(ls->sd).size(), 2u);
  link_close(ls);
}

// ---- TCP ---------------------------------------------------------------------------------

TEST_F(link_test, connect_retry_max_raises_restart_after_last_failure) {
  link_settings s = udp_settings();
  s.proto = PROTO_TCPv4_CLIENT;
  s.bind_local = false;
  s.connect_retry_seconds = 5;
  s.connect_retry_max = 3;
  link_conn* ls = open_link(s);   // every connect is refused
  // Running out of attempts is reported as a restart signal and not as a return value. Three
  // attempts have two sleeps between them, and there is none after the last.
  EXPECT_EQ(sr.signal, SIGNAL_USR1);
  EXPECT_EQ(net.connect_targets.size(), 3u);
  EXPECT_EQ(count("TCP: connect to [AF_INET]192.0.2.1:1194 failed, will try again in 5 seconds: "), 3);
  EXPECT_EQ(sleeps, (std::vector<int>{5, 5}));
  EXPECT_EQ(std::count(states.begin(), states.end(), "TCP_CONNECT"), 3);
  link_close(ls);
  EXPECT_EQ(net.open_sockets(), 0);
}

TEST_F(link_test, connect_times_out_or_reports_socket_error) {
  const int sd = net.socket(AF_WIN_INET, true);
  // The connect stays pending for longer than the 2 seconds allowed, so two one-second sleeps pass
  // before the timeout. The next script ends in a refusal, which is returned as the socket's own
  // error, and the last finishes at once with 0.
  net.connects = {{host::WSAEWOULDBLOCK, 10, 0}};
  EXPECT_EQ(socket_connect_timeout(sd, v4("192.0.2.1", 1194), 2, &sr), static_cast<int>(host::WSAETIMEDOUT));
  EXPECT_EQ(sleeps, (std::vector<int>{1, 1}));
  net.connects = {{host::WSAEWOULDBLOCK, 1, host::WSAECONNREFUSED}};
  EXPECT_EQ(socket_connect_timeout(sd, v4("192.0.2.1", 1194), 5, &sr), static_cast<int>(host::WSAECONNREFUSED));
  net.connects = {{host::WSAEWOULDBLOCK, 0, 0}};
  EXPECT_EQ(socket_connect_timeout(sd, v4("192.0.2.1", 1194), 5, &sr), 0);
  (void)net.close(sd);
}

TEST_F(link_test, tcp_client_stream_framing_and_resets) {
  link_settings s = udp_settings();
  s.proto = PROTO_TCPv4_CLIENT;
  s.bind_local = false;
  net.connects = {{0, 0, 0}};
  link_conn* ls = open_link(s);
  ASSERT_EQ(sr.signal, 0);
  EXPECT_EQ(count("TCP connection established with [AF_INET]192.0.2.1:1194"), 1);
  EXPECT_EQ(count("TCPv4_CLIENT link remote: [AF_INET]192.0.2.1:1194"), 1);

  buffer out = packet({1, 2, 3});
  // No destination is needed because the stream is already connected. The result counts the
  // payload only, while the wire carries two more bytes for the length.
  EXPECT_EQ(link_write(ls, &out, nullptr), 3);
  EXPECT_EQ(contents(out), (bytes{1, 2, 3}));   // the caller's view is kept
  EXPECT_EQ(net.sent_bytes(ls->sd), framed({1, 2, 3}));

  // Two packets in one receive: the second comes out of the residual bytes.
  buffer in;
  net_addr from;
  link_event_prepare(ls, EVENT_READ);
  // The bytes on the wire are 00 03 01 02 03 00 02 07 07, delivered to a single queued receive.
  bytes two = framed({1, 2, 3});
  const bytes second = framed({7, 7});
  two.insert(two.end(), second.begin(), second.end());
  net.inject_stream(ls->sd, two);
  EXPECT_EQ(link_read(ls, &in, &from), 3);
  EXPECT_EQ(contents(in), (bytes{1, 2, 3}));
  EXPECT_TRUE(addr_port_match(from, lsa.peer));
  EXPECT_EQ(link_event_prepare(ls, EVENT_READ | EVENT_WRITE), EVENT_WRITE);   // no receive needed
  // Since no read is waited for in this state, a caller must ask here before it waits, or the
  // packet already held would sit until new data arrives.
  EXPECT_TRUE(link_has_buffered_packet(ls));
  EXPECT_EQ(link_read(ls, &in, &from), 2);
  EXPECT_EQ(contents(in), (bytes{7, 7}));

  // A length prefix split across receives.
  EXPECT_EQ(link_event_prepare(ls, EVENT_READ), EVENT_READ);
  net.inject_stream(ls->sd, {0x00});
  // 0 means the packet is not complete yet. The lone 00 is kept, and together with the next 02 it
  // forms the length 2.
  EXPECT_EQ(link_read(ls, &in, &from), 0);
  link_event_prepare(ls, EVENT_READ);
  net.inject_stream(ls->sd, {0x02, 5, 6});
  EXPECT_EQ(link_read(ls, &in, &from), 2);
  EXPECT_EQ(contents(in), (bytes{5, 6}));
  EXPECT_FALSE(link_reset_detected(ls, 2));

  // A zero length restarts the link.
  link_event_prepare(ls, EVENT_READ);
  net.inject_stream(ls->sd, {0x00, 0x00});
  EXPECT_EQ(link_read(ls, &in, &from), 0);
  // link_read gives 0 both for an incomplete packet and for this bad length, so only
  // link_reset_detected tells the caller that the link has to be restarted.
  EXPECT_TRUE(link_reset_detected(ls, 0));
  EXPECT_EQ(count("WARNING: Bad encapsulated packet length from peer (0)"), 1);
  link_close(ls);
}

TEST_F(link_test, tcp_peer_close_and_reset_are_detected) {
  link_settings s = udp_settings();
  s.proto = PROTO_TCPv4_CLIENT;
  s.bind_local = false;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    net.connects = {{0, 0, 0}};
    link_conn* ls = open_link(s);
    link_event_prepare(ls, EVENT_READ);
    buffer in;
    // The same 0 that counts as a reset after the peer has closed is harmless before it; what
    // changes in between is peer_closed.
    EXPECT_FALSE(link_reset_detected(ls, 0));
    if (reset) {
      net.inject_reset(ls->sd);
      const int r = link_read(ls, &in, nullptr);
      EXPECT_EQ(r, -1);
      EXPECT_EQ(host::last_error(), host::WSAECONNRESET);
      EXPECT_TRUE(link_reset_detected(ls, r));
    } else {
      net.inject_close(ls->sd);
      const int r = link_read(ls, &in, nullptr);
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(ls->peer_closed);
      EXPECT_TRUE(link_reset_detected(ls, r));
    }
    link_close(ls);
    // The first pass leaves its remote and peer behind; the second link has to start from empty
    // endpoints.
    lsa = link_endpoints{};
  }
}

TEST_F(link_test, tcp_server_with_remote_rejects_other_addresses) {
  link_settings s = udp_settings();
  s.proto = PROTO_TCPv4_SERVER;
  link_conn* ls = link_new();
  link_open(ls, s, &lsa);
  // Kept aside because link_connect replaces ls->sd with the accepted socket. Opening and
  // connecting are separate here so the connections can be queued on the listener in between.
  const int listener = ls->sd;
  net.queue_accept(listener, host::fake_addr("198.51.100.7", 40000));
  net.queue_accept(listener, host::fake_addr("192.0.2.1", 40001));
  link_connect(ls, frame, &sr);
  EXPECT_EQ(sr.signal, 0);
  EXPECT_EQ(count("Listening for incoming TCP connection on [undef]"), 1);
  EXPECT_EQ(count("TCP NOTE: Rejected connection attempt from [AF_INET]198.51.100.7:40000 due to --remote setting"), 1);
  EXPECT_EQ(count("TCP connection established with [AF_INET]192.0.2.1:40001"), 1);
  // The peer takes the port the client really used, 40001, and not the configured 1194.
  EXPECT_TRUE(addr_port_match(lsa.peer, v4("192.0.2.1", 40001)));
  EXPECT_FALSE(net.exists(listener));   // the listening socket is closed after the accept
  EXPECT_NE(ls->sd, listener);
  // Only the accepted connection is left, so the socket of the rejected client was closed too.
  EXPECT_EQ(net.open_sockets(), 1);
  link_close(ls);
}

TEST_F(link_test, tcp_server_keeps_listening_until_a_signal) {
  link_settings s = udp_settings();
  s.proto = PROTO_TCPv4_SERVER;
  s.remote_host = nullptr;
  int polls = 0;
  on_poll = [&](signal_record* r) {
    // Ends the wait at the fourth poll. Only two sleeps are recorded by then, so not every poll
    // belongs to a one-second wait.
    if (++polls == 4) register_signal(r, SIGNAL_TERM, "test");
  };
  link_conn* ls = open_link(s);
  EXPECT_EQ(sr.signal, SIGNAL_TERM);
  // After the signal the link still holds the listening socket, and link_close has to release it.
  EXPECT_TRUE(net.is_listening(ls->sd));
  EXPECT_EQ(sleeps, (std::vector<int>{1, 1}));   // one-second steps between the checks
  link_close(ls);
  EXPECT_EQ(net.open_sockets(), 0);
}

TEST_F(link_test, obfuscation_wraps_below_the_stream_framing) {
  obfs_state obfs;
  obfs_set_pass(&obfs, "pass phrase");
  ASSERT_TRUE(obfs_set_max_pad(&obfs, 255));
  // SetUp completed the frame without room for the wrapping. It is rebuilt from scratch, with the
  // extra room added before frame_complete, and all of this before link_connect receives it.
  frame = frame_layout{};
  frame_add_to_link_wrap(&frame, obfs_extra_room(obfs));
  frame_complete(&frame, true, 1500, false, 0);

  link_settings s = udp_settings();
  s.proto = PROTO_TCPv4_CLIENT;
  s.bind_local = false;
  s.obfs = &obfs;
  net.connects = {{0, 0, 0}};
  link_conn* ls = open_link(s);
  ASSERT_EQ(sr.signal, 0);

  const bytes payload(1500, 0x42);   // a full-size packet still fits with salt and pad
  buffer out = alloc_buf_arena(4096, &ar);
  ASSERT_TRUE(buf_init(&out, 128));
  ASSERT_TRUE(buf_write(&out, payload.data(), 1500));
  EXPECT_EQ(link_write(ls, &out, nullptr), 1500);   // the caller's length
  const bytes wire = net.sent_bytes(ls->sd);
  // The least possible size is a 2-byte length, a 4-byte salt and the 1500 payload bytes; a pad
  // may add more.
  ASSERT_GE(wire.size(), 2u + 4 + 1500);
  EXPECT_EQ(static_cast<size_t>((wire[0] << 8) | wire[1]), wire.size() - 2);   // framed after wrapping
  // Bytes 0 and 1 are the length and 2 to 5 the salt, so the scrambled payload starts at 6.
  EXPECT_NE(bytes(wire.begin() + 6, wire.begin() + 16), bytes(10, 0x42));      // scrambled

  // Every pad length the wrapping can draw comes back whole. The salt decides the pad,
  // so each case searches for a salt with that pad and wraps the packet by hand; a
  // packet longer than one receive window arrives over more than one read.
  std::uint32_t counter = 0;
  for (int pad = 0; pad <= OBFS_PAD_LIMIT; ++pad) {
    SCOPED_TRACE(pad);
    std::uint8_t salt[OBFS_SALT_LEN];
    // With no data the transform only reports the pad belonging to a salt, which makes the search
    // cheap. The counter runs on across pads, so each search starts with salts not tried before.
    // The copy reads from a 4-byte counter, so the salt must not be longer than that.
    do {
      ++counter;
      std::memcpy(salt, &counter, sizeof salt);
    } while (obfs_transform(&obfs, nullptr, 0, salt, obfs.max_pad) != pad);
    // The transform works in place, and payload is needed unchanged for the comparison at the end.
    bytes body = payload;
    ASSERT_EQ(obfs_transform(&obfs, body.data(), 1500, salt, obfs.max_pad), pad);
    // Hides the fixture's packet() for the rest of the loop body. The layout is salt, scrambled
    // body, then the pad, with the length put in front by framed().
    bytes packet(salt, salt + OBFS_SALT_LEN);
    packet.insert(packet.end(), body.begin(), body.end());
    packet.insert(packet.end(), static_cast<size_t>(pad), 0x5a);

    net.inject_stream(ls->sd, framed(packet));
    buffer in;
    int got = 0;
    // 0 means more bytes are needed, so a receive is queued again, at most four times; a negative
    // result stops the test.
    for (int reads = 0; reads < 4 && got == 0; ++reads) {
      link_event_prepare(ls, EVENT_READ);
      got = link_read(ls, &in, nullptr);
      ASSERT_GE(got, 0);
    }
    ASSERT_EQ(got, 1500);
    EXPECT_EQ(contents(in), payload);
  }
  link_close(ls);
}

TEST_F(link_test, inetd_takes_the_inherited_socket) {
  for (const int mode : {INETD_WAIT, INETD_NOWAIT}) {
    SCOPED_TRACE(mode);
    // Both passes share the fixture, so the log, endpoints and signal left by the first would
    // distort the counts and checks of the second.
    log.clear();
    lsa = link_endpoints{};
    signal_reset(&sr);
    const int inherited = net.socket(AF_WIN_INET, true);   // unbound: getsockname fails
    ASSERT_TRUE(net.listen(inherited, 5));
    // Queued in both modes, but only the "wait" pass takes it.
    net.queue_accept(inherited, host::fake_addr("198.51.100.7", 40000));
    link_settings s = udp_settings();
    s.proto = PROTO_TCPv4_SERVER;
    s.remote_host = nullptr;
    s.inetd = mode;
    s.inetd_socket = inherited;
    int polls = 0;
    // Captures this pass's polls by reference, so it must be replaced before the next pass opens a
    // link.
    on_poll = [&](signal_record* r) {
      if (++polls == 5) register_signal(r, SIGNAL_TERM, "test");
    };
    link_conn* ls = open_link(s);
    EXPECT_EQ(count("inetd(tcp-server): getsockname(" + std::to_string(inherited) + ") failed, using AF_INET"), 1);
    EXPECT_EQ(count("Listening for incoming TCP connection"), 0);   // inherited listeners are not listened on
    if (mode == INETD_WAIT) {
      EXPECT_EQ(sr.signal, 0);
      EXPECT_TRUE(addr_port_match(lsa.peer, v4("198.51.100.7", 40000)));
      EXPECT_FALSE(net.exists(inherited));
      EXPECT_EQ(count("TCPv4_SERVER link local: [inetd]"), 1);
    } else {
      // No accept is possible in "nowait" mode here: the wait ends only with a signal.
      EXPECT_GE(count("TCP: this OS does not provide the getpeername() function"), 1);
      EXPECT_EQ(sr.signal, SIGNAL_TERM);
      // The link keeps using the inherited socket itself, and link_close closes it in this mode as
      // well.
      EXPECT_EQ(ls->sd, inherited);
    }
    link_close(ls);
    EXPECT_EQ(net.open_sockets(), 0);
  }
}

TEST_F(link_test, current_remote_and_tos) {
  link_conn* ls = open_link(udp_settings());
  EXPECT_EQ(link_current_remote_ipv4(ls), 0xC0000201u);
  lsa.peer = v4("0.0.0.0", 0);
  // With the peer undefined, the configured remote is used instead. An IPv6 peer has no IPv4 form
  // and gives all ones.
  EXPECT_EQ(link_current_remote_ipv4(ls), 0xC0000201u);
  lsa.peer = v4("2001:db8::1", 1);
  EXPECT_EQ(link_current_remote_ipv4(ls), 0xFFFFFFFFu);
  // Put back because the write below uses the peer as its destination.
  lsa.peer = lsa.remote;

  // The start of an IPv4 header: 0x45 is version 4 with a five-word header, and the second byte,
  // 0xB8, is the TOS value expected on the socket after the write.
  buffer ip = packet({0x45, 0xB8, 0, 20});
  link_copy_tos(ls, ip);
  buffer out = packet({1});
  EXPECT_EQ(link_write(ls, &out, &lsa.peer), 1);
  EXPECT_EQ(net.opt(ls->sd, host::Net::Tos), 0xB8);
  link_close(ls);
}

}  // namespace
