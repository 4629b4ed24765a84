// kelmar-host status: the console replies it parses, the metrics it renders from them,
// and the conversation over a stream that ends early or carries nonsense.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/monitor/monitor.h"

using namespace kelmar::monitor;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

const char* const kInfo =
    "mode server\n"
    "cert_not_after 2114412129 server\n"
    "ca_not_after 2114412129 Test CA\n"
    "client 198.18.6.2:50334 last_received 1799052150\n"
    "client 198.18.6.2:50334 peer_not_after 2114412129\n"
    "client 198.18.5.2:33777 last_received 1799052149\n";

const char* const kStatus3 =
    "TITLE\tKELMAR 2.0\n"
    "HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tVirtual Address\tBytes Received\tBytes Sent\t"
    "Connected Since\tConnected Since (time_t)\tUsername\n"
    "CLIENT_LIST\tclient\t198.18.5.2:33777\t10.8.0.6\t4839\t4977\tMon Jan  4 08:42:20 2027\t1799052140\tUNDEF\n"
    "CLIENT_LIST\tclient2\t198.18.6.2:50334\t10.8.0.10\t4768\t4862\tMon Jan  4 08:42:20 2027\t1799052140\tUNDEF\n"
    "ROUTING_TABLE\t10.8.0.10\tclient2\t198.18.6.2:50334\tMon Jan  4 08:42:30 2027\t1799052150\n"
    "ROUTING_TABLE\tfe80::1C\tclient\t198.18.5.2:33777\tMon Jan  4 08:42:29 2027\t1799052149\n";

snapshot server_snapshot() {
  snapshot s;
  parse_state("1799052140,CONNECTED,SUCCESS,10.8.0.1,", &s);
  parse_load_stats("SUCCESS: nclients=2,bytesin=9607,bytesout=9839", &s);
  parse_info(lines(kInfo), &s);
  parse_status3(lines(kStatus3), &s);
  s.ca.clear();
  parse_info(lines(kInfo), &s);
  sort_clients(&s);
  return s;
}

}  // namespace

TEST(MonitorParse, ServerRepliesGiveRowsSortedByActivity) {
  const snapshot s = server_snapshot();
  EXPECT_TRUE(s.connected());
  EXPECT_TRUE(s.server());
  EXPECT_EQ(s.state_since, 1799052140);
  EXPECT_EQ(s.n_clients, 2);
  EXPECT_EQ(s.bytes_in, 9607u);
  ASSERT_EQ(s.ca.size(), 1u);   // read once, though the facts were parsed twice
  ASSERT_EQ(s.clients.size(), 2u);
  EXPECT_EQ(s.clients[0].common_name, "client2");
  EXPECT_EQ(s.clients[0].last_activity, 1799052150);
  EXPECT_EQ(s.clients[0].info.at("peer_not_after"), "2114412129");
  EXPECT_EQ(s.clients[1].virtual_addresses, (std::vector<std::string>{"10.8.0.6", "fe80::1"}));
  EXPECT_EQ(s.clients[1].bytes_out, 4977u);
}

TEST(MonitorParse, MalformedLinesAddNothing) {
  struct {
    const char* text;
  } cases[] = {
      {"CLIENT_LIST\tshort\t1.2.3.4:5\n"},               // fewer fields than a row has
      {"ROUTING_TABLE\t10.8.0.9\tx\t1.2.3.4:5\n"},        // route without its times
      {"ROUTING_TABLE\t10.8.0.9\tx\tnobody:1\tT\t5\n"},   // route of no listed client
      {"\n\t\t\t\n"},
      {"client\nclient 1.2.3.4:5\nclient 1.2.3.4:5 key_only\n"},
      {"nospace\n"},
  };
  for (const auto& c : cases) {
    snapshot s;
    parse_state("", &s);
    parse_state("12", &s);
    parse_load_stats("nclients=3", &s);   // not a SUCCESS line
    parse_load_stats("SUCCESS: nclients,bytesin=,=5", &s);
    parse_info(lines(c.text), &s);
    parse_status3(lines(c.text), &s);
    EXPECT_TRUE(s.clients.empty()) << c.text;
    EXPECT_TRUE(s.info.empty()) << c.text;
    EXPECT_EQ(s.state, "") << c.text;
    EXPECT_EQ(s.n_clients, 0) << c.text;
    EXPECT_EQ(s.bytes_in, 0u) << c.text;
  }
}

// Expiry times come from the console's text: the seconds until them stay in range
// whatever the numbers (the subtraction used to overflow).
TEST(MonitorMetrics, ExpiryAtTheEndsOfTheRange) {
  snapshot s;
  parse_info(lines("cert_not_after 9223372036854775807 own\nca_not_after -9223372036854775808 ca\n"
                   "peer_not_after -9223372036854775807\npeer_cn p\n"),
             &s);
  const std::string m = render_metrics(s, "t", 1700000000);
  EXPECT_NE(m.find("role=\"own\",cn=\"own\"} 9223372035154775807\n"), std::string::npos) << m;
  EXPECT_NE(m.find("role=\"ca\",cn=\"ca\"} -9223372036854775808\n"), std::string::npos) << m;
  EXPECT_NE(m.find("role=\"peer\",cn=\"p\"} -9223372036854775808\n"), std::string::npos) << m;
  EXPECT_EQ(m.substr(m.size() - 6), "# EOF\n");
}

// The conversation on a stream the test writes: what the tool makes of each console.
TEST(MonitorConverse, ConsolesThatEndEarlyOrSpeakNonsense) {
  char pw_path[] = "/tmp/kelmar-monitor-pw-XXXXXX";
  const int pfd = ::mkstemp(pw_path);
  ASSERT_GE(pfd, 0);
  ASSERT_EQ(::write(pfd, "pw\n", 3), 3);
  ::close(pfd);
  struct {
    std::vector<std::string> records;   // the console's writes
    const char* pass_file;
    int rc;
    const char* why;
  } cases[] = {
      {{}, pw_path, EXIT_NO_ANSWER, "did not answer"},
      {{"ENTER PASSWORD:"}, "", EXIT_NO_ANSWER, "names no password file"},
      {{"ENTER PASSWORD:", "ERROR: bad password\r\n"}, pw_path, EXIT_NO_ANSWER, "wrong password"},
      {{"HTTP/1.0 400 Bad Request\r\n"}, pw_path, EXIT_NO_ANSWER, "not a console"},
      {{std::string(70000, 'x')}, pw_path, EXIT_NO_ANSWER, "did not answer"},   // a line without end
      {{">INFO:hello\r\n", "1,CONNECTING,,,\r\nEND\r\n"}, pw_path, EXIT_NOT_CONNECTED, ""},
      {{"ENTER PASSWORD:", "SUCCESS: password is correct\r\n>INFO:hello\r\n",
        ">STATE:2,CONNECTED\r\n2,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4\r\nEND\r\n"},
       pw_path, EXIT_CONNECTED, ""},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    for (const std::string& r : c.records)
      for (std::size_t off = 0; off < r.size(); off += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, r.size() - off);
        ASSERT_EQ(::send(sv[1], r.data() + off, n, 0), static_cast<ssize_t>(n));
      }
    ::shutdown(sv[1], SHUT_WR);
    console_address ca;
    ca.config = "t.conf";
    ca.host = "127.0.0.1";
    ca.pass_file = c.pass_file;
    snapshot s;
    std::string why;
    EXPECT_EQ(converse(sv[0], ca, &s, &why), c.rc) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    ::close(sv[0]);
    ::close(sv[1]);
  }
  ::unlink(pw_path);
}
