/*
 * Drives the SOCKS5 client code with scripted proxy answers and compares the bytes it sent, the
 * lines it logged and the signal it left behind. In the fixture tests the whole proxy side is
 * queued on a fake socket before the client call, so a handshake that wants more bytes than were
 * queued ends in a timeout, a close or a reset. The log hook writes into the running fixture's
 * vector, which the tests then search by substring. The last two tests use no socket: they run the
 * UDP header functions and the byte-by-byte reply reader on plain memory.
 */
#include "transport/socks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/credentials.h"
#include "core/error.h"
#include "host/fake/fake_net.h"
#include "host/fake/fake_sync.h"
#include "host/fake/fake_system.h"
#include "transport/socket.h"

using namespace kelmar;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A SOCKS proxy on the far side of a fake TCP socket: the test queues its answers,
// runs a handshake and reads what the client sent.
class socks_test : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::FakeSync sync{&sys};
  host::FakeNet net;
  // Declared after the three fakes whose addresses it takes, so it is destroyed before them.
  host::ScopedHost scoped{&sys, &sync, &net};
  std::vector<std::string> log;
  signal_record sr;
  int sd = -1;
  std::string authfile;
  // The log hook captures nothing and ignores its argument, so it reaches the fixture through this
  // pointer, which is set only between SetUp and TearDown.
  static socks_test* cur;

  void SetUp() override {
    cur = this;
    set_virtual_output([](void*, msg_flags, const char* t) { cur->log.push_back(t); }, nullptr);
    sd = net.socket(AF_WIN_INET, true);
  }
  void TearDown() override {
    // The hook goes first: a line logged after cur is cleared would otherwise dereference null.
    set_virtual_output(nullptr, nullptr);
    if (!authfile.empty()) std::remove(authfile.c_str());
    cur = nullptr;
  }
  // Writes the user on the first line and the password on the second. The process ID in the name
  // keeps test processes running in parallel apart. The returned pointer belongs to authfile, so
  // another call invalidates it and overwrites the same file, which leaves a single file to
  // remove.
  const char* write_authfile(const std::string& user, const std::string& pass) {
    authfile = ::testing::TempDir() + "socks-auth-" + std::to_string(::getpid());
    std::FILE* f = std::fopen(authfile.c_str(), "w");
    std::fprintf(f, "%s\n%s\n", user.c_str(), pass.c_str());
    std::fclose(f);
    return authfile.c_str();
  }
  // Counts log lines that contain the text, not occurrences: a line with two matches adds 1.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : log) n += l.find(part) != std::string::npos;
    return n;
  }
};
socks_test* socks_test::cur = nullptr;

const bytes kIpv4Ok = {5, 0, 0, 1, 10, 1, 2, 3, 0x1f, 0x90};

TEST_F(socks_test, ConnectWithoutAuthentication) {
  socks_proxy_info* p = socks_proxy_new("proxy", 1080, nullptr, false);
  net.inject_stream(sd, cat({{5, 0}, kIpv4Ok}));
  EXPECT_TRUE(socks_connect_tcp(p, sd, "peer.example", 1194, &sr));
  // The greeting offers one method, 0 for no authentication. The request carries the host as a
  // length-prefixed name (12 characters) and the port high byte first: 1194 = 0x04aa.
  EXPECT_EQ(net.sent_bytes(sd), cat({{5, 1, 0}, {5, 1, 0, 3, 12}, text("peer.example"), {0x04, 0xaa}}));
  EXPECT_EQ(sr.signal, 0);
  socks_proxy_free(p);
}

TEST_F(socks_test, ConnectWithUsernamePassword) {
  socks_proxy_info* p = socks_proxy_new("proxy", 1080, write_authfile("alice", "s3cret"), false);
  // A domain-name address of 11 characters in the reply is read to its end (4+1+11+2).
  const bytes reply = cat({{5, 0, 0, 3, 11}, text("relay.local"), {0, 80}});
  net.inject_stream(sd, cat({{5, 2}, {1, 0}, reply, {0xee}}));
  EXPECT_TRUE(socks_connect_tcp(p, sd, "10.0.0.1", 443, &sr));
  // With credentials only method 2 is offered. The user and password each follow a length byte,
  // and a numeric address is still sent as a name, here of 8 characters; 443 = 0x01bb.
  EXPECT_EQ(net.sent_bytes(sd),
            cat({{5, 1, 2}, {1, 5}, text("alice"), {6}, text("s3cret"), {5, 1, 0, 3, 8}, text("10.0.0.1"), {1, 0xbb}}));
  // The byte after the reply stays in the socket.
  std::uint8_t rest;
  EXPECT_EQ(net.recv(sd, &rest, 1), 1);
  EXPECT_EQ(rest, 0xee);
  socks_proxy_free(p);
}

// Every failure logs its line and ends the instance: SIGUSR1 with --socks-proxy-retry,
// SIGTERM without.
TEST_F(socks_test, HandshakeFailures) {
  // Each answer is all the proxy will send: two bytes for the greeting, two more for the
  // credentials if auth is set, then the reply. Rows that stop early without a close must end in a
  // timeout line.
  struct {
    const char* name;
    bool auth;
    bytes answer;
    const char* line;
  } cases[] = {
      {"bad version", false, {4, 0}, "socks_handshake: Socks proxy returned bad status"},
      {"no method offered", true, {5, 0}, "socks_handshake: Socks proxy returned unexpected auth"},
      {"refused method", false, {5, 0xff}, "socks_handshake: Socks proxy returned unexpected auth"},
      {"truncated greeting", false, {5}, "socks_handshake: TCP port read timeout expired"},
      {"auth refused", true, {5, 2, 1, 1}, "socks_username_password_auth: server refused the authentication"},
      {"auth refused v5", true, {5, 2, 5, 1}, "socks_username_password_auth: server refused the authentication"},
      {"auth odd version", true, {5, 2, 7, 0}, "socks_username_password_auth: server refused the authentication"},
      {"auth truncated", true, {5, 2, 1}, "socks_username_password_auth: TCP port read timeout expired"},
      {"connect refused", false, {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "recv_socks_reply: Socks proxy returned bad reply"},
      {"bad address type", false, {5, 0, 5, 0, 0, 9, 1}, "recv_socks_reply: Socks proxy returned bad address type"},
      {"truncated reply", false, {5, 0, 5, 0, 0, 1, 1, 2}, "recv_socks_reply: TCP port read timeout expired"},
  };
  for (const auto& c : cases) {
    for (bool retry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (retry ? " retry" : ""));
      log.clear();
      sr = signal_record{};
      // A fresh socket for each run, so bytes left unread by one failure cannot feed the next
      // handshake.
      const int s = net.socket(AF_WIN_INET, true);
      socks_proxy_info* p = socks_proxy_new("proxy", 1080, c.auth ? write_authfile("u", "p") : nullptr, retry);
      net.inject_stream(s, c.answer);
      EXPECT_FALSE(socks_connect_tcp(p, s, "peer", 1194, &sr));
      EXPECT_EQ(count(c.line), 1);
      EXPECT_EQ(sr.signal, retry ? SIGNAL_USR1 : SIGNAL_TERM);
      socks_proxy_free(p);
    }
  }
}

// A proxy that closes the connection is reported as closing it; a reset keeps its
// system error.
TEST_F(socks_test, close_is_reported_as_a_close) {
  struct {
    const char* name;
    bool auth;
    bytes answer;
    bool reset;
    const char* line;
  } cases[] = {
      {"greeting", false, {5}, false,
       "socks_handshake: TCP port read failed on recv(): the proxy closed the connection"},
      {"auth", true, {5, 2, 1}, false,
       "socks_username_password_auth: TCP port read failed on recv(): the proxy closed the connection"},
      {"reply", false, {5, 0, 5, 0, 0, 1, 1, 2}, false,
       "recv_socks_reply: TCP port read failed on recv(): the proxy closed the connection"},
      {"reset", false, {}, true, "socks_handshake: TCP port read failed on recv(): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    sr = signal_record{};
    const int s = net.socket(AF_WIN_INET, true);
    socks_proxy_info* p = socks_proxy_new("proxy", 1080, c.auth ? write_authfile("u", "p") : nullptr, false);
    net.inject_stream(s, c.answer);
    // Queued behind the partial answer, so the client reads those bytes first and meets the end of
    // the stream in the middle of a message.
    if (c.reset)
      net.inject_reset(s);
    else
      net.inject_close(s);
    host::set_last_error(10035);   // left over from an earlier call: not the cause
    EXPECT_FALSE(socks_connect_tcp(p, s, "peer", 1194, &sr));
    EXPECT_EQ(count(c.line), 1);
    // 10035 is WSAEWOULDBLOCK. An orderly close is not a socket error, so code that printed the
    // last error here would show this stale one.
    EXPECT_EQ(count("WSAEWOULDBLOCK"), 0);
    // 10054 is WSAECONNRESET. The line expected for the reset row is a prefix of what a close logs
    // too, so this count is what tells the two apart.
    EXPECT_EQ(count("(errno=10054)"), c.reset ? 1 : 0);
    EXPECT_EQ(sr.signal, SIGNAL_TERM);
    socks_proxy_free(p);
  }
}

TEST_F(socks_test, NameAndCredentialLengthLimits) {
  // A host name of 255 bytes goes out whole; 256 is refused before the request.
  socks_proxy_info* p = socks_proxy_new("proxy", 1080, nullptr, false);
  const std::string name255(255, 'h');
  net.inject_stream(sd, cat({{5, 0}, kIpv4Ok}));
  EXPECT_TRUE(socks_connect_tcp(p, sd, name255.c_str(), 1, &sr));
  EXPECT_EQ(net.sent_bytes(sd), cat({{5, 1, 0}, {5, 1, 0, 3, 255}, text(name255), {0, 1}}));
  const int s2 = net.socket(AF_WIN_INET, true);
  net.inject_stream(s2, cat({{5, 0}, kIpv4Ok}));
  EXPECT_FALSE(socks_connect_tcp(p, s2, std::string(256, 'h').c_str(), 1, &sr));
  // Only the greeting went out: the name length, which must fit one byte, is checked after the
  // method exchange and before any part of the request is written.
  EXPECT_EQ(net.sent_bytes(s2), (bytes{5, 1, 0}));
  socks_proxy_free(p);

  // A user name of 255 characters is sent; one of 256 fails before anything more.
  sr = signal_record{};
  const int s3 = net.socket(AF_WIN_INET, true);
  p = socks_proxy_new("proxy", 1080, write_authfile(std::string(255, 'u'), "pw"), false);
  net.inject_stream(s3, cat({{5, 2}, {1, 0}, kIpv4Ok}));
  EXPECT_TRUE(socks_connect_tcp(p, s3, "peer", 1, &sr));
  // Index 4 is the user length: three greeting bytes come first, then the version byte of the
  // credential message at index 3.
  EXPECT_EQ(net.sent_bytes(s3)[4], 255);
  socks_proxy_free(p);
  const int s4 = net.socket(AF_WIN_INET, true);
  p = socks_proxy_new("proxy", 1080, write_authfile(std::string(256, 'u'), "pw"), false);
  net.inject_stream(s4, cat({{5, 2}, {1, 0}, kIpv4Ok}));
  EXPECT_FALSE(socks_connect_tcp(p, s4, "peer", 1, &sr));
  EXPECT_EQ(net.sent_bytes(s4), (bytes{5, 1, 2}));
  EXPECT_EQ(count("SOCKS username and/or password exceeds 255 characters.  Authentication not possible."), 1);
  socks_proxy_free(p);
}

TEST_F(socks_test, UdpAssociateYieldsTheRelay) {
  socks_proxy_info* p = socks_proxy_new("proxy", 1080, nullptr, true);
  net.inject_stream(sd, cat({{5, 0}, kIpv4Ok}));
  net_addr relay;
  EXPECT_TRUE(socks_udp_associate(p, sd, &relay, &sr));
  EXPECT_EQ(net.sent_bytes(sd), cat({{5, 1, 0}, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(host::fake_addr_text(addr_to_win(relay)), "10.1.2.3:8080");
  socks_proxy_free(p);
}

TEST(socks, RelayHeaderWrapAndUnwrap) {
  bytes storage(64);
  buffer b = buf_on_memory(storage.data(), storage.size());
  // Starts the data at offset 20, which leaves room for the 10 header bytes that the wrap puts in
  // front of the payload.
  ASSERT_TRUE(buf_init(&b, 20));
  ASSERT_TRUE(buf_write(&b, "abc", 3));
  const net_addr to = addr_from_win(host::fake_addr("192.0.2.7", 1194));
  EXPECT_EQ(socks_udp_wrap(&b, to), SOCKS_UDP_HEADER);
  EXPECT_EQ(bytes(buf_bptr(b), buf_bptr(b) + buf_len(b)), (bytes{0, 0, 0, 1, 192, 0, 2, 7, 0x04, 0xaa, 'a', 'b', 'c'}));
  net_addr from;
  socks_udp_unwrap(&b, &from);
  EXPECT_EQ(buf_len(b), 3);
  EXPECT_EQ(host::fake_addr_text(addr_to_win(from)), "192.0.2.7:1194");

  // No headroom: nothing changes.
  buffer tight = buf_on_memory(storage.data(), 8);
  EXPECT_EQ(socks_udp_wrap(&tight, to), 0);
  EXPECT_EQ(buf_len(tight), 8);

  // The expected length cannot tell a dropped datagram from one with an empty payload: both leave
  // 0.
  struct {
    bytes dgram;
    int left;
  } cases[] = {
      {{0, 0, 0, 1, 1, 2, 3, 4, 0, 1}, 0},            // header only
      {{0, 0, 0, 1, 1, 2, 3, 4, 0, 1, 9}, 1},         // one payload byte
      {{0, 0, 0, 1, 1, 2, 3, 4, 0}, 0},               // 9 bytes: dropped
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1, 9}, 0},         // fragment number 1: dropped
      {{0, 0, 0, 3, 1, 2, 3, 4, 0, 1, 9}, 0},         // not IPv4: dropped
  };
  // Not const, because the buffer works directly on the row's own bytes.
  for (auto& c : cases) {
    buffer d = buf_on_memory(c.dgram.data(), c.dgram.size());
    socks_udp_unwrap(&d, &from);
    EXPECT_EQ(buf_len(d), c.left);
  }
}

TEST(socks, ReplyReaderLengthsByAddressType) {
  struct {
    bytes reply;
    socks_reply_status last;
    int len;
  } cases[] = {
      {{5, 0, 0, 1, 1, 2, 3, 4, 0, 1}, SOCKS_REPLY_DONE, 10},
      {cat({{5, 0, 0, 4}, bytes(16, 7), {0, 1}}), SOCKS_REPLY_DONE, 22},
      {{5, 0, 0, 3, 0, 0, 1}, SOCKS_REPLY_DONE, 7},
      {{5, 0, 0, 2, 0}, SOCKS_REPLY_BAD_TYPE, 5},
  };
  for (const auto& c : cases) {
    socks_reply_reader r;
    socks_reply_status st = SOCKS_REPLY_MORE;
    for (std::uint8_t byte : c.reply) {
      // The status must stay SOCKS_REPLY_MORE up to the last byte, so a reader that finishes early
      // fails here and one that finishes late fails after the loop. Full lengths are 4+4+2 = 10
      // for IPv4, 4+16+2 = 22 for IPv6 and 4+1+0+2 = 7 for an empty name. An unknown type is
      // reported at the fifth byte, one after the type itself.
      ASSERT_EQ(st, SOCKS_REPLY_MORE);
      st = socks_reply_add(&r, byte);
    }
    EXPECT_EQ(st, c.last);
    EXPECT_EQ(r.len, c.len);
  }
}

}  // namespace
