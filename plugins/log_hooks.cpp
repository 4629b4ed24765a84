// A plugin that writes every call it receives (hook type, arguments, environment) to a
// file, one JSON object per line. Useful to see what a hook gets, and to the tests.
//
//   --plugin kelmar-log-hooks.so RECORD_FILE [OPTION ...]
//
// Options:
//   fail=TYPE          answer "error" for that hook type (e.g. fail=PLUGIN_LEARN_ADDRESS)
//   defer=TYPE         answer "deferred" for that hook type
//   config=TEXT        at the pre-config point, contribute TEXT as options
//   cc2=TEXT           answer the second client-connect form with TEXT as client options
//   cc=TEXT            write TEXT into the first client-connect form's options file
//   pf=TEXT            take charge of a client's packet filter: write TEXT ("\n" for a
//                      line end) into the rule file named by "pf_file"; without it the
//                      enable-packet-filter hook is declined (answered "error")
// The initialisation point is read from LOG_HOOKS_INIT_POINT (1 to 4; default 2), since
// the daemon asks for it before the plugin sees its arguments. Values of variables whose
// names start with "password" are written as "[redacted]".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_api.h"

namespace {

const char* const kNames[CORVANE_PLUGIN_N] = {
    "PLUGIN_UP",          "PLUGIN_DOWN",           "PLUGIN_ROUTE_UP",          "PLUGIN_IPCHANGE",
    "PLUGIN_TLS_VERIFY",  "PLUGIN_AUTH_USER_PASS_VERIFY", "PLUGIN_CLIENT_CONNECT", "PLUGIN_CLIENT_DISCONNECT",
    "PLUGIN_LEARN_ADDRESS", "PLUGIN_CLIENT_CONNECT_V2", "PLUGIN_TLS_FINAL",    "PLUGIN_ENABLE_PF",
    "PLUGIN_ROUTE_PREDOWN"};

struct state {
  std::string record;
  std::vector<int> fail, defer;
  std::string config, cc, cc2, pf;
  corvane_plugin_log_t log = nullptr;
  int clients = 0;
};

struct client {
  int id;
};

std::string json_string(const char* s) {
  std::string o = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      o += '\\';
      o += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", *p);
      o += b;
    } else {
      o += static_cast<char>(*p);
    }
  }
  return o + "\"";
}

int type_of(const char* name) {
  for (int i = 0; i < CORVANE_PLUGIN_N; ++i)
    if (std::strcmp(kNames[i], name) == 0) return i;
  return -1;
}

bool listed(const std::vector<int>& v, int type) {
  for (int t : v)
    if (t == type) return true;
  return false;
}

void write_record(const state* st, const std::string& line) {
  if (FILE* f = std::fopen(st->record.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

std::string json_array(const char** v) {
  std::string o = "[";
  for (int i = 0; v && v[i]; ++i) o += (i ? "," : "") + json_string(v[i]);
  return o + "]";
}

std::string json_env(const char** envp) {
  std::string o = "{";
  for (int i = 0; envp && envp[i]; ++i) {
    const char* eq = std::strchr(envp[i], '=');
    if (!eq) continue;
    const std::string name(envp[i], static_cast<std::size_t>(eq - envp[i]));
    const bool secret = name.compare(0, 8, "password") == 0;
    o += (o.size() > 1 ? "," : "") + json_string(name.c_str()) + ":" + json_string(secret ? "[redacted]" : eq + 1);
  }
  return o + "}";
}

const char* env_value(const char* const* envp, const char* name) {
  const std::size_t n = std::strlen(name);
  for (int i = 0; envp && envp[i]; ++i)
    if (std::strncmp(envp[i], name, n) == 0 && envp[i][n] == '=') return envp[i] + n + 1;
  return nullptr;
}

corvane_plugin_string_list* item(const char* name, const std::string& value) {
  auto* l = static_cast<corvane_plugin_string_list*>(std::calloc(1, sizeof(corvane_plugin_string_list)));
  if (!l) return nullptr;
  l->name = strdup(name);
  l->value = strdup(value.c_str());
  return l;
}

}  // namespace

extern "C" {

int corvane_plugin_min_version_required_v1(void) { return 3; }

int corvane_plugin_select_initialization_point_v1(void) {
  const char* p = std::getenv("LOG_HOOKS_INIT_POINT");
  const int v = p ? std::atoi(p) : CORVANE_PLUGIN_INIT_PRE_DAEMON;
  return v >= 1 && v <= 4 ? v : CORVANE_PLUGIN_INIT_PRE_DAEMON;
}

int corvane_plugin_open_v3(const int version, struct corvane_plugin_args_open_in const* in,
                           struct corvane_plugin_args_open_return* out) {
  if (version < CORVANE_PLUGINv3_STRUCTVER || !in->argv[1]) return CORVANE_PLUGIN_FUNC_ERROR;
  auto* st = new state;
  st->record = in->argv[1];
  st->log = in->callbacks ? in->callbacks->plugin_log : nullptr;
  for (int i = 2; in->argv[i]; ++i) {
    const char* a = in->argv[i];
    if (std::strncmp(a, "fail=", 5) == 0) st->fail.push_back(type_of(a + 5));
    else if (std::strncmp(a, "defer=", 6) == 0) st->defer.push_back(type_of(a + 6));
    else if (std::strncmp(a, "config=", 7) == 0) st->config = a + 7;
    else if (std::strncmp(a, "cc2=", 4) == 0) st->cc2 = a + 4;
    else if (std::strncmp(a, "cc=", 3) == 0) st->cc = a + 3;
    else if (std::strncmp(a, "pf=", 3) == 0) st->pf = a + 3;
  }
  write_record(st, "{\"hook\":\"OPEN\",\"argv\":" + json_array(in->argv) + ",\"env\":" + json_env(in->envp) + "}");
  if (!st->config.empty() && out->return_list) *out->return_list = item("config", st->config);
  out->type_mask = in->type_mask;   // everything the daemon offers
  out->handle = st;
  if (st->log) st->log(PLOG_NOTE, "log-hooks", "recording to %s", st->record.c_str());
  return CORVANE_PLUGIN_FUNC_SUCCESS;
}

int corvane_plugin_func_v3(const int version, struct corvane_plugin_args_func_in const* in,
                           struct corvane_plugin_args_func_return* out) {
  if (version < CORVANE_PLUGINv3_STRUCTVER) return CORVANE_PLUGIN_FUNC_ERROR;
  auto* st = static_cast<state*>(in->handle);
  const int type = in->type;
  const char* name = type >= 0 && type < CORVANE_PLUGIN_N ? kNames[type] : "PLUGIN_???";
  const auto* cl = static_cast<client*>(in->per_client_context);
  std::string line = "{\"hook\":" + json_string(name) + ",\"argv\":" + json_array(in->argv) +
                     ",\"env\":" + json_env(in->envp) + ",\"client\":" + std::to_string(cl ? cl->id : -1) +
                     ",\"cert_depth\":" + std::to_string(in->current_cert_depth) +
                     ",\"cert\":" + (in->current_cert ? "true" : "false") + "}";
  write_record(st, line);
  if (type == CORVANE_PLUGIN_CLIENT_CONNECT && !st->cc.empty() && in->argv[1]) {
    if (FILE* f = std::fopen(in->argv[1], "w")) {
      std::fprintf(f, "%s\n", st->cc.c_str());
      std::fclose(f);
    }
  }
  if (type == CORVANE_PLUGIN_CLIENT_CONNECT_V2 && !st->cc2.empty() && out->return_list)
    *out->return_list = item("config", st->cc2);
  if (type == CORVANE_PLUGIN_ENABLE_PF) {
    const char* file = env_value(in->envp, "pf_file");
    if (st->pf.empty() || !file) return CORVANE_PLUGIN_FUNC_ERROR;
    if (FILE* f = std::fopen(file, "w")) {
      for (std::size_t i = 0; i < st->pf.size(); ++i) {
        if (st->pf.compare(i, 2, "\\n") == 0) {
          std::fputc('\n', f);
          ++i;
        } else {
          std::fputc(st->pf[i], f);
        }
      }
      std::fputc('\n', f);
      std::fclose(f);
    }
  }
  if (listed(st->fail, type)) return CORVANE_PLUGIN_FUNC_ERROR;
  if (listed(st->defer, type)) return CORVANE_PLUGIN_FUNC_DEFERRED;
  return CORVANE_PLUGIN_FUNC_SUCCESS;
}

void* corvane_plugin_client_constructor_v1(corvane_plugin_handle_t handle) {
  auto* st = static_cast<state*>(handle);
  auto* c = new client{++st->clients};
  write_record(st, "{\"hook\":\"CLIENT_CONSTRUCTOR\",\"client\":" + std::to_string(c->id) + "}");
  return c;
}

void corvane_plugin_client_destructor_v1(corvane_plugin_handle_t handle, void* per_client_context) {
  auto* st = static_cast<state*>(handle);
  auto* c = static_cast<client*>(per_client_context);
  write_record(st, "{\"hook\":\"CLIENT_DESTRUCTOR\",\"client\":" + std::to_string(c->id) + "}");
  delete c;
}

void corvane_plugin_close_v1(corvane_plugin_handle_t handle) {
  auto* st = static_cast<state*>(handle);
  write_record(st, "{\"hook\":\"CLOSE\"}");
  delete st;
}

void corvane_plugin_abort_v1(corvane_plugin_handle_t handle) {
  write_record(static_cast<state*>(handle), "{\"hook\":\"ABORT\"}");
}

}  // extern "C"
