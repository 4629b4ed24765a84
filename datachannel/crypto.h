// Data-channel packet protection: the cipher and HMAC specification, key records and
// the keyed contexts built from them, encryption and authentication of one packet and
// their reversal, key checks and random keys, the key-method-1 key record, the IV
// generator, crypto engines, the algorithm listings and the crypto self-test.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/buffer.h"
#include "datachannel/crypto_openssl.h"
#include "datachannel/mtu.h"
#include "datachannel/packet_id.h"

namespace kelmar {

inline constexpr int MAX_CIPHER_KEY_LENGTH = 64;
inline constexpr int MAX_HMAC_KEY_LENGTH = 64;

// AEAD data packets: packet ID (short form) | tag | ciphertext. The nonce is the packet
// ID followed by the implicit IV, the first bytes of the direction's HMAC key.
inline constexpr int AEAD_TAG_SIZE = 16;
inline constexpr int AEAD_IMPLICIT_IV_SIZE = 8;
inline constexpr int AEAD_NONCE_SIZE = 4 + AEAD_IMPLICIT_IV_SIZE;
// The last packet ID an AEAD key sends: the ID that follows it is never used.
inline constexpr std::uint32_t AEAD_PID_LAST = 0xFFFFFFFEu;
// Longest data header (opcode/key-ID byte and peer ID) authenticated with an AEAD packet.
inline constexpr int DATA_HEAD_MAX = 4;

// ---- records -------------------------------------------------------------------------

// One per configuration; copied by value. The algorithm handles belong to the library.
struct cipher_spec {
  std::uint8_t cipher_length = 0;   // bytes of cipher key in use; 0 without a cipher
  std::uint8_t hmac_length = 0;     // = digest size; 0 without an HMAC
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* digest = nullptr;
};

// A plain 128-byte key image (also the unit of the static key file).
struct key_material {
  std::uint8_t cipher[MAX_CIPHER_KEY_LENGTH];
  std::uint8_t hmac[MAX_HMAC_KEY_LENGTH];
};
static_assert(sizeof(key_material) == 128);

struct key_material_set {
  std::int32_t n = 0;   // 0, 1 or 2
  key_material keys[2];
};
static_assert(sizeof(key_material_set) == 260);

// Live state for one direction. Sizes are cached when the contexts are built.
struct key_context {
  cipher_ctx_ptr cipher;   // absent without a cipher
  hmac_ctx_ptr hmac;       // absent without an HMAC; keeps its key
  int iv_size = 0;
  int block_size = 0;
  int mode = 0;            // EVP_CIPH_*_MODE
  int hmac_size = 0;
  bool aead = false;                                       // cipher is an AEAD; no HMAC
  std::uint8_t implicit_iv[AEAD_IMPLICIT_IV_SIZE] = {};   // AEAD only
};

struct key_context_pair {
  key_context encrypt;
  key_context decrypt;
};

bool key_context_pair_defined(const key_context_pair& p);
// Cleans and frees every present context; the pair is empty afterwards.
void key_context_pair_free(key_context_pair* p);
void key_context_free(key_context* c);
// dst becomes a copy of an HMAC-only context (a tls-auth key: such keys never encrypt),
// sharing nothing with src; out of memory is fatal.
void key_context_copy(key_context* dst, const key_context& src);

// Flags of protection_options.
inline constexpr unsigned PROT_LONG_PACKET_ID = 1;
inline constexpr unsigned PROT_USE_IV = 2;
inline constexpr unsigned PROT_IGNORE_PACKET_ID = 4;
inline constexpr unsigned PROT_MUTE_REPLAY = 8;

// One per packet stream; every pointer is borrowed.
struct protection_options {
  key_context_pair* key_pair = nullptr;   // absent: packets pass through unchanged
  packet_id* pid = nullptr;               // absent: no packet IDs sent or checked
  pid_persist* persist = nullptr;
  unsigned flags = 0;
  // The data header in wire order, authenticated (not written) by an AEAD cipher.
  std::uint8_t head[DATA_HEAD_MAX] = {};
  int head_len = 0;
};

// Key direction (--secret/--tls-auth second parameter, --key-direction).
inline constexpr int KEYDIR_BOTH = 0;
inline constexpr int KEYDIR_NORMAL = 1;
inline constexpr int KEYDIR_INVERSE = 2;

struct key_slot_choice {
  int out_key = 0;      // send key index
  int in_key = 0;       // receive key index
  int need_keys = 1;
};

// ---- specification and contexts ---------------------------------------------------

// Resolves names and key sizes; configuration errors are fatal. keysize > 0 (bytes,
// at most 64) overrides the cipher's default key length. tls_mode admits CFB, OFB and
// the AEAD ciphers; with an AEAD the digest is not used (no HMAC).
cipher_spec cipher_spec_init(const char* ciphername, bool cipher_defined, const char* authname,
                             bool auth_defined, int keysize, bool tls_mode, bool warn);
// The text that says why an AEAD cipher cannot serve a static key (for option errors).
const char* aead_static_key_reason();

inline constexpr int DO_ENCRYPT = 1;
inline constexpr int DO_DECRYPT = 0;
// Builds the keyed contexts for one direction; library failures are fatal.
void key_context_init(key_context* ctx, const key_material& key, const cipher_spec& spec,
                      int enc, const char* prefix);

// ---- the packet path ------------------------------------------------------------------

// Protects buf in place (header into its headroom, ciphertext into work, which must
// be a frame-sized buffer); on failure buf has length 0.
void channel_encrypt(buffer* buf, buffer work, const protection_options& opt,
                     const frame_layout& frame, std::time_t now);
// Authenticates, decrypts and replay-checks buf; false (buf length 0) on any failure.
[[nodiscard]] bool channel_decrypt(buffer* buf, buffer work, const protection_options& opt,
                                   const frame_layout& frame, std::time_t now);

// ---- keys -----------------------------------------------------------------------------

bool validate_key(const key_material& key, const cipher_spec& spec);
void adjust_key_parity(key_material* key, const cipher_spec& spec);
// Random key; with a spec only the lengths in use are filled and drawn until usable.
void make_random_key(key_material* key, const cipher_spec* spec);
// Appends the key-method-1 record; false when it does not fit (buffer unchanged).
[[nodiscard]] bool write_key(const key_material& key, const cipher_spec& spec, buffer* buf);
// 1 success, 0 length mismatch with the local spec, -1 buffer too short.
int read_key_record(key_material* key, const cipher_spec& spec, buffer* buf);
// Wipes a key record (and the count of a set).
void key_material_wipe(key_material* key);
void key_material_set_wipe(key_material_set* ks);

void key_slot_choice_init(key_slot_choice* kds, int key_direction);
// -1 (after an option error at msglevel) for anything but absent, "0" and "1".
int parse_key_direction(const char* str, msg_flags msglevel);
// nullptr for KEYDIR_BOTH.
const char* key_direction_text(int key_direction, bool remote);
// Fatal when the set holds fewer keys than needed.
void require_key_count(const char* filename, const char* option, const key_material_set& ks,
                       int needed);
// Fixes DES parity and validates every key; an unusable key is fatal.
void verify_fix_key_set(key_material_set* ks, const cipher_spec& spec, const char* filename);

// ---- IV generator ---------------------------------------------------------------------

inline constexpr int NONCE_SECRET_LEN_MIN = 16;
inline constexpr int NONCE_SECRET_LEN_MAX = 64;

// Bytes from the strong random source; requests up to 256 bytes are served from a pool
// that one library call refills per 4 KiB (bytes handed out are wiped from it).
[[nodiscard]] bool strong_random_bytes(std::uint8_t* out, int len);
// Digest name (nullptr: off, bytes straight from the strong source) and secret length.
void prng_setup(const char* md_name, int nonce_secret_len);
void prng_uninit();
void prng_reseed();
void prng_fill(std::uint8_t* output, int len);
// Bytes produced since the last reseed (diagnostics and tests).
int prng_bytes_since_reseed();
// 0 .. INT32_MAX.
int random_nonnegative();

// ---- engines, listings, self-test --------------------------------------------------

void crypto_engine_init(const char* engine_name);
void crypto_engine_cleanup();
void list_ciphers();
void list_digests();
void list_engines();
// --test-crypto: every length 1 .. tun MTU through encrypt and decrypt; fatal on a
// difference.
void crypto_self_test(const protection_options& opt, const frame_layout& frame);

// Adds the protection overhead to the frame's hdr_extra.
void crypto_frame_overhead(frame_layout* frame, const cipher_spec& spec, bool cipher_defined,
                           bool use_iv, bool packet_id, bool long_form);
// Fatal for a CFB/OFB or AEAD cipher without packet IDs or IVs.
void replay_iv_consistency_check(const cipher_spec& spec, bool packet_id, bool use_iv);
// Overhead on its own (what crypto_frame_overhead adds).
int crypto_overhead(const cipher_spec& spec, bool cipher_defined, bool use_iv, bool packet_id,
                    bool long_form);

// Warns (once per cipher for the life of the process) when the data channel cipher has a
// 64-bit block; rekeyable is false for a static key, which is never renewed. True when
// it warned.
bool cipher_spec_warn_small_block(const cipher_spec& spec, bool rekeyable);

// ---- MD5 and DES support -------------------------------------------------------------

struct md5_digest {
  std::uint8_t digest[16] = {};
};
struct md5_state {
  md_ctx_ptr ctx;
};
void md5_state_init(md5_state* s);
void md5_state_update(md5_state* s, const void* data, std::size_t len);
void md5_state_final(md5_state* s, md5_digest* out);
bool md5_digest_defined(const md5_digest& d);
bool md5_digest_equal(const md5_digest& a, const md5_digest& b);
// Lower-case hex of the MD5 of the buffer, allocated from a.
const char* md5_hex(const buffer& buf, arena* a);

// (des_ecb_block is in crypto_openssl.h.)

}  // namespace kelmar
