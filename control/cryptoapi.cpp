// The certificate store binding (--cryptoapicert).
#include "control/cryptoapi.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "control/external_key.h"
#include "control/ssl_openssl.h"
#include "core/error.h"
#include "host/host.h"

namespace kelmar {

namespace {

// ---- store errors in the library's error queue -----------------------------------------

constexpr int kMaxReasons = 16;
int g_err_lib = 0;
ERR_STRING_DATA g_lib_name[2];
ERR_STRING_DATA g_reasons[kMaxReasons + 1];
host::u32 g_reason_codes[kMaxReasons];
// Owned copies of the texts: g_reasons takes c_str() pointers into these strings, so a filled slot
// must not be reassigned while the library can still look the reason up.
std::string g_reason_texts[kMaxReasons];
int g_reason_count = 0;

// Queues the store's last error with its text; the first 16 distinct codes get a
// reason of their own, later ones share the generic reason with the text attached.
void queue_store_error(const char* function) {
  const host::u32 code = host::last_error();
  std::string text = host::error_text(code);
  if (text.empty()) text = "Unknown error";
  char line[160];
  std::snprintf(line, sizeof line, "%s: 0x%08x %s", function, code, text.c_str());
  // Zero means no library number has been allocated yet, so the number and its name are registered
  // on the first error and reused afterwards.
  if (!g_err_lib) {
    g_err_lib = ERR_get_next_error_library();
    g_lib_name[0] = {ERR_PACK(g_err_lib, 0, 0), "Microsoft CryptoAPI"};
    ERR_load_strings(g_err_lib, g_lib_name);
  }
  // Reason numbers are the slot index plus one, which leaves 0 free to mean "not registered". The
  // third distinct code goes into slot 2 and is raised as reason 3; a repeat of it finds slot 2
  // again and adds nothing.
  int reason = 0;
  for (int i = 0; i < g_reason_count; ++i)
    if (g_reason_codes[i] == code) reason = i + 1;
  if (!reason && g_reason_count < kMaxReasons) {
    const int i = g_reason_count++;
    g_reason_codes[i] = code;
    g_reason_texts[i] = text;
    g_reasons[0] = {ERR_PACK(g_err_lib, 0, i + 1), g_reason_texts[i].c_str()};
    g_reasons[1] = {0, nullptr};
    ERR_load_strings(g_err_lib, g_reasons);
    reason = i + 1;
  }
  // The line goes through "%s" because the system's error text may itself contain percent signs.
  ERR_raise_data(g_err_lib, reason ? reason : kMaxReasons + 1, "%s", line);
}

struct store_key {
  void* cert = nullptr;
  bool warned = false;
};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The store signs an SSL3 MD5+SHA-1 hash: exactly 36 bytes. TLS 1.2 asks for a
// DigestInfo of a single hash, which the store cannot sign.
int store_sign(void* arg, const std::uint8_t* in, int len, std::uint8_t* out, int out_len) {
  auto* k = static_cast<store_key*>(arg);
  if (len != host::CERTSTORE_SHAMD5_LEN) {
    if (!k->warned)
      msg(msg_warn,
          "cryptoapicert: the certificate store signs only the 36-byte MD5+SHA-1 hashes of TLS 1.0 and 1.1; "
          "this handshake asked for a signature over %d bytes (TLS 1.2) and fails", len);
    k->warned = true;
    return -1;
  }
  std::vector<std::uint8_t> sig;
  if (!host::get().certs->sign_shamd5(k->cert, in, &sig)) {
    queue_store_error("CryptSignHash");
    return -1;
  }
  // Checked before the copy, so a signature larger than the caller's buffer fails with nothing
  // written.
  if (static_cast<int>(sig.size()) > out_len) return -1;
  // Little-endian from the store; the library wants the big-endian value.
  for (std::size_t i = 0; i < sig.size(); ++i) out[i] = sig[sig.size() - 1 - i];
  return static_cast<int>(sig.size());
}

// Serves both as the release callback handed to external_rsa_key_new and as direct cleanup on the
// failures before that call.
void store_key_free(void* arg) {
  auto* k = static_cast<store_key*>(arg);
  if (k->cert) host::get().certs->free_cert(k->cert);
  delete k;
}

// The certificate in one store, or null.
void* find_in(bool local_machine, const char* selection, std::vector<std::uint8_t>* der) {
  host::CertStore* cs = host::get().certs;
  void* store = cs->open_my(local_machine);
  if (!store) return nullptr;
  void* cert = nullptr;
  if (std::strncmp(selection, "SUBJ:", 5) == 0) {
    cert = cs->find_subject(store, selection + 5, der);
  } else if (std::strncmp(selection, "THUMB:", 6) == 0) {
    std::uint8_t sha1[20] = {};
    store_parse_thumb(selection + 6, sha1);
    cert = cs->find_sha1(store, sha1, der);
  } else {
    // A selection with neither prefix never reaches a search, so the error is set here to give the
    // caller a meaningful code to queue.
    host::set_last_error(host::CRYPT_E_NOT_FOUND);
  }
  cs->close(store);
  return cert;
}

}  // namespace

// Reads up to 20 hex pairs and returns how many bytes it wrote; the rest of out is left untouched.
// Spaces are skipped between pairs but not inside one. For "a9 0f 3" it stores 0xa9 and 0x0f,
// stops at the lone 3 and returns 2.
int store_parse_thumb(const char* hex, std::uint8_t out[20]) {
  const std::size_t len = strnlen(hex, 255);
  std::size_t i = 0;
  int n = 0;
  while (n < 20 && i < len) {
    while (i < len && hex[i] == ' ') ++i;
    // A pair needs two characters; this also ends the loop after trailing spaces and keeps hex[i +
    // 1] within the measured length.
    if (i + 1 >= len) break;
    const int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return n;
}

// Searches the user's store first and the machine's second, then wraps the found certificate in a
// key whose signatures come from store_sign, and installs both in ctx. Returns false on a null
// selection or when no store is available.
bool store_use_certificate(SSL_CTX* ctx, const char* selection) {
  host::CertStore* cs = host::get().certs;
  if (!cs || !selection) return false;
  std::vector<std::uint8_t> der;
  void* cert = find_in(false, selection, &der);
  if (!cert) {
    // A machine store that does not exist keeps the user store's answer.
    const host::u32 user_error = host::last_error();
    cert = find_in(true, selection, &der);
    if (!cert && host::last_error() == host::ERR_FILE_NOT_FOUND) host::set_last_error(user_error);
  }
  if (!cert) {
    queue_store_error("CertFindCertificateInStore");
    return false;
  }
  // From here k owns cert, so the failure paths below release both through store_key_free.
  auto* k = new store_key{cert};
  // d2i_X509 advances the pointer it is given, hence the separate p.
  const unsigned char* p = der.data();
  x509_ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) {
    store_key_free(k);
    return false;
  }
  if (!cs->acquire_key(cert)) {
    queue_store_error("CryptAcquireCertificatePrivateKey");
    store_key_free(k);
    return false;
  }
  EVP_PKEY* key = external_rsa_key_new(x509.get(), STORE_RSA_METHOD_NAME, store_sign, k, store_key_free);
  if (!key) return false;
  const bool ok = external_key_use(ctx, x509.get(), key);
  EVP_PKEY_free(key);   // the context holds its own reference
  // OpenSSL reports 0 when no maximum is set, so TLS 1.2 or later may be negotiated. This only
  // warns; the result stays true because an older version may still be agreed.
  const long max = SSL_CTX_get_max_proto_version(ctx);
  if (ok && (max == 0 || max >= TLS1_2_VERSION))
    msg(msg_warn, "cryptoapicert: the certificate store cannot sign a TLS 1.2 handshake; the connection "
                  "succeeds only when TLS 1.0 or 1.1 is negotiated");
  return ok;
}

}  // namespace kelmar
