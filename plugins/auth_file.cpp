// A plugin that checks a client's username and password against a file.
//
//   --plugin kelmar-auth-file.so USERS_FILE [defer=MILLISECONDS]
//
// USERS_FILE holds one "username:password" per line ("#" starts a comment). The file is
// read at every check, so edits take effect for the next client. Without defer= the
// answer is given at once. With defer= the plugin answers "deferred" and a detached
// process writes the decision ("1" accept, "0" refuse) into the file the daemon names in
// "auth_control_file" after that many milliseconds.
//
// It uses the first version of the calling interface: open_v1 and func_v1.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_api.h"

namespace {

struct state {
  std::string users_file;
  long defer_ms = -1;
};

const char* env_get(const char* envp[], const char* name) {
  const std::size_t n = std::strlen(name);
  for (int i = 0; envp && envp[i]; ++i)
    if (std::strncmp(envp[i], name, n) == 0 && envp[i][n] == '=') return envp[i] + n + 1;
  return nullptr;
}

// Compares without stopping at the first difference.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool check(const state* st, const char* user, const char* pass) {
  if (!user || !*user || !pass) return false;
  FILE* f = std::fopen(st->users_file.c_str(), "r");
  if (!f) return false;
  char line[1024];
  bool ok = false;
  while (std::fgets(line, sizeof line, f)) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.empty() || l[0] == '#') continue;
    const std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    if (l.compare(0, colon, user) == 0 && colon == std::strlen(user) && same_secret(l.substr(colon + 1), pass))
      ok = true;
  }
  std::fclose(f);
  return ok;
}

// Writes the decision later from a detached grandchild, so the daemon never waits on it.
bool decide_later(const char* control_file, bool ok, long delay_ms) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (fork() == 0) {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      if (FILE* f = std::fopen(control_file, "w")) {
        std::fputs(ok ? "1" : "0", f);
        std::fclose(f);
      }
    }
    _exit(0);
  }
  int st;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return true;
}

}  // namespace

extern "C" {

corvane_plugin_handle_t corvane_plugin_open_v1(unsigned int* type_mask, const char* argv[], const char* envp[]) {
  (void)envp;
  if (!argv[1]) {
    std::fprintf(stderr, "auth-file: usage: kelmar-auth-file.so USERS_FILE [defer=MILLISECONDS]\n");
    return nullptr;
  }
  auto* st = new state;
  st->users_file = argv[1];
  for (int i = 2; argv[i]; ++i)
    if (std::strncmp(argv[i], "defer=", 6) == 0) st->defer_ms = std::strtol(argv[i] + 6, nullptr, 10);
  *type_mask = CORVANE_PLUGIN_MASK(CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY);
  return st;
}

int corvane_plugin_func_v1(corvane_plugin_handle_t handle, const int type, const char* argv[], const char* envp[]) {
  (void)argv;
  if (type != CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY) return CORVANE_PLUGIN_FUNC_SUCCESS;
  const auto* st = static_cast<state*>(handle);
  const bool ok = check(st, env_get(envp, "username"), env_get(envp, "password"));
  if (st->defer_ms >= 0) {
    const char* control = env_get(envp, "auth_control_file");
    if (control && decide_later(control, ok, st->defer_ms)) return CORVANE_PLUGIN_FUNC_DEFERRED;
    return CORVANE_PLUGIN_FUNC_ERROR;
  }
  return ok ? CORVANE_PLUGIN_FUNC_SUCCESS : CORVANE_PLUGIN_FUNC_ERROR;
}

void corvane_plugin_close_v1(corvane_plugin_handle_t handle) { delete static_cast<state*>(handle); }

}  // extern "C"
