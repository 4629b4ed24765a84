// Pre-shared keys: the static key file (hex key material between fixed header and
// footer lines, from a file or inline text), its generation with --genkey, the
// free-form pass-phrase file of tls-auth, and the per-instance set-up of static-key
// mode and of the tls-auth HMAC keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datachannel/crypto.h"

namespace kelmar {

inline constexpr char STATIC_KEY_HEAD[] = "-----BEGIN Corvane Static key V1-----";
inline constexpr char STATIC_KEY_FOOT[] = "-----END Corvane Static key V1-----";
inline constexpr char INLINE_FILE_TAG[] = "[[INLINE]]";
inline constexpr int KEY_FILE_MAX_SIZE = 2048;   // a key file must be smaller than this
inline constexpr int KEY_FILE_MIN_BYTES = 128;
inline constexpr int KEY_FILE_MAX_BYTES = 256;
inline constexpr int PASSPHRASE_MIN_SIZE = 8;

// Flags of key_file_read.
inline constexpr unsigned KEYFILE_MUST_SUCCEED = 1;
inline constexpr unsigned KEYFILE_INLINE = 2;

// Parser states, in the order a well-formed file passes them.
enum class key_parse_state { INITIAL, HEAD, DATA, DATA_COMPLETE, FOOT, FINISHED };

// What the text parser found; bad_char >= 0 when it stopped at a character that is
// neither hex nor white space inside the key data.
struct key_parse_result {
  key_parse_state state = key_parse_state::INITIAL;
  int bytes = 0;          // key bytes collected (0..256)
  int bad_char = -1;
  int bad_line = 0;
};

// Scans len bytes of key-file text into ks (keys = bytes / 128). No I/O, no messages.
key_parse_result key_file_parse(const std::uint8_t* text, std::size_t len, key_material_set* ks);

// Reads a key file (or inline text with KEYFILE_INLINE); malformed files are fatal with
// the line number; without KEYFILE_MUST_SUCCEED missing keys or footer only give a
// short count.
void key_file_read(key_material_set* ks, const char* file, unsigned flags);
// Writes nkeys fresh random keys to filename (created owner-only); returns the bits
// written. Errors are fatal.
int key_file_write(int nkeys, const char* filename);
// --genkey: writes the file named by --secret and logs it.
void genkey_command(const char* secret_file);

// Digest of the whole pass-phrase file into out (zeroed first); returns the digest size.
int passphrase_file_digest(const char* filename, const EVP_MD* md, std::uint8_t* out, int out_size);

// The tls-auth HMAC keys (no cipher) from a key file, inline key text (is_inline) or a
// pass-phrase file. Clears the pair when there is no file or no HMAC.
void tls_auth_key_load(const cipher_spec& spec, key_context_pair* pair, const char* file_or_text,
                       int key_direction, bool is_inline);

// What static-key mode takes from the options.
struct static_key_config {
  const char* secret = nullptr;          // file name, or the key text when secret_inline
  bool secret_inline = false;
  int key_direction = KEYDIR_BOTH;
  const char* ciphername = "BF-CBC";
  bool ciphername_defined = true;
  const char* authname = "SHA1";
  bool authname_defined = true;
  int keysize = 0;                       // bytes; 0 = the cipher's default
  bool test_crypto = false;
  bool replay = true;
  bool connection_oriented = false;      // the link protocol is a stream
  int replay_window = PID_WINDOW_DEFAULT;
  int replay_time = PID_TIME_WINDOW_DEFAULT;
  bool use_iv = true;
  bool mute_replay = false;
};

// Per instance: packet IDs, the static key pair (kept when already defined), the
// protection flags and the frame overhead. *spec is computed together with the pair
// and must be kept with it: a soft restart that keeps the pair reuses it.
void static_key_setup(const static_key_config& cfg, protection_options* opt, key_context_pair* pair,
                      packet_id* pid, pid_persist* persist, frame_layout* frame, cipher_spec* spec);

}  // namespace kelmar
