// Static key files, key generation and the pre-shared key set-up.
#include "datachannel/static_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "host/host.h"

namespace kelmar {

namespace {

// Reads, writes and sets up pre-shared keys held as hex text between a header and a footer line.
// key_file_parse is a state machine that reports its outcome without logging; key_file_read feeds
// it a file or inline text and turns bad outcomes into fatal messages. tls_auth_key_load and
// static_key_setup build on that: they pick a key slot for each direction and fill an encrypt and
// a decrypt context. The raw keys sit in a key_set_guard meanwhile, which wipes them once the
// contexts are made.
constexpr int kHeadLen = sizeof STATIC_KEY_HEAD - 1;   // 37
constexpr int kFootLen = sizeof STATIC_KEY_FOOT - 1;   // 35
static_assert(kHeadLen == 37 && kFootLen == 35);
// The parser copies up to KEY_FILE_MAX_BYTES into the key set, so the limit has to equal two whole
// keys.
static_assert(sizeof(key_material) * 2 == KEY_FILE_MAX_BYTES);

constexpr msg_flags D_GENKEY = 3 | mute_category(31);

// Locale-independent character classes of the key file.
bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid for characters that is_hex accepts. The tests rely on ASCII order, digits before capitals
// before small letters: 'c' gives 99 - 97 + 10 = 12.
int hex_value(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_print(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// A key set that is wiped however the scope is left.
struct key_set_guard {
  key_material_set ks;
  key_set_guard() { key_material_set_wipe(&ks); }
  ~key_set_guard() { key_material_set_wipe(&ks); }
  key_set_guard(const key_set_guard&) = delete;
  key_set_guard& operator=(const key_set_guard&) = delete;
};

// Call it right after the failing system call, before a close or another call can change errno.
void set_last_error_from_errno() { host::set_last_error(host::errno_to_win_file(errno)); }

}  // namespace

// Takes one character at a time through INITIAL, HEAD, DATA, DATA_COMPLETE, FOOT and FINISHED.
// Text before the header or after the footer is passed over, so comments may stand there. An
// incomplete file still returns its state and byte count, and the caller decides whether that is
// an error.
key_parse_result key_file_parse(const std::uint8_t* text, std::size_t len, key_material_set* ks) {
  key_parse_result r;
  std::uint8_t data[KEY_FILE_MAX_BYTES];
  int line = 1;
  int pos = 0;
  int match = 0;
  int nibbles = 0;
  int high = 0;

  key_material_set_wipe(ks);
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = text[i];
    // A newline bypasses the switch, so empty lines leave the state alone. Clearing match makes a
    // header or footer fit within one line.
    if (c == '\n') {
      pos = 0;
      match = 0;
      ++line;
      continue;
    }
    if (pos == 0) {
      // The move to DATA waits for the first character of a later line, so anything trailing on
      // the header line is ignored.
      if (r.state == key_parse_state::HEAD) r.state = key_parse_state::DATA;
      // A dash starts the footer in the first column only; further along a line in DATA it is a
      // bad character.
      if ((r.state == key_parse_state::DATA || r.state == key_parse_state::DATA_COMPLETE) && c == '-')
        r.state = key_parse_state::FOOT;
    }
    switch (r.state) {
      case key_parse_state::INITIAL:
        // match grows by one for each agreeing position, so it reaches 37 only when the whole
        // header stands at the start of the line.
        if (pos < kHeadLen && c == static_cast<unsigned char>(STATIC_KEY_HEAD[pos]) && ++match == kHeadLen)
          r.state = key_parse_state::HEAD;
        break;
      case key_parse_state::FOOT:
        if (pos < kFootLen && c == static_cast<unsigned char>(STATIC_KEY_FOOT[pos]) && ++match == kFootLen)
          r.state = key_parse_state::FINISHED;
        break;
      case key_parse_state::DATA:
        if (is_hex(c)) {
          // An even count stores the high half and an odd one completes the byte: 'a' then '3'
          // gives 10 << 4 | 3 = 0xa3. The count runs on across blanks and line ends.
          if (nibbles++ & 1) {
            data[r.bytes++] = static_cast<std::uint8_t>((high << 4) | hex_value(c));
            // Leaving DATA at the limit keeps r.bytes within data; surplus characters before the
            // footer are then ignored, hex or not.
            if (r.bytes == KEY_FILE_MAX_BYTES) r.state = key_parse_state::DATA_COMPLETE;
          } else {
            high = hex_value(c);
          }
        } else if (!is_space(c)) {
          r.bad_char = c;
          r.bad_line = line;
          goto done;
        }
        break;
      default:
        break;
    }
    // Stopping at INT_MAX keeps a huge line from overflowing pos.
    if (pos < INT_MAX) ++pos;
  }

done:
  // The division rounds down, so a partly filled key is not counted although its bytes are copied.
  ks->n = r.bytes / static_cast<int>(sizeof(key_material));
  std::memcpy(ks->keys, data, static_cast<std::size_t>(r.bytes));
  OPENSSL_cleanse(data, sizeof data);
  return r;
}

void key_file_read(key_material_set* ks, const char* file, unsigned flags) {
  const bool is_inline = (flags & KEYFILE_INLINE) != 0;
  const char* name = is_inline ? INLINE_FILE_TAG : file;
  key_parse_result r;

  if (is_inline) {
    // The terminating NUL is part of the text: inline data without a footer meets it.
    r = key_file_parse(reinterpret_cast<const std::uint8_t*>(file), std::strlen(file) + 1, ks);
  } else {
    std::uint8_t text[KEY_FILE_MAX_SIZE];
    const int fd = host::get().sys->open(file, O_RDONLY, 0);
    if (fd < 0) {
      msg(M_FATAL_ERRNO, "Cannot open file key file '%s'", file);
      return;
    }
    const ssize_t n = ::read(fd, text, sizeof text);
    if (n < 0) set_last_error_from_errno();
    ::close(fd);
    if (n < 0) {
      msg(msg_fatal, "Read error on key file ('%s')", file);
      return;
    }
    // A full buffer may mean that more was left unread, so the text has to be shorter than the
    // buffer.
    if (n == static_cast<ssize_t>(sizeof text)) {
      OPENSSL_cleanse(text, sizeof text);
      msg(msg_fatal, "Key file ('%s') can be a maximum of %d bytes", file, KEY_FILE_MAX_SIZE);
      return;
    }
    r = key_file_parse(text, static_cast<std::size_t>(n), ks);
    OPENSSL_cleanse(text, sizeof text);
  }

  // This is fatal even without KEYFILE_MUST_SUCCEED, because bad characters are reported only
  // after a header was found. Zero counts too: inline text that breaks off within the data yields
  // its NUL here.
  if (r.bad_char >= 0) {
    key_material_set_wipe(ks);
    if (is_print(static_cast<unsigned char>(r.bad_char)))
      msg(msg_fatal,
          "Non-Hex character ('%c') found at line %d in key file '%s' (%d/%d/%d bytes found/min/max)",
          r.bad_char, r.bad_line, name, r.bytes, KEY_FILE_MIN_BYTES, KEY_FILE_MAX_BYTES);
    else
      msg(msg_fatal,
          "Non-Hex, unprintable character (0x%02x) found at line %d in key file '%s' (%d/%d/%d bytes "
          "found/min/max)",
          r.bad_char, r.bad_line, name, r.bytes, KEY_FILE_MIN_BYTES, KEY_FILE_MAX_BYTES);
    return;
  }
  // Without this flag, a missing header or too little data is left for the caller to see in ks->n.
  if (flags & KEYFILE_MUST_SUCCEED) {
    if (ks->n == 0) {
      msg(msg_fatal,
          "Insufficient key material or header text not found in file '%s' (%d/%d/%d bytes found/min/max)",
          name, r.bytes, KEY_FILE_MIN_BYTES, KEY_FILE_MAX_BYTES);
      return;
    }
    // Whole keys may already have been read, so they are wiped before the failure is reported.
    if (r.state != key_parse_state::FINISHED) {
      key_material_set_wipe(ks);
      msg(msg_fatal, "Footer text not found in file '%s' (%d/%d/%d bytes found/min/max)", name, r.bytes,
          KEY_FILE_MIN_BYTES, KEY_FILE_MAX_BYTES);
    }
  }
}

int key_file_write(int nkeys, const char* filename) {
  const int fd = host::get().sys->open(filename, O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) {
    msg(M_FATAL_ERRNO, "Cannot open shared secret file '%s' for write", filename);
    return 0;
  }
  // The creation mode applies only to a new file: an existing one is made owner-only
  // before any key byte reaches it.
  if (::fchmod(fd, 0600) != 0) {
    set_last_error_from_errno();
    ::close(fd);
    msg(M_FATAL_ERRNO, "Cannot make shared secret file '%s' readable and writable by the owner only", filename);
    return 0;
  }

  char body[KEY_FILE_MAX_SIZE];
  int used = 0;
  int nbits = 0;
  auto put = [&](const char* s) {
    const int n = static_cast<int>(std::strlen(s));
    KELMAR_ASSERT(used + n < static_cast<int>(sizeof body));
    std::memcpy(body + used, s, static_cast<std::size_t>(n));
    used += n;
  };

  put(STATIC_KEY_HEAD);
  put("\n");
  for (int i = 0; i < nkeys && i < 2; ++i) {
    key_material key;
    make_random_key(&key, nullptr);
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&key);
    char line[2 * 16 + 2];
    for (std::size_t off = 0; off < sizeof key; off += 16) {
      for (int j = 0; j < 16; ++j) std::snprintf(line + 2 * j, 3, "%02x", p[off + static_cast<std::size_t>(j)]);
      line[32] = '\n';
      line[33] = '\0';
      put(line);
    }
    OPENSSL_cleanse(line, sizeof line);
    key_material_wipe(&key);
    nbits += static_cast<int>(sizeof key) * 8;
  }
  put(STATIC_KEY_FOOT);
  put("\n");

  char comment[64];
  const int clen = std::snprintf(comment, sizeof comment, "#\n# %d bit Corvane static key\n#\n", nbits);
  bool ok = ::write(fd, comment, static_cast<std::size_t>(clen)) == clen;
  if (ok) ok = ::write(fd, body, static_cast<std::size_t>(used)) == used;
  if (!ok) set_last_error_from_errno();
  OPENSSL_cleanse(body, sizeof body);
  if (!ok) {
    ::close(fd);
    msg(M_FATAL_ERRNO, "Write error on file '%s'", filename);
    return nbits;
  }
  if (::close(fd) != 0) {
    set_last_error_from_errno();
    msg(M_FATAL_ERRNO, "Close error on shared secret file %s", filename);
  }
  return nbits;
}

void genkey_command(const char* secret_file) {
  if (!secret_file) {
    msg(M_USAGE, "You must define %s", "shared secret output file (--secret)");
    return;
  }
  // Two keys allow a separate one for each direction.
  const int nbits = key_file_write(2, secret_file);
  msg(D_GENKEY, "Randomly generated %d bit key written to %s", nbits, secret_file);
}

// Hashes the file's bytes as they are, line ends included, so both peers need identical files.
// Returns the digest size, or 0 after reporting an error.
int passphrase_file_digest(const char* filename, const EVP_MD* md, std::uint8_t* out, int out_size) {
  const int digest_size = md_kt_size(md);
  KELMAR_ASSERT(out_size >= digest_size);
  // Bytes of out beyond the digest stay zero.
  std::memset(out, 0, static_cast<std::size_t>(out_size));
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) {
    msg(M_FATAL_TLS, "Cannot start the pass-phrase digest");
    return 0;
  }
  const int fd = host::get().sys->open(filename, O_RDONLY, 0);
  if (fd < 0) {
    msg(M_FATAL_ERRNO, "Cannot open passphrase file: '%s'", filename);
    return 0;
  }
  std::uint8_t chunk[64];
  long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error_from_errno();
      ::close(fd);
      OPENSSL_cleanse(chunk, sizeof chunk);
      msg(M_FATAL_ERRNO, "Read error on passphrase file: '%s'", filename);
      return 0;
    }
    if (!EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(n))) break;
    total += n;
  }
  ::close(fd);
  OPENSSL_cleanse(chunk, sizeof chunk);
  // The count is in bytes, so a trailing newline counts towards the minimum.
  if (total < PASSPHRASE_MIN_SIZE) {
    msg(msg_fatal, "Passphrase file '%s' is too small (must have at least %d characters)", filename,
        PASSPHRASE_MIN_SIZE);
    return 0;
  }
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), out, &len)) {
    msg(M_FATAL_TLS, "Cannot finish the pass-phrase digest");
    return 0;
  }
  return digest_size;
}

void tls_auth_key_load(const cipher_spec& spec, key_context_pair* pair, const char* file_or_text,
                       int key_direction, bool is_inline) {
  // Freed first, so that without key text, digest or HMAC length the pair is left empty.
  key_context_pair_free(pair);
  if (!file_or_text || !spec.digest || spec.hmac_length == 0) return;

  // tls-auth authenticates and never encrypts.
  cipher_spec kt = spec;
  kt.cipher = nullptr;
  kt.cipher_length = 0;

  key_set_guard g;
  const char* name = is_inline ? INLINE_FILE_TAG : file_or_text;
  if (is_inline) {
    key_file_read(&g.ks, file_or_text, KEYFILE_MUST_SUCCEED | KEYFILE_INLINE);
    if (g.ks.n != 2) {
      msg(msg_fatal, "INLINE tls-auth file lacks the requisite 2 keys");
      return;
    }
    msg(M_INFO, "Control Channel Authentication: tls-auth using INLINE static key file");
  } else {
    // With no flags, a file lacking the header comes back with no keys, which marks it as a pass
    // phrase. The size limit still holds: a file that fills the read buffer is fatal here, pass
    // phrase or not.
    key_file_read(&g.ks, file_or_text, 0);
    if (g.ks.n == 2) {
      msg(M_INFO, "Control Channel Authentication: using '%s' as a KELMAR static key file", file_or_text);
    } else {
      // A file with a single whole key also ends up here and is digested as a pass phrase, so that
      // key is wiped first.
      key_material_set_wipe(&g.ks);
      const int n = passphrase_file_digest(file_or_text, kt.digest, g.ks.keys[0].hmac, MAX_HMAC_KEY_LENGTH);
      // The digest serves as the HMAC key and must have the length kt expects; a 0 from a failed
      // digest stops here too.
      KELMAR_ASSERT(n == kt.hmac_length);
      // A pass phrase yields one key, and require_key_count below holds this count against what
      // the key direction needs.
      g.ks.n = 1;
      msg(M_INFO, "Control Channel Authentication: using '%s' as a free-form passphrase file", file_or_text);
    }
  }

  key_slot_choice kds;
  key_slot_choice_init(&kds, key_direction);
  require_key_count(name, "tls-auth", g.ks, kds.need_keys);
  key_context_init(&pair->encrypt, g.ks.keys[kds.out_key], kt, DO_ENCRYPT,
                   "Outgoing Control Channel Authentication");
  key_context_init(&pair->decrypt, g.ks.keys[kds.in_key], kt, DO_DECRYPT,
                   "Incoming Control Channel Authentication");
}

void static_key_setup(const static_key_config& cfg, protection_options* opt, key_context_pair* pair,
                      packet_id* pid, pid_persist* persist, frame_layout* frame, cipher_spec* spec) {
  if (cfg.replay) {
    // This runs on each call, also when the keys are reused below. The counter restarts, and the
    // new epoch taken at the first packet sets its IDs apart from earlier ones.
    pid_init(pid, cfg.connection_oriented, cfg.replay_window, cfg.replay_time, "STATIC", 0);
    opt->pid = pid;
    opt->persist = persist;
    // The key here is not renegotiated, so the counter may wrap one day; pid_next_outgoing permits
    // that in the long form only.
    opt->flags |= PROT_LONG_PACKET_ID;
    // Must come after pid_init, which would clear the seeded ID.
    if (persist) pid_persist_to_window(*persist, pid);
  }
  if (cfg.use_iv) opt->flags |= PROT_USE_IV;
  if (cfg.mute_replay) opt->flags |= PROT_MUTE_REPLAY;

  // When the pair is reused, *spec is not rebuilt although the calls at the end read it, so the
  // caller must keep it along with the pair.
  if (!key_context_pair_defined(*pair)) {
    *spec = cipher_spec_init(cfg.ciphername, cfg.ciphername_defined, cfg.authname, cfg.authname_defined,
                             cfg.keysize, cfg.test_crypto, true);
    const char* name = cfg.secret_inline ? INLINE_FILE_TAG : cfg.secret;
    // Scoped to this branch, so the raw keys are gone as soon as both contexts exist.
    key_set_guard g;
    key_file_read(&g.ks, cfg.secret, KEYFILE_MUST_SUCCEED | (cfg.secret_inline ? KEYFILE_INLINE : 0));
    verify_fix_key_set(&g.ks, *spec, name);
    key_slot_choice kds;
    key_slot_choice_init(&kds, cfg.key_direction);
    require_key_count(name, "secret", g.ks, kds.need_keys);
    key_context_init(&pair->encrypt, g.ks.keys[kds.out_key], *spec, DO_ENCRYPT, "Static Encrypt");
    key_context_init(&pair->decrypt, g.ks.keys[kds.in_key], *spec, DO_DECRYPT, "Static Decrypt");
  } else {
    msg(M_INFO, "Re-using pre-shared static key");
  }

  // opt holds plain pointers to pair, pid and persist, so these must live as long as opt is used.
  opt->key_pair = pair;
  crypto_frame_overhead(frame, *spec, cfg.ciphername_defined, cfg.use_iv, cfg.replay, true);
  replay_iv_consistency_check(*spec, cfg.replay, cfg.use_iv);
}

}  // namespace kelmar
