// Option sources, the tokenizer and the dispatcher: quoting and escapes, limits,
// byte-order mark, nesting, inline and connection blocks, class checks.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "config/options.h"

using namespace kelmar;

namespace {

// Message sink for the tests. Each message the library emits becomes one entry, and the searches
// match substrings, so a test can check the part of a message it cares about.
struct captured {
  std::vector<std::string> lines;
  bool contains(const std::string& s) const {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  // Counts entries, not occurrences: a text found twice in one message still counts once.
  int count(const std::string& s) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) ++n;
    return n;
  }
};

// The arg pointer is the one registered with set_virtual_output, here the fixture's log. The text
// is copied into a string, so nothing depends on how long the caller's buffer lives. The flags are
// dropped, so a test that needs them must install its own callback.
void capture_fn(void* arg, msg_flags, const char* text) {
  static_cast<captured*>(arg)->lines.emplace_back(text);
}

class OptionsParse : public ::testing::Test {
 protected:
  void SetUp() override {
    error_reset();
    set_debug_level(4, true);
    set_virtual_output(capture_fn, &log);
    option_set_init(&o, true);
    es = env_set_new();
  }
  void TearDown() override {
    set_virtual_output(nullptr, nullptr);
    option_set_uninit(&o);
    env_set_free(es);
    for (const auto& f : files) std::remove(f.c_str());
  }
  std::string write_file(const std::string& name, const std::string& body) {
    const std::string path = ::testing::TempDir() + "kelmar_opt_" + std::to_string(::getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << body;
    files.push_back(path);
    return path;
  }
  void text(const std::string& t, option_class permitted = OPTCLASS_CMDLINE_MASK) {
    load_option_text(&o, t.c_str(), OPT_LEVEL_NONFATAL, permitted, &found, es);
  }
  void file(const std::string& path) {
    load_option_file(&o, path.c_str(), 0, "[CMD-LINE]", 1, OPT_LEVEL_NONFATAL,
                     OPTCLASS_CMDLINE_MASK, &found, es);
  }
  int remote_count() const { return o.remote_specs ? o.remote_specs->len : 0; }

  captured log;
  option_set o;
  env_set* es = nullptr;
  option_class found = 0;
  std::vector<std::string> files;
};

// One row of the tokenizer table. Empty tokens with a null error mean a blank or comment line,
// which yields nothing and must also log nothing.
struct token_case {
  const char* name;
  std::string line;
  std::vector<std::string> tokens;   // empty with error set: the line is dropped
  const char* error;                  // substring of the message, or nullptr
};

TEST_F(OptionsParse, tokenizer_table) {
  const std::string t256(256, 'x');
  std::string seventeen;
  // Builds t0 to t16, one more token than is kept. The row expects t0 to t15 back and no message,
  // so surplus tokens are dropped silently.
  for (int i = 0; i < 17; ++i) seventeen += "t" + std::to_string(i) + " ";
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("t" + std::to_string(i));

  const token_case cases[] = {
      {"plain", "remote host 1194", {"remote", "host", "1194"}, nullptr},
      {"double_quoted_spaces", "up \"a b  c\" x", {"up", "a b  c", "x"}, nullptr},
      {"escaped_space_unquoted", "a\\ b c", {"a b", "c"}, nullptr},
      {"single_quote_backslash_literal", "x 'c:\\k\\a'", {"x", "c:\\k\\a"}, nullptr},
      {"double_backslash_in_quotes", "x \"c:\\\\kelmar\"", {"x", "c:\\kelmar"}, nullptr},
      {"escaped_quote_in_quotes", "x \"a\\\"b\"", {"x", "a\"b"}, nullptr},
      {"backslash_letter", "x c:\\kelmar", {}, "Bad backslash ('\\') usage in f:7"},
      {"hash_inside_token", "a#b c;d", {"a#b", "c;d"}, nullptr},
      {"comment_between_tokens", "a b #c d", {"a", "b"}, nullptr},
      {"semicolon_comment", "; all comment", {}, nullptr},
      {"comment_after_backslash", "a \\#b", {"a"}, nullptr},
      {"empty_quotes", "\"\"", {""}, nullptr},
      {"empty_quotes_param", "setenv X \"\"", {"setenv", "X", ""}, nullptr},
      {"no_closing_quote", "a \"b c", {}, "No closing quotation (\") in f:7"},
      {"no_closing_single", "a 'b c", {}, "No closing single quotation (') in f:7"},
      {"trailing_backslash", "a b\\", {}, "Residual parse state (1) in f:7"},
      {"sixteen_of_seventeen", seventeen, sixteen, nullptr},
      {"token_256", "a " + t256, {"a", t256}, nullptr},
      {"token_257", "a " + t256 + "y", {}, "Parameter at f:7 is too long (256 chars max)"},
      {"blank", "   \t ", {}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log.lines.clear();
    arena a = arena_new();
    // The extra zeroed slot keeps the array null-terminated even when all OPT_MAX_PARMS slots are
    // filled.
    const char* p[OPT_MAX_PARMS + 1] = {};
    const int n = split_option_line(tc.line.c_str(), p, OPT_MAX_PARMS, "f", 7, OPT_LEVEL_NONFATAL, &a);
    // This has to be an ASSERT: the loop below indexes tokens up to n, and a larger n would read
    // past the end of the vector.
    ASSERT_EQ(n, static_cast<int>(tc.tokens.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(p[i], tc.tokens[static_cast<std::size_t>(i)]);
    if (tc.error) {
      EXPECT_TRUE(log.contains(tc.error)) << (log.lines.empty() ? "" : log.lines[0]);
      // A failed line must leave no partial result. In the row with no closing quote, "a" was
      // already complete when the error was found, yet its slot must be null too.
      for (int i = 0; i < OPT_MAX_PARMS; ++i) EXPECT_EQ(p[i], nullptr);
    } else {
      // The streamed lines[0] is evaluated only when the check fails, and then the log has at
      // least one entry.
      EXPECT_TRUE(log.lines.empty()) << log.lines[0];
    }
    arena_free(&a);
  }
}

TEST_F(OptionsParse, too_long_token_message_names_limit_and_prefix) {
  arena a = arena_new();
  const char* p[OPT_MAX_PARMS + 1] = {};
  // 257 characters is one over the limit. The message quotes only the first 255 of them, which is
  // why the expected text below is shorter than the token.
  const std::string line = "a " + std::string(257, 'z');
  EXPECT_EQ(split_option_line(line.c_str(), p, OPT_MAX_PARMS, "f", 3, OPT_LEVEL_NONFATAL, &a), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  // The tokenizer's own wording, without the generic option-error prefix.
  EXPECT_EQ(log.lines[0], "Options error: Parameter at f:3 is too long (256 chars max): " +
                              std::string(255, 'z'));
  arena_free(&a);
}

// Adding msg_virtual_only to the level puts "ERROR: " in front of the text. The previous test,
// without that flag, expects the same kind of message to start at "Options error:".
TEST_F(OptionsParse, virtual_only_level_prefixes_error) {
  arena a = arena_new();
  const char* p[OPT_MAX_PARMS + 1] = {};
  EXPECT_EQ(split_option_line("a \"b", p, OPT_MAX_PARMS, "f", 1,
                              OPT_LEVEL_NONFATAL | msg_virtual_only, &a),
            0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "ERROR: Options error: No closing quotation (\") in f:1");
  arena_free(&a);
}

TEST_F(OptionsParse, bom_skipped_on_first_line_only) {
  // A hex escape runs on for as long as hex digits follow. It ends here because 'p' is not one,
  // and 'l' works in the second file; an option starting with a to f would be swallowed into the
  // escape.
  file(write_file("bom1", "\xEF\xBB\xBFport 1200\n"));
  EXPECT_EQ(o.ce.local_port, 1200);
  EXPECT_TRUE(log.lines.empty());

  // The set is rebuilt so that port 1200 from the first file can't influence the second half.
  option_set_uninit(&o);
  option_set_init(&o, true);
  file(write_file("bom2", "port 1300\n\xEF\xBB\xBFlport 1400\n"));
  EXPECT_EQ(o.ce.local_port, 1300);
  EXPECT_TRUE(log.contains("Unrecognized option or missing parameter(s) in"));
  EXPECT_TRUE(log.contains(":2: \xEF\xBB\xBFlport (2.0)"));
}

// Covers a leading "--", indentation, an empty line, a trailing comment and CRLF endings in one
// file. A carriage return left on a token would break the "tun" comparison.
TEST_F(OptionsParse, file_lines_dashes_comments_and_crlf) {
  file(write_file("basic", "# comment\r\n--dev tun\r\n\r\n  proto tcp-client ; note\r\nverb 5\r\n"));
  EXPECT_STREQ(o.dev, "tun");
  EXPECT_EQ(o.ce.proto, 3);
  EXPECT_EQ(o.verbosity, 5);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(OptionsParse, overlong_line_is_refused_whole) {
  // 255 characters are accepted; 256 are an error naming source and line; nothing applied.
  const std::string ok = "setenv A " + std::string(255 - 9, 'v');
  // "port 1300" has 9 characters, so 247 spaces bring the line to 256. The padding is only blanks,
  // so a reader that cut the line short instead of refusing it would still apply the port.
  const std::string bad = "port 1300" + std::string(256 - 9, ' ');
  const std::string path = write_file("long", ok + "\n" + bad + "\nlport 1500\n");
  file(path);
  EXPECT_STREQ(env_set_get(es, "A"), std::string(246, 'v').c_str());
  // The port option sets both the local and the remote port. The lport line that follows
  // overwrites the local one, so only remote_port can show whether the long line was applied.
  EXPECT_EQ(o.ce.remote_port, 1194);   // the long line's port was not applied
  EXPECT_EQ(o.ce.local_port, 1500);
  EXPECT_TRUE(log.contains(path + ":2: line too long"));
}

TEST_F(OptionsParse, include_recursion_stops_after_ten_levels) {
  const std::string path = ::testing::TempDir() + "kelmar_opt_" + std::to_string(::getpid()) + "_self";
  ASSERT_EQ(write_file("self", "setenv-safe X 1\nconfig " + path + "\n"), path);
  file(path);
  EXPECT_EQ(log.count("Maximum recursive include levels exceeded in include attempt of file " + path +
                      " -- probably you have a configuration file that tries to include itself."),
            1);
  EXPECT_TRUE(log.contains("In " + path + ":2:"));
  EXPECT_STREQ(o.config, path.c_str());
}

TEST_F(OptionsParse, script_failure_follows_the_sources_level) {
  // Read without stopping (as the check reads): both messages, and the lines after it
  // still apply.
  struct exited {};
  set_fatal_exit_hook([](int) { throw exited(); });
  EXPECT_NO_THROW(text("up /nonexistent/kelmar-up\nverb 5\n"));
  set_fatal_exit_hook(nullptr);
  EXPECT_TRUE(log.contains("--up script fails with '/nonexistent/kelmar-up': "));
  EXPECT_TRUE(log.contains("Options error: Please correct this error."));
  EXPECT_EQ(o.verbosity, 5);
}

TEST_F(OptionsParse, missing_file_is_named) {
  file("/nonexistent/kelmar.conf");
  EXPECT_TRUE(log.contains("In [CMD-LINE]:1: Error opening configuration file: /nonexistent/kelmar.conf"));
}

// An inline block stores its body, newlines included, in the _inline field and puts a marker in
// the file name field. The final dev line shows that normal parsing resumes after a closing tag.
TEST_F(OptionsParse, inline_blocks) {
  file(write_file("inline",
                  "<ca>\n-----BEGIN X-----\nabc\n</ca>\n"
                  "<secret>\nkey line\n</secret> trailing\n"
                  "dev tap\n"));
  ASSERT_NE(o.ca_file_inline, nullptr);
  EXPECT_STREQ(o.ca_file, "[[INLINE]]");
  EXPECT_STREQ(o.ca_file_inline, "-----BEGIN X-----\nabc\n");
  // The closing tag is matched over its length at the start of the line.
  EXPECT_STREQ(o.shared_secret_file_inline, "key line\n");
  EXPECT_STREQ(o.dev, "tap");
}

// End of input closes the block, and no newline is added to the last line.
TEST_F(OptionsParse, inline_block_missing_close_takes_rest) {
  file(write_file("inline_open", "<cert>\nA\nB"));
  EXPECT_STREQ(o.cert_file_inline, "A\nB");
}

// Checks a large block that must be kept byte for byte, then one over INLINE_BLOCK_MAX. The second
// loop stops only once the size is past the limit, so the block is surely too big.
TEST_F(OptionsParse, inline_block_size_limit) {
  std::string big(100000, 'k');
  big += '\n';
  std::string body;
  while (body.size() < 200000) body += big;  // 200 kB: well above the old 10000-byte cap
  file(write_file("inline_big", "<ca>\n" + body + "</ca>\n"));
  ASSERT_NE(o.ca_file_inline, nullptr);
  EXPECT_EQ(std::string(o.ca_file_inline), body);

  std::string huge;
  while (huge.size() <= INLINE_BLOCK_MAX) huge += big;
  file(write_file("inline_huge", "<dh>\n" + huge + "</dh>\nport 1300\n"));
  EXPECT_EQ(o.dh_file_inline, nullptr);
  // A refused block leaves no marker behind either, so dh_file does not claim inline data that was
  // never stored.
  EXPECT_EQ(o.dh_file, nullptr);
  EXPECT_TRUE(log.contains("inline block <dh> is larger than"));
  EXPECT_EQ(o.ce.local_port, 1300);   // reading goes on after the block
}

// The second block has no remote, so it is reported and left out, which is why two blocks give a
// list of one.
TEST_F(OptionsParse, connection_blocks) {
  text("<connection>\nremote a.example 1000 tcp-client\nport 2000\n</connection>\n"
       "<connection>\nport 3000\n</connection>\n");
  ASSERT_NE(o.profile_list, nullptr);
  ASSERT_EQ(o.profile_list->len, 1);
  const connection_profile* ce = o.profile_list->array[0];
  EXPECT_STREQ(ce->remote, "a.example");
  EXPECT_EQ(ce->remote_port, 2000);   // port in the block applies after remote's port
  EXPECT_EQ(ce->proto, 3);
  EXPECT_EQ(o.ce.remote, nullptr);    // the block did not write the default profile
  EXPECT_EQ(remote_count(), 0);
  EXPECT_TRUE(log.contains("Each 'connection' block must contain exactly one 'remote' directive"));
}

// Only the offending line is dropped: the block still has its remote and is kept.
TEST_F(OptionsParse, connection_block_refuses_non_connection_options) {
  text("<connection>\nremote h\ndev tun\n</connection>\n");
  EXPECT_TRUE(log.contains("option 'dev' cannot be used in this context ([CONNECTION-OPTIONS])"));
  EXPECT_EQ(o.dev, nullptr);
  ASSERT_NE(o.profile_list, nullptr);
  EXPECT_EQ(o.profile_list->len, 1);
}

TEST_F(OptionsParse, connection_block_limit_64) {
  std::string t;
  // Makes h0 to h64. The last one is refused, so index 63 must hold h63.
  for (int i = 0; i < 65; ++i) t += "<connection>\nremote h" + std::to_string(i) + "\n</connection>\n";
  text(t);
  ASSERT_NE(o.profile_list, nullptr);
  EXPECT_EQ(o.profile_list->len, 64);
  EXPECT_STREQ(o.profile_list->array[63]->remote, "h63");
  EXPECT_EQ(log.count("Maximum number of 'connection' options (64) exceeded"), 1);
}

TEST_F(OptionsParse, connection_option_after_blocks_warns) {
  text("<connection>\nremote h\n</connection>\nport 1300\n");
  EXPECT_TRUE(log.contains("Option 'port' in [CONFIG-STRING]:4 is ignored by previous <connection> blocks "));
  EXPECT_EQ(o.ce.local_port, 1300);
}

TEST_F(OptionsParse, connection_without_inline_body_is_unrecognized) {
  text("connection foo\n");
  EXPECT_TRUE(log.contains("Unrecognized option or missing parameter(s) in [CONFIG-STRING]:1: connection (2.0)"));
}

TEST_F(OptionsParse, unknown_option_levels) {
  struct {
    const char* name;
    const char* text;
    bool warning;
  } cases[] = {
      {"plain", "frobnicate 1\n", false},
      {"setenv_opt", "setenv opt frobnicate 1\n", true},
      {"ignore_list", "ignore-unknown-option --other frobnicate\nfrobnicate 1\n", true},
      {"forward_compatible", "setenv FORWARD_COMPATIBLE 1\nfrobnicate 1\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log.lines.clear();
    // A fresh set per case keeps the ignore list and the forward_compatible flag of one case from
    // softening the next.
    option_set_uninit(&o);
    option_set_init(&o, true);
    std::vector<msg_flags> flags;
    // Warning and error differ here by flags, which capture_fn discards, so this callback records
    // them instead. A lambda without captures converts to the plain function pointer required.
    set_virtual_output(
        [](void* arg, msg_flags f, const char*) { static_cast<std::vector<msg_flags>*>(arg)->push_back(f); },
        &flags);
    text(tc.text);
    // The normal callback goes back before the ASSERT, which could leave the test while the hook
    // still pointed at the local flags vector.
    set_virtual_output(capture_fn, &log);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ((flags[0] & msg_warn) != 0, tc.warning);
    EXPECT_EQ((flags[0] & msg_option_error) != 0, !tc.warning);
  }
  // Holds only because the forward_compatible case is last and the set is not rebuilt after it.
  EXPECT_TRUE(o.forward_compatible);
}

// The second line appends to the list rather than replacing it, a leading "--" is stripped from
// names, and a null pointer ends the list.
TEST_F(OptionsParse, ignore_unknown_list_grows) {
  text("ignore-unknown-option a --b\nignore-unknown-option c\n");
  ASSERT_NE(o.ignore_unknown_list, nullptr);
  std::vector<std::string> names;
  for (const char** n = o.ignore_unknown_list; *n; ++n) names.emplace_back(*n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(OptionsParse, pushed_options_classes_and_commas) {
  const option_class mask = options_pull_mask(false);
  // Commas separate the options as newlines do in a file. The call returns true although the push
  // option is refused, so a refusal has to be found in the log.
  EXPECT_TRUE(load_pushed_options(&o, "route 10.0.0.0 255.0.0.0,push \"x\",topology subnet,ping 10",
                                  mask, &found, es));
  EXPECT_TRUE(log.contains("option 'push' cannot be used in this context ([PUSH-OPTIONS])"));
  EXPECT_EQ(o.push_entries.head, nullptr);
  EXPECT_EQ(o.topology, 3);
  EXPECT_EQ(o.ping_send_timeout, 10);
  ASSERT_NE(o.routes, nullptr);
  EXPECT_EQ(o.routes->n, 1);
  // Comparing against the full mask requires all three class bits; a plain nonzero test would pass
  // with one.
  EXPECT_EQ(found & (OPTCLASS_ROUTES | OPTCLASS_ADAPTER | OPTCLASS_TIMERS),
            OPTCLASS_ROUTES | OPTCLASS_ADAPTER | OPTCLASS_TIMERS);
  EXPECT_EQ(found & OPTCLASS_PUSH, 0u);

  // route-nopull: routes are refused, the rest still applies.
  log.lines.clear();
  load_pushed_options(&o, "route 10.1.0.0 255.255.0.0,ping-restart 60", options_pull_mask(true), &found, es);
  EXPECT_TRUE(log.contains("option 'route' cannot be used in this context ([PUSH-OPTIONS])"));
  // Still 1 from the first call, so the second route was not added.
  EXPECT_EQ(o.routes->n, 1);
  EXPECT_EQ(o.ping_rec_timeout, 60);
}

// In local text, "setenv opt" is unwrapped and the inner option judged by itself. Here setenv is
// refused by class, so the message names setenv and not frobnicate.
TEST_F(OptionsParse, pushed_setenv_opt_is_not_unwrapped) {
  load_pushed_options(&o, "setenv opt frobnicate", options_pull_mask(false), &found, es);
  EXPECT_TRUE(log.contains("option 'setenv' cannot be used in this context ([PUSH-OPTIONS])"));
}

TEST_F(OptionsParse, pushed_piece_too_long) {
  const std::string t = "ping 5," + std::string(300, 'a') + ",ping-restart 7";
  load_pushed_options(&o, t.c_str(), options_pull_mask(false), &found, es);
  EXPECT_TRUE(log.contains("In [PUSH-OPTIONS]:2: line too long"));
  EXPECT_EQ(o.ping_send_timeout, 5);
  EXPECT_EQ(o.ping_rec_timeout, 7);
}

TEST_F(OptionsParse, client_specific_file_classes) {
  const std::string path = write_file("ccd", "ifconfig-push 10.8.0.5 10.8.0.6\niroute 192.168.5.0 255.255.255.0\ndev tun\n");
  load_client_option_file(&o, path.c_str(), OPT_LEVEL_NONFATAL, OPTCLASS_CLIENT_SPECIFIC_MASK, &found, es);
  EXPECT_TRUE(o.push_ifconfig_defined);
  EXPECT_EQ(o.push_ifconfig_local, 0x0A080005u);
  ASSERT_NE(o.iroutes, nullptr);
  EXPECT_EQ(o.iroutes->netbits, 24);
  EXPECT_TRUE(log.contains("option 'dev' cannot be used in this context (" + path + ")"));
}

// The three blocks share one option set, so values carry over: dev is "tap" after the first, and
// the last must change it to "tun" to prove anything.
TEST_F(OptionsParse, command_line_forms) {
  {
    const std::string path = write_file("cmdcfg", "dev tap\n");
    std::vector<std::string> args = {"kelmar", path};
    std::vector<char*> argv;
    // argv points into the strings' own buffers, so args must not be changed or destroyed while
    // argv is in use.
    for (auto& s : args) argv.push_back(s.data());
    load_command_line(&o, 2, argv.data(), OPT_LEVEL_NONFATAL, OPTCLASS_CMDLINE_MASK, &found, es);
    EXPECT_STREQ(o.config, path.c_str());
    EXPECT_STREQ(o.dev, "tap");
  }
  {
    // Arguments are not tokenized and may exceed 256 characters.
    const std::string longval(400, 'q');
    std::vector<std::string> args = {"kelmar", "--setenv", "K", "a \"b\" c", "--setenv-safe", "L", longval, "stray"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    load_command_line(&o, static_cast<int>(argv.size()), argv.data(), OPT_LEVEL_NONFATAL,
                      OPTCLASS_CMDLINE_MASK, &found, es);
    // The inner quotes survive because each argument is taken as one finished parameter. Plain
    // setenv keeps the name K, whereas setenv-safe stores L under a prefixed name.
    EXPECT_STREQ(env_set_get(es, "K"), "a \"b\" c");
    EXPECT_EQ(log.count("the --setenv-safe"), 0);
    // Three parameters: setenv-safe ignores the third one ("stray") since it takes the
    // first two; the argument after them is consumed as a parameter, not an option.
    EXPECT_STREQ(env_set_get(es, "CORVANE_L"), longval.c_str());
  }
  {
    std::vector<std::string> args = {"kelmar", "--dev", "tun", "verb", "3"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    log.lines.clear();
    load_command_line(&o, 5, argv.data(), OPT_LEVEL_NONFATAL, OPTCLASS_CMDLINE_MASK, &found, es);
    // "verb" and "3" become parameters of --dev (no leading "--" starts an option).
    EXPECT_STREQ(o.dev, "tun");
    EXPECT_EQ(o.verbosity, 1);
  }
}

// Runs a command line at the usage-error level (the program ends on any error).
void run_usage_command_line(std::vector<std::string> args) {
  option_set o;
  option_set_init(&o, true);
  env_set* es = env_set_new();
  option_class found = 0;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  // EXPECT_EXIT matches its pattern against the child's stderr, so messages must be sent there.
  errors_to_stderr();
  options_install_usage_hook();
  load_command_line(&o, static_cast<int>(argv.size()), argv.data(), OPT_LEVEL_USAGE,
                    OPTCLASS_CMDLINE_MASK, &found, es);
  // Reached only if loading returned, so status 0 means the command line was accepted, while an
  // option error ends the process earlier with status 1.
  std::exit(0);
}

// The expected text is a regular expression, hence the escaped brackets and parentheses. The valid
// --dev before the unknown option shows that the error comes from the latter.
TEST(OptionsUsage, unknown_option_exits_with_usage_hint) {
  EXPECT_EXIT(run_usage_command_line({"kelmar", "--dev", "tun", "--frobnicate"}),
              ::testing::ExitedWithCode(1),
              "Options error: Unrecognized option or missing parameter\\(s\\) in "
              "\\[CMD-LINE\\]:1: frobnicate \\(2.0\\)");
}

// iroute is a known option, accepted in a client-specific file, but its class is not permitted on
// the command line.
TEST(OptionsUsage, class_refusal_is_fatal) {
  EXPECT_EXIT(run_usage_command_line({"kelmar", "--iroute", "10.0.0.0"}),
              ::testing::ExitedWithCode(1),
              "Options error: option 'iroute' cannot be used in this context "
              "\\(\\[CMD-LINE\\]\\)");
}

TEST(OptionsUsage, negative_pad_length_is_fatal) {
  EXPECT_EXIT(run_usage_command_line({"kelmar", "--vpn-space-len", "-1"}), ::testing::ExitedWithCode(1),
              "--obfs-padlen must be positive");
}

TEST(OptionsUsage, valid_command_line_does_not_exit) {
  EXPECT_EXIT(run_usage_command_line({"kelmar", "--dev", "tun", "--verb", "3"}),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(OptionsParse, refused_line_applies_nothing) {
  // Each line fails validation after a first valid parameter: the fields keep their values.
  text("remote host1 1194 udp\nremote host2 70000\nremote host3 1194 sctp\n"
       "replay-window 128 601\nip-win32 dynamic 10 29\nprng SHA256 8\n");
  ASSERT_NE(o.remote_specs, nullptr);
  EXPECT_EQ(o.remote_specs->len, 1);
  // 128 is acceptable by itself, but 601 is refused, so the window must not have been stored
  // before the second value was checked.
  EXPECT_EQ(o.replay_window, 64);
  EXPECT_EQ(o.replay_time, 15);
  EXPECT_FALSE(o.tuntap_options.ip_win32_defined);
  EXPECT_FALSE(o.tuntap_options.dhcp_masq_custom_offset);
  EXPECT_STREQ(o.prng_hash, "SHA1");
  // Six lines, of which only the first is valid, give one message for each of the other five.
  EXPECT_EQ(log.lines.size(), 5u);
}

}  // namespace
