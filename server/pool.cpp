// The virtual address pool and its persistence file.

#include "server/pool.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "host/host.h"

namespace kelmar {

namespace {

// Hands out tunnel addresses by entry index and carries the name-to-address bindings between the
// pool and its text file. An address is computed from the base and the index, so an entry stores
// only its holder's name, flags and release time. pool_acquire returns the index, and pool_release
// needs it back. Saved text is read into the entries before clients are served; later
// pool_persist_due says when the time for pool_write has come. pool_read_text parses the same line
// format that pool_write_text produces.
constexpr msg_flags D_IFCONFIG_POOL = 3 | mute_category(34);

// Strict dotted quad, no name lookup.
bool parse_ipv4(const std::string& s, std::uint32_t* out) {
  in_addr a;
  // inet_pton stores network byte order, while the pool calculates in host order, hence the ntohl
  // below.
  if (s.empty() || inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// One pass over the free entries finds both candidates: the first one bound to this name and the
// one released longest ago. Entries never used have release time 0, so they go before remembered
// bindings; with times 0, 500 and 300 the order is 0, 300, 500. Ties go to the lowest index, and
// -1 means no candidate.
int choose_entry(const addr_pool& p, const char* name) {
  int by_name = -1, oldest = -1;
  for (int i = 0; i < p.size; ++i) {
    const pool_entry& e = p.entries[static_cast<std::size_t>(i)];
    if (e.in_use) continue;
    // With duplicate names allowed a name does not identify one client, so the first free entry
    // will do.
    if (p.duplicate_cn) return i;
    if (by_name < 0 && name && e.named && e.name == name) by_name = i;
    // A fixed entry can match by name above but is no candidate for reuse by age.
    if (!e.fixed && (oldest < 0 || e.last_release < p.entries[static_cast<std::size_t>(oldest)].last_release))
      oldest = i;
  }
  return by_name >= 0 ? by_name : oldest;
}

}  // namespace

// Counts the addresses in the host part: /120 gives 2^8 = 256. The result is 64 bits wide because
// the 2^31 of a /97 does not fit a 32-bit int.
std::int64_t pool_size_ipv6(int netbits) {
  // Never more entries than the IPv4 side can have; a /97 alone is 2^31.
  if (netbits <= 96) return 65536;
  if (netbits >= 128) return 1;
  return std::int64_t{1} << (128 - netbits);
}

addr_pool* pool_create(int type, std::uint32_t start, std::uint32_t end, bool duplicate_cn, bool ipv6,
                       const ipv6_addr& base_ipv6, int netbits_ipv6) {
  const std::uint32_t base = type == POOL_30NET ? start & ~3u : start;
  const int size = static_cast<int>(type == POOL_30NET ? ((end | 3u) - base + 1) / 4 : end - start + 1);
  const std::int64_t size_ipv6 = ipv6 ? pool_size_ipv6(netbits_ipv6) : 0;
  if (ipv6) {
    msg(D_IFCONFIG_POOL, "IFCONFIG POOL IPv6: (IPv4) size=%d, size_ipv6=%lld, netbits=%d, base_ipv6=%s", size,
        static_cast<long long>(size_ipv6), netbits_ipv6, ipv6_text(base_ipv6).c_str());
    // Entry i also takes IPv6 address base + i, so each index needs one. A /120 allows at most 255
    // IPv4 entries; 256 are refused.
    if (size >= size_ipv6) {
      msg(msg_fatal, "IPv4 pool (%d addresses) must be smaller than the IPv6 pool (%lld addresses)", size,
          static_cast<long long>(size_ipv6));
      return nullptr;
    }
  }
  auto* p = new addr_pool;
  p->type = type;
  p->base = base;
  p->size = size;
  p->duplicate_cn = duplicate_cn;
  p->ipv6 = ipv6;
  if (ipv6) {
    p->base_ipv6 = base_ipv6;
    p->size_ipv6 = size_ipv6;
  }
  p->entries.resize(static_cast<std::size_t>(p->size));
  msg(D_IFCONFIG_POOL, "IFCONFIG POOL: base=%s size=%d, ipv6=%d", ipv4_text(p->base).c_str(), p->size, ipv6 ? 1 : 0);
  return p;
}

void pool_free(addr_pool* p) { delete p; }

// The time argument goes unused, since an entry's age is stamped on release.
int pool_acquire(addr_pool* p, std::uint32_t* local, std::uint32_t* remote, ipv6_addr* v6, const char* common_name,
                 std::int64_t) {
  const int i = choose_entry(*p, common_name);
  if (i < 0) return -1;
  pool_entry& e = p->entries[static_cast<std::size_t>(i)];
  KELMAR_ASSERT(!e.in_use);
  e = pool_entry{};
  e.in_use = true;
  if (common_name) {
    e.name = common_name;
    e.named = true;
  }
  const std::uint32_t u = static_cast<std::uint32_t>(i);
  if (p->type == POOL_30NET) {
    *local = p->base + 4 * u + 1;
    *remote = p->base + 4 * u + 2;
  } else {
    *local = 0;
    *remote = p->base + u;
  }
  if (p->ipv6 && v6) *v6 = ipv6_add(p->base_ipv6, u);
  return i;
}

// A soft release keeps the name, so the same client can get its address back while the entry stays
// unclaimed. A hard one forgets the holder and sets time 0, which puts the entry first in line for
// reuse.
void pool_release(addr_pool* p, int index, bool hard, std::int64_t now_sec) {
  if (!p || index < 0 || index >= p->size) return;
  pool_entry& e = p->entries[static_cast<std::size_t>(index)];
  e.in_use = false;
  if (hard) {
    e.name.clear();
    e.named = false;
    e.last_release = 0;
  } else {
    e.last_release = now_sec;
  }
}

int pool_index_of(const addr_pool& p, std::uint32_t addr) {
  if (addr < p.base) return -1;
  const std::uint32_t d = addr - p.base;
  const std::uint32_t i = p.type == POOL_30NET ? d / 4 : d;
  return i < static_cast<std::uint32_t>(p.size) ? static_cast<int>(i) : -1;
}

// For a /30 pool this is the block's network address, not the client's; pool_index_of maps it back
// to the same index.
std::uint32_t pool_addr_of(const addr_pool& p, int index) {
  const std::uint32_t u = static_cast<std::uint32_t>(index);
  return p.type == POOL_30NET ? p.base + 4 * u : p.base + u;
}

pool_persist* pool_persist_open(const char* file, int refresh, std::int64_t now_sec) {
  auto* pp = new pool_persist;
  pp->name = file;
  pp->refresh = refresh;
  pp->fixed = refresh <= 0;
  pp->next_write = now_sec + (refresh > 0 ? refresh : 0);
  // An unusable file is reported once here; the server then runs without it.
  status_sink* s = report_open(file, 0, -1, nullptr, nullptr, pp->fixed ? SINK_READ : SINK_READ | SINK_WRITE);
  if (s && !s->filename.empty()) {
    pp->file = s;
  } else {
    (void)report_close(s);
  }
  return pp;
}

void pool_persist_close(pool_persist* pp) {
  if (!pp) return;
  (void)report_close(pp->file);
  delete pp;
}

// A true result already moves the deadline, so the caller must write now or wait another interval.
bool pool_persist_due(pool_persist* pp, std::int64_t now_sec) {
  if (!pp || pp->fixed || now_sec < pp->next_write) return false;
  pp->next_write = now_sec + pp->refresh;
  return true;
}

// Lines that do not parse or lie outside the pool are skipped. If two lines name the same address,
// the later one wins.
void pool_read_text(const pool_persist* pp, addr_pool* p, const char* text, std::int64_t now_sec) {
  std::string_view all(text ? text : "");
  while (!all.empty()) {
    const std::size_t eol = all.find('\n');
    std::string line(all.substr(0, eol));
    all = eol == std::string_view::npos ? std::string_view{} : all.substr(eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    msg(1, "ifconfig_pool_read(), in='%s', TODO: IPv6", line.c_str());
    const std::size_t c1 = line.find(',');
    if (c1 == std::string::npos || c1 == 0 || c1 > 127) continue;
    const std::string name = line.substr(0, c1);
    std::size_t c2 = line.find(',', c1 + 1);
    // The second comma is optional; whatever follows it, such as the IPv6 address pool_write_text
    // adds, is ignored.
    if (c2 == std::string::npos) c2 = line.size();
    if (c2 - c1 - 1 == 0 || c2 - c1 - 1 > 127) continue;
    std::uint32_t addr;
    if (!parse_ipv4(line.substr(c1 + 1, c2 - c1 - 1), &addr)) continue;
    msg(1, "succeeded -> ifconfig_pool_set()");
    const int i = pool_index_of(*p, addr);
    if (i < 0) continue;
    pool_entry& e = p->entries[static_cast<std::size_t>(i)];
    // This also clears in_use, so the text must be read before any entry is handed out.
    e = pool_entry{};
    e.name = name;
    e.named = true;
    // Counting as released now puts the binding behind never-used entries when addresses are
    // reused.
    e.last_release = now_sec;
    e.fixed = pp ? pp->fixed : false;
  }
  msg(D_IFCONFIG_POOL, "IFCONFIG POOL LIST");
  if (msg_test(D_IFCONFIG_POOL)) {
    const std::string list = pool_write_text(*p);
    std::string_view v(list);
    while (!v.empty()) {
      const std::size_t eol = v.find('\n');
      msg(D_IFCONFIG_POOL, "%s", std::string(v.substr(0, eol)).c_str());
      v = eol == std::string_view::npos ? std::string_view{} : v.substr(eol + 1);
    }
  }
}

void pool_read(pool_persist* pp, addr_pool* p, std::int64_t now_sec) {
  if (!pp || !pp->file || !p) return;
  std::string text;
  buffer line = alloc_buf(STATUS_LINE_MAX);
  report_rewind(pp->file);
  while (report_read_line(pp->file, &line) && text.size() < (16u << 20)) {
    text.append(reinterpret_cast<const char*>(buf_bptr(line)), static_cast<std::size_t>(buf_len(line)));
    text += '\n';
  }
  free_buf(&line);
  pool_read_text(pp, p, text.c_str(), now_sec);
}

std::string pool_write_text(const addr_pool& p) {
  std::string out;
  for (int i = 0; i < p.size; ++i) {
    const pool_entry& e = p.entries[static_cast<std::size_t>(i)];
    if (!e.named) continue;
    // A name with a comma would read back as a different binding: keep it out.
    if (e.name.find(',') != std::string::npos || e.name.find('\n') != std::string::npos) {
      msg(D_IFCONFIG_POOL, "IFCONFIG POOL: entry for '%s' not persisted (comma or line end in name)", e.name.c_str());
      continue;
    }
    out += e.name + "," + ipv4_text(pool_addr_of(p, i));
    if (p.ipv6) out += "," + ipv6_text(ipv6_add(p.base_ipv6, static_cast<std::uint32_t>(i)));
    out += "\n";
  }
  return out;
}

// The text is complete before the file is rewound. Each of its lines ends in a line feed, so the
// search below always finds one.
void pool_write(pool_persist* pp, const addr_pool& p) {
  if (!pp || pp->fixed || !pp->file) return;
  const std::string text = pool_write_text(p);
  report_rewind(pp->file);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = text.find('\n', at);
    // Passing the line as an argument keeps a percent sign in a name from acting as a format.
    report_line(pp->file, "%.*s", static_cast<int>(eol - at), text.c_str() + at);
    at = eol + 1;
  }
  report_finish(pp->file);
}

}  // namespace kelmar
