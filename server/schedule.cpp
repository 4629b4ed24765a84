// The wake-up schedule.

#include "server/schedule.h"

#include "core/error.h"
#include "host/host.h"

namespace kelmar {

namespace {

// Keeps the entries in a treap: a search tree by time whose random priorities also form a heap,
// smallest at the root, which keeps it balanced on average. The nodes are the caller's own
// entries, so they must stay in place while scheduled. A nonzero pri marks an entry as being in
// the tree. Adding and removing clear the cached earliest entry, and schedule_earliest finds it
// again.
constexpr std::int64_t kMaxDiff = 600LL * 1000000;

// 0 is reserved for entries outside the tree, so it is replaced by 1.
std::uint32_t draw(const schedule* s) {
  std::uint32_t r = s->random ? s->random() : static_cast<std::uint32_t>(host::get().sys->rand());
  return r ? r : 1;
}

// -1, 0, 1 as a is before, equal to or after b by (seconds, microseconds, priority).
int compare(const schedule_entry* a, const schedule_entry* b) {
  if (a->sec != b->sec) return a->sec < b->sec ? -1 : 1;
  if (a->usec != b->usec) return a->usec < b->usec ? -1 : 1;
  if (a->pri != b->pri) return a->pri < b->pri ? -1 : 1;
  return 0;
}

void replace_child(schedule* s, schedule_entry* parent, schedule_entry* old, schedule_entry* now_child) {
  if (!parent)
    s->root = now_child;
  else if (parent->lt == old)
    parent->lt = now_child;
  else
    parent->gt = now_child;
  if (now_child) now_child->parent = parent;
}

// Rotates e above its parent.
void rotate_up(schedule* s, schedule_entry* e) {
  schedule_entry* p = e->parent;
  KELMAR_ASSERT(p != nullptr);
  schedule_entry* g = p->parent;
  // The subtree between e and p in time order changes parent, so the order of the whole tree is
  // kept.
  if (p->lt == e) {
    p->lt = e->gt;
    if (e->gt) e->gt->parent = p;
    e->gt = p;
  } else {
    p->gt = e->lt;
    if (e->lt) e->lt->parent = p;
    e->lt = p;
  }
  p->parent = e;
  replace_child(s, g, p, e);
}

void insert(schedule* s, schedule_entry* e) {
  e->lt = e->gt = e->parent = nullptr;
  // Drawn before the descent because compare uses it to separate entries with equal times.
  e->pri = draw(s);
  for (;;) {
    if (!s->root) {
      s->root = e;
      return;
    }
    schedule_entry* n = s->root;
    bool tie = false;
    for (;;) {
      const int c = compare(e, n);
      if (c == 0) {
        tie = true;
        break;
      }
      schedule_entry*& next = c < 0 ? n->lt : n->gt;
      if (!next) {
        next = e;
        e->parent = n;
        break;
      }
      n = next;
    }
    if (!tie) break;
    e->pri = draw(s);   // a complete tie: new priority, from the root again
  }
  while (e->parent && e->pri < e->parent->pri) rotate_up(s, e);
}

void remove_entry(schedule* s, schedule_entry* e) {
  // Raising the child with the smaller priority keeps the heap rule among the others while e sinks
  // to a leaf, where it can be cut off.
  while (e->lt || e->gt) {
    schedule_entry* c = (!e->gt || (e->lt && e->lt->pri < e->gt->pri)) ? e->lt : e->gt;
    rotate_up(s, c);
  }
  replace_child(s, e->parent, e, nullptr);
  e->parent = nullptr;
  e->pri = 0;
}

}  // namespace

void schedule_add(schedule* s, schedule_entry* e, std::int64_t sec, std::int64_t usec, std::int64_t tolerance) {
  // A small move is not worth the tree work: with tolerance 100000, shifting an entry by 80000
  // microseconds leaves its old time in place.
  if (e->pri && tolerance) {
    std::int64_t d = (sec - e->sec) * 1000000 + (usec - e->usec);
    if (d > kMaxDiff) d = kMaxDiff;
    if (d < -kMaxDiff) d = -kMaxDiff;
    if ((d < 0 ? -d : d) <= tolerance) return;
  }
  // The entry must leave the tree before its time changes, or its position would no longer match
  // its key.
  if (e->pri) remove_entry(s, e);
  e->sec = sec;
  e->usec = usec;
  insert(s, e);
  s->earliest = nullptr;
}

void schedule_remove(schedule* s, schedule_entry* e) {
  if (e->pri) remove_entry(s, e);
  s->earliest = nullptr;
}

schedule_entry* schedule_earliest(schedule* s) {
  if (s->earliest) return s->earliest;
  // The leftmost node has the smallest key; an empty tree gives null.
  schedule_entry* n = s->root;
  while (n && n->lt) n = n->lt;
  s->earliest = n;
  return n;
}

}  // namespace kelmar
