// NTLM authentication for the HTTP proxy (MS-NLMP): the fixed negotiate message, the
// checked reading of the server's challenge, the NTLMv1 and NTLMv2 responses and the
// authenticate message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelmar {

// Base64 of the negotiate message sent in phase 1.
inline constexpr const char* NTLM_NEGOTIATE_B64 = "TlRMTVNTUAABAAAAAgIAAA==";
inline constexpr std::uint32_t NTLM_FLAG_TARGET_INFO = 0x00800000;

struct ntlm_challenge {
  std::uint8_t server_challenge[8] = {};
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> target_info;   // empty unless the flag is set
};

// Reads a challenge (type 2) message: signature, type, flags and server challenge, and
// the target information with every offset and length checked against the message.
bool ntlm_challenge_parse(const std::uint8_t* msg, std::size_t len, ntlm_challenge* out);

// MD4 of the password in UTF-16LE (8-bit text taken as Latin-1).
void ntlm_nt_hash(const char* password, std::uint8_t out[16]);
// DES of the challenge under the three 7-byte parts of the hash padded to 21 bytes.
void ntlm_v1_response(const std::uint8_t nt_hash[16], const std::uint8_t challenge[8], std::uint8_t out[24]);
// HMAC-MD5 keyed with the NT hash over UTF-16LE(upper-cased user + domain).
void ntlm_v2_hash(const std::uint8_t nt_hash[16], const char* user, const char* domain, std::uint8_t out[16]);
// 0x01 0x01, two zero bytes, four zero bytes, time stamp, client challenge, four zero
// bytes, target information, four zero bytes.
std::vector<std::uint8_t> ntlm_v2_blob(const std::uint8_t timestamp[8], const std::uint8_t client_challenge[8],
                                       const std::vector<std::uint8_t>& target_info);
// HMAC-MD5(v2 hash, server challenge + blob) followed by the blob.
std::vector<std::uint8_t> ntlm_v2_response(const std::uint8_t v2_hash[16], const std::uint8_t server_challenge[8],
                                           const std::vector<std::uint8_t>& blob);

// Windows file time (100 ns since 1601) of a Unix time, little-endian.
void ntlm_timestamp(std::int64_t unix_seconds, std::uint8_t out[8]);

// The authenticate (type 3) message in Base64 for "DOMAIN\user" (or "user") and a
// password, from the Base64 challenge; false when the challenge is unusable.
// timestamp and client_challenge feed the NTLMv2 blob.
bool ntlm_phase3(const char* username, const char* password, const char* challenge_b64, bool v2,
                 const std::uint8_t timestamp[8], const std::uint8_t client_challenge[8], std::string* out_b64);

}  // namespace kelmar
