// OpenSSL binding of the data-channel crypto.
// DES key checks and engines exist in OpenSSL 3 only as deprecated interfaces.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "datachannel/crypto_openssl.h"

#include <openssl/core_names.h>
#include <openssl/des.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/error.h"

namespace kelmar {

namespace {

// Process-wide handles. crypto_lib_init fills the providers and g_hmac, and crypto_lib_uninit
// releases them; g_engine holds the reference engine_load obtained until engine_release_all.
OSSL_PROVIDER* g_default_provider = nullptr;
OSSL_PROVIDER* g_legacy_provider = nullptr;
EVP_MAC* g_hmac = nullptr;
ENGINE* g_engine = nullptr;
bool g_lib_ready = false;

// True when the providers implement the algorithm, not merely when its name is known.
bool cipher_available(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) {
    // Absence is an ordinary answer here, so the failed fetch must not leave entries for the next
    // reader of the error queue.
    ERR_clear_error();
    return false;
  }
  EVP_CIPHER_free(c);
  return true;
}

bool md_available(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_free(md);
  return true;
}

}  // namespace

void crypto_lib_init() {
  if (g_lib_ready) return;
  // Set before loading, so a provider that failed is not tried again until crypto_lib_uninit
  // clears the flag.
  g_lib_ready = true;
  // Loaded explicitly because OpenSSL stops falling back to its default provider once another one,
  // such as "legacy", has been loaded.
  g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
  if (!g_default_provider) msg(msg_nonfatal | msg_tls, "Cannot load the OpenSSL default provider");
  g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
  if (!g_legacy_provider)
    msg(msg_warn | msg_tls, "Cannot load the OpenSSL legacy provider: Blowfish, DES and MD4 are unavailable");
  // Needs a loaded provider to supply HMAC. A null result is kept, and hmac_ctx_new then returns
  // null.
  g_hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ERR_clear_error();
}

void crypto_lib_uninit() {
  if (!g_lib_ready) return;
  EVP_MAC_free(g_hmac);
  g_hmac = nullptr;
  if (g_legacy_provider) OSSL_PROVIDER_unload(g_legacy_provider);
  if (g_default_provider) OSSL_PROVIDER_unload(g_default_provider);
  g_legacy_provider = g_default_provider = nullptr;
  g_lib_ready = false;
}

void crypto_clear_error() { ERR_clear_error(); }

const EVP_CIPHER* cipher_kt_get(const char* name) {
  crypto_lib_init();
  // The table also accepts aliases: "aes128" finds AES-128-CBC, and the fetch below then uses that
  // short name. The result is a static library object, so callers do not free it.
  const EVP_CIPHER* c = EVP_get_cipherbyname(name);
  if (!c) return nullptr;
  // The name table lists algorithms of providers that are not loaded.
  return cipher_available(OBJ_nid2sn(EVP_CIPHER_get_nid(c))) ? c : nullptr;
}

const EVP_MD* md_kt_get(const char* name) {
  crypto_lib_init();
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (!md) return nullptr;
  return md_available(OBJ_nid2sn(EVP_MD_get_type(md))) ? md : nullptr;
}

const char* cipher_kt_name(const EVP_CIPHER* c) {
  if (!c) return "[null-cipher]";
  // The AEAD ciphers go by the names --cipher takes, not by their object short names.
  static constexpr struct {
    int nid;
    const char* name;
  } kAeadNames[] = {
      {NID_aes_128_gcm, "AES-128-GCM"},
      {NID_aes_192_gcm, "AES-192-GCM"},
      {NID_aes_256_gcm, "AES-256-GCM"},
      {NID_chacha20_poly1305, "CHACHA20-POLY1305"},
  };
  // Without the table AES-128-GCM would be reported as "id-aes128-GCM". Ciphers not listed fall
  // through to their short name.
  const int nid = EVP_CIPHER_get_nid(c);
  for (const auto& row : kAeadNames)
    if (row.nid == nid) return row.name;
  return OBJ_nid2sn(nid);
}

const char* md_kt_name(const EVP_MD* md) {
  if (!md) return "[null-digest]";
  return OBJ_nid2sn(EVP_MD_get_type(md));
}

int cipher_kt_key_size(const EVP_CIPHER* c) { return EVP_CIPHER_get_key_length(c); }
int cipher_kt_iv_size(const EVP_CIPHER* c) { return EVP_CIPHER_get_iv_length(c); }
// 1 for stream-like modes such as GCM or CFB, 16 for AES-CBC.
int cipher_kt_block_size(const EVP_CIPHER* c) { return EVP_CIPHER_get_block_size(c); }
bool cipher_kt_variable_key(const EVP_CIPHER* c) {
  return (EVP_CIPHER_get_flags(c) & EVP_CIPH_VARIABLE_LENGTH) != 0;
}

namespace {
bool cipher_is_aead(const EVP_CIPHER* c) {
  return (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
}
}  // namespace

bool cipher_kt_mode_cbc(const EVP_CIPHER* c) {
  // The mode alone is not enough: OpenSSL's combined AES-CBC-HMAC ciphers report CBC mode but
  // carry the AEAD flag.
  return c && EVP_CIPHER_get_mode(c) == EVP_CIPH_CBC_MODE && !cipher_is_aead(c);
}
bool cipher_kt_mode_ofb_cfb(const EVP_CIPHER* c) {
  if (!c || cipher_is_aead(c)) return false;
  const int mode = EVP_CIPHER_get_mode(c);
  return mode == EVP_CIPH_CFB_MODE || mode == EVP_CIPH_OFB_MODE;
}

bool cipher_kt_mode_aead(const EVP_CIPHER* c) {
  if (!c || !cipher_is_aead(c)) return false;
  // CCM also has the AEAD flag but is turned down here. ChaCha20-Poly1305 has no GCM mode to test,
  // so its NID identifies it.
  return EVP_CIPHER_get_mode(c) == EVP_CIPH_GCM_MODE || EVP_CIPHER_get_nid(c) == NID_chacha20_poly1305;
}

int md_kt_size(const EVP_MD* md) { return EVP_MD_get_size(md); }

hmac_ctx_ptr hmac_ctx_new(const std::uint8_t* key, int key_len, const EVP_MD* md) {
  crypto_lib_init();
  if (!g_hmac || !md) return nullptr;
  hmac_ctx_ptr ctx(EVP_MAC_CTX_new(g_hmac));
  if (!ctx) return nullptr;
  // The parameter constructor takes a non-const char pointer and keeps it, so the name sits in a
  // writable buffer that outlives EVP_MAC_init. strncpy adds no terminator when it fills its 63
  // bytes, hence the explicit one.
  char digest[64];
  std::strncpy(digest, md_kt_name(md), sizeof digest - 1);
  digest[sizeof digest - 1] = '\0';
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (!EVP_MAC_init(ctx.get(), key, static_cast<std::size_t>(key_len), params)) return nullptr;
  return ctx;
}

// Data already fed in is copied along with the key, so the copy continues from the same point.
hmac_ctx_ptr hmac_ctx_dup(const EVP_MAC_CTX* ctx) { return hmac_ctx_ptr(EVP_MAC_CTX_dup(ctx)); }

// A null key tells the library to keep the current one and start a new message.
bool hmac_ctx_reset(EVP_MAC_CTX* ctx) { return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1; }

bool hmac_ctx_update(EVP_MAC_CTX* ctx, const std::uint8_t* p, int len) {
  // Without the sign check, -1 would become a huge size_t.
  return len >= 0 && EVP_MAC_update(ctx, p, static_cast<std::size_t>(len)) == 1;
}

bool hmac_ctx_final(EVP_MAC_CTX* ctx, std::uint8_t* out, int out_size) {
  std::size_t n = 0;
  // out_size is the capacity of out. The length written stays in n, so callers take it from
  // md_kt_size.
  return out_size >= 0 && EVP_MAC_final(ctx, out, &n, static_cast<std::size_t>(out_size)) == 1;
}

bool rand_bytes(std::uint8_t* out, int len) {
  // RAND_bytes returns 0 or -1 on failure, so only 1 counts; after false, out must not be used as
  // random data.
  return len >= 0 && RAND_bytes(out, len) == 1;
}

bool des_key_is_weak(const std::uint8_t* block) {
  DES_cblock b;
  // Exactly 8 bytes are read, so a longer key needs one call per 8-byte part.
  std::memcpy(b, block, sizeof b);
  return DES_is_weak_key(&b) != 0;
}

bool des_key_parity_ok(const std::uint8_t* block) {
  DES_cblock b;
  std::memcpy(b, block, sizeof b);
  return DES_check_key_parity(&b) != 0;
}

void des_key_set_parity(std::uint8_t* block) {
  DES_cblock b;
  std::memcpy(b, block, sizeof b);
  // The low bit of each byte is adjusted until its count of ones is odd: 0x00 becomes 0x01 and
  // 0x03 becomes 0x02.
  DES_set_odd_parity(&b);
  std::memcpy(block, b, sizeof b);
}

void des_ecb_block(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]) {
  DES_cblock k;
  DES_cblock i;
  DES_cblock o;
  DES_key_schedule ks;
  std::memcpy(k, key, 8);
  std::memcpy(i, in, 8);
  // Skips the parity and weak-key checks, so any 8 bytes serve as a key.
  DES_set_key_unchecked(&k, &ks);
  DES_ecb_encrypt(&i, &o, &ks, DES_ENCRYPT);
  // Input and output pass through local blocks, so out may be the same memory as in.
  std::memcpy(out, o, 8);
  // A plain memset on dying locals could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(&ks, sizeof ks);
  OPENSSL_cleanse(k, sizeof k);
}

bool engine_load_builtin() {
  ENGINE_load_builtin_engines();
  return true;
}

bool engine_register_all() {
  ENGINE_register_all_complete();
  return true;
}

bool engine_load(const char* name, const char** id_out) {
  ENGINE* e = ENGINE_by_id(name);
  if (!e) {
    ERR_clear_error();
    e = ENGINE_by_id("dynamic");
    if (e) {
      // The name is now taken as a shared library path. SO_PATH must precede LOAD, which turns e
      // into the engine found there.
      if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", name, 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
        ENGINE_free(e);
        e = nullptr;
      }
    }
  }
  if (!e) return false;
  g_engine = e;
  // The string belongs to the engine, so it should not be used after engine_release_all.
  if (id_out) *id_out = ENGINE_get_id(e);
  return true;
}

bool engine_set_default_current() {
  return g_engine && ENGINE_set_default(g_engine, ENGINE_METHOD_ALL) == 1;
}

void engine_release_all() {
  if (g_engine) {
    ENGINE_free(g_engine);
    g_engine = nullptr;
  }
  ENGINE_cleanup();
}

void engine_each(void (*fn)(const char* name, const char* id, void* arg), void* arg) {
  // ENGINE_get_next releases the reference to the engine it is given, so a full walk leaves none
  // behind; leaving the loop early would require an ENGINE_free.
  for (ENGINE* e = ENGINE_get_first(); e; e = ENGINE_get_next(e))
    fn(ENGINE_get_name(e), ENGINE_get_id(e), arg);
}

}  // namespace kelmar
