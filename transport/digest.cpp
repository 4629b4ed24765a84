// HTTP Digest computations.
#include "transport/digest.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

namespace kelmar {

namespace {

// digest_get_param checks these limits before appending, so a name of exactly 63 or a value of
// exactly 255 characters still passes.
constexpr std::size_t NAME_MAX_LEN = 63;
constexpr std::size_t VALUE_MAX_LEN = 255;

void md5(const void* data, std::size_t len, std::uint8_t out[16]) {
  unsigned int n = 16;
  EVP_Digest(data, len, out, &n, EVP_md5(), nullptr);
}

// The high nibble comes first: the byte 0xA5 becomes "a5". The digits must be lower case because
// this text is itself hashed again in digest_calc_response.
std::string hex(const std::uint8_t* p, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string md5_hex(const std::string& s) {
  std::uint8_t d[16];
  md5(s.data(), s.size(), d);
  return hex(d, 16);
}

bool iequal(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Scans from left to right and returns the first match. For the list realm="a\"b", nonce=xyz the
// name "nonce" gives xyz, and "realm" gives a"b. *value is left alone when the result is false.
bool digest_get_param(const char* list, const char* name, std::string* value) {
  const char* p = list;
  while (p && *p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    std::string n;
    while (*p && *p != '=' && *p != ',' && *p != ' ') {
      if (n.size() >= NAME_MAX_LEN) return false;
      n += *p++;
    }
    while (*p == ' ') ++p;
    std::string v;
    if (*p == '=') {
      ++p;
      while (*p == ' ') ++p;
      if (*p == '"') {
        ++p;
        while (*p && *p != '"') {
          // Drops the backslash and keeps the character after it, so an escaped quote does not end
          // the value.
          if (*p == '\\' && p[1]) ++p;
          if (v.size() >= VALUE_MAX_LEN) return false;
          v += *p++;
        }
        if (*p == '"') ++p;
      } else {
        // An unquoted value runs up to the comma, and blanks before that comma are trimmed
        // afterwards.
        while (*p && *p != ',') {
          if (v.size() >= VALUE_MAX_LEN) return false;
          v += *p++;
        }
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      }
    }
    // A name without "=" also matches and yields an empty value.
    if (!n.empty() && iequal(n, name)) {
      *value = v;
      return true;
    }
    while (*p && *p != ',') ++p;
  }
  return false;
}

std::string digest_calc_ha1(const char* alg, const char* user, const char* realm, const char* password,
                            const char* nonce, const char* cnonce) {
  const std::string a1 = std::string(user) + ":" + realm + ":" + password;
  std::uint8_t d[16];
  md5(a1.data(), a1.size(), d);
  // A null or different algorithm name keeps the plain digest, so an empty string also means MD5.
  if (alg && iequal(alg, "md5-sess")) {
    // The session key is taken over the raw digest, not its hex text.
    std::string s(reinterpret_cast<const char*>(d), 16);
    s += std::string(":") + nonce + ":" + cnonce;
    md5(s.data(), s.size(), d);
  }
  return hex(d, 16);
}

std::string digest_calc_response(const std::string& ha1, const char* nonce, const char* nc,
                                 const char* cnonce, const char* qop, const char* method, const char* uri) {
  const std::string ha2 = md5_hex(std::string(method) + ":" + uri);
  std::string s = ha1 + ":" + nonce + ":";
  // With a qop the text is ha1:nonce:nc:cnonce:qop:ha2, without one just ha1:nonce:ha2. nc and
  // cnonce are read only in the first form.
  if (qop && *qop) s += std::string(nc) + ":" + cnonce + ":" + qop + ":";
  return md5_hex(s + ha2);
}

}  // namespace kelmar
