// The driver stand-in's frame engine (tun emulation) and the INI registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/driver.h"
#include "host/vanteth.h"

namespace {

using bytes = std::vector<std::uint8_t>;

const std::uint8_t MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::uint8_t HOST_MAC[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// Each caller gets its own state, so counters and log lines from one test cannot reach another.
// The peer address is derived from the local MAC, which is why later checks compare with
// st.peer_mac instead of a literal.
host::VantethState p2p_state() {
  host::VantethState st;
  std::memcpy(st.mac, MAC, 6);
  host::vanteth_peer_mac(st.mac, st.peer_mac);
  st.mode = host::VantethMode::tun_p2p;
  st.local = 0x0A070005;    // 10.7.0.5
  st.remote = 0x0A070006;   // 10.7.0.6
  st.netmask = 0xFFFFFFFC;
  return st;
}

// Puts the 14-byte header in front of the body, type high byte first, and adds no padding, so a
// frame is exactly 14 bytes longer than its body. Both address pointers must have 6 readable
// bytes.
bytes eth(const std::uint8_t* dst, const std::uint8_t* src, std::uint16_t type, const bytes& body) {
  bytes f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(static_cast<std::uint8_t>(type >> 8));
  f.push_back(static_cast<std::uint8_t>(type));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The body is 28 bytes: 8 fixed, sender MAC at 8, sender IP at 14, a zeroed target MAC at 18 and
// target IP at 24. Addresses are plain integers written from the top byte down, so 0x0A070005
// becomes 0A 07 00 05.
bytes arp_request(std::uint32_t spa, std::uint32_t tpa) {
  bytes a = {0, 1, 8, 0, 6, 4, 0, 1};
  a.insert(a.end(), HOST_MAC, HOST_MAC + 6);
  for (int i = 3; i >= 0; --i) a.push_back(static_cast<std::uint8_t>(spa >> (8 * i)));
  for (int i = 0; i < 6; ++i) a.push_back(0);
  for (int i = 3; i >= 0; --i) a.push_back(static_cast<std::uint8_t>(tpa >> (8 * i)));
  return a;
}

// Only the version byte and the total length are real. Everything else, the header checksum
// included, stays 0xAB, so a test that expects delivery also expects that checksum not to be
// verified. The size must be at least 4.
bytes ipv4_packet(std::size_t total) {
  bytes p(total, 0xAB);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  return p;
}

// Adds big-endian 16-bit words to a starting sum, takes an odd last byte as a high half, then
// folds the carries back in: 0x1FFFE becomes 0xFFFF. The result is not complemented, so it serves
// both to create a checksum and to verify one.
std::uint16_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// A neighbour solicitation from fe80::1 for `target`, with a valid checksum.
bytes solicitation(const std::uint8_t target[16]) {
  // The 24 bytes are the 8-byte ICMPv6 part and the 16-byte target, with no option after them.
  bytes ip(40 + 24, 0);
  ip[0] = 0x60;
  ip[5] = 24;
  ip[6] = 58;
  ip[7] = 255;
  ip[8] = 0xfe; ip[9] = 0x80; ip[23] = 1;                             // source fe80::1
  // Only the last target byte is copied into the group address, which fits targets whose two bytes
  // before it are zero: fe80::8 gives ff02::1:ff00:8 and the MAC 33:33:ff:00:00:08.
  ip[24] = 0xff; ip[25] = 0x02; ip[35] = 1; ip[36] = 0xff; ip[39] = target[15];  // solicited-node
  std::uint8_t* icmp = ip.data() + 40;
  icmp[0] = 135;
  std::memcpy(icmp + 8, target, 16);
  // The pseudo-header covers both addresses, the payload length and the next-header value. It is
  // summed while the checksum field is still zero, as the algorithm requires.
  std::uint32_t pseudo = ones_sum(ip.data() + 8, 32, 0) + 24 + 58;
  std::uint16_t sum = ones_sum(icmp, 24, pseudo);
  icmp[2] = static_cast<std::uint8_t>(~sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(~sum);
  const std::uint8_t mcast[6] = {0x33, 0x33, 0xff, 0, 0, target[15]};
  return eth(mcast, HOST_MAC, 0x86DD, ip);
}

TEST(VantethEngine, arp_answered_only_for_the_emulated_peer) {
  struct Case { host::VantethMode mode; std::uint32_t target; bool answered; };
  const Case cases[] = {
      {host::VantethMode::tun_p2p, 0x0A070006, true},
      {host::VantethMode::tun_p2p, 0x0A070005, false},   // our own address
      {host::VantethMode::tun_p2p, 0x0A070007, false},
      {host::VantethMode::tun_subnet, 0x0A070007, true}, // any other subnet address
      {host::VantethMode::tun_subnet, 0x0A070005, false},
      {host::VantethMode::tun_subnet, 0x0A080001, false},
  };
  const std::uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (const Case& c : cases) {
    // A fresh state per case keeps the later check for exactly one answered ARP valid.
    host::VantethState st = p2p_state();
    st.mode = c.mode;
    if (c.mode == host::VantethMode::tun_subnet) st.netmask = 0xFFFFFF00;
    std::uint8_t reply[host::VANTETH_REPLY_MAX];
    bytes f = eth(bcast, HOST_MAC, 0x0806, arp_request(0x0A070005, c.target));
    host::RxResult r = host::vanteth_rx(st, f.data(), f.size(), reply);
    if (!c.answered) {
      EXPECT_EQ(r.action, host::RxAction::drop) << std::hex << c.target;
      continue;
    }
    // Assertions rather than expectations, because the byte checks below would otherwise read a
    // reply buffer that was not filled. The length is 14 + 28 = 42.
    ASSERT_EQ(r.action, host::RxAction::reply);
    ASSERT_EQ(r.reply_len, 42u);
    EXPECT_EQ(0, std::memcmp(reply, HOST_MAC, 6));           // to the asker
    EXPECT_EQ(0, std::memcmp(reply + 6, st.peer_mac, 6));
    EXPECT_EQ(reply[14 + 7], 2);                              // op: reply
    EXPECT_EQ(0, std::memcmp(reply + 14 + 8, st.peer_mac, 6));
    EXPECT_EQ(0, std::memcmp(reply + 14 + 14, f.data() + 14 + 24, 4));  // sender = asked address
    EXPECT_EQ(0, std::memcmp(reply + 14 + 18, HOST_MAC, 6));
    EXPECT_EQ(st.arp, 1u);
    EXPECT_FALSE(st.log.empty());
  }
}

TEST(VantethEngine, ip_frames_are_stripped_and_checked) {
  host::VantethState st = p2p_state();
  std::uint8_t reply[host::VANTETH_REPLY_MAX];
  struct Case { bytes frame; bool deliver; std::size_t len; };
  bytes padded = ipv4_packet(28);
  // With the header this makes a 60-byte frame carrying a 28-byte packet. The expected length of
  // 28 shows that it must come from the IP header, not from the frame size.
  padded.resize(46, 0);   // Ethernet minimum padding
  bytes bad_total = ipv4_packet(40);
  bad_total[3] = 200;     // claims more than the frame holds
  bytes v6(60, 0);
  v6[0] = 0x60;
  // The IPv6 length field leaves out the 40-byte header, so 20 here describes a 60-byte packet.
  v6[5] = 20;
  const Case cases[] = {
      {eth(st.peer_mac, MAC, 0x0800, ipv4_packet(60)), true, 60},
      {eth(st.peer_mac, MAC, 0x0800, padded), true, 28},
      {eth(st.peer_mac, MAC, 0x86DD, v6), true, 60},
      {eth(st.peer_mac, MAC, 0x0800, bad_total), false, 0},
      {eth(st.peer_mac, MAC, 0x0800, bytes(10, 0x45)), false, 0},   // shorter than a header
      {eth(st.peer_mac, MAC, 0x86DD, ipv4_packet(60)), false, 0},   // version mismatch
      {eth(HOST_MAC, MAC, 0x0800, ipv4_packet(60)), false, 0},      // not to the peer
      {bytes(13, 0), false, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    host::RxResult r = host::vanteth_rx(st, c.frame.data(), c.frame.size(), reply);
    EXPECT_EQ(r.action == host::RxAction::deliver, c.deliver) << i;
    if (c.deliver) {
      EXPECT_EQ(r.offset, host::ETH_HDR_LEN) << i;
      EXPECT_EQ(r.len, c.len) << i;
    }
  }
}

TEST(VantethEngine, tap_mode_passes_frames_whole) {
  host::VantethState st = p2p_state();
  st.mode = host::VantethMode::tap;
  std::uint8_t reply[host::VANTETH_REPLY_MAX];
  // This frame is not addressed to the peer and asks for a foreign address, so neither tun
  // filtering nor ARP emulation may touch it in tap mode.
  bytes f = eth(HOST_MAC, MAC, 0x0806, arp_request(1, 2));
  host::RxResult r = host::vanteth_rx(st, f.data(), f.size(), reply);
  EXPECT_EQ(r.action, host::RxAction::deliver);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.len, f.size());
}

TEST(VantethEngine, neighbour_solicitation_for_fe80_8_answered) {
  host::VantethState st = p2p_state();
  std::uint8_t reply[host::VANTETH_REPLY_MAX];
  const std::uint8_t peer[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
  bytes ns = solicitation(peer);
  host::RxResult r = host::vanteth_rx(st, ns.data(), ns.size(), reply);
  ASSERT_EQ(r.action, host::RxAction::reply);
  // The advertisement is 8 bytes larger than the solicitation: 24 bytes plus a link-layer address
  // option, whose MAC starts at offset 26.
  ASSERT_EQ(r.reply_len, 14u + 40 + 32);
  const std::uint8_t* ip = reply + 14;
  EXPECT_EQ(ip[7], 255);
  EXPECT_EQ(0, std::memcmp(ip + 8, peer, 16));
  EXPECT_EQ(ip[24 + 15], 1);   // back to fe80::1
  const std::uint8_t* na = ip + 40;
  EXPECT_EQ(na[0], 136);
  EXPECT_EQ(na[4], 0x60);      // solicited, override
  EXPECT_EQ(0, std::memcmp(na + 26, st.peer_mac, 6));
  std::uint32_t pseudo = ones_sum(ip + 8, 32, 0) + 32 + 58;
  EXPECT_EQ(ones_sum(na, 32, pseudo), 0xFFFF);   // checksum verifies

  bytes corrupt = ns;
  // The last byte belongs to the target address, so the flip turns 8 into 9 and leaves the old
  // checksum behind. The next case asks for the same fe80::9 with a valid checksum.
  corrupt.back() ^= 1;
  EXPECT_EQ(host::vanteth_rx(st, corrupt.data(), corrupt.size(), reply).action, host::RxAction::drop);
  std::uint8_t other[16];
  std::memcpy(other, peer, 16);
  other[15] = 9;
  bytes ns2 = solicitation(other);
  EXPECT_EQ(host::vanteth_rx(st, ns2.data(), ns2.size(), reply).action, host::RxAction::drop);
  bytes cut(ns.begin(), ns.end() - 1);
  EXPECT_EQ(host::vanteth_rx(st, cut.data(), cut.size(), reply).action, host::RxAction::drop);
}

TEST(VantethEngine, outgoing_header) {
  host::VantethState st = p2p_state();
  std::uint8_t hdr[host::ETH_HDR_LEN];
  bytes v4 = ipv4_packet(40);
  ASSERT_TRUE(host::vanteth_tx_header(st, v4.data(), v4.size(), hdr));
  // The direction is the reverse of the receive tests: the emulated peer is the source and the
  // local MAC the destination.
  EXPECT_EQ(0, std::memcmp(hdr, MAC, 6));
  EXPECT_EQ(0, std::memcmp(hdr + 6, st.peer_mac, 6));
  EXPECT_EQ(hdr[12], 0x08);
  EXPECT_EQ(hdr[13], 0x00);
  bytes v6(40, 0);
  v6[0] = 0x60;
  ASSERT_TRUE(host::vanteth_tx_header(st, v6.data(), v6.size(), hdr));
  EXPECT_EQ(hdr[12], 0x86);
  bytes junk = {0x10, 1, 2};
  EXPECT_FALSE(host::vanteth_tx_header(st, junk.data(), junk.size(), hdr));
  // One byte less than the smallest IPv4 header.
  EXPECT_FALSE(host::vanteth_tx_header(st, v4.data(), 19, hdr));
}

TEST(VantethEngine, log_ring_is_bounded) {
  host::VantethState st;
  for (int i = 0; i < 100; ++i) host::vanteth_log(st, "line %d", i);
  ASSERT_EQ(st.log.size(), host::VANTETH_LOG_LINES);
  EXPECT_EQ(st.log.front(), "line 36");
  EXPECT_EQ(st.log.back(), "line 99");
}

TEST(IniRegistry, keys_subkeys_and_values) {
  auto reg = host::registry_from_text(
      "; comment\n"
      "[HKLM\\A\\B\\k1]\r\nName=one\r\n"
      "[HKLM\\A\\B\\k2\\Deep]\nx=1\n"
      "[HKLM\\A\\B\\K1\\Sub]\n"
      "[HKLM\\A\\B\\k3]\nCount=dword:5\nTyped=sz:dword:x\n"
      "[HKCU\\A\\B\\k4]\n");
  int key;
  ASSERT_EQ(reg->open("A\\B", &key), 0u);
  std::vector<std::string> subs;
  std::string name;
  // Enumeration has no count; it ends at the first index that returns an error.
  for (host::u32 i = 0; reg->subkey(key, i, &name) == 0; ++i) subs.push_back(name);
  // k2 exists only through its subkey Deep, and K1\Sub adds nothing because it matches k1 without
  // regard to case.
  EXPECT_EQ(subs, (std::vector<std::string>{"k1", "k2", "k3"}));   // distinct, file order
  EXPECT_EQ(reg->subkey(key, 3, &name), host::ERR_NO_MORE_ITEMS);
  reg->close(key);

  ASSERT_EQ(reg->open("a\\b\\K1", &key), 0u);
  std::string v;
  EXPECT_EQ(reg->string(key, "name", &v), 0u);
  EXPECT_EQ(v, "one");
  EXPECT_EQ(reg->string(key, "missing", &v), host::ERR_FILE_NOT_FOUND);
  reg->close(key);

  ASSERT_EQ(reg->open("A\\B\\k3", &key), 0u);
  // The dword: prefix makes the value a number, which a string read refuses. An sz: prefix forces
  // text, so what follows it is kept literally.
  EXPECT_EQ(reg->string(key, "Count", &v), host::ERR_INVALID_DATA);
  EXPECT_EQ(reg->string(key, "Typed", &v), 0u);
  EXPECT_EQ(v, "dword:x");
  reg->close(key);

  EXPECT_EQ(reg->open("A\\B\\k4", &key), host::ERR_FILE_NOT_FOUND);   // not under HKLM
  // A key path must match whole components, so sharing the leading text A\B is not enough.
  EXPECT_EQ(reg->open("A\\Bx", &key), host::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(reg->subkey(999, 0, &name), host::ERR_INVALID_HANDLE);
}

}  // namespace
