// Routing by virtual address in the server: exact routes, internal routes found by the
// longest listed prefix and cached for the exact address, cache invalidation when the
// prefix set changes, the server's own address, closed owners and the route quota.

#include <gtest/gtest.h>

#include "server/multi.h"
#include "tunnel/context.h"

using namespace kelmar;

namespace {

struct MultiRoute : ::testing::Test {
  void SetUp() override {
    error_reset();
    set_debug_level(0, true);
    update_time();
    addr_table_init(&s.virtual_table, 256, 7);
    s.local_addr = paddr_ipv4(0x0A080001, 0);
    s.top = &top;   // the server's own instance: no learn-address script or plugin here
    a.msg_prefix = "a";
    b.msg_prefix = "b";
  }
  void TearDown() override {
    addr_table_walk(&s.virtual_table, 0, s.virtual_table.buckets.size(), [](const packet_addr&, void* v) {
      delete static_cast<learned_route*>(v);
      return true;
    });
    addr_table_free(&s.virtual_table);
  }
  client_instance* find(std::uint32_t ip, bool prefix) { return lookup_by_virtual(&s, paddr_ipv4(ip, 0), prefix); }
  tunnel_context top;
  server_context s;
  client_instance a, b;
};

TEST_F(MultiRoute, exact_and_longest_prefix) {
  learn_ipv4(&s, &b, 0x0A080006, -1, true);
  prefix_tracker_add(&s.tracker, 16);
  learn_ipv4(&s, &a, 0x0A370000, 16, false);
  prefix_tracker_add(&s.tracker, 24);
  learn_ipv4(&s, &b, 0x0A370500, 24, false);

  EXPECT_EQ(find(0x0A080006, false), &b);
  EXPECT_EQ(find(0x0A080001, true), nullptr);     // the server's own address has no owner
  EXPECT_EQ(find(0x0A370909, false), nullptr);    // not learned yet without prefix routing
  EXPECT_EQ(find(0x0A370909, true), &a);          // 10.55.0.0/16
  EXPECT_EQ(find(0x0A370505, true), &b);          // 10.55.5.0/24 is longer
  EXPECT_EQ(find(0x0A370909, false), &a);         // now cached for the exact address
  EXPECT_EQ(find(0x0A380000, true), nullptr);

  // A change of the prefix set invalidates cached routes, not learned ones.
  prefix_tracker_add(&s.tracker, 8);
  EXPECT_EQ(find(0x0A370909, false), nullptr);
  EXPECT_EQ(find(0x0A370909, true), &a);
  EXPECT_EQ(find(0x0A080006, false), &b);

  // Routes of a closed instance are invalid.
  b.halted = true;
  EXPECT_EQ(find(0x0A080006, false), nullptr);
  EXPECT_EQ(find(0x0A370505, true), &a);          // falls back to the /16 owner
}

TEST_F(MultiRoute, quota_and_unlearnable_addresses) {
  a.context.options.max_routes_per_client = 2;
  learn_ipv4(&s, &a, 0x0A000001, -1, false);
  learn_ipv4(&s, &a, 0x0A000002, -1, false);
  learn_ipv4(&s, &a, 0x0A000003, -1, false);     // over the quota
  EXPECT_EQ(a.n_routes, 2);
  EXPECT_EQ(find(0x0A000003, false), nullptr);
  EXPECT_EQ(learn_address(&s, &b, paddr_ipv4(0, 0), 0), nullptr);
  EXPECT_EQ(learn_address(&s, &b, paddr_ipv4(0xFFFFFFFF, 0), 0), nullptr);
  // Learning an address owned by another instance moves it.
  learn_ipv4(&s, &b, 0x0A000001, -1, false);
  EXPECT_EQ(find(0x0A000001, false), &b);
  EXPECT_EQ(a.n_routes, 1);
}

}  // namespace
