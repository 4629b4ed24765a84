/*
 * Covers how argument vectors are built and printed, how an environment set is exported, when the
 * script-security level lets a program start, what the up/down hook hands over, and which file
 * names gen_path refuses. No real program runs: a FakeSystem installed through ScopedHost records
 * the words and environment of each start and answers with run_exit_code. The level is shared
 * program state, so a test that depends on it holds a Security object for as long as the level
 * must last.
 */
#include "core/misc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "config/options.h"
#include "host/fake/fake_system.h"

namespace kelmar {
namespace {

// Writes the level to both places that take it, the option settings and script_security_set. The
// destructor resets the program settings, so a level lasts only for the enclosing scope.
struct Security {
  explicit Security(int level) {
    options_program_settings().script_security = level;
    script_security_set(level);
  }
  ~Security() { options_program_settings_reset(); }
};

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ArgVector, format_directives_give_words_and_display) {
  arg_vector a;
  argv_printf(&a, "%sc %s %d %u %s/%d %s%sc lit", "/bin/x -a 'b c'", "two words", -3, 7u, "10.0.0.0", 24,
              "C:\\dir\\", "prog.exe", nullptr);
  const std::vector<std::string> want = {"/bin/x", "-a",      "b c",      "two words",    "-3",
                                         "7",      "10.0.0.0/24", "C:\\dir\\prog.exe", "lit"};
  EXPECT_EQ(a.argv, want);
  // The display is not the vector joined by spaces: b c from %sc appears unquoted, two words from
  // %s is quoted, and the joined C:\dir\prog.exe is cut down to prog.
  EXPECT_EQ(a.display, "/bin/x -a b c \"two words\" -3 7 10.0.0.0/24 prog lit");

  // Null strings still produce one empty word each, so later words would keep their positions.
  argv_printf(&a, "%sc %s", nullptr, nullptr);
  EXPECT_EQ(a.argv, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(a.display, "echo \"\"");

  // Build starts over, append keeps; insert head copies.
  argv_printf(&a, "one");
  argv_printf_cat(&a, "%s", "two");
  EXPECT_EQ(argv_insert_head(a, "zero").argv, (std::vector<std::string>{"zero", "one", "two"}));
}

TEST(ArgVector, cleaned_arguments_and_the_logged_command_line) {
  arg_vector a;
  argv_printf(&a, "%s %s %s", "prog", "a b", "q\"x\r\ny");
  // The quote, the carriage return and the newline each become one underscore, which gives the two
  // underscores before y. A quote in the logged line is therefore one added around a word with
  // spaces, not one from the argument.
  EXPECT_EQ(argv_clean_arg("q\"x\r\ny"), "q_x__y");
  EXPECT_EQ(argv_command_line(a), "prog \"a b\" q_x__y");
}

TEST(Environment, export_sanitises_and_filters_passwords_by_level) {
  env_set* es = env_set_new();
  // The literal is split after \x01 because c is a hex digit and would otherwise be read as part
  // of the escape. Export drops the dash from the name and both control characters from the value,
  // giving commonname=abc.
  env_set_set(es, "common-name", "a\nb\x01" "c");
  env_set_set(es, "password", "secret");
  env_set_set(es, "x", "too short a name");
  {
    Security s(2);
    const auto e = env_set_export(es, true);
    EXPECT_TRUE(has(e, "commonname=abc"));
    EXPECT_FALSE(has(e, "password=secret"));
    // Three variables were set and one is left: the password is withheld at level 2, and x is
    // dropped for its one-letter name.
    EXPECT_EQ(e.size(), 1u);
    EXPECT_TRUE(has(env_set_export(es, false), "password=secret"));
  }
  {
    Security s(3);
    EXPECT_TRUE(has(env_set_export(es, true), "password=secret"));
  }
  env_set_free(es);
}

TEST(Programs, security_gate_default_path_and_exit_codes) {
  host::FakeSystem sys;
  host::ScopedHost hs(&sys);
  env_set* es = env_set_new();
  env_set_set(es, "dev", "vnt0");
  arg_vector a;
  argv_printf(&a, "%sc %s", "/bin/script --flag", "x; rm -rf / $(id) \"q\"\nz");

  // Level 0 refuses every start, level 1 allows only starts without S_SCRIPT, and levels 2 and 3
  // allow scripts too. A refused start returns -1 and must leave no recorded run.
  struct Case {
    int level;
    unsigned flags;
    int want;          // result of the start
    bool ran;
  } cases[] = {
      {0, 0, -1, false}, {0, S_SCRIPT, -1, false}, {1, 0, 0, true},
      {1, S_SCRIPT, -1, false}, {2, S_SCRIPT, 0, true}, {3, S_SCRIPT, 0, true},
  };
  for (const Case& c : cases) {
    Security s(c.level);
    // Clearing the records makes index 0 below belong to this case.
    sys.runs.clear();
    sys.run_argvs.clear();
    sys.run_envs.clear();
    EXPECT_EQ(corvane_execve(a, es, c.flags), c.want) << c.level << " " << c.flags;
    ASSERT_EQ(sys.runs.size(), c.ran ? 1u : 0u);
    if (!c.ran) continue;
    // One argument per word; the peer text stays one argument (quote and newline cleaned).
    EXPECT_EQ(sys.run_argvs[0],
              (std::vector<std::string>{"/bin/script", "--flag", "x; rm -rf / $(id) _q__z"}));
    EXPECT_TRUE(has(sys.run_envs[0], "dev=vnt0"));
    EXPECT_TRUE(has(sys.run_envs[0], "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
  }

  // A PATH of the environment is kept; exit codes are judged by the checking form.
  Security s(2);
  env_set_set(es, "PATH", "/opt/bin");
  sys.run_envs.clear();
  sys.run_exit_code = 3;
  EXPECT_EQ(corvane_execve(a, es, S_SCRIPT), 3);
  EXPECT_TRUE(has(sys.run_envs[0], "PATH=/opt/bin"));
  // rfind with position 0 is a prefix test. Exactly one match shows that the default PATH was not
  // added beside the caller's.
  EXPECT_EQ(std::count_if(sys.run_envs[0].begin(), sys.run_envs[0].end(),
                          [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            1);
  // The exit code set above is still 3, which the checking form turns into false; only after it is
  // set to 0 does the same call return true.
  EXPECT_FALSE(corvane_run_script(a, es, 0, "--up"));
  sys.run_exit_code = 0;
  EXPECT_TRUE(corvane_run_script(a, es, 0, "--up"));
  EXPECT_EQ(system_error_message(-1), "external program did not execute -- returned error code -1");
  EXPECT_EQ(system_error_message(2), "returned error code 2");
  // A vector without words has no program to start and gives the same -1 as a refusal.
  arg_vector empty;
  EXPECT_EQ(corvane_execve(empty, es, 0), -1);
  env_set_free(es);
}

TEST(Programs, up_down_hook_sets_variables_and_words) {
  host::FakeSystem sys;
  host::ScopedHost hs(&sys);
  Security s(2);
  env_set* es = env_set_new();
  hook_args h;
  h.command = "/etc/up.sh first";
  h.dev = "vnt 0";
  h.dev_type = "tun";
  h.tun_mtu = 1500;
  h.link_mtu = 1544;
  h.local = "10.8.0.1";
  h.context = "init";
  h.signal_text = "sigterm";
  h.script_type = "down";
  run_up_down(h, es);
  // The command's own words come first, then device, both MTUs, local address, an empty word and
  // the context. The empty word stands for a value the test left unset, so init keeps its place as
  // the eighth word. The device name stays one word despite its space.
  ASSERT_EQ(sys.run_argvs.size(), 1u);
  EXPECT_EQ(sys.run_argvs[0], (std::vector<std::string>{"/etc/up.sh", "first", "vnt 0", "1500", "1544",
                                                         "10.8.0.1", "", "init"}));
  for (const char* v : {"dev=vnt 0", "dev_type=tun", "tun_mtu=1500", "link_mtu=1544", "script_context=init",
                        "signal=sigterm", "script_type=down"})
    EXPECT_TRUE(has(sys.run_envs[0], v)) << v;
  env_set_free(es);
}

TEST(Files, safe_path_refuses_reserved_names) {
  // A reserved name matches in either case and with an extension (COM1, lpt9.x), but only as the
  // whole stem: auxx, COM without a digit and con1 pass. Separators and colons inside a name
  // become underscores.
  struct Case {
    const char* name;
    const char* want;   // nullptr: refused
  } cases[] = {
      {"aux.txt", nullptr}, {"auxx", "d/auxx"}, {"COM1", nullptr}, {"COM", "d/COM"}, {"lpt9.x", nullptr},
      {"nul", nullptr},     {"clock$", nullptr}, {"..", nullptr},   {"a/b:c", "d/a_b_c"}, {"con1", "d/con1"},
  };
  arena a = arena_new();
  for (const Case& c : cases) {
    const char* r = gen_path("d", c.name, &a);
    if (!c.want)
      EXPECT_EQ(r, nullptr) << c.name;
    else
      EXPECT_STREQ(r, c.want) << c.name;
  }
  arena_free(&a);
}

}  // namespace
}  // namespace kelmar
