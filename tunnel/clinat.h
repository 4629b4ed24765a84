// Client NAT: rewrites the network part of IPv4 source or destination addresses of
// packets between the adapter and the peer (--client-nat snat|dnat network netmask
// foreign-network), keeping the IP and TCP/UDP checksums valid by incremental update.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"

namespace kelmar {

inline constexpr int MAX_CLIENT_NAT = 64;

inline constexpr std::uint32_t CN_SNAT = 0;
inline constexpr std::uint32_t CN_DNAT = 1;

// Packet directions.
inline constexpr int CN_OUTGOING = 0;   // read from the adapter, going to the peer ("OUT")
inline constexpr int CN_INCOMING = 1;   // from the peer, going to the adapter ("IN")

// Addresses in network byte order.
struct client_nat_entry {
  std::uint32_t type;
  std::uint32_t network;
  std::uint32_t netmask;
  std::uint32_t foreign_network;
};
static_assert(sizeof(client_nat_entry) == 16);

struct client_nat_table {
  std::int32_t n;
  client_nat_entry entries[MAX_CLIENT_NAT];
};

// Parses one --client-nat line and appends its entry (creating the table zero-filled
// from a when *table is null). Bad text is logged at msglevel; a full table logs the
// overflow warning. False when nothing was added. Pushed lines append after the
// configured ones through the same call.
bool clinat_option_add(client_nat_table** table, const char* type, const char* network,
                       const char* netmask, const char* foreign_network, msg_flags msglevel,
                       arena* a);
// Appends an entry; false (with the overflow warning) when the table is full.
bool clinat_append(client_nat_table** table, const client_nat_entry& e, arena* a);

// A full copy (count and every slot) from a; nullptr for nullptr.
client_nat_table* clinat_copy(const client_nat_table* src, arena* a);
// *table := exactly the saved entries (nullptr when nothing was saved).
void clinat_restore(client_nat_table** table, const client_nat_table* saved, arena* a);

// "*** CNAT list" and one line per entry at msglevel.
void clinat_print(const client_nat_table* table, msg_flags msglevel);

// Rewrites one IPv4 packet in place for direction CN_OUTGOING or CN_INCOMING. Packets
// that are not well-formed IPv4 or match no entry are left unchanged.
void clinat_transform(const client_nat_table* table, buffer* ipbuf, int direction);

}  // namespace kelmar
