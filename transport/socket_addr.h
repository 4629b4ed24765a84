// Link addresses as values: the protocol table, the 28-byte address record with its
// text forms and environment export, the address-text validators, and the link flags
// the options set. No sockets here: the option parser and the address tables use it.
#pragma once

#include <cstdint>

#include "core/env_set.h"
#include "core/buffer.h"
#include "host/types.h"

namespace kelmar {


// ---- protocol table ----------------------------------------------------------------

enum proto_kind : int {
  PROTO_NONE = 0,
  PROTO_UDPv4 = 1,
  PROTO_TCPv4_SERVER = 2,
  PROTO_TCPv4_CLIENT = 3,
  PROTO_TCPv4 = 4,
  PROTO_UDPv6 = 5,
  PROTO_TCPv6_SERVER = 6,
  PROTO_TCPv6_CLIENT = 7,
  PROTO_TCPv6 = 8,
  PROTO_N = 9,
};

int proto_parse(const char* name);                  // index, or -1 for an unknown name
const char* proto_name(int proto, bool display);    // "[unknown protocol]" outside 0..8
const char* proto_list(arena* a);                   // "[proto-uninitialized] [udp] ..."
bool proto_is_dgram(int proto);                     // the accessors assert 0 <= proto <= 8
bool proto_is_stream(int proto);
bool proto_is_tcp_server(int proto);
bool proto_is_tcp_client(int proto);
int proto_family(int proto);                        // 0, 2 (IPv4) or 23 (IPv6)
int proto_overhead(int proto);                      // IP + UDP/TCP header bytes
int proto_peer_view(int proto, bool remote);        // the form the peer sees

// ---- addresses ---------------------------------------------------------------------

inline constexpr int AF_WIN_INET = 2;
inline constexpr int AF_WIN_INET6 = 23;

// 28 bytes: family (native order), port (network order), then the IPv4 address
// (network order, rest zero) or the IPv6 flow information, address and scope id.
struct net_addr {
  std::uint16_t family = 0;
  std::uint16_t port_n = 0;
  union {
    struct {
      std::uint32_t addr_n;
      std::uint8_t zero[20];
    } in4;
    struct {
      std::uint32_t flowinfo;
      std::uint8_t addr[16];
      std::uint32_t scope_id;
    } in6;
  };
  net_addr() : in6{0, {}, 0} {}
};
static_assert(sizeof(net_addr) == 28, "net_addr must have the 28-byte layout");

struct link_endpoints {
  net_addr local;   // what the socket binds to
  net_addr remote;  // the configured peer, resolved
  net_addr peer;    // where packets go; confirmed by the last accepted packet
};

bool addr_defined(const net_addr& a);
bool addr_match(const net_addr& a, const net_addr& b);           // address bytes only
bool addr_port_match(const net_addr& a, const net_addr& b);      // address and port
bool addr_match_proto(const net_addr& a, const net_addr& b, int proto);  // UDP: with port
int addr_port(const net_addr& a);                                // host order
void addr_set_port(net_addr* a, int port);
void addr_zero_host(net_addr* a);                                // keep family and port
std::uint32_t addr_ipv4_host(const net_addr& a);                 // host order
net_addr addr_from_ipv4(std::uint32_t host_order, int port);
host::WinAddr addr_to_win(const net_addr& a);
net_addr addr_from_win(const host::WinAddr& w);

// addr_print flags
inline constexpr unsigned PS_SHOW_PORT_IF_DEFINED = 1;
inline constexpr unsigned PS_SHOW_PORT = 2;
inline constexpr unsigned PS_DONT_SHOW_ADDR = 8;

const char* addr_print(const net_addr& a, const char* separator, unsigned flags, arena* ar);
const char* addr_print_peer(const net_addr* a, const char* separator, unsigned flags, arena* ar);

inline constexpr unsigned IA_EMPTY_IF_UNDEF = 1;
inline constexpr unsigned IA_NET_ORDER = 2;
const char* ipv4_print(std::uint32_t addr, unsigned flags, arena* ar);
const char* ipv6_print(const std::uint8_t addr[16], unsigned flags, arena* ar);

// Environment export (through the environment setter hook).
inline constexpr unsigned SA_IP_PORT = 1;
inline constexpr unsigned SA_SET_IF_NONZERO = 2;
void addr_env_export(env_set* env, const char* prefix, const net_addr& a, unsigned flags);
void ipv4_env_export(env_set* env, const char* prefix, std::uint32_t host_order, unsigned flags);

void ipv6_add(std::uint8_t addr[16], std::uint32_t add);

// Numeric text forms: a host-order IPv4 address as a dotted quad, an IPv6 address as the
// system prints it.
std::string ipv4_text(std::uint32_t host_order);
std::string ipv6_text(const std::uint8_t addr[16]);

// Address-text validators.
int parse_dotted_quad(const char* text, std::uint32_t* host_order);   // 1 | 0 | -1
bool is_dotted_quad(const char* text);
bool is_ipv6_text(const char* text);
bool is_dns_name(const char* text);
bool is_ip_or_dns(const char* text, bool allow_names);
bool is_mac_text(const char* text);

// ---- link flags the options set ------------------------------------------------------

enum inetd_mode_t : int { INETD_NONE = 0, INETD_WAIT = 1, INETD_NOWAIT = 2 };

inline constexpr unsigned SF_TCP_NODELAY = 2;
inline constexpr unsigned SF_HOST_RANDOMIZE = 8;

}  // namespace kelmar
