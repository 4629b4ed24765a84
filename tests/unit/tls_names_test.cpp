// Cipher-suite name translation, the --show-tls listing and the version parser.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "control/ssl_openssl.h"
#include "tests/fixtures/tls_certs.h"
#include "tests/fixtures/tls_offer.h"

using namespace kelmar;
using log_capture = kelmar::testing::tls_log_capture;
using kelmar::testing::tls_first_available;
using kelmar::testing::tls_library_has;

namespace {

// Checks how cipher-suite names are converted between the library's spelling and the IANA
// spelling, and how TLS version settings are parsed. A single table lookup accepts either
// spelling; list translation applies it to each colon-separated token, and the listing uses the
// table to print IANA names for the suites the library offers. Warnings are part of the result, so
// captured log lines are checked beside the translated text. The listing also depends on the
// suites built into the library, which is why it initialises the library first and skips itself
// when a suite is absent.
TEST(TlsCipherNames, table_rows_resolve_both_ways) {
  const tls_cipher_name* rows = tls_cipher_names();
  int keywords = 0;
  std::set<std::string> iana;
  for (int i = 0; i < TLS_CIPHER_NAME_COUNT; ++i) {
    const tls_cipher_name& r = rows[i];
    // Compares addresses, not text: a name that also occurred in an earlier row would find that
    // row and fail here.
    EXPECT_EQ(tls_cipher_name_find(r.openssl_name, std::strlen(r.openssl_name)), &r) << r.openssl_name;
    EXPECT_EQ(tls_cipher_name_find(r.iana_name, std::strlen(r.iana_name)), &r) << r.iana_name;
    // Keywords such as HIGH have the same text in both columns. The other rows must use the dashed
    // "TLS-" form, without underscores.
    if (std::strcmp(r.openssl_name, r.iana_name) == 0) {
      ++keywords;
    } else {
      EXPECT_EQ(std::strncmp(r.iana_name, "TLS-", 4), 0) << r.iana_name;
      EXPECT_EQ(std::strchr(r.iana_name, '_'), nullptr) << r.iana_name;
    }
    iana.insert(r.iana_name);
  }
  EXPECT_EQ(keywords, 11);
  EXPECT_EQ(iana.size(), 132u);
  // Exact and case-sensitive over the whole token.
  for (const char* unknown : {"FOO", "high", "DHE-RSA-AES256-SH", "TLS-DHE-RSA-WITH-AES-256-CBC-SHAX", ""})
    EXPECT_EQ(tls_cipher_name_find(unknown, std::strlen(unknown)), nullptr) << unknown;
  // The lookup gets a length and must stop there, so a token can be found inside a longer list
  // without being copied out.
  const char* part = "HIGH:LOW";
  EXPECT_EQ(tls_cipher_name_find(part, 4), tls_cipher_name_find("HIGH", 4));
}

// Unknown tokens pass through unchanged with a warning, so library syntax such as "!aNULL" still
// works. HIGH counts as deprecated because it is found as a library name, even though its IANA
// name is identical.
TEST(TlsCipherNames, list_translation_and_warnings) {
  struct row {
    const char* in;
    const char* out;
    int deprecated;
    int unknown;
    const char* line;
  } rows[] = {
      {"TLS-DHE-RSA-WITH-AES-256-CBC-SHA:HIGH", "DHE-RSA-AES256-SHA:HIGH", 1, 0,
       "Deprecated TLS cipher name 'HIGH', please use IANA name 'HIGH'"},
      {"DHE-RSA-AES256-SHA", "DHE-RSA-AES256-SHA", 1, 0,
       "Deprecated TLS cipher name 'DHE-RSA-AES256-SHA', please use IANA name 'TLS-DHE-RSA-WITH-AES-256-CBC-SHA'"},
      {"TLS-RSA-WITH-AES-128-GCM-SHA256:TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384",
       "AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", 0, 0, nullptr},
      {"!aNULL:TLS-RSA-WITH-AES-128-CBC-SHA", "!aNULL:AES128-SHA", 0, 1,
       "No valid translation found for TLS cipher '!aNULL'"},
  };
  for (const row& r : rows) {
    log_capture log;
    std::string out;
    ASSERT_TRUE(tls_cipher_list_translate(r.in, &out)) << r.in;
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(log.count("Deprecated TLS cipher name"), r.deprecated) << r.in;
    EXPECT_EQ(log.count("No valid translation found"), r.unknown) << r.in;
    if (r.line) {
      EXPECT_TRUE(log.has(r.line)) << log.all();
    }
  }
  log_capture log;
  std::string out;
  // Library names keep their length: 4095 characters pass, 4096 do not.
  std::string list = "HIGH";
  while (list.size() + 5 <= static_cast<std::size_t>(TLS_CIPHER_LIST_MAX)) list += ":HIGH";
  // The loop stops at 4 + 818 * 5 = 4094 characters, so the colon alone reaches 4095 and no filler
  // is added. The next character appended makes the list too long.
  list += ":" + std::string(TLS_CIPHER_LIST_MAX - list.size() - 1, 'x');
  ASSERT_EQ(list.size(), static_cast<std::size_t>(TLS_CIPHER_LIST_MAX));
  EXPECT_TRUE(tls_cipher_list_translate(list.c_str(), &out));
  EXPECT_EQ(out, list);
  list += "x";
  EXPECT_FALSE(tls_cipher_list_translate(list.c_str(), &out));
  // An unknown token is shown cut to 256 characters.
  const std::string longname(300, 'x');
  // The long token itself is accepted; the cut affects only the message. Looking for 257
  // characters in a row proves that no more than 256 were logged.
  ASSERT_TRUE(tls_cipher_list_translate(longname.c_str(), &out));
  EXPECT_TRUE(log.has("'" + std::string(256, 'x') + "'"));
  EXPECT_FALSE(log.has(std::string(257, 'x')));
}

TEST(TlsCipherNames, show_tls_listing) {
  tls_library_init();
  // A DHE suite when the library has one, an ECDHE suite otherwise: both have IANA names.
  const std::string first = tls_first_available({"DHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"});
  // Which suites exist depends on how the library was built, so a missing one skips the test
  // instead of failing it.
  if (first.empty()) GTEST_SKIP() << "the TLS library has neither DHE-RSA-AES256-SHA nor ECDHE-RSA-AES256-SHA";
  if (!tls_library_has("AES128-GCM-SHA256") || !tls_library_has("ECDHE-RSA-CHACHA20-POLY1305"))
    GTEST_SKIP() << "the TLS library lacks AES128-GCM-SHA256 or ECDHE-RSA-CHACHA20-POLY1305";
  const tls_cipher_name* row = tls_cipher_name_find(first.c_str(), first.size());
  ASSERT_NE(row, nullptr);
  log_capture log;
  // Six lines are expected: one warning, the heading, three suites and an empty last line. The
  // third suite has no table row, which causes both the warning and the note beside its name.
  list_tls_ciphers((std::string(row->iana_name) + ":TLS-RSA-WITH-AES-128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305").c_str());
  // The translation warning for the library-only name comes first.
  ASSERT_EQ(log.lines.size(), 6u) << log.all();
  EXPECT_EQ(log.lines[1], "Available TLS Ciphers,\nlisted in order of preference:\n");
  EXPECT_EQ(log.lines[2], row->iana_name);
  EXPECT_EQ(log.lines[3], "TLS-RSA-WITH-AES-128-GCM-SHA256");
  EXPECT_EQ(log.lines[4], "ECDHE-RSA-CHACHA20-POLY1305 (No IANA name known to Corvane, use OpenSSL name.)");
  EXPECT_EQ(log.lines[5], "");
}

// A version the library cannot provide is bad by itself, so the plain "1.3" row depends on the
// library's highest version. The second word must be exactly "or-highest": "1.4" with "or-high" is
// refused, and so is a null version.
TEST(TlsVersion, parse) {
  struct row {
    const char* ver;
    const char* extra;
    int code;
  } rows[] = {
      {"1.0", nullptr, TLS_VER_1_0}, {"1.1", nullptr, TLS_VER_1_1},       {"1.2", nullptr, TLS_VER_1_2},
      {"1.3", nullptr, TLS_VER_LIBRARY_HIGHEST == TLS_VER_1_3 ? TLS_VER_1_3 : TLS_VER_BAD},
      {"1.3", "or-highest", TLS_VER_LIBRARY_HIGHEST}, {"junk", "or-highest", TLS_VER_1_2},
      {"1.2", "or-highest", TLS_VER_1_2}, {"1.4", "or-high", TLS_VER_BAD}, {nullptr, nullptr, TLS_VER_BAD},
  };
  // The null version is replaced by text for the failure message, because a null character pointer
  // must not be streamed.
  for (const row& r : rows) EXPECT_EQ(parse_tls_version(r.ver, r.extra), r.code) << (r.ver ? r.ver : "(null)");
}

}  // namespace
