// NTLM messages and responses.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "transport/ntlm.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include "core/buffer.h"
#include "core/error.h"
#include "datachannel/crypto_openssl.h"

namespace kelmar {

namespace {

// Bounds both the Base64 text and the decode buffer. Decoding yields 3 bytes for 4 characters, so
// 4096 characters give at most 3072 bytes and fit.
constexpr std::size_t NTLM_MAX_MESSAGE = 4096;
constexpr std::size_t NAME_MAX_LEN = 127;

// Assembled byte by byte, so it works at unaligned positions and on hosts of either byte order.
// The bytes 01 02 00 00 give 513.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Stores the low 16 bits, low byte first. Both positions must already exist in the vector, as it
// does not grow.
void put16(std::vector<std::uint8_t>* v, std::size_t at, unsigned x) {
  (*v)[at] = static_cast<std::uint8_t>(x);
  (*v)[at + 1] = static_cast<std::uint8_t>(x >> 8);
}

// Each input byte becomes one code unit with a zero high byte, so "A" turns into 41 00. Multi-byte
// UTF-8 text is not decoded.
std::vector<std::uint8_t> utf16le(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (unsigned char c : s) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

void hmac_md5(const std::uint8_t* key, int key_len, const std::uint8_t* data, std::size_t len, std::uint8_t out[16]) {
  unsigned int n = 16;
  HMAC(EVP_md5(), key, key_len, data, len, out, &n);
}

// 7 key bytes spread over 8 DES key bytes with odd parity.
void des_key_from_56(const std::uint8_t in[7], std::uint8_t out[8]) {
  // Each output byte holds seven key bits in its upper positions; the lowest bit is overwritten by
  // the parity step at the end. With in[0] = 0x01 and in[1] = 0x80, out[1] is 0x80 | 0x40 = 0xC0:
  // the last bit of the first byte followed by the top bits of the second.
  out[0] = in[0];
  out[1] = static_cast<std::uint8_t>(in[0] << 7 | in[1] >> 1);
  out[2] = static_cast<std::uint8_t>(in[1] << 6 | in[2] >> 2);
  out[3] = static_cast<std::uint8_t>(in[2] << 5 | in[3] >> 3);
  out[4] = static_cast<std::uint8_t>(in[3] << 4 | in[4] >> 4);
  out[5] = static_cast<std::uint8_t>(in[4] << 3 | in[5] >> 5);
  out[6] = static_cast<std::uint8_t>(in[5] << 2 | in[6] >> 6);
  out[7] = static_cast<std::uint8_t>(in[6] << 1);
  des_key_set_parity(out);
}

}  // namespace

bool ntlm_challenge_parse(const std::uint8_t* msg, std::size_t len, ntlm_challenge* out) {
  static const std::uint8_t sig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  // 32 bytes cover everything read unconditionally: signature at 0, type at 8, flags at 20 and the
  // server challenge at 24 to 31.
  if (len < 32 || std::memcmp(msg, sig, 8) != 0 || le32(msg + 8) != 2) return false;
  // Filled locally and moved out only at the end, so a rejected message leaves *out as it was.
  ntlm_challenge c;
  c.flags = le32(msg + 20);
  std::memcpy(c.server_challenge, msg + 24, 8);
  if (c.flags & NTLM_FLAG_TARGET_INFO) {
    // Target information fields at 40: length, allocated length, offset.
    if (len < 48) return false;
    const std::size_t tlen = le16(msg + 40);
    const std::size_t toff = le32(msg + 44);
    // Comparing with len - toff avoids the overflow that toff + tlen could have, and the first
    // test keeps the subtraction from wrapping. With len 100, offset 90 and length 20, 20 exceeds
    // 10 and the message is refused.
    if (toff > len || tlen > len - toff) return false;
    c.target_info.assign(msg + toff, msg + toff + tlen);
  }
  *out = std::move(c);
  return true;
}

void ntlm_nt_hash(const char* password, std::uint8_t out[16]) {
  std::vector<std::uint8_t> u = utf16le(password);
  MD4(u.data(), u.size(), out);
  // The converted copy contains the password, so it is wiped before the vector releases its
  // memory.
  OPENSSL_cleanse(u.data(), u.size());
}

void ntlm_v1_response(const std::uint8_t nt_hash[16], const std::uint8_t challenge[8], std::uint8_t out[24]) {
  // The 16 hash bytes are followed by 5 zero bytes, making three keys of 7 bytes. The third key
  // holds hash bytes 14 and 15 and the five zeros.
  std::uint8_t k21[21] = {};
  std::memcpy(k21, nt_hash, 16);
  for (int i = 0; i < 3; ++i) {
    std::uint8_t key[8];
    // Each slice encrypts the same 8-byte challenge, and the three results lie side by side in the
    // 24-byte output.
    des_key_from_56(k21 + 7 * i, key);
    des_ecb_block(key, challenge, out + 8 * i);
    OPENSSL_cleanse(key, sizeof key);
  }
  OPENSSL_cleanse(k21, sizeof k21);
}

// Only the user name is upper-cased; the domain goes in with the case it was given. Changing
// either rule gives a different key and a response the server will not accept.
void ntlm_v2_hash(const std::uint8_t nt_hash[16], const char* user, const char* domain, std::uint8_t out[16]) {
  std::string ud;
  for (const char* p = user; *p; ++p) ud += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  ud += domain;
  const std::vector<std::uint8_t> u = utf16le(ud);
  hmac_md5(nt_hash, 16, u.data(), u.size(), out);
}

std::vector<std::uint8_t> ntlm_v2_blob(const std::uint8_t timestamp[8], const std::uint8_t client_challenge[8],
                                       const std::vector<std::uint8_t>& target_info) {
  // The fixed parts add up to 32 bytes, so the blob's length is 32 plus that of the target
  // information.
  std::vector<std::uint8_t> b = {1, 1, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), timestamp, timestamp + 8);
  b.insert(b.end(), client_challenge, client_challenge + 8);
  b.insert(b.end(), 4, 0);
  b.insert(b.end(), target_info.begin(), target_info.end());
  b.insert(b.end(), 4, 0);
  return b;
}

std::vector<std::uint8_t> ntlm_v2_response(const std::uint8_t v2_hash[16], const std::uint8_t server_challenge[8],
                                           const std::vector<std::uint8_t>& blob) {
  // The keyed hash covers the challenge and the blob together, and the blob is then sent in clear
  // after the 16 hash bytes, because the server needs it to repeat the calculation.
  std::vector<std::uint8_t> in(server_challenge, server_challenge + 8);
  in.insert(in.end(), blob.begin(), blob.end());
  std::vector<std::uint8_t> out(16);
  hmac_md5(v2_hash, 16, in.data(), in.size(), out.data());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

void ntlm_timestamp(std::int64_t unix_seconds, std::uint8_t out[8]) {
  // 11644473600 is the number of seconds from 1601 to 1970, and the factor turns seconds into 100
  // ns steps. Unix time 0 gives 116444736000000000, stored with the lowest byte first.
  std::uint64_t t = (static_cast<std::uint64_t>(unix_seconds) + 11644473600ull) * 10000000ull;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(t >> (8 * i));
}

bool ntlm_phase3(const char* username, const char* password, const char* challenge_b64, bool v2,
                 const std::uint8_t timestamp[8], const std::uint8_t client_challenge[8], std::string* out_b64) {
  std::vector<std::uint8_t> raw(NTLM_MAX_MESSAGE);
  // Checked before decoding, so an oversized challenge is refused outright.
  if (std::strlen(challenge_b64) > NTLM_MAX_MESSAGE) return false;
  const int n = base64_decode(challenge_b64, raw.data(), static_cast<int>(raw.size()));
  ntlm_challenge ch;
  if (n <= 0 || !ntlm_challenge_parse(raw.data(), static_cast<std::size_t>(n), &ch)) return false;

  std::string domain, user = username;
  if (const char* bs = std::strchr(username, '\\')) {
    domain.assign(username, static_cast<std::size_t>(bs - username));
    user = bs + 1;
  }
  // Cutting both names here bounds the fields of the message and the input to the NTLMv2 hash.
  if (domain.size() > NAME_MAX_LEN) domain.resize(NAME_MAX_LEN);
  if (user.size() > NAME_MAX_LEN) user.resize(NAME_MAX_LEN);

  std::uint8_t nt_hash[16];
  ntlm_nt_hash(password, nt_hash);
  std::vector<std::uint8_t> resp;
  if (v2) {
    std::string hash_domain = domain;
    // Both names together must stay under 128 characters to be hashed as a pair. A user of 100 and
    // a domain of 40 make 140, so the hash is taken with an empty domain and a warning is logged.
    if (user.size() + domain.size() >= 128) {
      msg(1, "Warning: Username or domain too long");
      hash_domain.clear();
    }
    std::uint8_t v2hash[16];
    ntlm_v2_hash(nt_hash, user.c_str(), hash_domain.c_str(), v2hash);
    resp = ntlm_v2_response(v2hash, ch.server_challenge, ntlm_v2_blob(timestamp, client_challenge, ch.target_info));
    OPENSSL_cleanse(v2hash, sizeof v2hash);
  } else {
    // ntlm_v1_response writes through a raw pointer, so the vector needs its full 24 bytes
    // beforehand.
    resp.resize(24);
    ntlm_v1_response(nt_hash, ch.server_challenge, resp.data());
  }
  OPENSSL_cleanse(nt_hash, sizeof nt_hash);

  // Header of 64 bytes, then NT response, domain and user; the LM response is empty.
  std::vector<std::uint8_t> m(64, 0);
  // Copies eight bytes, which includes the string's terminating zero as the last byte of the
  // signature.
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 3;
  // Writes a field's length twice, as used and allocated size, and the current end of the message
  // as its offset, then appends the data. The offset must be taken before the insert. Header
  // positions are passed as indexes because the insert can move the vector's storage.
  auto field = [&](std::size_t at, const std::uint8_t* p, std::size_t len) {
    put16(&m, at, static_cast<unsigned>(len));
    put16(&m, at + 2, static_cast<unsigned>(len));
    put16(&m, at + 4, static_cast<unsigned>(m.size()));
    m.insert(m.end(), p, p + len);
  };
  put16(&m, 16, 64);   // LM response: empty, at the payload start
  field(20, resp.data(), resp.size());
  field(28, reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size());
  field(36, reinterpret_cast<const std::uint8_t*>(user.data()), user.size());
  put16(&m, 48, static_cast<unsigned>(m.size()));   // workstation: empty, at the end
  put16(&m, 56, static_cast<unsigned>(m.size()));   // session key: empty
  // The flags field, 0x0202 in little-endian order, announces the OEM character set and NTLM. That
  // is why domain and user go out as single bytes and not as UTF-16.
  m[60] = 2;
  m[61] = 2;
  char* text = nullptr;
  // base64_encode hands back an allocated string, which is copied and then released here.
  if (base64_encode(m.data(), static_cast<int>(m.size()), &text) < 0) return false;
  *out_b64 = text;
  std::free(text);
  return true;
}

}  // namespace kelmar
