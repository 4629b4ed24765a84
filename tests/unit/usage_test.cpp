// The --help text against the option parser's own list: every option the text names,
// in an entry or in passing, is one the parser accepts.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "config/options.h"

using namespace kelmar;

namespace {

// The option names a line mentions: each "--" followed by a name (letters, digits and
// inner dashes). A bare "--" (as in "0 -- no output") names nothing.
std::vector<std::string> mentioned_options(const std::string& line) {
  std::vector<std::string> names;
  for (std::size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at)) {
    std::size_t end = at + 2;
    while (end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-'))
      ++end;
    std::string name = line.substr(at + 2, end - at - 2);
    while (!name.empty() && name.back() == '-') name.pop_back();
    if (!name.empty() && std::isalnum(static_cast<unsigned char>(name[0])))
      names.push_back(name);
    at = end;
  }
  return names;
}

}  // namespace

TEST(Usage, names_only_options_the_parser_accepts) {
  std::set<std::string> accepted;
  for (const option_name_entry& e : options_catalogue()) accepted.insert(e.name);

  int entries = 0;
  std::string unknown;
  for (const char* const* l = options_usage_lines(); *l; ++l) {
    const std::string line = *l;
    if (line.compare(0, 2, "--") == 0) ++entries;
    for (const std::string& n : mentioned_options(line))
      if (!accepted.count(n)) unknown += " --" + n + " (in \"" + line + "\")";
  }
  EXPECT_GT(entries, 100);
  EXPECT_TRUE(unknown.empty()) << "the usage text names options the parser does not know:"
                               << unknown;
}

TEST(Usage, name_scanning) {
  EXPECT_EQ(mentioned_options("--ping-timer-rem: Run the --ping-exit/--ping-restart timer"),
            (std::vector<std::string>{"ping-timer-rem", "ping-exit", "ping-restart"}));
  EXPECT_EQ(mentioned_options("                : 0 -- no output except fatal errors"),
            std::vector<std::string>{});
  EXPECT_EQ(mentioned_options("--dev tunX|tapX : when used with --client or --pull."),
            (std::vector<std::string>{"dev", "client", "pull"}));
}
