// Key-exchange records and data-channel key derivation.
#include "control/key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "config/consistency.h"
#include "config/options.h"
#include "core/env_set.h"
#include "core/error.h"
#include "core/run_counters.h"

namespace kelmar {

namespace {

// Builds and reads the records that two peers exchange inside their TLS session, and turns them
// into data-channel keys. Under key method 2 a client writes first; the server reads that record
// and derives its keys while writing the answer, and the client derives when it reads the answer.
// Two PRF passes over both random halves give one key per direction. Under key method 1 each side
// sends the key it encrypts with, and nothing is derived. The send and receive functions at the
// end wrap the km1 and km2 workers and own the wiping, while the slot carries entropy, keys and
// the authenticated flag between calls.
constexpr msg_flags D_TLS_ERRORS = 1 | mute_category(3);
constexpr int KX_LABEL_MAX = 64;
constexpr int KX_RANDOM_LEN = 32;
constexpr int KX_MASTER_LEN = 48;
constexpr char LABEL_MASTER[] = "Corvane master secret";
constexpr char LABEL_KEY_EXPANSION[] = "Corvane key expansion";
constexpr char IV_VERSION[] = "2.0";

// P_hash (RFC 2246 section 5): out = HMAC(secret, A(1) . seed) . HMAC(secret, A(2) . seed) ...
bool p_hash(const EVP_MD* md, const std::uint8_t* secret, int secret_len, const std::uint8_t* seed,
            int seed_len, std::uint8_t* out, int out_len) {
  const int md_len = EVP_MD_get_size(md);
  std::uint8_t a[EVP_MAX_MD_SIZE];
  std::uint8_t block[EVP_MAX_MD_SIZE];
  // Holds A(i) followed by the seed, the input of each output block; only its first md_len bytes
  // change from round to round.
  std::vector<std::uint8_t> a_seed(static_cast<std::size_t>(md_len + seed_len));
  unsigned n = 0;
  // This first HMAC over the bare seed is A(1); it is chained on and never output itself.
  bool ok = HMAC(md, secret, secret_len, seed, static_cast<std::size_t>(seed_len), a, &n) != nullptr;
  while (ok && out_len > 0) {
    std::memcpy(a_seed.data(), a, static_cast<std::size_t>(md_len));
    std::memcpy(a_seed.data() + md_len, seed, static_cast<std::size_t>(seed_len));
    ok = HMAC(md, secret, secret_len, a_seed.data(), a_seed.size(), block, &n) != nullptr;
    if (!ok) break;
    // The last block is cut to what is still wanted: 48 bytes from SHA-1 are taken as 20, 20 and
    // 8, from MD5 as three times 16.
    const int take = out_len < md_len ? out_len : md_len;
    std::memcpy(out, block, static_cast<std::size_t>(take));
    out += take;
    out_len -= take;
    // A(i+1) is the HMAC of A(i) alone, without the seed.
    ok = HMAC(md, secret, secret_len, a, static_cast<std::size_t>(md_len), a, &n) != nullptr;
  }
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(a_seed.data(), a_seed.size());
  return ok;
}

// Which session ID is the client's: a server passes (remote, own), a client (own, remote).
const std::uint8_t* client_sid_of(const key_exchange_slot& k) { return k.server ? k.remote_sid : k.own_sid; }
// Ordering the IDs by role rather than by local and remote gives both ends the same PRF seed, and
// so the same keys.
const std::uint8_t* server_sid_of(const key_exchange_slot& k) { return k.server ? k.own_sid : k.remote_sid; }

// Wipes the bytes the record occupied and leaves the buffer empty at its start offset.
void wipe_record(buffer* buf, const buffer& start) {
  // On the receive side the snapshot predates parsing, so its offset and length still span the
  // whole plaintext although the reads have moved buf on.
  if (start.data && start.len > 0) OPENSSL_cleanse(start.data + start.offset, static_cast<std::size_t>(start.len));
  *buf = start;
  buf->len = 0;
}

// The options string, compared with the expected one when the check is on. A difference
// logs the warnings; with --opt-verify it also withdraws the authentication.
void compare_options(const key_exchange_settings& s, key_exchange_slot* slot, char* received, int len) {
  if (s.disable_occ) return;
  const char* expected = s.remote_options ? s.remote_options : "";
  // len counts the terminating NUL, in both key methods.
  if (consistency_equal(received, expected, len)) return;
  consistency_warn(received, expected, len);
  if (s.ssl_flags & SSLF_OPT_VERIFY) {
    msg(D_TLS_ERRORS, "Option inconsistency warnings triggering disconnect due to --opt-verify");
    // In a key method 2 read this does not fail the call: it still returns true with the slot
    // unauthenticated, and a server's next km2_write then sends its record without deriving keys.
    slot->authenticated = false;
  }
}

// Record order: four zero bytes, the method byte 2, the entropy, then options, username, password
// and peer info as sized strings. The options therefore start at byte 117 in a client's record (4
// + 1 + 112) and at byte 69 in a server's (4 + 1 + 64). key_method_2_parse reads the same layout,
// so the two must change together.
bool km2_write(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot, const char* username,
               const char* password, const char* peer_info) {
  key_entropy* own = slot->server ? &slot->entropy->server : &slot->entropy->client;
  // A client contributes pre-master, random1 and random2; a server random1 and random2.
  std::uint8_t* source = slot->server ? own->random1 : own->pre_master;
  // One call fills several fields, which works because pre_master, random1 and random2 lie next to
  // each other in key_entropy: 112 bytes from pre_master, or 64 from random1.
  const int source_len = slot->server ? 2 * KX_RANDOM_LEN : static_cast<int>(sizeof(key_entropy));
  if (!rand_bytes(source, source_len))
    msg(msg_fatal, "ERROR: Random number generator cannot obtain entropy for key generation [SSL]");

  const char* options = s.local_options ? s.local_options : "";
  // The reader's options field has the same limit, NUL included, so at most 511 characters can be
  // sent.
  if (std::strlen(options) + 1 > static_cast<std::size_t>(KX_OPTIONS_MAX)) return false;
  if (!buf_write_u32(buf, 0) || !buf_write_u8(buf, 2) || !buf_write(buf, source, source_len) ||
      !write_sized_string(buf, options) || !write_sized_string(buf, username) ||
      !write_sized_string(buf, password) || !write_sized_string(buf, peer_info))
    return false;

  // Needs the client's half, so on a server the read must have come first. An unauthenticated slot
  // skips the derivation, yet the record is still sent and the write succeeds.
  if (slot->server && slot->authenticated &&
      !generate_key_expansion(slot->keys, *slot->spec, *slot->entropy, client_sid_of(*slot),
                              server_sid_of(*slot), true)) {
    msg(D_TLS_ERRORS, "TLS Error: server generate_key_expansion failed");
    return false;
  }
  return true;
}

bool km2_read(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot, std::string* peer_info) {
  // Taken before parsing consumes the buffer, so that the too-short message reports the full size.
  const int total = buf_len(*buf);
  // The three text fields alone take 8704 bytes, hence the heap rather than the stack.
  auto rec = std::make_unique<km2_record>();
  key_entropy* peer = slot->server ? &slot->entropy->client : &slot->entropy->server;
  const bool read_credentials = s.verify_user_pass;
  bool ok = false;

  switch (key_method_2_parse(buf, slot->server, read_credentials, peer, rec.get())) {
    case km2_status::too_short:
      msg(D_TLS_ERRORS, "TLS ERROR: Plaintext buffer too short (%d bytes).", total);
      break;
    case km2_status::bad_method:
      msg(D_TLS_ERRORS, "TLS ERROR: Unknown key_method/flags=%d received from remote host", rec->method_byte);
      break;
    case km2_status::bad_entropy:
      msg(D_TLS_ERRORS, "TLS Error: Error reading remote data channel key source entropy from plaintext buffer");
      break;
    case km2_status::bad_options:
      msg(D_TLS_ERRORS, "TLS Error: Failed to read required OCC options string");
      break;
    case km2_status::ok:
      ok = true;
      break;
  }

  // Cleared before any decision, so a value left from earlier cannot survive; from here on a check
  // must set it.
  slot->authenticated = false;
  if (ok && read_credentials) {
    // With the optional flag, missing credentials are no error: the hook is called with empty
    // strings and decides for itself.
    if (!rec->have_credentials && !(s.ssl_flags & SSLF_AUTH_USER_PASS_OPTIONAL)) {
      msg(D_TLS_ERRORS, "TLS Error: Auth Username/Password was not provided by peer");
      ok = false;
    } else {
      if (peer_info) *peer_info = rec->peer_info;
      // The hook's verdict arrives through the slot, not a return value. If it defers or is null,
      // the slot stays unauthenticated while the read goes on and can still succeed.
      if (s.user_pass_verify) s.user_pass_verify(s.hook_arg, slot, rec->username, rec->password);
    }
  } else if (ok) {
    // When no credentials are checked, the certificate result alone decides.
    if (slot->cert_verified) {
      slot->authenticated = true;
    } else {
      ++g_run_counters.auth_failures;
      msg(D_TLS_ERRORS, "TLS Error: Certificate verification failed (key-method 2)");
      ok = false;
    }
  }

  if (ok) {
    if (slot->authenticated && s.final_auth_checks) s.final_auth_checks(s.hook_arg, slot);
    compare_options(s, slot, rec->options, static_cast<int>(std::strlen(rec->options)) + 1);
    // authenticated is tested again here because final_auth_checks and the options comparison may
    // both have cleared it since the hook ran.
    if (slot->authenticated && s.tls_final && !s.tls_final(s.hook_arg, slot)) slot->authenticated = false;
    // The client's own half was filled by its earlier send, and this read has just added the
    // server's. The derivation does not depend on authenticated.
    if (!slot->server && !generate_key_expansion(slot->keys, *slot->spec, *slot->entropy, client_sid_of(*slot),
                                                 server_sid_of(*slot), false)) {
      msg(D_TLS_ERRORS, "TLS Error: client generate_key_expansion failed");
      ok = false;
    }
  }
  // Failures above only set ok, without returning, so that each path reaches this wipe of the
  // password and texts.
  km2_record_wipe(rec.get());
  return ok;
}

bool km1_write(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot, key_material* key) {
  make_random_key(key, slot->spec);
  if (!validate_key(*key, *slot->spec)) {
    msg(D_TLS_ERRORS, "TLS Error: Bad encrypting key generated");
    return false;
  }
  // The key is installed for sending only after it has been validated and written to the record.
  if (!write_key(*key, *slot->spec, buf)) {
    msg(D_TLS_ERRORS, "TLS Error: write_key failed");
    return false;
  }
  key_context_init(&slot->keys->encrypt, *key, *slot->spec, DO_ENCRYPT, "Data Channel Encrypt");
  const char* options = s.local_options ? s.local_options : "";
  // Unlike key method 2, the options go out as bare text with a NUL and no length prefix; they
  // must come last, since the reader takes all remaining bytes as options.
  if (!buf_write(buf, options, static_cast<int>(std::strlen(options)) + 1)) {
    msg(D_TLS_ERRORS, "TLS Error: KM1 write options failed");
    return false;
  }
  return true;
}

bool km1_read(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot, key_material* key) {
  // Tested before anything is parsed, so a peer whose certificate did not pass cannot install a
  // key.
  if (!slot->cert_verified) {
    ++g_run_counters.auth_failures;
    msg(D_TLS_ERRORS, "TLS Error: Certificate verification failed (key-method 1)");
    return false;
  }
  if (read_key_record(key, *slot->spec, buf) != 1) {
    msg(D_TLS_ERRORS, "TLS Error: Error reading data channel key from plaintext buffer");
    return false;
  }
  if (!validate_key(*key, *slot->spec)) {
    msg(D_TLS_ERRORS, "TLS Error: Bad decrypting key received from peer");
    return false;
  }
  // Whatever follows the key is the options string; even an empty one has its NUL, so zero bytes
  // left means the string is missing.
  const int len = buf_len(*buf);
  if (len < 1) {
    msg(D_TLS_ERRORS, "TLS Error: Missing options string");
    return false;
  }
  std::vector<char> received(buf_str(*buf), buf_str(*buf) + len);
  compare_options(s, slot, received.data(), len);
  key_context_init(&slot->keys->decrypt, *key, *slot->spec, DO_DECRYPT, "Data Channel Decrypt");
  slot->authenticated = true;
  return true;
}

}  // namespace

// ---- key material ------------------------------------------------------------------------

void key_entropy_pair_wipe(key_entropy_pair* ks) {
  // Covers both halves, 224 bytes; null is accepted and does nothing.
  if (ks) OPENSSL_cleanse(ks, sizeof *ks);
}

bool tls10_prf(const std::uint8_t* secret, int secret_len, const char* label, const std::uint8_t* client_seed,
               const std::uint8_t* server_seed, const std::uint8_t* client_sid, const std::uint8_t* server_sid,
               std::uint8_t* out, int out_len) {
  const int label_len = static_cast<int>(std::strlen(label));
  // The label bound keeps the writes to seed within its 144 bytes: 64 for the label, 64 for the
  // two randoms and 16 for the session IDs.
  KELMAR_ASSERT(label_len <= KX_LABEL_MAX && secret_len >= 0 && out_len >= 0);
  KELMAR_ASSERT((client_sid == nullptr) == (server_sid == nullptr));
  std::uint8_t seed[KX_LABEL_MAX + 2 * KX_RANDOM_LEN + 2 * KX_SESSION_ID_LEN];
  int seed_len = 0;
  const auto put = [&](const void* p, int n) {
    std::memcpy(seed + seed_len, p, static_cast<std::size_t>(n));
    seed_len += n;
  };
  // The label goes in without its NUL. Both labels here have 21 characters, so the seed is 85
  // bytes for the master secret and 101 with session IDs for the key block.
  put(label, label_len);
  put(client_seed, KX_RANDOM_LEN);
  put(server_seed, KX_RANDOM_LEN);
  if (client_sid) {
    put(client_sid, KX_SESSION_ID_LEN);
    put(server_sid, KX_SESSION_ID_LEN);
  }

  // Halves of ceil(len/2) bytes; they share the middle byte when the length is odd.
  const int half = (secret_len + 1) / 2;
  std::vector<std::uint8_t> sha1_part(static_cast<std::size_t>(out_len));
  // For the 48-byte master secret, half is 24: MD5 is keyed with bytes 0 to 23 and SHA-1 with
  // bytes 24 to 47. The MD5 stream goes straight into out and the SHA-1 stream is xored over it
  // below.
  bool ok = p_hash(EVP_md5(), secret, half, seed, seed_len, out, out_len) &&
            p_hash(EVP_sha1(), secret + (secret_len - half), half, seed, seed_len, sha1_part.data(), out_len);
  for (int i = 0; ok && i < out_len; ++i) out[i] ^= sha1_part[static_cast<std::size_t>(i)];
  // On failure out may already hold the MD5 stream alone, which must not pass for a result.
  if (!ok) OPENSSL_cleanse(out, static_cast<std::size_t>(out_len));
  OPENSSL_cleanse(sha1_part.data(), sha1_part.size());
  OPENSSL_cleanse(seed, sizeof seed);
  return ok;
}

bool key_expansion_material(const key_entropy_pair& ks, const std::uint8_t* client_sid,
                            const std::uint8_t* server_sid, key_material out[2]) {
  // The PRF fills out as one flat run of 256 bytes, so key 0 is bytes 0 to 127 and key 1 bytes 128
  // to 255. Padding or a size change in key_material would break agreement with the peer.
  static_assert(sizeof(key_material) * 2 == 256);
  std::uint8_t master[KX_MASTER_LEN];
  const bool ok =
      tls10_prf(ks.client.pre_master, sizeof ks.client.pre_master, LABEL_MASTER, ks.client.random1,
                ks.server.random1, nullptr, nullptr, master, sizeof master) &&
      tls10_prf(master, sizeof master, LABEL_KEY_EXPANSION, ks.client.random2, ks.server.random2, client_sid,
                server_sid, reinterpret_cast<std::uint8_t*>(out), 2 * static_cast<int>(sizeof(key_material)));
  OPENSSL_cleanse(master, sizeof master);
  return ok;
}

bool generate_key_expansion(key_context_pair* keys, const cipher_spec& spec, const key_entropy_pair& ks,
                            const std::uint8_t* client_sid, const std::uint8_t* server_sid, bool server) {
  key_material km[2];
  bool ok = key_expansion_material(ks, client_sid, server_sid, km);
  for (int i = 0; ok && i < 2; ++i) {
    // Parity is adjusted before validation, so that the check sees the bytes that will be
    // installed.
    adjust_key_parity(&km[i], spec);
    if (!validate_key(km[i], spec)) {
      msg(D_TLS_ERRORS, "TLS Error: Bad dynamic key generated");
      ok = false;
    }
  }
  // Both keys have passed by now; one bad key leaves both contexts in keys untouched.
  if (ok) {
    // A server encrypts with km[1] and decrypts with km[0], a client the other way round, so each
    // side's sending key is the other's receiving key.
    key_context_init(&keys->encrypt, km[server ? 1 : 0], spec, DO_ENCRYPT, "Data Channel Encrypt");
    key_context_init(&keys->decrypt, km[server ? 0 : 1], spec, DO_DECRYPT, "Data Channel Decrypt");
  }
  OPENSSL_cleanse(km, sizeof km);
  return ok;
}

// ---- sized strings -----------------------------------------------------------------------

bool write_sized_string(buffer* buf, const char* s) {
  if (!s || !*s) return buf_write_u16(buf, 0);
  const std::size_t len = std::strlen(s) + 1;
  // Room for the length and text together is checked first, so a string that does not fit leaves
  // no stray length behind. "abc" takes six bytes: 00 04, the three letters and 00.
  if (len > 0xFFFF || !buf_safe(*buf, static_cast<int>(2 + len))) return false;
  return buf_write_u16(buf, static_cast<std::uint16_t>(len)) && buf_write(buf, s, static_cast<int>(len));
}

bool read_sized_string(buffer* buf, char* out, int capacity) {
  // Reading goes through a copy, and *buf moves only when the copy is stored back.
  buffer b = *buf;
  const int len = buf_read_u16(&b);
  if (len < 0) return false;
  if (len == 0) {
    *buf = b;   // an empty string: its length is consumed
    return false;
  }
  if (len > capacity || !buf_read(&b, out, len)) return false;
  // The terminator is forced whatever the peer sent as its last byte, so callers may use strlen on
  // out.
  out[len - 1] = 0;
  *buf = b;
  return true;
}

// ---- peer information --------------------------------------------------------------------

std::string peer_info_text(int detail, const std::uint8_t* gw_hwaddr, const env_set* es) {
  if (detail <= 0) return "";
  std::string t;
  const auto add = [&t](const std::string& line) {
    // The strict comparison leaves room for the NUL. A line that does not fit is dropped whole,
    // and a shorter one after it may still be added.
    if (t.size() + line.size() < static_cast<std::size_t>(KX_PEER_INFO_MAX)) t += line;
  };
  add(std::string("IV_VER=") + IV_VERSION + "\n");
  add("IV_PLAT=win\n");
  add("IV_PROTO=2\n");
  if (detail >= 2) {
    if (gw_hwaddr) {
      char mac[32];
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", gw_hwaddr[0], gw_hwaddr[1], gw_hwaddr[2],
                    gw_hwaddr[3], gw_hwaddr[4], gw_hwaddr[5]);
      add(std::string("IV_HWADDR=") + mac + "\n");
    }
    add(std::string("IV_SSL=") + OpenSSL_version(OPENSSL_VERSION) + "\n");
  }
  // The user's "UV_" entries, then the GUI version entries, each kind in the environment's order.
  const auto add_entries = [&](const char* prefix) {
    env_set_for_each(es, [&](const char* name, const char* value) {
      const std::string entry = std::string(name) + "=" + value;
      // The prefix is matched against "name=value", not the name alone: "UV_" accepts names that
      // begin with it, while "IV_GUI_VER=" with its equals sign accepts just that exact name.
      if (entry.compare(0, std::strlen(prefix), prefix) == 0) add(entry + "\n");
    });
  };
  if (detail >= 2) add_entries("UV_");
  add_entries("IV_GUI_VER=");
  return t;
}

// ---- key method 2 record -------------------------------------------------------------

void km2_record_wipe(km2_record* r) {
  OPENSSL_cleanse(r->options, sizeof r->options);
  OPENSSL_cleanse(r->username, sizeof r->username);
  OPENSSL_cleanse(r->password, sizeof r->password);
  r->have_credentials = false;
  // The bytes are overwritten before clear(), which by itself only resets the length.
  if (!r->peer_info.empty()) OPENSSL_cleanse(r->peer_info.data(), r->peer_info.size());
  r->peer_info.clear();
}

km2_status key_method_2_parse(buffer* buf, bool reader_is_server, bool read_credentials, key_entropy* peer_half,
                              km2_record* rec) {
  rec->method_byte = -1;
  rec->options[0] = rec->username[0] = rec->password[0] = 0;
  rec->have_credentials = false;
  rec->peer_info.clear();

  // The four leading bytes are skipped without looking at their value.
  if (!buf_advance(buf, 4)) return km2_status::too_short;
  rec->method_byte = buf_read_u8(buf);
  // The negative test catches a buffer that ends here. Only the low four bits select the method,
  // so 0x12 is accepted as method 2 with a flag set.
  if (rec->method_byte < 0 || (rec->method_byte & KX_KEY_METHOD_MASK) != 2) return km2_status::bad_method;
  // A server reads the client's whole half; a client the server's random1 and random2.
  std::uint8_t* dest = reader_is_server ? peer_half->pre_master : peer_half->random1;
  const int n = reader_is_server ? static_cast<int>(sizeof(key_entropy)) : 2 * KX_RANDOM_LEN;
  if (!buf_read(buf, dest, n)) return km2_status::bad_entropy;
  // A zero length counts as failure, so a peer that sends an empty options string is rejected with
  // bad_options.
  if (!read_sized_string(buf, rec->options, KX_OPTIONS_MAX)) return km2_status::bad_options;

  if (read_credentials) {
    const bool user = read_sized_string(buf, rec->username, KX_USER_PASS_MAX);
    // Read even when the username failed: an empty username has consumed its two length bytes, and
    // the password must be consumed too for the peer info to line up.
    const bool pass = read_sized_string(buf, rec->password, KX_USER_PASS_MAX);
    rec->have_credentials = user && pass;
    // A username without a password, or the reverse, is blanked, so half a pair never reaches the
    // verify hook.
    if (!rec->have_credentials) {
      OPENSSL_cleanse(rec->username, sizeof rec->username);
      OPENSSL_cleanse(rec->password, sizeof rec->password);
    }
    char info[KX_PEER_INFO_MAX];
    // Peer info is optional: when it is absent, empty or too long the field stays empty and the
    // status is still ok.
    if (read_sized_string(buf, info, sizeof info) && info[0]) rec->peer_info = info;
    OPENSSL_cleanse(info, sizeof info);
  }
  return km2_status::ok;
}

// ---- the exchange ----------------------------------------------------------------------

bool send_key_method_2(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot, const char* username,
                       const char* password, const char* peer_info) {
  KELMAR_ASSERT(buf_len(*buf) == 0);
  KELMAR_ASSERT(s.key_method == 2);
  const buffer start = *buf;
  const bool ok = km2_write(buf, s, slot, username, password, peer_info);
  // A failed write may have appended part of a record; resetting the buffer keeps that fragment
  // from being sent.
  if (!ok) {
    msg(D_TLS_ERRORS, "TLS Error: Key Method #2 write failed");
    wipe_record(buf, start);
  }
  // A server has both halves now (keys derived or the slot not authenticated); a client
  // still needs its half for the server's answer.
  if (!ok || slot->server) key_entropy_pair_wipe(slot->entropy);
  return ok;
}

bool receive_key_method_2(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot,
                          std::string* peer_info) {
  KELMAR_ASSERT(s.key_method == 2);
  const buffer start = *buf;
  const bool ok = km2_read(buf, s, slot, peer_info);
  // Wiped on success as well, because the plaintext holds the peer's random material and perhaps a
  // password.
  wipe_record(buf, start);
  // The server derives in its write, so it keeps the client's half until then.
  if (!ok || !slot->server) key_entropy_pair_wipe(slot->entropy);
  return ok;
}

bool send_key_method_1(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot) {
  KELMAR_ASSERT(buf_len(*buf) == 0);
  const buffer start = *buf;
  key_material key;
  const bool ok = km1_write(buf, s, slot, &key);
  // The local copy is wiped on either outcome; after success the key remains in the encrypt
  // context and in the record waiting to be sent.
  key_material_wipe(&key);
  if (!ok) wipe_record(buf, start);
  return ok;
}

bool receive_key_method_1(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot) {
  const buffer start = *buf;
  key_material key;
  const bool ok = km1_read(buf, s, slot, &key);
  key_material_wipe(&key);
  // The record contains the peer's raw key, so it is erased whether or not the read succeeded.
  wipe_record(buf, start);
  return ok;
}

}  // namespace kelmar
