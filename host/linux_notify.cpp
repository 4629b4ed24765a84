// The service manager's readiness protocol on Linux: one datagram of "NAME=value" lines
// to the unix socket named by $NOTIFY_SOCKET (a path, or "@name" for the abstract
// namespace). Without the variable every call is a no-op.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace host {

namespace {

struct notify_target {
  bool captured = false;
  int fd = -1;
  sockaddr_un addr{};
  socklen_t len = 0;
};

notify_target& target() {
  static notify_target t;
  return t;
}

void capture(notify_target* t) {
  t->captured = true;
  const char* v = ::getenv("NOTIFY_SOCKET");
  if (!v) return;
  const std::string path = v;
  ::unsetenv("NOTIFY_SOCKET");
  if (path.size() < 2 || path.size() >= sizeof t->addr.sun_path || (path[0] != '/' && path[0] != '@')) return;
  t->addr.sun_family = AF_UNIX;
  std::memcpy(t->addr.sun_path, path.data(), path.size());
  if (path[0] == '@') t->addr.sun_path[0] = '\0';
  t->len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  t->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

}  // namespace

bool linux_service_notify(const std::string& text) {
  notify_target& t = target();
  if (!t.captured) capture(&t);
  if (t.fd < 0 || text.empty()) return false;
  const ssize_t n = ::sendto(t.fd, text.data(), text.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&t.addr), t.len);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace host
