// HTTP proxy CONNECT with Basic, Digest and NTLM authentication.
#include "transport/proxy.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/error.h"
#include "host/host.h"
#include "transport/digest.h"
#include "transport/ntlm.h"
#include "transport/socket.h"

namespace kelmar {

namespace {

// Opens a tunnel through an HTTP proxy by sending a CONNECT request on a connected socket and
// answering the proxy's demand for a login. http_proxy_connect drives the exchange, and the Digest
// and NTLM helpers each send a further request on the same socket and report the new status. What
// has to outlast one attempt, such as the credentials, the chosen method and a saved challenge, is
// kept in http_proxy_info, so a caller told to retry must pass the same object again. Everything
// goes through send_line and recv_line, and a received signal ends any wait.
constexpr msg_flags D_PROXY = 2;
constexpr msg_flags D_LINK_ERRORS = msg_nonfatal | 1 | mute_category(1);
// recv_line keeps at most 4095 characters of a line plus the terminator and drops the rest, though
// it still reads to the line's end.
constexpr int LINE_SIZE = 4096;
// A challenge with target information is longer than 128 Base64 characters; the token
// may take the whole line.
constexpr int NTLM_TOKEN_MAX = LINE_SIZE - 1;

host::Net* net() { return host::get().net; }

// The hook runs first so that a signal which has just arrived is already in sr when it is tested.
// Without a record the answer is false.
bool signal_pending(signal_record* sr) {
  if (link_get_hooks().poll_signal) link_get_hooks().poll_signal(sr);
  return sr && sr->signal;
}

// The line without its "\r\n".
std::string chomped(const char* line) {
  std::string s(line);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Writes the complete text to the log, so lines that carry a login go through send_line directly
// and are logged in redacted form or not at all.
bool send_logged(int sd, const std::string& text) {
  msg(D_PROXY, "Send to HTTP proxy: '%s'", text.c_str());
  return send_line(sd, text.c_str());
}

// The encoder allocates the text, and it has to be released here with free. A failed encoding
// gives an empty string.
std::string base64(const void* p, int n) {
  char* text = nullptr;
  if (base64_encode(p, n, &text) < 0) return std::string();
  std::string s(text);
  std::free(text);
  return s;
}

// A string shorter than the prefix is handled by the comparison itself: its terminator differs
// from the prefix character and ends the loop.
bool istarts(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (std::tolower(static_cast<unsigned char>(*s)) != std::tolower(static_cast<unsigned char>(*prefix)))
      return false;
  return true;
}

void get_user_pass(http_proxy_info* p) {
  if (p->up.defined) return;
  unsigned flags = CRED_MANAGEMENT;
  // A second request without a successful connection in between means that the earlier login did
  // not work, and the flag passes this on. http_proxy_connect clears creds_asked once the tunnel
  // is up.
  if (p->creds_asked) flags |= CRED_PREVIOUS_FAILED;
  get_credentials(&p->up, p->auth_file.empty() ? nullptr : p->auth_file.c_str(), "HTTP Proxy", flags, nullptr);
  p->creds_asked = true;
}

void forget_user_pass(http_proxy_info* p) {
  if (p->options.auth_retry) purge_credentials(&p->up, true);
}

// False means that no line could be read. A line that arrives but has no status number returns
// true with -1, which the caller then rejects as a bad status.
bool read_status(http_proxy_info* p, int sd, int* status, signal_record* sr) {
  char line[LINE_SIZE];
  *status = -1;
  if (!recv_line(sd, line, sizeof line, p->options.timeout, true, nullptr, sr)) return false;
  msg(D_PROXY, "HTTP proxy returned: '%s'", chomped(line).c_str());
  if (!http_parse_status(line, status)) *status = -1;
  return true;
}

// Reads the rest of an answer's headers, up to the empty line, and takes the first
// Proxy-Authenticate header this program can answer.
int scan_authenticate(http_proxy_info* p, int sd, std::string* challenge, signal_record* sr) {
  char line[LINE_SIZE];
  int found = HTTP_AUTH_NONE;
  // Reading continues after a match, so the remaining headers are consumed, but later challenges
  // are ignored. A failed read ends the scan too, and whatever was found until then is returned.
  while (recv_line(sd, line, sizeof line, p->options.timeout, true, nullptr, sr)) {
    const std::string l = chomped(line);
    if (l.empty()) break;
    int method;
    std::string c;
    if (found == HTTP_AUTH_NONE && http_parse_authenticate(l.c_str(), &method, &c)) {
      static const char* const names[] = {"", "BASIC", "DIGEST", "HTLM"};
      msg(D_PROXY, "PROXY AUTH %s: '%s'", names[method], c.c_str());
      found = method;
      *challenge = c;
    }
  }
  return found;
}

bool ntlm_phase_2_3(http_proxy_info* p, int sd, const char* host, int port, int* status, signal_record* sr) {
  char line[LINE_SIZE];
  std::string token;
  // Status line and unrelated headers are skipped until one carries a token. The loop has no other
  // exit than a failed read, so an answer without a token ends in the time-out.
  for (;;) {
    if (!recv_line(sd, line, sizeof line, p->options.timeout, true, nullptr, sr)) return false;
    msg(D_PROXY, "HTTP proxy returned: '%s'", chomped(line).c_str());
    if (http_parse_ntlm_token(chomped(line).c_str(), &token)) break;
  }
  msg(D_PROXY, "auth string: '%s'", token.c_str());
  msg(D_PROXY, "Received NTLM Proxy-Authorization phase 2 response");
  // Phase 3 uses the same connection, so the rest of the phase 2 answer must be out of the way
  // first, or its lines would be taken for the next status. Two seconds of silence are the normal
  // end here, hence the quiet mode.
  while (recv_line(sd, line, sizeof line, 2, false, nullptr, sr)) {
  }
  if (signal_pending(sr)) return false;
  char req[LINE_SIZE];
  std::snprintf(req, sizeof req, "CONNECT %s:%d HTTP/%s", host, port, p->http_version.c_str());
  if (!send_logged(sd, req) || !send_line(sd, "Proxy-Connection: Keep-Alive")) return false;
  const std::string host_line = std::string("Host: ") + host;
  if (!send_logged(sd, host_line)) return false;
  msg(D_PROXY, "Attempting NTLM Proxy-Authorization phase 3");
  // Both values are made for either NTLM variant, although only the NTLMv2 response uses them.
  std::uint8_t stamp[8], client_challenge[8];
  ntlm_timestamp(static_cast<std::int64_t>(std::time(nullptr)), stamp);
  if (RAND_bytes(client_challenge, sizeof client_challenge) != 1) return false;
  std::string type3;
  if (!ntlm_phase3(p->up.username, p->up.password, token.c_str(), p->auth_method == HTTP_AUTH_NTLM2, stamp,
                   client_challenge, &type3)) {
    msg(D_PROXY, "NTLM Proxy-Authorization phase 3 failed: received corrupted data from proxy server");
    return false;
  }
  msg(D_PROXY, "Send to HTTP proxy: '%s'", "Proxy-Authorization: NTLM [redacted]");
  if (!send_line(sd, ("Proxy-Authorization: NTLM " + type3).c_str()) || !send_line(sd, "")) return false;
  // True means only that a status was read; it may be another 407, and the caller decides.
  return read_status(p, sd, status, sr);
}

bool digest_attempt(http_proxy_info* p, int sd, const char* host, int port, int* status, signal_record* sr) {
  std::string realm, nonce, algorithm, opaque;
  const char* ch = p->proxy_authenticate.c_str();
  digest_get_param(ch, "realm", &realm);
  digest_get_param(ch, "nonce", &nonce);
  digest_get_param(ch, "algorithm", &algorithm);
  digest_get_param(ch, "opaque", &opaque);
  // Eight random bytes give a cnonce of 12 Base64 characters, new for each attempt.
  std::uint8_t rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return false;
  const std::string cnonce = base64(rnd, sizeof rnd);
  // The same text goes into the request line, the digest and the uri field. The proxy computes the
  // digest over what it receives, so the three must not differ.
  char uri[300];
  std::snprintf(uri, sizeof uri, "%s:%d", host, port);
  const char* qop = "auth";
  // The count can stay at 1 because each attempt has a new cnonce and the caller drops the
  // challenge after one use.
  const char* nc = "00000001";
  const std::string ha1 = digest_calc_ha1(algorithm.c_str(), p->up.username, realm.c_str(), p->up.password,
                                          nonce.c_str(), cnonce.c_str());
  const std::string response = digest_calc_response(ha1, nonce.c_str(), nc, cnonce.c_str(), qop, "CONNECT", uri);
  char req[LINE_SIZE];
  std::snprintf(req, sizeof req, "%s %s HTTP/%s", "CONNECT", uri, p->http_version.c_str());
  if (!send_logged(sd, req) || !send_logged(sd, std::string("Host: ") + host)) return false;
  std::string auth = std::string("Proxy-Authorization: Digest username=\"") + p->up.username + "\", realm=\"" +
                     realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=" + qop + ", nc=" + nc +
                     ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"";
  // The proxy expects its opaque value back unchanged, and the field is left out if there was
  // none.
  if (!opaque.empty()) auth += ", opaque=\"" + opaque + "\"";
  msg(D_PROXY, "Send to HTTP proxy: '%s'", "Proxy-Authorization: Digest [redacted]");
  // The result is kept in a variable so that the header text can be wiped before returning,
  // whether or not sending worked.
  const bool sent = send_line(sd, auth.c_str()) && send_line(sd, "");
  OPENSSL_cleanse(auth.data(), auth.size());
  return sent && read_status(p, sd, status, sr);
}

// Returns false so that callers can leave with one statement. A signal that is already recorded is
// kept, since it may be the very reason for the failure.
bool fail(const http_proxy_info* p, signal_record* sr) {
  if (sr && !sr->signal) register_signal(sr, p->options.retry ? SIGNAL_USR1 : SIGNAL_TERM, "http-proxy");
  return false;
}

}  // namespace

// ---- parsing ---------------------------------------------------------------------------------

bool http_parse_status(const char* line, int* status) { return std::sscanf(line, "%*s %d", status) == 1; }

bool http_parse_authenticate(const char* line, int* method, std::string* challenge) {
  static const char prefix[] = "Proxy-Authenticate: ";
  if (!istarts(line, prefix)) return false;
  // sizeof counts the terminator, hence the 1 taken off; v then points just past the header name
  // and its space. For "Proxy-Authenticate: Digest realm=..." the challenge starts at "realm=".
  // "NTLM" is matched without a space because its first challenge may be the bare word.
  const char* v = line + sizeof prefix - 1;
  if (istarts(v, "Basic ")) {
    *method = HTTP_AUTH_BASIC;
    *challenge = v + 6;
  } else if (istarts(v, "Digest ")) {
    *method = HTTP_AUTH_DIGEST;
    *challenge = v + 7;
  } else if (istarts(v, "NTLM")) {
    *method = HTTP_AUTH_NTLM;
    *challenge = v + 4;
  } else {
    return false;
  }
  return true;
}

bool http_parse_ntlm_token(const char* line, std::string* token) {
  // "<header name> NTLM <token>"
  const char* p = line;
  while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // p[4] can be read because the four characters before it matched, so at worst it is the
  // terminator. The space test also rejects a bare "NTLM", which has no token yet.
  if (std::strncmp(p, "NTLM", 4) != 0 || !std::isspace(static_cast<unsigned char>(p[4]))) return false;
  p += 4;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* end = p;
  while (*end && !std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == p || end - p > NTLM_TOKEN_MAX) return false;
  token->assign(p, end);
  return true;
}

// ---- line I/O --------------------------------------------------------------------------------

bool send_line(int sd, const char* text) {
  // An empty text sends only the line end, which closes the header block of a request. A short
  // write is treated as a failure and not continued.
  const std::string line = std::string(text) + "\r\n";
  const int n = static_cast<int>(line.size());
  if (net()->send(sd, line.data(), n) != n) {
    msg(D_LINK_ERRORS | msg_errno, "send_line: TCP port write failed on send()");
    return false;
  }
  return true;
}

// Reads one byte at a time so that nothing after the line end is taken from the socket; those
// bytes belong to the next line or to the tunnel. The time-out therefore applies to each byte. The
// stored line keeps its "\r\n", and with a null buf the line is read and discarded.
bool recv_line(int sd, char* buf, int size, int timeout_sec, bool verbose, buffer* lookahead, signal_record* sr) {
  // Emptied on every call, so after a series of calls it holds only the bytes of the last line,
  // complete or not.
  if (lookahead) lookahead->len = 0;
  int pos = 0;
  int last = -1;
  if (buf && size > 0) buf[0] = '\0';
  for (;;) {
    const int ready = net()->poll_one(sd, false, static_cast<std::uint32_t>(timeout_sec) * 1000u);
    // Tested before the poll result, because a signal can also be what ended the wait.
    if (signal_pending(sr)) return false;
    if (ready == 0) {
      if (verbose) msg(D_LINK_ERRORS | msg_errno, "recv_line: TCP port read timeout expired");
      return false;
    }
    if (ready < 0) {
      if (verbose) msg(D_LINK_ERRORS | msg_errno, "recv_line: TCP port read failed on select()");
      return false;
    }
    std::uint8_t c;
    const int got = net()->recv(sd, &c, 1);
    if (got == 0) {
      // No system error goes with an orderly close: whatever is left in it is stale.
      if (verbose) msg(D_LINK_ERRORS, "recv_line: TCP port read failed on recv(): the proxy closed the connection");
      return false;
    }
    if (got != 1) {
      if (verbose) msg(D_LINK_ERRORS | msg_errno, "recv_line: TCP port read failed on recv()");
      return false;
    }
    if (buf && pos < size - 1) {
      buf[pos++] = static_cast<char>(c);
      buf[pos] = '\0';
    }
    // The byte is saved before the character test below, so a binary byte that ends the read is
    // not lost to the tunnel stream.
    if (lookahead) (void)buf_write_u8(lookahead, c);
    if (!std::isprint(c) && !std::isspace(c)) {
      if (verbose) msg(D_LINK_ERRORS, "recv_line: Non-ASCII character (%d) read on recv()", c);
      return false;
    }
    if (last == '\r' && c == '\n') return true;
    last = c;
  }
}

// ---- the proxy -------------------------------------------------------------------------------

http_proxy_info* http_proxy_new(const http_proxy_options& o) {
  if (!o.server) msg(msg_fatal, "HTTP_PROXY: server not specified");
  auto* p = new http_proxy_info();
  p->options = o;
  p->server = o.server;
  if (o.auth_file) p->auth_file = o.auth_file;
  p->http_version = o.http_version ? o.http_version : "1.0";
  if (o.user_agent) p->user_agent = o.user_agent;
  // The options were copied with the caller's pointer in them; this makes the field point to the
  // object's own string.
  p->options.server = p->server.c_str();
  if (o.auth_method_string) {
    // There is no "digest" here: that method is chosen only from a proxy's challenge, in
    // http_proxy_connect.
    const char* m = o.auth_method_string;
    if (std::strcmp(m, "none") == 0)
      p->auth_method = HTTP_AUTH_NONE;
    else if (std::strcmp(m, "basic") == 0)
      p->auth_method = HTTP_AUTH_BASIC;
    else if (std::strcmp(m, "ntlm") == 0)
      p->auth_method = HTTP_AUTH_NTLM;
    else if (std::strcmp(m, "ntlm2") == 0)
      p->auth_method = HTTP_AUTH_NTLM2;
    else
      msg(msg_fatal, "ERROR: unknown HTTP authentication method: '%s'", m);
  }
  // These methods send a login or a negotiate message with their first request, so the credentials
  // are obtained at setup and not during a connection attempt.
  if (p->auth_method == HTTP_AUTH_BASIC || p->auth_method == HTTP_AUTH_NTLM || p->auth_method == HTTP_AUTH_NTLM2)
    get_user_pass(p);
  p->defined = true;
  return p;
}

void http_proxy_free(http_proxy_info* p) {
  if (!p) return;
  // The credentials are overwritten before the memory is released. A null pointer is accepted and
  // ignored.
  OPENSSL_cleanse(&p->up, sizeof p->up);
  delete p;
}

const char* http_proxy_host(const http_proxy_info* p, int* port) {
  *port = p->options.port;
  return p->server.c_str();
}

// True with *retry unset means the tunnel is open, with its first bytes possibly in lookahead.
// True with *retry set means that a method and challenge were stored in p and the connection must
// be tried again. False means failure or a signal.
bool http_proxy_connect(http_proxy_info* p, int sd, const char* host, int port, buffer* lookahead, bool* retry,
                        signal_record* sr) {
  *retry = false;
  char line[LINE_SIZE];
  int status = -1;
  // Each method gets one try per call. These flags stop a proxy that keeps answering 407 from
  // holding the loop forever.
  bool basic_done = false, ntlm_done = false, digest_done = false;

  if (p->auth_method == HTTP_AUTH_BASIC || p->auth_method == HTTP_AUTH_DIGEST || p->auth_method == HTTP_AUTH_NTLM ||
      p->auth_method == HTTP_AUTH_NTLM2)
    get_user_pass(p);

  // With a challenge saved from an earlier attempt, the plain request is skipped and the 407 is
  // assumed, so that the loop below goes straight to the Digest login.
  if (p->auth_method == HTTP_AUTH_DIGEST && !p->proxy_authenticate.empty()) {
    status = 407;
  } else {
    std::snprintf(line, sizeof line, "CONNECT %s:%d HTTP/%s", host, port, p->http_version.c_str());
    if (!send_logged(sd, line)) return fail(p, sr);
    if (!send_line(sd, (std::string("Host: ") + host).c_str())) return fail(p, sr);
    if (!p->user_agent.empty() && !send_line(sd, ("User-Agent: " + p->user_agent).c_str())) return fail(p, sr);
    // Basic sends its login at once, without waiting to be asked, so a 407 after this means that
    // the login was refused.
    if (p->auth_method == HTTP_AUTH_BASIC) {
      const std::string up = std::string(p->up.username) + ":" + p->up.password;
      std::string auth = "Proxy-Authorization: Basic " + base64(up.data(), static_cast<int>(up.size()));
      msg(D_PROXY, "Attempting Basic Proxy-Authorization");
      const bool sent = send_line(sd, auth.c_str());
      OPENSSL_cleanse(auth.data(), auth.size());
      if (!sent) return fail(p, sr);
    } else if (p->auth_method == HTTP_AUTH_NTLM || p->auth_method == HTTP_AUTH_NTLM2) {
      if (!send_line(sd, "Proxy-Connection: Keep-Alive")) return fail(p, sr);
      msg(D_PROXY, "Attempting NTLM Proxy-Authorization phase 1");
      if (!send_line(sd, (std::string("Proxy-Authorization: NTLM ") + NTLM_NEGOTIATE_B64).c_str()))
        return fail(p, sr);
    }
    if (!send_line(sd, "")) return fail(p, sr);
    if (!read_status(p, sd, &status, sr)) return fail(p, sr);
  }

  for (;;) {
    if (status == 200) break;
    if (status != 407) {
      msg(D_LINK_ERRORS, "HTTP proxy returned bad status");
      return fail(p, sr);
    }
    msg(D_PROXY, "Proxy requires authentication");
    if (p->auth_method == HTTP_AUTH_BASIC && !basic_done) {
      basic_done = true;
      forget_user_pass(p);
      p->proxy_authenticate.clear();
    }
    if ((p->auth_method == HTTP_AUTH_NTLM || p->auth_method == HTTP_AUTH_NTLM2) && !ntlm_done) {
      ntlm_done = true;
      const bool ok = ntlm_phase_2_3(p, sd, host, port, &status, sr);
      forget_user_pass(p);
      p->proxy_authenticate.clear();
      if (!ok) return fail(p, sr);
      // The helper has replaced the status, so the loop judges it afresh: 200 leaves the loop, and
      // a second 407 falls through to the code below.
      continue;
    }
    if (p->auth_method == HTTP_AUTH_DIGEST && !digest_done && !p->proxy_authenticate.empty()) {
      digest_done = true;
      const bool ok = digest_attempt(p, sd, host, port, &status, sr);
      forget_user_pass(p);
      // The nonce has been used. Clearing it makes a later Digest login fetch a new challenge
      // instead of repeating this one.
      p->proxy_authenticate.clear();
      if (!ok) return fail(p, sr);
      continue;
    }
    // A Digest login without a saved challenge takes the fresh one from this answer.
    if (p->options.auth_retry || (p->auth_method == HTTP_AUTH_DIGEST && !digest_done)) {
      std::string challenge;
      const int method = scan_authenticate(p, sd, &challenge, sr);
      if (signal_pending(sr)) return false;
      if (method == HTTP_AUTH_NONE) {
        msg(D_LINK_ERRORS, "HTTP proxy: do not recognize the authentication method required by proxy");
        return fail(p, sr);
      }
      msg(D_PROXY, "HTTP proxy authenticate '%s'", challenge.c_str());
      // A value of 2 permits retries but excludes Basic, which would send the password in readable
      // form.
      if (p->options.auth_retry == 2 && method == HTTP_AUTH_BASIC) {
        msg(D_LINK_ERRORS, "HTTP proxy: support for basic auth and other cleartext proxy auth methods is disabled");
        return fail(p, sr);
      }
      p->auth_method = method;
      p->proxy_authenticate = challenge;
      *retry = true;
      return true;
    }
    // The message is for the case where no login was tried. If one was, the method is supported
    // and the proxy has refused the login.
    if (!basic_done && !ntlm_done && !digest_done)
      msg(D_LINK_ERRORS, "HTTP proxy: no support for proxy authentication method");
    return fail(p, sr);
  }

  // 200: the rest of the answer, then whatever follows belongs to the tunnel stream.
  if (!recv_line(sd, nullptr, 0, p->options.timeout, true, nullptr, sr)) {
    if (signal_pending(sr)) return false;
    return fail(p, sr);
  }
  // Complete lines are discarded, since each call empties lookahead. Reading stops after two quiet
  // seconds or at the first byte that is not text, and the bytes of that unfinished line remain in
  // lookahead as the start of the tunnel stream.
  while (recv_line(sd, nullptr, 0, 2, false, lookahead, sr)) {
  }
  if (signal_pending(sr)) return false;
  // The login has worked, so a later request for credentials must not be marked as following a
  // failure.
  p->creds_asked = false;
  return true;
}

}  // namespace kelmar
