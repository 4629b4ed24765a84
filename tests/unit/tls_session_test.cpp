// TLS sessions and key states, end to end in one process: a client peer and a server
// peer wired back to back through their outgoing buffers (each produced packet goes to
// the other's tls_route_incoming), on the host fake's virtual clock.
//
//   client 10.0.0.1:1194  <-- relay (may drop every Nth packet) -->  server 10.0.0.2:1194
#include "control/ssl.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "config/options.h"
#include "core/otime.h"
#include "host/fake/fake_system.h"
#include "tests/fixtures/tls_certs.h"
#include "transport/socket.h"

using namespace kelmar;
using kelmar::testing::cert_path;
using log_capture = kelmar::testing::tls_log_capture;

namespace {

const net_addr kClientAddr = addr_from_ipv4(0x0A000001, 1194);
const net_addr kServerAddr = addr_from_ipv4(0x0A000002, 1194);
const char* const kOptionsText = "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UDPv4,cipher AES-128-CBC";

// One role's TLS context and verification settings, made once per test binary.
struct role {
  option_set o;
  std::vector<std::string> keep;
  tls_context ctx;
  tls_verify_settings vs;
  env_set es;
  explicit role(bool server) {
    option_set_init(&o, true);
    keep = {cert_path("ca.crt"), cert_path(server ? "server.crt" : "client.crt"),
            cert_path(server ? "server.key" : "client.key"), cert_path("dh.pem")};
    o.tls_server = server;
    o.tls_client = !server;
    o.ca_file = keep[0].c_str();
    o.cert_file = keep[1].c_str();
    o.priv_key_file = keep[2].c_str();
    if (server) o.dh_file = keep[3].c_str();
    if (!tls_context_setup(&ctx, o)) throw std::runtime_error("tls_context_setup");
    tls_verify_settings_init(&vs, o, &es);
  }
};

role& server_role() {
  static role* r = new role(true);
  return *r;
}
role& client_role() {
  static role* r = new role(false);
  return *r;
}

cipher_spec data_spec() { return cipher_spec_init("AES-128-CBC", true, "SHA1", true, 0, false, false); }
cipher_spec auth_spec() { return cipher_spec_init(nullptr, false, "SHA1", true, 0, false, false); }

key_material fill_key(std::uint8_t seed) {
  key_material k;
  for (int i = 0; i < 64; ++i) {
    k.cipher[i] = static_cast<std::uint8_t>(seed + 3 * i);
    k.hmac[i] = static_cast<std::uint8_t>(seed * 7 + 5 * i + 1);
  }
  return k;
}

// What the hooks saw.
struct hook_log {
  std::vector<std::string> states;
  std::vector<net_addr> outgoing;
  std::vector<std::string> common_names;
};

// One side of the pair.
struct side {
  bool server = false;
  net_addr self;                 // how the other side sees this one
  tls_peer_ptr peer;
  key_context_pair auth_key;     // tls-auth keys of this side
  link_endpoints lsa;
  link_info link;
  buffer out_mem, work, data;    // owned
  buffer out;                    // view of out_mem
  net_addr out_addr;
  hook_log hooks;
  int last_wakeup = 0;
  ~side() {
    peer.reset();
    key_context_pair_free(&auth_key);
    free_buf(&out_mem);
    free_buf(&work);
    free_buf(&data);
  }
  tls_peer* p() { return peer.get(); }
  const key_slot& primary() { return tls_scan_slot(p(), 0); }
};

struct setup {
  bool tls_auth = false;
  std::uint8_t server_auth_seed = 1;   // the client's tls-auth key uses seed 1
  int key_method = 2;
  bool tcp = false;
  int renegotiate_seconds = 3600;
  int renegotiate_packets = 0;
  int transition_window = 3600;
  int handshake_window = 60;
  bool single_session = false;
  bool server_knows_peer = false;   // the server's link has the client's address already
};

class TlsPair : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
  frame_layout data_frame;
  std::unique_ptr<side> cl = std::make_unique<side>(), sv = std::make_unique<side>();
  // Decides per relayed packet whether it is lost: the sender (true for the client) and
  // the count of that sender's packets so far, from 1.
  std::function<bool(bool, int)> drop = [](bool, int) { return false; };
  int relayed[2] = {};

  void SetUp() override {
    sys.sec = 1700000000;
    time_reset();
    update_time();
    (void)server_role();
    (void)client_role();
    crypto_frame_overhead(&data_frame, data_spec(), true, true, true, false);
    tls_data_frame_overhead(&data_frame);
    frame_complete(&data_frame, false, 0, true, 1500);
  }
  void TearDown() override { time_reset(); }
  // New sides and a restarted clock, for tests that loop over cases.
  void fresh() {
    cl = std::make_unique<side>();
    sv = std::make_unique<side>();
    relayed[0] = relayed[1] = 0;
    sys.sec = 1700000000;
    time_reset();
    update_time();
  }

  void advance(int seconds) {
    sys.sec += seconds;
    update_time();
  }

  static void hook_state(void* arg, const char* state) { static_cast<side*>(arg)->hooks.states.push_back(state); }
  static void hook_outgoing(void* arg, link_info*, const net_addr& a, const char* cn) {
    auto* s = static_cast<side*>(arg);
    s->hooks.outgoing.push_back(a);
    s->hooks.common_names.push_back(cn ? cn : "");
  }

  void make(side* sd, bool is_server, const setup& st) {
    role& r = is_server ? server_role() : client_role();
    sd->server = is_server;
    sd->self = is_server ? kServerAddr : kClientAddr;
    frame_layout auth_frame;
    key_context_pair* auth = nullptr;
    if (st.tls_auth) {
      const cipher_spec as = auth_spec();
      const key_material k = fill_key(is_server ? st.server_auth_seed : 1);
      key_context_init(&sd->auth_key.encrypt, k, as, DO_ENCRYPT, "Outgoing Control Channel Authentication");
      key_context_init(&sd->auth_key.decrypt, k, as, DO_DECRYPT, "Incoming Control Channel Authentication");
      crypto_frame_overhead(&auth_frame, as, false, false, true, true);
      auth = &sd->auth_key;
    }
    const int proto = st.tcp ? (is_server ? PROTO_TCPv4_SERVER : PROTO_TCPv4_CLIENT) : PROTO_UDPv4;
    option_set o;
    option_set_init(&o, true);
    o.tls_server = is_server;
    o.key_method = st.key_method;
    o.single_session = st.single_session;
    o.renegotiate_seconds = st.renegotiate_seconds;
    o.renegotiate_packets = st.renegotiate_packets;
    o.transition_window = st.transition_window;
    o.handshake_window = st.handshake_window;
    tls_settings s;
    tls_settings_init(&s, o, &r.ctx, data_spec(), auth, &r.vs, nullptr, proto, auth_frame);
    option_set_uninit(&o);
    s.hook_arg = sd;
    s.mgmt_set_state = hook_state;
    s.set_outgoing_addr = hook_outgoing;
    sd->peer.reset(tls_peer_new(s));
    tls_peer_set_option_strings(sd->p(), kOptionsText, kOptionsText);
    tls_peer_finalize(sd->p(), data_frame);

    // The client's link knows the server; the server learns the client from its packets.
    if (!is_server) sd->lsa.peer = kServerAddr;
    if (is_server && st.server_knows_peer) sd->lsa.peer = kClientAddr;
    sd->link.lsa = &sd->lsa;
    sd->link.proto = proto;
    sd->out_mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(data_frame)));
    sd->work = alloc_buf(static_cast<std::size_t>(frame_buf_size(data_frame)));
    sd->data = alloc_buf(static_cast<std::size_t>(frame_buf_size(data_frame)));
  }

  void make_pair(const setup& st) {
    make(cl.get(), false, st);
    make(sv.get(), true, st);
  }

  // One tls_multi_process call; true when a packet came out (left in sd->out).
  bool produce(side* sd) {
    sd->out = sd->out_mem;
    EXPECT_TRUE(buf_init(&sd->out, frame_head_space(data_frame, 0)));
    int wakeup = 3600;
    const int r = tls_multi_process(sd->p(), &sd->out, &sd->out_addr, &sd->link, &wakeup);
    EXPECT_NE(r, TLSMP_KILL);
    EXPECT_GE(wakeup, 1);
    sd->last_wakeup = wakeup;
    return buf_len(sd->out) > 0;
  }

  // Hands a packet to the other side as coming from `from`.
  bool deliver(side* to, const net_addr& from, const std::uint8_t* bytes, int len) {
    buffer b = to->data;
    EXPECT_TRUE(buf_init(&b, frame_head_space(data_frame, 0)));
    EXPECT_TRUE(buf_write(&b, bytes, len));
    protection_options opt;
    return tls_route_incoming(to->p(), from, &b, &opt);
  }

  // Runs both sides until done() holds; a round in which nobody sends moves the clock by
  // one second (retransmissions then come when due). False after max_seconds.
  bool pump(const std::function<bool()>& done, int max_seconds = 120) {
    const std::int64_t start = sys.sec;
    while (!done()) {
      bool any = false;
      for (side* sd : {cl.get(), sv.get()}) {
        side* other = sd == cl.get() ? sv.get() : cl.get();
        if (!produce(sd)) continue;
        any = true;
        EXPECT_TRUE(addr_port_match(sd->out_addr, other->self));
        if (drop(sd == cl.get(), ++relayed[sd == cl.get()])) continue;
        EXPECT_TRUE(deliver(other, sd->self, buf_bptr(sd->out), buf_len(sd->out)));
      }
      if (!any) {
        if (done()) break;
        if (sys.sec - start >= max_seconds) return false;
        advance(1);
      }
    }
    return true;
  }

  // Lets both sides run for the given number of virtual seconds.
  void run_for(int seconds) {
    const std::int64_t until = sys.sec + seconds;
    (void)pump([&] { return sys.sec >= until; }, seconds + 1);
  }

  bool both_active() { return cl->primary().state >= S_ACTIVE && sv->primary().state >= S_ACTIVE; }

  // A data packet from `from` through its send key to `to`; returns the key ID used and
  // whether `to` decrypted the payload intact (-1: the sender had no key).
  struct data_result {
    int key_id = -1;
    bool decrypted = false;
    int wire_len = 0;   // with the data header
  };
  data_result send_data(side* from, side* to, const std::string& text) {
    data_result r;
    buffer b = from->data;
    EXPECT_TRUE(buf_init(&b, frame_head_space(data_frame, 0)));
    EXPECT_TRUE(buf_write(&b, text.data(), static_cast<int>(text.size())));
    protection_options opt;
    opt.flags = PROT_USE_IV;
    tls_pick_send_key(from->p(), &b, &opt);
    if (buf_len(b) == 0) return r;
    channel_encrypt(&b, from->work, opt, data_frame, now);
    EXPECT_GT(buf_len(b), 0);
    data_packet_tag(from->p(), &b);
    r.key_id = key_id_of(*buf_bptr(b));
    r.wire_len = buf_len(b);
    const std::vector<std::uint8_t> wire(buf_bptr(b), buf_bptr(b) + buf_len(b));

    buffer in = to->data;
    EXPECT_TRUE(buf_init(&in, frame_head_space(data_frame, 0)));
    EXPECT_TRUE(buf_write(&in, wire.data(), static_cast<int>(wire.size())));
    protection_options ropt;
    ropt.flags = PROT_USE_IV;
    EXPECT_FALSE(tls_route_incoming(to->p(), from->self, &in, &ropt));
    if (buf_len(in) == 0) return r;
    if (!channel_decrypt(&in, to->work, ropt, data_frame, now)) return r;
    r.decrypted = std::string(buf_str(in), static_cast<std::size_t>(buf_len(in))) == text;
    return r;
  }
};

// ---- handshake -------------------------------------------------------------------------

TEST_F(TlsPair, handshake_reaches_active_and_keys_match) {
  struct row {
    const char* name;
    setup st;
  } rows[] = {
      {"plain", {}},
      {"tls_auth", {.tls_auth = true}},
      {"key_method_1", {.key_method = 1}},
      {"server_speaks_first", {.server_knows_peer = true}},
      {"tcp_server_holds_first_reset", {.tcp = true, .server_knows_peer = true}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture log(3);
    fresh();
    make_pair(r.st);

    if (r.st.server_knows_peer) {
      // Over UDP the server's reset leaves at once; on a TCP server it waits for the client's.
      EXPECT_EQ(produce(sv.get()), !r.st.tcp);
      EXPECT_EQ(sv->primary().state, S_PRE_START);
      if (!r.st.tcp) {
        EXPECT_EQ(op_of(*buf_bptr(sv->out)), P_CONTROL_HARD_RESET_SERVER_V2);
        EXPECT_TRUE(deliver(cl.get(), kServerAddr, buf_bptr(sv->out), buf_len(sv->out)));
      }
    }
    ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();

    for (side* sd : {cl.get(), sv.get()}) {
      EXPECT_EQ(sd->primary().key_id, 0);
      EXPECT_TRUE(sd->primary().authenticated);
      EXPECT_EQ(sd->p()->n_sessions, 1);
      EXPECT_EQ(sd->p()->n_soft_errors, 0);
      ASSERT_EQ(sd->hooks.outgoing.size(), 1u);
      EXPECT_TRUE(addr_port_match(sd->hooks.outgoing[0], sd == cl.get() ? kServerAddr : kClientAddr));
    }
    EXPECT_EQ(cl->hooks.common_names[0], "server");
    EXPECT_EQ(sv->hooks.common_names[0], "client");
    // "WAIT" when a side queues its reset, "AUTH" when the peer's first reset arrives.
    const std::vector<std::string> wait_auth = {"WAIT", "AUTH"}, auth_wait = {"AUTH", "WAIT"};
    const bool server_first = r.st.server_knows_peer && !r.st.tcp;
    EXPECT_EQ(cl->hooks.states, server_first ? auth_wait : wait_auth);
    EXPECT_EQ(sv->hooks.states, r.st.server_knows_peer ? wait_auth : auth_wait);
    EXPECT_TRUE(log.has("TLS: Initial packet from [AF_INET]10.0.0.1:1194, sid="));
    EXPECT_TRUE(log.has("Control Channel: TLSv1"));

    for (int i = 0; i < 3; ++i) {
      const data_result c2s = send_data(cl.get(), sv.get(), "ping " + std::to_string(i));
      EXPECT_EQ(c2s.key_id, 0);
      EXPECT_TRUE(c2s.decrypted);
      const data_result s2c = send_data(sv.get(), cl.get(), "pong " + std::to_string(i));
      EXPECT_EQ(s2c.key_id, 0);
      EXPECT_TRUE(s2c.decrypted);
    }
    EXPECT_EQ(cl->primary().n_packets, 6u);
  }
}

// Texts sent before the key is active are queued and flushed when it is.
TEST_F(TlsPair, control_texts_queue_until_active) {
  log_capture log(1);
  make_pair({});
  const char kReq[] = "PUSH_REQUEST";
  ASSERT_TRUE(tls_send_text(cl->p(), reinterpret_cast<const std::uint8_t*>(kReq), sizeof kReq));
  ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();
  buffer got = alloc_buf(4096);
  ASSERT_TRUE(pump([&] { return tls_receive_text(sv->p(), &got); }, 10));
  EXPECT_STREQ(buf_str(got), kReq);

  const char kReply[] = "PUSH_REPLY,ping 10";
  ASSERT_TRUE(tls_send_text(sv->p(), reinterpret_cast<const std::uint8_t*>(kReply), sizeof kReply));
  got.len = 0;
  ASSERT_TRUE(pump([&] { return tls_receive_text(cl->p(), &got); }, 10));
  EXPECT_STREQ(buf_str(got), kReply);
  EXPECT_FALSE(tls_receive_text(cl->p(), &got));   // consumed
  free_buf(&got);
}

TEST_F(TlsPair, wrong_tls_auth_key_never_active) {
  log_capture log(1);
  setup st;
  st.tls_auth = true;
  st.server_auth_seed = 2;
  make_pair(st);
  EXPECT_FALSE(pump([&] { return cl->primary().state >= S_START || sv->primary().state >= S_PRE_START; }, 70));
  EXPECT_TRUE(log.has("TLS Error: incoming packet authentication failed from [AF_INET]10.0.0.1:1194"));
  EXPECT_GT(sv->p()->n_soft_errors, 0);
  EXPECT_EQ(sv->p()->n_sessions, 0);
  EXPECT_TRUE(log.has("TLS Error: TLS key negotiation failed to occur within 60 seconds"));
  EXPECT_FALSE(tls_any_key_active(cl->p()));
}

// ---- renegotiation ----------------------------------------------------------------------

TEST_F(TlsPair, soft_reset_by_time_keeps_old_key_for_transition_window) {
  log_capture log(3);
  setup st;
  st.renegotiate_seconds = 100;
  st.transition_window = 70;
  make_pair(st);
  ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();
  EXPECT_LE(cl->last_wakeup, 100);   // the renegotiation time bounds the wait

  advance(100);
  ASSERT_TRUE(pump([&] { return both_active() && cl->primary().key_id == 1 && sv->primary().key_id == 1; }, 10))
      << log.all();
  EXPECT_TRUE(log.has("TLS: soft reset sec=0 bytes=0/0 pkts=0/0"));
  EXPECT_EQ(tls_scan_slot(cl->p(), 1).key_id, 0);   // retiring
  EXPECT_EQ(tls_scan_slot(sv->p(), 1).key_id, 0);

  // The old key carries the data until the new key's deferred-authentication expiry,
  // min(hand-window, reneg-sec / 2) = 50 s after the renewal, then the new one does.
  const data_result old_key = send_data(cl.get(), sv.get(), "before expiry");
  EXPECT_EQ(old_key.key_id, 0);
  EXPECT_TRUE(old_key.decrypted);
  run_for(20);
  EXPECT_EQ(send_data(sv.get(), cl.get(), "still old").key_id, 0);
  run_for(30);
  const data_result new_key = send_data(cl.get(), sv.get(), "new key");
  EXPECT_EQ(new_key.key_id, 1);
  EXPECT_TRUE(new_key.decrypted);
  EXPECT_EQ(log.count("TLS: tls_process: killed expiring key"), 0);

  // Past the transition window the old key is gone on both sides.
  run_for(21);
  EXPECT_EQ(log.count("TLS: tls_process: killed expiring key"), 2);
  EXPECT_EQ(tls_scan_slot(cl->p(), 1).state, S_UNDEF);
  const std::uint8_t stale[] = {op_byte(P_DATA_V1, 0), 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(deliver(sv.get(), kClientAddr, stale, sizeof stale));
  EXPECT_TRUE(log.has("TLS Error: local/remote TLS keys are out of sync: [AF_INET]10.0.0.1:1194 [0]"));
}

// Renewal by packet count; key IDs run 1..7 and then wrap to 1 (0 is never reused).
TEST_F(TlsPair, key_ids_wrap_seven_to_one) {
  log_capture log(1);
  setup st;
  st.renegotiate_seconds = 0;
  st.renegotiate_packets = 3;
  make_pair(st);
  ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();
  std::vector<int> ids;
  for (int round = 0; round < 9; ++round) {
    advance(61);   // the current primary key is past its expiry and carries the data
    const int before = cl->primary().key_id;
    for (int i = 0; i < 3; ++i) {
      const data_result r = send_data(cl.get(), sv.get(), "x");
      EXPECT_EQ(r.key_id, before);
      EXPECT_TRUE(r.decrypted);
    }
    ASSERT_TRUE(pump([&] { return both_active() && cl->primary().key_id != before &&
                                  sv->primary().key_id == cl->primary().key_id; }, 20))
        << "round " << round << log.all();
    ids.push_back(cl->primary().key_id);
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1, 2}));
  EXPECT_EQ(cl->p()->n_soft_errors + sv->p()->n_soft_errors, 0);
}

// --reneg-bytes counts what the receiver decrypts too: the server renews its key exactly
// when the bytes after the data headers reach the limit.
TEST_F(TlsPair, renegotiation_by_received_bytes) {
  log_capture log(1);
  setup st;
  st.renegotiate_seconds = 0;
  make_pair(st);
  ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();
  const data_result first = send_data(cl.get(), sv.get(), "twelve bytes");
  ASSERT_TRUE(first.decrypted);
  sv->p()->opt.renegotiate_bytes = 3 * (first.wire_len - 1);
  EXPECT_TRUE(send_data(cl.get(), sv.get(), "twelve bytes").decrypted);
  run_for(2);
  EXPECT_EQ(sv->primary().key_id, 0);
  EXPECT_TRUE(send_data(cl.get(), sv.get(), "twelve bytes").decrypted);
  ASSERT_TRUE(pump([&] { return both_active() && cl->primary().key_id == 1 && sv->primary().key_id == 1; }, 5))
      << log.all();
}

// ---- failures ---------------------------------------------------------------------------

// A client whose peer never answers: its reset goes out at t, t+2, t+6, t+14, t+30, and
// the hand window ends the attempt at t+60 with the two messages in order; the session is
// then started over.
TEST_F(TlsPair, hand_window_failure_when_peer_never_answers) {
  log_capture log(1);
  make(cl.get(), false, {});
  const std::int64_t t0 = sys.sec;
  std::vector<std::int64_t> sent;
  const session_id first_sid = cl->p()->session[TM_ACTIVE]->session_id_local;
  while (sys.sec - t0 <= 60) {
    if (produce(cl.get())) {
      sent.push_back(sys.sec - t0);
      EXPECT_EQ(op_of(*buf_bptr(cl->out)), P_CONTROL_HARD_RESET_CLIENT_V2);
      continue;
    }
    if (cl->p()->n_soft_errors) break;
    advance(cl->last_wakeup);
  }
  EXPECT_EQ(sent, (std::vector<std::int64_t>{0, 2, 6, 14, 30}));
  EXPECT_EQ(sys.sec - t0, 60);
  const std::string want1 =
      "TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)";
  const std::string want2 = "TLS Error: TLS handshake failed";
  int i1 = -1, i2 = -1;
  for (int i = 0; i < static_cast<int>(log.lines.size()); ++i) {
    if (log.lines[static_cast<std::size_t>(i)].find(want1) != std::string::npos) i1 = i;
    if (log.lines[static_cast<std::size_t>(i)].find(want2) != std::string::npos) i2 = i;
  }
  ASSERT_GE(i1, 0) << log.all();
  EXPECT_EQ(i2, i1 + 1);
  EXPECT_EQ(cl->p()->n_soft_errors, 1);
  EXPECT_EQ(cl->p()->n_hard_errors, 1);
  // A fresh session with a new ID sends its reset again.
  EXPECT_FALSE(session_id_equal(first_sid, cl->p()->session[TM_ACTIVE]->session_id_local));
  EXPECT_TRUE(produce(cl.get()));
}

TEST_F(TlsPair, data_packet_routing_refusals) {
  log_capture log(1);
  make_pair({});
  ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();
  struct row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    net_addr from;
    const char* text;
    bool soft_error;
  } rows[] = {
      {"unknown_key_id", {op_byte(P_DATA_V1, 5), 1, 2, 3, 4, 5, 6, 7, 8}, kClientAddr,
       "TLS Error: local/remote TLS keys are out of sync: [AF_INET]10.0.0.1:1194 [5]", false},
      {"wrong_sender", {op_byte(P_DATA_V1, 0), 1, 2, 3, 4, 5, 6, 7, 8}, addr_from_ipv4(0x0A000009, 1194),
       "TLS Error: local/remote TLS keys are out of sync: [AF_INET]10.0.0.9:1194 [0]", false},
      {"wrong_sender_port", {op_byte(P_DATA_V1, 0), 1, 2, 3}, addr_from_ipv4(0x0A000001, 1195),
       "TLS Error: local/remote TLS keys are out of sync: [AF_INET]10.0.0.1:1195 [0]", false},
      {"data_v2_short", {op_byte(P_DATA_V2, 0), 0, 0, 7}, kClientAddr,
       "Protocol error: received P_DATA_V2 from [AF_INET]10.0.0.1:1194 but length is < 4", true},
      {"unknown_opcode", {op_byte(12, 0), 1, 2, 3}, kClientAddr, "TLS Error: unknown opcode received from [AF_INET]10.0.0.1:1194 op=12",
       true},
      {"server_to_server", {op_byte(P_CONTROL_HARD_RESET_SERVER_V2, 0), 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0},
       kClientAddr, "TLS Error: client->client or server->server connection attempted from [AF_INET]10.0.0.1:1194", true},
      {"no_session_id", {op_byte(P_CONTROL_V1, 0), 1, 2}, kClientAddr,
       "TLS Error: session-id not found in packet from [AF_INET]10.0.0.1:1194", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log.lines.clear();
    const int soft_before = sv->p()->n_soft_errors;
    buffer b = sv->data;
    ASSERT_TRUE(buf_init(&b, 64));
    ASSERT_TRUE(buf_write(&b, r.bytes.data(), static_cast<int>(r.bytes.size())));
    protection_options opt;
    opt.flags = PROT_USE_IV;
    (void)tls_route_incoming(sv->p(), r.from, &b, &opt);
    EXPECT_EQ(buf_len(b), 0);
    EXPECT_EQ(opt.key_pair, nullptr);
    EXPECT_EQ(opt.pid, nullptr);
    EXPECT_TRUE(log.has(r.text)) << log.all();
    EXPECT_EQ(sv->p()->n_soft_errors, soft_before + (r.soft_error ? 1 : 0));
  }
  // The session is unharmed.
  EXPECT_TRUE(send_data(cl.get(), sv.get(), "after").decrypted);
}

// A client that restarts while its first session is active: the server opens the new
// session beside the old one and promotes it once it can decrypt; with --single-session
// the second session is refused.
TEST_F(TlsPair, restarted_client_replaces_active_session) {
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "single_session" : "multi");
    log_capture log(3);
    fresh();
    setup st;
    st.single_session = single;
    make_pair(st);
    ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();
    const session_id old_client = cl->p()->session[TM_ACTIVE]->session_id_local;

    cl = std::make_unique<side>();
    make(cl.get(), false, st);
    if (!single) {
      ASSERT_TRUE(pump([&] { return both_active() && !session_id_equal(sv->primary().remote_sid, old_client); }))
          << log.all();
      EXPECT_TRUE(log.has("TLS: new session incoming connection from [AF_INET]10.0.0.1:1194"));
      // "trusted" or "semi-trusted" by the last status evaluation (at most every 10 s).
      EXPECT_TRUE(log.has("TLS: tls_multi_process: untrusted session promoted to "));
      EXPECT_TRUE(session_id_equal(sv->primary().remote_sid, cl->p()->session[TM_ACTIVE]->session_id_local));
      EXPECT_EQ(sv->p()->n_sessions, 2);
      EXPECT_TRUE(send_data(cl.get(), sv.get(), "second life").decrypted);
      EXPECT_TRUE(send_data(sv.get(), cl.get(), "welcome back").decrypted);
    } else {
      EXPECT_FALSE(pump([&] { return cl->primary().state >= S_START; }, 5));
      EXPECT_TRUE(log.has("TLS Error: Cannot accept new session request from [AF_INET]10.0.0.1:1194 due to session context "
                          "expire or --single-session [2]"));
      EXPECT_EQ(sv->p()->session[TM_UNTRUSTED]->key[slot_primary].state, S_UNDEF);
      EXPECT_TRUE(session_id_equal(sv->primary().remote_sid, old_client));
    }
  }
}

// A renegotiation that never completes: the active session fails, but its old key moves
// to the lame-duck place and keeps working until its expiry; control packets naming the
// old session are then refused as stale.
TEST_F(TlsPair, failed_renegotiation_keeps_old_key_in_lame_duck) {
  log_capture log(3);
  setup st;
  st.renegotiate_seconds = 100;
  st.transition_window = 200;
  make_pair(st);
  ASSERT_TRUE(pump([&] { return both_active(); })) << log.all();
  const session_id server_sid = sv->p()->session[TM_ACTIVE]->session_id_local;

  // From now on nothing reaches the sv->
  advance(100);
  std::vector<std::vector<std::uint8_t>> held;   // the client's packets, kept back
  for (int t = 0; t < 70 && cl->p()->session[TM_LAME_DUCK]->key[slot_retiring].state < S_ACTIVE; ++t) {
    while (produce(cl.get())) held.emplace_back(buf_bptr(cl->out), buf_bptr(cl->out) + buf_len(cl->out));
    advance(1);
  }
  EXPECT_TRUE(log.has("TLS: move_session: dest=TM_LAME_DUCK src=TM_ACTIVE reinit_src=1"));
  EXPECT_EQ(cl->p()->n_hard_errors, 0);   // the lame-duck key is still active
  // The old key (now in the lame-duck place) still decrypts what the server sends.
  const data_result r = send_data(sv.get(), cl.get(), "still here");
  EXPECT_EQ(r.key_id, 0);
  EXPECT_TRUE(r.decrypted);

  // A control packet of the server's old session is stale now.
  log.lines.clear();
  const int soft = cl->p()->n_soft_errors;
  std::vector<std::uint8_t> ack = {op_byte(P_ACK_V1, 0)};
  ack.insert(ack.end(), server_sid.id, server_sid.id + 8);
  ack.push_back(0);
  EXPECT_TRUE(deliver(cl.get(), kServerAddr, ack.data(), static_cast<int>(ack.size())));
  EXPECT_TRUE(log.has("TLS ERROR: received control packet with stale session-id=")) << log.all();
  EXPECT_EQ(cl->p()->n_soft_errors, soft + 1);

  // The lame-duck session ends with its key.
  advance(200);
  (void)produce(cl.get());
  EXPECT_TRUE(log.has("TLS: tls_multi_process: killed expiring key"));
  EXPECT_EQ(cl->p()->session[TM_LAME_DUCK]->key[slot_retiring].state, S_UNDEF);
}

// ---- reliability -------------------------------------------------------------------------

// Losing every Nth packet of each direction (N = 3..10: every value is run) still
// converges, and the data keys match. Control messages carry 100 bytes of TLS records, so
// a handshake is some 30 messages each way; with retransmission delays doubling from 2 s,
// a third of them lost takes about 160 s: the hand window is widened here, the test is
// about delivery. (Every second packet lost can starve a message behind doubling delays.)
TEST_F(TlsPair, lossy_relay_converges) {
  for (int n = 3; n <= 10; ++n) {
    SCOPED_TRACE("drop every " + std::to_string(n));
    log_capture log(1);
    fresh();
    drop = [n](bool, int i) { return i % n == 0; };
    setup st;
    st.tls_auth = n % 2 == 1;
    st.handshake_window = 600;
    make_pair(st);
    ASSERT_TRUE(pump([&] { return both_active(); }, 599)) << log.all();
    drop = [](bool, int) { return false; };
    EXPECT_TRUE(send_data(cl.get(), sv.get(), "through").decrypted);
    EXPECT_TRUE(send_data(sv.get(), cl.get(), "and back").decrypted);
    EXPECT_EQ(cl->p()->n_soft_errors + sv->p()->n_soft_errors, 0);
  }
}

TEST(TlsNames, states_and_sessions) {
  EXPECT_STREQ(state_name(S_ERROR), "S_ERROR");
  EXPECT_STREQ(state_name(S_NORMAL_OP), "S_NORMAL_OP");
  EXPECT_STREQ(state_name(8), "S_???");
  EXPECT_STREQ(session_index_name(TM_LAME_DUCK), "TM_LAME_DUCK");
  EXPECT_STREQ(session_index_name(3), "TM_???");
}

}  // namespace
