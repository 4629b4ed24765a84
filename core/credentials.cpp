// Credentials from an auth file, the console or the management console.
#include "core/credentials.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "core/buffer.h"
#include "core/error.h"
#include "host/host.h"

namespace kelmar {

namespace {

// The callers test the members used here before calling them, so unset hooks are allowed; without
// an available hook the file or the console supplies the credentials.
credentials_mgmt_hooks g_mgmt;
// Shared by both records, so the caching warning appears once per process and not once per record.
bool g_cache_warned = false;
credentials g_auth;
credentials g_private_key;
// Empty means that no challenge is pending. While it is set, auth_credentials_setup prefers it to
// a static challenge.
std::string g_dynamic_challenge;
void (*g_token_logout)() = nullptr;
bool (*g_mac_source)(std::uint8_t mac[6]) = nullptr;

// Removes the whole trailing run of CR and LF, so files with either line ending work: "pw\r\n"
// becomes "pw". Line breaks inside the text stay.
void chomp_crlf(char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = '\0';
}

// One line of at most size - 1 bytes; false at end of file or on a read error.
bool read_line(std::FILE* f, char* out, int size) {
  // fgets keeps the newline in out when it fits, which is how the next check recognises a complete
  // line. The callers strip it afterwards.
  if (!std::fgets(out, size, f)) return false;
  // A line longer than the field: drop the rest of it so the next read starts on the
  // following line.
  if (!std::strchr(out, '\n')) {
    // This must be an int: EOF lies outside the range of byte values, and a char could confuse it
    // with a real byte. A last line without a newline ends the loop at once.
    int ch;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
    }
  }
  return true;
}

void read_auth_file(credentials* c, const char* file, const char* prefix, unsigned flags) {
  std::FILE* f = host::get().sys->fopen(file, "r");
  if (!f) msg(M_FATAL_ERRNO, "Error opening '%s' auth file: %s", prefix, file);
  if (flags & CRED_PASSWORD_ONLY) {
    if (!read_line(f, c->password, USER_PASS_LEN)) {
      std::fclose(f);
      msg(msg_fatal, "Error reading password from %s authfile: %s", prefix, file);
    }
  } else if (!read_line(f, c->username, USER_PASS_LEN) || !read_line(f, c->password, USER_PASS_LEN)) {
    std::fclose(f);
    msg(msg_fatal, "Error reading username and password (must be on two consecutive lines) from %s authfile: %s",
        prefix, file);
  }
  std::fclose(f);
  chomp_crlf(c->username);
  chomp_crlf(c->password);
  std::uint8_t mac[6];
  if (g_mac_source && g_mac_source(mac)) {
    // The password is bound to this machine: "|" and the address as aa-bb-cc-dd-ee-ff.
    char text[18];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    const std::size_t len = std::strlen(c->password);
    std::snprintf(c->password + len, USER_PASS_LEN - len, "|%s", text);
    std::printf("MAC: %s\n", text);
    std::fflush(stdout);
  }
  if (!(flags & CRED_PASSWORD_ONLY) && !c->username[0])
    msg(msg_fatal, "ERROR: username from %s authfile '%s' is empty", prefix, file);
}

// An empty username is fatal, while an empty password is accepted.
void read_console(credentials* c, const char* prefix, unsigned flags) {
  char prompt[256];
  if (!(flags & CRED_PASSWORD_ONLY)) {
    std::snprintf(prompt, sizeof prompt, "Enter %s Username:", prefix);
    if (!console_prompt(prompt, true, c->username, USER_PASS_LEN))
      msg(msg_fatal, "ERROR: could not read %s username from stdin", prefix);
    if (!c->username[0]) msg(msg_fatal, "ERROR: %s username is empty", prefix);
  }
  std::snprintf(prompt, sizeof prompt, "Enter %s Password:", prefix);
  if (!console_prompt(prompt, false, c->password, USER_PASS_LEN))
    msg(msg_fatal, "ERROR: could not not read %s password from stdin", prefix);
}

// The answer to a server's dynamic challenge: the challenge's username and
// "CRV1::state_id::response" as the password.
void answer_dynamic_challenge(credentials* c, const char* challenge) {
  // The username comes from the challenge and replaces what the record held. With state id "abc"
  // and the response "1234" the password becomes "CRV1::abc::1234".
  dynamic_challenge dc;
  if (!parse_dynamic_challenge(challenge, &dc)) msg(msg_fatal, "ERROR: received malformed challenge request from server");
  msg(M_INFO_NOPREFIX, "CHALLENGE: %s", dc.text.c_str());
  char response[USER_PASS_LEN];
  if (!console_prompt("Response:", dc.echo, response, USER_PASS_LEN))
    msg(msg_fatal, "ERROR: could not read challenge response from stdin");
  strncpynt(c->username, dc.username.c_str(), USER_PASS_LEN);
  std::string answer = "CRV1::" + dc.state_id + "::" + response;
  strncpynt(c->password, answer.c_str(), USER_PASS_LEN);
  OPENSSL_cleanse(answer.data(), answer.size());
  OPENSSL_cleanse(response, sizeof response);
}

// The static challenge's response beside the password: "SCRV1:b64(password):b64(response)".
void answer_static_challenge(credentials* c, const char* challenge, bool echo) {
  msg(M_INFO_NOPREFIX, "CHALLENGE: %s", challenge);
  char response[USER_PASS_LEN];
  if (!console_prompt("Response:", echo, response, USER_PASS_LEN))
    msg(msg_fatal, "ERROR: could not read static challenge response from stdin");
  char* pw64 = nullptr;
  char* resp64 = nullptr;
  const int pw_len = base64_encode(c->password, static_cast<int>(std::strlen(c->password)), &pw64);
  const int resp_len = base64_encode(response, static_cast<int>(std::strlen(response)), &resp64);
  OPENSSL_cleanse(response, sizeof response);
  // This check comes before the pointers are used, because a failed encoding may leave them null
  // and a std::string cannot be built from null.
  if (pw_len < 0 || resp_len < 0) msg(msg_fatal, "ERROR: could not base64-encode password/static_response");
  std::string answer = std::string("SCRV1:") + pw64 + ":" + resp64;
  OPENSSL_cleanse(c->password, sizeof c->password);
  strncpynt(c->password, answer.c_str(), USER_PASS_LEN);
  OPENSSL_cleanse(answer.data(), answer.size());
  // The encoded copies are as secret as the plain text and are wiped before free, since free does
  // not erase memory.
  OPENSSL_cleanse(pw64, static_cast<std::size_t>(pw_len));
  OPENSSL_cleanse(resp64, static_cast<std::size_t>(resp_len));
  std::free(pw64);
  std::free(resp64);
}

}  // namespace

void credentials_set_mgmt_hooks(const credentials_mgmt_hooks& h) { g_mgmt = h; }
void credentials_set_mac_source(bool (*lookup)(std::uint8_t mac[6])) { g_mac_source = lookup; }

// Compacts the text in place; out never gets ahead of p, so no unread byte is overwritten. Tab and
// DEL are dropped, while bytes from 0x80 up stay, which keeps UTF-8 text intact.
void credentials_strip_controls(char* text) {
  char* out = text;
  for (const char* p = text; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch == 0x7f) continue;
    *out++ = *p;
  }
  *out = '\0';
}

// The prompt goes to stderr, apart from normal output. Returns false without touching field when
// there is no console or the read fails.
bool console_prompt(const char* prompt, bool echo, char* field, int size) {
  KELMAR_ASSERT(prompt && field && size > 0);
  host::Console* con = host::get().con;
  std::fprintf(stderr, "%s", prompt);
  std::fflush(stderr);
  std::string line;
  const bool ok = con && con->read_line(con->input(), echo, &line, static_cast<std::size_t>(size - 1));
  // With echo off the user's Enter is not shown either, so the line break is written here, also
  // after a failed read.
  if (!echo) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  if (!ok) return false;
  strncpynt(field, line.c_str(), static_cast<std::size_t>(size));
  chomp_crlf(field);
  OPENSSL_cleanse(line.data(), line.size());
  return true;
}

// Fills the record from exactly one source: management when it is available and permitted,
// otherwise an ok-confirmation, a file or the console. A record already defined is returned as it
// is, so a fresh query needs a purge first.
bool get_credentials(credentials* c, const char* source, const char* prefix, unsigned flags,
                     const char* challenge) {
  if (c->defined) return true;
  const bool from_console = !source || std::strcmp(source, "stdin") == 0;
  if (flags & CRED_PREVIOUS_FAILED) msg(msg_warn, "Note: previous '%s' credentials failed", prefix);

  const bool mgmt_source = source && std::strcmp(source, "management") == 0;
  // Naming "management" as the source is enough on its own, whereas a console source needs
  // CRED_MANAGEMENT too. A file source never goes to management.
  if (g_mgmt.available && g_mgmt.available() && (mgmt_source || (from_console && (flags & CRED_MANAGEMENT)))) {
    if ((flags & CRED_PREVIOUS_FAILED) && g_mgmt.auth_failure)
      g_mgmt.auth_failure(prefix, "previous auth credentials failed");
    if (!g_mgmt.query || !g_mgmt.query(c, prefix, flags, (flags & CRED_STATIC_CHALLENGE) ? challenge : nullptr)) {
      // CRED_NOFATAL affects only this path. The record stays undefined, so a later call asks
      // again.
      if (flags & CRED_NOFATAL) return false;
      msg(msg_fatal, "ERROR: could not read %s username/password/ok/string from management interface", prefix);
    }
  } else if (mgmt_source) {
    // Nothing answers management queries: the console asks instead.
    read_console(c, prefix, flags);
  } else if (flags & CRED_NEED_OK) {
    // The username field holds the text shown in the prompt and the reply goes into the password
    // field. Just pressing Enter counts as "ok".
    const std::string prompt = std::string("NEED-OK|") + prefix + "|" + c->username + ":";
    if (!console_prompt(prompt.c_str(), true, c->password, USER_PASS_LEN))
      msg(msg_fatal, "ERROR: could not read %s ok-confirmation from stdin", prefix);
    if (!c->password[0]) strncpynt(c->password, "ok", USER_PASS_LEN);
  } else if (!from_console) {
    // Tested before the challenges, so a challenge is answered on the console only when the source
    // is the console.
    read_auth_file(c, source, prefix, flags);
  } else if ((flags & CRED_DYNAMIC_CHALLENGE) && challenge) {
    answer_dynamic_challenge(c, challenge);
  } else {
    read_console(c, prefix, flags);
    if ((flags & CRED_STATIC_CHALLENGE) && challenge)
      answer_static_challenge(c, challenge, (flags & CRED_STATIC_ECHO) != 0);
  }
  credentials_strip_controls(c->username);
  credentials_strip_controls(c->password);
  // Set last, so a record is marked defined only after its values have been filled in and
  // filtered.
  c->defined = true;
  return true;
}

// Without nocache or force the record is kept and only the warning is given. nocache is a setting
// and not a secret, so it is carried across the wipe.
void purge_credentials(credentials* c, bool force) {
  if (c->nocache || force) {
    const bool nocache = c->nocache;
    // Wipes the struct as raw bytes, so credentials must not gain members such as std::string that
    // own memory.
    OPENSSL_cleanse(c, sizeof *c);
    *c = credentials{};
    c->nocache = nocache;
  } else if (!g_cache_warned) {
    msg(msg_warn, "WARNING: this configuration may cache passwords in memory -- use the auth-nocache option to prevent this");
    g_cache_warned = true;
  }
}

// ---- challenges -----------------------------------------------------------------------------

bool parse_dynamic_challenge(const char* text, dynamic_challenge* out) {
  if (!text) return false;
  const std::string t = text;
  // Four separators; the challenge text after the fourth keeps its own colons.
  std::size_t pos[4];
  std::size_t from = 0;
  for (std::size_t& p : pos) {
    p = t.find(':', from);
    if (p == std::string::npos) return false;
    from = p + 1;
  }
  if (t.compare(0, pos[0], "CRV1") != 0) return false;
  dynamic_challenge dc;
  const std::string flags = t.substr(pos[0] + 1, pos[1] - pos[0] - 1);
  dc.echo = flags.find('E') != std::string::npos;
  dc.response_required = flags.find('R') != std::string::npos;
  dc.state_id = t.substr(pos[1] + 1, pos[2] - pos[1] - 1);
  const std::string user64 = t.substr(pos[2] + 1, pos[3] - pos[2] - 1);
  // Base64 yields at most 3 bytes for 4 characters, so the encoded length is always enough room
  // for the decoded name.
  std::string user(user64.size(), '\0');
  const int n = base64_decode(user64.c_str(), user.data(), static_cast<int>(user.size()));
  if (n < 0) return false;
  user.resize(static_cast<std::size_t>(n));
  // Going through c_str ends the name at the first NUL byte in the decoded data.
  dc.username = user.c_str();
  dc.text = t.substr(pos[3] + 1);
  *out = std::move(dc);
  return true;
}

// ---- process-wide records ----------------------------------------------------------------------

credentials* auth_credentials() { return &g_auth; }
credentials* private_key_credentials() { return &g_private_key; }

// Does nothing while the record is defined. A pending dynamic challenge takes precedence over the
// configured static one.
void auth_credentials_setup(const char* auth_file, const char* static_challenge, bool static_echo) {
  if (g_auth.defined) return;
  const unsigned base = CRED_MANAGEMENT | CRED_SENSITIVE;
  if (!g_dynamic_challenge.empty())
    get_credentials(&g_auth, auth_file, "Auth", base | CRED_DYNAMIC_CHALLENGE, g_dynamic_challenge.c_str());
  else if (static_challenge)
    get_credentials(&g_auth, auth_file, "Auth", base | CRED_STATIC_CHALLENGE | (static_echo ? CRED_STATIC_ECHO : 0u),
                    static_challenge);
  else
    get_credentials(&g_auth, auth_file, "Auth", base, nullptr);
}

void private_key_password_setup(const char* file) {
  if (g_private_key.defined && g_private_key.password[0]) return;
  // A record with an empty password is treated as unset. Clearing the flag is needed because
  // get_credentials would otherwise return at once.
  g_private_key.defined = false;
  get_credentials(&g_private_key, file, "Private Key", CRED_MANAGEMENT | CRED_SENSITIVE | CRED_PASSWORD_ONLY,
                  nullptr);
}

int private_key_password_callback(char* field, int size) {
  if (!field || size <= 0) return 0;
  // Asks only if no password is held yet, so one loaded earlier from a file is used without a
  // prompt.
  private_key_password_setup(nullptr);
  strncpynt(field, g_private_key.password, static_cast<std::size_t>(size));
  // Runs after the copy into field. The password is erased only with nocache; otherwise it stays
  // for the next call.
  purge_credentials(&g_private_key, false);
  return static_cast<int>(std::strlen(field));
}

void credentials_no_cache() {
  g_private_key.nocache = true;
  g_auth.nocache = true;
}

// With auth_only the private key password and the token login are kept. The pending challenge is
// erased in both cases, so a new one has to be stored after this call.
void purge_auth(bool auth_only) {
  if (!auth_only) {
    if (g_token_logout) g_token_logout();
    purge_credentials(&g_private_key, true);
  }
  purge_credentials(&g_auth, true);
  if (!g_dynamic_challenge.empty()) OPENSSL_cleanse(g_dynamic_challenge.data(), g_dynamic_challenge.size());
  g_dynamic_challenge.clear();
}

void credentials_set_token_logout_hook(void (*logout)()) { g_token_logout = logout; }

void store_dynamic_challenge(const char* text) { g_dynamic_challenge = text ? text : ""; }

// Keeps the username, so later logins send the token in place of the password. Nothing changes for
// an empty token, an undefined record or one with nocache set.
void replace_password_with_token(credentials* c, const char* token) {
  if (!token || !*token || !c->defined || c->nocache) return;
  OPENSSL_cleanse(c->password, sizeof c->password);
  strncpynt(c->password, token, USER_PASS_LEN);
}

}  // namespace kelmar
