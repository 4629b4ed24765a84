// Client NAT table and packet rewriting.
#include "tunnel/clinat.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace kelmar {

namespace {

constexpr msg_flags D_CLIENT_NAT = 6 | msg_debug;

// IPv4 header layout.
constexpr int IP_HDR_MIN = 20;
constexpr int IP_OFF_FRAG = 6;
constexpr int IP_OFF_PROTO = 9;
constexpr int IP_OFF_CSUM = 10;
constexpr int IP_OFF_SRC = 12;
constexpr int IP_OFF_DST = 16;
constexpr std::uint16_t IP_FRAG_OFFSET_MASK = 0x1FFF;
constexpr std::uint8_t IPPROTO_TCP_ = 6;
constexpr std::uint8_t IPPROTO_UDP_ = 17;
constexpr int TCP_HDR_MIN = 20;
constexpr int TCP_OFF_CSUM = 16;
constexpr int UDP_HDR_LEN = 8;
constexpr int UDP_OFF_CSUM = 6;

struct dotted {
  char text[16];
};

// Returns the text by value, so several calls can appear in one log statement without sharing a
// buffer.
dotted print_addr(std::uint32_t net_order) {
  dotted d;
  const auto* b = reinterpret_cast<const std::uint8_t*>(&net_order);
  std::snprintf(d.text, sizeof d.text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return d;
}

// Accepts only a full dotted quad; null or other text returns false and leaves out unchanged. The
// result stays in network order, to be compared directly with addresses loaded from a packet.
bool parse_addr(const char* text, std::uint32_t* out) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

const char* direction_word(int direction) {
  switch (direction) {
    case CN_OUTGOING: return "OUT";
    case CN_INCOMING: return "IN";
    default: return "???";
  }
}

// Copies through memcpy because packet fields need not be aligned. The value keeps its memory
// order and is not converted to host order.
std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The two 16-bit halves as they lie in memory: the checksum arithmetic is done in the
// same order as the stored checksum, so the byte order does not matter.
int halves(std::uint32_t a) {
  std::uint16_t h[2];
  std::memcpy(h, &a, 4);
  return h[0] + h[1];
}

// Incremental checksum update (RFC 1624): acc holds old minus new address halves.
void adjust_checksum(std::uint8_t* field, int acc) {
  // Works in one's complement: new checksum = old checksum + old halves - new halves, with carries
  // folded back in. A negative sum is folded as a positive number and then inverted, which is its
  // negation. With checksum 4660 and acc -47016 the sum is -42356, and ~42356 stores 23179.
  acc += load16(field);
  if (acc < 0) {
    acc = -acc;
    acc = (acc >> 16) + (acc & 0xFFFF);
    acc += acc >> 16;
    store16(field, static_cast<std::uint16_t>(~acc));
  } else {
    acc = (acc >> 16) + (acc & 0xFFFF);
    acc += acc >> 16;
    store16(field, static_cast<std::uint16_t>(acc));
  }
}

void log_packet(const char* when, int direction, const std::uint8_t* ip) {
  msg(D_CLIENT_NAT, "** CNAT %s %s %s -> %s", direction_word(direction), when,
      print_addr(load32(ip + IP_OFF_SRC)).text, print_addr(load32(ip + IP_OFF_DST)).text);
}

client_nat_table* table_new(arena* a) {
  return static_cast<client_nat_table*>(arena_alloc(sizeof(client_nat_table), true, a));
}

}  // namespace

// Creates the table on first use. A full table keeps its entries and refuses the new one.
bool clinat_append(client_nat_table** table, const client_nat_entry& e, arena* a) {
  if (!*table) *table = table_new(a);
  client_nat_table* t = *table;
  if (t->n >= MAX_CLIENT_NAT) {
    msg(msg_warn, "WARNING: client-nat table overflow (max %d entries)", MAX_CLIENT_NAT);
    return false;
  }
  t->entries[t->n++] = e;
  return true;
}

// All fields are parsed before anything is appended, so a bad option leaves the table as it was.
bool clinat_option_add(client_nat_table** table, const char* type, const char* network,
                       const char* netmask, const char* foreign_network, msg_flags msglevel,
                       arena* a) {
  client_nat_entry e{};
  if (type && !std::strcmp(type, "snat")) {
    e.type = CN_SNAT;
  } else if (type && !std::strcmp(type, "dnat")) {
    e.type = CN_DNAT;
  } else {
    msg(msglevel, "client-nat: type must be 'snat' or 'dnat'");
    return false;
  }
  if (!parse_addr(network, &e.network)) {
    msg(msglevel, "client-nat: bad network: %s", np(network));
    return false;
  }
  if (!parse_addr(netmask, &e.netmask)) {
    msg(msglevel, "client-nat: bad netmask: %s", np(netmask));
    return false;
  }
  if (!parse_addr(foreign_network, &e.foreign_network)) {
    msg(msglevel, "client-nat: bad foreign network: %s", np(foreign_network));
    return false;
  }
  return clinat_append(table, e, a);
}

client_nat_table* clinat_copy(const client_nat_table* src, arena* a) {
  if (!src) return nullptr;
  client_nat_table* t = table_new(a);
  // The entries lie inside the struct, so one copy takes the count and all slots, and later
  // appends to either table do not affect the other.
  std::memcpy(t, src, sizeof *t);
  return t;
}

// Overwrites an existing table in place, so pointers to it stay valid. With nothing saved, only
// the pointer is cleared; the memory stays with its arena.
void clinat_restore(client_nat_table** table, const client_nat_table* saved, arena* a) {
  if (!saved) {
    *table = nullptr;
    return;
  }
  if (!*table) *table = table_new(a);
  std::memcpy(*table, saved, sizeof **table);
}

void clinat_print(const client_nat_table* table, msg_flags msglevel) {
  if (!table) return;
  msg(msglevel, "*** CNAT list");
  const int n = table->n < MAX_CLIENT_NAT ? table->n : MAX_CLIENT_NAT;
  for (int i = 0; i < n; ++i) {
    const client_nat_entry& e = table->entries[i];
    msg(msglevel, "  CNAT[%d] t=%d %s/%s/%s", i, static_cast<int>(e.type),
        print_addr(e.network).text, print_addr(e.netmask).text,
        print_addr(e.foreign_network).text);
  }
}

void clinat_transform(const client_nat_table* table, buffer* ipbuf, int direction) {
  if (!table || table->n <= 0) return;
  const int len = buf_len(*ipbuf);
  std::uint8_t* ip = buf_bptr(*ipbuf);
  if (!ip || len < IP_HDR_MIN || (ip[0] >> 4) != 4) return;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Options make the header
  // longer, so the transport header is found through hlen.
  const int hlen = (ip[0] & 0x0F) * 4;
  if (hlen < IP_HDR_MIN || hlen > len) return;

  if (msg_test(D_CLIENT_NAT)) log_packet("BEFORE", direction, ip);

  std::uint32_t addr[2] = {load32(ip + IP_OFF_SRC), load32(ip + IP_OFF_DST)};
  bool done[2] = {false, false};
  int acc = 0;
  const bool out = direction == CN_OUTGOING;
  const int n = table->n < MAX_CLIENT_NAT ? table->n : MAX_CLIENT_NAT;
  for (int i = 0; i < n; ++i) {
    const client_nat_entry& e = table->entries[i];
    // Type and direction are compared as numbers: equal means the source address is rewritten,
    // different means the destination. The same entry therefore works on the opposite field for
    // returning packets.
    const int field = e.type == static_cast<std::uint32_t>(direction) ? 0 : 1;  // 0 source, 1 dest
    // The first matching entry wins for each field, so table order matters and an address is not
    // translated twice.
    if (done[field]) continue;
    const std::uint32_t match = out ? e.network : e.foreign_network;
    // An entry matches only if its network has no bits set outside the netmask.
    if ((addr[field] & e.netmask) != match) continue;
    const std::uint32_t repl = out ? e.foreign_network : e.network;
    const std::uint32_t nw = (addr[field] & ~e.netmask) | repl;
    // Both fields add to one sum, which serves the IP and the transport checksum alike. For the
    // example above, read in network order, it is 2565 - 49581 = -47016.
    acc += halves(addr[field]) - halves(nw);
    addr[field] = nw;
    done[field] = true;
  }
  if (!done[0] && !done[1]) return;

  std::memcpy(ip + IP_OFF_SRC, &addr[0], 4);
  std::memcpy(ip + IP_OFF_DST, &addr[1], 4);
  if (msg_test(D_CLIENT_NAT)) log_packet("AFTER", direction, ip);

  // Done for every fragment, as each carries its own IP header.
  adjust_checksum(ip + IP_OFF_CSUM, acc);

  // The transport header (and its checksum over the pseudo-header) is only in the
  // first fragment.
  const std::uint16_t frag = static_cast<std::uint16_t>((ip[IP_OFF_FRAG] << 8) | ip[IP_OFF_FRAG + 1]);
  // The mask drops the flag bits: 0x4000 (don't fragment) leaves 0 and goes on, while a later
  // fragment has payload where the ports and checksum would be.
  if ((frag & IP_FRAG_OFFSET_MASK) != 0) return;
  std::uint8_t* l4 = ip + hlen;
  const int l4_len = len - hlen;
  if (ip[IP_OFF_PROTO] == IPPROTO_TCP_ && l4_len >= TCP_HDR_MIN) {
    // The pseudo-header covers the same two addresses, so the same difference applies. The length
    // test above guarantees that the checksum field is present.
    adjust_checksum(l4 + TCP_OFF_CSUM, acc);
  } else if (ip[IP_OFF_PROTO] == IPPROTO_UDP_ && l4_len >= UDP_HDR_LEN) {
    // A zero UDP checksum means "none" and stays so.
    if (load16(l4 + UDP_OFF_CSUM) != 0) adjust_checksum(l4 + UDP_OFF_CSUM, acc);
  }
}

}  // namespace kelmar
