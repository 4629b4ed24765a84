// The HTTP proxy settings as the options give them (--http-proxy and its companion
// options): kept in the option record, copied into the proxy state at start.
#pragma once

namespace kelmar {

struct http_proxy_options {
  const char* server = nullptr;
  int port = 0;
  bool retry = false;
  int timeout = 5;
  int auth_retry = 0;                     // 0 off, 1 auto, 2 auto-nct
  const char* auth_method_string = nullptr;
  const char* auth_file = nullptr;
  const char* http_version = "1.0";
  const char* user_agent = nullptr;
};

}  // namespace kelmar
