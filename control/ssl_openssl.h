// The TLS library binding: the one TLS context of an instance built from the options
// (role, versions, credentials, CAs, CRLs, DH parameters, cipher suites), one TLS object
// per key slot that exchanges ciphertext through memory channels, the five byte movers
// the session layer calls, the cipher-suite name table, the connection print line, the
// --show-tls listing and the version parser.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/buffer.h"

namespace kelmar {

struct option_set;
struct verify_session;

// ---- owned library objects ----------------------------------------------------------

struct ssl_ctx_deleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct ssl_deleter {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct bio_deleter {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct x509_deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct x509_crl_deleter {
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
struct evp_pkey_deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_store_deleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct x509_store_ctx_deleter {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;
using bio_ptr = std::unique_ptr<BIO, bio_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using x509_crl_ptr = std::unique_ptr<X509_CRL, x509_crl_deleter>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, evp_pkey_deleter>;
using x509_store_ptr = std::unique_ptr<X509_STORE, x509_store_deleter>;
using x509_store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, x509_store_ctx_deleter>;

// ---- versions ---------------------------------------------------------------------------

// Version codes kept in ssl_flags (minimum at SSLF_TLS_VERSION_MIN_SHIFT, maximum at
// SSLF_TLS_VERSION_MAX_SHIFT, 0 = not set).
inline constexpr int TLS_VER_BAD = -1;
inline constexpr int TLS_VER_UNSPEC = 0;
inline constexpr int TLS_VER_1_0 = 1;
inline constexpr int TLS_VER_1_1 = 2;
inline constexpr int TLS_VER_1_2 = 3;
inline constexpr int TLS_VER_1_3 = 4;   // only when asked for by name
// "or-highest" and an unset maximum: TLS 1.3 is never chosen without being named.
inline constexpr int TLS_VER_HIGHEST = TLS_VER_1_2;
#if defined(TLS1_3_VERSION) && !defined(OPENSSL_NO_TLS1_3)
inline constexpr int TLS_VER_LIBRARY_HIGHEST = TLS_VER_1_3;
#else
inline constexpr int TLS_VER_LIBRARY_HIGHEST = TLS_VER_1_2;
#endif

// "1.0", "1.1", "1.2" → 1..3, "1.3" → 4 when the library has it; anything else is
// TLS_VER_HIGHEST when extra is "or-highest", else TLS_VER_BAD.
int parse_tls_version(const char* ver, const char* extra);

// ---- library ----------------------------------------------------------------------------

// Once per process: providers ("default" and "legacy"), error texts and the
// application-data index under which each TLS object keeps its session.
void tls_library_init();
void tls_library_cleanup();
// The application-data index ("struct session *").
int tls_session_index();

// Where the library gets the password of an encrypted key or PKCS#12 file ("Private
// Key" credentials): copies at most size-1 bytes and a NUL into buf, returns the
// length. Without a source, encrypted files cannot be opened.
using tls_password_fn = int (*)(char* buf, int size);
void tls_set_password_source(tls_password_fn fn);
// Called when a key or PKCS#12 password was refused and the management interface is
// active (type "Private Key").
using tls_auth_failure_fn = void (*)(const char* type, const char* reason);
void tls_set_auth_failure_hook(tls_auth_failure_fn fn);
// --management-external-key: asks the management client to sign the Base64 input and
// gives back its Base64 answer; false when none came (the handshake fails).
using tls_external_sign_fn = bool (*)(const char* b64_input, std::string* b64_signature);
void tls_set_external_sign(tls_external_sign_fn fn);

// ---- context ----------------------------------------------------------------------------

struct tls_context {
  ssl_ctx_ptr ctx;
};

// Builds the instance's context. Configuration and library errors are fatal; a
// certificate or key that cannot be loaded leaves the context empty (false).
bool tls_context_setup(tls_context* out, const option_set& o);
// Whether the last tls_context_setup asked for a password (its key or PKCS#12 file is
// encrypted).
bool tls_context_asked_password();
inline bool tls_context_ready(const tls_context& c) { return c.ctx != nullptr; }
inline void tls_context_free(tls_context* c) { c->ctx.reset(); }

// ---- TLS object ---------------------------------------------------------------------

// One connection and its channels: ct_in (ciphertext from the peer), ct_out
// (ciphertext for the peer), both owned by the connection, and ssl_bio, the TLS filter
// for plaintext, which does not own the connection. Members are released in reverse
// order: the filter first, then the connection with its memory channels.
struct tls_object {
  ssl_ptr ssl;
  BIO* ct_in = nullptr;
  BIO* ct_out = nullptr;
  bio_ptr ssl_bio;
};
using tls_object_ptr = std::unique_ptr<tls_object>;

// Library failures are fatal. session is what the verification callback finds.
tls_object_ptr tls_object_new(const tls_context& ctx, bool server, verify_session* session);
inline void tls_object_free(tls_object_ptr* t) { t->reset(); }

// The byte movers: 1 moved, 0 nothing to do or try later, -1 error (logged, error
// queue cleared). Writers take the whole buffer or nothing; on 1 the buffer is wiped
// and emptied. Readers fill an empty buffer with at most maxlen bytes.
int tls_write_plaintext(tls_object* t, buffer* buf);
int tls_write_plaintext_const(tls_object* t, const std::uint8_t* data, int len);
int tls_write_ciphertext(tls_object* t, buffer* buf);
int tls_read_ciphertext(tls_object* t, buffer* buf, int maxlen);
int tls_read_plaintext(tls_object* t, buffer* buf, int maxlen);

// "<prefix> <version>, cipher <version> <name>[, N bit RSA|DSA]" at verbosity 2.
void print_connection_details(const tls_object* t, const char* prefix);
// The same text (for tests and the management interface).
std::string connection_details_text(const tls_object* t, const char* prefix);

// ---- cipher suites ------------------------------------------------------------------

struct tls_cipher_name {
  const char* openssl_name;
  const char* iana_name;
};
inline constexpr int TLS_CIPHER_NAME_COUNT = 132;
// The whole table, in search order.
const tls_cipher_name* tls_cipher_names();
// The first row whose library or IANA-style name equals the len bytes of token.
const tls_cipher_name* tls_cipher_name_find(const char* token, std::size_t len);
inline constexpr int TLS_CIPHER_LIST_MAX = 4095;
// Translates a ":"-separated list to library names, with the warnings for deprecated
// and unknown names. False (fatal at set-up) when the result passes 4095 characters.
bool tls_cipher_list_translate(const char* list, std::string* out);
// --show-tls: the suites of a scratch connection in preference order.
void list_tls_ciphers(const char* cipher_list);

}  // namespace kelmar
