// The environment set: name=value pairs in insertion order, set, replaced, removed
// and read by name (see env_set.h).
#include "core/env_set.h"

#include <cstdio>
#include <cstring>

namespace kelmar {

env_set* env_set_new() { return new env_set; }

void env_set_free(env_set* es) { delete es; }

void env_set_set(env_set* es, const char* name, const char* value) {
  if (!es || !name) return;
  if (!value) {
    env_set_remove(es, name);
    return;
  }
  for (auto& e : es->entries) {
    if (e.first == name) {
      e.second = value;
      return;
    }
  }
  es->entries.emplace_back(name, value);
}

void env_set_set_int(env_set* es, const char* name, int value) {
  // Sixteen bytes hold the longest int, "-2147483648", which takes 11 characters and the NUL.
  char v[16];
  std::snprintf(v, sizeof v, "%d", value);
  env_set_set(es, name, v);
}

void env_set_set_uint(env_set* es, const char* name, unsigned value) {
  char v[16];
  std::snprintf(v, sizeof v, "%u", value);
  env_set_set(es, name, v);
}

void env_set_set_indexed(env_set* es, const char* name, int index, const char* value) {
  if (index < 0) {
    env_set_set(es, name, value);
    return;
  }
  std::string n = name;
  n += '_';
  n += std::to_string(index);
  env_set_set(es, n.c_str(), value);
}

void env_set_set_indexed_int(env_set* es, const char* name, int index, int value) {
  char v[16];
  std::snprintf(v, sizeof v, "%d", value);
  env_set_set_indexed(es, name, index, v);
}

// The pointer leads into the set's own string and holds only until the set is next changed or
// freed.
const char* env_set_get(const env_set* es, const char* name) {
  if (!es || !name) return nullptr;
  for (const auto& e : es->entries)
    if (e.first == name) return e.second.c_str();
  return nullptr;
}

bool env_set_remove(env_set* es, const char* name) {
  if (!es || !name) return false;
  for (auto it = es->entries.begin(); it != es->entries.end(); ++it) {
    if (it->first == name) {
      es->entries.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace kelmar
