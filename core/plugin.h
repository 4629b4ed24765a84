// Plugin libraries: loading them through the host, opening them at their initialisation
// point, calling them at the hook points with the combined result of every plugin that
// wants the hook, per-client contexts for the server's clients, the return lists they
// hand back and the log callbacks they are offered. The interface a plugin is written
// against is core/plugin_api.h.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/plugin_api.h"

namespace kelmar {

struct env_set;
struct arg_vector;

inline constexpr int MAX_PLUGINS = 16;

// What --plugin gave: the library path and its argument array (argv[0] is the path).
struct plugin_option {
  const char* so_path = nullptr;
  const char** argv = nullptr;            // null-terminated, argv[0] is the path
};
struct plugin_option_list {
  int n = 0;
  plugin_option plugins[MAX_PLUGINS];
};

inline constexpr unsigned PLUGIN_MASK_SUPPORTED = (1u << CORVANE_PLUGIN_N) - 1;   // 0x1FFF

// One loaded library.
struct plugin_entry {
  bool initialized = false;
  std::string so_path;
  unsigned type_mask = 0;                 // what the plugin wants to be called for
  int requested_initialization_point = CORVANE_PLUGIN_INIT_PRE_DAEMON;
  void* lib = nullptr;
  corvane_plugin_open_v1_fn open1 = nullptr;
  corvane_plugin_open_v2_fn open2 = nullptr;
  corvane_plugin_open_v3_fn open3 = nullptr;
  corvane_plugin_func_v1_fn func1 = nullptr;
  corvane_plugin_func_v2_fn func2 = nullptr;
  corvane_plugin_func_v3_fn func3 = nullptr;
  corvane_plugin_close_v1_fn close = nullptr;
  corvane_plugin_abort_v1_fn abort = nullptr;
  corvane_plugin_client_constructor_v1_fn client_constructor = nullptr;
  corvane_plugin_client_destructor_v1_fn client_destructor = nullptr;
  corvane_plugin_min_version_required_v1_fn min_version_required = nullptr;
  corvane_plugin_select_initialization_point_v1_fn initialization_point = nullptr;
  corvane_plugin_handle_t handle = nullptr;
};

// The libraries of one configuration pass, shared by every context of the process.
struct plugin_common {
  int n = 0;
  plugin_entry plugins[MAX_PLUGINS];
};

// What a context holds: its per-client contexts and the shared set.
struct plugin_group {
  void* per_client_context[MAX_PLUGINS] = {};
  plugin_common* common = nullptr;
  bool common_owned = false;
};

// The lists the plugins of one call returned, one per plugin.
struct plugin_return_set {
  int n = 0;
  corvane_plugin_string_list* list[MAX_PLUGINS] = {};
};

// "PLUGIN_UP" ... ; "PLUGIN_???" for other numbers.
const char* plugin_type_name(int type);
// The names of the set bits, in type order, joined by "|".
std::string plugin_mask_string(unsigned mask);

// Loads every library of the option list (fatal on failure); the set is owned by the
// returned group.
plugin_group* plugin_list_new(const plugin_option_list* list);
// Opens every plugin that requested this initialisation point and has no handle yet, then
// makes its per-client context. With pr, the open-time return lists are collected.
void plugin_list_open(plugin_group* pl, const plugin_option_list* list, plugin_return_set* pr,
                      const env_set* es, int init_point);
// A group sharing src's set, with per-client contexts of its own (server clients).
plugin_group* plugin_list_inherit(const plugin_group* src);
// Destroys the per-client contexts; the owner also closes and unloads the libraries.
void plugin_list_close(plugin_group* pl);
// Some loaded plugin wants this hook type.
bool plugin_defined(const plugin_group* pl, int type);
// Calls every plugin that wants the type (argv: the hook's arguments, the library path is
// put in front); "script_type" is removed from es first. Returns the combined result
// CORVANE_PLUGIN_FUNC_SUCCESS, _ERROR or _DEFERRED (success without any such plugin).
int plugin_call(const plugin_group* pl, int type, const arg_vector* av, plugin_return_set* pr, env_set* es,
                int cert_depth = -1, void* cert = nullptr);
// The enable-packet-filter hook (the rule file is already named by "pf_file" in es):
// true when a plugin handles it and the combined result is success.
bool plugin_enable_pf(const plugin_group* pl, env_set* es);
// Combining several plugins' results: for PLUGIN_ENABLE_PF any success wins; otherwise any
// error, then any deferral; none at all is success.
int plugin_combine(int type, const int* results, int n);
// At a fatal exit: the abort entries of the last created set.
void plugin_abort();

// For each plugin's list, the value of the first item with this name (lists without one
// are skipped).
std::vector<std::string> plugin_return_values(const plugin_return_set& pr, const char* name);
// Frees the lists (values are wiped first).
void plugin_return_free(plugin_return_set* pr);

// "  plugin[%d] %s '%s'" per entry.
void plugin_option_list_print(const plugin_option_list* list, msg_flags flags);

// The log callbacks offered to v3 plugins.
void plugin_log(corvane_plugin_log_flags_t flags, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void plugin_vlog(corvane_plugin_log_flags_t flags, const char* name, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));

}  // namespace kelmar
