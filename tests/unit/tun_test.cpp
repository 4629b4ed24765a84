// The adapter module over the fake driver and an INI registry: adapter discovery,
// opening rules, driver checks, addresses, listings and the overlapped I/O records.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/fake/fake_driver.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"
#include "windows/tun.h"

using namespace kelmar;

namespace {

// Runs the adapter code end to end against fakes, with log text, environment settings and driver
// calls captured for checking. A typical test writes INI text into the registry, sets flags on the
// fake adapters, builds an adapter with tun(), opens it with open_tun and releases it with
// adapter_close. Fatal errors surface as a thrown fatal_exit, so a test can check the logged text
// and carry on. The registry has to be installed before open_tun, which picks its adapter from it.
// Table-driven tests share one fixture, so captured lines and fake flags carry over between cases
// until they are reset.
struct fatal_exit {};

// The GUIDs differ from the first digit on, so a log needle as short as "{1111" already tells
// which adapter a message is about.
const char* const G1 = "{11111111-0000-0000-0000-000000000001}";
const char* const G2 = "{22222222-0000-0000-0000-000000000002}";
const char* const G3 = "{33333333-0000-0000-0000-000000000003}";

// The fakes live as long as one test. Calls into the adapter module reach them through the
// installed ScopedHost, so a test can change drv or sync directly and see the effect in the next
// call.
class TunTest : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeDriver drv;
  std::unique_ptr<host::Registry> reg;
  // Declared after the fakes and the registry because members are destroyed in reverse order: the
  // scope goes first, while the objects it was given pointers to still exist.
  std::unique_ptr<host::ScopedHost> scope;
  // Log text since SetUp or the last clear(). Loops over cases clear it before the step under
  // test, or a message from an earlier case could satisfy or break a later check.
  std::vector<std::string> lines;
  std::vector<std::string> env;

  void SetUp() override {
    error_reset();
    set_debug_level(4, false);
    // The callback gets the fixture back through arg, so it depends on this object being alive;
    // TearDown unhooks it for that reason.
    set_virtual_output(
        [](void* arg, msg_flags, const char* text) {
          static_cast<TunTest*>(arg)->lines.emplace_back(text);
        },
        this);
    // Throwing unwinds out of the call that failed, so nothing after the fatal error runs and the
    // test process survives. EXPECT_THROW then sees the exception.
    set_fatal_exit_hook([](int) { throw fatal_exit{}; });
    adapter_set_hooks(nullptr);
    // Installs an empty registry so that a host scope exists from the start, even for tests that
    // never describe an adapter.
    registry("");
  }
  void TearDown() override {
    set_fatal_exit_hook(nullptr);
    set_virtual_output(nullptr, nullptr);
    adapter_set_hooks(nullptr);
  }

  void registry(const std::string& text) {
    reg = host::registry_from_text(text);
    // The old scope is destroyed before the new one is built. Assigning the result of make_unique
    // directly would construct the new scope first and tear down the old one after it.
    scope.reset();
    scope = std::make_unique<host::ScopedHost>(&sys, &sync, nullptr, nullptr, &drv, reg.get());
  }
  // Two driver adapters with connection names, one adapter of another driver.
  void standard_registry() {
    // The foreign adapter sits between the two matching ones, so a listing has to skip over it
    // rather than stop at it, and still keep the order G1, G2.
    registry(host::fake_registry_adapter("0000", "vntdrv1", G1) +
             host::fake_registry_adapter("0001", "otherdrv", G3) +
             host::fake_registry_adapter("0002", "vntdrv1", G2) +
             host::fake_registry_connection(G1, "vnt-a") +
             host::fake_registry_connection(G2, "vnt-b") +
             host::fake_registry_connection(G3, "Other"));
    // The fake driver knows all three, G3 included. When G3 is refused, the cause is therefore the
    // registry's driver name and not a missing device.
    drv.add(G1);
    drv.add(G2);
    drv.add(G3);
  }

  bool logged(const std::string& needle) const {
    for (const std::string& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  // Builds an adapter that is initialised but not yet open. The public addresses are in host byte
  // order, and their default of 0 gives the conflict checks no address to complain about.
  virt_adapter* tun(const char* dev, int topology, const char* local, const char* remote,
                    bool strict = true, std::uint32_t pub_local = 0, std::uint32_t pub_remote = 0) {
    tun_init_params p;
    p.dev = dev;
    p.topology = topology;
    p.ifconfig_local = local;
    p.ifconfig_remote_netmask = remote;
    p.strict_warnings = strict;
    p.link_local_public = pub_local;
    p.link_remote_public = pub_remote;
    // The lambda captures nothing and reaches the vector through env_arg, so each setting ends up
    // in env as "name=value" in the order it was made.
    p.env = [](void* arg, const char* name, const char* value) {
      static_cast<std::vector<std::string>*>(arg)->push_back(std::string(name) + "=" + value);
    };
    p.env_arg = &env;
    virt_adapter* tt = init_tun(p);
    // The 64 is the head room that comes back as out.offset in overlapped_read_and_write; change
    // both together.
    adapter_post_init(tt, 1600, 64, adapter_opts{});
    return tt;
  }
};

TEST_F(TunTest, registry_lists_only_this_drivers_adapters_in_order) {
  standard_registry();
  EXPECT_EQ(adapter_list_read(), (std::vector<std::string>{G1, G2}));
  auto conns = adapter_connections_read();
  // Connections are not filtered by driver: G3's entry is counted too, which gives three here
  // against two adapters above.
  ASSERT_EQ(conns.size(), 3u);
}

TEST_F(TunTest, dev_node_lookup_table) {
  standard_registry();
  // Replaces the standard registry with one that lacks a connection for G2, which the lookup by
  // bare GUID needs. The devices added to drv stay as they were.
  registry(host::fake_registry_adapter("0000", "vntdrv1", G1) +
           host::fake_registry_adapter("0001", "otherdrv", G3) +
           host::fake_registry_adapter("0002", "vntdrv1", G2) +
           host::fake_registry_connection(G1, "vnt-a") +
           host::fake_registry_connection(G3, "Other"));
  auto adapters = adapter_list_read();
  auto conns = adapter_connections_read();
  struct Case { const char* name; bool found; const char* guid; const char* display; };
  const Case cases[] = {
      {"vnt-a", true, G1, "vnt-a"},
      {G1, true, G1, "vnt-a"},     // by GUID: shown by its connection name
      {G2, true, G2, G2},          // no connection key: shown by GUID
      {"Other", false, "", ""},    // a connection of another driver's adapter
      {G3, false, "", ""},
      {"nope", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string guid, display;
    EXPECT_EQ(adapter_find_by_name(adapters, conns, c.name, &guid, &display), c.found) << c.name;
    // On a miss the outputs are not examined, so the empty strings in the table are placeholders
    // and say nothing about what the lookup leaves there.
    if (c.found) {
      EXPECT_EQ(guid, c.guid) << c.name;
      EXPECT_EQ(display, c.display) << c.name;
    }
  }
}

TEST_F(TunTest, show_adapters_warnings) {
  struct Case {
    std::string ini;
    std::vector<std::string> expect;
    std::vector<std::string> absent;
  };
  // The first case lists G1 twice but links it once, so duplicate GUIDs are reported and duplicate
  // links are not. The second leaves G2 without a link. The third adds a key whose name is G1 plus
  // an "x" and a link for G2, which has no adapter; neither may count as a second link for G1 or
  // raise a warning.
  const Case cases[] = {
      {host::fake_registry_adapter("0000", "vntdrv1", G1) +
           host::fake_registry_adapter("0001", "vntdrv1", G1) +
           host::fake_registry_connection(G1, "a"),
       {"'a' " + std::string(G1), "duplicate GUIDs"},
       {"no link", "duplicate links"}},
      {host::fake_registry_adapter("0000", "vntdrv1", G1) + host::fake_registry_adapter("0001", "vntdrv1", G2) +
           host::fake_registry_connection(G1, "a"),
       {"[NULL] " + std::string(G2), "have no link from the Network Connections control panel"},
       {"duplicate"}},
      {host::fake_registry_adapter("0000", "vntdrv1", G1) + host::fake_registry_connection(G1, "a") +
           "[HKLM\\" + std::string(host::NETWORK_CONNECTIONS_KEY) + "\\" + G1 +
           "x\\Connection]\nName=b\n" + host::fake_registry_connection(G2, "c"),
       {"'a' " + std::string(G1)},
       {"WARNING"}},
  };
  for (const Case& c : cases) {
    registry(c.ini);
    lines.clear();
    adapter_list_print(M_INFO, msg_warn);
    ASSERT_FALSE(lines.empty());
    // Index 0 is the heading because lines was cleared after the registry was installed and just
    // before printing.
    EXPECT_EQ(lines[0], "Available VANTETH adapters [name, GUID]:");
    for (const std::string& e : c.expect) EXPECT_TRUE(logged(e)) << e;
    for (const std::string& e : c.absent) EXPECT_FALSE(logged(e)) << e;
  }
}

TEST_F(TunTest, registry_errors_are_fatal) {
  registry("");   // no class key at all
  // An absent class key differs from a class key without matching adapters: this one already fails
  // while reading the list, the other is reported by open_tun in open_failures_are_fatal.
  EXPECT_THROW(adapter_list_read(), fatal_exit);
  EXPECT_TRUE(logged("Error opening registry key: SYSTEM\\CurrentControlSet\\Control\\Class\\"));
}

TEST_F(TunTest, open_takes_next_adapter_when_first_is_busy) {
  standard_registry();
  // With no device node given, a busy adapter is logged and passed over. G1 comes first in the
  // registry, so the open has to move on to G2.
  drv.adapter(G1)->busy = true;
  virt_adapter* tt = tun("tap", ADAPTER_TOP_NET30, "10.3.0.1", "255.255.255.0");
  open_tun("tap", nullptr, nullptr, tt);
  EXPECT_EQ(tt->guid, G2);
  EXPECT_EQ(tt->actual_name, "vnt-b");
  EXPECT_TRUE(logged("CreateFile failed on TAP device: \\\\.\\Global\\" + std::string(G1) + ".tap"));
  EXPECT_TRUE(logged("VANTETH device [vnt-b] opened: \\\\.\\Global\\" + std::string(G2) + ".tap"));
  EXPECT_TRUE(drv.adapter(G2)->media);
  adapter_close(tt);
  EXPECT_FALSE(drv.adapter(G2)->open);
}

TEST_F(TunTest, open_failures_are_fatal) {
  struct Case { const char* dev_node; bool busy_all; bool empty; const char* text; };
  // Without a node name the search runs through the adapters and fails when none is left; with
  // "vnt-a" the failure of that one adapter is final. "Other" exists, but under another driver,
  // and gets the same answer as the unknown "nope".
  const Case cases[] = {
      {nullptr, true, false, "All Vanteth adapters on this system are currently in use."},
      {"vnt-a", true, false, "CreateFile failed on TAP device: \\\\.\\Global\\{1111"},
      {"Other", false, false, "Vanteth adapter 'Other' not found"},
      {"nope", false, false, "Vanteth adapter 'nope' not found"},
      {nullptr, false, true, "There are no Vanteth adapters on this system.  You should be able"},
  };
  for (const Case& c : cases) {
    standard_registry();
    // Keeps a class key with one foreign adapter in it. An entirely empty registry would fail
    // earlier, on opening the key, with a different message.
    if (c.empty)
      registry(host::fake_registry_adapter("0001", "otherdrv", G3) +
               host::fake_registry_connection(G3, "Other"));
    // Both flags are written on every pass, which also clears what an earlier case has set.
    drv.adapter(G1)->busy = drv.adapter(G2)->busy = c.busy_all;
    lines.clear();
    virt_adapter* tt = tun("tap", ADAPTER_TOP_NET30, "10.3.0.1", "255.255.255.0");
    EXPECT_THROW(open_tun("tap", nullptr, c.dev_node, tt), fatal_exit) << c.text;
    EXPECT_TRUE(logged(c.text)) << c.text;
    // A failed open leaves tt allocated, so the test still has to close it.
    adapter_close(tt);
  }
}

TEST_F(TunTest, driver_version_minimum) {
  struct Case { std::uint32_t major, minor; bool fails; bool ok; };
  // Minor numbers compare as numbers: 21 is above 9, though as text it would sort below. 10.0 is
  // refused, so a higher major does not pass by itself. In the last row the version is fine but
  // the query fails, and that ends in the same fatal message as an old driver.
  const Case cases[] = {{9, 8, false, false}, {9, 9, false, true}, {9, 21, false, true},
                        {10, 0, false, false}, {9, 9, true, false}};
  for (const Case& c : cases) {
    standard_registry();
    host::FakeAdapter* a = drv.adapter(G1);
    a->major = c.major;
    a->minor = c.minor;
    a->version_fails = c.fails;
    lines.clear();
    virt_adapter* tt = tun("tap", ADAPTER_TOP_NET30, "10.3.0.1", "255.255.255.0");
    if (c.ok) {
      EXPECT_NO_THROW(open_tun("tap", nullptr, nullptr, tt)) << c.major << "." << c.minor;
      EXPECT_TRUE(logged("Vanteth Driver Version " + std::to_string(c.major) + "." + std::to_string(c.minor)));
      EXPECT_TRUE(logged("Vanteth MTU=1500"));
      EXPECT_EQ(tt->post_open_mtu, 1500);
    } else {
      EXPECT_THROW(open_tun("tap", nullptr, nullptr, tt), fatal_exit) << c.major << "." << c.minor;
      EXPECT_TRUE(logged("requires a Vanteth driver that is at least version 9.9 -- If you"));
    }
    adapter_close(tt);
  }
}

TEST_F(TunTest, tun_emulation_controls) {
  standard_registry();
  virt_adapter* tt = tun("tun", ADAPTER_TOP_NET30, "10.7.0.5", "10.7.0.6");
  open_tun("tun", nullptr, "vnt-a", tt);
  // Returns the first recorded call with that code, as a pointer into drv.ioctls. It must not be
  // used once the list has been cleared.
  auto find = [&](host::u32 code) -> const host::FakeIoctl* {
    for (const auto& i : drv.ioctls)
      if (i.code == code) return &i;
    return nullptr;
  };
  const host::FakeIoctl* p2p = find(host::VANTETH_IOCTL_SET_P2P);
  ASSERT_NE(p2p, nullptr);
  // Local address first, then remote, four bytes each in network byte order.
  EXPECT_EQ(p2p->in, (std::vector<std::uint8_t>{10, 7, 0, 5, 10, 7, 0, 6}));
  const host::FakeIoctl* media = find(host::VANTETH_IOCTL_SET_MEDIA_STATUS);
  ASSERT_NE(media, nullptr);
  // The media flag is a 32-bit 1 with its low byte first, unlike the addresses, which go out in
  // network order.
  EXPECT_EQ(media->in, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  adapter_close(tt);

  // Without this, find() would still see the calls made by the first open.
  drv.ioctls.clear();
  tt = tun("tun", ADAPTER_TOP_SUBNET, "10.8.0.2", "255.255.255.0");
  open_tun("tun", nullptr, nullptr, tt);
  const host::FakeIoctl* sub = find(host::VANTETH_IOCTL_SET_TUN_SUBNET);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->in, (std::vector<std::uint8_t>{10, 8, 0, 2, 10, 8, 0, 0, 255, 255, 255, 0}));
  EXPECT_TRUE(logged("Set Vanteth TUN subnet mode network/local/netmask = 10.8.0.0/10.8.0.2/255.255.255.0 [SUCCEEDED]"));
  adapter_close(tt);
}

TEST_F(TunTest, tun_control_failures) {
  standard_registry();
  // A refused media status is just a warning and the open succeeds, whereas refused point-to-point
  // or subnet settings are fatal. The reject flags stay set for the rest of the test, so each
  // later step adds its own failure.
  drv.adapter(G1)->reject_media = true;
  virt_adapter* tt = tun("tap", ADAPTER_TOP_NET30, "10.3.0.1", "255.255.255.0");
  EXPECT_NO_THROW(open_tun("tap", nullptr, nullptr, tt));
  EXPECT_TRUE(logged("WARNING: The Vanteth driver rejected a VANTETH_IOCTL_SET_MEDIA_STATUS DeviceIoControl call."));
  adapter_close(tt);

  drv.adapter(G1)->reject_p2p = true;
  tt = tun("tun", ADAPTER_TOP_P2P, "10.7.0.5", "10.7.0.6");
  EXPECT_THROW(open_tun("tun", nullptr, nullptr, tt), fatal_exit);
  EXPECT_TRUE(logged("rejected a DeviceIoControl call to set Point-to-Point mode"));
  adapter_close(tt);

  drv.adapter(G1)->reject_subnet = true;
  tt = tun("tun", ADAPTER_TOP_SUBNET, "10.8.0.2", "255.255.255.0");
  EXPECT_THROW(open_tun("tun", nullptr, nullptr, tt), fatal_exit);
  EXPECT_TRUE(logged("10.8.0.0/10.8.0.2/255.255.255.0 [FAILED]"));
  adapter_close(tt);

  // Tun mode has nothing to configure without addresses. reject_p2p is still set at this point, so
  // the logged text is what tells this failure from the earlier one.
  tt = tun("tun", ADAPTER_TOP_NET30, nullptr, nullptr);
  EXPECT_THROW(open_tun("tun", nullptr, nullptr, tt), fatal_exit);
  EXPECT_TRUE(logged("ERROR: --dev tun also requires --ifconfig"));
  adapter_close(tt);
}

TEST_F(TunTest, null_device_opens_nothing) {
  standard_registry();
  virt_adapter* tt = tun("null", ADAPTER_TOP_NET30, nullptr, nullptr);
  open_tun("null", nullptr, nullptr, tt);
  EXPECT_EQ(tt->actual_name, "null");
  EXPECT_TRUE(drv.opened.empty());
  // The null device takes its name but gets no handle, even though usable adapters are present,
  // and closing it must still work.
  EXPECT_FALSE(adapter_defined(tt));
  adapter_close(tt);
}

TEST_F(TunTest, endpoint_rule) {
  struct Case { const char* local; const char* remote; const char* problem; };
  const Case cases[] = {
      {"10.7.0.5", "10.7.0.6", nullptr},
      {"10.7.0.6", "10.7.0.5", nullptr},
      {"10.7.0.5", "10.7.0.5", "must be different"},
      {"10.7.0.4", "10.7.0.5", "cannot use the first or last address"},
      {"10.7.0.6", "10.7.0.7", "cannot use the first or last address"},
      {"10.7.0.6", "10.7.0.9", "must exist within the same 255.255.255.252 subnet"},
  };
  for (const Case& c : cases) {
    in_addr l{}, r{};
    inet_pton(AF_INET, c.local, &l);
    inet_pton(AF_INET, c.remote, &r);
    // The check works on host byte order, since it does arithmetic on the last bits; inet_pton
    // delivers network order, hence ntohl.
    const char* p = adapter_p2p_endpoint_problem(ntohl(l.s_addr), ntohl(r.s_addr));
    if (!c.problem) {
      EXPECT_EQ(p, nullptr) << c.local << " " << c.remote;
      EXPECT_NO_THROW(adapter_check_p2p_endpoints(ntohl(l.s_addr), ntohl(r.s_addr)));
      continue;
    }
    ASSERT_NE(p, nullptr) << c.local << " " << c.remote;
    // Position 0 is required because the text is appended straight after "VPN endpoints " in the
    // fatal message checked below.
    EXPECT_EQ(std::string(p).find(c.problem), 0u) << p;
    lines.clear();
    EXPECT_THROW(adapter_check_p2p_endpoints(ntohl(l.s_addr), ntohl(r.s_addr)), fatal_exit);
    EXPECT_TRUE(logged(std::string("There is a problem in your selection of --ifconfig endpoints [local=") +
                       c.local + ", remote=" + c.remote + "].  The local and remote VPN endpoints " +
                       c.problem));
    EXPECT_TRUE(logged("Try 'kelmar --show-valid-subnets' option for more info."));
  }
}

TEST_F(TunTest, valid_subnets_text) {
  const std::string s = valid_subnets_text();
  const std::string head =
      "On Windows, point-to-point IP support (i.e. --dev tun)\n"
      "is emulated by the Vanteth driver.  The major limitation\n"
      "imposed by this approach is that the --ifconfig local and\n"
      "remote endpoints must be part of the same 255.255.255.252\n"
      "subnet.  The following list shows examples of endpoint\n"
      "pairs which satisfy this requirement.  Only the final\n"
      "component of the IP address pairs is at issue.\n"
      "\n"
      "As an example, the following option would be correct:\n"
      "    --ifconfig 10.7.0.5 10.7.0.6 (on host A)\n"
      "    --ifconfig 10.7.0.6 10.7.0.5 (on host B)\n"
      "because [5,6] is part of the below list.\n"
      "\n"
      "[  1,  2] [  5,  6] [  9, 10] [ 13, 14] [ 17, 18] \n"
      "[ 21, 22] [ 25, 26] [ 29, 30] [ 33, 34] [ 37, 38] \n";
  EXPECT_EQ(s.substr(0, head.size()), head);
  const std::string tail =
      "[221,222] [225,226] [229,230] [233,234] [237,238] \n"
      "[241,242] [245,246] [249,250] [253,254] \n";
  // Guards the subtraction that follows: sizes are unsigned, so a text shorter than tail would
  // wrap around to a huge offset.
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  // The heading has 11 + 2 = 13 lines, blank ones included. The 64 pairs at five to a row fill 12
  // rows and leave four pairs for a 13th.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 11 + 2 + 13);
  // One pair for each block of four in 256 values makes 64; the extra bracket is the "[5,6]" in
  // the explanation.
  EXPECT_EQ(std::count(s.begin(), s.end(), '['), 64 + 1);
}

TEST_F(TunTest, init_exports_addresses) {
  virt_adapter* tt = tun("tun", ADAPTER_TOP_NET30, "10.7.0.5", "10.7.0.6");
  EXPECT_EQ(env, (std::vector<std::string>{"ifconfig_local=10.7.0.5", "ifconfig_remote=10.7.0.6"}));
  EXPECT_EQ(tt->adapter_netmask, ADAPTER_P2P_NETMASK);
  // Without the first flag the pair is swapped, remote before local, which is how the other end
  // would write its own option; with it, the order is the local one. The second flag yields an
  // empty string.
  EXPECT_EQ(adapter_options_string(tt, false, false), "10.7.0.6 10.7.0.5");
  EXPECT_EQ(adapter_options_string(tt, true, false), "10.7.0.5 10.7.0.6");
  EXPECT_EQ(adapter_options_string(tt, true, true), "");
  adapter_close(tt);

  env.clear();
  tt = tun("tap0", ADAPTER_TOP_NET30, "10.3.0.1", "255.255.255.0");
  EXPECT_EQ(env, (std::vector<std::string>{"ifconfig_local=10.3.0.1", "ifconfig_netmask=255.255.255.0",
                                           "ifconfig_broadcast=10.3.0.255"}));
  EXPECT_EQ(adapter_options_string(tt, false, false), "10.3.0.0 255.255.255.0");
  adapter_close(tt);

  // Filled in by hand because tun() has no IPv6 arguments. The throw comes before an adapter is
  // returned, so there is nothing to close.
  tun_init_params p;
  p.dev = "tun";
  p.ifconfig_ipv6_local = "2001:db8::1";
  p.ifconfig_ipv6_remote = "not-an-address";
  EXPECT_THROW(init_tun(p), fatal_exit);
  EXPECT_TRUE(logged("init_tun: problem converting IPv6 ifconfig addresses 2001:db8::1 and not-an-address to binary"));
}

TEST_F(TunTest, strict_warnings) {
  struct Case {
    const char* dev; const char* local; const char* remote; std::uint32_t pub; bool strict;
    const char* text;
  };
  const Case cases[] = {
      {"tun", "10.7.0.5", "255.255.255.0", 0, true, "looks more like a netmask"},
      {"tap", "10.3.0.1", "10.3.0.2", 0, true, "--dev tap, the second argument to --ifconfig must be a netmask"},
      {"tun", "10.7.0.5", "10.7.0.6", 0x0A070006, true,
       "WARNING: --local address [10.7.0.6] conflicts with --ifconfig address pair [10.7.0.5, 10.7.0.6]."},
      {"tun", "10.7.0.5", "10.7.0.6", 0x0A070063, true, "potential conflict between --local address [10.7.0.99]"},
      {"tap", "10.3.0.1", "255.255.255.0", 0x0A030009, true,
       "conflicts with --ifconfig subnet [10.3.0.1, 255.255.255.0]"},
      {"tun", "10.7.0.5", "255.255.255.0", 0, false, nullptr},
      {"tun", "10.7.0.5", "10.7.0.6", 0x0B000001, true, nullptr},
  };
  for (const Case& c : cases) {
    lines.clear();
    virt_adapter* tt = tun(c.dev, ADAPTER_TOP_NET30, c.local, c.remote, c.strict, c.pub);
    if (c.text) {
      EXPECT_TRUE(logged(c.text)) << c.text;
      EXPECT_TRUE(logged("(silence this warning with --ifconfig-nowarn)"));
    } else {
      EXPECT_FALSE(logged("WARNING")) << c.dev << " " << c.remote;
    }
    adapter_close(tt);
  }
}

TEST_F(TunTest, overlapped_read_and_write) {
  standard_registry();
  virt_adapter* tt = tun("tap", ADAPTER_TOP_NET30, "10.3.0.1", "255.255.255.0");
  open_tun("tap", nullptr, nullptr, tt);
  buffer out{};

  // Nothing queued yet.
  EXPECT_EQ(adapter_read(tt, &out), -1);
  // Reading without a queued request is a different error from reading one that has not finished,
  // which gives ERR_IO_INCOMPLETE below.
  EXPECT_EQ(host::last_error(), host::ERR_INVALID_FUNCTION);

  // Queued read: incomplete until a frame arrives, then collected once.
  host::Handle pair[2];
  // Asking for the pair with reading enabled also queues the read. pair[0] belongs to reads and
  // pair[1] to writes.
  ASSERT_TRUE(adapter_event_pair(tt, true, pair));
  EXPECT_EQ(tt->reads.state, ADAPTER_IO_QUEUED);
  EXPECT_FALSE(sync.signalled(pair[0]));
  EXPECT_TRUE(sync.signalled(pair[1]));   // writable: no write outstanding
  EXPECT_EQ(adapter_read(tt, &out), -1);
  EXPECT_EQ(host::last_error(), host::ERR_IO_INCOMPLETE);
  // An early poll must not use up the request: it stays queued, so the frame injected next can
  // still complete it.
  EXPECT_EQ(tt->reads.state, ADAPTER_IO_QUEUED);
  drv.inject(G1, {1, 2, 3, 4, 5});
  EXPECT_TRUE(sync.signalled(pair[0]));
  ASSERT_EQ(adapter_read(tt, &out), 5);
  EXPECT_EQ(std::vector<std::uint8_t>(buf_bptr(out), buf_bptr(out) + 5),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(out.offset, 64);   // head room kept for the way out
  // Collecting the frame resets the event. If it stayed signalled, a loop waiting on it would wake
  // again with nothing to read.
  EXPECT_FALSE(sync.signalled(pair[0]));
  EXPECT_EQ(tt->reads.state, ADAPTER_IO_IDLE);

  // A frame already waiting completes at once.
  drv.inject(G1, {9, 9});
  EXPECT_EQ(adapter_queue_read(tt, 0), ADAPTER_IO_IMMEDIATE);
  // Immediate completion signals the event as well, so a waiting loop handles both kinds of
  // completion the same way.
  EXPECT_TRUE(sync.signalled(pair[0]));
  EXPECT_EQ(adapter_read(tt, &out), 2);

  // Writes are private copies.
  std::uint8_t data[3] = {7, 8, 9};
  buffer in = buf_on_memory(data, 3);
  EXPECT_EQ(adapter_write(tt, &in), 3);
  data[0] = 0;
  ASSERT_EQ(drv.adapter(G1)->written.size(), 1u);
  EXPECT_EQ(drv.adapter(G1)->written[0], (std::vector<std::uint8_t>{7, 8, 9}));

  // A queued write that fails is reported by the next write.
  drv.adapter(G1)->write_pending = true;
  // The full length is returned although the write is merely queued; success here does not mean
  // that the driver has finished with the packet.
  EXPECT_EQ(adapter_write(tt, &in), 3);
  EXPECT_FALSE(sync.signalled(pair[1]));
  drv.adapter(G1)->write_error = host::ERR_GEN_FAILURE;
  drv.complete_write(G1);
  // The event is signalled for a failed completion too. Otherwise a loop waiting to write would
  // never make the call that picks up the error.
  EXPECT_TRUE(sync.signalled(pair[1]));
  // The fake accepts writes again from here, so the -1 below can come from the earlier queued
  // write alone.
  drv.adapter(G1)->write_pending = false;
  drv.adapter(G1)->write_error = 0;
  const size_t written = drv.adapter(G1)->written.size();
  EXPECT_EQ(adapter_write(tt, &in), -1);
  EXPECT_EQ(host::last_error(), host::ERR_GEN_FAILURE);
  // ... and the packet of that call still went out: the write event keeps moving.
  EXPECT_EQ(drv.adapter(G1)->written.size(), written + 1);
  EXPECT_TRUE(sync.signalled(pair[1]));
  // The stored error is reported once. After that, calls return the length again, and the count of
  // 2 is measured from before the failing call.
  EXPECT_EQ(adapter_write(tt, &in), 3);
  EXPECT_EQ(drv.adapter(G1)->written.size(), written + 2);

  // The adapter vanishes under a queued read: error 2 for the loop's stop rule.
  adapter_queue_read(tt, 0);
  drv.stop(G1);
  EXPECT_EQ(adapter_read(tt, &out), -1);
  EXPECT_EQ(host::last_error(), host::ERR_FILE_NOT_FOUND);
  adapter_close(tt);
  // Closing releases both I/O events, even though the last read ended in an error.
  EXPECT_EQ(sync.open_events(), 0);
}

TEST_F(TunTest, drain_log_and_info) {
  standard_registry();
  // Needs no restoring, because SetUp sets the level back to 4 before the next test of this
  // fixture.
  set_debug_level(6, false);
  virt_adapter* tt = tun("tap", ADAPTER_TOP_NET30, "10.3.0.1", "255.255.255.0");
  open_tun("tap", nullptr, nullptr, tt);
  drv.adapter(G1)->log = {"one", "two"};
  adapter_drain_log(tt);
  EXPECT_TRUE(logged("Vanteth: one"));
  EXPECT_TRUE(logged("Vanteth: two"));
  arena a;
  const char* info = adapter_driver_info(tt, &a);
  ASSERT_NE(info, nullptr);
  // The text is obtained through the arena, so it is compared before arena_free.
  EXPECT_STREQ(info, "fake adapter");
  arena_free(&a);
  adapter_close(tt);
}

TEST_F(TunTest, guessed_name_for_netsh) {
  standard_registry();
  EXPECT_EQ(netsh_adapter_name("vnt-b"), "vnt-b");
  EXPECT_EQ(netsh_adapter_name(G1), "vnt-a");
  // A missing name can be guessed just when there is a single candidate; with two adapters of this
  // driver the answer is the text "NULL".
  EXPECT_EQ(netsh_adapter_name(nullptr), "NULL");   // several adapters
  EXPECT_EQ(netsh_adapter_name("Other"), "NULL");
  // One adapter remains, and the sole connection belongs to G3. The guess is now unambiguous, but
  // G1 has no connection name to show and appears by its GUID.
  registry(host::fake_registry_adapter("0000", "vntdrv1", G1) + host::fake_registry_connection(G3, "x"));
  EXPECT_EQ(netsh_adapter_name(nullptr), G1);
  EXPECT_EQ(adapter_guess_name("null", nullptr, nullptr), "null");
  EXPECT_STREQ(adapter_type_name("tun7", nullptr), "tun");
  // An explicit type wins over the one read from the start of the device name, so "tun7" can be a
  // tap device.
  EXPECT_STREQ(adapter_type_name("tun7", "tap"), "tap");
  EXPECT_STREQ(adapter_type_name("foo", nullptr), "[unknown-dev-type]");
}

}  // namespace
