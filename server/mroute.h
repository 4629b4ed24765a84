// Packet addresses: one fixed-size value for a client's link address, a virtual IPv4
// or IPv6 address or prefix, or an Ethernet MAC; extraction from IP packets, ARP
// packets and Ethernet frames; hashing, equality, masking and printing; the tracker of
// prefix lengths used by internal routes; and the chained hash table keyed by them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "transport/socket_addr.h"

namespace kelmar {

inline constexpr std::uint8_t PADDR_ETHER = 1, PADDR_IPV4 = 2, PADDR_IPV6 = 3, PADDR_MASK = 3;
inline constexpr std::uint8_t PADDR_WITH_PORT = 0x4, PADDR_WITH_NETBITS = 0x8, PADDR_ARP = 0x10;

inline constexpr unsigned EXTRACT_OK = 0x1, EXTRACT_BCAST = 0x2, EXTRACT_MCAST = 0x4, EXTRACT_IGMP = 0x8;

inline constexpr unsigned PRINT_SUBNET = 0x1, PRINT_EMPTY_IF_UNDEF = 0x2, PRINT_SHOW_ARP = 0x4;

struct packet_addr {
  std::uint8_t len = 0;
  std::uint8_t type = 0;
  std::uint8_t netbits = 0;
  std::uint8_t addr[20] = {};
};

bool paddr_from_sockaddr(packet_addr* out, const net_addr& a, bool with_port);
// IPv4 address in host order.
packet_addr paddr_ipv4(std::uint32_t host_order, std::uint8_t flags);
packet_addr paddr_ipv6(const std::uint8_t a[16], std::uint8_t flags);
// Device types as the adapter names them (ADAPTER_DEV_TUN, ADAPTER_DEV_TAP).
unsigned paddr_extract(packet_addr* src, packet_addr* dest, packet_addr* esrc, packet_addr* edest, const buffer& pkt,
                       int dev_type);
unsigned paddr_extract_ip(packet_addr* src, packet_addr* dest, const buffer& pkt);
bool paddr_learnable(const packet_addr& a);
bool paddr_is_ipv4_mcast(std::uint32_t network_order);
void paddr_mask_host_bits(packet_addr* a);
std::uint32_t paddr_hash(const packet_addr& a, std::uint32_t seed);
bool paddr_equal(const packet_addr& a, const packet_addr& b);
std::string paddr_print(const packet_addr* a, unsigned flags);
// Host-order IPv4 value of an IPv4 packet address.
std::uint32_t paddr_ipv4_value(const packet_addr& a);


struct prefix_tracker {
  std::uint32_t cache_generation = 0;
  int age_out = 60;
  int n_prefix = 0;
  int prefix_list[129] = {};
  int prefix_refcount[129] = {};
};
void prefix_tracker_add(prefix_tracker* t, int netbits);
void prefix_tracker_del(prefix_tracker* t, int netbits);

// Chained hash table of packet addresses to values.
struct addr_table {
  struct element {
    void* value = nullptr;
    packet_addr key;
    bool cleared = false;
    std::uint32_t hash = 0;
    element* next = nullptr;
  };
  std::vector<element*> buckets;
  std::uint32_t mask = 0;
  int n_elements = 0;
  std::uint32_t seed = 0;
};
void addr_table_init(addr_table* t, int size, std::uint32_t seed);
void addr_table_free(addr_table* t);
void* addr_table_lookup(addr_table* t, const packet_addr& key);
// Adds or (with replace) overwrites; false when present and not replacing.
bool addr_table_add(addr_table* t, const packet_addr& key, void* value, bool replace);
bool addr_table_remove(addr_table* t, const packet_addr& key);
// Calls fn for every element of buckets [first, last); fn returns true to delete it.
template <typename F>
void addr_table_walk(addr_table* t, std::size_t first, std::size_t last, F fn) {
  for (std::size_t b = first; b < last && b < t->buckets.size(); ++b) {
    addr_table::element** pp = &t->buckets[b];
    while (*pp) {
      addr_table::element* e = *pp;
      if (fn(e->key, e->value)) {
        *pp = e->next;
        delete e;
        --t->n_elements;
      } else {
        pp = &e->next;
      }
    }
  }
}

}  // namespace kelmar
