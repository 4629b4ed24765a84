// HTTP proxy: CONNECT through a proxy in TCP client mode with no authentication,
// Basic, Digest or NTLM (v1 and v2), discovery of the method from a 407 answer, and
// the bytes that follow the proxy's answer handed to the stream framer.
#pragma once

#include <string>

#include "core/buffer.h"
#include "core/credentials.h"
#include "core/sig.h"
#include "transport/proxy_opts.h"

namespace kelmar {

enum http_auth_method { HTTP_AUTH_NONE = 0, HTTP_AUTH_BASIC = 1, HTTP_AUTH_DIGEST = 2, HTTP_AUTH_NTLM = 3,
                        HTTP_AUTH_NTLM2 = 4 };

struct http_proxy_info {
  bool defined = false;
  http_proxy_options options;
  std::string server;          // owned copies of the option texts
  std::string auth_file;
  std::string http_version;
  std::string user_agent;
  int auth_method = HTTP_AUTH_NONE;
  credentials up;
  bool creds_asked = false;
  std::string proxy_authenticate;   // the saved challenge of the chosen method
};

// Fatal without a server or with an unknown method name; reads the credentials now
// for Basic and NTLM.
http_proxy_info* http_proxy_new(const http_proxy_options& o);
void http_proxy_free(http_proxy_info* p);
const char* http_proxy_host(const http_proxy_info* p, int* port);

// CONNECT to host:port over sd (connected to the proxy). True on success; false on
// failure (a signal is raised unless one is pending) or when *retry is set: the caller
// reconnects to the proxy and calls again. Bytes after the answer go to lookahead.
bool http_proxy_connect(http_proxy_info* p, int sd, const char* host, int port, buffer* lookahead, bool* retry,
                        signal_record* sr);

// One line ending in "\r\n" (kept, NUL-terminated, cut to size) read one byte per
// call; bytes also go to lookahead when given. False on time-out, error, a pending
// signal or a byte that is neither printable nor white space.
bool recv_line(int sd, char* buf, int size, int timeout_sec, bool verbose, buffer* lookahead, signal_record* sr);
// Sends text and "\r\n" in one send.
bool send_line(int sd, const char* text);

// ---- answer parsing (no I/O) -------------------------------------------------------------

// The number of a status line ("%*s %d"); false when there is none.
bool http_parse_status(const char* line, int* status);
// A "Proxy-Authenticate: " header naming Basic, Digest or NTLM: the method and the text
// after the method word.
bool http_parse_authenticate(const char* line, int* method, std::string* challenge);
// The token after the word NTLM in a header line, at most 128 characters.
bool http_parse_ntlm_token(const char* line, std::string* token);

}  // namespace kelmar
