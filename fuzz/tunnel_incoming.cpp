// Arbitrary authenticated payloads through the tunnel's inbound step: keepalive and
// option-consistency messages (with the options string comparison) and plain data.
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "tunnel/init.h"
#include "tunnel/forward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar;
  static tunnel_context* c = [] {
    auto* t = new tunnel_context();
    option_set_init(&t->options, true);
    static signal_record sr;
    static link_info info;
    t->sig = &sr;
    t->options.mtu_test = true;
    do_init_frame(t);
    do_init_buffers(t);
    do_init_options_strings(t);
    t->c1.lsa.remote = t->c1.lsa.peer = addr_from_ipv4(0xC0000201, 1194);
    info.lsa = &t->c1.lsa;
    info.proto = PROTO_UDPv4;
    t->c2.link_socket_info = &info;
    return t;
  }();
  static buffer rx = alloc_frame_buffer(c->c2.frame, false, FRAME_HEADROOM_MARKER_READ_LINK);
  if (!frame_buf_init(&rx, c->c2.frame, FRAME_HEADROOM_MARKER_READ_LINK)) __builtin_trap();
  if (!buf_write(&rx, data, static_cast<int>(std::min<size_t>(size, buf_forward_capacity(rx))))) __builtin_trap();
  c->c2.buf = rx;
  c->c2.from = c->c1.lsa.peer;
  c->c2.occ_op = -1;
  c->sig->signal = 0;
  forward_process_incoming_link(c);
  if (c->c2.occ_op >= 0) forward_send_pending_occ(c);
  return 0;
}
