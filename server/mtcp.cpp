// The TCP server loop.

#include "server/multi.h"

namespace kelmar {

void run_tcp_server(tunnel_context* top) {
  (void)top;
  msg(msg_fatal, "TCP server mode is not available in this build");
}

}  // namespace kelmar
