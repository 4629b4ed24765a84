// Service manager notifications through the host (a datagram to the notify socket).
#include "core/notify.h"

#include <cstdio>
#include <cstring>

#include "host/host.h"

namespace kelmar {

namespace {

// Latch that lets STOPPING=1 go out once: both an EXITING state and a direct notify_stopping call
// lead to it, and only notify_init rearms it.
bool g_stopping = false;
bool g_server_mode = false;

bool client_connection_state(const char* name) {
  for (const char* s : {"WAIT", "AUTH", "GET_CONFIG", "RESOLVE", "TCP_CONNECT"})
    if (std::strcmp(s, name) == 0) return true;
  return false;
}

void send(const std::string& text) { (void)host::get().sys->service_notify(text); }

std::string dotted(std::uint32_t a) {
  char t[16];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return t;
}

}  // namespace

void notify_init() {
  g_stopping = false;
  send({});
}

void notify_ready() { send("READY=1"); }

std::string notify_state_text(const char* name, const char* detail, std::uint32_t local,
                              std::uint32_t remote) {
  std::string s = "STATUS=";
  s += name ? name : "";
  std::string tail;
  if (remote) tail = "," + dotted(remote);
  if (local || !tail.empty()) tail = "," + (local ? dotted(local) : std::string()) + tail;
  if ((detail && *detail) || !tail.empty()) s += ",";
  if (detail) s += detail;
  s += tail;
  return s;
}

void notify_set_server_mode(bool on) { g_server_mode = on; }

void notify_state(const char* name, const char* detail, std::uint32_t local, std::uint32_t remote) {
  // This early return also skips the EXITING test below, which is harmless because EXITING is not
  // among the filtered names.
  if (g_server_mode && name && client_connection_state(name)) return;
  send(notify_state_text(name, detail, local, remote));
  if (name && std::strcmp(name, "EXITING") == 0) notify_stopping();
}

void notify_reloading() { send("RELOADING=1"); }

void notify_stopping() {
  if (g_stopping) return;
  g_stopping = true;
  send("STOPPING=1");
}

}  // namespace kelmar
