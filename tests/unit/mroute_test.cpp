// Packet addresses and the server's routing tables: extraction from IPv4, IPv6, ARP
// and Ethernet at their length boundaries, masking and printing, the address table,
// and longest-prefix lookups through the prefix tracker.

#include <gtest/gtest.h>

#include <vector>

#include "server/mroute.h"
#include "windows/tun.h"

using namespace kelmar;

namespace {

// Makes a buffer that points into the vector without copying. Resizing the vector can move or
// shorten its storage, so the tests call this again after each resize.
buffer on(std::vector<std::uint8_t>& v) {
  buffer b;
  b.data = v.data();
  b.capacity = static_cast<std::int32_t>(v.size());
  b.len = static_cast<std::int32_t>(v.size());
  return b;
}

// Builds a bare IPv4 header that may be cut short. The length checks keep each write inside the
// vector: with len 19 the destination loses its last byte.
std::vector<std::uint8_t> ipv4(std::uint8_t proto, std::vector<std::uint8_t> src, std::vector<std::uint8_t> dst,
                               std::size_t len = 20) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x45;
  if (len > 9) p[9] = proto;
  for (int i = 0; i < 4 && 12 + i < static_cast<int>(len); ++i) p[12 + i] = src[i];
  for (int i = 0; i < 4 && 16 + i < static_cast<int>(len); ++i) p[16 + i] = dst[i];
  return p;
}

TEST(PacketAddr, ip_extraction_boundaries) {
  packet_addr s, d;
  auto p = ipv4(6, {10, 8, 0, 6}, {10, 8, 0, 1});
  EXPECT_EQ(paddr_extract_ip(&s, &d, on(p)), EXTRACT_OK);
  EXPECT_EQ(paddr_print(&s, 0), "10.8.0.6");
  EXPECT_EQ(paddr_print(&d, 0), "10.8.0.1");
  auto short19 = ipv4(6, {10, 8, 0, 6}, {10, 8, 0, 1}, 19);
  EXPECT_EQ(paddr_extract_ip(&s, &d, on(short19)), 0u);
  auto mc = ipv4(2, {10, 8, 0, 6}, {224, 0, 0, 1});
  EXPECT_EQ(paddr_extract_ip(&s, &d, on(mc)), EXTRACT_OK | EXTRACT_MCAST | EXTRACT_IGMP);

  // Only the version nibble and the first destination byte, at offset 24, are set; 0xFF there
  // makes the address multicast. Forty bytes is the whole fixed IPv6 header, so 39 must yield
  // nothing.
  std::vector<std::uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[24] = 0xFF;
  EXPECT_EQ(paddr_extract_ip(&s, &d, on(v6)), EXTRACT_OK | EXTRACT_MCAST);
  EXPECT_EQ(d.len, 16);
  v6.resize(39);
  EXPECT_EQ(paddr_extract_ip(&s, &d, on(v6)), 0u);
  std::vector<std::uint8_t> v5{0x50, 0, 0};
  EXPECT_EQ(paddr_extract_ip(&s, &d, on(v5)), 0u);
  // With no bytes there is not even a version nibble to read, so the length has to be checked
  // first.
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(paddr_extract_ip(&s, &d, on(empty)), 0u);
}

TEST(PacketAddr, ethernet_and_arp) {
  std::vector<std::uint8_t> f(14 + 28, 0);
  for (int i = 0; i < 6; ++i) f[i] = 0xFF;             // broadcast destination
  f[6] = 0x02; f[11] = 0x01;                           // source MAC 02:00:00:00:00:01
  f[12] = 0x08; f[13] = 0x06;                          // ARP
  // The sender's IPv4 address starts at byte 14 of the ARP body and the target's at byte 24; the
  // latter is what ed prints.
  std::uint8_t arp[28] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 8, 0, 6, 0, 0, 0, 0, 0, 0, 10, 8, 0, 1};
  std::copy(arp, arp + 28, f.begin() + 14);
  packet_addr s, d, es, ed;
  // One result carries two sets of flags: the Ethernet layer in the low bits and the ARP layer
  // shifted left by 4. The broadcast flag belongs to the outer layer only.
  const unsigned r = paddr_extract(&s, &d, &es, &ed, on(f), ADAPTER_DEV_TAP);
  EXPECT_EQ(r, EXTRACT_OK | EXTRACT_BCAST | (EXTRACT_OK << 4));
  EXPECT_EQ(paddr_print(&s, 0), "02:00:00:00:00:01");
  EXPECT_EQ(paddr_print(&ed, PRINT_SHOW_ARP), "ARP/10.8.0.1");
  EXPECT_FALSE(paddr_learnable(d));
  EXPECT_TRUE(paddr_learnable(s));
  f.resize(14 + 27);                                   // ARP one byte short: outer only
  EXPECT_EQ(paddr_extract(&s, &d, &es, &ed, on(f), ADAPTER_DEV_TAP), EXTRACT_OK | EXTRACT_BCAST);
  // One byte less than the 14-byte Ethernet header, so not even the outer addresses can be taken.
  f.resize(13);
  EXPECT_EQ(paddr_extract(&s, &d, &es, &ed, on(f), ADAPTER_DEV_TAP), 0u);
}

TEST(PacketAddr, masking_printing_hash_equality) {
  packet_addr a = paddr_ipv4(0x0A010203, PADDR_WITH_NETBITS);
  a.netbits = 16;
  paddr_mask_host_bits(&a);
  EXPECT_EQ(paddr_print(&a, 0), "10.1.0.0/16");
  EXPECT_EQ(paddr_print(&a, PRINT_SUBNET), "10.1.0.0/255.255.0.0");
  packet_addr zero = paddr_ipv4(0, 0);
  EXPECT_EQ(paddr_print(&zero, PRINT_EMPTY_IF_UNDEF), "");
  EXPECT_EQ(paddr_print(nullptr, 0), "[NULL]");
  std::uint8_t b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  packet_addr v6 = paddr_ipv6(b6, PADDR_WITH_NETBITS);
  // 116 bits leave 12 host bits, so the final group 0x1234 becomes 0x1000. The cut falls inside
  // byte 14, which keeps its upper half.
  v6.netbits = 116;
  paddr_mask_host_bits(&v6);
  EXPECT_EQ(paddr_print(&v6, 0), "2001:db8::1000/116");
  packet_addr x = paddr_ipv4(0x0A080006, 0), y = paddr_ipv4(0x0A080006, 0);
  EXPECT_TRUE(paddr_equal(x, y));
  EXPECT_EQ(paddr_hash(x, 7), paddr_hash(y, 7));
  // Equality covers the prefix length as well: the addresses still match, yet the keys now differ.
  y.netbits = 32;
  EXPECT_FALSE(paddr_equal(x, y));
}

TEST(AddrTable, add_lookup_replace_remove_and_walk) {
  addr_table t;
  // Three buckets are asked for and four are made. The 50 keys below then put at least 13 in some
  // bucket, so lookup and removal have to work on shared buckets.
  addr_table_init(&t, 3, 99);
  EXPECT_EQ(t.buckets.size(), 4u);
  int v1 = 1, v2 = 2;
  std::vector<packet_addr> keys;
  for (std::uint32_t i = 0; i < 50; ++i) keys.push_back(paddr_ipv4(0x0A000000 + i, 0));
  for (auto& k : keys) EXPECT_TRUE(addr_table_add(&t, k, &v1, false));
  EXPECT_EQ(t.n_elements, 50);
  // Without the replace flag an existing key makes the add fail and keeps the old value; with it
  // the value is exchanged.
  EXPECT_FALSE(addr_table_add(&t, keys[3], &v2, false));
  EXPECT_EQ(addr_table_lookup(&t, keys[3]), &v1);
  EXPECT_TRUE(addr_table_add(&t, keys[3], &v2, true));
  EXPECT_EQ(addr_table_lookup(&t, keys[3]), &v2);
  EXPECT_TRUE(addr_table_remove(&t, keys[3]));
  EXPECT_FALSE(addr_table_remove(&t, keys[3]));
  EXPECT_EQ(addr_table_lookup(&t, keys[3]), nullptr);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 3) {
      EXPECT_EQ(addr_table_lookup(&t, keys[i]), &v1) << i;
    }
  }
  int seen = 0;
  // The callback's return value tells the walk to delete the entry it has just shown. Of 49 keys
  // left, the 25 even ones go and 24 remain; the removed key, number 3, was odd.
  addr_table_walk(&t, 0, t.buckets.size(), [&](const packet_addr& k, void*) {
    ++seen;
    return paddr_ipv4_value(k) % 2 == 0;   // delete the even ones while walking
  });
  EXPECT_EQ(seen, 49);
  EXPECT_EQ(t.n_elements, 24);
  addr_table_free(&t);
}

TEST(PrefixTracker, longest_first_and_refcounted) {
  prefix_tracker t;
  prefix_tracker_add(&t, 16);
  prefix_tracker_add(&t, 24);
  // A second 16 raises a count and adds no list entry, so four adds give three prefixes. It then
  // takes two deletes to remove 16, after which 8 moves up to index 1.
  prefix_tracker_add(&t, 16);
  prefix_tracker_add(&t, 8);
  ASSERT_EQ(t.n_prefix, 3);
  EXPECT_EQ(t.prefix_list[0], 24);
  EXPECT_EQ(t.prefix_list[1], 16);
  EXPECT_EQ(t.prefix_list[2], 8);
  // Taken after the adds, so the later comparison shows that the deletes themselves advance the
  // generation.
  const std::uint32_t g = t.cache_generation;
  prefix_tracker_del(&t, 16);
  EXPECT_EQ(t.n_prefix, 3);
  prefix_tracker_del(&t, 16);
  EXPECT_EQ(t.n_prefix, 2);
  EXPECT_EQ(t.prefix_list[1], 8);
  EXPECT_GT(t.cache_generation, g);
}

}  // namespace
