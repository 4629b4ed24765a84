/*
 * Tests static key files from text to working packet protection: parsing, reading with its fatal
 * messages, generation, pass-phrase digests, tls-auth and static-key mode. The fixture gives each
 * test a temporary directory, collects the log and turns a fatal exit into an exception, so a
 * refusal is checked both by the throw and by its message. Most key files hold a counting byte
 * pattern, which lets a test verify each parsed byte by its position. The later tests load one
 * file on two sides and send a packet across, which succeeds only when the keys and directions of
 * the two sides match.
 */
#include "datachannel/static_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

// A fixed time for both ends, so packet IDs that carry a time do not depend on the clock.
constexpr std::time_t kNow = 1700000000;

// Thrown by the fatal-exit hook in place of ending the process, so EXPECT_THROW can catch a
// refusal and the test can go on.
struct fatal_exit : std::runtime_error {
  fatal_exit() : std::runtime_error("fatal") {}
};

// 2 * 128 key bytes: byte i is i (mod 256), written 16 to a line.
std::string key_text(int nbytes, int per_line = 16) {
  std::string s;
  char hex[3];
  for (int i = 0; i < nbytes; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", i & 0xFF);
    s += hex;
    if ((i + 1) % per_line == 0) s += "\n";
  }
  // Ends a last line that is not full, so that the footer starts on its own line. With 256 bytes
  // at 7 to a line, 36 lines hold 252 bytes and the last 4 need this newline.
  if (nbytes % per_line) s += "\n";
  return s;
}

std::string key_file(int nbytes, int per_line = 16) {
  return std::string("# comment\n") + STATIC_KEY_HEAD + "\n" + key_text(nbytes, per_line) + STATIC_KEY_FOOT + "\n";
}

class StaticKey : public ::testing::Test {
 protected:
  void SetUp() override {
    set_virtual_output(
        [](void* arg, msg_flags, const char* text) { static_cast<std::vector<std::string>*>(arg)->push_back(text); },
        &log);
    // Must throw and not return: the code under test does not expect to continue after a fatal
    // error.
    set_fatal_exit_hook([](int) { throw fatal_exit(); });
    set_usage_hook(nullptr);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/static_key_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    set_virtual_output(nullptr, nullptr);
    set_fatal_exit_hook(nullptr);
    // rmdir removes only an empty directory, so each file a test creates has to be listed in
    // files. A path listed twice is harmless, as the second unlink just fails.
    for (const std::string& f : files) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
  }
  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    // Binary mode keeps line ends and control bytes as given. The temporary stream is closed at
    // the end of this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    files.push_back(path);
    return path;
  }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Passes the length explicitly, so a NUL inside the text reaches the parser as a character and
  // does not end the input.
  key_parse_result parse(const std::string& text, key_material_set* ks) {
    return key_file_parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), ks);
  }
  std::vector<std::string> log;
  std::vector<std::string> files;
  std::string dir;
};

// Reads the key array as flat bytes. Each key takes 128 of them, so index 128 is the first byte of
// the second key.
std::uint8_t key_byte(const key_material_set& ks, int i) {
  return reinterpret_cast<const std::uint8_t*>(ks.keys)[i];
}

}  // namespace

// ---- the text parser -----------------------------------------------------------------

TEST_F(StaticKey, ParserTable) {
  const std::string head = STATIC_KEY_HEAD;
  const std::string foot = STATIC_KEY_FOOT;
  // keys counts only whole keys of 128 bytes, so 200 bytes give 1. A bad_char of -1 means that no
  // offending character was met, and bad_line is then not compared.
  struct parse_case {
    const char* name;
    std::string text;
    int keys;
    int bytes;
    key_parse_state state;
    int bad_char;
    int bad_line;
  };
  const parse_case cases[] = {
      {"two keys", key_file(256), 2, 256, key_parse_state::FINISHED, -1, 0},
      {"odd line lengths", head + "\n" + key_text(256, 7) + foot + "\n", 2, 256, key_parse_state::FINISHED, -1, 0},
      {"one key", key_file(200), 1, 200, key_parse_state::FINISHED, -1, 0},
      {"hex beyond 256 ignored", key_file(300), 2, 256, key_parse_state::FINISHED, -1, 0},
      {"CRLF and tabs", head + "\r\n\t" + key_text(256) + foot + "\r\n", 2, 256, key_parse_state::FINISHED, -1, 0},
      {"text after the footer", key_file(256) + "# trailing ### \x01\n", 2, 256, key_parse_state::FINISHED, -1, 0},
      {"header with a tail", head + "xyz\n" + key_text(256) + foot, 2, 256, key_parse_state::FINISHED, -1, 0},
      {"header with a leading space", " " + head + "\n" + key_text(256) + foot, 0, 0, key_parse_state::INITIAL, -1, 0},
      {"no header", key_text(256), 0, 0, key_parse_state::INITIAL, -1, 0},
      {"comment in the data", head + "\n00112233\n# no\n", 0, 4, key_parse_state::DATA, '#', 3},
      {"dash inside a line", head + "\n0011-22\n", 0, 2, key_parse_state::DATA, '-', 2},
      {"not the footer", head + "\n" + key_text(256) + "-----END Other-----\n", 2, 256, key_parse_state::FOOT, -1, 0},
      {"dash line ends the data", head + "\n" + key_text(128) + "--\n" + key_text(128), 1, 128,
       key_parse_state::FOOT, -1, 0},
      {"unprintable", head + "\n00\x7f\n", 0, 1, key_parse_state::DATA, 0x7f, 2},
      {"NUL", head + "\n00" + std::string(1, '\0'), 0, 1, key_parse_state::DATA, 0, 2},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    key_material_set ks;
    const key_parse_result r = parse(c.text, &ks);
    EXPECT_EQ(ks.n, c.keys);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.bad_char, c.bad_char);
    if (c.bad_char >= 0) {
      EXPECT_EQ(r.bad_line, c.bad_line);
    }
    // Rows with a bad character are skipped because their short data is not the counting pattern.
    // The rest must hold value i at position i.
    for (int i = 0; i < r.bytes && c.bad_char < 0; ++i) ASSERT_EQ(key_byte(ks, i), i & 0xFF) << i;
  }
}

TEST_F(StaticKey, HexDigitsMaySplitAcrossWhiteSpace) {
  key_material_set ks;
  // A half-read byte is carried over spaces and newlines, so "C", newline, space, "d" gives 0xcd.
  // Both letter cases are accepted.
  const key_parse_result r = parse(std::string(STATIC_KEY_HEAD) + "\na b\nC\n d\n", &ks);
  EXPECT_EQ(r.bytes, 2);
  EXPECT_EQ(key_byte(ks, 0), 0xab);
  EXPECT_EQ(key_byte(ks, 1), 0xcd);
}

// ---- key_file_read: the fatal messages ---------------------------------------------------

TEST_F(StaticKey, ReadFailuresNameFileAndLine) {
  const std::string head = STATIC_KEY_HEAD;
  struct read_case {
    std::string content;
    unsigned flags;
    std::string message;   // with %s for the path
  };
  // The three numbers in a message are bytes found, minimum and maximum: 128 is one key, 256 is
  // two. The rows with flags 0 show that an unprintable character and an oversized file are fatal
  // even without KEYFILE_MUST_SUCCEED; the missing file below is too.
  const read_case cases[] = {
      {head + "\n00112233445566778899aabbccddeeff\n# here\n", KEYFILE_MUST_SUCCEED,
       "Non-Hex character ('#') found at line 3 in key file '%s' (16/128/256 bytes found/min/max)"},
      {head + "\n00\x01", 0,
       "Non-Hex, unprintable character (0x01) found at line 2 in key file '%s' (1/128/256 bytes found/min/max)"},
      {key_text(256), KEYFILE_MUST_SUCCEED,
       "Insufficient key material or header text not found in file '%s' (0/128/256 bytes found/min/max)"},
      {head + "\n" + key_text(100) + STATIC_KEY_FOOT, KEYFILE_MUST_SUCCEED,
       "Insufficient key material or header text not found in file '%s' (100/128/256 bytes found/min/max)"},
      {head + "\n" + key_text(256) + "-----END Corvane Static key V2-----\n", KEYFILE_MUST_SUCCEED,
       "Footer text not found in file '%s' (256/128/256 bytes found/min/max)"},
      {head + "\n" + key_text(256), KEYFILE_MUST_SUCCEED,
       "Footer text not found in file '%s' (256/128/256 bytes found/min/max)"},
      {key_file(256) + std::string(2048, '#'), 0, "Key file ('%s') can be a maximum of 2048 bytes"},
  };
  int n = 0;
  for (const read_case& c : cases) {
    const std::string path = write_file("bad" + std::to_string(n++), c.content);
    std::string want = c.message;
    // The path is known only once the file is written, so it is put into the expected text here.
    // Each message holds exactly one %s.
    want.replace(want.find("%s"), 2, path);
    log.clear();
    key_material_set ks;
    EXPECT_THROW(key_file_read(&ks, path.c_str(), c.flags), fatal_exit) << want;
    EXPECT_TRUE(logged(want)) << want;
  }
  log.clear();
  key_material_set ks;
  EXPECT_THROW(key_file_read(&ks, (dir + "/missing").c_str(), 0), fatal_exit);
  EXPECT_TRUE(logged("Cannot open file key file '" + dir + "/missing'"));
}

TEST_F(StaticKey, SizeLimitAndSoftFailures) {
  // 2047 bytes is still a key file.
  std::string content = key_file(256);
  // Pads after the footer, where the parser ignores text, so only the size changes. The extra 1
  // taken off leaves room for the final newline.
  content += std::string(2047 - content.size() - 1, '#') + "\n";
  ASSERT_EQ(content.size(), 2047u);
  key_material_set ks;
  key_file_read(&ks, write_file("big", content).c_str(), KEYFILE_MUST_SUCCEED);
  EXPECT_EQ(ks.n, 2);
  // Without KEYFILE_MUST_SUCCEED a short or footer-less file only gives a small count.
  key_file_read(&ks, write_file("short", std::string(STATIC_KEY_HEAD) + "\n" + key_text(200)).c_str(), 0);
  EXPECT_EQ(ks.n, 1);
  key_file_read(&ks, write_file("prose", "just a pass phrase\n").c_str(), 0);
  EXPECT_EQ(ks.n, 0);
  // Covers all three reads above: a small count is the only sign of a soft failure, with no
  // warning logged, so the caller has to check n.
  EXPECT_TRUE(log.empty());
}

TEST_F(StaticKey, InlineText) {
  key_material_set ks;
  // With KEYFILE_INLINE the second argument is the key text itself and not a path.
  key_file_read(&ks, key_file(256).c_str(), KEYFILE_MUST_SUCCEED | KEYFILE_INLINE);
  EXPECT_EQ(ks.n, 2);
  EXPECT_EQ(key_byte(ks, 255), 255);
  // The text ends inside the data: its NUL is the offending character.
  const std::string cut = std::string(STATIC_KEY_HEAD) + "\n" + key_text(64);
  EXPECT_THROW(key_file_read(&ks, cut.c_str(), KEYFILE_MUST_SUCCEED | KEYFILE_INLINE), fatal_exit);
  EXPECT_TRUE(logged("Non-Hex, unprintable character (0x00) found at line 6 in key file '[[INLINE]]' "
                     "(64/128/256 bytes found/min/max)"));
}

// ---- --genkey ---------------------------------------------------------------------------

TEST_F(StaticKey, GenkeyWritesAFileThatReadsBack) {
  const std::string path = dir + "/gen.key";
  // Registered by hand, since genkey_command creates the file and write_file is not involved.
  files.push_back(path);
  set_debug_level(3, true);
  genkey_command(path.c_str());
  set_debug_level(1, true);
  EXPECT_TRUE(logged("Randomly generated 2048 bit key written to " + path));

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three comment lines, the header, 16 data lines of 16 bytes each (256 in all) and the footer
  // make 21.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "#");
  EXPECT_EQ(lines[1], "# 2048 bit Corvane static key");
  EXPECT_EQ(lines[2], "#");
  EXPECT_EQ(lines[3], STATIC_KEY_HEAD);
  EXPECT_EQ(lines[20], STATIC_KEY_FOOT);
  std::vector<std::uint8_t> bytes;
  for (int i = 4; i < 20; ++i) {
    ASSERT_EQ(lines[static_cast<std::size_t>(i)].size(), 32u);
    for (int j = 0; j < 32; j += 2) {
      const std::string h = lines[static_cast<std::size_t>(i)].substr(static_cast<std::size_t>(j), 2);
      // Checked before the conversion because std::stoi stops at the first character it cannot
      // use: "1g" would quietly become 1.
      ASSERT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(h, nullptr, 16)));
    }
  }
  key_material_set ks;
  key_file_read(&ks, path.c_str(), KEYFILE_MUST_SUCCEED);
  ASSERT_EQ(ks.n, 2);
  // The bytes were decoded above without the parser, so this compares the reader with an
  // independent result and would show a mistake in order or position.
  EXPECT_EQ(std::memcmp(ks.keys, bytes.data(), 256), 0);
  // Both keys are random, so equal halves would mean that one draw was used twice.
  EXPECT_NE(std::memcmp(&ks.keys[0], &ks.keys[1], 128), 0);

  // A second run truncates the file and draws new keys.
  genkey_command(path.c_str());
  key_material_set again;
  key_file_read(&again, path.c_str(), KEYFILE_MUST_SUCCEED);
  EXPECT_NE(std::memcmp(ks.keys, again.keys, 256), 0);

  // A null path is refused as an options error before any file is opened.
  EXPECT_THROW(genkey_command(nullptr), fatal_exit);
  EXPECT_TRUE(logged("Options error: You must define shared secret output file (--secret)"));
  EXPECT_THROW(key_file_write(2, (dir + "/no/such/dir").c_str()), fatal_exit);
  EXPECT_TRUE(logged("Cannot open shared secret file '" + dir + "/no/such/dir' for write"));
}

TEST_F(StaticKey, genkey_over_an_existing_file_leaves_it_owner_only) {
  const std::string path = dir + "/old.key";
  files.push_back(path);
  // An open that creates or truncates applies its mode argument only to a new file, so an existing
  // file would keep these wider permissions unless the writer changes them itself. The mode is set
  // again on each pass because the previous run has left the file at 0600.
  for (const mode_t mode : {0644, 0666, 0640, 0604, 0700}) {
    std::ofstream(path) << "old\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    genkey_command(path.c_str());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << mode;
    key_material_set ks;
    key_file_read(&ks, path.c_str(), KEYFILE_MUST_SUCCEED);
    EXPECT_EQ(ks.n, 2);
  }
}

// ---- pass-phrase files and tls-auth --------------------------------------------------------

TEST_F(StaticKey, PassphraseFileDigest) {
  const EVP_MD* sha1 = md_kt_get("SHA1");
  std::uint8_t out[64];
  // Seven bytes with the newline, one short of the minimum. The eight-byte text below has only
  // seven letters and passes, because its newline counts.
  EXPECT_THROW(passphrase_file_digest(write_file("p7", "abcdef\n").c_str(), sha1, out, 64), fatal_exit);
  EXPECT_TRUE(logged("is too small (must have at least 8 characters)"));

  // Every byte counts, line end included; longer than one read chunk.
  for (const std::string& text : {std::string("abcdefg\n"), std::string(200, 'x') + "\r\n"}) {
    // Filled with a non-zero value first, so the zeros expected after the 20 digest bytes can only
    // come from the call.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(passphrase_file_digest(write_file("p", text).c_str(), sha1, out, 64), 20);
    std::uint8_t want[20];
    unsigned int n = 0;
    ASSERT_TRUE(EVP_Digest(text.data(), text.size(), want, &n, EVP_sha1(), nullptr));
    EXPECT_EQ(std::memcmp(out, want, 20), 0);
    for (int i = 20; i < 64; ++i) ASSERT_EQ(out[i], 0);
  }
}

namespace {

// Sends one tls-auth protected packet from a to b (long packet IDs, HMAC only).
bool tls_auth_passes(key_context_pair* a, key_context_pair* b) {
  packet_id pa, pb;
  pid_init(&pa, false, 64, 15, "TLS_AUTH", 0);
  pid_init(&pb, false, 64, 15, "TLS_AUTH", 0);
  protection_options oa{a, &pa, nullptr, PROT_LONG_PACKET_ID};
  protection_options ob{b, &pb, nullptr, PROT_LONG_PACKET_ID};
  frame_layout f;
  frame_add_to_hdr_extra(&f, 8 + 64);
  frame_complete(&f, false, 0, true, 200);
  buffer mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(f)));
  buffer work = alloc_buf(static_cast<std::size_t>(frame_buf_size(f)));
  // Copies only the descriptor: buf uses the storage of mem, so mem and work are freed below and
  // buf is not.
  buffer buf = mem;
  bool ok = frame_buf_init(&buf, f, 0) && buf_write(&buf, "hello", 5);
  channel_encrypt(&buf, work, oa, f, kNow);
  // A length above 5 shows that encryption added its header, and exactly 5 after decryption shows
  // that all of it was taken off again.
  ok = ok && buf.len > 5 && channel_decrypt(&buf, work, ob, f, kNow) && buf.len == 5;
  free_buf(&mem);
  free_buf(&work);
  pid_free(&pa);
  pid_free(&pb);
  return ok;
}

}  // namespace

TEST_F(StaticKey, TlsAuthKeyFileAndPassphrase) {
  const cipher_spec spec = cipher_spec_init("BF-CBC", true, "SHA1", true, 0, false, false);
  const std::string keyfile = write_file("ta.key", key_file(256));
  key_context_pair a, b;
  // The file holds two different keys, and the direction selects which one a side sends with and
  // which it receives with. NORMAL and INVERSE choose opposite ways, so each side's sending key is
  // the other's receiving key.
  tls_auth_key_load(spec, &a, keyfile.c_str(), KEYDIR_NORMAL, false);
  tls_auth_key_load(spec, &b, keyfile.c_str(), KEYDIR_INVERSE, false);
  EXPECT_TRUE(logged("Control Channel Authentication: using '" + keyfile + "' as a KELMAR static key file"));
  EXPECT_FALSE(a.encrypt.cipher);   // authentication only
  EXPECT_TRUE(tls_auth_passes(&a, &b));
  EXPECT_TRUE(tls_auth_passes(&b, &a));
  tls_auth_key_load(spec, &b, keyfile.c_str(), KEYDIR_NORMAL, false);   // same direction on both
  EXPECT_FALSE(tls_auth_passes(&a, &b));

  // A one-key file is a pass phrase: it works only without a direction.
  const std::string phrase = write_file("ta.txt", key_file(128));
  // With fewer than two keys the file is used as a pass phrase. That gives one key for both ways,
  // which is why KEYDIR_BOTH works here and a set direction, needing two keys, is fatal below.
  tls_auth_key_load(spec, &a, phrase.c_str(), KEYDIR_BOTH, false);
  tls_auth_key_load(spec, &b, phrase.c_str(), KEYDIR_BOTH, false);
  EXPECT_TRUE(logged("Control Channel Authentication: using '" + phrase + "' as a free-form passphrase file"));
  EXPECT_TRUE(tls_auth_passes(&a, &b));
  EXPECT_THROW(tls_auth_key_load(spec, &a, phrase.c_str(), KEYDIR_NORMAL, false), fatal_exit);
  EXPECT_TRUE(logged("used in --tls-auth contains insufficient key material [keys found=1 required=2]"));

  // Inline text has no pass-phrase fallback: one key is refused outright, even with KEYDIR_BOTH.
  EXPECT_THROW(tls_auth_key_load(spec, &a, key_file(128).c_str(), KEYDIR_BOTH, true), fatal_exit);
  EXPECT_TRUE(logged("INLINE tls-auth file lacks the requisite 2 keys"));
  tls_auth_key_load(spec, &a, key_file(256).c_str(), KEYDIR_BOTH, true);
  EXPECT_TRUE(logged("Control Channel Authentication: tls-auth using INLINE static key file"));

  // No HMAC: tls-auth is off.
  tls_auth_key_load(cipher_spec_init("BF-CBC", true, nullptr, false, 0, false, false), &a, keyfile.c_str(),
                    KEYDIR_BOTH, false);
  EXPECT_FALSE(key_context_pair_defined(a));
  // The last load left a undefined, so only b still holds keys to release.
  key_context_pair_free(&b);
}

// ---- static-key mode ----------------------------------------------------------------------

namespace {

struct static_side {
  protection_options opt;
  key_context_pair pair;
  packet_id pid;
  pid_persist persist;
  frame_layout frame;
  cipher_spec spec;
  // Empty from the start, so setup can tell its first run by a null data pointer, and the
  // destructor, which also runs after a setup that threw, never sees indeterminate pointers.
  buffer mem{}, work{};

  // Can be called again on the same side, as the soft restart test does. The order matters:
  // static_key_setup fills in the header overhead, frame_complete works from it, and the buffer
  // size comes last. The buffers are allocated only on the first call and reused later.
  void setup(const static_key_config& cfg) {
    static_key_setup(cfg, &opt, &pair, &pid, &persist, &frame, &spec);
    frame_complete(&frame, false, 0, true, 1500);
    if (!mem.data) {
      mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
      work = alloc_buf(static_cast<std::size_t>(frame_buf_size(frame)));
    }
  }
  ~static_side() {
    free_buf(&mem);
    free_buf(&work);
    pid_free(&pid);
    key_context_pair_free(&pair);
  }
};

// Encrypts in the sender's buffers, then copies the result into the receiver's, as if it had
// crossed a network. Packet IDs live in the two sides, so successive packets between them continue
// one sequence. Any buffer failure counts as not passed.
bool static_passes(static_side* from, static_side* to) {
  buffer buf = from->mem;
  if (!frame_buf_init(&buf, from->frame, 0) || !buf_write(&buf, "0123456789", 10)) return false;
  channel_encrypt(&buf, from->work, from->opt, from->frame, kNow);
  buffer in = to->mem;
  if (!frame_buf_init(&in, to->frame, 0) || !buf_copy(&in, buf)) return false;
  return channel_decrypt(&in, to->work, to->opt, to->frame, kNow) && in.len == 10 &&
         std::memcmp(buf_bptr(in), "0123456789", 10) == 0;
}

}  // namespace

TEST_F(StaticKey, StaticKeyDirectionsInteroperate) {
  const std::string keyfile = write_file("s.key", key_file(256));
  static_key_config cfg;
  cfg.secret = keyfile.c_str();
  static_side a, b;
  cfg.key_direction = KEYDIR_NORMAL;
  a.setup(cfg);
  cfg.key_direction = KEYDIR_INVERSE;
  b.setup(cfg);
  EXPECT_EQ(a.opt.flags, PROT_LONG_PACKET_ID | PROT_USE_IV);
  // The sum is 44, of which 20 is the SHA1 HMAC and 8 the Blowfish IV. The same total is expected
  // again after the restart below.
  EXPECT_EQ(a.frame.hdr_extra, 8 + 8 + 8 + 20);   // BF-CBC / SHA1, long IDs, IV
  EXPECT_STREQ(a.pid.rec.name, "STATIC");
  EXPECT_TRUE(static_passes(&a, &b));
  EXPECT_TRUE(static_passes(&b, &a));

  static_side c;
  cfg.key_direction = KEYDIR_NORMAL;
  c.setup(cfg);
  EXPECT_FALSE(static_passes(&a, &c));   // both sides direction 0
  EXPECT_TRUE(logged("packet HMAC authentication failed"));

  // A soft restart of both sides keeps the pairs (and their spec); packet IDs start over.
  for (static_side* s : {&a, &b}) {
    // Everything except the key pair and its spec is returned to its initial state, so the
    // options, header overhead and packet IDs must be set up afresh by the next call.
    s->opt = protection_options{};
    s->frame = frame_layout{};
    pid_free(&s->pid);
    s->setup(cfg);   // the direction given now no longer matters
  }
  EXPECT_TRUE(logged("Re-using pre-shared static key"));
  EXPECT_EQ(a.frame.hdr_extra, 44);
  // Both restarts were given the same KEYDIR_NORMAL, the combination that failed between a and c.
  // Passing now proves that the original pairs were kept and the file was not loaded with the new
  // direction.
  EXPECT_TRUE(static_passes(&a, &b));
  EXPECT_TRUE(static_passes(&b, &a));
}

TEST_F(StaticKey, StaticKeyRefusals) {
  static_key_config cfg;
  const std::string one = write_file("one.key", key_file(128));
  cfg.secret = one.c_str();
  cfg.key_direction = KEYDIR_NORMAL;
  {
    // Each block uses a new side, because one with a defined pair would reuse it and not look at
    // the key file again.
    static_side s;
    EXPECT_THROW(s.setup(cfg), fatal_exit);
    EXPECT_TRUE(logged("Key file '" + one + "' used in --secret contains insufficient key material [keys found=1 required=2]"));
  }
  // One key is enough without a direction, so the next failure can come only from the cipher mode.
  cfg.key_direction = KEYDIR_BOTH;
  cfg.ciphername = "AES-128-CFB";
  {
    static_side s;
    EXPECT_THROW(s.setup(cfg), fatal_exit);
    EXPECT_TRUE(logged("Cipher 'AES-128-CFB' mode not supported"));
  }
  cfg.test_crypto = true;   // the self-test may use CFB/OFB
  {
    static_side s;
    s.setup(cfg);
    EXPECT_TRUE(key_context_pair_defined(s.pair));
  }
  // An all-zero key in the file is refused.
  cfg = static_key_config{};
  std::string zeros = std::string(STATIC_KEY_HEAD) + "\n";
  // Sixteen lines of 32 digits are 256 bytes, two whole keys between a proper header and footer.
  // The file therefore parses, and the refusal comes from the later check of the keys themselves.
  for (int i = 0; i < 16; ++i) zeros += std::string(32, '0') + "\n";
  zeros += std::string(STATIC_KEY_FOOT) + "\n";
  const std::string zfile = write_file("zero.key", zeros);
  cfg.secret = zfile.c_str();
  {
    static_side s;
    EXPECT_THROW(s.setup(cfg), fatal_exit);
    EXPECT_TRUE(logged("Key #1 in '" + zfile + "' is bad.  Try making a new key with --genkey."));
  }
}
