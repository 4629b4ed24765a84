// Proxy answers: a status line, authentication headers, a Digest challenge's
// parameters and an NTLM challenge message (raw and as a Base64 token).
#include <cstdint>
#include <string>

#include "transport/digest.h"
#include "transport/ntlm.h"
#include "transport/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmar;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* line = text.c_str();
  int status;
  (void)http_parse_status(line, &status);
  int method;
  std::string s;
  (void)http_parse_authenticate(line, &method, &s);
  (void)http_parse_ntlm_token(line, &s);
  (void)digest_get_param(line, "nonce", &s);
  ntlm_challenge ch;
  (void)ntlm_challenge_parse(data, size, &ch);
  const uint8_t t[8] = {}, cc[8] = {};
  (void)ntlm_phase3("Domain\\User", "Password", line, true, t, cc, &s);
  return 0;
}
