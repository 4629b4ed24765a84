// The environment set handed to scripts and plugins: an ordered list of name=value
// pairs. Setting a name that exists replaces its value in place; iteration runs in
// insertion order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelmar {

struct env_set {
  std::vector<std::pair<std::string, std::string>> entries;
};

env_set* env_set_new();
void env_set_free(env_set* es);
// value nullptr removes the name.
void env_set_set(env_set* es, const char* name, const char* value);
void env_set_set_int(env_set* es, const char* name, int value);
void env_set_set_uint(env_set* es, const char* name, unsigned value);
// Indexed form: "name_index" when index >= 0, else the name alone.
void env_set_set_indexed(env_set* es, const char* name, int index, const char* value);
void env_set_set_indexed_int(env_set* es, const char* name, int index, int value);
// nullptr when absent.
const char* env_set_get(const env_set* es, const char* name);
bool env_set_remove(env_set* es, const char* name);

template <typename F>
void env_set_for_each(const env_set* es, F&& fn) {
  if (!es) return;
  for (const auto& e : es->entries) fn(e.first.c_str(), e.second.c_str());
}

}  // namespace kelmar
