// The wake-up schedule: earliest by (seconds, microseconds), ties broken by priority,
// moves within the tolerance keep the entry's place, removal of inner entries, and the
// tree's order and heap property after many random operations.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "server/schedule.h"

using namespace kelmar;

namespace {

std::mt19937 g_rng(12345);
std::uint32_t rnd() { return static_cast<std::uint32_t>(g_rng()); }

// In-order walk; checks the parent links and the heap order, returns the entries.
void walk(const schedule_entry* n, const schedule_entry* parent, std::vector<const schedule_entry*>* out) {
  if (!n) return;
  EXPECT_EQ(n->parent, parent);
  if (parent) {
    EXPECT_GE(n->pri, parent->pri);
  }
  walk(n->lt, n, out);
  out->push_back(n);
  walk(n->gt, n, out);
}

TEST(Schedule, earliest_tolerance_and_removal) {
  schedule s;
  s.random = rnd;
  schedule_entry a, b, c;
  EXPECT_EQ(schedule_earliest(&s), nullptr);
  schedule_add(&s, &a, 100, 500, 0);
  schedule_add(&s, &b, 100, 400, 0);
  schedule_add(&s, &c, 99, 999999, 0);
  EXPECT_EQ(schedule_earliest(&s), &c);
  // Within the tolerance nothing moves; beyond it the entry moves.
  schedule_add(&s, &c, 100, 900, 1000);
  EXPECT_EQ(c.sec, 99);
  EXPECT_EQ(schedule_earliest(&s), &c);
  schedule_add(&s, &c, 101, 0, 1000);
  EXPECT_EQ(schedule_earliest(&s), &b);
  schedule_remove(&s, &b);
  EXPECT_EQ(b.pri, 0u);
  EXPECT_EQ(schedule_earliest(&s), &a);
  schedule_remove(&s, &b);   // not in the tree: nothing happens
  schedule_remove(&s, &a);
  schedule_remove(&s, &c);
  EXPECT_EQ(s.root, nullptr);
}

TEST(Schedule, random_operations_keep_order_and_heap) {
  schedule s;
  s.random = rnd;
  std::vector<schedule_entry> e(200);
  std::mt19937 r(7);
  for (int round = 0; round < 2000; ++round) {
    schedule_entry& x = e[r() % e.size()];
    if (r() % 4 == 0)
      schedule_remove(&s, &x);
    else
      schedule_add(&s, &x, r() % 20, r() % 3, (r() % 2) ? 1 : 0);   // many complete ties
  }
  std::vector<const schedule_entry*> order;
  walk(s.root, nullptr, &order);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto* p = order[i - 1];
    const auto* q = order[i];
    const bool before = p->sec < q->sec || (p->sec == q->sec && p->usec < q->usec) ||
                        (p->sec == q->sec && p->usec == q->usec && p->pri < q->pri);
    EXPECT_TRUE(before) << i;
  }
  std::size_t in_tree = 0;
  for (const auto& x : e) in_tree += x.pri != 0;
  EXPECT_EQ(order.size(), in_tree);
  if (!order.empty()) {
    EXPECT_EQ(schedule_earliest(&s), order.front());
  }
}

}  // namespace
