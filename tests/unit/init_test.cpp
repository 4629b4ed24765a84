/*
 * Drives the tunnel instance life cycle without a real network or driver: restart pauses, signal
 * rewriting, teardown, frame sizing, profile rotation and adapter bring-up. Ctx owns a
 * tunnel_context whose sig points at a local signal_record, so a test plants a signal and reads
 * back what the code made of it. AdapterCtx adds a fake host with one adapter and captures the
 * log. Table tests build a fresh context per row, but program settings and the output callback
 * live outside it and are put back by hand.
 */
#include "tunnel/init.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "datachannel/static_key.h"
#include "host/fake/fake_driver.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"

namespace kelmar {
namespace {

// Cannot be copied or moved, because of the unique_ptr member and the declared destructor, so
// c->sig keeps pointing at this object's own sr.
struct Ctx {
  std::unique_ptr<tunnel_context> c = std::make_unique<tunnel_context>();
  signal_record sr;
  Ctx() {
    option_set_init(&c->options, true);
    c->sig = &sr;
  }
  ~Ctx() {
    c->c1 = carried_state{};
    option_set_uninit(&c->options);
  }
  option_set& o() { return c->options; }
};

// With a retry setting of 5, plain UDP pauses 2 seconds, a TCP server 1, and a TCP client or UDP
// through a SOCKS proxy the full 5. A positive override acts as a floor: 20 lifts 2 to 20, while 3
// leaves the TCP client at 5. Reading the pause also consumes the override.
TEST(Init, restart_pause_by_protocol_mode_and_override) {
  struct Case {
    int proto;
    bool proxy;
    int auth_retry;
    int override_;
    int want;
  } cases[] = {
      {PROTO_UDPv4, false, 0, 0, 2},        {PROTO_UDPv4, true, 0, 0, 5},
      {PROTO_TCPv4_SERVER, false, 0, 0, 1}, {PROTO_TCPv4_CLIENT, false, 0, 0, 5},
      {PROTO_UDPv6, false, 0, 0, 2},        {PROTO_UDPv4, false, 2, 0, 10},
      {PROTO_UDPv4, false, 0, 20, 20},      {PROTO_TCPv4_CLIENT, false, 0, 3, 5},
      {PROTO_UDPv4, false, 0, -1, 0},
  };
  for (const Case& k : cases) {
    Ctx x;
    x.o().ce.proto = k.proto;
    x.o().ce.connect_retry_seconds = 5;
    if (k.proxy) x.o().ce.socks_proxy_server = "192.0.2.9";
    // This setting is program-wide, so it is reset at the end of the row; an ASSERT in between
    // could return before that reset.
    options_program_settings().auth_retry = k.auth_retry;
    x.c->restart_sleep_override = k.override_;
    EXPECT_EQ(restart_pause_seconds(x.c.get()), k.want) << k.proto << " " << k.override_;
    EXPECT_EQ(x.c->restart_sleep_override, 0);
    options_program_settings().auth_retry = 0;
  }
}

// Passing -1 leaves the recorded signal in place, and the flags then decide whether a USR1 becomes
// a HUP: CC_HARD_USR1_TO_HUP needs sr.hard, CC_USR1_TO_HUP turns a soft one too.
TEST(Init, finish_context_turns_usr1_into_hup_by_flags) {
  struct Case {
    bool hard;
    unsigned flags;
    int want;
  } cases[] = {{true, CC_HARD_USR1_TO_HUP, SIGNAL_HUP}, {false, CC_HARD_USR1_TO_HUP, SIGNAL_USR1},
               {false, CC_USR1_TO_HUP, SIGNAL_HUP},     {true, 0, SIGNAL_USR1}};
  for (const Case& k : cases) {
    Ctx x;
    x.sr.signal = SIGNAL_USR1;
    x.sr.hard = k.hard;
    finish_context(x.c.get(), -1, k.flags | CC_NO_CLOSE);
    EXPECT_EQ(x.sr.signal, k.want) << k.hard << " " << k.flags;
  }
  Ctx x;
  x.sr.signal = SIGNAL_USR1;
  finish_context(x.c.get(), SIGNAL_TERM, CC_USR1_TO_HUP | CC_NO_CLOSE);
  EXPECT_EQ(x.sr.signal, SIGNAL_TERM);

  // Freeing the arenas includes the options' own copy.
  Ctx y;
  option_set copy;
  option_set_init(&copy, true);
  // Ctx already initialised this set, so it is released before the copy overwrites it. ~Ctx later
  // calls option_set_uninit once more, so that call has to accept a set whose arena is already
  // gone.
  option_set_uninit(&y.o());
  option_set_copy(&y.o(), copy);
  option_set_uninit(&copy);
  ASSERT_TRUE(y.o().owns_arena);
  finish_context(y.c.get(), SIGNAL_TERM, CC_FREE_ARENA | CC_NO_CLOSE);
  EXPECT_FALSE(y.o().owns_arena);
}

// What a soft restart keeps: the key schedule with --persist-key, the endpoints with
// --persist-remote-ip / --persist-local-ip; any other signal keeps nothing.
TEST(Init, teardown_keeps_only_what_persist_options_name) {
  const std::string key = "/tmp/kelmar-init-test-" + std::to_string(::getpid()) + ".key";
  (void)key_file_write(2, key.c_str());
  struct Case {
    int sig;
    bool persist_key, persist_remote, persist_local;
  } cases[] = {{SIGNAL_USR1, true, true, true}, {SIGNAL_USR1, false, false, false},
               {SIGNAL_HUP, true, true, true},  {SIGNAL_TERM, true, true, true},
               {SIGNAL_USR1, true, false, true}};
  for (const Case& k : cases) {
    Ctx x;
    x.o().shared_secret_file = key.c_str();
    x.o().persist_key = k.persist_key;
    x.o().persist_remote_ip = k.persist_remote;
    x.o().persist_local_ip = k.persist_local;
    init_carried_state(x.c.get());
    do_init_crypto(x.c.get(), 0);
    do_init_frame(x.c.get());
    do_init_buffers(x.c.get());
    // No link is opened here, so the endpoints are planted by hand. remote and peer follow
    // persist_remote_ip together, while local follows persist_local_ip alone.
    x.c->c1.lsa.local = addr_from_ipv4(0x0A000001, 1194);
    x.c->c1.lsa.remote = x.c->c1.lsa.peer = addr_from_ipv4(0x0A000002, 1194);
    x.sr.signal = k.sig;
    teardown_instance(x.c.get());
    const bool soft = k.sig == SIGNAL_USR1;
    EXPECT_EQ(key_context_pair_defined(x.c->c1.static_key), soft && k.persist_key) << k.sig;
    EXPECT_EQ(addr_defined(x.c->c1.lsa.remote), soft && k.persist_remote) << k.sig;
    EXPECT_EQ(addr_defined(x.c->c1.lsa.peer), soft && k.persist_remote) << k.sig;
    EXPECT_EQ(addr_defined(x.c->c1.lsa.local), soft && k.persist_local) << k.sig;
    EXPECT_EQ(x.c->c2.buffers, nullptr);
    if (soft && k.persist_key) {
      // The next instance reuses the kept pair and can still protect packets.
      x.c->c2 = instance_state{};
      do_init_crypto(x.c.get(), 0);
      EXPECT_TRUE(key_context_pair_defined(x.c->c1.static_key));
      EXPECT_NE(x.c->c1.spec.cipher, nullptr);
      // A hard signal makes this teardown release the kept pair before ~Ctx overwrites c1.
      x.sr.signal = SIGNAL_TERM;
      teardown_instance(x.c.get());
    }
  }
  std::remove(key.c_str());
}

TEST(Init, frame_defaults_to_a_1500_byte_adapter_mtu) {
  struct Case {
    const char* dev;
    int proto;
    int tun_extra;
  } cases[] = {{"tun", PROTO_UDPv4, 0}, {"tun", PROTO_TCPv4_CLIENT, 0}, {"tap", PROTO_UDPv4, 32}};
  // Filled by the first row and read by the TCP row, so UDP over tun has to come first in the
  // table. The tap row does not overwrite it, since its tun_extra is 32.
  int udp_hdr_extra = -1;
  for (const Case& k : cases) {
    Ctx x;
    x.o().dev = k.dev;
    x.o().ce.proto = k.proto;
    do_init_frame(x.c.get());
    const frame_layout& f = x.c->c2.frame;
    EXPECT_EQ(frame_tun_mtu(f), 1500) << k.dev << " " << k.proto;
    EXPECT_EQ(f.tun_extra, k.tun_extra);
    if (k.proto == PROTO_UDPv4 && !k.tun_extra) udp_hdr_extra = f.hdr_extra;
    if (k.proto == PROTO_TCPv4_CLIENT) {
      EXPECT_EQ(f.hdr_extra, udp_hdr_extra + 2);
    }
  }
}

TEST(Init, connection_profiles_skip_disabled_and_hold_the_current_one) {
  Ctx x;
  connection_profile p[3];
  p[0].remote = "a.example";
  p[1].remote = "b.example";
  p[1].profile_flags = PROFILE_DISABLED;
  p[2].remote = "c.example";
  connection_profile_list l;
  l.len = 3;
  for (int i = 0; i < 3; ++i) l.array[i] = &p[i];
  x.o().profile_list = &l;
  init_carried_state(x.c.get());
  const char* seen[4];
  for (const char*& s : seen) {
    next_connection_profile(x.c.get());
    s = x.o().ce.remote;
  }
  EXPECT_STREQ(seen[0], "a.example");
  EXPECT_STREQ(seen[1], "c.example");
  EXPECT_STREQ(seen[2], "a.example");
  EXPECT_STREQ(seen[3], "c.example");
  // The first call lands on entry 0 instead of stepping past it, and the walk a, c, a, c wraps
  // once, from c back to a.
  EXPECT_EQ(l.n_cycles, 1);
  l.no_advance = true;
  next_connection_profile(x.c.get());
  EXPECT_STREQ(x.o().ce.remote, "c.example");
  EXPECT_FALSE(l.no_advance);
  // p and l are declared after x and so destroyed before it; ~Ctx must not find a pointer to them.
  x.o().profile_list = nullptr;
}


TEST(Init, frame_warnings_in_order_and_only_when_their_options_meet) {
  struct Case {
    int fragment, mssfix, tun_mtu;
    bool mtu_test;
    std::vector<std::string> want;   // prefixes, in order
  } cases[] = {
      {1300, 0, 1400, true, {"WARNING: using --fragment and --mtu-test", "WARNING: normally if you use"}},
      {0, 1300, 1500, true, {}},
      {0, 1300, 1400, false, {"WARNING: normally if you use --mssfix and/or --fragment, you should also set --tun-mtu 1500 (currently it is 1400)"}},
  };
  for (const Case& k : cases) {
    Ctx x;
    std::vector<std::string> lines;
    set_virtual_output([](void* arg, msg_flags, const char* text) { static_cast<std::vector<std::string>*>(arg)->emplace_back(text); },
                       &lines);
    x.o().ce.fragment = k.fragment;
    x.o().ce.mssfix = k.mssfix;
    x.o().ce.tun_mtu = k.tun_mtu;
    x.o().ce.tun_mtu_defined = true;
    x.o().mtu_test = k.mtu_test;
    do_init_frame(x.c.get());
    // Uninstalled before the ASSERT below, which can return early and would otherwise leave the
    // callback pointing at a destroyed vector.
    set_virtual_output(nullptr, nullptr);
    std::vector<std::string> got;
    for (const std::string& l : lines)
      if (l.find("WARNING") != std::string::npos) got.push_back(l);
    ASSERT_EQ(got.size(), k.want.size()) << k.fragment << " " << k.mssfix;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(k.want[i]), std::string::npos) << got[i];
  }
}

// An instance over the fake driver with one adapter, its log lines captured.
struct AdapterCtx : Ctx {
  // Declaration order matters: sync takes the address of sys, and scope, declared after the fakes
  // it refers to, is destroyed before them.
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeDriver drv;
  std::unique_ptr<host::Registry> reg;
  std::unique_ptr<host::ScopedHost> scope;
  std::vector<std::string> lines;

  AdapterCtx() {
    const char* guid = "{11111111-0000-0000-0000-000000000001}";
    reg = host::registry_from_text(host::fake_registry_adapter("0000", "vntdrv1", guid) +
                                   host::fake_registry_connection(guid, "vnt-a"));
    drv.add(guid);
    scope = std::make_unique<host::ScopedHost>(&sys, &sync, nullptr, nullptr, &drv, reg.get());
    error_reset();
    set_debug_level(4, false);
    set_virtual_output(
        [](void* arg, msg_flags, const char* text) { static_cast<AdapterCtx*>(arg)->lines.emplace_back(text); },
        this);
    o().dev = "tap";
    init_carried_state(c.get());
  }
  ~AdapterCtx() {
    // Runs before the members and ~Ctx go, so the adapter is closed while the fake host is still
    // installed. The output callback is removed last because closing logs into lines.
    sr.signal = SIGNAL_TERM;
    do_close_tun(c.get(), true);
    uninit_carried_state(c.get());
    set_virtual_output(nullptr, nullptr);
  }
  // A fresh instance as far as the bring-up is concerned.
  void new_instance(std::uint8_t digest) {
    // c2 is replaced while c1, with the digest saved by the previous bring-up, stays. Clearing
    // lines makes count() cover this instance alone.
    c->c2 = instance_state{};
    do_init_frame(c.get());
    c->c2.pulled_options_digest.digest[0] = digest;
    lines.clear();
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Equal digests (1, 1) keep the adapter, so the driver has seen one opening; 1 then 2 closes and
// reopens it, making two. An undefined digest does not count as a match, even against another
// undefined one.
TEST(Init, bring_up_reopens_a_kept_adapter_only_when_the_pulled_options_changed) {
  struct Case {
    std::uint8_t saved, current;   // 0: digest not defined
    bool reopen;
  } cases[] = {{1, 1, false}, {1, 2, true}, {1, 0, true}, {0, 0, true}};
  for (const Case& k : cases) {
    AdapterCtx x;
    x.o().pull = true;
    x.new_instance(k.saved);
    do_up(x.c.get(), true, 0);
    ASSERT_TRUE(x.c->c2.did_open_tun);
    ASSERT_EQ(x.drv.opened.size(), 1u);
    EXPECT_EQ(x.count("Initialization Sequence Completed"), 1);

    // A soft restart kept the adapter; the next pull brings options with this digest.
    x.new_instance(k.current);
    do_up(x.c.get(), true, 0);
    do_up(x.c.get(), true, 0);   // runs once per instance
    // Widened to int because a uint8_t would be streamed as a character.
    const int saved = k.saved;
    const int current = k.current;
    EXPECT_EQ(x.c->c2.did_open_tun, k.reopen) << saved << "/" << current;
    EXPECT_EQ(x.drv.opened.size(), k.reopen ? 2u : 1u) << saved << "/" << current;
    EXPECT_EQ(x.count("Closing TUN/TAP interface"), k.reopen ? 1 : 0);
    // Expected in the reopening rows too, so this line alone does not mean the adapter stayed
    // open.
    EXPECT_EQ(x.count("Preserving previous TUN/TAP instance"), 1);
    EXPECT_EQ(x.count("Initialization Sequence Completed"), 1);
    if (k.reopen) {
      EXPECT_EQ(x.c->c1.pulled_options_digest_save.digest[0], k.current);
    }
  }
}

}  // namespace
}  // namespace kelmar
