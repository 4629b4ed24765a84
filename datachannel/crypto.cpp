// Data-channel packet protection.
#include "datachannel/crypto.h"

#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "core/error.h"
#include "core/run_counters.h"
#include "host/host.h"

namespace kelmar {

namespace {

// Protects outgoing data packets and opens incoming ones, and holds the key handling, random
// bytes, listings and MD5 helpers around that path. cipher_spec_init turns option names into a
// cipher_spec, key_context_init loads a key according to it, and channel_encrypt and
// channel_decrypt then use the resulting pair for each packet. Both take a scratch buffer by
// value, build the result there when a cipher is set, and make the caller's descriptor point at
// the result; a failure sets its length to zero. The IV generator and the random pool are
// process-wide state, and prng_setup decides which of the two serves prng_fill.
constexpr msg_flags D_CRYPT_ERRORS = 1 | mute_category(2);
constexpr msg_flags D_REPLAY_ERRORS = 1 | mute_category(6);
constexpr msg_flags D_TLS_KEY_ERRORS = 1 | mute_category(3);
constexpr msg_flags D_HANDSHAKE = 2 | mute_category(20);
// The listings: standard output, always shown, without time stamp or prefix.
constexpr msg_flags M_LISTING = msg_noprefix | msg_no_instance_prefix | msg_nomute;
constexpr const char* kDecryptError = "Authenticate/Decrypt packet error";

// All n bytes compared; the time taken does not depend on where they differ.
bool equal_constant_time(const std::uint8_t* a, const std::uint8_t* b, int n) {
  std::uint8_t diff = 0;
  // Differences are collected with OR and looked at only after the last byte: 0x41 against 0x40
  // leaves bit 0x01 set in diff, whatever the later bytes are.
  for (int i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

const EVP_MD* digest_lookup(const char* name) {
  const EVP_MD* md = md_kt_get(name);
  if (!md)
    msg(M_FATAL_TLS, "Message hash algorithm '%s' not found", name);
  else if (md_kt_size(md) > MAX_HMAC_KEY_LENGTH)
    msg(msg_fatal,
        "Message hash algorithm '%s' uses a default hash size (%d bytes) which is larger than "
        "KELMAR's current maximum hash size (%d bytes)",
        name, md_kt_size(md), MAX_HMAC_KEY_LENGTH);
  return md;
}

// Number of 8-byte DES key blocks the cipher uses (0 for non-DES ciphers).
int des_block_count(const cipher_spec& spec) {
  if (!spec.cipher) return 0;
  const char* name = cipher_kt_name(spec.cipher);
  // The key length is divided into 8-byte DES keys: DES-CBC with 8 bytes gives 1, DES-EDE3-CBC
  // with 24 bytes gives 3. DESX carries whitening bytes besides its one DES key, and only that key
  // has parity and weak values.
  if (std::strncmp(name, "DES-", 4) == 0) return spec.cipher_length / 8;
  if (std::strncmp(name, "DESX-", 5) == 0) return 1;
  return 0;
}

bool check_key_des(const std::uint8_t* key, int len, int ndc) {
  for (int i = 0; i < ndc; ++i) {
    // Guards the read of block i: with 3 blocks and a 20-byte key, the third block would need 24
    // bytes, so the key is rejected.
    if ((i + 1) * 8 > len) {
      msg(D_CRYPT_ERRORS, "CRYPTO INFO: check_key_DES: insufficient key material");
      crypto_clear_error();
      return false;
    }
    const std::uint8_t* block = key + i * 8;
    if (des_key_is_weak(block)) {
      msg(D_CRYPT_ERRORS, "CRYPTO INFO: check_key_DES: weak key detected");
      crypto_clear_error();
      return false;
    }
    if (!des_key_parity_ok(block)) {
      msg(D_CRYPT_ERRORS, "CRYPTO INFO: check_key_DES: bad parity detected");
      crypto_clear_error();
      return false;
    }
  }
  return true;
}

void fixup_key_des(std::uint8_t* key, int len, int ndc) {
  for (int i = 0; i < ndc; ++i) {
    if ((i + 1) * 8 > len) {
      msg(D_CRYPT_ERRORS, "CRYPTO INFO: fixup_key_DES: insufficient key material");
      crypto_clear_error();
      return;
    }
    // Only the low bit of each byte is parity, and DES ignores it when encrypting, so setting it
    // costs a random key none of its strength.
    des_key_set_parity(key + i * 8);
  }
}

// Network byte order, whatever the host's: 0x01020304 is stored as 01 02 03 04. Both peers must
// build the same nonce and additional data from these bytes.
void put_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// ---- nonce_prng state ----------------------------------------------------------------

struct md_deleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// State of the digest-based IV generator. A null md means that it is off and prng_fill takes its
// bytes from the random pool instead.
struct nonce_prng {
  std::unique_ptr<EVP_MD, md_deleter> md;   // fetched once: no look-up per packet
  md_ctx_ptr ctx;
  // The first md_size bytes are the running digest, which is handed out as output; the secret_len
  // bytes after it take part in each step but are never handed out.
  std::unique_ptr<std::uint8_t[]> data;   // digest size + secret length
  int md_size = 0;
  int secret_len = 0;
  // Output bytes since the last reseed, compared with kPrngReseedBytes.
  int processed = 0;
};
nonce_prng g_prng;

constexpr int kPrngReseedBytes = 1024;

bool g_engine_initialized = false;

}  // namespace

// ---- specification and contexts ---------------------------------------------------

cipher_spec cipher_spec_init(const char* ciphername, bool cipher_defined, const char* authname,
                             bool auth_defined, int keysize, bool tls_mode, bool warn) {
  crypto_lib_init();
  // Zeroed, so a part that is not configured keeps a null algorithm and length 0. key_context_init
  // and channel_encrypt read that as "no cipher" or "no HMAC".
  cipher_spec kt{};
  if (ciphername && cipher_defined) {
    const EVP_CIPHER* c = cipher_kt_get(ciphername);
    if (!c) {
      msg(M_FATAL_TLS, "Cipher algorithm '%s' not found", ciphername);
      return kt;
    }
    const int deflen = cipher_kt_key_size(c);
    if (deflen > MAX_CIPHER_KEY_LENGTH) {
      msg(msg_fatal,
          "Cipher algorithm '%s' uses a default key size (%d bytes) which is larger than KELMAR's "
          "current maximum key size (%d bytes)",
          ciphername, deflen, MAX_CIPHER_KEY_LENGTH);
      return kt;
    }
    kt.cipher = c;
    kt.cipher_length = static_cast<std::uint8_t>(deflen);
    // A keysize of 0, or one above the maximum, leaves the cipher's default length in place. The
    // value is in bytes here: 16 gives a 128-bit key.
    if (keysize > 0 && keysize <= MAX_CIPHER_KEY_LENGTH) kt.cipher_length = static_cast<std::uint8_t>(keysize);
    const bool aead = cipher_kt_mode_aead(c);
    if (aead && !tls_mode) {
      msg(msg_fatal, "Cipher '%s' cannot be used with a static key: %s", ciphername, aead_static_key_reason());
      return cipher_spec{};
    }
    // CBC is accepted in both modes. CFB and OFB take the packet ID as their IV and so, like AEAD,
    // are accepted with TLS keys only.
    if (!cipher_kt_mode_cbc(c) && !(tls_mode && (cipher_kt_mode_ofb_cfb(c) || aead))) {
      msg(msg_fatal, "Cipher '%s' mode not supported", ciphername);
      return cipher_spec{};
    }
    // Returning here leaves the digest null and hmac_length 0, so no HMAC context is built. The
    // HMAC part of the key material is then free to supply the implicit IV.
    if (aead) return kt;   // the tag authenticates: --auth is not used
  } else if (warn) {
    msg(msg_warn, "******* WARNING *******: null cipher specified, no encryption will be used");
  }

  if (authname && auth_defined) {
    const EVP_MD* md = digest_lookup(authname);
    if (md && md_kt_size(md) <= MAX_HMAC_KEY_LENGTH) {
      kt.digest = md;
      kt.hmac_length = static_cast<std::uint8_t>(md_kt_size(md));
    }
  } else if (warn) {
    msg(msg_warn, "******* WARNING *******: null MAC specified, no authentication will be used");
  }
  return kt;
}

bool cipher_spec_warn_small_block(const cipher_spec& spec, bool rekeyable) {
  // A 64-bit block repeats after some 2^32 blocks (32 GB) under one key, and far fewer
  // make collisions likely: such a key must be short-lived.
  static std::string warned;
  // The IV length stands in for the block size, because the library reports a block size of 1 for
  // CFB and OFB. Only the last name warned about is remembered, so repeated calls for one cipher
  // warn once, while alternating between two ciphers warns each time.
  if (!spec.cipher || EVP_CIPHER_get_iv_length(spec.cipher) != 8 || warned == cipher_kt_name(spec.cipher))
    return false;
  warned = cipher_kt_name(spec.cipher);
  if (rekeyable)
    msg(msg_warn,
        "WARNING: the data channel cipher %s has a 64-bit block, which is unsafe for large amounts of "
        "data; rekey often (--reneg-bytes 64000000) or, better, replace it: --cipher AES-256-CBC on "
        "both peers",
        cipher_kt_name(spec.cipher));
  else
    msg(msg_warn,
        "WARNING: the data channel cipher %s has a 64-bit block, which is unsafe for large amounts of "
        "data and a static key is never renewed; replace it: --cipher AES-256-CBC on both peers",
        cipher_kt_name(spec.cipher));
  return true;
}

const char* aead_static_key_reason() {
  return "the packet ID starts again at each restart, so a static key would reuse nonces (use TLS mode)";
}

// Any earlier contents of ctx are released first, so a context can be loaded again. The key bytes
// are copied into library contexts, and enc is 1 for the sending and 0 for the receiving
// direction.
void key_context_init(key_context* ctx, const key_material& key, const cipher_spec& spec, int enc,
                      const char* prefix) {
  key_context_free(ctx);
  if (spec.cipher && spec.cipher_length > 0) {
    cipher_ctx_ptr c(EVP_CIPHER_CTX_new());
    if (!c) out_of_memory();
    // The cipher is set without a key first, because the key length has to be fixed before the key
    // bytes are read. Loading the key in this call would read the default length and ignore a
    // keysize setting.
    if (!EVP_CipherInit_ex(c.get(), spec.cipher, nullptr, nullptr, nullptr, enc))
      msg(M_FATAL_TLS, "EVP cipher init #1");
    if (!EVP_CIPHER_CTX_set_key_length(c.get(), spec.cipher_length))
      msg(M_FATAL_TLS, "EVP set key size");
    if (!EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.cipher, nullptr, enc))
      msg(M_FATAL_TLS, "EVP cipher init #2");
    // The library must not have settled on a longer key than the spec says, or it would have read
    // past the bytes that were prepared for it.
    KELMAR_ASSERT(EVP_CIPHER_CTX_get_key_length(c.get()) <= spec.cipher_length);
    ctx->iv_size = EVP_CIPHER_CTX_get_iv_length(c.get());
    ctx->block_size = EVP_CIPHER_CTX_get_block_size(c.get());
    ctx->mode = EVP_CIPHER_CTX_get_mode(c.get());
    KELMAR_ASSERT(ctx->iv_size >= 0 && ctx->iv_size <= OPENSSL_MAX_IV_LENGTH);
    ctx->aead = cipher_kt_mode_aead(spec.cipher);
    if (ctx->aead) {
      KELMAR_ASSERT(ctx->iv_size == AEAD_NONCE_SIZE);
      // The fixed part of each nonce comes from the HMAC key bytes, which an AEAD cipher does not
      // otherwise use. Both peers hold the same key material, so this part is never sent.
      std::memcpy(ctx->implicit_iv, key.hmac, sizeof ctx->implicit_iv);
    }
    ctx->cipher = std::move(c);
    msg(D_HANDSHAKE, "%s: Cipher '%s' initialized with %d bit key", prefix, cipher_kt_name(spec.cipher),
        spec.cipher_length * 8);
  }
  if (spec.digest && spec.hmac_length > 0) {
    KELMAR_ASSERT(md_kt_size(spec.digest) <= spec.hmac_length);
    ctx->hmac = hmac_ctx_new(key.hmac, spec.hmac_length, spec.digest);
    if (!ctx->hmac) msg(M_FATAL_TLS, "HMAC context init");
    ctx->hmac_size = md_kt_size(spec.digest);
    msg(D_HANDSHAKE, "%s: Using %d bit message hash '%s' for HMAC authentication", prefix,
        ctx->hmac_size * 8, md_kt_name(spec.digest));
  }
}

void key_context_free(key_context* c) {
  c->cipher.reset();   // the library cleans the context before releasing it
  c->hmac.reset();
  c->iv_size = c->block_size = c->mode = c->hmac_size = 0;
  c->aead = false;
  // The implicit IV is derived from key material, so it is wiped and not merely reset.
  OPENSSL_cleanse(c->implicit_iv, sizeof c->implicit_iv);
}

// Only an HMAC context can be copied; a source with a cipher stops at the assertion. The
// destination is freed first, so dst and src must be different objects.
void key_context_copy(key_context* dst, const key_context& src) {
  key_context_free(dst);
  KELMAR_ASSERT(!src.cipher);
  if (src.hmac) {
    dst->hmac = hmac_ctx_dup(src.hmac.get());
    if (!dst->hmac) out_of_memory();
  }
  dst->iv_size = src.iv_size;
  dst->block_size = src.block_size;
  dst->mode = src.mode;
  dst->hmac_size = src.hmac_size;
}

bool key_context_pair_defined(const key_context_pair& p) {
  return p.encrypt.cipher || p.encrypt.hmac || p.decrypt.cipher || p.decrypt.hmac;
}

void key_context_pair_free(key_context_pair* p) {
  key_context_free(&p->encrypt);
  key_context_free(&p->decrypt);
}

// ---- the packet path ------------------------------------------------------------------

namespace {

// Nonce (packet ID, implicit IV) and additional data (data header, packet ID) of one
// AEAD packet; the contexts keep their key, only the nonce changes per packet.
struct aead_inputs {
  // The packet ID comes first and the implicit IV after it. Within one key only the ID changes, so
  // a nonce is unique exactly as long as IDs do not repeat.
  std::uint8_t nonce[AEAD_NONCE_SIZE];
  // Data that is authenticated but not encrypted: changing the header or the packet ID on the way
  // makes the tag check fail.
  std::uint8_t aad[DATA_HEAD_MAX + PID_SIZE_SHORT];
  int aad_len = 0;
};

// Sender and receiver both build their inputs here, which keeps the layouts identical. The sender
// passes the ID it has just drawn, the receiver the one it read from the packet.
aead_inputs aead_inputs_of(const key_context& ctx, const protection_options& opt, std::uint32_t id) {
  KELMAR_ASSERT(opt.head_len >= 0 && opt.head_len <= DATA_HEAD_MAX);
  aead_inputs in;
  put_u32_be(in.nonce, id);
  std::memcpy(in.nonce + PID_SIZE_SHORT, ctx.implicit_iv, AEAD_IMPLICIT_IV_SIZE);
  std::memcpy(in.aad, opt.head, static_cast<std::size_t>(opt.head_len));
  put_u32_be(in.aad + opt.head_len, id);
  in.aad_len = opt.head_len + PID_SIZE_SHORT;
  return in;
}

// buf -> work: packet ID | tag | ciphertext. False on any failure.
bool aead_seal(const buffer& buf, buffer* work, const protection_options& opt, const frame_layout& frame,
               std::time_t now) {
  key_context& ctx = opt.key_pair->encrypt;
  KELMAR_ASSERT(opt.pid);
  // Stops before the counter can wrap. A repeated ID would repeat a nonce under the same key,
  // which in AEAD modes such as GCM exposes plaintext relations and allows forged tags. The packet
  // is dropped, and sending resumes only with a new key.
  if (opt.pid->send.id >= AEAD_PID_LAST) {
    msg(D_CRYPT_ERRORS, "ENCRYPT: packet ID space of this key is used up, waiting for a new key");
    return false;
  }
  if (!frame_buf_init(work, frame, 0)) return false;
  // Checks room behind the data for the ciphertext and room in front for the tag and packet ID.
  // Those two are prepended last, since the tag is known only once everything is encrypted.
  if (!buf_safe(*work, buf.len) || buf_reverse_capacity(*work) < PID_SIZE_SHORT + AEAD_TAG_SIZE) {
    msg(D_CRYPT_ERRORS, "ENCRYPT: buffer size error, bc=%d bo=%d bl=%d wc=%d wo=%d wl=%d", buf.capacity,
        buf.offset, buf.len, work->capacity, work->offset, work->len);
    return false;
  }
  // The ID is drawn after the size checks, so a packet refused there leaves no gap in the
  // sequence.
  const pid_value v = pid_next_outgoing(&opt.pid->send, false, now);
  const aead_inputs in = aead_inputs_of(ctx, opt, v.id);
  EVP_CIPHER_CTX* c = ctx.cipher.get();
  int outlen = 0;
  // Null cipher and key with direction -1 keep what key_context_init loaded and replace only the
  // nonce. The update with a null output feeds the additional data and must come before the
  // payload.
  if (!EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, in.nonce, -1) ||
      !EVP_CipherUpdate(c, nullptr, &outlen, in.aad, in.aad_len) ||
      !EVP_CipherUpdate(c, buf_bend(*work), &outlen, buf_bptr(buf), buf.len) || !buf_inc_len(work, outlen) ||
      !EVP_CipherFinal_ex(c, buf_bend(*work), &outlen) || !buf_inc_len(work, outlen))
    return false;
  std::uint8_t* tag = buf_prepend(work, AEAD_TAG_SIZE);
  KELMAR_ASSERT(tag);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_SIZE, tag) != 1) return false;
  // Prepending the ID after the tag gives the order on the wire that aead_open reads: packet ID,
  // tag, ciphertext.
  KELMAR_ASSERT(pid_write(v, work, false, true));
  return true;
}

// buf (packet ID | tag | ciphertext) -> work (plaintext); the packet ID into *pin.
bool aead_open(const buffer& buf, buffer* work, const protection_options& opt, const frame_layout& frame,
               pid_value* pin) {
  key_context& ctx = opt.key_pair->decrypt;
  // A copy of the descriptor, so reading the ID and tag does not move the caller's view of the
  // packet.
  buffer b = buf;
  std::uint8_t tag[AEAD_TAG_SIZE];
  if (!pid_read(pin, &b, false) || !buf_read(&b, tag, AEAD_TAG_SIZE)) {
    msg(D_CRYPT_ERRORS, "%s: missing authentication info", kDecryptError);
    return false;
  }
  if (!frame_buf_init(work, frame, FRAME_HEADROOM_MARKER_DECRYPT) || !buf_safe(*work, b.len)) {
    msg(D_CRYPT_ERRORS, "%s: buffer overflow", kDecryptError);
    return false;
  }
  const aead_inputs in = aead_inputs_of(ctx, opt, pin->id);
  EVP_CIPHER_CTX* c = ctx.cipher.get();
  int outlen = 0;
  // Same order as in aead_seal: nonce, additional data, payload. The expected tag has to be set
  // before the final call, which does the comparison.
  if (!EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, in.nonce, -1) ||
      !EVP_CipherUpdate(c, nullptr, &outlen, in.aad, in.aad_len) ||
      !EVP_CipherUpdate(c, buf_bend(*work), &outlen, buf_bptr(b), b.len) || !buf_inc_len(work, outlen) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_SIZE, tag) != 1) {
    msg(D_CRYPT_ERRORS, "%s: cipher update failed", kDecryptError);
    return false;
  }
  // Until this call succeeds the plaintext in work is unverified. On false, channel_decrypt does
  // not hand work over and sets the packet length to zero.
  if (!EVP_CipherFinal_ex(c, buf_bend(*work), &outlen) || !buf_inc_len(work, outlen)) {
    msg(D_CRYPT_ERRORS, "%s: packet tag authentication failed", kDecryptError);
    return false;
  }
  return true;
}

}  // namespace

// On success buf may describe the memory behind work, so that memory must stay untouched until the
// packet is sent. An empty packet, or one without keys, passes through unchanged. On failure
// buf->len is 0, and the caller has nothing to send.
void channel_encrypt(buffer* buf, buffer work, const protection_options& opt,
                     const frame_layout& frame, std::time_t now) {
  if (buf->len <= 0 || !opt.key_pair) return;
  key_context& ctx = opt.key_pair->encrypt;
  const bool long_form = (opt.flags & PROT_LONG_PACKET_ID) != 0;

  if (ctx.aead) {
    if (!aead_seal(*buf, &work, opt, frame, now)) goto err;
    *buf = work;
    return;
  }

  if (ctx.cipher) {
    std::uint8_t iv[OPENSSL_MAX_IV_LENGTH] = {};
    const int iv_size = ctx.iv_size;
    if (ctx.mode == EVP_CIPH_CBC_MODE) {
      // CBC needs an IV that cannot be predicted. Without PROT_USE_IV it stays all zero and is not
      // sent; the receiver must be configured the same way.
      if (opt.flags & PROT_USE_IV) prng_fill(iv, iv_size);
      if (opt.pid) {
        const pid_value v = pid_next_outgoing(&opt.pid->send, long_form, now);
        // In CBC mode the packet ID is put in front of the payload before encryption, so it
        // travels encrypted and the caller's buffer needs headroom for it.
        KELMAR_ASSERT(pid_write(v, buf, long_form, true));
      }
    } else if (ctx.mode == EVP_CIPH_CFB_MODE || ctx.mode == EVP_CIPH_OFB_MODE) {
      KELMAR_ASSERT(opt.flags & PROT_USE_IV);
      KELMAR_ASSERT(opt.pid);
      // In these modes the packet ID and time are the IV, with the remaining bytes zero: 8 of 16
      // for AES. A random IV is not needed, only one that never repeats under a key, because a
      // repeat would reuse the key stream.
      KELMAR_ASSERT(iv_size >= PID_SIZE_LONG);
      const pid_value v = pid_next_outgoing(&opt.pid->send, true, now);
      put_u32_be(iv, v.id);
      put_u32_be(iv + 4, static_cast<std::uint32_t>(v.time));
    } else {
      KELMAR_ASSERT(false);
    }

    if (!frame_buf_init(&work, frame, 0) ||
        !EVP_CipherInit_ex(ctx.cipher.get(), nullptr, nullptr, nullptr, iv, -1))
      goto err;
    // Padding can add up to one block: 104 bytes with a 16-byte block become 112, and 112 become
    // 128.
    if (!buf_safe(work, buf->len + ctx.block_size)) {
      msg(D_CRYPT_ERRORS, "ENCRYPT: buffer size error, bc=%d bo=%d bl=%d wc=%d wo=%d wl=%d cbs=%d",
          buf->capacity, buf->offset, buf->len, work.capacity, work.offset, work.len, ctx.block_size);
      goto err;
    }
    int outlen = 0;
    if (!EVP_CipherUpdate(ctx.cipher.get(), buf_bend(work), &outlen, buf_bptr(*buf), buf->len) ||
        !buf_inc_len(&work, outlen))
      goto err;
    if (!EVP_CipherFinal_ex(ctx.cipher.get(), buf_bend(work), &outlen) || !buf_inc_len(&work, outlen))
      goto err;
    // The IV goes in front of the ciphertext before the HMAC is computed, so that the HMAC covers
    // it too.
    if (opt.flags & PROT_USE_IV) KELMAR_ASSERT(buf_write_prepend(&work, iv, iv_size));
  } else {
    if (opt.pid) {
      const pid_value v = pid_next_outgoing(&opt.pid->send, long_form, now);
      KELMAR_ASSERT(pid_write(v, buf, long_form, true));
    }
    // Without a cipher no data is copied: work becomes a second descriptor of the caller's own
    // memory, and the HMAC goes into that buffer's headroom.
    work = *buf;
  }

  if (ctx.hmac) {
    const int n = ctx.hmac_size;
    // The HMAC is computed over all that follows it. With AES-256-CBC and SHA1, 100 bytes plus a
    // 4-byte packet ID are padded to 112, the IV makes 128 and the HMAC 148.
    std::uint8_t* out = buf_prepend(&work, n);
    KELMAR_ASSERT(out);
    if (!hmac_ctx_reset(ctx.hmac.get()) || !hmac_ctx_update(ctx.hmac.get(), out + n, work.len - n) ||
        !hmac_ctx_final(ctx.hmac.get(), out, n))
      goto err;
  }
  *buf = work;
  return;

err:
  crypto_clear_error();
  buf->len = 0;
}

// Undoes channel_encrypt in reverse order: HMAC, IV, cipher, packet ID, then the replay test. It
// returns true with buf holding the plaintext, or false with buf->len 0. An empty packet, or one
// without keys, is returned as it came, with true.
bool channel_decrypt(buffer* buf, buffer work, const protection_options& opt,
                     const frame_layout& frame, std::time_t now) {
  if (buf->len <= 0 || !opt.key_pair) return true;
  key_context& ctx = opt.key_pair->decrypt;
  const bool long_form = (opt.flags & PROT_LONG_PACKET_ID) != 0;
  pid_value pin;
  bool have_pin = false;

  if (ctx.aead) {
    if (!aead_open(*buf, &work, opt, frame, &pin)) goto err;
    have_pin = true;
  } else if (ctx.hmac) {
    const int n = ctx.hmac_size;
    if (buf->len < n) {
      msg(D_CRYPT_ERRORS, "%s: missing authentication info", kDecryptError);
      goto err;
    }
    std::uint8_t local[OPENSSL_MAX_MD_SIZE];
    const std::uint8_t* p = buf_bptr(*buf);
    if (!hmac_ctx_reset(ctx.hmac.get()) || !hmac_ctx_update(ctx.hmac.get(), p + n, buf->len - n) ||
        !hmac_ctx_final(ctx.hmac.get(), local, n))
      goto err;
    // With an HMAC configured, nothing is decrypted before it has matched, so altered data never
    // reaches the padding check, whose errors could otherwise tell a sender something about the
    // plaintext.
    if (!equal_constant_time(local, p, n)) {
      ++g_run_counters.drop_bad_hmac;
      msg(D_CRYPT_ERRORS, "%s: packet HMAC authentication failed", kDecryptError);
      goto err;
    }
    if (!buf_advance(buf, n)) goto err;
  }

  if (ctx.aead) {
    // opened above
  } else if (ctx.cipher) {
    const int iv_size = ctx.iv_size;
    std::uint8_t iv[OPENSSL_MAX_IV_LENGTH] = {};
    if (!frame_buf_init(&work, frame, FRAME_HEADROOM_MARKER_DECRYPT)) {
      msg(D_CRYPT_ERRORS, "%s: buffer overflow", kDecryptError);
      goto err;
    }
    if (opt.flags & PROT_USE_IV) {
      if (!buf_read(buf, iv, iv_size)) {
        msg(D_CRYPT_ERRORS, "%s: missing IV info", kDecryptError);
        goto err;
      }
    }
    // Tested after the IV has been taken off, so a packet that holds only an IV is refused here.
    if (buf->len < 1) {
      msg(D_CRYPT_ERRORS, "%s: missing payload", kDecryptError);
      goto err;
    }
    if (!EVP_CipherInit_ex(ctx.cipher.get(), nullptr, nullptr, nullptr, iv, -1)) {
      msg(D_CRYPT_ERRORS, "%s: cipher init failed", kDecryptError);
      goto err;
    }
    if (!buf_safe(work, buf->len)) {
      msg(D_CRYPT_ERRORS, "%s: buffer overflow", kDecryptError);
      goto err;
    }
    int outlen = 0;
    if (!EVP_CipherUpdate(ctx.cipher.get(), buf_bend(work), &outlen, buf_bptr(*buf), buf->len) ||
        !buf_inc_len(&work, outlen)) {
      msg(D_CRYPT_ERRORS, "%s: cipher update failed", kDecryptError);
      goto err;
    }
    if (!EVP_CipherFinal_ex(ctx.cipher.get(), buf_bend(work), &outlen) || !buf_inc_len(&work, outlen)) {
      msg(D_CRYPT_ERRORS, "%s: cipher final failed", kDecryptError);
      goto err;
    }
    if (ctx.mode == EVP_CIPH_CBC_MODE) {
      if (opt.pid) {
        // The CBC packet ID is the start of the plaintext and can be read only now; reading it
        // also removes it from the payload.
        if (!pid_read(&pin, &work, long_form)) {
          msg(D_CRYPT_ERRORS, "%s: error reading CBC packet-id", kDecryptError);
          goto err;
        }
        have_pin = true;
      }
    } else if (ctx.mode == EVP_CIPH_CFB_MODE || ctx.mode == EVP_CIPH_OFB_MODE) {
      KELMAR_ASSERT(opt.flags & PROT_USE_IV);
      KELMAR_ASSERT(opt.pid);
      // The ID is read out of the IV with the long form, matching the two 32-bit values that
      // channel_encrypt stored there; the plaintext itself carries no ID.
      buffer ivbuf = buf_on_memory(iv, static_cast<std::size_t>(iv_size));
      if (!pid_read(&pin, &ivbuf, true)) {
        msg(D_CRYPT_ERRORS, "%s: error reading CFB/OFB packet-id", kDecryptError);
        goto err;
      }
      have_pin = true;
    } else {
      KELMAR_ASSERT(false);
    }
  } else {
    work = *buf;
    if (opt.pid) {
      if (!pid_read(&pin, &work, long_form)) {
        msg(D_CRYPT_ERRORS, "%s: error reading packet-id", kDecryptError);
        goto err;
      }
      // The ID is always taken off the payload, but with PROT_IGNORE_PACKET_ID it is not tested
      // for replay.
      have_pin = !(opt.flags & PROT_IGNORE_PACKET_ID);
    }
  }

  // The replay window is touched only after the HMAC or tag check has passed. If it came earlier,
  // a forged packet with a high ID could move the window and make genuine packets look old.
  if (have_pin) {
    pid_reap_if_due(&opt.pid->rec, now);
    if (!pid_test(&opt.pid->rec, pin)) {
      ++g_run_counters.drop_replay;
      if (!(opt.flags & PROT_MUTE_REPLAY)) {
        arena a = arena_new();
        msg(D_REPLAY_ERRORS,
            "%s: bad packet ID (may be a replay): %s -- see the man page entry for --no-replay and "
            "--replay-window for more info or silence this warning with --mute-replay-warnings",
            kDecryptError, pid_print(pin, true, &a));
        arena_free(&a);
      }
      goto err;
    }
    // Recorded only after pid_test has accepted it, so a second copy of the same packet finds its
    // ID already taken.
    pid_record(&opt.pid->rec, pin, now);
    if (opt.persist && long_form) pid_window_to_persist(opt.persist, *opt.pid);
  }
  *buf = work;
  return true;

err:
  crypto_clear_error();
  buf->len = 0;
  return false;
}

// ---- keys -----------------------------------------------------------------------------

bool validate_key(const key_material& key, const cipher_spec& spec) {
  if (!spec.cipher) return true;
  bool zero = true;
  for (int i = 0; i < spec.cipher_length; ++i)
    if (key.cipher[i]) zero = false;
  if (zero && spec.cipher_length > 0) {
    msg(D_CRYPT_ERRORS, "CRYPTO INFO: WARNING: zero key detected");
    return false;
  }
  const int ndc = des_block_count(spec);
  if (ndc > 0 && !check_key_des(key.cipher, spec.cipher_length, ndc)) return false;
  return true;
}

void adjust_key_parity(key_material* key, const cipher_spec& spec) {
  const int ndc = des_block_count(spec);
  if (ndc > 0) fixup_key_des(key->cipher, spec.cipher_length, ndc);
}

// Draws again until validate_key accepts the result, with the parity set first, since random bytes
// would nearly always fail the parity test. Without a spec both parts are filled to their maximum
// length and not validated.
void make_random_key(key_material* key, const cipher_spec* spec) {
  do {
    key_material_wipe(key);
    int cipher_len = MAX_CIPHER_KEY_LENGTH;
    int hmac_len = MAX_HMAC_KEY_LENGTH;
    if (spec && spec->cipher && spec->cipher_length > 0 && spec->cipher_length <= MAX_CIPHER_KEY_LENGTH)
      cipher_len = spec->cipher_length;
    if (spec && spec->digest && spec->hmac_length > 0 && spec->hmac_length <= MAX_HMAC_KEY_LENGTH)
      hmac_len = spec->hmac_length;
    // Only the lengths in use are filled; the bytes beyond them stay zero from the wipe.
    if (!rand_bytes(key->cipher, cipher_len) || !rand_bytes(key->hmac, hmac_len))
      msg(msg_fatal, "ERROR: Random number generator cannot obtain entropy for key generation");
    if (spec) adjust_key_parity(key, *spec);
  } while (spec && !validate_key(*key, *spec));
}

bool write_key(const key_material& key, const cipher_spec& spec, buffer* buf) {
  KELMAR_ASSERT(spec.cipher_length <= MAX_CIPHER_KEY_LENGTH);
  KELMAR_ASSERT(spec.hmac_length <= MAX_HMAC_KEY_LENGTH);
  // Room for the whole record is checked first, so a short buffer is left without a partial key.
  // AES-256-CBC with SHA1 takes 2 + 32 + 20 = 54 bytes.
  if (!buf_safe(*buf, 2 + spec.cipher_length + spec.hmac_length)) return false;
  return buf_write_u8(buf, spec.cipher_length) && buf_write_u8(buf, spec.hmac_length) &&
         buf_write(buf, key.cipher, spec.cipher_length) && buf_write(buf, key.hmac, spec.hmac_length);
}

// Returns 1 for a key, 0 when the peer's lengths differ from the local spec, and -1 when the
// record is cut short. In the last two cases buf keeps its position and the key stays wiped.
int read_key_record(key_material* key, const cipher_spec& spec, buffer* buf) {
  key_material_wipe(key);
  buffer b = *buf;   // committed only on success
  const int cipher_length = buf_read_u8(&b);
  const int hmac_length = buf_read_u8(&b);
  if (cipher_length < 0 || hmac_length < 0) goto read_err;
  if (cipher_length != spec.cipher_length || hmac_length != spec.hmac_length) {
    msg(D_TLS_KEY_ERRORS,
        "TLS Error: key length mismatch, local cipher/hmac %d/%d, remote cipher/hmac %d/%d",
        spec.cipher_length, spec.hmac_length, cipher_length, hmac_length);
    return 0;
  }
  if (!buf_read(&b, key->cipher, cipher_length) || !buf_read(&b, key->hmac, hmac_length)) goto read_err;
  *buf = b;
  return 1;

read_err:
  key_material_wipe(key);
  msg(D_TLS_KEY_ERRORS, "TLS Error: error reading key from remote");
  return -1;
}

// OPENSSL_cleanse is used because a plain memset on memory that is about to go out of use may be
// optimized away.
void key_material_wipe(key_material* key) { OPENSSL_cleanse(key, sizeof *key); }

void key_material_set_wipe(key_material_set* ks) { OPENSSL_cleanse(ks, sizeof *ks); }

// The two one-way directions use slots 0 and 1 in opposite order, so one peer has to take the
// normal and the other the inverse setting. KEYDIR_BOTH uses slot 0 for both ways and needs one
// key instead of two.
void key_slot_choice_init(key_slot_choice* kds, int key_direction) {
  switch (key_direction) {
    case KEYDIR_NORMAL:
      *kds = {0, 1, 2};
      break;
    case KEYDIR_INVERSE:
      *kds = {1, 0, 2};
      break;
    case KEYDIR_BOTH:
      *kds = {0, 0, 1};
      break;
    default:
      KELMAR_ASSERT(false);
  }
}

int parse_key_direction(const char* str, msg_flags msglevel) {
  // No direction given means one key shared by both ways. That is a valid result, unlike -1, which
  // stands for an unknown text when msglevel is not fatal.
  if (!str) return KEYDIR_BOTH;
  if (std::strcmp(str, "0") == 0) return KEYDIR_NORMAL;
  if (std::strcmp(str, "1") == 0) return KEYDIR_INVERSE;
  msg(msglevel, "Unknown key direction '%s' -- must be '0' or '1'", str);
  return -1;
}

const char* key_direction_text(int key_direction, bool remote) {
  switch (key_direction) {
    case KEYDIR_NORMAL:
      // The remote text is the opposite of the local one, because the peer must use the other
      // direction. With KEYDIR_BOTH there is nothing to show, and the result is null.
      return remote ? "1" : "0";
    case KEYDIR_INVERSE:
      return remote ? "0" : "1";
    default:
      return nullptr;
  }
}

void require_key_count(const char* filename, const char* option, const key_material_set& ks,
                       int needed) {
  if (ks.n < needed)
    msg(msg_fatal,
        "Key file '%s' used in --%s contains insufficient key material [keys found=%d required=%d] "
        "-- try generating a new key file with 'kelmar --genkey --secret [file]', or use the existing "
        "key file in bidirectional mode by specifying --%s without a key direction parameter",
        filename, option, ks.n, needed, option);
}

void verify_fix_key_set(key_material_set* ks, const cipher_spec& spec, const char* filename) {
  // At most the first two keys are looked at, as no direction setting uses a slot above 1. Parity
  // is repaired before the check, so a DES key is not refused for its parity bits alone.
  for (int i = 0; i < ks->n && i < 2; ++i) {
    adjust_key_parity(&ks->keys[i], spec);
    if (!validate_key(ks->keys[i], spec))
      msg(msg_fatal, "Key #%d in '%s' is bad.  Try making a new key with --genkey.", i + 1, filename);
  }
}

// ---- IV generator ---------------------------------------------------------------------

void prng_uninit() {
  // The wipe needs md_size and secret_len, so it has to come before the assignment that resets
  // them and frees the memory.
  if (g_prng.data) OPENSSL_cleanse(g_prng.data.get(), static_cast<std::size_t>(g_prng.md_size + g_prng.secret_len));
  g_prng = nonce_prng{};
}

// A null name switches the generator off. The old state is dropped in every case, so a repeated
// call starts with a fresh seed.
void prng_setup(const char* md_name, int nonce_secret_len) {
  prng_uninit();
  if (!md_name) return;
  const EVP_MD* md = digest_lookup(md_name);
  if (!md) return;
  KELMAR_ASSERT(nonce_secret_len >= NONCE_SECRET_LEN_MIN && nonce_secret_len <= NONCE_SECRET_LEN_MAX);
  g_prng.md.reset(EVP_MD_fetch(nullptr, md_kt_name(md), nullptr));
  if (!g_prng.md) msg(M_FATAL_TLS, "Message hash algorithm '%s' not found", md_name);
  g_prng.md_size = md_kt_size(md);
  g_prng.secret_len = nonce_secret_len;
  g_prng.data.reset(new std::uint8_t[static_cast<std::size_t>(g_prng.md_size + nonce_secret_len)]);
  g_prng.ctx.reset(EVP_MD_CTX_new());
  if (!g_prng.ctx) out_of_memory();
  prng_reseed();
}

void prng_reseed() {
  if (!g_prng.data) return;
  // Replaces the digest part and the secret tail together, so output after a reseed does not
  // depend on anything before it.
  if (!rand_bytes(g_prng.data.get(), g_prng.md_size + g_prng.secret_len))
    msg(msg_fatal, "ERROR: Random number generator cannot obtain entropy for PRNG");
  g_prng.processed = 0;
}

namespace {

// Strong random bytes for small requests (a packet's IV, a salt) come from a pool refilled
// with one library call per 4 KiB: the library's generator costs a re-keying per call,
// which per packet is a large share of the sending side. Bytes handed out are wiped.
struct random_pool {
  std::uint8_t bytes[4096];
  // Index of the first byte not yet handed out. Starting at the end makes the first request fill
  // the pool.
  int used = sizeof bytes;   // empty
};
random_pool g_random_pool;

}  // namespace

bool strong_random_bytes(std::uint8_t* output, int len) {
  random_pool& p = g_random_pool;
  constexpr int kPoolSize = static_cast<int>(sizeof p.bytes);
  // Larger requests bypass the pool, where they would use up much of a refill and gain little from
  // sharing the call.
  if (len > 256) return rand_bytes(output, len);
  // When the rest is too short, it is overwritten by the refill and not combined with new bytes.
  // With 16-byte IVs one refill serves 256 packets.
  if (kPoolSize - p.used < len) {
    if (!rand_bytes(p.bytes, kPoolSize)) return false;
    p.used = 0;
  }
  std::memcpy(output, p.bytes + p.used, static_cast<std::size_t>(len));
  // Wiped at once, so bytes already given out cannot be found in the pool later.
  OPENSSL_cleanse(p.bytes + p.used, static_cast<std::size_t>(len));
  p.used += len;
  return true;
}

void prng_fill(std::uint8_t* output, int len) {
  if (!g_prng.md) {
    if (!strong_random_bytes(output, len))
      msg(msg_fatal, "ERROR: Random number generator cannot obtain entropy for PRNG");
    return;
  }
  // Each step hashes the old digest together with the secret and writes the new digest over the
  // old one. An observer sees digests, but cannot compute the next one without the secret tail.
  const int total = g_prng.md_size + g_prng.secret_len;
  while (len > 0) {
    const int k = len < g_prng.md_size ? len : g_prng.md_size;
    unsigned int outlen = 0;
    // The secret tail is mixed into every step and only changes at a reseed.
    if (!EVP_DigestInit_ex(g_prng.ctx.get(), g_prng.md.get(), nullptr) ||
        !EVP_DigestUpdate(g_prng.ctx.get(), g_prng.data.get(), static_cast<std::size_t>(total)) ||
        !EVP_DigestFinal_ex(g_prng.ctx.get(), g_prng.data.get(), &outlen))
      msg(M_FATAL_TLS, "nonce PRNG digest failed");
    std::memcpy(output, g_prng.data.get(), static_cast<std::size_t>(k));
    output += k;
    len -= k;
    g_prng.processed += k;
    // The limit has to be exceeded: with 16-byte requests the 64th brings the count to 1024, and
    // the 65th triggers the reseed.
    if (g_prng.processed > kPrngReseedBytes) prng_reseed();
  }
}

int prng_bytes_since_reseed() { return g_prng.processed; }

int random_nonnegative() {
  std::uint8_t b[4];
  prng_fill(b, sizeof b);
  const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | b[3];
  return static_cast<int>(v & 0x7FFFFFFFu);   // never negative, INT_MIN included
}

// ---- engines, listings, self-test --------------------------------------------------

void crypto_engine_init(const char* engine_name) {
  // Runs once until crypto_engine_cleanup clears the flag; a later call with another engine name
  // has no effect before that.
  if (g_engine_initialized) return;
  KELMAR_ASSERT(engine_name);
  g_engine_initialized = true;
  engine_load_builtin();
  if (std::strcmp(engine_name, "auto") == 0) {
    msg(M_INFO, "Initializing OpenSSL auto engine support");
    engine_register_all();
    return;
  }
  const char* id = nullptr;
  if (!engine_load(engine_name, &id)) msg(msg_fatal, "OpenSSL error: cannot load engine '%s'", engine_name);
  if (!engine_set_default_current())
    msg(msg_fatal, "OpenSSL error: ENGINE_set_default failed on engine '%s'", engine_name);
  msg(M_INFO, "Initializing OpenSSL support for engine '%s'", id ? id : engine_name);
}

void crypto_engine_cleanup() {
  if (!g_engine_initialized) return;
  engine_release_all();
  g_engine_initialized = false;
}

void list_ciphers() {
  crypto_lib_init();
  msg(M_LISTING,
      "The following ciphers and cipher modes are available\n"
      "for use with KELMAR.  Each cipher shown below may be\n"
      "used as a parameter to the --cipher option.  The default\n"
      "key size is shown as well as whether or not it can be\n"
      "changed with the --keysize directive.  Using a CBC mode\n"
      "is recommended. In static key mode only CBC mode is allowed.\n");
  // Walks the library's numeric object IDs. Many numbers have no name and many names are not
  // ciphers, so both lookups may come back null.
  for (int nid = 0; nid < 10000; ++nid) {
    const char* sn = OBJ_nid2sn(nid);
    if (!sn) continue;
    const EVP_CIPHER* c = cipher_kt_get(sn);
    if (!c) continue;
    const bool cbc = cipher_kt_mode_cbc(c);
    if (!cbc && !cipher_kt_mode_ofb_cfb(c) && !cipher_kt_mode_aead(c)) continue;
    msg(M_LISTING, "%s %d bit default key (%s)%s", cipher_kt_name(c), cipher_kt_key_size(c) * 8,
        cipher_kt_variable_key(c) ? "variable" : "fixed", cbc ? "" : " (TLS client/server mode)");
  }
  msg(M_LISTING, "%s", "");
  // The failed lookups of the walk can leave errors in the library's queue, which would otherwise
  // show up in an unrelated message.
  crypto_clear_error();
}

void list_digests() {
  crypto_lib_init();
  msg(M_LISTING,
      "The following message digests are available for use with\n"
      "KELMAR.  A message digest is used in conjunction with\n"
      "the HMAC function, to authenticate received packets.\n"
      "You can specify a message digest as parameter to\n"
      "the --auth option.\n");
  for (int nid = 0; nid < 10000; ++nid) {
    const char* sn = OBJ_nid2sn(nid);
    if (!sn) continue;
    const EVP_MD* md = md_kt_get(sn);
    if (!md) continue;
    msg(M_LISTING, "%s %d bit digest size", sn, md_kt_size(md) * 8);
  }
  msg(M_LISTING, "%s", "");
  crypto_clear_error();
}

void list_engines() {
  msg(M_LISTING, "OpenSSL Crypto Engines\n");
  engine_load_builtin();
  engine_each([](const char* name, const char* id, void*) { msg(M_LISTING, "%s [%s]", name, id); }, nullptr);
  engine_release_all();
}

// Sends packets of each length from 1 to the tunnel MTU through channel_encrypt and
// channel_decrypt with the same options. The key pair must therefore decrypt what it encrypts, and
// a mismatch is fatal.
void crypto_self_test(const protection_options& opt, const frame_layout& frame) {
  // Freed on every way out, the fatal one included.
  struct owned_buf {
    buffer b;
    explicit owned_buf(int size) : b(alloc_buf(static_cast<std::size_t>(size))) {}
    ~owned_buf() { free_buf(&b); }
  };
  const int size = frame_buf_size(frame);
  owned_buf src(size), buf(size), encrypt_work(size), decrypt_work(size);
  KELMAR_ASSERT(frame_buf_init(&encrypt_work.b, frame, 0));

  msg(M_INFO, "Entering KELMAR crypto self-test mode.");
  for (int i = 1; i <= frame_tun_mtu(frame); ++i) {
    std::int64_t sec = 0;
    std::int32_t usec = 0;
    host::get().sys->now(&sec, &usec);
    const std::time_t now = static_cast<std::time_t>(sec);
    msg(M_INFO, "TESTING ENCRYPT/DECRYPT of packet length=%d", i);

    KELMAR_ASSERT(buf_init(&src.b, 0));
    std::uint8_t* p = buf_write_alloc(&src.b, i);
    KELMAR_ASSERT(p);
    if (!rand_bytes(p, i)) msg(msg_fatal, "ERROR: Random number generator cannot obtain entropy for key generation");

    // Only the descriptor is copied, afresh in each round, because the two channel calls redirect
    // it to their work buffers.
    buffer b = buf.b;   // ends up describing the decrypt work buffer
    KELMAR_ASSERT(frame_buf_init(&b, frame, 0));
    KELMAR_ASSERT(buf_copy(&b, src.b));
    channel_encrypt(&b, encrypt_work.b, opt, frame, now);
    (void)channel_decrypt(&b, decrypt_work.b, opt, frame, now);

    // Also catches a failed decryption, whose return value is ignored above: it leaves length 0,
    // and i is at least 1.
    if (b.len != src.b.len) msg(msg_fatal, "SELF TEST FAILED, src.len=%d buf.len=%d", src.b.len, b.len);
    for (int j = 0; j < i && j < b.len; ++j) {
      const int in = buf_bptr(src.b)[j];
      const int out = buf_bptr(b)[j];
      if (in != out) msg(msg_fatal, "SELF TEST FAILED, pos=%d in=%d out=%d", j, in, out);
    }
  }
  msg(M_INFO, "KELMAR crypto self-test mode SUCCEEDED.");
}

int crypto_overhead(const cipher_spec& spec, bool cipher_defined, bool use_iv, bool packet_id,
                    bool long_form) {
  int n = 0;
  // AEAD has no padding, sends no separate IV and uses no HMAC, so its overhead is fixed and the
  // other parameters do not matter.
  if (cipher_defined && cipher_kt_mode_aead(spec.cipher)) return PID_SIZE_SHORT + AEAD_TAG_SIZE;
  if (packet_id) n += pid_size(long_form);
  if (cipher_defined && spec.cipher) {
    if (use_iv) n += cipher_kt_iv_size(spec.cipher);
    // A full block is counted as the largest possible padding. AES-256-CBC with an IV and SHA256
    // thus adds up to 16 + 16 + 32 = 64 bytes, plus the packet ID.
    n += cipher_kt_block_size(spec.cipher);
  }
  n += spec.hmac_length;
  return n;
}

void crypto_frame_overhead(frame_layout* frame, const cipher_spec& spec, bool cipher_defined,
                           bool use_iv, bool packet_id, bool long_form) {
  frame_add_to_hdr_extra(frame, crypto_overhead(spec, cipher_defined, use_iv, packet_id, long_form));
}

// These modes build their IV or nonce from the packet ID. Refusing the options here keeps
// channel_encrypt from failing its assertions on the first packet.
void replay_iv_consistency_check(const cipher_spec& spec, bool packet_id, bool use_iv) {
  if (cipher_kt_mode_ofb_cfb(spec.cipher) && (!packet_id || !use_iv))
    msg(msg_fatal, "--no-replay or --no-iv cannot be used with a CFB or OFB mode cipher");
  if (cipher_kt_mode_aead(spec.cipher) && (!packet_id || !use_iv))
    msg(msg_fatal, "--no-replay or --no-iv cannot be used with an AEAD cipher: its nonce is the packet ID");
}

// ---- MD5 ------------------------------------------------------------------------------

void md5_state_init(md5_state* s) {
  s->ctx.reset(EVP_MD_CTX_new());
  if (!s->ctx) out_of_memory();
  if (!EVP_DigestInit_ex(s->ctx.get(), EVP_md5(), nullptr)) msg(M_FATAL_TLS, "MD5 init");
}

void md5_state_update(md5_state* s, const void* data, std::size_t len) {
  if (!EVP_DigestUpdate(s->ctx.get(), data, len)) msg(M_FATAL_TLS, "MD5 update");
}

void md5_state_final(md5_state* s, md5_digest* out) {
  unsigned int n = 0;
  if (!EVP_DigestFinal_ex(s->ctx.get(), out->digest, &n)) msg(M_FATAL_TLS, "MD5 final");
  // Releases the context, so the state needs md5_state_init again before another update.
  s->ctx.reset();
}

// An all-zero digest counts as "not set", so a zeroed md5_digest can stand for a missing value.
bool md5_digest_defined(const md5_digest& d) {
  for (std::uint8_t b : d.digest)
    if (b) return true;
  return false;
}

bool md5_digest_equal(const md5_digest& a, const md5_digest& b) {
  return std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

const char* md5_hex(const buffer& buf, arena* a) {
  md5_state s;
  md5_digest d;
  md5_state_init(&s);
  md5_state_update(&s, buf_bptr(buf), static_cast<std::size_t>(buf_len(buf)));
  md5_state_final(&s, &d);
  return format_hex_ex(d.digest, sizeof d.digest, 0, 0, "", a);
}

}  // namespace kelmar
