// Plugin libraries: loading, opening, calling, per-client contexts, return lists and the
// log callbacks.

#include "core/plugin.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/env_set.h"
#include "core/misc.h"
#include "host/host.h"

namespace kelmar {

namespace {

constexpr msg_flags D_PLUGIN = 3 | mute_category(39);
constexpr msg_flags D_PLUGIN_DEBUG = msg_debug | 7 | mute_category(70);

// Indexed by the type number, so the order must follow the type constants. Entries 6 and 9 print
// the same text, and a log line with it does not tell the two types apart.
constexpr const char* kTypeNames[CORVANE_PLUGIN_N] = {
    "PLUGIN_UP",          "PLUGIN_DOWN",           "PLUGIN_ROUTE_UP",          "PLUGIN_IPCHANGE",
    "PLUGIN_TLS_VERIFY",  "PLUGIN_AUTH_USER_PASS_VERIFY", "PLUGIN_CLIENT_CONNECT", "PLUGIN_CLIENT_DISCONNECT",
    "PLUGIN_LEARN_ADDRESS", "PLUGIN_CLIENT_CONNECT", "PLUGIN_TLS_FINAL",       "PLUGIN_ENABLE_PF",
    "PLUGIN_ROUTE_PREDOWN"};

// The set the abort path reaches.
plugin_common* g_last_common = nullptr;

// Handed by address to plugins opened through the v3 interface, so it has static lifetime and
// stays valid for as long as a plugin may log.
corvane_plugin_callbacks g_callbacks = {plugin_log, plugin_vlog};

// A null-terminated array of C strings that lives as long as the object.
struct c_array {
  // ptrs points into the buffers of strings, so strings must not change after construction, and a
  // copied object would still point into the original.
  std::vector<std::string> strings;
  std::vector<const char*> ptrs;
  explicit c_array(std::vector<std::string> s) : strings(std::move(s)) {
    ptrs.reserve(strings.size() + 1);
    for (const auto& x : strings) ptrs.push_back(x.c_str());
    ptrs.push_back(nullptr);
  }
  const char** get() { return ptrs.data(); }
};

// Falls back to the library path when the option has no arguments, so a plugin finds its path in
// argv[0] either way.
std::vector<std::string> option_argv(const plugin_option& po) {
  std::vector<std::string> v;
  if (po.argv)
    for (const char** a = po.argv; *a; ++a) v.emplace_back(*a);
  if (v.empty() && po.so_path) v.emplace_back(po.so_path);
  return v;
}

// The arguments after the path, each in brackets.
std::string bracketed(const plugin_option& po) {
  std::string s;
  if (!po.argv || !po.argv[0]) return s;
  for (const char** a = po.argv + 1; *a; ++a) {
    if (!s.empty()) s += ' ';
    s += '[';
    s += *a;
    s += ']';
  }
  return s;
}

void log_array(const char* what, const std::vector<std::string>& v, bool skip_passwords) {
  if (!msg_test(D_PLUGIN_DEBUG)) return;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Skipped entries still use up their index, so the numbers in the log match the positions in
    // the array the plugin receives.
    if (skip_passwords && env_name_is_password(v[i].c_str())) continue;
    msg(D_PLUGIN_DEBUG, "%s[%d] = '%s'", what, static_cast<int>(i), v[i].c_str());
  }
}

template <typename T>
T lookup(void* lib, const char* name) {
  return reinterpret_cast<T>(host::get().sys->lib_sym(lib, name));
}

// Loads one library and resolves its entry points without opening the plugin; plugin_open_one does
// that later at the initialization point the plugin asks for. The steps rely on msg not returning
// at a fatal level, because they go on to use the library and the required functions.
void plugin_load(plugin_entry* p, const plugin_option& po) {
  p->so_path = po.so_path ? po.so_path : "";
  const bool relative = !host::get().sys->path_is_absolute(p->so_path);
  // A relative path is loaded from the current directory by its full path (the host
  // never searches a library path for it).
  p->lib = host::get().sys->lib_open(p->so_path);
  if (!p->lib) msg(M_FATAL_ERRNO, "PLUGIN_INIT: could not load plugin DLL: %s", p->so_path.c_str());

  // All versions are looked up, and the checks below decide what is required: one open function,
  // one call function and the close function. Abort, the client constructor and destructor, the
  // version query and the initialization point may be absent, and their users test for null.
  p->open1 = lookup<corvane_plugin_open_v1_fn>(p->lib, "corvane_plugin_open_v1");
  p->open2 = lookup<corvane_plugin_open_v2_fn>(p->lib, "corvane_plugin_open_v2");
  p->open3 = lookup<corvane_plugin_open_v3_fn>(p->lib, "corvane_plugin_open_v3");
  p->func1 = lookup<corvane_plugin_func_v1_fn>(p->lib, "corvane_plugin_func_v1");
  p->func2 = lookup<corvane_plugin_func_v2_fn>(p->lib, "corvane_plugin_func_v2");
  p->func3 = lookup<corvane_plugin_func_v3_fn>(p->lib, "corvane_plugin_func_v3");
  p->close = lookup<corvane_plugin_close_v1_fn>(p->lib, "corvane_plugin_close_v1");
  p->abort = lookup<corvane_plugin_abort_v1_fn>(p->lib, "corvane_plugin_abort_v1");
  p->client_constructor =
      lookup<corvane_plugin_client_constructor_v1_fn>(p->lib, "corvane_plugin_client_constructor_v1");
  p->client_destructor =
      lookup<corvane_plugin_client_destructor_v1_fn>(p->lib, "corvane_plugin_client_destructor_v1");
  p->min_version_required =
      lookup<corvane_plugin_min_version_required_v1_fn>(p->lib, "corvane_plugin_min_version_required_v1");
  p->initialization_point = lookup<corvane_plugin_select_initialization_point_v1_fn>(
      p->lib, "corvane_plugin_select_initialization_point_v1");

  if (!p->open1 && !p->open2 && !p->open3)
    msg(msg_fatal, "PLUGIN: symbol corvane_plugin_open_vX is undefined in plugin: %s", p->so_path.c_str());
  if (!p->func1 && !p->func2 && !p->func3)
    msg(msg_fatal, "PLUGIN: symbol corvane_plugin_func_vX is undefined in plugin: %s", p->so_path.c_str());
  if (!p->close)
    msg(msg_fatal, "PLUGIN: could not find required symbol '%s' in plugin DLL %s", "corvane_plugin_close_v1",
        p->so_path.c_str());

  // Asked before any open function runs, so a plugin that needs a newer interface is refused
  // before it sets up any state.
  if (p->min_version_required) {
    const int need = p->min_version_required();
    if (need > CORVANE_PLUGIN_VERSION)
      msg(msg_fatal,
          "PLUGIN_INIT: plugin needs interface version %d, but this version of Corvane only supports version %d: %s",
          need, CORVANE_PLUGIN_VERSION, p->so_path.c_str());
  }
  // A plugin that does not choose a point is opened at the pre-daemon one.
  p->requested_initialization_point =
      p->initialization_point ? p->initialization_point() : CORVANE_PLUGIN_INIT_PRE_DAEMON;
  if (relative)
    msg(msg_warn, "WARNING: plugin '%s' specified by a relative pathname -- using an absolute pathname would be more secure",
        p->so_path.c_str());
  // Set last, after every check has passed; plugin_open_one asserts it before calling into the
  // library.
  p->initialized = true;
}

void plugin_open_one(plugin_entry* p, const plugin_option& po, corvane_plugin_string_list** retlist,
                     const env_set* es, int init_point) {
  // Makes the function repeatable: the list is walked once for each initialization point, and a
  // plugin that is already open or waits for another point is passed over.
  if (p->handle || p->requested_initialization_point != init_point) return;
  KELMAR_ASSERT(p->initialized);
  // Both arrays die when this function returns, so a plugin must copy any string it wants to keep.
  // The environment is exported unchecked, which means password variables reach the plugin at
  // every script security level; only the debug log leaves them out.
  c_array argv(option_argv(po));
  c_array envp(env_set_export(es, false));
  log_array("ARGV", argv.strings, false);
  log_array("ENVP", envp.strings, true);

  // The v1 and v2 open functions get this mask by address and may overwrite it, while v3 reports
  // its mask in the return structure. After a failed v3 open the supported mask stays, so the type
  // check below passes and the missing handle is what gets reported.
  unsigned mask = PLUGIN_MASK_SUPPORTED;
  // The newest interface the plugin exports wins. Only v3 receives the log callbacks, and v1 has
  // no way to return a list.
  if (p->open3) {
    corvane_plugin_args_open_in in = {static_cast<int>(PLUGIN_MASK_SUPPORTED), argv.get(), envp.get(), &g_callbacks,
                                      CORVANE_PLUGIN_SSLAPI_OPENSSL};
    corvane_plugin_args_open_return out = {0, nullptr, retlist};
    if (p->open3(CORVANE_PLUGINv3_STRUCTVER, &in, &out) == CORVANE_PLUGIN_FUNC_SUCCESS) {
      mask = static_cast<unsigned>(out.type_mask);
      p->handle = out.handle;
    } else {
      p->handle = nullptr;
    }
  } else if (p->open2) {
    p->handle = p->open2(&mask, argv.get(), envp.get(), retlist);
  } else {
    p->handle = p->open1(&mask, argv.get(), envp.get());
  }
  p->type_mask = mask;
  msg(D_PLUGIN, "PLUGIN_INIT: POST %s '%s' intercepted=%s %s", p->so_path.c_str(), bracketed(po).c_str(),
      plugin_mask_string(p->type_mask).c_str(), (retlist && *retlist) ? "[RETLIST]" : "");
  // A bit outside the supported set stands for a hook that this program would not call, so the
  // plugin is refused rather than left waiting for it.
  if (p->type_mask & ~PLUGIN_MASK_SUPPORTED)
    msg(msg_fatal,
        "PLUGIN_INIT: plugin %s expressed interest in unsupported plugin types: [want=0x%08x, have=0x%08x]",
        p->so_path.c_str(), p->type_mask, PLUGIN_MASK_SUPPORTED);
  if (!p->handle) msg(msg_fatal, "PLUGIN_INIT: plugin initialization function failed: %s", p->so_path.c_str());
}

int plugin_call_one(const plugin_entry* p, void* per_client, int type, const arg_vector* av,
                    corvane_plugin_string_list** retlist, const std::vector<std::string>& envv, int cert_depth,
                    void* cert) {
  // A plugin that did not ask for this type counts as a success. plugin_call applies the same test
  // first, so such a plugin adds no result there.
  if (!p->handle || !(p->type_mask & (1u << type))) return CORVANE_PLUGIN_FUNC_SUCCESS;
  std::vector<std::string> args;
  // The library path takes argv[0] and the hook's own arguments follow, as in a program's argument
  // vector.
  args.push_back(p->so_path);
  if (av)
    for (const auto& s : av->argv) args.push_back(s);
  c_array argv(std::move(args));
  c_array envp(envv);
  log_array("ARGV", argv.strings, false);
  log_array("ENVP", envp.strings, true);

  int status;
  // The interface is chosen by which call function exists, independently of the open version used.
  // Only v3 sees the certificate, with depth -1 when there is none, and v1 gets neither the
  // per-client context nor the return list.
  if (p->func3) {
    corvane_plugin_args_func_in in = {type, argv.get(), envp.get(), p->handle, per_client,
                                      cert ? cert_depth : -1, cert};
    corvane_plugin_args_func_return out = {retlist};
    status = p->func3(CORVANE_PLUGINv3_STRUCTVER, &in, &out);
  } else if (p->func2) {
    status = p->func2(p->handle, type, argv.get(), envp.get(), per_client, retlist);
  } else {
    status = p->func1(p->handle, type, argv.get(), envp.get());
  }
  msg(D_PLUGIN, "PLUGIN_CALL: POST %s/%s status=%d", p->so_path.c_str(), plugin_type_name(type), status);
  if (status == CORVANE_PLUGIN_FUNC_ERROR)
    msg(msg_warn, "PLUGIN_CALL: plugin function %s failed with status %d: %s", plugin_type_name(type), status,
        p->so_path.c_str());
  return status;
}

void plugin_close_one(plugin_entry* p) {
  msg(D_PLUGIN, "PLUGIN_CLOSE: %s", p->so_path.c_str());
  // The close function lives inside the library, so it must run before the library is unloaded. A
  // plugin without a handle was loaded but not opened, and only needs the unload.
  if (p->handle) {
    p->close(p->handle);
    p->handle = nullptr;
  }
  if (p->lib && !host::get().sys->lib_close(p->lib))
    msg(M_WARN_ERRNO, "PLUGIN_CLOSE: FreeLibrary() failed on plugin: %s", p->so_path.c_str());
  p->lib = nullptr;
  p->initialized = false;
}

// Per-client contexts of the plugins that requested init_point (any point when < 0).
void per_client_init(plugin_group* pl, int init_point) {
  plugin_common* pc = pl->common;
  for (int i = 0; i < pc->n; ++i) {
    const plugin_entry& p = pc->plugins[i];
    // An existing context is kept, so running this for several initialization points neither
    // replaces nor leaks one. The handle test matters because the constructor is given the handle
    // of an opened plugin.
    if (p.handle && p.client_constructor && !pl->per_client_context[i] &&
        (init_point < 0 || init_point == p.requested_initialization_point))
      pl->per_client_context[i] = p.client_constructor(p.handle);
  }
}

void per_client_destroy(plugin_group* pl) {
  plugin_common* pc = pl->common;
  if (!pc) return;
  for (int i = 0; i < pc->n; ++i) {
    if (!pl->per_client_context[i]) continue;
    const plugin_entry& p = pc->plugins[i];
    // The destructor needs the plugin's handle, so contexts must go before plugin_close_one runs.
    // The slot is cleared even when the plugin has no destructor.
    if (p.handle && p.client_destructor) p.client_destructor(p.handle, pl->per_client_context[i]);
    pl->per_client_context[i] = nullptr;
  }
}

void free_string_list(corvane_plugin_string_list* l) {
  while (l) {
    // The link is read before the node is freed.
    corvane_plugin_string_list* next = l->next;
    if (l->value) {
      // Return values can hold secrets, so the text is wiped before it goes back to the heap;
      // OPENSSL_cleanse is not optimized away as a plain memset could be. The nodes, names and
      // values are released with free, so plugins must allocate them with a matching malloc.
      OPENSSL_cleanse(l->value, std::strlen(l->value));
      std::free(l->value);
    }
    std::free(l->name);
    std::free(l);
    l = next;
  }
}

}  // namespace

// The range check matters for plugin_mask_string, which walks all 32 bits and can pass numbers
// past the end of the name table.
const char* plugin_type_name(int type) {
  return type >= 0 && type < CORVANE_PLUGIN_N ? kTypeNames[type] : "PLUGIN_???";
}

// Bit i stands for type i, so a mask of 0x3 gives "PLUGIN_UP|PLUGIN_DOWN" and a mask of 0 gives an
// empty text.
std::string plugin_mask_string(unsigned mask) {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (!(mask & (1u << i))) continue;
    if (!s.empty()) s += '|';
    s += plugin_type_name(i);
  }
  return s;
}

// Loads the libraries and returns a group that owns them, with no plugin opened yet. Options past
// MAX_PLUGINS are ignored, and a null list gives a valid group with no plugins. The newest group
// created here is the one plugin_abort reaches.
plugin_group* plugin_list_new(const plugin_option_list* list) {
  auto common = std::make_unique<plugin_common>();
  if (list) {
    for (int i = 0; i < list->n && i < MAX_PLUGINS; ++i) {
      plugin_load(&common->plugins[i], list->plugins[i]);
      common->n = i + 1;
    }
  }
  auto* pl = new plugin_group;
  pl->common = common.release();
  pl->common_owned = true;
  g_last_common = pl->common;
  return pl;
}

void plugin_list_open(plugin_group* pl, const plugin_option_list* list, plugin_return_set* pr, const env_set* es,
                      int init_point) {
  if (!pl || !pl->common || !list) return;
  plugin_common* pc = pl->common;
  // Plugin i is paired with option i and return slot i, so the list must be the one the group was
  // created from, in the same order.
  for (int i = 0; i < pc->n; ++i)
    plugin_open_one(&pc->plugins[i], list->plugins[i], pr ? &pr->list[i] : nullptr, es, init_point);
  if (pr) pr->n = pc->n;
  // Contexts come after the opening loop because their constructors need the handles it stores.
  per_client_init(pl, init_point);
}

// Gives another user, such as one client, its own contexts over the same loaded plugins. The
// common part is borrowed, so the inherited group must be closed before its owner. The -1 builds
// contexts for every opened plugin, whatever its initialization point.
plugin_group* plugin_list_inherit(const plugin_group* src) {
  KELMAR_ASSERT(src && src->common);
  auto* pl = new plugin_group;
  pl->common = src->common;
  pl->common_owned = false;
  per_client_init(pl, -1);
  return pl;
}

void plugin_list_close(plugin_group* pl) {
  if (!pl) return;
  // Contexts are destroyed first, for owners and borrowers alike, while the plugins are still
  // open. Only the owner then closes the plugins and frees the common part.
  per_client_destroy(pl);
  if (pl->common_owned && pl->common) {
    for (int i = 0; i < pl->common->n; ++i) plugin_close_one(&pl->common->plugins[i]);
    // Prevents a later plugin_abort from walking freed memory. If a newer group has taken over the
    // pointer, it is left alone.
    if (g_last_common == pl->common) g_last_common = nullptr;
    delete pl->common;
  }
  delete pl;
}

bool plugin_defined(const plugin_group* pl, int type) {
  // The range is checked before the shift below, because shifting by a negative or too large count
  // is undefined.
  if (!pl || !pl->common || type < 0 || type >= CORVANE_PLUGIN_N) return false;
  for (int i = 0; i < pl->common->n; ++i)
    if (pl->common->plugins[i].type_mask & (1u << type)) return true;
  return false;
}

// An error outweighs a deferral, and a deferral outweighs success: success with deferred gives
// deferred, and deferred with error gives error. For ENABLE_PF a single success is enough, even
// beside an error. Any status that is neither success nor deferred counts as an error, and no
// results at all count as success.
int plugin_combine(int type, const int* results, int n) {
  bool success = false, error = false, deferred = false;
  for (int i = 0; i < n; ++i) {
    if (results[i] == CORVANE_PLUGIN_FUNC_SUCCESS)
      success = true;
    else if (results[i] == CORVANE_PLUGIN_FUNC_DEFERRED)
      deferred = true;
    else
      error = true;
  }
  if (type == CORVANE_PLUGIN_ENABLE_PF && success) return CORVANE_PLUGIN_FUNC_SUCCESS;
  if (error) return CORVANE_PLUGIN_FUNC_ERROR;
  if (deferred) return CORVANE_PLUGIN_FUNC_DEFERRED;
  return CORVANE_PLUGIN_FUNC_SUCCESS;
}

int plugin_call(const plugin_group* pl, int type, const arg_vector* av, plugin_return_set* pr, env_set* es,
                int cert_depth, void* cert) {
  // This overwrites the list pointers without freeing them, so lists from an earlier call must be
  // released with plugin_return_free first.
  if (pr) *pr = plugin_return_set{};
  if (!plugin_defined(pl, type)) return CORVANE_PLUGIN_FUNC_SUCCESS;
  // Removed from the caller's set for good, and before the export, so a value left by an earlier
  // script hook does not reach the plugins.
  if (es) env_set_remove(es, "script_type");
  const std::vector<std::string> envv = env_set_export(es, false);
  const plugin_common* pc = pl->common;
  int results[MAX_PLUGINS];
  int n = 0;
  // Every interested plugin is called, even after one has failed; the statuses are combined only
  // at the end. results is packed while the return lists keep the plugin's index: if plugins 0 and
  // 2 take part, they fill results 0 and 1 but list slots 0 and 2.
  for (int i = 0; i < pc->n; ++i) {
    const plugin_entry& p = pc->plugins[i];
    if (!p.handle || !(p.type_mask & (1u << type))) continue;
    results[n++] = plugin_call_one(&p, pl->per_client_context[i], type, av, pr ? &pr->list[i] : nullptr, envv,
                                   cert_depth, cert);
  }
  if (pr) pr->n = pc->n;
  return plugin_combine(type, results, n);
}

bool plugin_enable_pf(const plugin_group* pl, env_set* es) {
  // The first test is needed because plugin_call also reports success when no plugin handles the
  // type, which would switch the filter on with nobody behind it.
  return plugin_defined(pl, CORVANE_PLUGIN_ENABLE_PF) &&
         plugin_call(pl, CORVANE_PLUGIN_ENABLE_PF, nullptr, nullptr, es) == CORVANE_PLUGIN_FUNC_SUCCESS;
}

void plugin_abort() {
  plugin_common* pc = g_last_common;
  // Cleared before any plugin runs, so a second or nested abort finds nothing to do. Plugins are
  // only told about the abort here; nothing is closed or freed.
  g_last_common = nullptr;
  if (!pc) return;
  for (int i = 0; i < pc->n; ++i) {
    const plugin_entry& p = pc->plugins[i];
    if (p.handle && p.abort) p.abort(p.handle);
  }
}

// Takes at most one value from each plugin, the first whose name matches, in plugin order. A match
// without a value gives an empty string, so it still differs from no match.
std::vector<std::string> plugin_return_values(const plugin_return_set& pr, const char* name) {
  std::vector<std::string> out;
  for (int i = 0; i < pr.n && i < MAX_PLUGINS; ++i)
    for (const corvane_plugin_string_list* l = pr.list[i]; l; l = l->next)
      if (l->name && std::strcmp(l->name, name) == 0) {
        out.emplace_back(l->value ? l->value : "");
        break;
      }
  return out;
}

void plugin_return_free(plugin_return_set* pr) {
  // Walks all slots rather than the first n and clears each one, so a repeated call is harmless.
  for (auto& l : pr->list) {
    free_string_list(l);
    l = nullptr;
  }
  pr->n = 0;
}

void plugin_option_list_print(const plugin_option_list* list, msg_flags flags) {
  if (!list) return;
  for (int i = 0; i < list->n; ++i)
    msg(flags, "  plugin[%d] %s '%s'", i, list->plugins[i].so_path, bracketed(list->plugins[i]).c_str());
}

void plugin_vlog(corvane_plugin_log_flags_t flags, const char* name, const char* format, va_list ap) {
  msg_flags f = 0;
  // The first matching severity wins, so a message flagged as both error and warning is logged as
  // an error. Even an error maps to a nonfatal level, so logging alone does not end the program.
  // Flags without a known severity are logged at level 1.
  if (flags & PLOG_ERR)
    f = 1 | msg_nonfatal;
  else if (flags & PLOG_WARN)
    f = 1 | msg_warn;
  else if (flags & PLOG_NOTE)
    f = 1;
  else if (flags & PLOG_DEBUG)
    f = D_PLUGIN_DEBUG;
  else
    f = 1;
  if (flags & PLOG_ERRNO) f |= msg_errno;
  if (flags & PLOG_NOMUTE) f |= msg_nomute;
  if (!name) {
    if (msg_test(D_PLUGIN_DEBUG)) msg(D_PLUGIN_DEBUG, "PLUGIN: suppressed log message from plugin with unknown name");
    return;
  }
  // Tested before formatting, so a message that would be dropped costs little.
  if (!msg_test(f)) return;
  // The plugin's text is formatted on its own; only then is it put into our line, so a
  // plugin name never acts as a format.
  char text[8192];
  // Longer text is cut at 8191 characters, and a null format gives an empty message.
  std::vsnprintf(text, sizeof text, format ? format : "", ap);
  msg(f | msg_no_instance_prefix, "PLUGIN %s: %s", name, text);
}

void plugin_log(corvane_plugin_log_flags_t flags, const char* name, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  plugin_vlog(flags, name, format, ap);
  va_end(ap);
}

}  // namespace kelmar
