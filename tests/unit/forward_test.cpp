/*
 * Runs tunnel packets through the forwarding code in memory, without sockets. A packet placed in
 * one side's c2.buf is encrypted into to_link, copied into the other side's c2.buf by deliver, and
 * processed there until it reaches to_tun. Tests judge the outcome by those buffers, the
 * authenticated byte counter, the pending OCC operation and the signal record. Timer tests put a
 * fake host under the clock and advance it by hand, so time-outs of several seconds fire without
 * sleeping.
 */
#include "tunnel/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/ssl.h"
#include "control/ssl_verify.h"
#include "tunnel/init.h"
#include "datachannel/mss.h"
#include "datachannel/static_key.h"
#include "host/fake/fake_system.h"

namespace kelmar {
namespace {

// Both sides store this as their remote address and deliver stamps it on each packet as the
// source, so packets appear to come from the expected peer.
const net_addr kPeer = addr_from_ipv4(0xC6120202, 1194);

// Writes the key file on the first call and returns the same path afterwards, so encrypting sides
// share one key and can read each other's packets. The string is static and unchanged from then
// on, which keeps the c_str() pointer stored in the options valid.
const std::string& key_file() {
  static std::string path;
  if (path.empty()) {
    path = "/tmp/kelmar-forward-test-" + std::to_string(::getpid()) + ".key";
    (void)key_file_write(2, path.c_str());
  }
  return path;
}

// One side of a tunnel without sockets: packets are handed over by the test.
struct Side {
  std::unique_ptr<tunnel_context> c = std::make_unique<tunnel_context>();
  signal_record sr;
  link_info info;
  virt_adapter open_adapter;   // stands for an open adapter; no I/O reaches it

  // Options come first, then crypto and compression, then the frame and its buffers. set_packet
  // depends on the last two: it takes storage from c2.buffers and lays the packet out by c2.frame.
  explicit Side(int proto = PROTO_UDPv4, unsigned lzo = 0, bool crypto = true, const char* dev = "tun") {
    option_set_init(&c->options, true);
    c->sig = &sr;
    c->options.dev = dev;
    c->options.ce.proto = proto;
    c->options.lzo = lzo;
    if (crypto) c->options.shared_secret_file = key_file().c_str();
    // -1 means no OCC message is pending; forward_send_pending_occ puts it back after sending.
    c->c2.occ_op = -1;
    if (crypto) {
      do_init_crypto(c.get(), 0);
    }
    if (lzo & LZO_SELECTED) lzo_compress_init(&c->c2.lzo, lzo);
    do_init_frame(c.get());
    do_init_buffers(c.get());
    if (c->options.ce.mssfix) frame_set_mtu_now(&c->c2.frame, c->options.ce.mssfix, SET_MTU_UPPER_BOUND);
    c->c1.lsa.remote = c->c1.lsa.peer = kPeer;
    info.lsa = &c->c1.lsa;
    info.proto = proto;
    c->c2.link_socket_info = &info;
    open_adapter.hand.id = 1;
    open_adapter.type = adapter_dev_type(dev, nullptr);
    c->c1.tuntap = &open_adapter;
  }
  // The body runs before the members are destroyed, so teardown_instance can still follow the
  // context's pointers to sr and info. The adapter pointer is cleared first because open_adapter
  // belongs to Side, not to the context.
  ~Side() {
    c->c1.tuntap = nullptr;
    teardown_instance(c.get());
    option_set_uninit(&c->options);
  }

  // The current packet: a frame buffer holding `data`, as an adapter read leaves it.
  void set_packet(const std::vector<std::uint8_t>& data) {
    c->c2.buf = c->c2.buffers->aux;
    // A failing ASSERT returns from set_packet alone; the calling test records the failure and
    // carries on.
    ASSERT_TRUE(frame_buf_init(&c->c2.buf, c->c2.frame, 0));
    ASSERT_TRUE(buf_write(&c->c2.buf, data.data(), static_cast<int>(data.size())));
  }
};

// Hands A's to-link packet to B as a link read from A's address.
void deliver(Side& from, Side& to, std::vector<std::uint8_t>* wire = nullptr) {
  // One receive buffer serves all calls and outlives each of them, because the receiver's c2.buf
  // is set from it. Every call starts again at offset 512, so it overwrites the packet delivered
  // before.
  static buffer rx = alloc_buf(65536);
  const buffer& out = from.c->c2.to_link;
  rx.offset = 512;
  rx.len = 0;
  ASSERT_TRUE(buf_copy(&rx, out));
  if (wire) {
    *wire = std::vector<std::uint8_t>(buf_bptr(rx), buf_bptr(rx) + buf_len(rx));
    rx.len = 0;
    ASSERT_TRUE(buf_write(&rx, wire->data(), static_cast<int>(wire->size())));
  }
  to.c->c2.buf = rx;
  to.c->c2.from = kPeer;
  forward_process_incoming_link(to.c.get());
}

std::vector<std::uint8_t> bytes_of(const buffer& b) {
  return std::vector<std::uint8_t>(buf_bptr(b), buf_bptr(b) + buf_len(b));
}

std::vector<std::uint8_t> payload(int n, bool compressible) {
  std::vector<std::uint8_t> v(static_cast<size_t>(n));
  // Compressible data holds runs of 64 equal bytes: 1400 bytes give the values 0 to 21. Otherwise
  // each byte is random, which leaves a compressor little to gain.
  for (int i = 0; i < n; ++i) v[i] = compressible ? static_cast<std::uint8_t>(i / 64) : static_cast<std::uint8_t>(random_nonnegative());
  return v;
}

// Each case keeps its two sides for all ten packets (five sizes, two kinds of data), so
// consecutive packets of one session are covered as well as single ones.
TEST(Forward, packets_cross_unchanged_through_every_stage) {
  struct Case {
    int proto;
    unsigned lzo;
  } cases[] = {{PROTO_UDPv4, 0}, {PROTO_UDPv4, LZO_SELECTED | LZO_ON}, {PROTO_TCPv4_CLIENT, LZO_SELECTED | LZO_ON}};
  for (const Case& k : cases) {
    Side a(k.proto, k.lzo), b(k.proto, k.lzo);
    const int max = frame_max_tun_rw(a.c->c2.frame);
    for (int n : {1, 99, 100, 1400, max - 1}) {
      for (bool compressible : {false, true}) {
        const auto data = payload(n, compressible);
        a.set_packet(data);
        forward_encrypt_and_queue(a.c.get(), true);
        ASSERT_GT(buf_len(a.c->c2.to_link), 0);
        EXPECT_LE(buf_len(a.c->c2.to_link), a.c->c2.frame.link_mtu) << n;
        // The counter accumulates over the loop, so only its increase is compared. It must grow by
        // the length handed to the adapter: 1400 for a 1400-byte packet, even if compression made
        // the packet on the link shorter.
        const auto before = b.c->c2.link_read_bytes_auth;
        deliver(a, b);
        EXPECT_EQ(bytes_of(b.c->c2.to_tun), data) << "proto " << k.proto << " lzo " << k.lzo << " n " << n;
        EXPECT_EQ(b.c->c2.link_read_bytes_auth - before, static_cast<std::uint64_t>(buf_len(b.c->c2.to_tun)));
      }
    }
    EXPECT_EQ(b.sr.signal, 0);
    EXPECT_TRUE(b.info.established);
  }
}

// A packet that fails authentication must leave no trace in the byte counter or the established
// flag. The link type decides the rest: a datagram link carries on, a stream link is restarted.
TEST(Forward, tampered_packet_is_dropped_and_restarts_only_a_stream_link) {
  for (int proto : {PROTO_UDPv4, PROTO_TCPv4_SERVER}) {
    Side a(proto), b(proto);
    a.set_packet(payload(200, false));
    forward_encrypt_and_queue(a.c.get(), true);
    std::vector<std::uint8_t> wire;
    buffer& tl = a.c->c2.to_link;
    // XOR with 1 changes the byte whatever its value, so the packet is sure to differ from the one
    // that was authenticated.
    buf_bptr(tl)[buf_len(tl) - 1] ^= 0x01;
    deliver(a, b, &wire);
    EXPECT_EQ(buf_len(b.c->c2.to_tun), 0);
    EXPECT_EQ(b.c->c2.link_read_bytes_auth, 0u);
    EXPECT_FALSE(b.info.established);
    if (proto == PROTO_UDPv4) {
      EXPECT_EQ(b.sr.signal, 0);
    } else {
      EXPECT_EQ(b.sr.signal, SIGNAL_USR1);
      EXPECT_STREQ(b.sr.text, "decryption-error");
    }
  }
}

// A ping is recognized by its whole content, length included: 16 matching bytes are swallowed,
// while the same bytes plus a zero reach the adapter. The swallowed ping still adds its 16 bytes
// to the authenticated counter.
TEST(Forward, ping_is_consumed_but_ping_plus_one_byte_is_data) {
  Side a, b;
  forward_send_ping(a.c.get());
  EXPECT_EQ(buf_len(a.c->c2.buf), 0);   // not activity
  deliver(a, b);
  EXPECT_EQ(buf_len(b.c->c2.to_tun), 0);
  EXPECT_EQ(b.c->c2.link_read_bytes_auth, 16u);

  std::vector<std::uint8_t> longer(ping_string, ping_string + 16);
  longer.push_back(0);
  a.set_packet(longer);
  forward_encrypt_and_queue(a.c.get(), true);
  deliver(a, b);
  EXPECT_EQ(bytes_of(b.c->c2.to_tun), longer);
}

// Each message is queued by hand in occ_op, sent by one side and consumed by the other, so it must
// not show up in to_tun. What it leaves behind is a pending reply or a signal.
TEST(Forward, option_consistency_messages_set_the_reply_or_the_signal) {
  struct Case {
    int sent;
    int size;              // load request size
    int want_pending;
    int want_signal;
  } cases[] = {
      {OCC_REQUEST, 0, -1, 0},   // no local options string: the reply stays unsent
      {OCC_MTU_REQUEST, 0, OCC_MTU_REPLY, 0},
      {OCC_MTU_LOAD_REQUEST, 1000, OCC_MTU_LOAD, 0},
      {OCC_EXIT, 0, -1, SIGNAL_TERM},
  };
  for (const Case& k : cases) {
    Side a, b;
    a.c->c2.occ_op = k.sent;
    a.c->c2.occ_mtu_load_size = k.size;
    forward_send_pending_occ(a.c.get());
    EXPECT_EQ(a.c->c2.occ_op, -1);
    deliver(a, b);
    EXPECT_EQ(buf_len(b.c->c2.to_tun), 0) << k.sent;
    EXPECT_EQ(b.sr.signal, k.want_signal) << k.sent;
    if (k.want_signal) {
      EXPECT_STREQ(b.sr.text, "remote-exit");
    }
    if (k.sent == OCC_REQUEST) {
      // The request asks for a reply; without a local string nothing goes out.
      EXPECT_EQ(b.c->c2.occ_op, OCC_REPLY);
      forward_send_pending_occ(b.c.get());
      EXPECT_EQ(buf_len(b.c->c2.to_link), 0);
      continue;
    }
    EXPECT_EQ(b.c->c2.occ_op, k.want_pending) << k.sent;
    if (k.sent == OCC_MTU_LOAD_REQUEST) {
      EXPECT_EQ(b.c->c2.occ_mtu_load_size, k.size);
      // The load carries min(size, link MTU) less the frame's extra bytes in total.
      forward_send_pending_occ(b.c.get());
      const auto before = a.c->c2.link_read_bytes_auth;
      // The load travels back from b to a, so a's counter shows its size. A request for 1000 on a
      // link MTU of at least 1000 must count 1000 - hdr_extra bytes.
      deliver(b, a);
      EXPECT_EQ(a.c->c2.link_read_bytes_auth - before,
                static_cast<std::uint64_t>(std::min(k.size, b.c->c2.frame.link_mtu) - b.c->c2.frame.hdr_extra));
    }
  }
}

// The packet has 18 bytes: 16 of magic, the opcode and half of the size field. It must be consumed
// without queueing a reply. forward_receive_occ is called directly, so no crypto is needed.
TEST(Forward, occ_with_short_payload_is_ignored) {
  Side s(PROTO_UDPv4, 0, false);
  std::vector<std::uint8_t> pkt(occ_magic, occ_magic + 16);
  pkt.push_back(OCC_MTU_LOAD_REQUEST);
  pkt.push_back(0x05);   // one byte of a two-byte size
  s.set_packet(pkt);
  forward_receive_occ(s.c.get());
  EXPECT_EQ(s.c->c2.occ_op, -1);
  EXPECT_EQ(buf_len(s.c->c2.buf), 0);
}

// The base flags hold with both buffers empty; each non-empty buffer then adds its own write flag
// without disturbing the others.
TEST(Forward, wait_flags_follow_the_pending_buffers) {
  Side s(PROTO_UDPv4, 0, false);
  EXPECT_EQ(forward_p2p_wait_flags(s.c.get()), 0x27Cu);
  s.set_packet(payload(10, true));
  s.c->c2.to_link = s.c->c2.buf;
  EXPECT_EQ(forward_p2p_wait_flags(s.c.get()), 0x27Cu | want_to_link);
  s.c->c2.to_tun = s.c->c2.buf;
  EXPECT_EQ(forward_p2p_wait_flags(s.c.get()), 0x27Cu | want_to_link | want_to_adapter);
}

// An IPv4 TCP SYN with one MSS option, optionally behind an Ethernet header.
std::vector<std::uint8_t> syn_with_mss(int mss, bool ethernet) {
  // 44 bytes are a 20-byte IPv4 header, a 20-byte basic TCP header and 4 bytes of option. The
  // checksums stay zero.
  std::vector<std::uint8_t> p(44, 0);
  p[0] = 0x45;
  p[3] = 44;
  p[8] = 64;
  p[9] = 6;
  // The high four bits give the header length in 32-bit words: 6 x 4 = 24 bytes, which makes room
  // for the option at offset 40.
  p[20 + 12] = 6 << 4;   // 24-byte TCP header
  p[20 + 13] = 0x02;     // SYN
  p[40] = 2;
  p[41] = 4;
  // Network byte order: 1460 is 0x05B4, stored as 0x05 and then 0xB4.
  p[42] = static_cast<std::uint8_t>(mss >> 8);
  p[43] = static_cast<std::uint8_t>(mss);
  if (ethernet) {
    std::vector<std::uint8_t> eth(14, 0);
    eth[12] = 0x08;
    p.insert(p.begin(), eth.begin(), eth.end());
  }
  return p;
}

// The flag must match the one given to syn_with_mss, or the offsets are 14 bytes off.
int mss_of(const buffer& b, bool ethernet) {
  const std::uint8_t* p = buf_bptr(b) + (ethernet ? 14 : 0);
  return (p[42] << 8) | p[43];
}

TEST(Forward, mss_is_clamped_only_with_mssfix_and_behind_ethernet_on_tap) {
  struct Case {
    const char* dev;
    int mssfix;
    bool clamp;
  } cases[] = {{"tun", 1450, true}, {"tap", 1450, true}, {"tun", 0, false}};
  for (const Case& k : cases) {
    Side s(PROTO_UDPv4, 0, true, k.dev);
    // Set after Side has built its frame, so the frame limits still come from the default options
    // and this value is left to switch the clamping on or off.
    s.c->options.ce.mssfix = k.mssfix;
    const bool eth = std::strcmp(k.dev, "tap") == 0;
    s.set_packet(syn_with_mss(1460, eth));
    forward_process_ip_header(s.c.get(), PIP_MSSFIX, &s.c->c2.buf);
    const int want = k.clamp ? mss_max_for_frame(s.c->c2.frame) : 1460;
    // Guards the test itself: if the frame allowed 1460 or more, a clamped packet could not be
    // told from an untouched one.
    EXPECT_LT(mss_max_for_frame(s.c->c2.frame), 1460);
    EXPECT_EQ(mss_of(s.c->c2.buf, eth), want) << k.dev << " " << k.mssfix;
  }
}

class ForwardTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    time_reset();
    update_time();
  }
  void TearDown() override { time_reset(); }
  // Moving the fake clock is not enough; update_time has to follow so that the timers work with
  // the new time.
  void advance(int seconds) {
    sys.advance_ms(seconds * 1000LL);
    update_time();
  }
  // Declared before scoped, which points to it, so it is constructed first and destroyed last.
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
};

TEST_F(ForwardTimers, idle_instance_waits_a_week) {
  Side s(PROTO_UDPv4, 0, false);
  forward_init_timers(s.c.get(), true);
  forward_timer_service(s.c.get());
  EXPECT_EQ(s.c->c2.timeval.sec, BIG_TIMEOUT);
  EXPECT_EQ(s.sr.signal, 0);
}

// Each time-out is 10 seconds. The service call at 9 seconds must stay quiet and the one at 11
// must raise the signal. For the ping time-out, action 1 exits and action 2 restarts.
TEST_F(ForwardTimers, timeouts_raise_their_signals) {
  struct Case {
    int inactive, ping_rec, action;
    int signal;
    const char* text;
  } cases[] = {{10, 0, 0, SIGNAL_TERM, "inactive"},
               {0, 10, 2, SIGNAL_USR1, "ping-restart"},
               {0, 10, 1, SIGNAL_TERM, "ping-exit"}};
  for (const Case& k : cases) {
    Side s(PROTO_UDPv4, 0, false);
    s.c->options.inactivity_timeout = k.inactive;
    s.c->options.ping_rec_timeout = k.ping_rec;
    s.c->options.ping_rec_timeout_action = k.action;
    forward_init_timers(s.c.get(), true);
    forward_timer_service(s.c.get());
    // The first service call must also shorten the wait, or the event loop would sleep past the
    // deadline.
    EXPECT_LE(s.c->c2.timeval.sec, 10);
    advance(9);
    forward_timer_service(s.c.get());
    EXPECT_EQ(s.sr.signal, 0) << k.text;
    advance(2);
    forward_timer_service(s.c.get());
    EXPECT_EQ(s.sr.signal, k.signal) << k.text;
    EXPECT_STREQ(s.sr.text, k.text);
  }
}

void capture_fn(void* arg, msg_flags, const char* text) {
  static_cast<std::vector<std::string>*>(arg)->emplace_back(text);
}

// With TLS the time-out line names the peer by its certificate's common name.
TEST_F(ForwardTimers, ping_timeout_names_the_tls_peer) {
  struct Case {
    bool tls;
    const char* cn;
    int action;
    const char* line;
  } cases[] = {{false, "", 2, "Inactivity timeout (--ping-restart), restarting"},
               {false, "", 1, "Inactivity timeout (--ping-exit), exiting"},
               {true, "server", 2, "[server] Inactivity timeout (--ping-restart), restarting"},
               {true, "server", 1, "[server] Inactivity timeout (--ping-exit), exiting"},
               {true, "", 2, "[UNDEF] Inactivity timeout (--ping-restart), restarting"}};
  std::vector<std::string> log;
  set_virtual_output(capture_fn, &log);
  for (const Case& k : cases) {
    Side s(PROTO_UDPv4, 0, false);
    if (k.tls) {
      s.c->c2.tls_multi = tls_peer_new(tls_settings{});
      set_session_common_name(&s.c->c2.tls_multi->session[TM_ACTIVE]->verify, k.cn);
    }
    s.c->options.ping_rec_timeout_action = k.action;
    // Drops whatever was logged while the side was set up, so the line found below comes from
    // forward_ping_timeout.
    log.clear();
    forward_ping_timeout(s.c.get());
    EXPECT_NE(std::find(log.begin(), log.end(), k.line), log.end()) << k.line << " / " << (log.empty() ? "" : log[0]);
  }
  // The callback holds a pointer to the local log, so it must be removed before log goes out of
  // scope.
  set_virtual_output(nullptr, nullptr);
}

// The calls at 8 and 16 seconds bring the count to 1200 and restart the 10-second timer; without
// them it would fire at 12. The last restart sets the deadline to 26, so the step from 20 to 31
// passes it.
TEST_F(ForwardTimers, activity_keeps_inactive_from_firing) {
  Side s(PROTO_UDPv4, 0, false);
  s.c->options.inactivity_timeout = 10;
  s.c->options.inactivity_min_bytes = 1000;
  forward_init_timers(s.c.get(), true);
  for (int i = 0; i < 5; ++i) {
    advance(4);
    forward_register_activity(s.c.get(), 600);   // every second call crosses 1000 bytes
    forward_timer_service(s.c.get());
    EXPECT_EQ(s.sr.signal, 0) << i;
  }
  advance(11);
  forward_timer_service(s.c.get());
  EXPECT_EQ(s.sr.signal, SIGNAL_TERM);
}


// A whole stream packet already buffered is taken without waiting, but not while the
// previous packet still waits for the adapter (it would be overwritten).
TEST_F(ForwardTimers, buffered_stream_packet_waits_for_the_pending_adapter_write) {
  for (bool adapter_pending : {false, true}) {
    Side s(PROTO_TCPv4_CLIENT, 0, false);
    int max = 4;
    s.c->c2.event_set = wait_set_create(&max, EVENT_METHOD_FAST);
    s.c->c2.event_set_owned = true;
    s.c->c2.link_socket = link_new();
    s.c->c2.link_socket_owned = true;
    s.c->c2.link_socket->info.proto = PROTO_TCPv4_CLIENT;
    s.c->c2.link_socket->framer.residual_complete = true;
    if (adapter_pending) {
      s.set_packet(payload(60, true));
      s.c->c2.to_tun = s.c->c2.buf;
    }
    // A zero wait makes the call return at once, so the adapter_pending case ends in ES_TIMEOUT
    // instead of blocking.
    s.c->c2.timeval = time_value{0, 0};
    forward_io_wait(s.c.get(), forward_p2p_wait_flags(s.c.get()) & ~want_signal);
    EXPECT_EQ(s.c->c2.event_set_status, adapter_pending ? ES_TIMEOUT : SOCKET_READ) << adapter_pending;
  }
}

// The missing adapter matters only at the end of the path: the packet is still authenticated and
// counted before it is dropped.
TEST(Forward, link_packet_is_dropped_while_no_adapter_is_open) {
  Side a, b;
  b.c->c1.tuntap = nullptr;
  a.set_packet(payload(100, false));
  forward_encrypt_and_queue(a.c.get(), true);
  deliver(a, b);
  EXPECT_GT(b.c->c2.link_read_bytes_auth, 0u);
  EXPECT_EQ(buf_len(b.c->c2.to_tun), 0);
}

}  // namespace
}  // namespace kelmar
