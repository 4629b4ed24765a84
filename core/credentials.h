// User credentials: a username and password (or a password alone) read once from an
// auth file, the console or the management console, kept until purged. Control
// characters are stripped from what was read; bytes from 0x80 up stay (UTF-8).
#pragma once

#include <cstddef>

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

}  // namespace kelmar
