// Packet addresses, the prefix tracker and the address table.

#include "server/mroute.h"

#include "core/hash.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "windows/tun.h"

namespace kelmar {

namespace {

// IPV4_HDR is the header without options, the least that holds both addresses. ARP_LEN is 8 fixed
// bytes plus two pairs of a 6-byte MAC and a 4-byte IPv4 address.
constexpr std::size_t IPV4_HDR = 20, IPV6_HDR = 40, ETH_HDR = 14, ARP_LEN = 28;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The reset also clears netbits and the bytes past len. len isn't checked against the 20 bytes of
// addr; callers pass 4, 6 or 16.
void set_bytes(packet_addr* a, std::uint8_t type, const std::uint8_t* p, std::uint8_t len) {
  *a = packet_addr{};
  a->type = type;
  a->len = len;
  std::memcpy(a->addr, p, len);
}

unsigned extract_arp(packet_addr* src, packet_addr* dest, const std::uint8_t* p, std::size_t n) {
  if (n < ARP_LEN) return 0;
  // Only Ethernet hardware with IPv4 addresses passes. The sizes 6 and 4 fix the offsets used
  // below: sender IPv4 at 8 + 6 = 14, target IPv4 at 14 + 4 + 6 = 24.
  if (be16(p) != 1 || be16(p + 2) != 0x0800 || p[4] != 6 || p[5] != 4) return 0;
  // PADDR_ARP becomes part of the type, which paddr_hash and paddr_equal include, so this address
  // doesn't match the same address taken from an IP packet.
  if (src) set_bytes(src, PADDR_IPV4 | PADDR_ARP, p + 14, 4);
  if (dest) set_bytes(dest, PADDR_IPV4 | PADDR_ARP, p + 24, 4);
  unsigned r = EXTRACT_OK;
  std::uint32_t t;
  std::memcpy(&t, p + 24, 4);
  if (paddr_is_ipv4_mcast(t)) r |= EXTRACT_MCAST;
  return r;
}

// The version nibble picks the layout. Either output may be null, and a return of 0 leaves both
// untouched.
unsigned extract_ip_bytes(packet_addr* src, packet_addr* dest, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return 0;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (n < IPV4_HDR) return 0;
    if (src) set_bytes(src, PADDR_IPV4, p + 12, 4);
    if (dest) set_bytes(dest, PADDR_IPV4, p + 16, 4);
    unsigned r = EXTRACT_OK;
    std::uint32_t d;
    // Copied rather than read through a cast pointer, because packet bytes need not be aligned for
    // a 32-bit load.
    std::memcpy(&d, p + 16, 4);
    if (paddr_is_ipv4_mcast(d)) r |= EXTRACT_MCAST;
    // Byte 9 is the IPv4 protocol field, and 2 is IGMP.
    if (p[9] == 2) r |= EXTRACT_IGMP;
    return r;
  }
  if (version == 6) {
    if (n < IPV6_HDR) return 0;
    if (src) set_bytes(src, PADDR_IPV6, p + 8, 16);
    if (dest) set_bytes(dest, PADDR_IPV6, p + 24, 16);
    return EXTRACT_OK | (p[24] == 0xFF ? EXTRACT_MCAST : 0u);
  }
  msg(msg_warn | 1, "IP packet with unknown IP version=%d seen", version);
  return 0;
}

}  // namespace

// out is reset even when the family is unsupported and the result is false.
bool paddr_from_sockaddr(packet_addr* out, const net_addr& a, bool with_port) {
  *out = packet_addr{};
  if (a.family == AF_WIN_INET) {
    out->type = PADDR_IPV4;
    out->len = 4;
    std::memcpy(out->addr, &a.in4.addr_n, 4);
  } else if (a.family == AF_WIN_INET6) {
    out->type = PADDR_IPV6;
    out->len = 16;
    std::memcpy(out->addr, a.in6.addr, 16);
  } else {
    return false;
  }
  // The port follows the address in network order and counts in len: IPv4 becomes 6 bytes, IPv6
  // becomes 18. It thereby takes part in hashing and equality.
  if (with_port) {
    std::memcpy(out->addr + out->len, &a.port_n, 2);
    out->len = static_cast<std::uint8_t>(out->len + 2);
    out->type |= PADDR_WITH_PORT;
  }
  return true;
}

packet_addr paddr_ipv4(std::uint32_t host_order, std::uint8_t flags) {
  packet_addr a;
  a.type = PADDR_IPV4 | flags;
  a.len = 4;
  const std::uint32_t n = htonl(host_order);
  std::memcpy(a.addr, &n, 4);
  return a;
}

packet_addr paddr_ipv6(const std::uint8_t b[16], std::uint8_t flags) {
  packet_addr a;
  a.type = PADDR_IPV6 | flags;
  a.len = 16;
  std::memcpy(a.addr, b, 16);
  return a;
}

// The type isn't checked. Only the first four bytes are read, so a port stored behind them doesn't
// matter.
std::uint32_t paddr_ipv4_value(const packet_addr& a) {
  std::uint32_t n;
  std::memcpy(&n, a.addr, 4);
  return ntohl(n);
}

unsigned paddr_extract_ip(packet_addr* src, packet_addr* dest, const buffer& pkt) {
  // Must precede the cast, which would turn a negative length into a huge size.
  if (buf_len(pkt) <= 0) return 0;
  return extract_ip_bytes(src, dest, buf_bptr(pkt), static_cast<std::size_t>(buf_len(pkt)));
}

// On TAP, src and dest receive MACs while esrc and edest receive the addresses inside the frame;
// on TUN the latter two are left alone. Inner flags sit four bits higher: an inner OK with MCAST
// is 0x5, stored as 0x50, giving 0x51 with the frame's own OK.
unsigned paddr_extract(packet_addr* src, packet_addr* dest, packet_addr* esrc, packet_addr* edest, const buffer& pkt,
                       int dev_type) {
  if (dev_type == ADAPTER_DEV_TUN) return paddr_extract_ip(src, dest, pkt);
  if (dev_type != ADAPTER_DEV_TAP) return 0;
  if (buf_len(pkt) < static_cast<int>(ETH_HDR)) return 0;
  const std::uint8_t* p = buf_bptr(pkt);
  const std::size_t n = static_cast<std::size_t>(buf_len(pkt));
  if (src) set_bytes(src, PADDR_ETHER, p + 6, 6);
  if (dest) set_bytes(dest, PADDR_ETHER, p, 6);
  // The low bit of the first destination byte marks a group address, so multicast frames set
  // EXTRACT_BCAST too.
  unsigned r = EXTRACT_OK | ((p[0] & 1) ? EXTRACT_BCAST : 0u);
  if (esrc || edest) {
    const std::uint16_t type = be16(p + 12);
    if (type == 0x0800)
      r |= extract_ip_bytes(esrc, edest, p + ETH_HDR, n - ETH_HDR) << 4;
    else if (type == 0x0806)
      r |= extract_arp(esrc, edest, p + ETH_HDR, n - ETH_HDR) << 4;
  }
  return r;
}

bool paddr_learnable(const packet_addr& a) {
  // Both start true, so an address of length zero is rejected as well.
  bool all0 = true, all1 = true;
  for (int i = 0; i < a.len; ++i) {
    all0 = all0 && a.addr[i] == 0x00;
    all1 = all1 && a.addr[i] == 0xFF;
  }
  if (all0 || all1) return false;
  if ((a.type & PADDR_MASK) == PADDR_ETHER && (a.addr[0] & 1)) return false;
  return true;
}

bool paddr_is_ipv4_mcast(std::uint32_t network_order) { return (ntohl(network_order) & 0xF0000000u) == 0xE0000000u; }

// Works from netbits without looking at PADDR_WITH_NETBITS, so a netbits of 0 clears the whole
// address. Types other than IPv4 and IPv6 fail the assertion.
void paddr_mask_host_bits(packet_addr* a) {
  const int kind = a->type & PADDR_MASK;
  if (kind == PADDR_IPV4) {
    const int bits = a->netbits;
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For /24, 1 << 8
    // less 1 is 0xFF, inverted to 0xFFFFFF00.
    const std::uint32_t m = (bits == 0 || bits > 32) ? 0 : (bits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1));
    const std::uint32_t v = htonl(paddr_ipv4_value(*a) & m);
    std::memcpy(a->addr, &v, 4);
  } else if (kind == PADDR_IPV6) {
    // Clears from the last byte backwards. For /60, 68 bits go: bytes 15 to 8 become zero, then
    // byte 7 is masked with 0xF0.
    int clear = 128 - a->netbits;
    for (int i = 15; i >= 0 && clear > 0; --i) {
      if (clear >= 8) {
        a->addr[i] = 0;
        clear -= 8;
      } else {
        a->addr[i] = static_cast<std::uint8_t>(a->addr[i] & (0xFF << clear));
        clear = 0;
      }
    }
  } else {
    KELMAR_ASSERT(false);
  }
}

// Covers type, netbits and the used address bytes, all of which paddr_equal compares too, so equal
// addresses hash alike. Changing one function means checking the other.
std::uint32_t paddr_hash(const packet_addr& a, std::uint32_t seed) {
  std::uint8_t bytes[2 + sizeof a.addr];
  bytes[0] = a.type;
  bytes[1] = a.netbits;
  const std::uint8_t len = a.len > sizeof a.addr ? sizeof a.addr : a.len;
  std::memcpy(bytes + 2, a.addr, len);
  return hash_lookup2(bytes, static_cast<std::uint32_t>(len) + 2, seed);
}

bool paddr_equal(const packet_addr& a, const packet_addr& b) {
  return a.type == b.type && a.netbits == b.netbits && a.len == b.len && a.len <= sizeof a.addr &&
         std::memcmp(a.addr, b.addr, a.len) == 0;
}

std::string paddr_print(const packet_addr* a, unsigned flags) {
  if (!a) return "[NULL]";
  char b[80];
  std::string out;
  switch (a->type & PADDR_MASK) {
    case PADDR_ETHER:
      std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a->addr[0], a->addr[1], a->addr[2], a->addr[3],
                    a->addr[4], a->addr[5]);
      return b;
    case PADDR_IPV4: {
      const std::uint32_t v = paddr_ipv4_value(*a);
      // Tested before the ARP prefix is added, so an undefined address yields a wholly empty
      // string.
      if ((flags & PRINT_EMPTY_IF_UNDEF) && v == 0) return "";
      if ((a->type & PADDR_ARP) && (flags & PRINT_SHOW_ARP)) out = "ARP/";
      std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
      out += b;
      if (a->type & PADDR_WITH_NETBITS) {
        if (flags & PRINT_SUBNET) {
          const int bits = a->netbits;
          const std::uint32_t m = bits == 0 ? 0 : (bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1));
          std::snprintf(b, sizeof b, "/%u.%u.%u.%u", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
        } else {
          std::snprintf(b, sizeof b, "/%d", a->netbits);
        }
        out += b;
      }
      if (a->type & PADDR_WITH_PORT) {
        std::snprintf(b, sizeof b, ":%d", be16(a->addr + 4));
        out += b;
      }
      return out;
    }
    case PADDR_IPV6: {
      if (!inet_ntop(AF_INET6, a->addr, b, sizeof b)) return "[IPv6?]";
      out = b;
      if (a->type & PADDR_WITH_NETBITS) out += "/" + std::to_string(a->netbits);
      return out;
    }
    default:
      return "UNKNOWN";
  }
}

// Keeps the lengths in use, each once, longest first. Adding 28 to {32, 24} shifts 24 right and
// gives {32, 28, 24}; a repeated length only raises its count.
void prefix_tracker_add(prefix_tracker* t, int netbits) {
  if (netbits < 0 || netbits > 128) return;
  if (t->prefix_refcount[netbits]++ == 0) {
    int i = t->n_prefix++;
    while (i > 0 && t->prefix_list[i - 1] < netbits) {
      t->prefix_list[i] = t->prefix_list[i - 1];
      --i;
    }
    t->prefix_list[i] = netbits;
  }
  // Moves on even when the list stays the same, so a holder of an earlier value can tell that an
  // add or delete took place.
  ++t->cache_generation;
}

void prefix_tracker_del(prefix_tracker* t, int netbits) {
  if (netbits < 0 || netbits > 128 || t->prefix_refcount[netbits] == 0) return;
  if (--t->prefix_refcount[netbits] == 0) {
    int j = 0;
    // Compacts in place and keeps the descending order.
    for (int i = 0; i < t->n_prefix; ++i)
      if (t->prefix_list[i] != netbits) t->prefix_list[j++] = t->prefix_list[i];
    t->n_prefix = j;
  }
  ++t->cache_generation;
}

// Rounds size up to a power of two so that hash & mask selects a bucket: 100 gives 128 buckets and
// mask 127. Existing elements aren't deleted here, so free a filled table first.
void addr_table_init(addr_table* t, int size, std::uint32_t seed) {
  KELMAR_ASSERT(size > 0);
  std::uint32_t n = 1;
  while (n < static_cast<std::uint32_t>(size)) n <<= 1;
  t->buckets.assign(n, nullptr);
  t->mask = n - 1;
  t->n_elements = 0;
  t->seed = seed;
}

void addr_table_free(addr_table* t) {
  // Returning true makes the walk delete each element. The values are plain pointers and stay with
  // their owner. This has to run before the buckets are cleared, or the elements would leak.
  addr_table_walk(t, 0, t->buckets.size(), [](const packet_addr&, void*) { return true; });
  t->buckets.clear();
}

// Not a read-only call: a hit reorders its chain, so avoid it on the same table from inside an
// addr_table_walk callback. A null result can also mean that a null value was stored.
void* addr_table_lookup(addr_table* t, const packet_addr& key) {
  if (t->buckets.empty()) return nullptr;
  const std::uint32_t h = paddr_hash(key, t->seed);
  addr_table::element** head = &t->buckets[h & t->mask];
  addr_table::element* prev = nullptr;
  for (addr_table::element* e = *head; e; prev = e, e = e->next) {
    // One bucket holds many hashes, so the full hash is compared first and spares most byte
    // comparisons.
    if (e->hash == h && paddr_equal(e->key, key)) {
      if (prev) {   // move to the front of its chain
        prev->next = e->next;
        e->next = *head;
        *head = e;
      }
      return e->value;
    }
  }
  return nullptr;
}

// The table never grows, so chains lengthen as elements are added. Replacing keeps the element and
// the count, and doesn't free the old value.
bool addr_table_add(addr_table* t, const packet_addr& key, void* value, bool replace) {
  const std::uint32_t h = paddr_hash(key, t->seed);
  addr_table::element** head = &t->buckets[h & t->mask];
  for (addr_table::element* e = *head; e; e = e->next) {
    if (e->hash == h && paddr_equal(e->key, key)) {
      if (!replace) return false;
      e->value = value;
      return true;
    }
  }
  auto* e = new addr_table::element;
  e->key = key;
  e->value = value;
  e->hash = h;
  e->next = *head;
  *head = e;
  ++t->n_elements;
  return true;
}

bool addr_table_remove(addr_table* t, const packet_addr& key) {
  const std::uint32_t h = paddr_hash(key, t->seed);
  // pp addresses the link that leads to the element, so the head and later elements are unlinked
  // the same way.
  for (addr_table::element** pp = &t->buckets[h & t->mask]; *pp; pp = &(*pp)->next) {
    addr_table::element* e = *pp;
    if (e->hash == h && paddr_equal(e->key, key)) {
      *pp = e->next;
      delete e;
      --t->n_elements;
      return true;
    }
  }
  return false;
}

}  // namespace kelmar
