// HTTP Digest access authentication (RFC 2617) with MD5 for the proxy: the challenge
// parameter list and the request digest for qop "auth" with the md5 and md5-sess
// algorithms.
#pragma once

#include <string>

namespace kelmar {

// The value of parameter `name` (compared without case) in a comma-separated list of
// name=value pairs whose values may be quoted with backslash escapes. Names longer than
// 63 or values longer than 255 characters end the scan. False when it is not there.
bool digest_get_param(const char* list, const char* name, std::string* value);

// HA1 in lower-case hex: MD5(user:realm:password), and for "md5-sess" (any case) MD5
// over the raw 16 bytes of that digest, ":", nonce, ":", cnonce.
std::string digest_calc_ha1(const char* alg, const char* user, const char* realm, const char* password,
                            const char* nonce, const char* cnonce);
// The request digest for qop "auth" (or the RFC 2069 form when qop is empty).
std::string digest_calc_response(const std::string& ha1, const char* nonce, const char* nc,
                                 const char* cnonce, const char* qop, const char* method, const char* uri);

}  // namespace kelmar
