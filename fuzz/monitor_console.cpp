// A whole console conversation as kelmar-host status holds it: any bytes from the
// console (prompt, notifications, listings, their ends) end in an exit status, never a
// crash or a wait past the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/monitor/monitor.h"

using namespace kelmar::monitor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string pass = [] {
    const std::string p = "/tmp/kelmar-fuzz-console-pw-" + std::to_string(::getpid());
    if (std::FILE* f = std::fopen(p.c_str(), "w")) std::fputs("secret\n", f), std::fclose(f);
    return p;
  }();
  // Records, as the console's writes arrive: the password prompt alone (it has no line
  // end and the console waits after it), the rest in pieces of the reader's size.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int sz = 1 << 20;
  (void)::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  static const std::string prompt = "ENTER PASSWORD:";
  std::size_t off = 0;
  if (size >= prompt.size() && std::memcmp(data, prompt.data(), prompt.size()) == 0) {
    (void)::send(sv[1], data, prompt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    off = prompt.size();
  }
  while (off < size) {   // what does not fit in the socket's buffer is cut
    const std::size_t n = std::min<std::size_t>(size - off, 4096);
    if (::send(sv[1], data + off, n, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    off += n;
  }
  ::shutdown(sv[1], SHUT_WR);
  console_address ca;
  ca.config = "fuzz.conf";
  ca.host = "127.0.0.1";
  ca.pass_file = pass;
  snapshot s;
  std::string why;
  const int rc = converse(sv[0], ca, &s, &why);
  if (rc != EXIT_CONNECTED && rc != EXIT_NOT_CONNECTED && rc != EXIT_NO_ANSWER) std::abort();
  if (rc != EXIT_NO_ANSWER) (void)render_metrics(s, "fuzz", 1700000000);
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
