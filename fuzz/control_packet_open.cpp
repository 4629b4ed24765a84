// Incoming control packets, plain and under tls-auth. The first byte picks the mode:
// 0 plain bytes, 1 raw bytes under tls-auth (forgeries), 2 the same bytes given a valid
// tls-auth block, which must then parse exactly as the plain bytes did. Every input is
// also dumped.
#include <cstdint>
#include <cstring>

#include "control/ssl_pkt.h"

using namespace kelmar;

namespace {
struct end {
  key_context_pair pair;
  packet_id pid;
  protection_options opt;
  explicit end(bool client) {
    const cipher_spec spec = cipher_spec_init(nullptr, false, "SHA256", true, 0, false, false);
    key_material k[2];
    for (int i = 0; i < 128; ++i) reinterpret_cast<std::uint8_t*>(k)[i] = static_cast<std::uint8_t>(i * 7);
    for (int i = 0; i < 128; ++i) reinterpret_cast<std::uint8_t*>(k)[128 + i] = static_cast<std::uint8_t>(i * 3);
    key_context_init(&pair.encrypt, k[client ? 0 : 1], spec, DO_ENCRYPT, "fuzz");
    key_context_init(&pair.decrypt, k[client ? 1 : 0], spec, DO_DECRYPT, "fuzz");
    pid_init(&pid, false, 64, 15, "TLS_AUTH", 0);
    opt = {&pair, &pid, nullptr, PROT_LONG_PACKET_ID};
  }
};
const session_id own = {{1, 2, 3, 4, 5, 6, 7, 8}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static end* client = (set_debug_level(0, true), new end(true));
  static end* server = new end(false);
  static buffer mem = alloc_buf(4096), mem2 = alloc_buf(4096);
  if (size < 1 || size > 2000) return 0;
  const int mode = data[0] % 3;
  const net_addr from = addr_from_ipv4(0x7F000001, 1194);
  buffer b = mem;
  if (!buf_init(&b, 512) || !buf_write(&b, data + 1, static_cast<int>(size - 1))) return 0;
  arena a = arena_new();
  (void)packet_dump(b, PD_TLS | PD_VERBOSE | PD_SHOW_DATA | (data[0] & 0x7F), &a);
  arena_free(&a);
  const protection_options plain;
  control_packet p, q;
  const ctl_parse r = control_packet_parse(&b, mode == 1 ? server->opt : plain, own, &from, 1000, &p);
  if (mode != 2 || size - 1 < CONTROL_HEAD_SIZE) return 0;
  // The same bytes with a tls-auth block must parse exactly as they did in plain.
  b = mem2;
  (void)buf_init(&b, 512);
  (void)buf_write(&b, data + 1 + CONTROL_HEAD_SIZE, static_cast<int>(size - 1 - CONTROL_HEAD_SIZE));
  (void)buf_write_prepend(&b, data + 1, CONTROL_HEAD_SIZE);
  channel_encrypt(&b, buffer{}, client->opt, frame_layout{}, 1000);
  if (!swap_auth_block(&b, client->opt, false)) __builtin_trap();
  if (control_packet_parse(&b, server->opt, own, &from, 1000, &q) != r) __builtin_trap();
  if (r == ctl_parse::OK &&
      (q.opcode != p.opcode || q.msg_id != p.msg_id || q.acks.n != p.acks.n || q.payload.len != p.payload.len ||
       std::memcmp(q.acks.id, p.acks.id, sizeof p.acks.id) != 0 ||
       std::memcmp(buf_bptr(q.payload), buf_bptr(p.payload), static_cast<std::size_t>(p.payload.len)) != 0))
    __builtin_trap();
  return 0;
}
