// Frames from the host side through the tun emulation, in both routed modes.
#include <cstddef>
#include <cstdint>

#include "host/vanteth.h"

// Runs each input through the receive step and then the header builder for sending, on a state
// kept across runs whose mode and addresses are set again each time.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static host::VantethState st;
  std::uint8_t reply[host::VANTETH_REPLY_MAX];
  st.mode = (size && (data[0] & 1)) ? host::VantethMode::tun_subnet : host::VantethMode::tun_p2p;
  st.local = 0x0A070005;
  st.remote = 0x0A070006;
  st.netmask = st.mode == host::VantethMode::tun_p2p ? 0xFFFFFFFC : 0xFFFFFF00;
  host::RxResult r = host::vanteth_rx(st, data, size, reply);
  // Delivered bytes must lie inside the frame: from offset 14 of a 60-byte frame, at most 46.
  if (r.action == host::RxAction::deliver && (r.offset + r.len > size || r.len == 0)) __builtin_trap();
  if (r.action == host::RxAction::reply && r.reply_len > host::VANTETH_REPLY_MAX) __builtin_trap();
  std::uint8_t hdr[host::ETH_HDR_LEN];
  (void)host::vanteth_tx_header(st, data, size, hdr);
  return 0;
}
