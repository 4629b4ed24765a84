// Finding an instance's console in its configuration, and the parsers of the replies.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/monitor/monitor.h"

namespace kelmar::monitor {

namespace {

// One configuration line as words: quotes group, a backslash escapes the next character,
// "#" or ";" at the start of a word ends the line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quote) {
      if (ch == quote) {
        quote = 0;
      } else if (ch == '\\' && quote == '"' && i + 1 < line.size()) {
        cur += line[++i];
      } else {
        cur += ch;
      }
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
      have = true;
    } else if (ch == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      have = true;
    } else if (ch == ' ' || ch == '\t' || ch == '\r') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else if (!have && (ch == '#' || ch == ';')) {
      break;
    } else {
      cur += ch;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::uint64_t to_u64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }
std::int64_t to_i64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (const char ch : s) {
    if (ch == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

bool find_console(const std::string& config, console_address* out, std::string* why) {
  std::ifstream in(config);
  if (!in) {
    *why = "cannot read " + config + ": " + std::strerror(errno);
    return false;
  }
  out->config = config;
  std::string cd, line, pass;
  while (std::getline(in, line)) {
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    if (w[0].rfind("--", 0) == 0) w[0].erase(0, 2);
    if (w[0] == "cd" && w.size() >= 2) cd = w[1];
    if (w[0] == "management" && w.size() >= 3) {
      out->host = w[1];
      out->port = std::atoi(w[2].c_str());
      pass = w.size() >= 4 ? w[3] : "";
    }
  }
  if (!pass.empty()) out->pass_file = join_path(cd.empty() ? dir_of(config) : join_path(dir_of(config), cd), pass);
  return true;
}

bool snapshot::server() const {
  auto it = info.find("mode");
  return it != info.end() && it->second == "server";
}

// "TIME,STATE,DETAIL,LOCAL,REMOTE" (the state history's replay line).
void parse_state(const std::string& line, snapshot* s) {
  const std::vector<std::string> f = split(line, ',');
  if (f.size() < 2) return;
  s->state_since = to_i64(f[0]);
  s->state = f[1];
  if (f.size() > 2) s->state_detail = f[2];
  if (f.size() > 3) s->state_local = f[3];
  if (f.size() > 4) s->state_remote = f[4];
}

// "SUCCESS: nclients=N,bytesin=N,bytesout=N".
void parse_load_stats(const std::string& line, snapshot* s) {
  const std::string head = "SUCCESS: ";
  if (line.rfind(head, 0) != 0) return;
  for (const std::string& kv : split(line.substr(head.size()), ',')) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "nclients") s->n_clients = std::atoi(v.c_str());
    if (k == "bytesin") s->bytes_in = to_u64(v);
    if (k == "bytesout") s->bytes_out = to_u64(v);
  }
}

// "NAME VALUE" and "client ADDR NAME VALUE" lines.
void parse_info(const std::vector<std::string>& lines, snapshot* s) {
  for (const std::string& l : lines) {
    const std::size_t sp = l.find(' ');
    if (sp == std::string::npos) continue;
    const std::string name = l.substr(0, sp), value = l.substr(sp + 1);
    if (name == "client") {
      const std::size_t a = value.find(' ');
      const std::size_t b = a == std::string::npos ? a : value.find(' ', a + 1);
      if (b == std::string::npos) continue;
      const std::string addr = value.substr(0, a), key = value.substr(a + 1, b - a - 1);
      auto it = std::find_if(s->clients.begin(), s->clients.end(),
                             [&](const client_row& r) { return r.real_address == addr; });
      if (it != s->clients.end()) it->info[key] = value.substr(b + 1);
    } else if (name == "ca_not_after") {
      const std::size_t sp2 = value.find(' ');
      s->ca.emplace_back(to_i64(value.substr(0, sp2)), sp2 == std::string::npos ? "" : value.substr(sp2 + 1));
    } else {
      s->info[name] = value;
    }
  }
}

// The server's status in version 3 (tab-separated): clients, then their routes.
void parse_status3(const std::vector<std::string>& lines, snapshot* s) {
  for (const std::string& l : lines) {
    const std::vector<std::string> f = split(l, '\t');
    if (f[0] == "CLIENT_LIST" && f.size() >= 9) {
      client_row r;
      r.common_name = f[1];
      r.real_address = f[2];
      if (!f[3].empty()) r.virtual_addresses.push_back(f[3]);
      r.bytes_in = to_u64(f[4]);
      r.bytes_out = to_u64(f[5]);
      r.connected_since = to_i64(f[7]);
      r.username = f[8];
      r.last_activity = r.connected_since;
      s->clients.push_back(r);
    } else if (f[0] == "ROUTING_TABLE" && f.size() >= 6) {
      std::string vaddr = f[1];
      if (!vaddr.empty() && vaddr.back() == 'C') vaddr.pop_back();
      for (client_row& r : s->clients) {
        if (r.real_address != f[3]) continue;
        if (std::find(r.virtual_addresses.begin(), r.virtual_addresses.end(), vaddr) == r.virtual_addresses.end())
          r.virtual_addresses.push_back(vaddr);
        r.last_activity = std::max(r.last_activity, to_i64(f[5]));
      }
    }
  }
}

void sort_clients(snapshot* s) {
  for (client_row& r : s->clients) {
    auto it = r.info.find("last_received");
    if (it != r.info.end()) r.last_activity = std::max(r.last_activity, to_i64(it->second));
  }
  std::stable_sort(s->clients.begin(), s->clients.end(), [](const client_row& a, const client_row& b) {
    return a.last_activity != b.last_activity ? a.last_activity > b.last_activity : a.common_name < b.common_name;
  });
}

}  // namespace kelmar::monitor
