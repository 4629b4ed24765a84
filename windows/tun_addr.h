// Addressing of the virtual adapter: the address methods of --ip-win32 (manual, the IP
// helper's temporary address, the driver's DHCP masquerade, adaptive), the DHCP option
// string the driver hands out, --tap-sleep, the ARP flush and the DHCP lease release
// and renewal. The steps run at the fixed points of the adapter's open and close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/adapter_opts.h"
#include "windows/tun.h"

namespace kelmar {

// The DHCP option string (code, length, value triples) for the driver's DHCP server.
// False when an item did not fit or had a bad size: the string must not be sent.
bool dhcp_options_build(const adapter_opts& o, std::vector<std::uint8_t>* out);
// Lower-case hex with a space after every 4 bytes, for the log.
std::string dhcp_options_text(const std::vector<std::uint8_t>& s);

// The DHCP server address of the masquerade (host order). Results below.
enum : int { MASQ_OK = 0, MASQ_CLASH = 1, MASQ_OUTSIDE = 2 };
int dhcp_masq_server(int type, int topology, std::uint32_t local, std::uint32_t adapter_netmask,
                     std::uint32_t remote_netmask, bool offset_given, int offset, std::uint32_t* server);
// The address at offset k of a subnet: (local AND mask) + k for k >= 0, else
// (local OR NOT mask) + k.
std::uint32_t subnet_offset_addr(std::uint32_t local, std::uint32_t mask, int k);

// The router of a DHCP ack travelling to the adapter (an IPv4 packet), host order, or 0.
// Router options are removed from offers and acks alike and the UDP checksum redone.
std::uint32_t dhcp_extract_router(std::uint8_t* packet, std::size_t len);

// The address step before the adapter is opened (the manual method's note); name is
// the adapter's connection name.
void do_ifconfig(virt_adapter* tt, const std::string& name);
// Called once a second while the routes wait for the adapter: false to give up. The
// adaptive method tries netsh on the 20th call.
bool adapter_standby(virt_adapter* tt);
// The system's adapters with their addresses, gateways and DHCP, WINS and DNS details
// ("SYSTEM ADAPTER LIST"), for --show-net, the ip-fail restart and the console's "net".
void adapters_print(msg_flags level);
// Installs the address steps into the adapter module.
void adapter_addressing_install();
// The child copies of the program: --dhcp-internal releases and renews the lease of an
// interface after --tap-sleep; --rdns-internal runs the DNS registration commands.
void dhcp_internal_run(const adapter_opts& o, int adapter_index);
void register_dns_run();
// Starts the DNS registration child (after the initialisation completed).
void register_dns_spawn();

}  // namespace kelmar
