// Packet filter: rule texts and the decisions they give for names and addresses, the
// parser's refusals (the set is rejected as a whole), and the reload of a rule file
// with its timer periods and the kill order.
#include "server/pf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/options.h"
#include "host/fake/fake_system.h"

namespace kelmar {
namespace {

packet_addr v4(const char* dotted) {
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  return paddr_ipv4(a << 24 | b << 16 | c << 8 | d, 0);
}

// Installs a fake host and keeps the log lines of a test in memory, so that messages can be
// checked like results.
class PfTest : public ::testing::Test {
 protected:
  host::FakeSystem sys;
  host::ScopedHost scoped{&sys};
  std::vector<std::string> log;

  void SetUp() override {
    error_reset();
    (void)set_debug_level(7, false);
    // The lambda can't capture, as it is passed as a plain function; the vector reaches it through
    // the argument. The pointer must be withdrawn in TearDown, before log is destroyed.
    set_virtual_output([](void* arg, msg_flags, const char* t) { static_cast<std::vector<std::string>*>(arg)->emplace_back(t); },
                       &log);
    update_time();
  }
  void TearDown() override { set_virtual_output(nullptr, nullptr); }
  // Searches every collected line for the part, so a test need not know a line's prefix or its
  // position in the log.
  bool logged(const std::string& part) const {
    for (const std::string& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Wraps a rule set in an enabled context, which then owns it. A null set is taken as well and
  // stands for a filter without rules.
  static pf_context with(std::unique_ptr<pf_rule_set> r) {
    pf_context pf;
    pf.enabled = true;
    pf.rules = std::move(r);
    return pf;
  }
};

TEST_F(PfTest, rule_texts_and_their_decisions) {
  struct Case {
    const char* text;
    const char* peer;      // a name, or an address when it starts with a digit
    bool allowed;
  };
  const char* mixed =
      "# comment\n\n[CLIENTS DROP]\n+alice\n-bob\n[subnets drop]\n+10.8.0.0/24\n-10.8.0.5/32\n+192.168.1.7\n[end]\n";
  const Case cases[] = {
      {mixed, "alice", true},
      {mixed, "bob", false},
      {mixed, "carol", false},                 // the client default
      {mixed, "10.8.0.5", true},               // the first matching entry wins
      {mixed, "10.8.0.77", true},
      {mixed, "10.8.1.1", false},              // the subnet default
      {mixed, "192.168.1.7", true},            // no mask is a host
      {mixed, "192.168.1.8", false},
      {"[clients accept]\n-bob\n[subnets accept]\n-10.0.0.0/8\n[end]", "carol", true},
      {"[clients accept]\n-bob\n[subnets accept]\n-10.0.0.0/8\n[end]", "bob", false},
      {"[clients accept]\n-bob\n[subnets accept]\n-10.0.0.0/8\n[end]", "10.9.9.9", false},
      {"[clients accept]\n-bob\n[subnets accept]\n-10.0.0.0/8\n[end]", "11.0.0.1", true},
      {"[subnets drop]\n+0.0.0.0/0\n[end]", "1.2.3.4", true},
      {"[clients accept]\n[subnets accept]\n[end]\n+ignored after the end", "x", true},
      {"[clients drop]\r\n+alice \t\r\n[end]\r\n", "alice", true},   // line ends and trailing blanks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.peer);
    // The last argument decides whether a [kill] line is understood. With false it is an unknown
    // tag, as one of the rejected texts below shows.
    std::unique_ptr<pf_rule_set> set = pf_parse(c.text, "t", false);
    ASSERT_NE(set, nullptr);
    // Names are looked up in the set itself, while addresses need a whole context around it. The
    // set is moved into that context, so it is parsed anew for each case.
    if (c.peer[0] >= '0' && c.peer[0] <= '9') {
      EXPECT_EQ(pf_test_addr(with(std::move(set)), v4(c.peer)), c.allowed);
    } else {
      EXPECT_EQ(pf_test_name(set.get(), c.peer), c.allowed);
    }
  }
}

TEST_F(PfTest, host_bits_are_cleared_with_a_warning) {
  std::unique_ptr<pf_rule_set> set = pf_parse("[subnets drop]\n+10.0.0.5/24\n[end]\n", "f", false);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->subnets.size(), 1u);
  EXPECT_EQ(set->subnets[0].network, 0x0A000000u);
  EXPECT_EQ(set->subnets[0].netmask, 0xFFFFFF00u);
  EXPECT_TRUE(logged("WARNING: PF: f/2: incorrect subnet 10.0.0.5/24 changed to 10.0.0.0/24"));
}

TEST_F(PfTest, addresses_that_are_not_plain_ipv4_match_only_unknown) {
  const std::uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8};
  packet_addr mac;
  mac.type = PADDR_ETHER;
  mac.len = 6;
  packet_addr prefix = v4("10.0.0.0");
  prefix.type |= PADDR_WITH_NETBITS;
  prefix.netbits = 8;
  pf_context with_unknown = with(pf_parse("[subnets drop]\n+unknown\n[end]", "u", false));
  pf_context without = with(pf_parse("[subnets drop]\n+0.0.0.0/1\n[end]", "u", false));
  for (const packet_addr& a : {paddr_ipv6(a6, 0), mac, prefix}) {
    EXPECT_TRUE(pf_test_addr(with_unknown, a));
    EXPECT_TRUE(pf_test_addr(without, a));   // counted as 0.0.0.0, inside 0.0.0.0/1
  }
  EXPECT_FALSE(pf_test_addr(with_unknown, v4("10.1.1.1")));
  pf_context exact = with(pf_parse("[subnets drop]\n+10.0.0.0/8\n[end]", "u", false));
  EXPECT_FALSE(pf_test_addr(exact, paddr_ipv6(a6, 0)));
}

TEST_F(PfTest, bad_texts_are_rejected_whole_with_their_messages) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The message is searched as a part of a log line, so some cases leave out its beginning. The
  // case with the zero byte passes its length of 33, because the string would otherwise end at
  // that byte and lose the rest of the text.
  const Case cases[] = {
      {"[clients accept]\n+a\n", "PF: bad: missing [end]"},
      {"[clients drop]\n[bogus]\n+a\n[end]\n", "PF: bad/2 unknown tag: '[bogus]'"},
      {"[clients drop]\n+\n[end]\n", "PF: bad/2: no data after +/-: '+'"},
      {"[clients drop]\nalice\n[end]\n", "PF: bad/2 line must begin with '+', '-', or '[' : 'alice'"},
      {"[subnets drop]\n+10.0.0.0/\n[end]\n", "PF: bad/2: bad '/n' subnet specifier: '10.0.0.0/'"},
      {"[subnets drop]\n+10.0.0.0/x8\n[end]\n", "bad '/n' subnet specifier: '10.0.0.0/x8'"},
      {"[subnets drop]\n+10.0.0.0/33\n[end]\n", "must be between 0 and 32: '10.0.0.0/33'"},
      {"[subnets drop]\n+10.0.0.0/99999999999999\n[end]\n", "must be between 0 and 32"},
      {"[subnets drop]\n+10.0.0/8\n[end]\n", "PF: bad/2: bad network address: '10.0.0/8'"},
      {"[subnets drop]\n+host.example\n[end]\n", "bad network address"},
      {std::string("[subnets drop]\n+1.2.3.4\0zz\n[end]\n", 33), "bad network address"},
      {"[clients drop]\n+a\n+b\n+a\n[end]\n", "PF: bad: duplicate common name in [clients] section: 'a'"},
      {"[clients drop]\n+" + std::string(300, 'n') + "\n[end]\n", "PF: bad/2: line too long"},
      {"[kill]\n", "PF: bad/1 unknown tag: '[kill]'"},   // not from the console
      {"", "PF: bad: missing [end]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared for each case, or a message left by an earlier text could satisfy the check.
    log.clear();
    EXPECT_EQ(pf_parse(c.text, "bad", false), nullptr);
    EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(logged("PF: bad rejected due to"));
  }
  log.clear();
  // Parsing goes on after an error, so that one run reports them all. The four are the line
  // without a sign, the sign without data, the prefix length 40 and the missing [end].
  EXPECT_EQ(pf_parse("[clients drop]\nx\n-\n[subnets drop]\n+1.2.3.4/40\n", "bad", false), nullptr);
  EXPECT_TRUE(logged("PF: bad rejected due to 4 error(s)"));
}

TEST_F(PfTest, entries_outside_a_section_are_ignored_and_many_rules_load) {
  // Entries before the first section tag belong to nothing. They are skipped without an error, so
  // the set is still accepted but holds neither of them.
  std::unique_ptr<pf_rule_set> set = pf_parse("+stray\n-10.0.0.0/8\n[clients accept]\n[end]\n", "s", false);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->clients.empty());
  EXPECT_TRUE(set->subnets.empty());

  std::string big = "[clients drop]\n";
  for (int i = 0; i < 5000; ++i) big += "+client" + std::to_string(i) + "\n";
  big += "[subnets drop]\n";
  for (int i = 0; i < 5000; ++i) big += "-10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  big += "+unknown\n[end]\n";
  set = pf_parse(big, "big", false);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(pf_test_name(set.get(), "client4999"));
  EXPECT_FALSE(pf_test_name(set.get(), "client5000"));
  // From here on the set belongs to pf and the local pointer is empty, so the name checks have to
  // come before this.
  pf_context pf = with(std::move(set));
  EXPECT_FALSE(pf_test_addr(pf, v4("10.19.135.1")));   // entry 4999
}

TEST_F(PfTest, enabled_without_rules_or_with_a_kill_order_allows_nothing) {
  pf_context none;
  none.enabled = true;
  pf_context off;   // disabled: everything passes
  // An enabled filter that has not received its rules yet refuses everything; a disabled one does
  // not look at rules at all.
  EXPECT_FALSE(pf_test_addr(none, v4("10.0.0.1")));
  EXPECT_TRUE(pf_test_addr(off, v4("10.0.0.1")));
  EXPECT_FALSE(pf_test_name(nullptr, "a"));
  pf_context open = with(pf_parse("[clients accept]\n[end]", "o", false));
  EXPECT_FALSE(pf_test_name(open.rules.get(), ""));   // a peer without a name
  // The [kill] line completes the text without an [end]. The set parses, but its kill order
  // overrides the accepting default of the section.
  pf_context killed = with(pf_parse("[clients accept]\n[kill]\n", "k", true));
  ASSERT_TRUE(killed.rules->kill_order);
  EXPECT_FALSE(pf_test_name(killed.rules.get(), "a"));
  EXPECT_FALSE(pf_test_addr(killed, v4("10.0.0.1")));

  // Both sides of a client pair must agree; a side without a filter always does.
  pf_context a = with(pf_parse("[clients drop]\n+b\n[end]", "a", false));
  pf_context b = with(pf_parse("[clients accept]\n-a\n[end]", "b", false));
  // The rules of each side are tested against the name of the other. Here a accepts b, but b
  // refuses a, so the pair fails.
  EXPECT_FALSE(pf_c2c_allowed(a, "a", b, "b"));
  EXPECT_TRUE(pf_c2c_allowed(a, "a", off, "b"));
  // The second side has no filter and agrees, so the refusal comes from a, whose list names only
  // b.
  EXPECT_FALSE(pf_c2c_allowed(a, "a", off, "c"));
  EXPECT_TRUE(pf_c2c_allowed(off, "x", off, "y"));
}

TEST_F(PfTest, console_rules_replace_the_set_only_when_they_parse) {
  pf_context pf;
  pf.enabled = true;
  EXPECT_TRUE(pf_load_text(&pf, {"[clients drop]", "+a", "[end]"}));
  EXPECT_TRUE(pf_test_name(pf.rules.get(), "a"));
  // The new text would refuse a. That a is still allowed afterwards shows that nothing of the
  // failed text was taken over.
  EXPECT_FALSE(pf_load_text(&pf, {"[clients accept]", "-a"}));   // no [end]: the old set stays
  EXPECT_TRUE(pf_test_name(pf.rules.get(), "a"));
  EXPECT_TRUE(logged("PF: [SERVER-PF]: missing [end]"));
}

TEST_F(PfTest, management_mode_enables_the_filter_without_a_file) {
  option_set o;
  pf_context pf;
  pf_init(&pf, o, nullptr, nullptr);
  EXPECT_FALSE(pf.enabled);
  o.management_flags = MF_CLIENT_AUTH | MF_CLIENT_PF;
  // No plugin hook is given, so the flags alone enable the filter. There is no file to watch, and
  // the path stays empty.
  pf_init(&pf, o, nullptr, nullptr);
  EXPECT_TRUE(pf.enabled);
  EXPECT_TRUE(pf.file.empty());
}

TEST_F(PfTest, rule_file_reload_timer_and_kill_order) {
  option_set o;
  const std::string dir = ::testing::TempDir();
  // The options hold a bare pointer into dir, so the string has to outlive them.
  o.tmp_dir = dir.c_str();
  // A hook is a function with its argument. Its answer decides whether the filter is enabled at
  // all: a refusal leaves it off and logs a warning.
  pf_plugin_hook refuse{[](void*, env_set*) { return false; }, nullptr};
  pf_plugin_hook accept{[](void*, env_set*) { return true; }, nullptr};
  pf_context pf;
  pf_init(&pf, o, nullptr, &refuse);
  EXPECT_FALSE(pf.enabled);
  EXPECT_TRUE(logged("WARNING: CORVANE_PLUGIN_ENABLE_PF disabled"));

  pf_init(&pf, o, nullptr, &accept);
  ASSERT_TRUE(pf.enabled);
  ASSERT_FALSE(pf.file.empty());
  signal_record sig;
  // Moves the clock, runs one check and returns the wait in seconds. The caller's wait is 10 each
  // time, so a longer period does not show in the result.
  auto check = [&](int advance) {
    sys.sec += advance;
    update_time();
    time_value wait{10, 0};
    pf_reload_check(&pf, &sig, &wait);
    return wait.sec;
  };
  // The empty file of the start never loads: every second for 60 checks, then every 15.
  EXPECT_EQ(check(0), 1);
  EXPECT_TRUE(logged("missing [end]"));
  // Together with the first check these make 60, all at one second.
  for (int i = 1; i < 60; ++i) EXPECT_EQ(check(1), 1) << i;
  EXPECT_EQ(check(1), 10);   // the period is 15 now; the wait was already lower
  EXPECT_EQ(pf.reload_count, 61);
  // The last check was 14 seconds ago and the period is 15, so nothing is read and the count stays
  // at 61.
  EXPECT_EQ(check(14), 1);   // not due yet: one second left
  EXPECT_EQ(pf.reload_count, 61);

  // The stream is a temporary that is closed at the end of this statement, so the text is complete
  // in the file before the check reads it. One more second brings the timer to its 15.
  std::ofstream(pf.file) << "[clients drop]\n+friend\n[end]\n";
  (void)check(1);
  ASSERT_NE(pf.rules, nullptr);
  EXPECT_TRUE(pf_test_name(pf.rules.get(), "friend"));

  // A broken rewrite keeps the rules; a later good one replaces them.
  std::ofstream(pf.file) << "[clients drop]\n+other\n";
  (void)check(15);
  EXPECT_TRUE(pf_test_name(pf.rules.get(), "friend"));
  std::ofstream(pf.file) << "[clients drop]\n+other\n[end]\n";
  (void)check(15);
  EXPECT_FALSE(pf_test_name(pf.rules.get(), "friend"));
  // Neither the failed loads nor the replaced rules may end the client; only the kill order that
  // follows raises a signal.
  EXPECT_EQ(sig.signal, 0);

  std::ofstream(pf.file) << "[kill]\n";
  (void)check(15);
  // The signal goes into the record given to the check, together with a text that tells the
  // reason.
  EXPECT_EQ(sig.signal, SIGNAL_TERM);
  EXPECT_STREQ(sig.text, "pf-kill");

  // Copied first, so that the check below does not depend on what the release leaves in pf.file.
  // The release must have removed the file.
  const std::string path = pf.file;
  pf_release(&pf);
  EXPECT_FALSE(sys.access(path, 0));
}

}  // namespace
}  // namespace kelmar
