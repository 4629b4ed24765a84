// The TLS library binding on OpenSSL 3.
#include "control/ssl_openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/options.h"
#include "control/cryptoapi.h"
#include "control/external_key.h"
#include "control/pkcs11.h"
#include "control/ssl_verify.h"
#include "core/error.h"
#include "datachannel/crypto.h"
#include "datachannel/static_key.h"
#include "host/host.h"

namespace kelmar {

namespace {

constexpr msg_flags D_TLS_ERRORS = 1 | mute_category(3);
constexpr msg_flags D_HANDSHAKE = 2 | mute_category(20);
constexpr msg_flags D_TLS_DEBUG_LOW = 3 | mute_category(20);
constexpr msg_flags M_LISTING = msg_noprefix | msg_no_instance_prefix | msg_nomute;
constexpr msg_flags M_WARN_TLS = msg_warn | msg_tls;

// The deleters let unique_ptr call the matching OpenSSL free function. The three stack deleters
// use pop_free, which frees the elements along with the stack, so an element that is to survive
// must be taken out of its stack first.
struct pkcs12_deleter {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct x509_stack_deleter {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
struct x509_info_stack_deleter {
  void operator()(STACK_OF(X509_INFO)* s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
struct x509_name_stack_deleter {
  void operator()(STACK_OF(X509_NAME)* s) const { sk_X509_NAME_pop_free(s, X509_NAME_free); }
};
using pkcs12_ptr = std::unique_ptr<PKCS12, pkcs12_deleter>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_deleter>;
using x509_info_stack_ptr = std::unique_ptr<STACK_OF(X509_INFO), x509_info_stack_deleter>;
using x509_name_stack_ptr = std::unique_ptr<STACK_OF(X509_NAME), x509_name_stack_deleter>;

// The stack passes pointers to its elements, hence the double indirection. With this comparison
// sk_X509_NAME_find matches equal names rather than equal addresses.
int x509_name_cmp(const X509_NAME* const* a, const X509_NAME* const* b) { return X509_NAME_cmp(*a, *b); }

// Cleared again by tls_library_cleanup, so a later tls_library_init runs in full.
bool g_library_ready = false;
// Survives tls_library_cleanup: the index is requested once per process and reused after a new
// initialisation.
int g_session_index = -1;
// This hook and the two below are process-wide and may be null. Without a password source the
// password is empty, without a failure hook nothing is reported, and without a signer
// management_sign fails.
tls_password_fn g_password_source = nullptr;
bool g_password_asked = false;   // since the last tls_context_setup
tls_auth_failure_fn g_auth_failure = nullptr;
tls_external_sign_fn g_external_sign = nullptr;

// Both parts are needed: the file name must be the inline tag and the text must be present. A real
// path wins even if an inline text is set.
bool is_inline_file(const char* file, const char* inline_text) {
  return inline_text && file && std::strcmp(file, INLINE_FILE_TAG) == 0;
}

// A read channel over a file (opened through the host) or an inline text; null when
// the file cannot be opened.
bio_ptr open_input(const char* file, const char* inline_text, const char* mode = "r") {
  // Length -1 makes OpenSSL measure the text up to its NUL. The BIO reads the text in place, so
  // inline_text has to outlive it.
  if (is_inline_file(file, inline_text)) return bio_ptr(BIO_new_mem_buf(inline_text, -1));
  if (!file) return nullptr;
  std::FILE* f = host::get().sys->fopen(file, mode);
  if (!f) return nullptr;
  // BIO_CLOSE passes the FILE to the BIO, which closes it when freed. If no BIO could be made, the
  // FILE still belongs to this function and is closed by hand.
  bio_ptr b(BIO_new_fp(f, BIO_CLOSE));
  if (!b) std::fclose(f);
  return b;
}

// Set when the password callback handed the library a pass phrase, so that a key that
// then fails to decode was refused for its pass phrase (the decoders of the library
// report the bad decryption deep in the error queue, under a decoder error).
bool g_pass_phrase_given = false;

// Called by the PEM readers and directly by load_pkcs12. Returns the password length, 0 when there
// is no source. The asked flag is set even then, while g_pass_phrase_given needs a non-empty
// answer.
int pem_password_cb(char* buf, int size, int /*rwflag*/, void* /*u*/) {
  if (!buf || size <= 0) return 0;
  buf[0] = 0;
  g_password_asked = true;
  const int n = g_password_source ? g_password_source(buf, size) : 0;
  if (n > 0) g_pass_phrase_given = true;
  return n;
}

// Codes without a case of their own end as TLS 1.2, and so does TLS 1.3 when the library was built
// without it.
int tls_version_to_library(int code) {
  switch (code) {
    case TLS_VER_1_0: return TLS1_VERSION;
    case TLS_VER_1_1: return TLS1_1_VERSION;
#if defined(TLS1_3_VERSION) && !defined(OPENSSL_NO_TLS1_3)
    case TLS_VER_1_3: return TLS1_3_VERSION;
#endif
    default: return TLS1_2_VERSION;
  }
}

// ---- context pieces ------------------------------------------------------------------

SSL_CTX* context_new(bool server, unsigned ssl_flags) {
  // The general TLS methods negotiate a version; the range set below is what narrows the choice.
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // The code below uses ctx unchecked, so it relies on a fatal message not returning. The same
  // holds for the other fatal messages in the loaders.
  if (!ctx) msg(M_FATAL_TLS, server ? "SSL_CTX_new SSLv23_server_method" : "SSL_CTX_new SSLv23_client_method");

  // Versions: without a minimum only TLS 1.0 is spoken; an unset maximum is TLS 1.2
  // (or the minimum, when that is 1.3): TLS 1.3 only where a setting names it.
  const int min = static_cast<int>((ssl_flags >> SSLF_TLS_VERSION_MIN_SHIFT) & SSLF_TLS_VERSION_MASK);
  int max = static_cast<int>((ssl_flags >> SSLF_TLS_VERSION_MAX_SHIFT) & SSLF_TLS_VERSION_MASK);
  // With a minimum of 1.3 and no maximum, max becomes 1.3 and the range is exactly 1.3. With a
  // minimum of 1.2 and no maximum, lo and hi are both 1.2.
  if (max == TLS_VER_UNSPEC) max = min > TLS_VER_HIGHEST ? min : TLS_VER_HIGHEST;
  // A maximum beyond what this library build can speak is lowered to the library's own limit.
  if (max > TLS_VER_LIBRARY_HIGHEST) max = TLS_VER_LIBRARY_HIGHEST;
  const int lo = min == TLS_VER_UNSPEC ? TLS_VER_1_0 : min;
  const int hi = min == TLS_VER_UNSPEC ? TLS_VER_1_0 : max;
  if (!SSL_CTX_set_min_proto_version(ctx, tls_version_to_library(lo)) ||
      !SSL_CTX_set_max_proto_version(ctx, tls_version_to_library(hi)))
    msg(M_FATAL_TLS, "Cannot set the TLS version range");
  // The library refuses TLS 1.0 and 1.1 above security level 0. Lower it only for a
  // context that may speak them; one that can negotiate TLS 1.2 keeps the default.
  const bool allows_tls10 = lo <= TLS_VER_1_0 && hi >= TLS_VER_1_0;
  // Traced through: 1.0 to 1.2 and 1.1 to 1.1 both get level 0, while 1.1 to 1.2 and anything
  // starting at 1.2 keep the library's default. An inverted range without 1.0 is left alone too.
  if (allows_tls10 || (hi < TLS_VER_1_2 && lo <= hi)) SSL_CTX_set_security_level(ctx, 0);
  if (allows_tls10)
    msg(msg_warn,
        "WARNING: this configuration accepts TLS 1.0, a deprecated protocol version that needs "
        "the TLS library's lowest security level; use --tls-version-min 1.2 on both peers");

  // SSL_OP_NO_TICKET turns off the stateless tickets; a TLS 1.3 server could still send stateful
  // ones, so the ticket count is set to zero separately.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_SINGLE_DH_USE | SSL_OP_NO_TICKET);
  // Every key slot is a new TLS session: a TLS 1.3 server sends no session tickets
  // after the handshake (nothing would resume them).
  SSL_CTX_set_num_tickets(ctx, 0);
  // Without the cache a session cannot be resumed by its ID either, so each TLS object goes
  // through a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The callback serves key files that OpenSSL reads with the context's defaults. The loaders here
  // pass pem_password_cb explicitly.
  SSL_CTX_set_default_passwd_cb(ctx, pem_password_cb);

  if (ssl_flags & SSLF_CLIENT_CERT_NOT_REQUIRED) {
    msg(msg_warn,
        "WARNING: POTENTIALLY DANGEROUS OPTION --client-cert-not-required may accept clients which "
        "do not present a certificate");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    // FAIL_IF_NO_PEER_CERT matters only on a server, where it ends the handshake of a client that
    // sends no certificate. The callback is run by OpenSSL during chain verification and can
    // override its verdict.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  }
  return ctx;
}

void load_dh_params(SSL_CTX* ctx, const char* file, const char* inline_text) {
  const bool in_memory = is_inline_file(file, inline_text);
  bio_ptr in = open_input(file, inline_text);
  if (!in) {
    if (in_memory) msg(M_FATAL_TLS, "Cannot open memory BIO for inline DH parameters");
    msg(M_FATAL_TLS, "Cannot open %s for DH parameters", file);
  }
  // This reader accepts parameters of any key type, so the type test is what keeps, for instance,
  // EC parameters out of the DH slot.
  evp_pkey_ptr dh(PEM_read_bio_Parameters(in.get(), nullptr));
  if (!dh || !EVP_PKEY_is_a(dh.get(), "DH")) msg(M_FATAL_TLS, "Cannot load DH parameters from %s", file);
  const int bits = EVP_PKEY_get_bits(dh.get());
  // set0 takes ownership only when it succeeds. The smart pointer therefore lets go after the
  // check, not before.
  if (!SSL_CTX_set0_tmp_dh_pkey(ctx, dh.get())) msg(M_FATAL_TLS, "SSL_CTX_set_tmp_dh");
  (void)dh.release();   // the context owns it now
  msg(D_TLS_DEBUG_LOW, "Diffie-Hellman initialized with %d bit key", bits);
}

// Some libraries have no finite-field DHE suites at all, and a crypto policy or
// --tls-cipher may leave none: the server then speaks ECDHE and the parameters lie idle.
void note_unused_dh_params(SSL_CTX* ctx) {
  // The list is borrowed from the context. TLS 1.3 suites do not name a key exchange and so do not
  // count as DHE here. The answer is only right once the cipher list has its final value.
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
    if (SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(list, i)) == NID_kx_dhe) return;
  msg(D_TLS_DEBUG_LOW, "NOTE: the TLS library can negotiate no DHE cipher suite, the DH parameters will not be used");
}

// Only the expected reason reaches the hook, so a damaged file is not reported as a bad password.
// load_private_key passes the same constant twice when it has already established the cause
// itself.
void report_auth_failure(int reason, int wanted) {
  if (g_auth_failure && reason == wanted) g_auth_failure("Private Key", nullptr);
}

// Returns false only when the file cannot be parsed with the supplied password; other failures are
// fatal. load_ca decides where the additional certificates go: into the trust store, or into the
// chain sent to the peer.
bool load_pkcs12(SSL_CTX* ctx, const char* file, const char* inline_text, bool load_ca) {
  pkcs12_ptr p12;
  if (is_inline_file(file, inline_text)) {
    // The Base64 text comes in lines.
    std::string b64;
    // Line breaks and blanks are dropped before decoding. The cast keeps isspace defined for
    // characters above 127, which may be negative as plain char.
    for (const char* c = inline_text; *c; ++c)
      if (!std::isspace(static_cast<unsigned char>(*c))) b64 += *c;
    // Four Base64 characters yield three bytes, plus four bytes of slack: 1000 characters give a
    // buffer of 754. The memory BIO reads from this vector, so parsing has to finish inside this
    // block.
    std::vector<std::uint8_t> der(b64.size() * 3 / 4 + 4);
    const int n = base64_decode(b64.c_str(), der.data(), static_cast<int>(der.size()));
    bio_ptr in(n > 0 ? BIO_new_mem_buf(der.data(), n) : nullptr);
    if (in) p12.reset(d2i_PKCS12_bio(in.get(), nullptr));
    if (!p12) msg(M_FATAL_TLS, "Error reading inline PKCS#12 file");
  } else {
    bio_ptr in = open_input(file, nullptr, "rb");
    if (!in) msg(M_FATAL_TLS, "Error opening file %s", file);
    p12.reset(d2i_PKCS12_bio(in.get(), nullptr));
    if (!p12) msg(M_FATAL_TLS, "Error reading PKCS#12 file %s", file);
  }

  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  // An empty password is tried first, so a file without one loads with no prompt.
  if (!PKCS12_parse(p12.get(), "", &raw_key, &raw_cert, &raw_ca)) {
    // Removes the errors of the first attempt. ERR_peek_error returns the oldest entry, which must
    // come from the second attempt for the reason test below to mean anything.
    ERR_clear_error();
    char password[256];
    const int n = pem_password_cb(password, sizeof password, 0, nullptr);
    // Terminates the password at its reported length. A length outside 0 to 255 leaves an empty
    // string instead of writing past the array.
    password[n >= 0 && n < static_cast<int>(sizeof password) ? n : 0] = 0;
    raw_ca = nullptr;
    const bool ok = PKCS12_parse(p12.get(), password, &raw_key, &raw_cert, &raw_ca) != 0;
    // The password is erased before the result is looked at, so both outcomes leave no copy in
    // this array.
    OPENSSL_cleanse(password, sizeof password);
    if (!ok) {
      // The MAC of a PKCS#12 file is keyed by the password, so a MAC mismatch is the sign of a
      // wrong one.
      report_auth_failure(ERR_GET_REASON(ERR_peek_error()), PKCS12_R_MAC_VERIFY_FAILURE);
      ERR_clear_error();
      return false;
    }
  }
  evp_pkey_ptr key(raw_key);
  x509_ptr cert(raw_cert);
  x509_stack_ptr ca(raw_ca);

  // The certificate goes in before the key because OpenSSL compares a new key with the certificate
  // already loaded. The context takes references of its own. A file lacking either part ends in
  // one of these fatal messages.
  if (!SSL_CTX_use_certificate(ctx, cert.get())) msg(M_FATAL_TLS, "Cannot use certificate");
  if (!SSL_CTX_use_PrivateKey(ctx, key.get())) msg(M_FATAL_TLS, "Cannot use private key");
  if (!SSL_CTX_check_private_key(ctx)) msg(M_FATAL_TLS, "Private key does not match the certificate");

  while (ca && sk_X509_num(ca.get()) > 0) {
    // Shifting takes from the front, which keeps the order of the file, and moves ownership to
    // extra.
    x509_ptr extra(sk_X509_shift(ca.get()));
    if (load_ca) {
      // The store takes its own reference and the client CA list copies the name, so extra is
      // still freed here.
      if (!X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), extra.get()))
        msg(M_FATAL_TLS, "Cannot add certificate to certificate chain (X509_STORE_add_cert)");
      if (!SSL_CTX_add_client_CA(ctx, extra.get()))
        msg(M_FATAL_TLS, "Cannot add certificate to client CA list (SSL_CTX_add_client_CA)");
    } else {
      // Unlike the store, this call takes over the caller's reference, hence the release after
      // success. Without it the certificate would be freed twice.
      if (!SSL_CTX_add_extra_chain_cert(ctx, extra.get()))
        msg(M_FATAL_TLS, "Cannot add extra certificate to chain (SSL_CTX_add_extra_chain_cert)");
      (void)extra.release();   // the context owns it now
    }
  }
  return true;
}

// Every further certificate of the input becomes an extra chain certificate.
void add_extra_chain(SSL_CTX* ctx, BIO* in) {
  // Reading goes on until a read yields no certificate. That last read leaves an error in the
  // queue, which is cleared so that later error checks do not pick it up.
  for (;;) {
    x509_ptr extra(PEM_read_bio_X509(in, nullptr, pem_password_cb, nullptr));
    if (!extra) break;
    if (!SSL_CTX_add_extra_chain_cert(ctx, extra.get())) msg(M_FATAL_TLS, "Error adding extra certificate");
    (void)extra.release();
  }
  ERR_clear_error();   // the end of the input
}

// The first certificate is the one presented as our own and the rest form its chain, so the order
// in the file matters. A file that cannot be opened leaves cert null and ends in the fatal
// message, so add_extra_chain gets a valid BIO.
void load_cert_file(SSL_CTX* ctx, const char* file, const char* inline_text) {
  const bool in_memory = is_inline_file(file, inline_text);
  bio_ptr in = open_input(file, inline_text);
  x509_ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, pem_password_cb, nullptr) : nullptr);
  if (!cert || !SSL_CTX_use_certificate(ctx, cert.get())) {
    if (in_memory) msg(M_FATAL_TLS, "Cannot load inline certificate file");
    msg(M_FATAL_TLS, "Cannot load certificate file %s", file);
  }
  add_extra_chain(ctx, in.get());
}

// In contrast to load_cert_file, the first certificate of this file joins the chain as well.
void add_extra_certs_file(SSL_CTX* ctx, const char* file, const char* inline_text) {
  bio_ptr in = open_input(file, inline_text);
  if (!in) msg(M_FATAL_TLS, "Cannot load extra-certs file: %s", file);
  add_extra_chain(ctx, in.get());
}

// Returns false when the file cannot be opened, the key cannot be decoded or the context refuses
// it. The certificate must be loaded beforehand, since the key is compared with it.
bool load_private_key(SSL_CTX* ctx, const char* file, const char* inline_text) {
  bio_ptr in = open_input(file, inline_text);
  if (!in) return false;
  // Reset for each key, so an earlier prompt cannot make this failure look like a wrong pass
  // phrase.
  g_pass_phrase_given = false;
  evp_pkey_ptr key(PEM_read_bio_PrivateKey(in.get(), nullptr, pem_password_cb, nullptr));
  if (!key) {
    if (g_pass_phrase_given) report_auth_failure(EVP_R_BAD_DECRYPT, EVP_R_BAD_DECRYPT);
    return false;
  }
  if (!SSL_CTX_use_PrivateKey(ctx, key.get())) {
    const int reason = ERR_GET_REASON(ERR_peek_error());
    report_auth_failure(reason, EVP_R_BAD_DECRYPT);
    // OpenSSL reports this reason when the key does not fit the certificate already in the
    // context.
    if (reason == X509_R_KEY_VALUES_MISMATCH)
      msg_set_hint("Hint: this private key does not belong to the certificate given with --cert");
    msg(M_WARN_TLS, "Cannot load private key file %s", file);
    return false;
  }
  // Also fails when the context holds no certificate at all, so a key given without one is fatal.
  if (!SSL_CTX_check_private_key(ctx)) msg(M_FATAL_TLS, "Private key does not match the certificate");
  return true;
}

// --management-external-key: the management client signs; its Base64 answer must
// decode to exactly the modulus size.
int management_sign(void* /*arg*/, const std::uint8_t* in, int len, std::uint8_t* out, int out_len) {
  // Each failure gives -1: no signer, failed encoding, no answer, or an answer of the wrong
  // length.
  if (!g_external_sign) return -1;
  char* b64 = nullptr;
  if (base64_encode(in, len, &b64) < 0) return -1;
  std::string sig;
  const bool answered = g_external_sign(b64, &sig);
  std::free(b64);
  if (!answered) return -1;
  // The four spare bytes let a slightly long answer be noticed. With out_len 256 the buffer holds
  // 260, so a 258-byte signature decodes to 258 and is refused rather than cut to fit.
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(out_len) + 4);
  const int n = base64_decode(sig.c_str(), raw.data(), static_cast<int>(raw.size()));
  if (n != out_len) return -1;
  std::memcpy(out, raw.data(), static_cast<std::size_t>(n));
  return n;
}

void use_external_key(SSL_CTX* ctx, const char* cert_file, const char* cert_inline) {
  // Must come first: the certificate is fetched back from the context to build a key that matches
  // it.
  load_cert_file(ctx, cert_file, cert_inline);
  // Held by a reference of its own: the context drops its reference when the
  // certificate is set again with the key.
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert) X509_up_ref(cert);
  x509_ptr held(cert);
  EVP_PKEY* key = cert ? external_rsa_key_new(cert, "Corvane external private key RSA Method", management_sign,
                                              nullptr, nullptr)
                       : nullptr;
  const bool ok = key && external_key_use(ctx, cert, key);
  // Drops this function's reference whether or not the key was accepted; a null key is ignored.
  EVP_PKEY_free(key);
  if (!ok) msg(M_FATAL_TLS, "Cannot enable SSL external private key capability");
}

// Fills the trust store. On a server it also collects the subject names that are sent to clients
// as the acceptable CAs, and there the certificates in the file must have distinct subjects.
void load_ca(SSL_CTX* ctx, const char* ca_file, const char* ca_inline, const char* ca_path, bool server) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) msg(M_FATAL_TLS, "Cannot get certificate store (SSL_CTX_get_cert_store)");

  if (ca_file) {
    bio_ptr in = open_input(ca_file, ca_inline);
    // The input is read as a series of entries that can hold a certificate, a CRL or both. If the
    // file cannot be opened, info stays null, the loop is skipped and the zero count below is
    // fatal.
    x509_info_stack_ptr info(in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr) : nullptr);
    x509_name_stack_ptr names(server ? sk_X509_NAME_new(x509_name_cmp) : nullptr);
    int added = 0;
    int prev_names = 0;
    for (int i = 0; info && i < sk_X509_INFO_num(info.get()); ++i) {
      X509_INFO* e = sk_X509_INFO_value(info.get(), i);
      if (e->crl) X509_STORE_add_crl(store, e->crl);
      // A server needs a name from each entry, so one that holds only a CRL is fatal. A client
      // takes the CRL and moves on.
      if (server && !e->x509) msg(M_FATAL_TLS, "X509 name was missing in TLS mode");
      if (!e->x509) continue;
      X509_STORE_add_cert(store, e->x509);
      ++added;
      if (!server) continue;
      X509_NAME* subject = X509_get_subject_name(e->x509);
      // A subject already listed is not added again, so the name count then stays behind the
      // certificate count. Three certificates of which two share a subject give added 3 and two
      // names: a warning for that entry, then the fatal message after the loop.
      if (subject && sk_X509_NAME_find(names.get(), subject) < 0) {
        // The list owns its names, so it gets a copy; the original goes away with info. A copy
        // that could not be pushed is freed at once.
        X509_NAME* copy = X509_NAME_dup(subject);
        if (copy && !sk_X509_NAME_push(names.get(), copy)) X509_NAME_free(copy);
      }
      const int n = sk_X509_NAME_num(names.get());
      if (n != prev_names + 1)
        msg(M_WARN_TLS, "Cannot load CA certificate file %s (entry %d did not validate)", ca_file, added);
      prev_names = n;
    }
    ERR_clear_error();
    // Counted before the list is handed over, because names is empty after the release. The
    // context owns the list from then on.
    const int name_count = server ? sk_X509_NAME_num(names.get()) : 0;
    if (server) SSL_CTX_set_client_CA_list(ctx, names.release());
    if (added == 0) msg(M_FATAL_TLS, "Cannot load CA certificate file %s (no entries were read)", ca_file);
    if (server && name_count != added)
      msg(M_FATAL_TLS, "Cannot load CA certificate file %s (only %d of %d entries were valid X509 names)",
          ca_file, name_count, added);
  }

  if (ca_path) {
    // The lookup belongs to the store and is not freed here. It finds certificates and CRLs by
    // hashed file name when a chain is verified.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup && X509_LOOKUP_add_dir(lookup, ca_path, X509_FILETYPE_PEM))
      msg(msg_warn, "WARNING: experimental option --capath %s", ca_path);
    else
      msg(M_FATAL_TLS, "Cannot add lookup at --capath %s", ca_path);
    // With a CA directory, revocation is checked for the whole chain. A missing CRL then makes
    // verification fail, so the directory or the CA file has to supply one for each issuer.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
}

// Affects TLS 1.2 and below; TLS 1.3 suites have their own setting. OpenSSL skips names it does
// not know and fails only if no suite is left.
void restrict_ciphers(SSL_CTX* ctx, const char* list) {
  std::string translated;
  if (!tls_cipher_list_translate(list, &translated))
    msg(msg_fatal, "Failed to set restricted TLS cipher list, too long (>%d).", TLS_CIPHER_LIST_MAX);
  if (!SSL_CTX_set_cipher_list(ctx, translated.c_str()))
    msg(M_FATAL_TLS, "Failed to set restricted TLS cipher list: %s", translated.c_str());
}

// Returns 1 when everything was written, 0 when there was nothing to write or the BIO wants a
// retry, and -1 on error. Retry is normal for plaintext while the handshake is still running.
int bio_write_all(BIO* bio, const std::uint8_t* data, int len, const char* desc) {
  KELMAR_ASSERT(len >= 0);
  if (len == 0) return 0;
  const int i = BIO_write(bio, data, len);
  if (i < 0) {
    if (BIO_should_retry(bio)) return 0;
    msg(D_TLS_ERRORS | msg_tls, "TLS ERROR: BIO write %s error", desc);
    ERR_clear_error();
    return -1;
  }
  // A short write counts as an error, since the result cannot tell the caller where to resume: 60
  // of 100 bytes gives -1.
  if (i != len) {
    msg(D_TLS_ERRORS, "TLS ERROR: BIO write %s incomplete %d/%d", desc, i, len);
    ERR_clear_error();
    return -1;
  }
  return 1;
}

// Returns 1 when data arrived, 0 when there is none yet, and -1 on error. A buffer that still
// holds data is not appended to but gives 0, so the caller has to empty it first.
int bio_read_into(BIO* bio, buffer* buf, int maxlen, const char* desc) {
  if (buf_len(*buf) > 0) return 0;
  KELMAR_ASSERT(buf_valid(*buf));
  int len = buf_forward_capacity(*buf);
  // The smaller limit wins: with room for 2048 bytes and maxlen 100, at most 100 are read and the
  // rest waits in the BIO for the next call.
  if (maxlen < len) len = maxlen;
  if (len <= 0) return 0;
  const int i = BIO_read(bio, buf_bend(*buf), len);
  if (i < 0) {
    // An empty memory BIO also reports a retry, so having no output is not an error.
    if (BIO_should_retry(bio)) return 0;
    msg(D_TLS_ERRORS | msg_tls, "TLS_ERROR: BIO read %s error", desc);
    buf->len = 0;
    ERR_clear_error();
    return -1;
  }
  if (i == 0) return 0;
  buf->len = i;
  return 1;
}

}  // namespace

// ---- versions and library --------------------------------------------------------------

int parse_tls_version(const char* ver, const char* extra) {
  // A version is accepted only if this build reaches it. 1.3 is measured against the library's
  // limit, the older ones against TLS_VER_HIGHEST.
  if (ver) {
    if (std::strcmp(ver, "1.0") == 0 && TLS_VER_HIGHEST >= TLS_VER_1_0) return TLS_VER_1_0;
    if (std::strcmp(ver, "1.1") == 0 && TLS_VER_HIGHEST >= TLS_VER_1_1) return TLS_VER_1_1;
    if (std::strcmp(ver, "1.2") == 0 && TLS_VER_HIGHEST >= TLS_VER_1_2) return TLS_VER_1_2;
    if (std::strcmp(ver, "1.3") == 0 && TLS_VER_LIBRARY_HIGHEST >= TLS_VER_1_3) return TLS_VER_1_3;
  }
  // Reached with a missing, unknown or unsupported version. "1.3" on a library without it gives
  // TLS_VER_HIGHEST with "or-highest" and TLS_VER_BAD without.
  if (extra && std::strcmp(extra, "or-highest") == 0) return TLS_VER_HIGHEST;
  return TLS_VER_BAD;
}

// May be called repeatedly; calls after the first return at once until a cleanup.
void tls_library_init() {
  if (g_library_ready) return;
  crypto_lib_init();   // the "default" and "legacy" providers
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (g_session_index < 0)
    g_session_index = SSL_get_ex_new_index(0, const_cast<char*>("struct session *"), nullptr, nullptr, nullptr);
  KELMAR_ASSERT(g_session_index >= 0);
  g_library_ready = true;
}

void tls_library_cleanup() {
  if (!g_library_ready) return;
  crypto_engine_cleanup();
  prng_uninit();
  crypto_lib_uninit();
  ERR_clear_error();
  g_library_ready = false;
}

// Initialises the library on demand, so the index is valid even if nobody did so before. The
// session pointer stored by tls_object_new can be read back only with this index.
int tls_session_index() {
  tls_library_init();
  return g_session_index;
}

// The password source and failure hook are used while tls_context_setup loads credentials, so they
// must be set before it. The signer is needed later too, whenever a handshake asks for a
// signature.
void tls_set_password_source(tls_password_fn fn) { g_password_source = fn; }
void tls_set_auth_failure_hook(tls_auth_failure_fn fn) { g_auth_failure = fn; }
void tls_set_external_sign(tls_external_sign_fn fn) { g_external_sign = fn; }

// ---- context ---------------------------------------------------------------------------

bool tls_context_asked_password() { return g_password_asked; }

// Builds the context in a local pointer and moves it to out as the last step. The old context is
// dropped at the start, so a false result leaves out empty. False means the credentials could not
// be loaded; other failures are fatal.
bool tls_context_setup(tls_context* out, const option_set& o) {
  tls_library_init();
  // Ties tls_context_asked_password to this setup, so the caller can tell whether a failed one
  // involved a password.
  g_password_asked = false;
  ERR_clear_error();
  out->ctx.reset();

  ssl_ctx_ptr ctx(context_new(o.tls_server, o.ssl_flags));
  if (o.tls_server) load_dh_params(ctx.get(), o.dh_file, o.dh_file_inline);

  // The first source configured wins: PKCS#12, PKCS#11, the system store, an external key, then
  // plain files. With none of them this stays true, so a context without a certificate is allowed.
  bool credentials = true;
  if (o.pkcs12_file) {
    // Certificates bundled in the file become trusted CAs only when no CA file is given; otherwise
    // they extend our own chain.
    credentials = load_pkcs12(ctx.get(), o.pkcs12_file, o.pkcs12_file_inline, !o.ca_file);
  } else if (o.pkcs11_providers[0]) {
    credentials = pkcs11_use_certificate(ctx.get(), o.pkcs11_id_management, o.pkcs11_id);
    if (!credentials)
      msg(msg_warn, "Cannot load certificate \"%s\" using PKCS#11 interface", o.pkcs11_id ? o.pkcs11_id : "");
  } else if (o.cryptoapi_cert) {
    if (!store_use_certificate(ctx.get(), o.cryptoapi_cert))
      msg(M_FATAL_TLS, "Cannot load certificate \"%s\" from Microsoft Certificate Store", o.cryptoapi_cert);
  } else if ((o.management_flags & MF_EXTERNAL_KEY) && o.cert_file) {
    use_external_key(ctx.get(), o.cert_file, o.cert_file_inline);
  } else {
    if (o.cert_file) load_cert_file(ctx.get(), o.cert_file, o.cert_file_inline);
    if (o.priv_key_file) credentials = load_private_key(ctx.get(), o.priv_key_file, o.priv_key_file_inline);
  }
  if (!credentials) {
    ERR_clear_error();
    return false;
  }

  if (o.ca_file || o.ca_path) load_ca(ctx.get(), o.ca_file, o.ca_file_inline, o.ca_path, o.tls_server);
  if (o.extra_certs_file) add_extra_certs_file(ctx.get(), o.extra_certs_file, o.extra_certs_file_inline);
  if (o.cipher_list) restrict_ciphers(ctx.get(), o.cipher_list);
  if (o.tls_ciphersuites && !SSL_CTX_set_ciphersuites(ctx.get(), o.tls_ciphersuites))
    msg(M_FATAL_TLS, "Failed to set restricted TLS 1.3 cipher suites (%s)", o.tls_ciphersuites);
  // Has to follow restrict_ciphers, which may have removed the last DHE suite.
  if (o.tls_server) note_unused_dh_params(ctx.get());
  ERR_clear_error();
  out->ctx = std::move(ctx);
  return true;
}

// ---- TLS object ----------------------------------------------------------------------

tls_object_ptr tls_object_new(const tls_context& ctx, bool server, verify_session* session) {
  KELMAR_ASSERT(tls_context_ready(ctx));
  auto t = std::make_unique<tls_object>();
  t->ssl.reset(SSL_new(ctx.ctx.get()));
  if (!t->ssl) msg(M_FATAL_TLS, "SSL_new failed");
  // Only the pointer is stored, so the session must stay at its address as long as the TLS object
  // lives.
  SSL_set_ex_data(t->ssl.get(), tls_session_index(), session);

  // A filter over the connection: writing plaintext here encrypts it, and reading returns
  // decrypted data.
  t->ssl_bio.reset(BIO_new(BIO_f_ssl()));
  if (!t->ssl_bio) msg(M_FATAL_TLS, "Error creating %s BIO", "ssl_bio");
  bio_ptr ct_in(BIO_new(BIO_s_mem()));
  if (!ct_in) msg(M_FATAL_TLS, "Error creating %s BIO", "ct_in");
  bio_ptr ct_out(BIO_new(BIO_s_mem()));
  if (!ct_out) msg(M_FATAL_TLS, "Error creating %s BIO", "ct_out");

  // The role must be set because no explicit handshake call follows; the reads and writes through
  // ssl_bio drive the handshake.
  if (server)
    SSL_set_accept_state(t->ssl.get());
  else
    SSL_set_connect_state(t->ssl.get());
  // Until here the smart pointers would free the BIOs. The raw pointers kept in the object are
  // borrowed and valid only as long as ssl.
  t->ct_in = ct_in.release();
  t->ct_out = ct_out.release();
  // The connection reads the peer's ciphertext from ct_in and leaves its own in ct_out, so TLS
  // never touches a socket.
  SSL_set_bio(t->ssl.get(), t->ct_in, t->ct_out);   // the connection owns both
  // BIO_NOCLOSE keeps ssl_bio from freeing the connection, which t->ssl already owns.
  BIO_set_ssl(t->ssl_bio.get(), t->ssl.get(), BIO_NOCLOSE);
  return t;
}

// On success the buffer is wiped, as it may hold key material. On 0 or -1 it stays as it was, so
// the same bytes can be offered again.
int tls_write_plaintext(tls_object* t, buffer* buf) {
  const int r = bio_write_all(t->ssl_bio.get(), buf_bptr(*buf), buf_len(*buf), "tls_write_plaintext");
  if (r == 1) {
    buf_wipe(buf);
    buf->len = 0;
  }
  return r;
}

// For data the caller keeps: nothing is wiped, and after a 0 the caller must offer it again.
int tls_write_plaintext_const(tls_object* t, const std::uint8_t* data, int len) {
  return bio_write_all(t->ssl_bio.get(), data, len, "tls_write_plaintext_const");
}

// This only queues the bytes in memory. TLS processes them at the next plaintext read or write.
int tls_write_ciphertext(tls_object* t, buffer* buf) {
  const int r = bio_write_all(t->ct_in, buf_bptr(*buf), buf_len(*buf), "tls_write_ciphertext");
  if (r == 1) {
    buf_wipe(buf);
    buf->len = 0;
  }
  return r;
}

// maxlen lets the caller take the TLS stream in pieces that fit one control packet; the rest stays
// queued.
int tls_read_ciphertext(tls_object* t, buffer* buf, int maxlen) {
  return bio_read_into(t->ct_out, buf, maxlen, "tls_read_ciphertext");
}

// Reading also advances the handshake: it consumes ct_in and may put new records into ct_out, so
// ciphertext should be collected afterwards even when this returns 0.
int tls_read_plaintext(tls_object* t, buffer* buf, int maxlen) {
  return bio_read_into(t->ssl_bio.get(), buf, maxlen, "tls_read_plaintext");
}

std::string connection_details_text(const tls_object* t, const char* prefix) {
  SSL* ssl = t->ssl.get();
  // Null before a cipher has been agreed, in which case "(NONE)" is printed for its version and
  // name.
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  std::string s = std::string(prefix ? prefix : "") + " " + SSL_get_version(ssl) + ", cipher " +
                  (c ? SSL_CIPHER_get_version(c) : "(NONE)") + " " + (c ? SSL_CIPHER_get_name(c) : "(NONE)");
  // The certificate and its key are borrowed and not freed. Key types other than RSA and DSA, such
  // as EC, add nothing to the text.
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    char tail[64] = "";
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
      std::snprintf(tail, sizeof tail, ", %d bit RSA", EVP_PKEY_get_bits(key));
    else if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA)
      std::snprintf(tail, sizeof tail, ", %d bit DSA", EVP_PKEY_get_bits(key));
    s += tail;
  }
  ERR_clear_error();
  return s;
}

void print_connection_details(const tls_object* t, const char* prefix) {
  // Avoids building the text when the message would not be shown.
  if (!msg_test(D_HANDSHAKE)) return;
  msg(D_HANDSHAKE, "%s%s", connection_details_text(t, prefix).c_str(), "");
}

// ---- cipher suites ---------------------------------------------------------------------

const tls_cipher_name* tls_cipher_name_find(const char* token, std::size_t len) {
  // The token need not end in NUL, since it is usually a slice of a longer list. Lengths are
  // compared first, which keeps memcmp inside both strings.
  const tls_cipher_name* rows = tls_cipher_names();
  for (int i = 0; i < TLS_CIPHER_NAME_COUNT; ++i) {
    const tls_cipher_name& r = rows[i];
    if ((std::strlen(r.openssl_name) == len && std::memcmp(r.openssl_name, token, len) == 0) ||
        (std::strlen(r.iana_name) == len && std::memcmp(r.iana_name, token, len) == 0))
      return &r;
  }
  return nullptr;
}

// Rewrites each element of a colon-separated list to its OpenSSL name. Elements missing from the
// table, such as "HIGH" or "!aNULL", pass unchanged with a warning. A null list acts as an empty
// one.
bool tls_cipher_list_translate(const char* list, std::string* out) {
  out->clear();
  const char* p = list ? list : "";
  for (;;) {
    const char* end = std::strchr(p, ':');
    const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    const tls_cipher_name* row = tls_cipher_name_find(p, len);
    std::string piece;
    if (!row) {
      // The printed part is limited to 256 characters; the element itself is copied in full.
      msg(msg_warn, "No valid translation found for TLS cipher '%.*s'", static_cast<int>(len < 256 ? len : 256), p);
      piece.assign(p, len);
    } else {
      if (std::strlen(row->openssl_name) == len && std::memcmp(row->openssl_name, p, len) == 0)
        msg(msg_warn, "Deprecated TLS cipher name '%s', please use IANA name '%s'", row->openssl_name,
            row->iana_name);
      piece = row->openssl_name;
    }
    // Counts the separator before appending: 10 characters so far plus a 5-character name need 16.
    // When the limit is passed, the result is false and out keeps the part already translated.
    const std::size_t need = out->size() + (out->empty() ? 0 : 1) + piece.size();
    if (need > static_cast<std::size_t>(TLS_CIPHER_LIST_MAX)) return false;
    if (!out->empty()) *out += ':';
    *out += piece;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

void list_tls_ciphers(const char* cipher_list) {
  tls_library_init();
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) msg(M_FATAL_TLS, "Cannot create SSL_CTX object");
  // Keeps the TLS 1.3 suites out of the list, as they are chosen by a separate setting.
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (cipher_list) restrict_ciphers(ctx.get(), cipher_list);
  ssl_ptr ssl(SSL_new(ctx.get()));
  if (!ssl) msg(M_FATAL_TLS, "Cannot create SSL object");

  msg(M_LISTING, "Available TLS Ciphers,\nlisted in order of preference:\n");
  // Unlike the context's raw list, this one leaves out suites that the version range or security
  // level rules out. The caller owns the stack but not the ciphers in it, so only the stack is
  // freed.
  STACK_OF(SSL_CIPHER)* suites = SSL_get1_supported_ciphers(ssl.get());
  for (int i = 0; suites && i < sk_SSL_CIPHER_num(suites); ++i) {
    const char* name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, i));
    const tls_cipher_name* row = tls_cipher_name_find(name, std::strlen(name));
    if (row)
      msg(M_LISTING, "%s", row->iana_name);
    else
      msg(M_LISTING, "%s (No IANA name known to Corvane, use OpenSSL name.)", name);
  }
  sk_SSL_CIPHER_free(suites);
  msg(M_LISTING, "%s", "");
  ERR_clear_error();
}

}  // namespace kelmar
