// The server's script and plugin hooks around a client.

#include "server/multi_hooks.h"

#include <string>

#include "core/env_set.h"
#include "core/misc.h"
#include "core/otime.h"
#include "core/plugin.h"
#include "host/host.h"
#include "server/multi.h"

namespace kelmar {

namespace {

// Prefers the set held in the connection state (c2) and falls back to the one of the whole
// context. The result can be null, which is why the hooks test it before they add variables.
env_set* instance_env(tunnel_context& c) { return c.c2.es ? c.c2.es : c.es; }

// A temporary "cc" file for a hook to write the client's options into; after the hook,
// a successful run has the file read as options. The file is removed in every case.
struct connect_file {
  arena a = arena_new();
  const char* path = nullptr;
  // The path string lives in the arena, so the destructor has to unlink the file before it frees
  // the arena.
  explicit connect_file(const char* tmp_dir) { path = create_temp_file(tmp_dir, "cc", &a); }
  ~connect_file() {
    if (path && !host::get().sys->unlink(path)) msg(msg_warn, "MULTI: problem deleting temporary file: %s", path);
    arena_free(&a);
  }
};

void read_connect_file(client_instance* ci, const char* path, option_class* found) {
  tunnel_context& c = ci->context;
  // Mode 4 asks for read permission. A file that is missing or unreadable adds no options, and the
  // hook still counts as succeeded.
  if (host::get().sys->access(path, 4))
    load_client_option_file(&c.options, path, OPT_LEVEL_NONFATAL, OPTCLASS_CLIENT_SPECIFIC_MASK, found,
                            instance_env(c));
}

}  // namespace

void multi_client_connect_hooks(server_context* s, client_instance* ci, option_class* found, int* succeeded,
                                bool* failed, void (*reselect)(server_context*, client_instance*)) {
  tunnel_context& c = ci->context;
  env_set* es = instance_env(c);
  if (es) {
    if (c.c2.link_socket_info && c.c2.link_socket_info->lsa)
      addr_env_export(es, "trusted", c.c2.link_socket_info->lsa->peer, SA_IP_PORT);
    arena ta = arena_new();
    env_set_set(es, "time_ascii", time_string(ci->created, 0, false, &ta));
    arena_free(&ta);
  }

  if (plugin_defined(c.plugins, CORVANE_PLUGIN_CLIENT_CONNECT)) {
    connect_file f(c.options.tmp_dir);
    arg_vector a;
    argv_printf(&a, "%s", f.path);
    if (plugin_call(c.plugins, CORVANE_PLUGIN_CLIENT_CONNECT, &a, nullptr, es) != CORVANE_PLUGIN_FUNC_SUCCESS) {
      msg(msg_warn, "WARNING: client-connect plugin call failed");
      *failed = true;
    } else {
      read_connect_file(ci, f.path, found);
      reselect(s, ci);
      ++*succeeded;
    }
  }

  if (plugin_defined(c.plugins, CORVANE_PLUGIN_CLIENT_CONNECT_V2)) {
    plugin_return_set pr;
    if (plugin_call(c.plugins, CORVANE_PLUGIN_CLIENT_CONNECT_V2, nullptr, &pr, es) != CORVANE_PLUGIN_FUNC_SUCCESS) {
      msg(msg_warn, "WARNING: client-connect-v2 plugin call failed");
      *failed = true;
    } else {
      for (const std::string& text : plugin_return_values(pr, "config"))
        if (!text.empty())
          load_option_text(&c.options, text.c_str(), OPT_LEVEL_NONFATAL, OPTCLASS_CLIENT_SPECIFIC_MASK, found, es);
      reselect(s, ci);
      ++*succeeded;
    }
    plugin_return_free(&pr);
  }

  if (c.options.client_connect_script && !*failed) {
    if (es) env_set_set(es, "script_type", "client-connect");
    connect_file f(c.options.tmp_dir);
    if (run_command_with_args(c.options.client_connect_script, {f.path}, es, "--client-connect")) {
      read_connect_file(ci, f.path, found);
      ++*succeeded;
    } else {
      *failed = true;
    }
  }
}

// The lambda captures nothing and so converts to a plain function pointer; the plugin group
// travels in arg instead. The result points into the caller's storage, which must live as long as
// the hook is used.
const pf_plugin_hook* multi_pf_plugin_hook(client_instance* ci, pf_plugin_hook* storage) {
  if (!plugin_defined(ci->context.plugins, CORVANE_PLUGIN_ENABLE_PF)) return nullptr;
  storage->call = [](void* arg, env_set* es) { return plugin_enable_pf(static_cast<const plugin_group*>(arg), es); };
  storage->arg = ci->context.plugins;
  return storage;
}

void multi_client_disconnect_hooks(server_context*, client_instance* ci) {
  tunnel_context& c = ci->context;
  const int state = c.c2.client_auth_state;
  if (!((state == 0 && ci->connection_established) || state == 3)) return;
  env_set* es = instance_env(c);
  if (es) {
    if (c.c2.link_socket_info && c.c2.link_socket_info->lsa)
      addr_env_export(es, "trusted", c.c2.link_socket_info->lsa->peer, SA_IP_PORT);
    env_set_set(es, "bytes_received", std::to_string(c.c2.link_read_bytes).c_str());
    env_set_set(es, "bytes_sent", std::to_string(c.c2.link_write_bytes).c_str());
    env_set_set(es, "time_duration", std::to_string(now - ci->created).c_str());
  }
  if (plugin_defined(c.plugins, CORVANE_PLUGIN_CLIENT_DISCONNECT) &&
      plugin_call(c.plugins, CORVANE_PLUGIN_CLIENT_DISCONNECT, nullptr, nullptr, es) != CORVANE_PLUGIN_FUNC_SUCCESS)
    msg(msg_warn, "WARNING: client-disconnect plugin call failed");
  if (c.options.client_disconnect_script) {
    if (es) env_set_set(es, "script_type", "client-disconnect");
    (void)run_command_with_args(c.options.client_disconnect_script, {}, es, "--client-disconnect");
  }
}

// Without an instance the top context supplies the environment and plugins, and the common name is
// left off the arguments, for example just "delete" and the address.
bool multi_learn_address_hooks(server_context* s, client_instance* ci, const char* op, const packet_addr& a) {
  tunnel_context& c = ci ? ci->context : *s->top;
  const plugin_group* plugins = ci ? c.plugins : s->top->plugins;
  // Taken from the top options even when an instance is given, so a client's own options do not
  // change which script runs.
  const char* script = s->top->options.learn_address_script;
  // With nobody to ask the address counts as accepted.
  if (!plugin_defined(plugins, CORVANE_PLUGIN_LEARN_ADDRESS) && !script) return true;
  env_set* es = instance_env(c);
  const std::string addr = paddr_print(&a, 0);
  bool ok = true;
  if (plugin_defined(plugins, CORVANE_PLUGIN_LEARN_ADDRESS)) {
    arg_vector av;
    argv_printf(&av, "%s %s", op, addr.c_str());
    if (ci) argv_printf_cat(&av, "%s", ci->common_name.c_str());
    if (plugin_call(plugins, CORVANE_PLUGIN_LEARN_ADDRESS, &av, nullptr, es) != CORVANE_PLUGIN_FUNC_SUCCESS) {
      msg(msg_warn, "WARNING: learn-address plugin call failed");
      // Does not end the call: the script still gets to see the address, but its success cannot
      // turn the result back to true.
      ok = false;
    }
  }
  if (script) {
    if (es) env_set_set(es, "script_type", "learn-address");
    std::vector<std::string> extra = {op, addr};
    if (ci) extra.push_back(ci->common_name);
    if (!run_command_with_args(script, extra, es, "--learn-address")) ok = false;
  }
  return ok;
}

}  // namespace kelmar
