// Peer certificate verification on OpenSSL 3.
#include "control/ssl_verify.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/hash.h"
#include "core/run_counters.h"
#include "core/env_set.h"
#include "config/options.h"
#include "control/ssl_openssl.h"
#include "core/buffer.h"
#include "core/error.h"
#include "core/misc.h"
#include "host/host.h"

namespace kelmar {

namespace {

// Decides, certificate by certificate, whether a peer's chain is accepted during the TLS
// handshake. OpenSSL enters through verify_callback, which records the certificate's SHA-1, turns
// away what OpenSSL itself refused and hands the rest to verify_certificate. That builds cleaned
// subject and user name texts, fills the script environment, then runs the configured peer checks,
// plugin, script and CRL test in turn, stopping at the first failure. Results collect in the
// verify_session, while tls_verify_settings must be filled in and attached to it beforehand. The
// lock functions at the end pin the first name and fingerprints seen, so that later sessions can
// be compared with them.
constexpr msg_flags D_TLS_ERRORS = 1 | mute_category(3);
constexpr msg_flags D_HANDSHAKE = 2 | mute_category(20);
constexpr msg_flags D_X509_ATTR = 4 | mute_category(59);

// These deleters let unique_ptr own objects that OpenSSL allocates, so the early returns in the
// checks below still free them.
struct bn_deleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct bit_string_deleter {
  void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
};
struct eku_deleter {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};

unsigned compat_flags() { return options_program_settings().compat_flags; }
// Remapping to a narrow character set needs the old name style switched on and its no-remapping
// flag absent; in the other cases just control bytes are replaced.
bool compat_remapping() {
  const unsigned f = compat_flags();
  return (f & COMPAT_FLAG_NAMES) && !(f & COMPAT_FLAG_NO_REMAPPING);
}

// The range test comes first because isalnum depends on the locale and might accept bytes from
// 0x80 up, which are parts of UTF-8 sequences here.
bool is_ascii_alnum(unsigned char c) { return c < 0x80 && std::isalnum(c); }

// Control bytes (below 0x20, 0x7F, hence also CR and LF) become repl.
void replace_control(std::string* s, char repl) {
  for (char& ch : *s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) ch = repl;
  }
}

// Works byte by byte, so a two-byte UTF-8 letter turns into two underscores.
void keep_only(std::string* s, const char* extra) {
  for (char& ch : *s) {
    const auto c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating NUL of extra, so without the test of c an embedded NUL
    // would be kept and would cut the text short at the next c_str().
    if (!is_ascii_alnum(c) && !(c && std::strchr(extra, c))) ch = '_';
  }
}

// out is meaningful only when this returns true; the length test guards against a digest that does
// not fill SHA1_LEN bytes.
bool sha1_of(X509* cert, std::uint8_t out[SHA1_LEN]) {
  unsigned n = 0;
  return X509_digest(cert, EVP_sha1(), out, &n) == 1 && n == SHA1_LEN;
}

// Lower-case hex pairs with colons between them: the bytes 0A FF give "0a:ff", and n = 0 gives an
// empty string.
std::string hex_joined(const std::uint8_t* p, int n) {
  std::string s;
  char two[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    if (i) s += ':';
    s += two;
  }
  return s;
}

// Builds per-level variable names, for example "tls_id" at depth 0 becomes "tls_id_0".
std::string indexed(const char* name, int depth) {
  char t[64];
  std::snprintf(t, sizeof t, "%s_%d", name, depth);
  return t;
}

void env_put(env_set* es, const std::string& name, const std::string& value) {
  if (es) env_set_set(es, name.c_str(), value.c_str());
}

// Goes through a BIGNUM because serial numbers may be far longer than 64 bits. An empty string
// means that the conversion failed.
std::string serial_decimal(X509* cert) {
  std::unique_ptr<BIGNUM, bn_deleter> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "";
  char* dec = BN_bn2dec(bn.get());
  std::string s = dec ? dec : "";
  // BN_bn2dec hands over memory from OpenSSL's allocator, so it must go back through OPENSSL_free,
  // which accepts null.
  OPENSSL_free(dec);
  return s;
}

// Prints the serial's content bytes, most significant first: serial 256 is stored as 01 00 and
// gives "01:00", where serial_decimal gives "256".
std::string serial_hex(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  return hex_joined(ASN1_STRING_get0_data(serial), ASN1_STRING_length(serial));
}

// Converts whatever string type the entry uses to UTF-8. On failure *out is unchanged and the
// error queue is emptied, since a leftover entry could be taken for a failure of a later TLS call.
bool entry_utf8(X509_NAME_ENTRY* e, std::string* out) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  if (n < 0) {
    ERR_clear_error();
    return false;
  }
  // The explicit length keeps embedded NUL bytes in the string, so the cleaning functions can
  // replace them instead of the value ending early.
  out->assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return true;
}


// --tls-export-cert: the peer certificate as PEM in a fresh temporary file whose path
// goes to the script as "peer_cert"; the file lives only while the script runs.
const char* verify_export_cert(const char* dir, X509* cert, env_set* es, arena* a) {
  const char* path = create_temp_file(dir, "pcf", a);
  std::FILE* f = host::get().sys->fopen(path, "w");
  // The code below uses f without another test, so it relies on a fatal message not returning.
  if (!f) msg(M_FATAL_ERRNO, "Failed to open temporary file : %s", path);
  if (PEM_write_X509(f, cert) != 1) {
    std::fclose(f);
    msg(M_FATAL_ERRNO, "Error writing PEM file containing certificate");
  }
  // Closing flushes the PEM text to disk; it has to happen before the script is started and opens
  // the path.
  std::fclose(f);
  if (es) env_set_set(es, "peer_cert", path);
  // The path is allocated from the caller's arena, so that arena must outlive the script run and
  // the unlink in run_verify_script.
  return path;
}

// The script receives the depth and the cleaned subject after its own command words, and its
// result decides the check.
bool verify_run_command(const char* command, int depth, const char* subject, const env_set* es) {
  arg_vector a;
  argv_printf(&a, "%sc %d %s", command, depth, subject);
  argv_msg_prefix(msg_debug | 7, a, "TLS: executing verify command");
  return corvane_run_script(a, es, 0, "--tls-verify script");
}

}  // namespace

// ---- settings ----------------------------------------------------------------------------

void tls_verify_settings_init(tls_verify_settings* s, const option_set& o, env_set* es) {
  *s = tls_verify_settings{};
  // Pointers such as the command, directory and name are taken over without copying the text, so
  // the option set must outlive these settings. The plugin hook, its argument and username_field
  // are not filled here and the reset above returns them to their defaults, so they have to be set
  // after this call.
  s->verify_command = o.tls_verify;
  s->export_cert_dir = o.tls_export_cert;
  s->x509_type = o.verify_x509_type;
  s->x509_name = o.verify_x509_name;
  s->crl_file = o.crl_file;
  s->ssl_flags = o.ssl_flags;
  s->ns_cert_type = o.ns_cert_type;
  // The size is that of the destination, so both arrays must have the same length.
  std::memcpy(s->remote_cert_ku, o.remote_cert_ku, sizeof s->remote_cert_ku);
  s->remote_cert_eku = o.remote_cert_eku;
  s->verify_hash_defined = o.verify_hash_defined;
  std::memcpy(s->verify_hash, o.verify_hash, SHA1_LEN);
  s->x509_track = o.x509_track_list;
  s->es = es;
}

// ---- chain fingerprints ----------------------------------------------------------------

bool chain_hashes_equal(const cert_hash_set* a, const cert_hash_set* b) {
  // Two missing sets count as equal, while a missing set never equals an existing one, even an
  // empty one.
  if (!a || !b) return a == b;
  for (int i = 0; i < MAX_CERT_DEPTH; ++i) {
    if (a->present[i] != b->present[i]) return false;
    // Digest bytes are compared only for levels present in both sets; bytes at absent levels carry
    // no meaning.
    if (a->present[i] && std::memcmp(a->sha1[i], b->sha1[i], SHA1_LEN) != 0) return false;
  }
  return true;
}

std::unique_ptr<cert_hash_set> chain_hashes_copy(const cert_hash_set* s) {
  return s ? std::make_unique<cert_hash_set>(*s) : nullptr;
}

// Creates the set on first use and ignores depths outside 0 to MAX_CERT_DEPTH - 1, which would
// index past the arrays. If hashing fails, the level is marked absent.
void record_chain_hash(verify_session* s, X509* cert, int depth) {
  if (!cert || depth < 0 || depth >= MAX_CERT_DEPTH) return;
  if (!s->cert_hashes) s->cert_hashes = std::make_unique<cert_hash_set>();
  s->cert_hashes->present[depth] = sha1_of(cert, s->cert_hashes->sha1[depth]);
}

// ---- texts -------------------------------------------------------------------------------

bool subject_text(X509* cert, std::string* out) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (!name) return false;
  if (compat_flags() & COMPAT_FLAG_NAMES) {
    char buf[256];
    if (!X509_NAME_oneline(name, buf, sizeof buf)) return false;
    *out = buf;
    return true;
  }
  bio_ptr mem(BIO_new(BIO_s_mem()));
  if (!mem) return false;
  const unsigned long flags =
      XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL;
  if (X509_NAME_print_ex(mem.get(), name, 0, flags) < 0) return false;
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &data);
  // The memory BIO's data has no terminating NUL and belongs to the BIO, so it is copied by length
  // before mem is released.
  out->assign(data ? data : "", n > 0 ? static_cast<std::size_t>(n) : 0);
  return true;
}

// Takes the last entry when the field occurs more than once in the subject. The limit counts UTF-8
// bytes and leaves room for a NUL: with size 64, 63 bytes pass and 64 are refused. *out is
// unchanged on failure.
bool subject_field_value(X509* cert, const char* field, int size, std::string* out) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int nid = OBJ_txt2nid(field);
  if (!name || nid == NID_undef) return false;
  int last = -1;
  // Each search starts after the index passed in, so -1 begins at the first entry and the loop
  // ends when no further match is found.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) last = i;
  if (last < 0) return false;
  std::string v;
  if (!entry_utf8(X509_NAME_get_entry(name, last), &v)) return false;
  if (static_cast<int>(v.size()) >= size) return false;
  *out = v;
  return true;
}

// With remapping, "/CN=Jo Doe" becomes "/CN=Jo_Doe". Without it spaces and UTF-8 text survive, and
// only control bytes, embedded NULs included, become underscores.
void clean_subject_text(std::string* s) {
  if (compat_remapping())
    keep_only(s, "_-.:/@=");
  else
    replace_control(s, '_');
}

// Same scheme as clean_subject_text, but the remapped set leaves out ':' and '=', so "a:b" becomes
// "a_b".
void clean_common_name(std::string* s) {
  if (compat_remapping())
    keep_only(s, "_-./@");
  else
    replace_control(s, '_');
}

// Sets one variable per subject entry, such as X509_0_CN for the common name at depth 0. Entries
// without a short name or a UTF-8 form are skipped, and entries of the same type share one key.
void export_subject_env(env_set* es, int depth, X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (!es || !name) return;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const char* sn = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    std::string value;
    if (!sn || !entry_utf8(e, &value)) continue;
    char key[128];
    std::snprintf(key, sizeof key, "X509_%d_%s", depth, sn);
    std::string k = key;
    replace_control(&k, '_');
    replace_control(&value, '_');
    env_put(es, k, value);
  }
}

// Each tracked attribute is looked up among the subject entries first and among the extensions if
// the subject has none. Unlike subject_field_value, the first matching entry is taken. Above depth
// 0 only entries marked whole_chain are exported.
void export_tracked_env(env_set* es, int depth, X509* cert, const x509_track_entry* list) {
  X509_NAME* name = X509_get_subject_name(cert);
  for (const x509_track_entry* t = list; t; t = t->next) {
    if (depth != 0 && !t->whole_chain) continue;
    std::string value;
    bool found = false;
    const int i = name ? X509_NAME_get_index_by_NID(name, t->nid, -1) : -1;
    if (i >= 0) {
      found = entry_utf8(X509_NAME_get_entry(name, i), &value);
    } else {
      const int x = X509_get_ext_by_NID(cert, t->nid, -1);
      if (x >= 0) {
        bio_ptr mem(BIO_new(BIO_s_mem()));
        // Extensions are exported in OpenSSL's readable form, which can span several lines; the
        // loop further down turns the line breaks into '?' so the log entry and the variable stay
        // on one line.
        if (mem && X509V3_EXT_print(mem.get(), X509_get_ext(cert, x), 0, 0) == 1) {
          char* data = nullptr;
          const long n = BIO_get_mem_data(mem.get(), &data);
          value.assign(data ? data : "", n > 0 ? static_cast<std::size_t>(n) : 0);
          found = true;
        }
      }
    }
    // Runs on every pass, found or not, so that a failed lookup or print leaves nothing in the
    // error queue for the TLS code.
    ERR_clear_error();
    if (!found) continue;
    for (char& c : value)
      if (c == '\r' || c == '\n') c = '?';
    msg(D_X509_ATTR, "X509 ATTRIBUTE name='%s' value='%s' depth=%d", t->name, value.c_str(), depth);
    char key[128];
    std::snprintf(key, sizeof key, "X509_%d_%s", depth, t->name);
    env_put(es, key, value);
  }
}

// ---- checks ------------------------------------------------------------------------------

bool check_ns_cert_type(X509* cert, int ns_cert_type) {
  std::unique_ptr<ASN1_BIT_STRING, bit_string_deleter> bits(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_netscape_cert_type, nullptr, nullptr)));
  ERR_clear_error();
  if (!bits) return false;
  // Bit 0 is "SSL client", bit 1 "SSL server".
  if (ns_cert_type == 1) return ASN1_BIT_STRING_get_bit(bits.get(), 1) == 1;
  if (ns_cert_type == 2) return ASN1_BIT_STRING_get_bit(bits.get(), 0) == 1;
  return false;
}

// The usage must equal one of the expected masks exactly; additional bits in the certificate make
// it differ. Any one match is enough.
bool check_key_usage(X509* cert, const unsigned* expected, int count) {
  std::unique_ptr<ASN1_BIT_STRING, bit_string_deleter> ku(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)));
  ERR_clear_error();
  if (!ku) {
    msg(D_HANDSHAKE, "Certificate does not have key usage extension");
    return false;
  }
  unsigned nku = 0;
  // Bit 0 of the extension maps to 0x80, bit 7 to 0x01. A certificate with digitalSignature (bit
  // 0) and keyEncipherment (bit 2) gives 0x80 | 0x20 = 0xa0, which matches an expected a0 but not
  // 80.
  for (int i = 0; i < 8; ++i)
    if (ASN1_BIT_STRING_get_bit(ku.get(), i)) nku |= 0x80u >> i;
  msg(D_HANDSHAKE, "Validating certificate key usage");
  for (int i = 0; i < count; ++i) {
    // Zero marks an unused slot, so a certificate with no usage bits cannot match one.
    if (expected[i] == 0) continue;
    msg(D_HANDSHAKE, "++ Certificate has key usage  %04x, expects %04x", nku, expected[i]);
    if (nku == expected[i]) return true;
  }
  return false;
}

// One matching usage suffices, and expected may be written as OpenSSL's name or as the dotted
// number: "TLS Web Server Authentication" and "1.3.6.1.5.5.7.3.1" both select the same usage.
bool check_ext_key_usage(X509* cert, const char* expected) {
  std::unique_ptr<EXTENDED_KEY_USAGE, eku_deleter> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  ERR_clear_error();
  if (!eku) {
    msg(D_HANDSHAKE, "Certificate does not have extended key usage extension");
    return false;
  }
  msg(D_HANDSHAKE, "Validating certificate extended key usage");
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    const ASN1_OBJECT* obj = sk_ASN1_OBJECT_value(eku.get(), i);
    char text[256];
    if (OBJ_obj2txt(text, sizeof text, obj, 0) > 0) {
      msg(D_HANDSHAKE, "++ Certificate has EKU (str) %s, expects %s", text, expected);
      if (std::strcmp(text, expected) == 0) return true;
    }
    if (OBJ_obj2txt(text, sizeof text, obj, 1) > 0) {
      msg(D_HANDSHAKE, "++ Certificate has EKU (oid) %s, expects %s", text, expected);
      if (std::strcmp(text, expected) == 0) return true;
    }
  }
  return false;
}

// The file is opened and parsed anew for every certificate, so a replaced list takes effect at the
// next check. A list that cannot be read or parsed rejects the certificate.
bool check_crl_file(X509* cert, const char* crl_file, const char* subject) {
  std::FILE* f = host::get().sys->fopen(crl_file, "r");
  // With BIO_CLOSE the BIO owns f and closes it on every return. Only when no BIO could be made
  // does f still need closing by hand.
  bio_ptr in(f ? BIO_new_fp(f, BIO_CLOSE) : nullptr);
  if (!in) {
    if (f) std::fclose(f);
    msg(msg_warn, "CRL: cannot read: %s", crl_file);
    return false;
  }
  x509_crl_ptr crl(PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr));
  if (!crl) {
    ERR_clear_error();
    msg(msg_warn, "CRL: cannot read CRL from file %s", crl_file);
    return false;
  }
  // Serial numbers are unique only within one issuer, so the comparison below has meaning only for
  // a list from the certificate's own issuer. Otherwise the list says nothing about this
  // certificate, and it passes with a warning.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0) {
    msg(msg_warn, "CRL: CRL %s is from a different issuer than the issuer of certificate %s", crl_file, subject);
    return true;
  }
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  // The revoked stack is null when the list has no entries, which counts as nothing revoked.
  for (int i = 0; revoked && i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(r), X509_get0_serialNumber(cert)) == 0) {
      msg(D_HANDSHAKE, "CRL CHECK FAILED: %s is REVOKED", subject);
      return false;
    }
  }
  msg(D_HANDSHAKE, "CRL CHECK OK: %s", subject);
  return true;
}

// A certificate is revoked when the directory holds a file named after its decimal serial: serial
// 256 is looked up as "256". The file's content is not read, its being openable is enough.
bool check_crl_dir(X509* cert, const char* crl_dir) {
  const std::string serial = serial_decimal(cert);
  char path[256];
  const int n = std::snprintf(path, sizeof path, "%s%c%s", crl_dir, '\\', serial.c_str());
  // A truncated path would name a different file, so an overlong one rejects the certificate.
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    msg(D_HANDSHAKE, "VERIFY CRL: filename overflow");
    return false;
  }
  if (std::FILE* f = host::get().sys->fopen(path, "r")) {
    std::fclose(f);
    msg(D_HANDSHAKE, "VERIFY CRL: certificate serial number %s is revoked", serial.c_str());
    return false;
  }
  return true;
}

// Expects verify_command to be set. The exported certificate exists only around the call, and both
// the file and its variable are removed whether the script accepts or not.
bool run_verify_script(const tls_verify_settings& s, X509* cert, int depth, const char* subject) {
  if (s.es) env_set_set(s.es, "script_type", "tls-verify");
  arena a = arena_new();
  const char* exported = s.export_cert_dir ? verify_export_cert(s.export_cert_dir, cert, s.es, &a) : nullptr;
  const bool ok = verify_run_command(s.verify_command, depth, subject, s.es);
  if (exported) {
    (void)host::get().sys->unlink(exported);
    if (s.es) env_set_remove(s.es, "peer_cert");
  }
  // exported points into this arena, so the arena can go only after the unlink.
  arena_free(&a);
  if (!ok) {
    msg(D_HANDSHAKE, "VERIFY SCRIPT ERROR: depth=%d, %s", depth, subject);
    return false;
  }
  msg(D_HANDSHAKE, "VERIFY SCRIPT OK: depth=%d, %s", depth, subject);
  return true;
}

// Every check that is configured must pass, and those left unset are skipped. subject and
// common_name are the cleaned texts, so configured names have to be written in that cleaned form
// to match.
bool check_peer_certificate(const tls_verify_settings& s, X509* cert, const char* subject,
                            const char* common_name) {
  if (s.ns_cert_type != 0) {
    const char* want = s.ns_cert_type == 1 ? "SERVER" : "CLIENT";
    if (check_ns_cert_type(cert, s.ns_cert_type)) {
      msg(D_HANDSHAKE, "VERIFY OK: nsCertType=%s", want);
    } else {
      msg(D_HANDSHAKE, "VERIFY nsCertType ERROR: %s, require nsCertType=%s", subject, want);
      return false;
    }
  }
  // The first slot decides whether a key usage list is configured at all.
  if (s.remote_cert_ku[0] != 0) {
    if (check_key_usage(cert, s.remote_cert_ku, MAX_CERT_KU)) {
      msg(D_HANDSHAKE, "VERIFY KU OK");
    } else {
      msg(D_HANDSHAKE, "VERIFY KU ERROR");
      return false;
    }
  }
  if (s.remote_cert_eku) {
    if (check_ext_key_usage(cert, s.remote_cert_eku)) {
      msg(D_HANDSHAKE, "VERIFY EKU OK");
    } else {
      msg(D_HANDSHAKE, "VERIFY EKU ERROR");
      return false;
    }
  }
  if (s.x509_type != VERIFY_X509_NONE) {
    const char* want = s.x509_name ? s.x509_name : "";
    // The two TLS_REMOTE types are folded into their plain counterparts, so the comparison below
    // handles three kinds. A prefix of "client-" accepts "client-7" but not "client7".
    const int type = s.x509_type == TLS_REMOTE_SUBJECT_DN            ? VERIFY_X509_SUBJECT_DN
                     : s.x509_type == TLS_REMOTE_SUBJECT_RDN_PREFIX ? VERIFY_X509_SUBJECT_RDN_PREFIX
                                                                     : s.x509_type;
    const bool ok = (type == VERIFY_X509_SUBJECT_DN && std::strcmp(want, subject) == 0) ||
                    (type == VERIFY_X509_SUBJECT_RDN && std::strcmp(want, common_name) == 0) ||
                    (type == VERIFY_X509_SUBJECT_RDN_PREFIX &&
                     std::strncmp(want, common_name, std::strlen(want)) == 0);
    if (ok) {
      msg(D_HANDSHAKE, "VERIFY X509NAME OK: %s", subject);
    } else {
      msg(D_HANDSHAKE, "VERIFY X509NAME ERROR: %s, must be %s", subject, want);
      return false;
    }
  }
  return true;
}

// ---- the callback ------------------------------------------------------------------------

bool verify_certificate(verify_session* session, X509* cert, int depth) {
  const tls_verify_settings& s = *session->settings;
  session->verified = false;
  const auto fail = [] {
    ERR_clear_error();
    return false;
  };

  std::string subject;
  if (!subject_text(cert, &subject)) {
    msg(D_TLS_ERRORS, "VERIFY ERROR: depth=%d, could not extract X509 subject string from certificate", depth);
    return fail();
  }
  clean_subject_text(&subject);
  // Leading dashes become underscores, "--x" turning into "__x", so the subject does not look like
  // an option when it is passed to the script. The loop stops at the first other character.
  for (char& c : subject) {
    if (c != '-') break;
    c = '_';
  }

  std::string cn;
  // The field is chosen by username_field and need not be the common name. Only depth 0 must have
  // it; for CA certificates an empty name is carried on.
  if (!subject_field_value(cert, s.username_field, TLS_USERNAME_LEN, &cn)) {
    cn.clear();
    if (depth == 0) {
      msg(D_TLS_ERRORS,
          "VERIFY ERROR: could not extract %s from X509 subject string ('%s') -- note that the username "
          "length is limited to %d characters",
          s.username_field, subject.c_str(), TLS_USERNAME_LEN);
      return fail();
    }
  }
  clean_common_name(&cn);

  // Levels from MAX_CERT_DEPTH up have no slot in the fingerprint set, so such a chain is refused
  // here.
  if (depth >= MAX_CERT_DEPTH) {
    msg(D_TLS_ERRORS, "TLS Error: Convoluted certificate chain detected with depth [%d] greater than %d", depth,
        MAX_CERT_DEPTH);
    return fail();
  }
  // Depth 1 is the certificate that issued the peer's own, so the configured hash pins the direct
  // issuer.
  if (depth == 1 && s.verify_hash_defined) {
    std::uint8_t sha1[SHA1_LEN];
    if (!sha1_of(cert, sha1) || std::memcmp(sha1, s.verify_hash, SHA1_LEN) != 0) {
      msg(D_TLS_ERRORS, "TLS Error: level-1 certificate hash verification failed");
      return fail();
    }
  }
  // The name is stored before the remaining checks have run, so after a failure it can be set
  // while verified is false.
  if (depth == 0) set_session_common_name(session, cn.c_str());
  if (depth > session->verify_maxlevel) session->verify_maxlevel = depth;

  // This has to come before the plugin and the script, as both are given this environment.
  if (env_set* es = s.es) {
    if (s.x509_track)
      export_tracked_env(es, depth, cert, s.x509_track);
    else
      export_subject_env(es, depth, cert);
    env_put(es, indexed("tls_id", depth), subject);
    std::uint8_t sha1[SHA1_LEN];
    if (sha1_of(cert, sha1)) env_put(es, indexed("tls_digest", depth), hex_joined(sha1, SHA1_LEN));
    env_put(es, indexed("tls_serial", depth), serial_decimal(cert));
    env_put(es, indexed("tls_serial_hex", depth), serial_hex(cert));
    export_untrusted_addr(es, session->untrusted_addr);
  }

  if (depth == 0 && !check_peer_certificate(s, cert, subject.c_str(), cn.c_str())) return fail();

  if (s.plugin) {
    char argument[512];
    // The plugin gets depth and subject as one text, for example "0 C=DE, CN=client1", cut off at
    // 511 characters.
    std::snprintf(argument, sizeof argument, "%d %s", depth, subject.c_str());
    if (!s.plugin(s.plugin_arg, argument, s.es, depth, cert)) {
      msg(D_HANDSHAKE, "VERIFY PLUGIN ERROR: depth=%d, %s", depth, subject.c_str());
      return fail();
    }
    msg(D_HANDSHAKE, "VERIFY PLUGIN OK: depth=%d, %s", depth, subject.c_str());
  }
  if (s.verify_command && !run_verify_script(s, cert, depth, subject.c_str())) return fail();

  // The CRL test applies at every depth, with crl_file naming a directory or a single file
  // depending on the flag.
  if (s.crl_file) {
    const bool ok = (s.ssl_flags & SSLF_CRL_VERIFY_DIR) ? check_crl_dir(cert, s.crl_file)
                                                          : check_crl_file(cert, s.crl_file, subject.c_str());
    if (!ok) return fail();
  }

  msg(D_HANDSHAKE, "VERIFY OK: depth=%d, %s", depth, subject.c_str());
  session->verified = true;
  return true;
}

// Returns 1 to let OpenSSL go on and 0 to reject. The session is found through the SSL object's
// ex-data, so it must be attached there before the handshake starts.
int verify_callback(int preverify_ok, X509_STORE_CTX* ctx) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  KELMAR_ASSERT(ssl);
  auto* session = static_cast<verify_session*>(SSL_get_ex_data(ssl, tls_session_index()));
  KELMAR_ASSERT(session && session->settings);
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (!cert) {
    session->verified = false;
    return 0;
  }
  // Done before the verdict, so the fingerprints also cover certificates that are then rejected.
  record_chain_hash(session, cert, depth);

  // A refusal by OpenSSL is final: it is logged and counted, and none of the configured checks can
  // overturn it.
  if (!preverify_ok) {
    std::string subject;
    if (!subject_text(cert, &subject)) subject = "[unknown]";
    clean_subject_text(&subject);
    msg(D_TLS_ERRORS, "VERIFY ERROR: depth=%d, error=%s: %s", depth,
        X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)), subject.c_str());
    ERR_clear_error();
    session->verified = false;
    ++g_run_counters.auth_failures;
    return 0;
  }
  if (verify_certificate(session, cert, depth)) return 1;
  ++g_run_counters.auth_failures;
  return 0;
}

// ---- identity ----------------------------------------------------------------------------

std::uint32_t common_name_hash(const char* cn) {
  if (!cn || !*cn) return 0;
  // Over the bytes and the NUL, seed 0.
  return hash_lookup2(reinterpret_cast<const std::uint8_t*>(cn), static_cast<std::uint32_t>(std::strlen(cn) + 1), 0);
}

// Writes nothing for an undefined address and leaves out the port when it is 0. Any family other
// than IPv4 is printed as IPv6.
void export_untrusted_addr(env_set* es, const net_addr& a) {
  if (!es || !addr_defined(a)) return;
  arena ar = arena_new();
  if (a.family == AF_WIN_INET)
    env_put(es, "untrusted_ip", ipv4_print(addr_ipv4_host(a), 0, &ar));
  else
    env_put(es, "untrusted_ip6", ipv6_print(a.in6.addr, 0, &ar));
  arena_free(&ar);
  if (addr_port(a) != 0) env_put(es, "untrusted_port", std::to_string(addr_port(a)));
}

// Name and hash are kept in step by setting both here; writing common_name directly would leave a
// stale hash.
void set_session_common_name(verify_session* s, const char* cn) {
  s->common_name = cn ? cn : "";
  s->common_name_hash = common_name_hash(s->common_name.c_str());
}

// The returned pointer refers to the session's own string and is good only until that name
// changes.
const char* peer_common_name(const verify_session& active, bool null_allowed) {
  if (!active.common_name.empty()) return active.common_name.c_str();
  return null_allowed ? nullptr : "UNDEF";
}

// The first non-empty name is kept for good: once "alice" is locked, a later session named "bob"
// still gets "alice" back, and comparing the two is up to the caller. Null means that nothing is
// locked yet.
const char* lock_common_name(verify_peer_lock* p, const verify_session& active) {
  if (!active.common_name.empty() && p->locked_cn.empty()) p->locked_cn = active.common_name;
  return p->locked_cn.empty() ? nullptr : p->locked_cn.c_str();
}

// Locks a copy rather than the session's own set, so later changes to the session do not alter it.
// The lock keeps ownership of the returned set.
const cert_hash_set* lock_chain_hashes(verify_peer_lock* p, const verify_session& active) {
  if (active.cert_hashes && !p->locked_cert_hashes) p->locked_cert_hashes = chain_hashes_copy(active.cert_hashes.get());
  return p->locked_cert_hashes.get();
}

}  // namespace kelmar
