// kelmar-host status and kelmar-host metrics: one running instance, asked through its
// management console, shown as a table, as JSON or as metrics in the
// Prometheus text format or OpenMetrics.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelmar::monitor {

// Exit statuses.
inline constexpr int EXIT_CONNECTED = 0, EXIT_NO_ANSWER = 1, EXIT_USAGE = 2, EXIT_NOT_CONNECTED = 3;

// Where an instance's console is, from its configuration file.
struct console_address {
  std::string config;      // the configuration file read
  std::string host;        // empty: no console configured
  int port = 0;
  std::string pass_file;   // empty: none
};

// Reads the "management" line of a configuration file (relative password file names
// resolve against "cd", else the file's directory). False with *why when unreadable.
bool find_console(const std::string& config, console_address* out, std::string* why);

struct client_row {
  std::string common_name, real_address, username;
  std::vector<std::string> virtual_addresses;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  std::int64_t connected_since = 0, last_activity = 0;
  std::map<std::string, std::string> info;   // the console's "client ADDR NAME VALUE" facts
};

// What the console told about the instance.
struct snapshot {
  std::string state, state_detail, state_local, state_remote;
  std::int64_t state_since = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  int n_clients = 0;
  std::map<std::string, std::string> info;   // "NAME VALUE" facts
  std::vector<std::pair<std::int64_t, std::string>> ca;   // CA certificates: expiry, CN
  std::vector<client_row> clients;           // server only, most recently active first
  bool connected() const { return state == "CONNECTED"; }
  bool server() const;
};

// Parsers of the console's replies (lines without their line ends).
void parse_state(const std::string& line, snapshot* s);
void parse_load_stats(const std::string& line, snapshot* s);
void parse_info(const std::vector<std::string>& lines, snapshot* s);
void parse_status3(const std::vector<std::string>& lines, snapshot* s);
void sort_clients(snapshot* s);

// Logs in on an open console stream (fd stays open) and collects the facts: the exit
// status, with *why when no instance answers.
int converse(int fd, const console_address& ca, snapshot* s, std::string* why);

std::string render_table(const snapshot& s, const std::string& name, bool human, std::int64_t now);
std::string render_json(const snapshot& s, const std::string& name, std::int64_t now);
// The Prometheus text format (ending "# EOF"), or with openmetrics strict OpenMetrics.
std::string render_metrics(const snapshot& s, const std::string& name, std::int64_t now, bool openmetrics = false);

// The command: args after "status" or "metrics".
int run(const std::vector<std::string>& args, bool metrics);

}  // namespace kelmar::monitor
