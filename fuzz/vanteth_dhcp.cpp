// Frames from the host side into the driver's DHCP server, with DHCP option bytes of
// every size the program can set.
#include <cstddef>
#include <cstdint>

#include "host/vanteth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  host::VantethState st;
  std::uint8_t reply[host::VANTETH_REPLY_MAX];
  st.dhcp_masq = true;
  st.dhcp_addr = 0x0A080001;
  st.dhcp_netmask = 0xFFFFFFFC;
  st.dhcp_server = 0x0A080002;
  st.dhcp_lease = 3600;
  const std::size_t n_opt = size ? data[0] : 0;
  st.dhcp_options.assign(n_opt, 0);
  std::size_t n = 0;
  if (host::vanteth_dhcp(st, data, size, reply, &n) && n > host::VANTETH_REPLY_MAX) __builtin_trap();
  (void)host::vanteth_dhcp_message_type(data, size);
  return 0;
}
