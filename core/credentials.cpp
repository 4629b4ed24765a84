// Credentials from an auth file, the console or the management console.
#include "core/credentials.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "core/buffer.h"
#include "core/error.h"
#include "host/host.h"

namespace kelmar {

namespace {

credentials_mgmt_hooks g_mgmt;
bool g_cache_warned = false;

void chomp_crlf(char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = '\0';
}

// One line of at most size - 1 bytes; false at end of file or on a read error.
bool read_line(std::FILE* f, char* out, int size) {
  if (!std::fgets(out, size, f)) return false;
  // A line longer than the field: drop the rest of it so the next read starts on the
  // following line.
  if (!std::strchr(out, '\n')) {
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
      msg(M_FATAL_ERRNO, "Error reading password from %s authfile: %s", prefix, file);
    }
  } else if (!read_line(f, c->username, USER_PASS_LEN) || !read_line(f, c->password, USER_PASS_LEN)) {
    std::fclose(f);
    msg(M_FATAL_ERRNO, "Error reading username and password (must be on two consecutive lines) from %s authfile: %s",
        prefix, file);
  }
  std::fclose(f);
  chomp_crlf(c->username);
  chomp_crlf(c->password);
  if (!(flags & CRED_PASSWORD_ONLY) && !c->username[0])
    msg(msg_fatal, "ERROR: username from %s authfile '%s' is empty", prefix, file);
}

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

}  // namespace

void credentials_set_mgmt_hooks(const credentials_mgmt_hooks& h) { g_mgmt = h; }

void credentials_strip_controls(char* text) {
  char* out = text;
  for (const char* p = text; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch == 0x7f) continue;
    *out++ = *p;
  }
  *out = '\0';
}

bool console_prompt(const char* prompt, bool echo, char* field, int size) {
  KELMAR_ASSERT(prompt && field && size > 0);
  host::Console* con = host::get().con;
  std::fprintf(stderr, "%s", prompt);
  std::fflush(stderr);
  std::string line;
  const bool ok = con && con->read_line(con->input(), echo, &line, static_cast<std::size_t>(size - 1));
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

bool get_credentials(credentials* c, const char* source, const char* prefix, unsigned flags,
                     const char* challenge) {
  if (c->defined) return true;
  const bool from_console = !source || std::strcmp(source, "stdin") == 0;
  if (flags & CRED_PREVIOUS_FAILED) msg(msg_warn, "Note: previous '%s' credentials failed", prefix);

  const bool mgmt_source = source && std::strcmp(source, "management") == 0;
  if (g_mgmt.available && g_mgmt.available() && (mgmt_source || (from_console && (flags & CRED_MANAGEMENT)))) {
    if ((flags & CRED_PREVIOUS_FAILED) && g_mgmt.auth_failure)
      g_mgmt.auth_failure(prefix, "previous auth credentials failed");
    if (!g_mgmt.query || !g_mgmt.query(c, prefix, flags, (flags & CRED_STATIC_CHALLENGE) ? challenge : nullptr)) {
      if (flags & CRED_NOFATAL) return false;
      msg(msg_fatal, "ERROR: could not read %s username/password/ok/string from management interface", prefix);
    }
  } else if (mgmt_source) {
    // Nothing answers management queries: the console asks instead.
    read_console(c, prefix, flags);
  } else if (flags & CRED_NEED_OK) {
    const std::string prompt = std::string("NEED-OK|") + prefix + "|" + c->username + ":";
    if (!console_prompt(prompt.c_str(), true, c->password, USER_PASS_LEN))
      msg(msg_fatal, "ERROR: could not read %s ok-confirmation from stdin", prefix);
    if (!c->password[0]) strncpynt(c->password, "ok", USER_PASS_LEN);
  } else if (!from_console) {
    read_auth_file(c, source, prefix, flags);
  } else {
    read_console(c, prefix, flags);
  }
  credentials_strip_controls(c->username);
  credentials_strip_controls(c->password);
  c->defined = true;
  return true;
}

void purge_credentials(credentials* c, bool force) {
  if (c->nocache || force) {
    const bool nocache = c->nocache;
    OPENSSL_cleanse(c, sizeof *c);
    *c = credentials{};
    c->nocache = nocache;
  } else if (!g_cache_warned) {
    msg(msg_warn, "WARNING: this configuration may cache passwords in memory -- use the auth-nocache option to prevent this");
    g_cache_warned = true;
  }
}

}  // namespace kelmar
