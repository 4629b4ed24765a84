// The receive window driven by arbitrary message IDs around the expected one (and across
// the 2^32 wrap): every message is delivered at most once and strictly in ID order, and
// exactly the stored or repeated IDs are acknowledged.
#include <cstdint>

#include "control/reliable.h"

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  reliable_window w;
  rwin_init(&w, 64, 8, RWIN_RECV_SLOTS, false);
  w.next_id = static_cast<std::uint32_t>(data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]);
  std::uint32_t expected = w.next_id;
  ack_list acks;
  for (std::size_t i = 4; i + 1 < size; i += 2) {
    if ((data[i] & 3) == 3) {   // the TLS step takes what is in order
      while (buffer* b = rwin_next_in_order(&w, nullptr)) {
        if (b->len != 1 || *buf_bptr(*b) != static_cast<std::uint8_t>(expected)) __builtin_trap();
        rwin_release(&w, b, true);
        ++expected;
      }
      acks = ack_list{};
      continue;
    }
    std::uint8_t payload;
    control_packet p;
    p.opcode = P_CONTROL_V1;
    p.has_msg_id = true;
    p.msg_id = expected + static_cast<std::uint32_t>(static_cast<std::int8_t>(data[i + 1])) * (1u + (data[i] >> 6));
    payload = static_cast<std::uint8_t>(p.msg_id);
    p.payload = buf_on_memory(&payload, 1);
    const ack_list before = acks;
    const rwin_rx r = rwin_receive(&w, &acks, p);
    if (r == rwin_rx::STORED && rwin_id_before(p.msg_id, expected)) __builtin_trap();
    bool listed = false;
    for (int k = 0; k < acks.n; ++k) listed |= acks.id[k] == p.msg_id;
    if ((r == rwin_rx::STORED || r == rwin_rx::DUPLICATE) && !listed && before.n < ACK_MAX) __builtin_trap();
    if ((r == rwin_rx::FULL || r == rwin_rx::OUT_OF_REACH) && acks.n != before.n) __builtin_trap();
  }
  rwin_free(&w);
  return 0;
}
