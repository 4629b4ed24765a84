// PKCS#11 tokens through pkcs11-helper.
#include "control/pkcs11.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <sys/time.h>

#include <pkcs11-helper-1.0/pkcs11h-certificate.h>
#include <pkcs11-helper-1.0/pkcs11h-core.h>
#include <pkcs11-helper-1.0/pkcs11h-engines.h>
#include <pkcs11-helper-1.0/pkcs11h-openssl.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/ssl_openssl.h"
#include "control/ssl_verify.h"
#include "core/buffer.h"
#include "core/credentials.h"
#include "core/error.h"
#include "host/host.h"

namespace kelmar {

namespace {

constexpr msg_flags D_PKCS11_DEBUG = 9 | mute_category(70);
constexpr msg_flags D_PKCS11_DEBUG_LOW = 7 | mute_category(70);
constexpr msg_flags M_LISTING = msg_noprefix | msg_no_instance_prefix | msg_nomute;
constexpr unsigned CRED_NEED_STR = 0x20;   // the management's text-answer query

// True from a successful pkcs11h_initialize until pkcs11_shutdown. Logout, shutdown, certificate
// use and the ID queries test it first, so calling them without the library has no effect.
bool g_ready = false;
bool g_listing = false;   // --show-pkcs11-ids: the PIN comes from the console

// A unique_ptr skips its deleter when it holds null. The code below can therefore wrap a raw
// output pointer before it looks at the return code, and each early return still frees whatever
// was handed out.
struct id_list_deleter {
  void operator()(pkcs11h_certificate_id_list_s* l) const { pkcs11h_certificate_freeCertificateIdList(l); }
};
using id_list_ptr = std::unique_ptr<pkcs11h_certificate_id_list_s, id_list_deleter>;
struct cert_id_deleter {
  void operator()(pkcs11h_certificate_id_s* p) const { pkcs11h_certificate_freeCertificateId(p); }
};
using cert_id_ptr = std::unique_ptr<pkcs11h_certificate_id_s, cert_id_deleter>;
struct cert_deleter {
  void operator()(pkcs11h_certificate_s* p) const { pkcs11h_certificate_freeCertificate(p); }
};
using cert_ptr = std::unique_ptr<pkcs11h_certificate_s, cert_deleter>;
// Drops this code's own hold on the session. A key obtained from the session keeps it alive, so
// pkcs11_use_certificate can let its session_ptr go at the end.
struct session_deleter {
  void operator()(pkcs11h_openssl_session_s* p) const { pkcs11h_openssl_freeSession(p); }
};
using session_ptr = std::unique_ptr<pkcs11h_openssl_session_s, session_deleter>;

const char* rv_text(CK_RV rv) { return pkcs11h_getMessage(rv); }
// CK_RV is an unsigned type. The cast makes the argument match the %ld in the messages, which a
// variadic call would not convert by itself.
long rv_num(CK_RV rv) { return static_cast<long>(rv); }

// ---- the library's view of the process -------------------------------------------------

time_t sys_time() {
  std::int64_t s = 0;
  std::int32_t us = 0;
  host::get().sys->now(&s, &us);
  return static_cast<time_t>(s);
}

// Microseconds are rounded up to whole milliseconds, so a short wait does not become no wait: 1
// gives 1 ms, 1500 gives 2 ms, 0 stays 0.
void sys_usleep(unsigned long usec) { host::get().sys->sleep_ms(static_cast<host::u32>((usec + 999) / 1000)); }

int sys_gettimeofday(struct timeval* tv) {
  std::int64_t s = 0;
  std::int32_t us = 0;
  host::get().sys->now(&s, &us);
  tv->tv_sec = static_cast<time_t>(s);
  tv->tv_usec = us;
  return 0;
}

// The initializer is positional, so the order must match the library's structure: allocate, free,
// time, sleep, time of day. Both clock callbacks read the host's clock, which keeps the library's
// idea of time equal to the program's.
const pkcs11h_engine_system_t kSystem = {std::malloc, std::free, sys_time, sys_usleep, sys_gettimeofday};

// The default branch takes the library's error level as well as unknown values, so an error logged
// by the library is reported as fatal here, not as a warning.
msg_flags log_level(unsigned flags) {
  switch (flags) {
    case PKCS11H_LOG_DEBUG2: return D_PKCS11_DEBUG;
    case PKCS11H_LOG_DEBUG1: return D_PKCS11_DEBUG_LOW;
    case PKCS11H_LOG_INFO: return M_INFO;
    case PKCS11H_LOG_WARN: return msg_warn;
    default: return msg_fatal;
  }
}

// The level is tested before formatting. This matters because library_log_level lets the library
// emit everything as soon as the debug level is above 0, and the finer choice is made here.
void log_hook(void*, const unsigned flags, const char* const format, va_list args) {
  const msg_flags level = log_level(flags);
  if (!msg_test(level)) return;
  msg_va(level, format, args);
}

int library_log_level() { return get_debug_level() == 0 ? PKCS11H_LOG_ERROR : PKCS11H_LOG_DEBUG2; }

// ---- prompts -------------------------------------------------------------------------------

PKCS11H_BOOL token_prompt_hook(void*, void*, const pkcs11h_token_id_t token, const unsigned) {
  // The credentials record serves as a question and answer form: username carries the text shown
  // to the user, and the reply comes back in password. Anything but the exact reply "ok" counts as
  // a refusal.
  credentials c;
  std::snprintf(c.username, sizeof c.username, "Please insert %s token", token->label);
  const bool ok = get_credentials(&c, nullptr, "token-insertion-request", CRED_MANAGEMENT | CRED_NEED_OK | CRED_NOFATAL,
                                  nullptr) &&
                  std::strcmp(c.password, "ok") == 0;
  // The comparison above has to be finished before this call, because it clears the reply.
  purge_credentials(&c, true);
  return ok ? TRUE : FALSE;
}

// --show-pkcs11-ids: the console, "cancel" gives up on the token.
bool console_pin(const pkcs11h_token_id_t token, char* pin, size_t pin_max) {
  const std::string prompt = std::string("Please enter '") + token->display + "' token PIN or 'cancel': ";
  // The buffer is as large as the caller's PIN field, but at least one byte, so data() is valid
  // and the prompt has room for a terminator.
  std::vector<char> field(pin_max > 0 ? pin_max : 1);
  if (!console_prompt(prompt.c_str(), false, field.data(), static_cast<int>(field.size())))
    msg(msg_fatal, "Cannot read password from stdin");
  const bool ok = std::strcmp(field.data(), "cancel") != 0;
  // On "cancel" the caller's pin stays as it was, which pin_prompt_hook has already set to an
  // empty string.
  if (ok) strncpynt(pin, field.data(), pin_max);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed, which would leave the PIN behind.
  OPENSSL_cleanse(field.data(), field.size());
  return ok;
}

PKCS11H_BOOL pin_prompt_hook(void*, void*, const pkcs11h_token_id_t token, const unsigned retry, char* const pin,
                             const size_t pin_max) {
  // Without room for even a terminator the next line would write outside the caller's buffer.
  if (pin_max == 0) return FALSE;
  pin[0] = 0;
  // The listing mode has no management client to ask, so it branches off before any credentials
  // query. pkcs11_list_ids sets the flag before it starts the library.
  if (g_listing) return console_pin(token, pin, pin_max) ? TRUE : FALSE;
  if (retry > 0) msg(msg_warn, "PKCS#11: the PIN of the '%s' token was refused, asking again", token->label);
  credentials c;
  c.nocache = true;
  char prefix[256];
  std::snprintf(prefix, sizeof prefix, "%s token", token->label);
  const bool got = get_credentials(&c, nullptr, prefix, CRED_MANAGEMENT | CRED_PASSWORD_ONLY | CRED_NOFATAL, nullptr);
  // The PIN is copied out before the record is purged. The purge also runs when the query failed,
  // so a partly filled record does not linger.
  if (got) strncpynt(pin, c.password, pin_max);
  purge_credentials(&c, true);
  // An empty answer is reported as no PIN, so the library does not try a login with it.
  return got && pin[0] ? TRUE : FALSE;
}

// ---- certificates ---------------------------------------------------------------------------

// what: "" or "id " (the message names the certificate or its id).
bool serialize_id(pkcs11h_certificate_id_t id, std::string* out, const char* what, msg_flags on_error) {
  // Two calls are needed: with a null buffer the library reports the size in max, then it fills a
  // buffer of that size. If the first call fails, the second is skipped and its code is the one
  // reported.
  size_t max = 0;
  CK_RV rv = pkcs11h_certificate_serializeCertificateId(nullptr, &max, id);
  std::vector<char> text(max + 1);
  if (rv == CKR_OK) rv = pkcs11h_certificate_serializeCertificateId(text.data(), &max, id);
  if (rv != CKR_OK) {
    msg(on_error, "PKCS#11: Cannot serialize certificate %s%ld-'%s'", what, rv_num(rv), rv_text(rv));
    return false;
  }
  // Terminates the text whatever the second call left in max. With a reported size of 40 the
  // vector has 41 bytes, so index 40 is still valid; a larger max is pulled back to the last byte.
  text[max < text.size() ? max : text.size() - 1] = 0;
  *out = text.data();
  return true;
}

// All end certificates of the providers' tokens, or null.
id_list_ptr enum_certificates(unsigned prompt_mask, msg_flags on_error, const char* what) {
  // PKCS11H_ENUM_METHOD_CACHE_EXIST lets the library answer from certificates it already knows.
  // The fourth argument is null because the issuer list is not wanted. A null result simply ends
  // the callers' loops, so after a warning pkcs11_id_count returns 0. The caller picks through
  // on_error whether a failure is fatal.
  pkcs11h_certificate_id_list_t certs = nullptr;
  const CK_RV rv = pkcs11h_certificate_enumCertificateIds(PKCS11H_ENUM_METHOD_CACHE_EXIST, nullptr, prompt_mask,
                                                          nullptr, &certs);
  if (rv != CKR_OK) {
    msg(on_error, "PKCS#11: Cannot %s %ld-'%s'", what, rv_num(rv), rv_text(rv));
    return nullptr;
  }
  return id_list_ptr(certs);
}


// Both start-up paths call this right after pkcs11h_initialize, so that failures in the later
// set-up steps are already logged through log_hook.
void set_common_hooks(const char* hooks_failure) {
  CK_RV rv;
  if ((rv = pkcs11h_setLogHook(log_hook, nullptr)) != CKR_OK)
    msg(msg_fatal, "%s %ld-'%s'", hooks_failure, rv_num(rv), rv_text(rv));
  pkcs11h_setLogLevel(library_log_level());
}

}  // namespace

// One pass counts the fields and checks the escapes, then a second checks the last field. For
// "A/B/C/D/0a1b" the four slashes give fields = 5 and last = 8, leaving 4 hex digits, which is
// accepted. "A/B/C/D/0a1" fails on its odd length. The token fields may be empty; the last one may
// not.
bool pkcs11_id_well_formed(const std::string& id) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  int fields = 1;
  std::size_t last = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The id is later passed on as a C string. An embedded NUL would end it there, and the library
    // would read a different text from the one checked.
    if (id[i] == '\0') return false;
    if (id[i] == '/') {
      ++fields;
      last = i + 1;
    } else if (id[i] == '\\') {
      // The escape needs three more characters, so i + 3 must be a valid index. Skipping them
      // keeps the scan aligned on whole escapes. A slash written as \x2F is not a separator and
      // does not raise the field count.
      if (i + 3 >= id.size() || id[i + 1] != 'x' || !hex(id[i + 2]) || !hex(id[i + 3])) return false;
      i += 3;
    }
  }
  const std::size_t ka = id.size() - last;
  if (fields != 5 || ka == 0 || ka % 2 != 0) return false;
  for (std::size_t i = last; i < id.size(); ++i)
    if (!hex(id[i])) return false;
  return true;
}

void pkcs11_setup(bool protected_auth, int pin_cache_period) {
  msg(D_PKCS11_DEBUG, "PKCS#11: pkcs11_setup - entered");
  CK_RV rv;
  // The memory and time callbacks have to be in place before pkcs11h_initialize, which may already
  // use them. Otherwise memory could be allocated by one pair of functions and freed by another.
  if ((rv = pkcs11h_engine_setSystem(&kSystem)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot initialize system engine %ld-'%s'", rv_num(rv), rv_text(rv));
  if ((rv = pkcs11h_initialize()) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot initialize %ld-'%s'", rv_num(rv), rv_text(rv));
  g_ready = true;
  set_common_hooks("PKCS#11: Cannot set hooks");
  // PKCS#11 state is not valid in a child process after a fork. This mode makes the library deal
  // with that in programs that start children.
  if ((rv = pkcs11h_setForkMode(TRUE)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot set fork mode %ld-'%s'", rv_num(rv), rv_text(rv));
  if ((rv = pkcs11h_setTokenPromptHook(token_prompt_hook, nullptr)) != CKR_OK ||
      (rv = pkcs11h_setPINPromptHook(pin_prompt_hook, nullptr)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot set hooks %ld-'%s'", rv_num(rv), rv_text(rv));
  if ((rv = pkcs11h_setProtectedAuthentication(protected_auth ? TRUE : FALSE)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot set protected authentication mode %ld-'%s'", rv_num(rv), rv_text(rv));
  if ((rv = pkcs11h_setPINCachePeriod(pin_cache_period)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot set Pcache period %ld-'%s'", rv_num(rv), rv_text(rv));
  // Registered last, once the library is fully set up. pkcs11_logout checks g_ready itself, so the
  // hook may still be called after pkcs11_shutdown.
  credentials_set_token_logout_hook(pkcs11_logout);
  msg(D_PKCS11_DEBUG, "PKCS#11: pkcs11_setup - return");
}

bool pkcs11_add_provider(const char* provider, bool protected_auth, unsigned private_mode, bool cert_private) {
  msg(M_INFO, "PKCS#11: Adding PKCS#11 provider '%s'", provider);
  // The provider path is passed twice: first as the reference name under which the library knows
  // the provider, then as the module to load.
  const CK_RV rv = pkcs11h_addProvider(provider, provider, protected_auth ? TRUE : FALSE, private_mode,
                                       PKCS11H_SLOTEVENT_METHOD_AUTO, 0, cert_private ? TRUE : FALSE);
  if (rv != CKR_OK) {
    msg(msg_warn, "PKCS#11: Cannot initialize provider '%s' %ld-'%s'", provider, rv_num(rv), rv_text(rv));
    return false;
  }
  return true;
}

void pkcs11_logout() {
  if (g_ready) pkcs11h_logout();
}

// A second call does nothing, because g_ready is cleared after the first. Certificate lists and
// other library objects must be freed before this point.
void pkcs11_shutdown() {
  if (!g_ready) return;
  pkcs11h_terminate();
  g_ready = false;
}

// Turns an id into a certificate, a session and then a key, each step owning its result through a
// smart pointer. With ask_management the id argument is replaced by the client's answer.
bool pkcs11_use_certificate(SSL_CTX* ctx, bool ask_management, const char* id) {
  if (!g_ready) return false;
  std::string id_text = id ? id : "";
  if (ask_management) {
    credentials c;
    strncpynt(c.username, "Please specify PKCS#11 id to use", sizeof c.username);
    const bool got =
        get_credentials(&c, nullptr, "pkcs11-id-request", CRED_MANAGEMENT | CRED_NOFATAL | CRED_NEED_STR, nullptr);
    // The answer arrives in the password field and is copied before the purge wipes it.
    id_text = got ? c.password : "";
    purge_credentials(&c, true);
    if (!got) return false;
  }

  pkcs11h_certificate_id_t raw_id = nullptr;
  // The shape is checked before the library parses the text. A bad shape gets a PKCS#11 error code
  // of its own, so both kinds of failure share the warning below.
  CK_RV rv = pkcs11_id_well_formed(id_text) ? pkcs11h_certificate_deserializeCertificateId(&raw_id, id_text.c_str())
                                     : CKR_ATTRIBUTE_VALUE_INVALID;
  cert_id_ptr cert_id(raw_id);
  if (rv != CKR_OK) {
    msg(msg_warn, "PKCS#11: Cannot deserialize id %ld-'%s'", rv_num(rv), rv_text(rv));
    return false;
  }
  pkcs11h_certificate_t raw_cert = nullptr;
  rv = pkcs11h_certificate_create(cert_id.get(), nullptr, PKCS11H_PROMPT_MASK_ALLOW_ALL, PKCS11H_PIN_CACHE_INFINITE,
                                  &raw_cert);
  cert_ptr cert(raw_cert);
  if (rv != CKR_OK) {
    msg(msg_warn, "PKCS#11: Cannot get certificate %ld-'%s'", rv_num(rv), rv_text(rv));
    return false;
  }
  // Until this succeeds the certificate still belongs to cert, which frees it on the failure path.
  // Releasing it earlier would leak it, and not releasing it after success would free it twice.
  session_ptr session(pkcs11h_openssl_createSession(cert.get()));
  if (!session) {
    msg(msg_warn, "PKCS#11: Cannot initialize openssl session");
    return false;
  }
  (void)cert.release();   // the session owns the certificate now
  // Locals are destroyed in reverse order, so a later failure drops the key before the session it
  // came from.
  evp_pkey_ptr key(pkcs11h_openssl_session_getEVP(session.get()));
  if (!key) {
    msg(msg_warn, "PKCS#11: Unable get evp object");
    return false;
  }
  x509_ptr x509(pkcs11h_openssl_session_getX509(session.get()));
  if (!x509) {
    msg(msg_warn, "PKCS#11: Unable get certificate object");
    return false;
  }
  // The certificate goes in before the key, because OpenSSL compares a new private key with a
  // certificate already set and refuses a mismatch. The context takes its own references, so the
  // local pointers may be dropped on return.
  if (!SSL_CTX_use_certificate(ctx, x509.get())) {
    msg(msg_warn | msg_tls, "PKCS#11: Cannot set certificate for openssl");
    return false;
  }
  if (!SSL_CTX_use_PrivateKey(ctx, key.get())) {
    msg(msg_warn | msg_tls, "PKCS#11: Cannot set private key for openssl");
    return false;
  }
  return true;   // the key keeps the session (and the certificate) alive
}

void pkcs11_list_ids(const char* provider, bool cert_private) {
  // Must precede the first library call that can ask for a PIN, or pin_prompt_hook would turn to
  // the management client.
  g_listing = true;
  CK_RV rv;
  if ((rv = pkcs11h_initialize()) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot initialize %ld-'%s'", rv_num(rv), rv_text(rv));
  g_ready = true;
  set_common_hooks("PKCS#11: Cannot set hooks");
  if ((rv = pkcs11h_setProtectedAuthentication(TRUE)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot set protected authentication %ld-'%s'", rv_num(rv), rv_text(rv));
  if ((rv = pkcs11h_setPINPromptHook(pin_prompt_hook, nullptr)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot set PIN hook %ld-'%s'", rv_num(rv), rv_text(rv));
  if ((rv = pkcs11h_addProvider(provider, provider, TRUE, PKCS11H_PRIVATEMODE_MASK_AUTO, PKCS11H_SLOTEVENT_METHOD_AUTO,
                                0, cert_private ? TRUE : FALSE)) != CKR_OK)
    msg(msg_fatal, "PKCS#11: Cannot add provider '%s' %ld-'%s'", provider, rv_num(rv), rv_text(rv));

  id_list_ptr certs = enum_certificates(PKCS11H_PROMPT_MASK_ALLOW_ALL, msg_fatal, "enumerate certificates");
  msg(M_LISTING,
      "\nThe following objects are available for use.\nEach object shown below may be used as parameter to\n"
      "--pkcs11-id option please remember to use single quote mark.");
  // Each failure in this loop is fatal, so the list is either complete or the program stops. The
  // certificate, its X509 and the BIO belong to one round and are freed before the next.
  for (pkcs11h_certificate_id_list_t e = certs.get(); e; e = e->next) {
    std::string serialized;
    serialize_id(e->certificate_id, &serialized, "", msg_fatal);
    pkcs11h_certificate_t raw_cert = nullptr;
    if ((rv = pkcs11h_certificate_create(e->certificate_id, nullptr, PKCS11H_PROMPT_MASK_ALLOW_ALL,
                                         PKCS11H_PIN_CACHE_INFINITE, &raw_cert)) != CKR_OK)
      msg(msg_fatal, "PKCS#11: Cannot create certificate %ld-'%s'", rv_num(rv), rv_text(rv));
    cert_ptr cert(raw_cert);
    x509_ptr x509(pkcs11h_openssl_getX509(cert.get()));
    if (!x509) msg(msg_fatal, "PKCS#11: Cannot get X509");
    std::string dn;
    subject_text(x509.get(), &dn);
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) msg(msg_fatal, "PKCS#11: Cannot create BIO");
    // Writes the serial number as hexadecimal digits: 4660 becomes "1234".
    i2a_ASN1_INTEGER(bio.get(), X509_get_serialNumber(x509.get()));
    char* serial_data = nullptr;
    const long serial_len = BIO_get_mem_data(bio.get(), &serial_data);
    // The memory BIO's data has no terminator and belongs to the BIO, so the string is built from
    // pointer and length and holds its own copy.
    const std::string serial(serial_data ? serial_data : "", serial_len > 0 ? static_cast<std::size_t>(serial_len) : 0);
    msg(M_LISTING, "\nCertificate\n       DN:             %s\n       Serial:         %s\n       Serialized id:  %s",
        dn.c_str(), serial.c_str(), serialized.c_str());
  }
  // The list is freed by a library call, so it has to go before pkcs11_shutdown ends the library;
  // leaving it to the end of the function would be too late.
  certs.reset();
  g_listing = false;
  pkcs11_shutdown();
}

int pkcs11_id_count() {
  if (!g_ready) return 0;
  id_list_ptr certs = enum_certificates(PKCS11H_PROMPT_MASK_ALLOW_ALL, msg_warn, "get certificate list");
  int n = 0;
  for (pkcs11h_certificate_id_list_t e = certs.get(); e; e = e->next) ++n;
  return n;
}

// index counts from 0 and is applied to a list requested anew on each call, so it matches
// pkcs11_id_count only while the set of certificates stays the same. *id is written before the
// certificate is fetched; use both outputs only when the result is true.
bool pkcs11_id_get(int index, std::string* id, std::string* base64) {
  if (!g_ready || index < 0) return false;
  id_list_ptr certs = enum_certificates(PKCS11H_PROMPT_MASK_ALLOW_ALL, msg_warn, "get certificate list");
  pkcs11h_certificate_id_list_t e = certs.get();
  // Takes index steps along the list: none for 0, two for 2. Running off the end leaves e null,
  // which also covers a failed enumeration.
  for (int i = 0; e && i < index; ++i) e = e->next;
  if (!e) return false;
  if (!serialize_id(e->certificate_id, id, "id ", msg_warn)) return false;

  pkcs11h_certificate_t raw_cert = nullptr;
  CK_RV rv = pkcs11h_certificate_create(e->certificate_id, nullptr, PKCS11H_PROMPT_MASK_ALLOW_ALL,
                                        PKCS11H_PIN_CACHE_INFINITE, &raw_cert);
  cert_ptr cert(raw_cert);
  if (rv != CKR_OK) {
    msg(msg_warn, "PKCS#11: Cannot get certificate %ld-'%s'", rv_num(rv), rv_text(rv));
    return false;
  }
  size_t size = 0;
  // The null buffer asks for the size only; the second call fills the blob and may correct size,
  // which is then the length encoded.
  rv = pkcs11h_certificate_getCertificateBlob(cert.get(), nullptr, &size);
  std::vector<unsigned char> blob(size);
  if (rv == CKR_OK) rv = pkcs11h_certificate_getCertificateBlob(cert.get(), blob.data(), &size);
  if (rv != CKR_OK) {
    msg(msg_warn, "PKCS#11: Cannot get certificate blob %ld-'%s'", rv_num(rv), rv_text(rv));
    return false;
  }
  char* text = nullptr;
  if (base64_encode(blob.data(), static_cast<int>(size), &text) < 0) {
    msg(msg_warn, "PKCS#11: Cannot encode certificate");
    return false;
  }
  *base64 = text;
  // The encoder allocates text, and the string above has taken its copy, so it is released here.
  std::free(text);
  return true;
}

}  // namespace kelmar
