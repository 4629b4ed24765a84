// The man page kelmar(8) against the option parser's own list: every option the parser
// accepts has an entry, and no entry names an option this build refuses or does not know.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config/options.h"

using namespace kelmar;

namespace {

std::string page_path() {
  std::string path = __FILE__;
  return path.substr(0, path.rfind("/tests/unit/")) + "/man/kelmar.8";
}

// The option names of the page's entries: the tag line after each .TP or .TQ that starts
// with "\-\-NAME" (written .B or .BI).
std::set<std::string> page_entries(const std::string& text) {
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  bool tag_next = false;
  while (std::getline(in, line)) {
    if (line == ".TP" || line == ".TQ") {
      tag_next = true;
      continue;
    }
    if (!tag_next) continue;
    tag_next = false;
    for (const char* macro : {".B \\-\\-", ".BI \\-\\-"}) {
      const std::string m = macro;
      if (line.compare(0, m.size(), m) != 0) continue;
      std::string name;
      for (std::size_t i = m.size(); i < line.size(); ++i) {
        if (line.compare(i, 2, "\\-") == 0) {
          name += '-';
          ++i;
        } else if (std::isalnum(static_cast<unsigned char>(line[i]))) {
          name += line[i];
        } else {
          break;
        }
      }
      names.insert(name);
    }
  }
  return names;
}

std::string join(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& n : s) out += " --" + n;
  return out;
}

}  // namespace

TEST(ManPage, entries_match_the_options_the_parser_accepts) {
  std::ifstream f(page_path());
  ASSERT_TRUE(f) << page_path();
  std::stringstream ss;
  ss << f.rdbuf();
  const std::set<std::string> entries = page_entries(ss.str());
  ASSERT_GT(entries.size(), 100u);

  std::set<std::string> accepted;
  for (const option_name_entry& e : options_catalogue()) accepted.insert(e.name);

  std::set<std::string> missing, extra;
  for (const std::string& n : accepted)
    if (!entries.count(n)) missing.insert(n);
  for (const std::string& n : entries)
    if (!accepted.count(n)) extra.insert(n);
  EXPECT_TRUE(missing.empty()) << "options without an entry in man/kelmar.8:" << join(missing);
  EXPECT_TRUE(extra.empty()) << "entries in man/kelmar.8 for options the parser does not know:"
                             << join(extra);
}

TEST(ManPage, tag_parsing) {
  const std::set<std::string> got = page_entries(
      ".TP\n.B \\-\\-float\n.TP\n.BI \\-\\-tls\\-auth \" file\"\n.TQ\n.BI \\-\\-udp\\-mtu \" bytes\"\n"
      ".PP\n.B \\-\\-not\\-a\\-tag\n.TP\n.B SIGHUP\n");
  EXPECT_EQ(got, (std::set<std::string>{"float", "tls-auth", "udp-mtu"}));
}
