// The binding of the data-channel crypto to OpenSSL: library start-up (the "default"
// and "legacy" providers), algorithm look-up and properties, owned cipher, HMAC and
// digest contexts, the strong random source, DES helpers and engines. Everything in
// datachannel/crypto.cpp that touches the library goes through here.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace kelmar {

// ---- owned library objects --------------------------------------------------------

struct cipher_ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct mac_ctx_deleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct md_ctx_deleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter>;
using hmac_ctx_ptr = std::unique_ptr<EVP_MAC_CTX, mac_ctx_deleter>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_deleter>;

inline constexpr int OPENSSL_MAX_IV_LENGTH = 16;   // EVP_MAX_IV_LENGTH
inline constexpr int OPENSSL_MAX_MD_SIZE = 64;     // EVP_MAX_MD_SIZE

// ---- library ----------------------------------------------------------------------

// Loads the "default" and "legacy" providers (once per process). A provider that
// cannot be loaded is logged; the algorithms it would have offered stay unknown.
void crypto_lib_init();
void crypto_lib_uninit();
// Empties the library's error queue (after a per-packet failure).
void crypto_clear_error();

// ---- algorithms -------------------------------------------------------------------

// A cipher or digest the loaded providers really implement, or null.
const EVP_CIPHER* cipher_kt_get(const char* name);
const EVP_MD* md_kt_get(const char* name);
// Short name of the algorithm's object identifier; "[null-cipher]"/"[null-digest]".
const char* cipher_kt_name(const EVP_CIPHER* c);
const char* md_kt_name(const EVP_MD* md);
int cipher_kt_key_size(const EVP_CIPHER* c);
int cipher_kt_iv_size(const EVP_CIPHER* c);
int cipher_kt_block_size(const EVP_CIPHER* c);
bool cipher_kt_variable_key(const EVP_CIPHER* c);
bool cipher_kt_mode_cbc(const EVP_CIPHER* c);       // CBC, not AEAD
bool cipher_kt_mode_ofb_cfb(const EVP_CIPHER* c);   // CFB or OFB, not AEAD
// An AEAD the data channel speaks: AES-GCM (any key size) or ChaCha20-Poly1305.
bool cipher_kt_mode_aead(const EVP_CIPHER* c);
int md_kt_size(const EVP_MD* md);

// ---- contexts ---------------------------------------------------------------------

// A keyed HMAC context (the key is kept inside, so hmac_ctx_reset re-starts it), or
// null on a library failure.
hmac_ctx_ptr hmac_ctx_new(const std::uint8_t* key, int key_len, const EVP_MD* md);
// A copy of a keyed context (with its key), or null without memory.
hmac_ctx_ptr hmac_ctx_dup(const EVP_MAC_CTX* ctx);
[[nodiscard]] bool hmac_ctx_reset(EVP_MAC_CTX* ctx);
[[nodiscard]] bool hmac_ctx_update(EVP_MAC_CTX* ctx, const std::uint8_t* p, int len);
[[nodiscard]] bool hmac_ctx_final(EVP_MAC_CTX* ctx, std::uint8_t* out, int out_size);

// ---- random, DES ------------------------------------------------------------------

// Bytes from the library's strong random source.
[[nodiscard]] bool rand_bytes(std::uint8_t* out, int len);
bool des_key_is_weak(const std::uint8_t* block);   // 8 bytes: weak or semi-weak
bool des_key_parity_ok(const std::uint8_t* block);
void des_key_set_parity(std::uint8_t* block);
// Single DES-ECB encryption of one block with the key exactly as given.
void des_ecb_block(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8]);

// ---- engines ----------------------------------------------------------------------

// Library-level engine operations; false when the engine cannot be had.
bool engine_load_builtin();
bool engine_register_all();
bool engine_load(const char* name, const char** id_out);   // by id, then through "dynamic"
bool engine_set_default_current();
void engine_release_all();
// Calls fn(name, id) for each engine of the library's list.
void engine_each(void (*fn)(const char* name, const char* id, void* arg), void* arg);

}  // namespace kelmar
