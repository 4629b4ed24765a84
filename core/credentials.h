// User credentials: a username and password (or a password alone) read once from an
// auth file, the console or the management console, kept until purged. Control
// characters are stripped from what was read; bytes from 0x80 up stay (UTF-8). Also the
// process-wide "Auth" and "Private Key" records, the server's challenges (a dynamic one
// answered at the next connection, a configured static one) and the auth-token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelmar {

inline constexpr int USER_PASS_LEN = 4096;

struct credentials {
  bool defined = false;
  bool nocache = false;   // purge right after use; survives purges
  char username[USER_PASS_LEN] = {};
  char password[USER_PASS_LEN] = {};
};

// Flags of get_credentials.
inline constexpr unsigned CRED_MANAGEMENT = 0x1;
inline constexpr unsigned CRED_SENSITIVE = 0x2;
inline constexpr unsigned CRED_PASSWORD_ONLY = 0x4;
inline constexpr unsigned CRED_NEED_OK = 0x8;
inline constexpr unsigned CRED_NOFATAL = 0x10;
inline constexpr unsigned CRED_PREVIOUS_FAILED = 0x40;
inline constexpr unsigned CRED_DYNAMIC_CHALLENGE = 0x80;
inline constexpr unsigned CRED_STATIC_CHALLENGE = 0x100;
inline constexpr unsigned CRED_STATIC_ECHO = 0x200;

// The management console's side of a credentials query, installed by the management
// module: `available` says whether it answers password queries now, `query` fills the
// record (false when the query failed), `auth_failure` reports refused credentials.
struct credentials_mgmt_hooks {
  bool (*available)() = nullptr;
  bool (*query)(credentials* c, const char* prefix, unsigned flags, const char* challenge) = nullptr;
  void (*auth_failure)(const char* prefix, const char* text) = nullptr;
};
void credentials_set_mgmt_hooks(const credentials_mgmt_hooks& h);

// The MAC binding (--special-check): fills the hardware address of the interface that
// carries the default route and returns true, or false when it is off or unknown.
void credentials_set_mac_source(bool (*lookup)(std::uint8_t mac[6]));

// Fills c once (nothing happens when it is already defined). source: an auth file
// name, "stdin" or null for the console, or "management". Failures are fatal except a
// failed management query under CRED_NOFATAL, which returns false.
bool get_credentials(credentials* c, const char* source, const char* prefix, unsigned flags,
                     const char* challenge);
// Zeroes c (keeping its no-cache flag) when it is marked no-cache or force is set;
// otherwise warns once that passwords may stay cached.
void purge_credentials(credentials* c, bool force);

// Reads one line from the console, echoed or not; false when nothing could be read.
bool console_prompt(const char* prompt, bool echo, char* field, int size);

// Removes bytes below 0x20 and 0x7F from text, in place.
void credentials_strip_controls(char* text);

// ---- challenges ---------------------------------------------------------------------

// A server's challenge "CRV1:flags:state_id:base64_username:text" (the text may hold
// colons). Flags: E echoes the response, R requires one.
struct dynamic_challenge {
  bool echo = false;
  bool response_required = false;
  std::string state_id;
  std::string username;   // decoded
  std::string text;
};
// False when a field is missing or the first is not "CRV1".
bool parse_dynamic_challenge(const char* text, dynamic_challenge* out);

// ---- process-wide records -------------------------------------------------------------

credentials* auth_credentials();          // "Auth" (--auth-user-pass)
credentials* private_key_credentials();   // "Private Key" (--askpass)

// Fills the "Auth" record when it is empty: a stored dynamic challenge is answered first,
// else the static challenge (text or null) is asked beside the password.
void auth_credentials_setup(const char* auth_file, const char* static_challenge, bool static_echo);
// Fills the "Private Key" password when it is empty (file or null for the console).
void private_key_password_setup(const char* file);
// The TLS library's pass-phrase callback: copies the password (NUL-terminated, at most
// size - 1 bytes) and returns its length; the record is purged by its no-cache rule.
int private_key_password_callback(char* field, int size);

// --auth-nocache: both records are purged right after each use.
void credentials_no_cache();
// Forgets the "Auth" record and the stored challenge; without auth_only also the
// "Private Key" record (and, through the hook, logs out of tokens).
void purge_auth(bool auth_only);
void credentials_set_token_logout_hook(void (*logout)());
// Keeps a copy of the server's challenge text for the next "Auth" request.
void store_dynamic_challenge(const char* text);
// A pushed auth-token takes the password's place when c is defined and may be cached.
void replace_password_with_token(credentials* c, const char* token);

}  // namespace kelmar
