// Client NAT: option lines, the 64-entry table, address rewriting in both directions
// and checksum updates (header options, fragments, UDP without checksum).
#include "tunnel/clinat.h"
#include "tests/unit/support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmar {
namespace {

using kelmar::testing::log_capture;

// Returns the address in network byte order, the form in which the table and the packet bytes hold
// it. Text that does not parse fails the test and gives 0.
std::uint32_t ip4(const char* s) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
  return a.s_addr;
}

// One's complement sum of 16-bit big-endian words.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // A last odd byte counts as the high half of a word padded with zero. Carries stay in the upper
  // 16 bits of acc until fold.
  if (n & 1) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  return acc;
}
// Adds the carries back until none is left. One pass may not do: 0x1FFFF gives 0xFFFF + 1 =
// 0x10000, and the second pass gives 1.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// A packet as raw bytes, with checks that do not rely on the code under test. Data that includes
// its own correct checksum sums to 0xFFFF, which is what ip_ok and l4_ok look for.
struct packet {
  std::vector<std::uint8_t> b;
  // Bytes of IP header including options; the transport part starts here.
  int hlen = 20;
  int l4_len() const { return static_cast<int>(b.size()) - hlen; }
  // Sums the pseudo header that TCP and UDP checksums cover: both addresses at bytes 12 to 19, the
  // protocol and the transport length.
  std::uint32_t pseudo() const {
    std::uint32_t acc = sum16(b.data() + 12, 8);
    return acc + b[9] + static_cast<std::uint32_t>(l4_len());
  }
  bool ip_ok() const { return fold(sum16(b.data(), static_cast<std::size_t>(hlen))) == 0xFFFF; }
  bool l4_ok() const {
    return fold(sum16(b.data() + hlen, static_cast<std::size_t>(l4_len()), pseudo())) == 0xFFFF;
  }
  // memcpy keeps the network byte order, so the result compares directly with ip4, and alignment
  // does not matter.
  std::uint32_t src() const { std::uint32_t a; std::memcpy(&a, &b[12], 4); return a; }
  std::uint32_t dst() const { std::uint32_t a; std::memcpy(&a, &b[16], 4); return a; }
  std::uint16_t word(int off) const {
    return static_cast<std::uint16_t>(b[static_cast<std::size_t>(off)] << 8 | b[static_cast<std::size_t>(off) + 1]);
  }
};

void put16(std::vector<std::uint8_t>& v, int off, std::uint16_t x) {
  v[static_cast<std::size_t>(off)] = static_cast<std::uint8_t>(x >> 8);
  v[static_cast<std::size_t>(off) + 1] = static_cast<std::uint8_t>(x);
}

// An IPv4 packet with valid checksums. proto 6 or 17; l4_len bytes of transport
// header and payload; opt_len bytes of IP options; frag = flags/offset word.
packet make_packet(int proto, const char* src, const char* dst, int l4_len, int opt_len = 0,
                   std::uint16_t frag = 0, bool udp_no_checksum = false) {
  packet p;
  p.hlen = 20 + opt_len;
  p.b.assign(static_cast<std::size_t>(p.hlen + l4_len), 0);
  auto& b = p.b;
  // Version 4 goes in the high half and the header length in 4-byte words in the low half: 28
  // bytes give 0x47. opt_len must therefore be a multiple of 4.
  b[0] = static_cast<std::uint8_t>(0x40 | (p.hlen / 4));
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  put16(b, 4, 0x1234);
  put16(b, 6, frag);
  b[8] = 64;
  b[9] = static_cast<std::uint8_t>(proto);
  const std::uint32_t s = ip4(src), d = ip4(dst);
  std::memcpy(&b[12], &s, 4);
  std::memcpy(&b[16], &d, 4);
  for (int i = 20; i < p.hlen; ++i) b[static_cast<std::size_t>(i)] = 1;   // NOP options
  for (int i = p.hlen; i < static_cast<int>(b.size()); ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13 + 5);
  const int h = p.hlen;
  // A transport part too short for its header gets no checksum and keeps the fill pattern.
  if (proto == 6 && l4_len >= 20) {
    // The field must be zero while the sum is taken, since the fill pattern has already been
    // written there.
    put16(b, h + 16, 0);
    put16(b, h + 16, static_cast<std::uint16_t>(~fold(sum16(&b[static_cast<std::size_t>(h)], static_cast<std::size_t>(l4_len), p.pseudo()))));
  } else if (proto == 17 && l4_len >= 8) {
    put16(b, h + 4, static_cast<std::uint16_t>(l4_len));
    put16(b, h + 6, 0);
    if (!udp_no_checksum) {
      std::uint16_t c = static_cast<std::uint16_t>(~fold(sum16(&b[static_cast<std::size_t>(h)], static_cast<std::size_t>(l4_len), p.pseudo())));
      // In UDP 0 means that no checksum was computed, so a result of 0 is sent as 0xFFFF, which is
      // equal in one's complement.
      put16(b, h + 6, c ? c : 0xFFFF);
    }
  }
  // The header checksum comes last because it covers the fields set above.
  put16(b, 10, 0);
  put16(b, 10, static_cast<std::uint16_t>(~fold(sum16(b.data(), static_cast<std::size_t>(p.hlen)))));
  return p;
}

void transform(const client_nat_table* t, packet* p, int direction) {
  // The buffer points at the packet's own bytes, so the rewrite shows up in p.
  buffer buf = buf_on_memory(p->b.data(), p->b.size());
  clinat_transform(t, &buf, direction);
}

// t starts as null and the first option line creates the table; the destructor releases its memory
// through the arena.
struct table_fixture : ::testing::Test {
  arena a = arena_new();
  client_nat_table* t = nullptr;
  void add(const char* type, const char* net, const char* mask, const char* foreign) {
    // A failed assertion leaves add but not the test that called it.
    ASSERT_TRUE(clinat_option_add(&t, type, net, mask, foreign, M_INFO, &a));
  }
  ~table_fixture() override { arena_free(&a); }
};

using ClinatTable = table_fixture;
using ClinatTransform = table_fixture;

TEST_F(ClinatTable, OptionLines) {
  log_capture log;
  struct {
    const char* type;
    const char* net;
    const char* mask;
    const char* foreign;
    const char* message;   // nullptr: accepted
  } cases[] = {
      {"snat", "10.0.0.0", "255.255.255.0", "192.168.1.0", nullptr},
      {"dnat", "172.16.0.0", "255.255.0.0", "10.99.0.0", nullptr},
      {"SNAT", "10.0.0.0", "255.0.0.0", "10.0.0.0", "client-nat: type must be 'snat' or 'dnat'"},
      {"snat", "10.0.0", "255.0.0.0", "10.0.0.0", "client-nat: bad network: 10.0.0"},
      {"snat", "example.com", "255.0.0.0", "10.0.0.0", "client-nat: bad network: example.com"},
      {"snat", "10.0.0.0", "255.0.0.256", "10.0.0.0", "client-nat: bad netmask: 255.0.0.256"},
      {"dnat", "10.0.0.0", "255.0.0.0", "x", "client-nat: bad foreign network: x"},
  };
  for (const auto& c : cases) {
    // The capture outlives the row, so older messages are dropped to make the count refer to this
    // line.
    log.lines.clear();
    const int before = t ? t->n : 0;
    EXPECT_EQ(clinat_option_add(&t, c.type, c.net, c.mask, c.foreign, M_INFO, &a), c.message == nullptr);
    ASSERT_NE(t, nullptr);
    // A refused line must not add an entry, while accepted ones add up across the rows.
    EXPECT_EQ(t->n, before + (c.message ? 0 : 1));
    if (c.message) {
      EXPECT_EQ(log.count(c.message), 1) << c.message;
    }
  }
  EXPECT_EQ(t->entries[0].type, CN_SNAT);
  EXPECT_EQ(t->entries[0].network, ip4("10.0.0.0"));
  EXPECT_EQ(t->entries[0].netmask, ip4("255.255.255.0"));
  EXPECT_EQ(t->entries[0].foreign_network, ip4("192.168.1.0"));
  EXPECT_EQ(t->entries[1].type, CN_DNAT);

  log.lines.clear();
  clinat_print(t, M_INFO);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "*** CNAT list");
  EXPECT_EQ(log.lines[1], "  CNAT[0] t=0 10.0.0.0/255.255.255.0/192.168.1.0");
  EXPECT_EQ(log.lines[2], "  CNAT[1] t=1 172.16.0.0/255.255.0.0/10.99.0.0");
}

TEST_F(ClinatTable, SixtyFifthEntryRefusedWithOneWarning) {
  log_capture log;
  for (int i = 0; i < 64; ++i) {
    const std::string net = "10." + std::to_string(i) + ".0.0";
    add("snat", net.c_str(), "255.255.0.0", "192.168.0.0");
  }
  EXPECT_EQ(t->n, 64);
  EXPECT_EQ(log.count("overflow"), 0);
  // The line itself is valid, so the full table is the sole reason to refuse it.
  EXPECT_FALSE(clinat_option_add(&t, "dnat", "10.200.0.0", "255.255.0.0", "1.2.0.0", M_INFO, &a));
  EXPECT_EQ(t->n, 64);
  EXPECT_EQ(log.count("WARNING: client-nat table overflow (max 64 entries)"), 1);
  EXPECT_EQ(t->entries[63].network, ip4("10.63.0.0"));
}

TEST_F(ClinatTable, CopyAndRestoreAroundPulls) {
  add("snat", "10.0.0.0", "255.255.255.0", "192.168.1.0");
  add("dnat", "172.16.0.0", "255.255.0.0", "10.99.0.0");
  client_nat_table* saved = clinat_copy(t, &a);
  ASSERT_NE(saved, t);
  for (int pull = 0; pull < 3; ++pull) {
    // Each round must begin from the two saved entries. If the restore kept the pushed one, n
    // would be 4 in the second round.
    clinat_restore(&t, saved, &a);
    add("snat", "10.1.0.0", "255.255.0.0", "10.2.0.0");   // what the pull pushes
    ASSERT_EQ(t->n, 3);
    EXPECT_EQ(t->entries[0].network, ip4("10.0.0.0"));
    EXPECT_EQ(t->entries[1].network, ip4("172.16.0.0"));
    EXPECT_EQ(t->entries[2].network, ip4("10.1.0.0"));
  }
  // The pushed entries went into t and did not reach the saved copy.
  EXPECT_EQ(saved->n, 2);
  clinat_restore(&t, nullptr, &a);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(clinat_copy(nullptr, &a), nullptr);
}

TEST_F(ClinatTransform, RewritesByTypeAndDirection) {
  add("snat", "10.0.0.0", "255.255.255.0", "192.168.1.0");
  add("dnat", "172.16.0.0", "255.255.0.0", "10.99.0.0");
  struct {
    int direction;
    const char* src;
    const char* dst;
    const char* want_src;
    const char* want_dst;
  } cases[] = {
      // snat: the source going out, the destination coming in.
      {CN_OUTGOING, "10.0.0.5", "8.8.8.8", "192.168.1.5", "8.8.8.8"},
      {CN_INCOMING, "8.8.8.8", "192.168.1.5", "8.8.8.8", "10.0.0.5"},
      // dnat: the destination going out, the source coming in.
      {CN_OUTGOING, "8.8.4.4", "172.16.3.4", "8.8.4.4", "10.99.3.4"},
      {CN_INCOMING, "10.99.3.4", "8.8.4.4", "172.16.3.4", "8.8.4.4"},
      // both fields in one packet
      {CN_OUTGOING, "10.0.0.9", "172.16.200.1", "192.168.1.9", "10.99.200.1"},
      {CN_INCOMING, "10.99.200.1", "192.168.1.9", "172.16.200.1", "10.0.0.9"},
      // the wrong side of an entry does not match
      {CN_OUTGOING, "192.168.1.5", "10.0.0.5", "192.168.1.5", "10.0.0.5"},
      {CN_INCOMING, "10.0.0.5", "10.99.0.1", "10.0.0.5", "10.99.0.1"},
  };
  for (int proto : {6, 17}) {
    for (const auto& c : cases) {
      packet p = make_packet(proto, c.src, c.dst, 60);
      const auto before = p.b;
      transform(t, &p, c.direction);
      EXPECT_EQ(p.src(), ip4(c.want_src)) << proto << " " << c.src << " " << c.dst;
      EXPECT_EQ(p.dst(), ip4(c.want_dst)) << proto << " " << c.src << " " << c.dst;
      EXPECT_TRUE(p.ip_ok());
      EXPECT_TRUE(p.l4_ok()) << proto << " " << c.src << " " << c.dst;
      // A packet that matched nothing must be identical to the byte, checksums included.
      if (p.src() == ip4(c.src) && p.dst() == ip4(c.dst)) {
        EXPECT_EQ(p.b, before);
      }
    }
  }
}

TEST_F(ClinatTransform, FirstMatchingEntryWins) {
  add("snat", "10.0.0.0", "255.255.255.0", "192.168.1.0");
  add("snat", "10.0.0.0", "255.255.0.0", "172.20.0.0");    // also matches, ignored
  add("snat", "10.0.1.0", "255.255.255.0", "172.30.1.0");  // never reached for 10.0.1.x
  packet p = make_packet(6, "10.0.0.7", "1.1.1.1", 40);
  transform(t, &p, CN_OUTGOING);
  EXPECT_EQ(p.src(), ip4("192.168.1.7"));
  packet q = make_packet(6, "10.0.1.7", "1.1.1.1", 40);
  transform(t, &q, CN_OUTGOING);
  EXPECT_EQ(q.src(), ip4("172.20.1.7"));
  // Rewritten once: the new source is not matched again by a later entry.
  client_nat_table* chain = nullptr;
  ASSERT_TRUE(clinat_option_add(&chain, "snat", "10.0.0.0", "255.255.255.0", "10.0.1.0", M_INFO, &a));
  ASSERT_TRUE(clinat_option_add(&chain, "snat", "10.0.1.0", "255.255.255.0", "10.0.2.0", M_INFO, &a));
  packet r = make_packet(17, "10.0.0.3", "1.1.1.1", 30);
  transform(chain, &r, CN_OUTGOING);
  // A second match would have given 10.0.2.3.
  EXPECT_EQ(r.src(), ip4("10.0.1.3"));
  EXPECT_TRUE(r.ip_ok() && r.l4_ok());
}

TEST_F(ClinatTransform, ChecksumsHeaderOptionsFragmentsAndShortPackets) {
  add("snat", "10.0.0.0", "255.255.255.0", "192.168.77.0");
  // The transport checksum may be touched just when the packet holds it. Later fragments have a
  // non-zero offset in the low 13 bits of frag and carry plain payload, while 0x2000 sets the
  // more-fragments bit at offset 0. The short rows have 19 of 20 TCP header bytes and 7 of 8 UDP
  // header bytes.
  struct {
    const char* name;
    int proto;
    int l4_len;
    int opt_len;
    std::uint16_t frag;
    bool udp_no_csum;
    bool l4_touched;   // the transport checksum must change (and stay valid)
  } cases[] = {
      {"tcp", 6, 40, 0, 0, false, true},
      {"tcp with IP options", 6, 40, 8, 0, false, true},
      {"tcp first fragment (MF)", 6, 40, 0, 0x2000, false, true},
      {"tcp header cut short", 6, 19, 0, 0, false, false},
      {"udp", 17, 30, 0, 0, false, true},
      {"udp with IP options", 17, 30, 12, 0, false, true},
      {"udp without checksum", 17, 30, 0, 0, true, false},
      {"udp of 27 bytes", 17, 7, 0, 0, false, false},
      {"udp later fragment", 17, 30, 0, 0x00B9, false, false},
      {"tcp later fragment", 6, 40, 4, 0x2010, false, false},
      {"icmp", 1, 30, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    packet p = make_packet(c.proto, "10.0.0.44", "203.0.113.9", c.l4_len, c.opt_len, c.frag,
                           c.udp_no_csum);
    const std::vector<std::uint8_t> l4_before(p.b.begin() + p.hlen, p.b.end());
    transform(t, &p, CN_OUTGOING);
    EXPECT_EQ(p.src(), ip4("192.168.77.44")) << c.name;
    EXPECT_TRUE(p.ip_ok()) << c.name;
    const std::vector<std::uint8_t> l4_after(p.b.begin() + p.hlen, p.b.end());
    if (c.l4_touched) {
      EXPECT_NE(l4_after, l4_before) << c.name;
      EXPECT_TRUE(p.l4_ok()) << c.name;
    } else {
      EXPECT_EQ(l4_after, l4_before) << c.name;
    }
    if (c.udp_no_csum) {
      // Updating the 0 would turn it into a wrong checksum that the receiver then checks.
      EXPECT_EQ(p.word(p.hlen + 6), 0) << c.name;
    }
  }
}

TEST_F(ClinatTransform, MalformedPacketsUntouched) {
  add("snat", "10.0.0.0", "255.0.0.0", "192.0.0.0");
  packet good = make_packet(6, "10.1.2.3", "1.1.1.1", 20);
  // The source matches the entry, so the malformed header is what keeps the bytes unchanged. 0x44
  // claims 4 * 4 = 16 header bytes, and 0x47 claims 28 where 24 are left.
  struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"shorter than a header", std::vector<std::uint8_t>(good.b.begin(), good.b.begin() + 19)},
      {"IPv6 version", [&] { auto v = good.b; v[0] = 0x65; return v; }()},
      {"header length below 20", [&] { auto v = good.b; v[0] = 0x44; return v; }()},
      {"header length past the end", [&] { auto v = good.b; v.resize(24); v[0] = 0x47; return v; }()},
  };
  for (auto& c : cases) {
    // The transform works on a copy, leaving c.bytes as the reference.
    auto copy = c.bytes;
    buffer buf = buf_on_memory(copy.data(), copy.size());
    clinat_transform(t, &buf, CN_OUTGOING);
    EXPECT_EQ(copy, c.bytes) << c.name;
  }
  // No table, or an empty one: nothing happens.
  packet p = make_packet(6, "10.1.2.3", "1.1.1.1", 20);
  const auto before = p.b;
  transform(nullptr, &p, CN_OUTGOING);
  EXPECT_EQ(p.b, before);
}

}  // namespace
}  // namespace kelmar
