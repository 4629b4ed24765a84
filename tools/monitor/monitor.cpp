// kelmar-host status / metrics: asks an instance's console and renders the answer.
#include "tools/monitor/monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kelmar::monitor {

namespace {

// Queries a running instance over a line-based text connection and prints what it learned. run
// turns the arguments into a configuration path, find_console supplies the address, and collect
// opens a Console and passes it to talk; converse enters at the same point with a stream that is
// already open. talk sends one command at a time, reads each reply to its end before sending the
// next, and lets the parse functions fill a snapshot. The render functions then turn that snapshot
// into text without touching the connection. Facts travel as strings in maps, so a missing fact
// reads as an empty string or zero and each renderer decides how to show that.
constexpr int kTimeoutMs = 5000;

// ---- the console connection ------------------------------------------------------------

class Console {
 public:
  // With owned false the destructor leaves the descriptor open, which is what converse relies on.
  // The default of -1 marks an object that still has to go through connect.
  explicit Console(int fd = -1, bool owned = true) : fd_(fd), owned_(owned) {}
  ~Console() {
    if (fd_ >= 0 && owned_) ::close(fd_);
  }
  // A copy would hold the same descriptor and close it a second time, so copying is ruled out.
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  bool connect(const std::string& host, int port, std::string* why) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      *why = "console address " + host + " is not an IPv4 address";
      return false;
    }
    // The descriptor is stored before the connection is tried, so the destructor also closes it
    // when connect fails. SOCK_CLOEXEC keeps it from passing to a program started with exec.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *why = "console " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The next line (without "\r\n"); the password prompt, which has no line end, counts
  // as a line. False at the end of the stream, after the time-out, or when a line grows
  // past kMaxLine (no console reply comes near it).
  bool line(std::string* out) {
    for (;;) {
      // Complete lines already in the buffer are handed out before the socket is read again,
      // because one recv can bring several lines at once.
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!out->empty() && out->back() == '\r') out->pop_back();
        return true;
      }
      // The prompt is matched against the whole buffer, and only when no newline is there. If just
      // "ENTER PASS" has arrived, the loop goes on to poll for the rest.
      if (buf_ == "ENTER PASSWORD:") {
        *out = buf_;
        buf_.clear();
        return true;
      }
      // Reached only when the buffer holds no line end, so this measures an unfinished line and
      // not a long listing made of short lines.
      if (buf_.size() > kMaxLine) return false;
      pollfd p{fd_, POLLIN, 0};
      // The time-out covers one wait for data, not the whole line: each chunk that arrives starts
      // a new 5000 ms. A poll error ends the read just as a time-out does.
      if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return false;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // The next line that is not a real-time notification.
  bool reply(std::string* out) {
    // Notifications start with '>' and can come between a command and its answer, so they are read
    // and dropped here. An empty line counts as a reply.
    while (line(out))
      if (out->empty() || (*out)[0] != '>') return true;
    return false;
  }
  // Lines up to "END" (a one-line "ERROR:" answer ends it too).
  bool listing(std::vector<std::string>* out) {
    std::string l;
    // Rows are appended, so the caller must pass an empty vector: "ERROR:" is recognised only
    // while nothing has been collected. On a time-out or a closed stream the result is false, but
    // the rows read so far stay in out.
    while (reply(&l)) {
      if (l == "END") return true;
      if (out->empty() && l.rfind("ERROR:", 0) == 0) return false;
      out->push_back(l);
    }
    return false;
  }
  bool send(const std::string& s) {
    // The newline goes out in the same call as the command, and a partial write counts as failure.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const std::string t = s + "\n";
    return ::send(fd_, t.data(), t.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(t.size());
  }

 private:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  int fd_ = -1;
  bool owned_ = true;
  // Bytes received but not yet returned by line. They must survive between calls, since the start
  // of the next reply may arrive together with the end of the last one.
  std::string buf_;
};

// The first line of the password file, as the daemon reads it.
bool read_password(const std::string& file, std::string* pw, std::string* why) {
  std::ifstream in(file);
  if (!in) {
    *why = "cannot read the console's password file " + file + ": " + std::strerror(errno);
    return false;
  }
  // getline drops the '\n' but keeps the '\r' of a file with Windows line ends, which would
  // otherwise be sent as part of the password. An empty file gives an empty password and still
  // returns true.
  std::getline(in, *pw);
  while (!pw->empty() && (pw->back() == '\r' || pw->back() == '\n')) pw->pop_back();
  return true;
}

// Logs in on an open console and collects the facts.
int talk(Console& c, const console_address& ca, snapshot* s, std::string* why) {
  // The greeting is read with line and not with reply, because a console without a password opens
  // with ">INFO:", which reply would skip as a notification. After the password, reply is the
  // right call: what must come next is an answer starting with "SUCCESS".
  std::string l;
  if (!c.line(&l)) {
    *why = "the console did not answer";
    return EXIT_NO_ANSWER;
  }
  if (l == "ENTER PASSWORD:") {
    std::string pw;
    if (ca.pass_file.empty()) {
      *why = "the console asks for a password and the configuration names no password file";
      return EXIT_NO_ANSWER;
    }
    if (!read_password(ca.pass_file, &pw, why)) return EXIT_NO_ANSWER;
    c.send(pw);
    if (!c.reply(&l) || l.rfind("SUCCESS", 0) != 0) {
      *why = "the console refused the password from " + ca.pass_file + " (wrong password)";
      return EXIT_NO_ANSWER;
    }
  } else if (l.rfind(">INFO:", 0) != 0) {
    *why = "not a console: " + l;
    return EXIT_NO_ANSWER;
  }

  std::vector<std::string> lines;
  c.send("state");
  // The listing can hold more than one row; the last one is taken as the present state. If the
  // listing fails or is empty, the snapshot's state is left as it was.
  if (c.listing(&lines) && !lines.empty()) parse_state(lines.back(), s);
  c.send("load-stats");
  if (c.reply(&l)) parse_load_stats(l, s);
  // The state rows have to go before this vector is used for "status 3". Otherwise they would be
  // parsed as status rows, and an "ERROR:" answer would no longer be seen as the first line.
  lines.clear();
  c.send("info");
  std::vector<std::string> info;
  c.listing(&info);   // an older daemon answers "ERROR: unknown command"
  parse_info(info, s);
  // The role is tested only after the info facts have been parsed, and the client table is
  // requested for a server alone.
  if (s->server()) {
    c.send("status 3");
    if (c.listing(&lines)) parse_status3(lines, s);
    // The info lines are parsed a second time just below, so the CA entries of the first pass are
    // removed to keep each certificate from being listed twice.
    s->ca.clear();
    parse_info(info, s);   // again: the per-client facts need the rows
    sort_clients(s);
  }
  c.send("quit");
  // Once the login has worked the result depends on the state text alone. With a fresh snapshot, a
  // failed "state" query leaves that text empty and gives EXIT_NOT_CONNECTED, not EXIT_NO_ANSWER.
  return s->connected() ? EXIT_CONNECTED : EXIT_NOT_CONNECTED;
}

// Connects, logs in and collects the facts. EXIT_NO_ANSWER with *why on failure.
int collect(const console_address& ca, snapshot* s, std::string* why) {
  if (ca.host.empty()) {
    *why = "no console configured in " + ca.config + " (add a \"management 127.0.0.1 PORT PASSWORD-FILE\" line)";
    return EXIT_NO_ANSWER;
  }
  // "tunnel" is a keyword in the host field, not an address. It is caught here because connect
  // would reject it with a misleading message about IPv4.
  if (ca.host == "tunnel") {
    *why = "the console of " + ca.config + " listens on the tunnel address only";
    return EXIT_NO_ANSWER;
  }
  Console c;
  if (!c.connect(ca.host, ca.port, why)) return EXIT_NO_ANSWER;
  return talk(c, ca, s, why);
}

// ---- rendering ---------------------------------------------------------------------------

std::string get(const std::map<std::string, std::string>& m, const std::string& k) {
  // Absent and empty look the same to the caller. Code that must tell them apart asks the map with
  // count first.
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

std::int64_t get_time(const std::map<std::string, std::string>& m, const std::string& k) {
  // Missing or non-numeric text gives 0, which time_text shows as "-" and json_opt_time as null.
  // Text beyond the 64-bit range is held at its limits by strtoll.
  return std::strtoll(get(m, k).c_str(), nullptr, 10);
}

// "T CN" of cert_not_after.
std::pair<std::int64_t, std::string> time_and_cn(const std::string& v) {
  // Only the first space separates, so a name may contain spaces itself: "1700000000 My Host"
  // gives 1700000000 and "My Host". Without a space the name is empty, and an empty input gives 0
  // and an empty name.
  const std::size_t sp = v.find(' ');
  return {std::strtoll(v.c_str(), nullptr, 10), sp == std::string::npos ? "" : v.substr(sp + 1)};
}

// In human form 1536 becomes 1.5 and prints as "1.50 KiB", while 1048576 passes the loop once and
// prints as "1.00 MiB". Otherwise the plain number is printed without a unit, so that scripts can
// read it.
std::string bytes_text(std::uint64_t n, bool human) {
  if (!human || n < 1024) return std::to_string(n) + (human ? " B" : "");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  // The bound on u keeps the index inside the five units. The largest 64-bit count therefore stays
  // in PiB, at about 16384, which still fits the buffer.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char b[32];
  std::snprintf(b, sizeof b, "%.2f %s", v, units[u]);
  return b;
}

// Gives at most the two largest non-zero units; a comma in t means that two are already there.
// 93784 seconds are 1 day, 2 hours and 184 seconds, printed as "1 day, 2 hours ago". A negative
// input lies in the future: -90 gives "in 1 minute, 30 seconds".
std::string span_text(std::int64_t secs) {
  const bool future = secs < 0;
  std::int64_t s = future ? -secs : secs;
  std::string t;
  auto part = [&](std::int64_t n, const char* unit) {
    if (!t.empty()) t += ", ";
    t += std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (s >= 86400) part(s / 86400, "day"), s %= 86400;
  if (s >= 3600 && t.find(',') == std::string::npos) part(s / 3600, "hour"), s %= 3600;
  if (t.find(',') == std::string::npos && s >= 60) part(s / 60, "minute"), s %= 60;
  // The first test makes a span of zero print "0 seconds" instead of nothing. The second adds
  // seconds only when one unit has been written and some are left, so 86400 stays "1 day".
  if (t.empty() || (t.find(',') == std::string::npos && s)) part(s, "second");
  return future ? "in " + t : t + " ago";
}

std::string time_text(std::int64_t t, bool human, std::int64_t now) {
  // Zero stands for an unknown time. Since t is positive from here on, now - t cannot overflow for
  // a non-negative now, and span_text can negate the result.
  if (t <= 0) return "-";
  if (!human) return std::to_string(t);
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(t);
  localtime_r(&tt, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(b) + " (" + span_text(now - t) + ")";
}

std::string json_string(const std::string& s) {
  std::string o = "\"";
  for (const unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      o += '\\';
      o += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", ch);
      o += b;
    } else {
      o += static_cast<char>(ch);
    }
  }
  return o + "\"";
}

// These two turn an absent fact into JSON null, so a reader never sees an empty string or a time
// of 0 in its place.
std::string json_opt_string(const std::string& s) { return s.empty() ? "null" : json_string(s); }
std::string json_opt_time(std::int64_t t) { return t > 0 ? std::to_string(t) : "null"; }

// t - now as the seconds until an expiry, held at the ends of the range: the times come
// from the console's text and may be anything.
std::string seconds_until(std::int64_t t, std::int64_t now) {
  std::int64_t d = 0;
  // With a non-negative now the subtraction can only overflow downwards, for example when t is
  // INT64_MIN, and the sign of t then picks the lower limit.
  if (__builtin_sub_overflow(t, now, &d)) d = t < 0 ? INT64_MIN : INT64_MAX;
  return std::to_string(d);
}

// Escapes the three characters that the Prometheus text format requires in label values. A raw
// quote would end the value early and a raw newline would split the sample line.
std::string label_value(const std::string& s) {
  std::string o;
  for (const char ch : s) {
    if (ch == '\\' || ch == '"') o += '\\', o += ch;
    else if (ch == '\n') o += "\\n";
    else o += ch;
  }
  return o;
}

}  // namespace

int converse(int fd, const console_address& ca, snapshot* s, std::string* why) {
  // talk reads only pass_file from ca, so the host and port may be left unset on this path.
  Console c(fd, false);
  return talk(c, ca, s, why);
}

std::string render_table(const snapshot& s, const std::string& name, bool human, std::int64_t now) {
  std::ostringstream o;
  const auto& in = s.info;
  // A row with an empty value is left out. Rows built from several facts contain separators of
  // their own, so "link" and "data channel" appear even when their facts are missing.
  auto row = [&](const char* label, const std::string& v) {
    if (!v.empty()) o << "  " << label << ": " << v << "\n";
  };
  o << "instance: " << name << (s.server() ? " (server)" : "") << "\n";
  row("state", s.state + (s.state_detail.empty() ? "" : " " + s.state_detail) + ", since " +
                   time_text(s.state_since, human, now));
  row("pid", get(in, "pid"));
  row("link", get(in, "proto") + " " + get(in, "link_local") + " -> " +
                  (get(in, "link_remote").empty() ? (s.server() ? "(clients)" : "-") : get(in, "link_remote")));
  // Each part is added only if its fact is present. A server's tun_remote follows a slash and a
  // peer's follows an arrow.
  std::string tun = get(in, "dev");
  if (!get(in, "tun_local").empty()) tun += " " + get(in, "tun_local");
  if (!get(in, "tun_remote").empty()) tun += (s.server() ? " / " : " -> ") + get(in, "tun_remote");
  if (!get(in, "tun_local6").empty()) tun += ", " + get(in, "tun_local6");
  row("tunnel", tun);
  row("transfer", bytes_text(s.bytes_in, human) + " received, " + bytes_text(s.bytes_out, human) + " sent");
  row("data channel", get(in, "cipher") + " / " + get(in, "auth") +
                          (get(in, "tls_version").empty() ? "" : ", control " + get(in, "tls_version") + " " +
                                                                     get(in, "tls_cipher")));
  // The presence of the fact decides, not its value: without a key there is no row at all, while a
  // key with no next time shows "-" for that half.
  if (in.count("key_established"))
    row("key renegotiation", "last " + time_text(get_time(in, "key_established"), human, now) + ", next " +
                                 time_text(get_time(in, "next_renegotiation"), human, now));
  if (in.count("peer_cn"))
    row("peer", get(in, "peer_cn") + ", certificate expires " + time_text(get_time(in, "peer_not_after"), human, now));
  if (in.count("cert_not_after")) {
    const auto [t, cn] = time_and_cn(get(in, "cert_not_after"));
    row("certificate", cn + ", expires " + time_text(t, human, now));
  }
  for (const auto& [t, cn] : s.ca) row("CA", cn + ", expires " + time_text(t, human, now));
  if (s.server()) {
    o << "  clients: " << s.clients.size() << "\n";
    for (const client_row& c : s.clients) {
      std::string va;
      for (const std::string& v : c.virtual_addresses) va += (va.empty() ? "" : ", ") + v;
      o << "\n  client: " << c.common_name << "\n";
      o << "    endpoint: " << c.real_address << "\n";
      o << "    virtual addresses: " << (va.empty() ? "-" : va) << "\n";
      o << "    transfer: " << bytes_text(c.bytes_in, human) << " received, " << bytes_text(c.bytes_out, human)
        << " sent\n";
      o << "    connected since: " << time_text(c.connected_since, human, now) << "\n";
      o << "    last activity: " << time_text(c.last_activity, human, now) << "\n";
      if (c.info.count("peer_not_after"))
        o << "    certificate expires: " << time_text(get_time(c.info, "peer_not_after"), human, now) << "\n";
    }
  }
  return o.str();
}

std::string render_json(const snapshot& s, const std::string& name, std::int64_t) {
  std::ostringstream o;
  const auto& in = s.info;
  // Without the fact this is 0 and an empty name, and both certificate fields come out as null.
  const auto own = time_and_cn(get(in, "cert_not_after"));
  // Times are written as absolute Unix seconds, which is why the time argument is not used here.
  // The pid, like client_id below, is written as a bare number, or null when the console did not
  // give it.
  o << "{\"name\":" << json_string(name) << ",\"mode\":" << json_string(s.server() ? "server" : "p2p")
    << ",\"pid\":" << (in.count("pid") ? get(in, "pid") : "null") << ",\"state\":" << json_string(s.state)
    << ",\"state_detail\":" << json_opt_string(s.state_detail) << ",\"state_since\":" << json_opt_time(s.state_since)
    << ",\"connected\":" << (s.connected() ? "true" : "false") << ",\"proto\":" << json_opt_string(get(in, "proto"))
    << ",\"link_local\":" << json_opt_string(get(in, "link_local"))
    << ",\"link_remote\":" << json_opt_string(get(in, "link_remote")) << ",\"device\":" << json_opt_string(get(in, "dev"))
    << ",\"tunnel_local\":" << json_opt_string(get(in, "tun_local"))
    << ",\"tunnel_remote\":" << json_opt_string(get(in, "tun_remote"))
    << ",\"tunnel_local6\":" << json_opt_string(get(in, "tun_local6")) << ",\"bytes_received\":" << s.bytes_in
    << ",\"bytes_sent\":" << s.bytes_out << ",\"cipher\":" << json_opt_string(get(in, "cipher"))
    << ",\"digest\":" << json_opt_string(get(in, "auth"))
    << ",\"tls_version\":" << json_opt_string(get(in, "tls_version"))
    << ",\"tls_cipher\":" << json_opt_string(get(in, "tls_cipher"))
    << ",\"last_renegotiation\":" << json_opt_time(get_time(in, "key_established"))
    << ",\"next_renegotiation\":" << json_opt_time(get_time(in, "next_renegotiation"))
    << ",\"peer_common_name\":" << json_opt_string(get(in, "peer_cn"))
    << ",\"peer_certificate_expires\":" << json_opt_time(get_time(in, "peer_not_after"))
    << ",\"certificate_common_name\":" << json_opt_string(own.second)
    << ",\"certificate_expires\":" << json_opt_time(own.first) << ",\"ca_certificates\":[";
  for (std::size_t i = 0; i < s.ca.size(); ++i)
    o << (i ? "," : "") << "{\"common_name\":" << json_string(s.ca[i].second)
      << ",\"expires\":" << json_opt_time(s.ca[i].first) << "}";
  o << "],\"counters\":{";
  // The names serve both as keys in the info map and as keys in the output. The loop below counts
  // to 6, so a new name needs that bound raised too. A counter the console did not report is
  // written as 0.
  const char* counters[] = {"renegotiations", "auth_failures", "tls_errors", "drop_replay", "drop_bad_hmac",
                            "drop_no_route"};
  for (std::size_t i = 0; i < 6; ++i)
    o << (i ? "," : "") << json_string(counters[i]) << ":" << std::strtoull(get(in, counters[i]).c_str(), nullptr, 10);
  o << "}";
  // The "clients" key exists for a server only, so an empty array means a server without clients
  // and a missing key means a point-to-point instance.
  if (s.server()) {
    o << ",\"clients\":[";
    for (std::size_t i = 0; i < s.clients.size(); ++i) {
      const client_row& c = s.clients[i];
      o << (i ? "," : "") << "{\"common_name\":" << json_string(c.common_name)
        << ",\"real_address\":" << json_string(c.real_address) << ",\"virtual_addresses\":[";
      for (std::size_t j = 0; j < c.virtual_addresses.size(); ++j)
        o << (j ? "," : "") << json_string(c.virtual_addresses[j]);
      // "UNDEF" is the console's text for a client without a user name and is reported as null.
      o << "],\"username\":" << json_opt_string(c.username == "UNDEF" ? "" : c.username)
        << ",\"client_id\":" << (c.info.count("cid") ? get(c.info, "cid") : "null")
        << ",\"bytes_received\":" << c.bytes_in << ",\"bytes_sent\":" << c.bytes_out
        << ",\"connected_since\":" << json_opt_time(c.connected_since)
        << ",\"last_activity\":" << json_opt_time(c.last_activity)
        << ",\"cipher\":" << json_opt_string(get(c.info, "cipher"))
        << ",\"digest\":" << json_opt_string(get(c.info, "auth"))
        << ",\"last_renegotiation\":" << json_opt_time(get_time(c.info, "key_established"))
        << ",\"next_renegotiation\":" << json_opt_time(get_time(c.info, "next_renegotiation"))
        << ",\"certificate_expires\":" << json_opt_time(get_time(c.info, "peer_not_after")) << "}";
    }
    o << "]";
  }
  o << "}\n";
  return o.str();
}

std::string render_metrics(const snapshot& s, const std::string& name, std::int64_t now, bool openmetrics) {
  std::ostringstream o;
  const auto& in = s.info;
  const std::string inst = "instance_name=\"" + label_value(name) + "\"";
  // The Prometheus text format declares a counter under its sample's name; OpenMetrics
  // names the family without "_total" and declares the unit its name ends with.
  auto family = [&](const char* metric, const char* type, const char* help) {
    std::string f = metric;
    // The suffix has to go before the unit tests below. kelmar_link_received_bytes_total becomes
    // kelmar_link_received_bytes and so also gets its UNIT line, whereas the samples keep the full
    // name.
    if (openmetrics && std::string_view(type) == "counter" && f.ends_with("_total")) f.resize(f.size() - 6);
    o << "# HELP " << f << " " << help << "\n# TYPE " << f << " " << type << "\n";
    if (openmetrics && f.ends_with("_bytes")) o << "# UNIT " << f << " bytes\n";
    if (openmetrics && f.ends_with("_seconds")) o << "# UNIT " << f << " seconds\n";
  };
  // The instance label comes first in every sample, so labels must be passed without a leading
  // comma.
  auto sample = [&](const std::string& metric, const std::string& labels, const std::string& value) {
    o << metric << "{" << inst << (labels.empty() ? "" : "," + labels) << "} " << value << "\n";
  };
  // Parsing and printing again guarantees a plain number in the output; a counter that is missing
  // becomes 0.
  auto counter = [&](const char* key) { return std::to_string(std::strtoull(get(in, key).c_str(), nullptr, 10)); };

  family("kelmar_up", "gauge", "1 when the tunnel is connected, 0 when the instance runs but is not.");
  sample("kelmar_up", "state=\"" + label_value(s.state) + "\"", s.connected() ? "1" : "0");
  family("kelmar_state_since_timestamp_seconds", "gauge", "When the instance entered its current state.");
  sample("kelmar_state_since_timestamp_seconds", "", std::to_string(s.state_since));
  family("kelmar_link_received_bytes_total", "counter", "Bytes read from the link, all peers.");
  sample("kelmar_link_received_bytes_total", "", std::to_string(s.bytes_in));
  family("kelmar_link_sent_bytes_total", "counter", "Bytes written to the link, all peers.");
  sample("kelmar_link_sent_bytes_total", "", std::to_string(s.bytes_out));
  family("kelmar_renegotiations_total", "counter", "Data-channel keys renegotiated.");
  sample("kelmar_renegotiations_total", "", counter("renegotiations"));
  family("kelmar_auth_failures_total", "counter", "Peers refused by certificate or username/password checks.");
  sample("kelmar_auth_failures_total", "", counter("auth_failures"));
  family("kelmar_tls_errors_total", "counter", "Failed TLS handshakes and key negotiations.");
  sample("kelmar_tls_errors_total", "", counter("tls_errors"));
  family("kelmar_dropped_packets_total", "counter", "Packets dropped, by reason.");
  sample("kelmar_dropped_packets_total", "reason=\"replay\"", counter("drop_replay"));
  sample("kelmar_dropped_packets_total", "reason=\"bad_hmac\"", counter("drop_bad_hmac"));
  sample("kelmar_dropped_packets_total", "reason=\"no_route\"", counter("drop_no_route"));
  if (in.count("key_established")) {
    family("kelmar_key_renegotiation_timestamp_seconds", "gauge", "When the current data-channel key was made.");
    sample("kelmar_key_renegotiation_timestamp_seconds", "", get(in, "key_established"));
  }

  // Declared once for all roles, because the samples of a family must stand together under a
  // single header. The role label tells own, CA, peer and client certificates apart.
  family("kelmar_certificate_expiry_seconds", "gauge", "Seconds until a certificate expires (negative: expired).");
  if (in.count("cert_not_after")) {
    const auto [t, cn] = time_and_cn(get(in, "cert_not_after"));
    sample("kelmar_certificate_expiry_seconds", "role=\"own\",cn=\"" + label_value(cn) + "\"", seconds_until(t, now));
  }
  for (const auto& [t, cn] : s.ca)
    sample("kelmar_certificate_expiry_seconds", "role=\"ca\",cn=\"" + label_value(cn) + "\"", seconds_until(t, now));
  if (in.count("peer_not_after"))
    sample("kelmar_certificate_expiry_seconds", "role=\"peer\",cn=\"" + label_value(get(in, "peer_cn")) + "\"",
           seconds_until(get_time(in, "peer_not_after"), now));
  for (const client_row& c : s.clients)
    if (c.info.count("peer_not_after"))
      sample("kelmar_certificate_expiry_seconds",
             "role=\"client\",cn=\"" + label_value(c.common_name) + "\",real_address=\"" + label_value(c.real_address) +
                 "\"",
             seconds_until(get_time(c.info, "peer_not_after"), now));

  if (s.server()) {
    family("kelmar_clients", "gauge", "Clients connected.");
    sample("kelmar_clients", "", std::to_string(s.clients.size()));
    // Only the first virtual address becomes a label, which keeps each client to one series per
    // metric however many addresses it has.
    auto labels = [&](const client_row& c) {
      return "cn=\"" + label_value(c.common_name) + "\",virtual_address=\"" +
             label_value(c.virtual_addresses.empty() ? "" : c.virtual_addresses[0]) + "\",real_address=\"" +
             label_value(c.real_address) + "\"";
    };
    // One loop per metric instead of one per client: the format wants all samples of a family in
    // one block after its header.
    family("kelmar_client_received_bytes_total", "counter", "Bytes read from one client.");
    for (const client_row& c : s.clients) sample("kelmar_client_received_bytes_total", labels(c), std::to_string(c.bytes_in));
    family("kelmar_client_sent_bytes_total", "counter", "Bytes written to one client.");
    for (const client_row& c : s.clients) sample("kelmar_client_sent_bytes_total", labels(c), std::to_string(c.bytes_out));
    family("kelmar_client_connected_since_timestamp_seconds", "gauge", "When the client connected.");
    for (const client_row& c : s.clients)
      sample("kelmar_client_connected_since_timestamp_seconds", labels(c), std::to_string(c.connected_since));
    family("kelmar_client_last_activity_timestamp_seconds", "gauge", "When the client was last heard from.");
    for (const client_row& c : s.clients)
      sample("kelmar_client_last_activity_timestamp_seconds", labels(c), std::to_string(c.last_activity));
  }
  // OpenMetrics requires this as the last line; in the Prometheus text format it is just a
  // comment.
  o << "# EOF\n";
  return o.str();
}

int run(const std::vector<std::string>& args, bool metrics) {
  std::string name, config;
  bool json = false, openmetrics = false;
  // An option meant for the other command falls through to the usage error, as does "--config"
  // without a value. A bare name is taken only before any "--config", so "NAME --config FILE"
  // works and the reverse order is refused.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json" && !metrics) {
      json = true;
    } else if (args[i] == "--openmetrics" && metrics) {
      openmetrics = true;
    } else if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[++i];
    } else if (!args[i].empty() && args[i][0] != '-' && name.empty() && config.empty()) {
      name = args[i];
    } else {
      return EXIT_USAGE;
    }
  }
  if (config.empty() && name.empty()) return EXIT_USAGE;
  if (config.empty()) {
    // The name becomes part of a path, so a slash is refused to keep the lookup inside
    // /etc/kelmar. With "--config" the name is only a label and is not tested.
    if (name.find('/') != std::string::npos) return EXIT_USAGE;
    config = "/etc/kelmar/" + name + ".conf";
  }
  if (name.empty()) {
    // Without a slash find_last_of returns npos, and adding 1 wraps it to 0, so the whole path is
    // taken. "/srv/a.conf" gives "a", while a file called just ".conf" keeps its name, because the
    // length must exceed 5.
    name = config.substr(config.find_last_of('/') + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) name.resize(name.size() - 5);
  }
  console_address ca;
  std::string why;
  snapshot s;
  int rc = find_console(config, &ca, &why) ? collect(ca, &s, &why) : EXIT_NO_ANSWER;
  // Only a missing answer ends the command without output. An instance that is not connected is
  // still rendered, and its status is returned at the end.
  if (rc == EXIT_NO_ANSWER) {
    std::fprintf(stderr, "kelmar-host: %s: no instance answers: %s\n", name.c_str(), why.c_str());
    return rc;
  }
  const std::int64_t now = std::time(nullptr);
  // The table uses readable sizes and dates only when standard output is a terminal; piped output
  // gets raw numbers.
  const std::string text = metrics ? render_metrics(s, name, now, openmetrics)
                           : json  ? render_json(s, name, now)
                                   : render_table(s, name, ::isatty(1) == 1, now);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return rc;
}

}  // namespace kelmar::monitor
