// The virtual address pool: IPv4 addresses (as /30 pairs or one by one) with an
// optional parallel IPv6 address per entry, remembered by the common name of their
// last holder, and the persistence file that keeps those bindings across runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/helper.h"   // POOL_MAX, pool_check_range
#include "config/options.h"
#include "core/error.h"
#include "core/status.h"

namespace kelmar {

inline constexpr int POOL_30NET = 0;
inline constexpr int POOL_INDIV = 1;

struct pool_entry {
  bool in_use = false;
  std::string name;        // empty: none
  bool named = false;
  std::int64_t last_release = 0;
  bool fixed = false;
};

struct addr_pool {
  std::uint32_t base = 0;  // host order
  int size = 0;
  int type = POOL_INDIV;
  bool duplicate_cn = false;
  bool ipv6 = false;
  ipv6_addr base_ipv6;
  std::int64_t size_ipv6 = 0;
  std::vector<pool_entry> entries;
};

struct pool_persist {
  status_sink* file = nullptr;   // READ, or READ and WRITE; null when it could not be opened
  std::string name;
  bool fixed = false;      // refresh 0 or less: read only, bindings reserved
  int refresh = 600;
  std::int64_t next_write = 0;
};

// Entries an IPv6 pool of the prefix length offers (65536 at most up to /96).
std::int64_t pool_size_ipv6(int netbits);

// Null when the IPv4 range is not smaller than the IPv6 pool (after a fatal message).
addr_pool* pool_create(int type, std::uint32_t start, std::uint32_t end, bool duplicate_cn, bool ipv6,
                       const ipv6_addr& base_ipv6, int netbits_ipv6);
void pool_free(addr_pool* p);
// Entry index or -1; local is 0 for POOL_INDIV. Addresses host order.
int pool_acquire(addr_pool* p, std::uint32_t* local, std::uint32_t* remote, ipv6_addr* v6, const char* common_name,
                 std::int64_t now);
void pool_release(addr_pool* p, int index, bool hard, std::int64_t now);
int pool_index_of(const addr_pool& p, std::uint32_t addr);
std::uint32_t pool_addr_of(const addr_pool& p, int index);

// Persistence file: opened read-only when refresh <= 0, else read-write.
pool_persist* pool_persist_open(const char* file, int refresh, std::int64_t now);
void pool_persist_close(pool_persist* pp);
bool pool_persist_due(pool_persist* pp, std::int64_t now);
// Binds the entries named in the file's text (one "name,address" per line).
void pool_read_text(const pool_persist* pp, addr_pool* p, const char* text, std::int64_t now);
void pool_read(pool_persist* pp, addr_pool* p, std::int64_t now);
// The file's text for the pool; names holding a comma are left out (logged).
std::string pool_write_text(const addr_pool& p);
void pool_write(pool_persist* pp, const addr_pool& p);

}  // namespace kelmar
