// The address pool: net30 and individual entries, reuse by common name, the oldest
// free entry first, duplicate-cn, reserved entries of a read-only persistence file,
// and the persistence text in both directions.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/pool.h"

using namespace kelmar;

namespace {

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(c) << 8 |
         static_cast<std::uint32_t>(d);
}

struct PoolTest : ::testing::Test {
  void SetUp() override {
    error_reset();
    set_debug_level(0, true);
  }
};

TEST_F(PoolTest, net30_and_individual_sizes_and_first_entries) {
  addr_pool* p = pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, false, ipv6_addr{}, 0);
  EXPECT_EQ(p->size, 62);
  std::uint32_t l, r;
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "a", 100), 0);
  EXPECT_EQ(l, ip(10, 8, 0, 5));
  EXPECT_EQ(r, ip(10, 8, 0, 6));
  EXPECT_EQ(pool_index_of(*p, ip(10, 8, 0, 9)), 1);
  EXPECT_EQ(pool_index_of(*p, ip(10, 8, 1, 0)), -1);
  pool_free(p);

  p = pool_create(POOL_INDIV, ip(10, 8, 0, 2), ip(10, 8, 0, 254), false, false, ipv6_addr{}, 0);
  EXPECT_EQ(p->size, 253);
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "a", 100), 0);
  EXPECT_EQ(l, 0u);
  EXPECT_EQ(r, ip(10, 8, 0, 2));
  EXPECT_EQ(pool_index_of(*p, ip(10, 8, 0, 1)), -1);
  pool_free(p);
}

TEST_F(PoolTest, returning_name_gets_its_entry_others_get_the_oldest_free) {
  addr_pool* p = pool_create(POOL_INDIV, ip(10, 0, 0, 1), ip(10, 0, 0, 4), false, false, ipv6_addr{}, 0);
  std::uint32_t l, r;
  ASSERT_EQ(pool_acquire(p, &l, &r, nullptr, "a", 10), 0);
  ASSERT_EQ(pool_acquire(p, &l, &r, nullptr, "b", 10), 1);
  pool_release(p, 0, false, 20);   // a leaves at 20
  pool_release(p, 1, false, 30);   // b leaves at 30
  // A newcomer takes a never-used entry (release time 0) before either.
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "c", 40), 2);
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "b", 40), 1);   // b gets its own back
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "d", 40), 3);
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "e", 40), 0);   // a's entry, released longest ago
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "f", 40), -1);  // full
  pool_release(p, 99, true, 50);                              // out of range: ignored
  pool_free(p);

  p = pool_create(POOL_INDIV, ip(10, 0, 0, 1), ip(10, 0, 0, 4), true, false, ipv6_addr{}, 0);
  ASSERT_EQ(pool_acquire(p, &l, &r, nullptr, "a", 10), 0);
  ASSERT_EQ(pool_acquire(p, &l, &r, nullptr, "b", 10), 1);
  pool_release(p, 1, false, 20);
  pool_release(p, 0, false, 30);
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "b", 40), 0);   // duplicate-cn: lowest free, names ignored
  pool_free(p);
}

TEST_F(PoolTest, persistence_round_trip_and_read_only_reservation) {
  addr_pool* p = pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, false, ipv6_addr{}, 0);
  std::uint32_t l, r;
  ASSERT_EQ(pool_acquire(p, &l, &r, nullptr, "alpha", 1), 0);
  ASSERT_EQ(pool_acquire(p, &l, &r, nullptr, "bad,name", 1), 1);
  ASSERT_EQ(pool_acquire(p, &l, &r, nullptr, "beta", 1), 2);
  pool_release(p, 2, false, 5);
  // Names with a comma stay out of the file; soft-released entries stay in it.
  const std::string text = pool_write_text(*p);
  EXPECT_EQ(text, "alpha,10.8.0.4\nbeta,10.8.0.12\n");

  addr_pool* q = pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, false, ipv6_addr{}, 0);
  pool_read_text(nullptr, q, (text + "# comment\n;x\nnoaddr\nfar,10.9.0.4\nname,host.example\n").c_str(), 7);
  EXPECT_EQ(pool_write_text(*q), text);
  EXPECT_EQ(pool_acquire(q, &l, &r, nullptr, "beta", 8), 2);
  EXPECT_EQ(r, ip(10, 8, 0, 14));
  pool_free(q);
  pool_free(p);

  // Read-only file: the named entry is reserved for its name.
  pool_persist* ro = pool_persist_open("/nonexistent", 0, 0);
  addr_pool* s = pool_create(POOL_INDIV, ip(10, 0, 0, 1), ip(10, 0, 0, 2), false, false, ipv6_addr{}, 0);
  pool_read_text(ro, s, "owner,10.0.0.1\n", 1);
  EXPECT_EQ(pool_acquire(s, &l, &r, nullptr, "x", 2), 1);
  EXPECT_EQ(pool_acquire(s, &l, &r, nullptr, "y", 2), -1);
  EXPECT_EQ(pool_acquire(s, &l, &r, nullptr, "owner", 2), 0);
  EXPECT_FALSE(pool_persist_due(ro, 1000));
  pool_free(s);
  pool_persist_close(ro);
}

TEST_F(PoolTest, ipv6_sizes_from_64_to_128) {
  struct Case {
    int bits;
    std::int64_t size;
  } cases[] = {{64, 65536}, {80, 65536}, {96, 65536}, {97, std::int64_t{1} << 31}, {98, std::int64_t{1} << 30},
               {100, std::int64_t{1} << 28}, {112, 65536}, {120, 256}, {127, 2}, {128, 1}};
  for (const Case& c : cases) EXPECT_EQ(pool_size_ipv6(c.bits), c.size) << "/" << c.bits;

  // Every prefix from /64 to /112 carries a net30 pool of 62 entries; the last entry's
  // IPv6 address is the base plus its index.
  ipv6_addr base{};
  base.b[0] = 0xfd;
  for (int bits = 64; bits <= 112; ++bits) {
    addr_pool* p = pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, true, base, bits);
    ASSERT_NE(p, nullptr) << "/" << bits;
    EXPECT_EQ(p->size_ipv6, pool_size_ipv6(bits));
    std::uint32_t local = 0, remote = 0;
    ipv6_addr v6{};
    int last = -1;
    for (int i = 0; i < p->size; ++i) last = pool_acquire(p, &local, &remote, &v6, nullptr, 0);
    EXPECT_EQ(last, 61);
    EXPECT_EQ(v6.b[15], 61);
    pool_free(p);
  }
}

TEST_F(PoolTest, ipv6_pool_smaller_than_the_ipv4_range_is_fatal) {
  struct fatal_exit {};
  set_fatal_exit_hook([](int) { throw fatal_exit(); });
  EXPECT_THROW(pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, true, ipv6_addr{}, 123), fatal_exit);
  set_fatal_exit_hook(nullptr);
  addr_pool* p = pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, true, ipv6_addr{}, 122);
  EXPECT_NE(p, nullptr);
  pool_free(p);
}

void capture_fn(void* arg, msg_flags, const char* text) {
  static_cast<std::vector<std::string>*>(arg)->emplace_back(text);
}

TEST_F(PoolTest, persistence_file_round_trip_and_an_unusable_file_reported_once) {
  char tmpl[] = "/tmp/kelmar-pool-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/ipp.txt";
  std::ofstream(file) << "gamma,10.8.0.8\n";
  pool_persist* pp = pool_persist_open(file.c_str(), 600, 0);
  addr_pool* p = pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, false, ipv6_addr{}, 0);
  pool_read(pp, p, 1);
  std::uint32_t l = 0, r = 0;
  EXPECT_EQ(pool_acquire(p, &l, &r, nullptr, "alpha", 2), 0);
  pool_write(pp, *p);
  pool_write(pp, *p);   // replaced whole, not appended
  std::stringstream got;
  got << std::ifstream(file).rdbuf();
  EXPECT_EQ(got.str(), "alpha,10.8.0.4\ngamma,10.8.0.8\n");
  pool_free(p);
  pool_persist_close(pp);

  std::vector<std::string> log;
  set_debug_level(1, true);
  set_virtual_output(capture_fn, &log);
  const std::string missing = dir + "/no-such-dir/ipp.txt";
  pp = pool_persist_open(missing.c_str(), 600, 0);
  p = pool_create(POOL_30NET, ip(10, 8, 0, 4), ip(10, 8, 0, 251), false, false, ipv6_addr{}, 0);
  pool_read(pp, p, 1);
  for (int i = 0; i < 3; ++i) pool_write(pp, *p);
  set_virtual_output(nullptr, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Note: cannot open " + missing + " for READ/WRITE"), std::string::npos) << log[0];
  pool_free(p);
  pool_persist_close(pp);
  std::filesystem::remove_all(dir);
}

TEST_F(PoolTest, range_check) {
  EXPECT_TRUE(pool_check_range(0, ip(10, 0, 0, 0), ip(10, 0, 255, 255)));
  EXPECT_FALSE(pool_check_range(0, ip(10, 0, 0, 0), ip(10, 1, 0, 0)));
  EXPECT_FALSE(pool_check_range(0, ip(10, 0, 0, 2), ip(10, 0, 0, 1)));
}

}  // namespace
