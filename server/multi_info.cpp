// The server's facts for the console's "info" command: its own, then one block per
// client keyed by the client's real address (as the status report prints it).
#include "server/multi_info.h"

#include <string>

#include "server/multi.h"
#include "transport/socket.h"
#include "transport/socket_addr.h"
#include "tunnel/info.h"
#include "windows/tun.h"

namespace kelmar {

void multi_info_hook(void* arg, void (*emit)(void* out, const char* line), void* out) {
  auto* s = static_cast<server_context*>(arg);
  const tunnel_context& top = *s->top;
  info_line(emit, out, "mode", "server");
  if (const link_info* li = top.c2.link_socket_info) info_line(emit, out, "proto", proto_name(li->proto, false));
  info_local_side(top, emit, out);
  info_peer(nullptr, top, "", emit, out);
  info_certificates(top.c1.tls_ctx, emit, out);
  addr_table_walk(&s->real_table, 0, s->real_table.buckets.size(), [&](const packet_addr&, void* v) {
    const auto* ci = static_cast<const client_instance*>(v);
    if (ci->halted) return false;
    const std::string prefix = "client " + paddr_print(&ci->real, 0) + " ";
    const instance_state& c2 = ci->context.c2;
    info_line(emit, out, (prefix + "cid").c_str(), std::to_string(ci->client_id));
    info_line(emit, out, (prefix + "connected").c_str(), ci->connection_established ? "1" : "0");
    if (c2.ping_rec_interval.defined)
      info_line(emit, out, (prefix + "last_received").c_str(), std::to_string(c2.ping_rec_interval.last));
    info_line(emit, out, (prefix + "tun_read_bytes").c_str(), std::to_string(c2.tun_read_bytes));
    info_line(emit, out, (prefix + "tun_write_bytes").c_str(), std::to_string(c2.tun_write_bytes));
    info_peer(c2.tls_multi, ci->context, prefix, emit, out);
    return false;
  });
}

}  // namespace kelmar
