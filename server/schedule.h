// The server's wake-up schedule: a treap of entries ordered by (seconds, microseconds,
// random priority) and heap-ordered by the priority, so that the earliest entry is the
// leftmost and moving an entry costs a logarithmic number of steps on average.
#pragma once

#include <cstdint>

namespace kelmar {

struct schedule_entry {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::uint32_t pri = 0;          // 0: not in the tree
  schedule_entry* parent = nullptr;
  schedule_entry* lt = nullptr;
  schedule_entry* gt = nullptr;
  void* owner = nullptr;          // what the entry wakes up
};

struct schedule {
  schedule_entry* root = nullptr;
  schedule_entry* earliest = nullptr;   // cache
  std::uint32_t (*random)() = nullptr;  // priority source (null: the platform's generator)
};

// (Re)places e at time t; nothing changes when e is in the tree and t is within
// tolerance microseconds of its time (tolerance 0: always moved).
void schedule_add(schedule* s, schedule_entry* e, std::int64_t sec, std::int64_t usec, std::int64_t tolerance);
void schedule_remove(schedule* s, schedule_entry* e);
// The entry due first, or null.
schedule_entry* schedule_earliest(schedule* s);

}  // namespace kelmar
