// The key exchange inside TLS: the record each side writes into its TLS connection once
// the handshake is done (key method 2: random material, options string, credentials and
// peer information; key method 1: a plain data-channel key), the TLS 1.0 pseudo-random
// function, and the two data-channel keys derived from both sides' material and bound
// to both session IDs. No I/O: credentials, session IDs and texts are arguments.
#pragma once

#include <cstdint>
#include <string>

#include "core/buffer.h"
#include "datachannel/crypto.h"

namespace kelmar {

struct env_set;

inline constexpr int KX_SESSION_ID_LEN = 8;
inline constexpr int KX_OPTIONS_MAX = 512;       // options string with its NUL
inline constexpr int KX_USER_PASS_MAX = 4096;    // username or password field
inline constexpr int KX_PEER_INFO_MAX = 1536;    // peer-info text with its NUL
inline constexpr int KX_KEY_METHOD_MASK = 0x0F;  // the high bits are flags

// ---- key material ------------------------------------------------------------------------

struct key_entropy {
  std::uint8_t pre_master[48];   // meaningful in the client's half only
  std::uint8_t random1[32];
  std::uint8_t random2[32];
};
static_assert(sizeof(key_entropy) == 112);

struct key_entropy_pair {
  key_entropy client;
  key_entropy server;
};
static_assert(sizeof(key_entropy_pair) == 224);

void key_entropy_pair_wipe(key_entropy_pair* ks);

// TLS 1.0 PRF (P_MD5 over the first half of the secret xor P_SHA1 over the second)
// with seed = label . client_seed(32) . server_seed(32) [. client_sid(8) . server_sid(8)];
// both session IDs or neither. False on a library failure (out wiped).
[[nodiscard]] bool tls10_prf(const std::uint8_t* secret, int secret_len, const char* label,
                             const std::uint8_t* client_seed, const std::uint8_t* server_seed,
                             const std::uint8_t* client_sid, const std::uint8_t* server_sid,
                             std::uint8_t* out, int out_len);

// The two 128-byte keys: master secret from the pre-master and both random1, key block
// from the master, both random2 and both session IDs. Key 0 is what the client sends
// with, key 1 what the server sends with.
[[nodiscard]] bool key_expansion_material(const key_entropy_pair& ks, const std::uint8_t* client_sid,
                                          const std::uint8_t* server_sid, key_material out[2]);
// Derives, checks and installs both directions into keys; the intermediate keys are
// wiped. False ("Bad dynamic key generated") when a derived key is unusable.
[[nodiscard]] bool generate_key_expansion(key_context_pair* keys, const cipher_spec& spec,
                                          const key_entropy_pair& ks, const std::uint8_t* client_sid,
                                          const std::uint8_t* server_sid, bool server);

// ---- sized strings -----------------------------------------------------------------------

// 16-bit big-endian length counting the NUL, the text and its NUL; null or "" is the
// length 0 alone. False (buffer unchanged) without room or above 65535 bytes.
[[nodiscard]] bool write_sized_string(buffer* buf, const char* s);
// Reads into out (capacity bytes, NUL-terminated). A length of 0 is consumed and fails
// (an empty string fills no field); a length above capacity or past the end of the
// buffer fails with the buffer unchanged.
[[nodiscard]] bool read_sized_string(buffer* buf, char* out, int capacity);

// ---- peer information --------------------------------------------------------------------

// The peer-info text a client sends: nothing at detail 0; IV_VER, IV_PLAT, IV_PROTO and
// any IV_GUI_VER entry at 1; at 2 also IV_HWADDR (when gw_hwaddr, 6 bytes, is given),
// IV_SSL and the UV_ entries of the environment. At most 1535 characters.
std::string peer_info_text(int detail, const std::uint8_t* gw_hwaddr, const env_set* es);

// ---- key method 2 record -------------------------------------------------------------

enum class km2_status { ok, too_short, bad_method, bad_entropy, bad_options };

// A peer's record as read; the credentials are read only when the reader verifies them.
struct km2_record {
  int method_byte = -1;
  char options[KX_OPTIONS_MAX];
  bool have_credentials = false;
  char username[KX_USER_PASS_MAX];
  char password[KX_USER_PASS_MAX];
  std::string peer_info;   // empty: none
};
void km2_record_wipe(km2_record* r);

// Reads a peer's record: the reader's role decides which half of peer entropy is read
// (a server reads the client's 112 bytes, a client the server's 64 into random1 and
// random2). Every length is checked before it is read.
km2_status key_method_2_parse(buffer* buf, bool reader_is_server, bool read_credentials,
                              key_entropy* peer_half, km2_record* rec);

// ---- the exchange ----------------------------------------------------------------------

// What one key slot lends to the exchange.
struct key_exchange_slot {
  bool server = false;
  const cipher_spec* spec = nullptr;
  const std::uint8_t* own_sid = nullptr;      // 8 bytes
  const std::uint8_t* remote_sid = nullptr;   // 8 bytes
  key_entropy_pair* entropy = nullptr;
  key_context_pair* keys = nullptr;           // out: the data-channel keys
  bool cert_verified = false;                 // the session's certificate passed
  bool authenticated = false;                 // in/out
};

// What the exchange needs from the session's settings, with the username/password and
// plugin steps that the authentication code supplies (each hook may be null).
struct key_exchange_settings {
  int key_method = 2;
  const char* local_options = "";
  const char* remote_options = "";            // what the peer is expected to send
  bool disable_occ = false;
  unsigned ssl_flags = 0;                     // SSLF_AUTH_USER_PASS_OPTIONAL, SSLF_OPT_VERIFY
  bool verify_user_pass = false;              // a server that checks usernames and passwords
  void* hook_arg = nullptr;
  // Decides on the credentials (may set slot->authenticated or defer).
  void (*user_pass_verify)(void* arg, key_exchange_slot* slot, const char* username, const char* password) = nullptr;
  // Locked name, username, certificate and client-config checks of an authenticated slot.
  void (*final_auth_checks)(void* arg, key_exchange_slot* slot) = nullptr;
  // The final plugin call of an authenticated slot; false clears authenticated.
  bool (*tls_final)(void* arg, key_exchange_slot* slot) = nullptr;
};

// Key method 2. The write fills this side's half of the entropy, appends the record to
// the empty buffer and, on a server with an authenticated slot, installs the keys. The
// read parses the peer's record, authenticates the slot, compares the options strings
// and, on a client, installs the keys; peer_info receives the peer's text when the
// credentials were read. Entropy is wiped on failure and once keys are derived (the
// server keeps the client's half from its read until its own write).
[[nodiscard]] bool send_key_method_2(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot,
                                     const char* username, const char* password, const char* peer_info);
[[nodiscard]] bool receive_key_method_2(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot,
                                        std::string* peer_info);

// Key method 1: each side sends its own encrypt key and its options string.
[[nodiscard]] bool send_key_method_1(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot);
[[nodiscard]] bool receive_key_method_1(buffer* buf, const key_exchange_settings& s, key_exchange_slot* slot);

}  // namespace kelmar
