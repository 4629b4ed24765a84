// Link obfuscation engines and settings.
// The keystream chains one SHA-1 per 20 bytes of packet. The library's low-level MD5 and
// SHA-1 contexts live on the stack, where the EVP digest interface allocates its context
// on every initialisation (bench_obfs measures the difference). They are marked
// deprecated, not removed, in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "datachannel/obfs.h"

#include "datachannel/crypto.h"

#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "host/host.h"

namespace kelmar {

namespace {

// A packet is wrapped as a random salt, the body XORed with a hash-chained keystream, and a random
// pad. The seed is the salt slot followed by the pass phrase; both the keystream and the pad
// length are computed from it, so a receiver with the same phrase and pad maximum needs nothing
// but the salt from the packet. Every packet overwrites the salt slot, so one state can serve only
// one packet at a time. The option functions fill a single global state, either directly or from a
// preset table read from disk.
constexpr int MD5_LEN = 16;
constexpr int SHA1_LEN = 20;
constexpr int PRESET_MAX_PAD[OBFS_PRESET_COUNT] = {6, 9, 12};
// One byte more than this is requested when reading, which tells a file of exactly this size from
// a larger one.
constexpr std::size_t PRESET_FILE_MAX = 64 * 1024;

constexpr msg_flags D_OBFS = 9 | msg_debug | mute_category(70);
constexpr msg_flags D_OBFS_DROP = msg_warn | mute_category(70);

// The seed always holds the salt slot.
void ensure_seed(obfs_state* s) {
  if (s->seed.size() < OBFS_SALT_LEN) s->seed.resize(OBFS_SALT_LEN);
}

void md5_digest(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, in, len);
  MD5_Final(out, &c);
  OPENSSL_cleanse(&c, sizeof c);
}

// The output is written only after all input has been absorbed, so in and out may be the same
// array; the keystream chain relies on that.
void sha1_digest(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, in, len);
  SHA1_Final(out, &c);
  OPENSSL_cleanse(&c, sizeof c);
}

// The seed must hold the salt. Pad length from the first byte of MD5(seed).
int pad_length(obfs_state* s, int max_pad) {
  if (max_pad > OBFS_PAD_LIMIT) max_pad = OBFS_PAD_LIMIT;
  if (max_pad <= 0) return 0;
  std::uint8_t d[MD5_LEN];
  md5_digest(s->seed.data(), s->seed.size(), d);
  // The result lies in 0..max_pad: with max_pad 6, a first byte of 200 gives 200 % 7 = 4. Both
  // ends need the same max_pad to agree on it.
  return d[0] % (max_pad + 1);
}

// XOR with SHA1(seed) || SHA1(SHA1(seed)) || ...; blocks are made only as needed.
void xor_keystream(obfs_state* s, std::uint8_t* data, int len) {
  if (len <= 0) return;
  std::uint8_t k[SHA1_LEN];
  sha1_digest(s->seed.data(), s->seed.size(), k);
  for (int i = 0; i < len; ++i) {
    const int j = i % SHA1_LEN;
    // Byte 20 starts the second block, byte 40 the third. Block 0 was already made from the seed,
    // hence the i > 0 test.
    if (j == 0 && i > 0) sha1_digest(k, SHA1_LEN, k);
    data[i] ^= k[j];
  }
  OPENSSL_cleanse(k, sizeof k);
}

void set_salt(obfs_state* s, const std::uint8_t salt[OBFS_SALT_LEN]) {
  ensure_seed(s);
  // Only the slot at the front changes; the phrase behind it stays in place from packet to packet.
  std::memcpy(s->seed.data(), salt, OBFS_SALT_LEN);
}

// Space is excluded, so a phrase in the table ends at the first blank.
bool is_phrase_char(unsigned char c) { return c > 0x20 && c < 0x7f; }
// Carriage return counts as blank, so tables with CRLF line ends parse as well.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

// ---- settings ---------------------------------------------------------------------------

obfs_state& obfs_global() {
  // Built on first use and shared by the whole process, so every option function changes the same
  // settings.
  static obfs_state state;
  return state;
}

void obfs_set_pass(obfs_state* s, const std::uint8_t* phrase, int len) {
  // A null phrase or a negative length means an empty phrase, not an error.
  if (len < 0 || (len > 0 && !phrase)) len = 0;
  ensure_seed(s);
  // Drops the old phrase and clears the salt slot before the new phrase is appended. phrase must
  // not point into the seed, which is overwritten here.
  s->seed.assign(OBFS_SALT_LEN, 0);
  if (len > 0) s->seed.insert(s->seed.end(), phrase, phrase + len);
  s->pass_len = len;
}

void obfs_reset(obfs_state* s) {
  obfs_set_pass(s, nullptr, 0);
  s->max_pad = 0;
}

bool obfs_set_max_pad(obfs_state* s, int max_pad) {
  if (max_pad < 0) return false;
  // Values above OBFS_PAD_LIMIT are stored as given; pad_length caps them when they are used.
  s->max_pad = max_pad;
  return true;
}

bool obfs_select_preset(obfs_state* s, const obfs_presets& table, int n) {
  // A number outside the range selects nothing and still counts as success; false is kept for a
  // preset that the table lacks.
  if (n < 1 || n > OBFS_PRESET_COUNT) return true;
  const std::string& phrase = table.phrase[n - 1];
  if (phrase.empty()) return false;
  obfs_set_pass(s, phrase);
  s->max_pad = PRESET_MAX_PAD[n - 1];
  return true;
}

int obfs_extra_room(const obfs_state& s) {
  // Uses the largest pad, since the actual one changes with each salt.
  return obfs_enabled(s) ? OBFS_SALT_LEN + obfs_effective_max_pad(s) : 0;
}

void obfs_option_special_enc(int n, msg_flags msglevel) {
  if (n < 1 || n > OBFS_PRESET_COUNT) return;
  static obfs_presets table;
  static std::string path;
  // The table is read once per process. After a failed load the flag stays false, so the next call
  // tries again.
  if (!table.loaded) {
    path = obfs_presets_default_path();
    if (path.empty()) {
      msg(msglevel, "--special-enc: cannot locate the preset table (SystemRoot unknown)");
      return;
    }
    if (!obfs_presets_load(path, &table, msglevel)) return;
  }
  if (!obfs_select_preset(&obfs_global(), table, n))
    msg(msglevel, "--special-enc: preset %d is not defined in %s", n, path.c_str());
}

void obfs_log_startup(const obfs_state& s) {
  static bool logged = false;
  if (!obfs_enabled(s) || logged) return;
  logged = true;
  msg(M_INFO,
      "NOTE: link obfuscation hides protocol patterns only; it provides no confidentiality "
      "and no authentication");
}

// ---- preset table --------------------------------------------------------------------------

bool obfs_presets_parse(const char* text, std::size_t len, obfs_presets* out, int* bad_line) {
  // Parsed into a local table, so a bad line leaves *out unchanged.
  obfs_presets t;
  int line = 0;
  std::size_t pos = 0;
  auto fail = [&]() {
    if (bad_line) *bad_line = line;
    return false;
  };
  while (pos < len) {
    ++line;
    std::size_t end = pos;
    while (end < len && text[end] != '\n') ++end;
    std::size_t i = pos;
    // pos moves on before the line is examined, so the continue below cannot repeat it. A last
    // line without a newline is accepted.
    pos = end < len ? end + 1 : end;

    while (i < end && is_blank(static_cast<unsigned char>(text[i]))) ++i;
    // Only a leading # makes a comment; inside a phrase it is an ordinary character.
    if (i == end || text[i] == '#') continue;

    const char d = text[i++];
    if (d < '1' || d > '0' + OBFS_PRESET_COUNT) return fail();
    // The number is a single digit: "12 abc" is refused here because no blank follows the 1.
    if (i == end || !is_blank(static_cast<unsigned char>(text[i]))) return fail();
    while (i < end && is_blank(static_cast<unsigned char>(text[i]))) ++i;

    const std::size_t start = i;
    while (i < end && is_phrase_char(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t plen = i - start;
    while (i < end && is_blank(static_cast<unsigned char>(text[i]))) ++i;
    // Anything left after the phrase is an error, so "2 foo bar" fails at the b.
    if (plen == 0 || plen > OBFS_PRESET_PHRASE_MAX || i != end) return fail();

    std::string& slot = t.phrase[d - '1'];
    if (!slot.empty()) return fail();
    slot.assign(text + start, plen);
  }
  // Set even if some presets are absent; obfs_select_preset reports those when they are asked for.
  t.loaded = true;
  *out = std::move(t);
  return true;
}

bool obfs_presets_load(const std::string& path, obfs_presets* out, msg_flags msglevel) {
  std::FILE* f = host::get().sys->fopen(path, "rb");
  if (!f) {
    msg(msglevel | msg_errno, "--special-enc: cannot open preset table %s", path.c_str());
    return false;
  }
  std::string text(PRESET_FILE_MAX + 1, '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (n > PRESET_FILE_MAX) {
    msg(msglevel, "--special-enc: preset table %s is too large", path.c_str());
    return false;
  }
  int bad = 0;
  if (!obfs_presets_parse(text.data(), n, out, &bad)) {
    msg(msglevel, "--special-enc: %s:%d: expected \"N phrase\" (N = 1..%d, phrase 1..%d "
        "printable characters, each N once)", path.c_str(), bad, OBFS_PRESET_COUNT,
        OBFS_PRESET_PHRASE_MAX);
    return false;
  }
  return true;
}

std::string obfs_presets_default_path() {
  std::string root;
  // An empty result tells the caller that no location is known.
  if (!host::get().sys->env("SystemRoot", &root) || root.empty()) return {};
  return root + "\\system32\\config\\special-enc.conf";
}

// ---- packet engines ----------------------------------------------------------------------

int obfs_transform(obfs_state* s, std::uint8_t* data, int len,
                   const std::uint8_t salt[OBFS_SALT_LEN], int max_pad) {
  // Follows the same steps as obfs_wrap but takes the salt from the caller and only reports the
  // pad length. A second run with the same salt restores the data, as XOR undoes itself.
  set_salt(s, salt);
  const int pad = pad_length(s, max_pad);
  xor_keystream(s, data, len);
  return pad;
}

bool obfs_wrap(obfs_state* s, buffer* buf) {
  if (!obfs_enabled(*s)) return true;
  if (!buf_valid(*buf)) return false;
  const int len = buf->len;

  std::uint8_t salt[OBFS_SALT_LEN];
  // Drawn before the packet is touched, so a failure leaves it as it was.
  if (!strong_random_bytes(salt, sizeof salt)) {
    msg(D_OBFS_DROP | msg_tls, "Link obfuscation: no random salt, packet dropped");
    return false;
  }
  if (msg_test(D_OBFS)) msg(D_OBFS, "1, write buflen=%d", len);

  set_salt(s, salt);
  const int pad = pad_length(s, s->max_pad);
  // The body moves up by the salt length and the pad follows it, so both must fit behind the
  // current end. Checking before the move keeps a refused packet intact.
  if (buf_forward_capacity(*buf) < OBFS_SALT_LEN + pad) {
    msg(D_OBFS_DROP,
        "Link obfuscation: no room for salt and %d pad bytes behind a %d-byte packet, dropped",
        pad, len);
    return false;
  }

  // Salt at the packet's start, scrambled body after it, pad behind.
  std::uint8_t* p = buf_bptr(*buf);
  // Source and destination overlap, so memcpy would not do.
  std::memmove(p + OBFS_SALT_LEN, p, static_cast<std::size_t>(len));
  std::memcpy(p, salt, OBFS_SALT_LEN);
  xor_keystream(s, p + OBFS_SALT_LEN, len);
  if (pad > 0 && !strong_random_bytes(p + OBFS_SALT_LEN + len, pad)) {
    // Put the packet back as it was before reporting the drop.
    xor_keystream(s, p + OBFS_SALT_LEN, len);
    std::memmove(p, p + OBFS_SALT_LEN, static_cast<std::size_t>(len));
    msg(D_OBFS_DROP | msg_tls, "Link obfuscation: no random pad, packet dropped");
    return false;
  }
  // Set last, so every failure path above leaves the old length in force.
  buf->len = len + OBFS_SALT_LEN + pad;
  if (msg_test(D_OBFS)) msg(D_OBFS, "2, write buflen=%d", buf->len);
  return true;
}

int obfs_unwrap(obfs_state* s, buffer* buf, int count) {
  // A packet no longer than the salt has no body, so it passes through with its count unchanged.
  if (!obfs_enabled(*s) || count <= OBFS_SALT_LEN || buf_len(*buf) <= OBFS_SALT_LEN) return count;
  const int body = buf->len - OBFS_SALT_LEN;
  std::uint8_t* p = buf_bptr(*buf);
  if (msg_test(D_OBFS)) msg(D_OBFS, "1, read buflen=%d", count);

  // The pad length and keystream depend on the sender's salt, so it must be in the seed before
  // either is computed.
  set_salt(s, p);
  const int pad = pad_length(s, s->max_pad);
  // A different phrase at the sender can lead here. When count equals the buffer length the return
  // value is negative: body 3 and pad 5 give -2.
  if (pad > body) {
    buf->len = 0;
    return count - OBFS_SALT_LEN - pad;
  }
  // The pad is never looked at, so only the body is unscrambled.
  xor_keystream(s, p + OBFS_SALT_LEN, body - pad);
  // The body is exposed by moving the view past the salt, with no copying; a pad equal to the body
  // leaves an empty packet.
  buf->offset += OBFS_SALT_LEN;
  buf->len = body - pad;
  if (msg_test(D_OBFS)) msg(D_OBFS, "1, read buflen=%d, padlen=%d", buf->len, pad);
  return count - OBFS_SALT_LEN - pad;
}

}  // namespace kelmar
