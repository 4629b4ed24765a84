// Certificates whose private key stays in the host's "MY" certificate store
// (--cryptoapicert): the certificate is found by subject text or SHA-1 fingerprint and
// the handshake's signature is made by the store, which signs only the 36-byte
// MD5+SHA-1 hashes of TLS 1.0 and 1.1.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

namespace kelmar {

inline constexpr char STORE_RSA_METHOD_NAME[] = "Microsoft CryptoAPI RSA Method";

// Bytes of a "THUMB:" fingerprint text (hex pairs in either case, spaces allowed
// between pairs; at most 255 characters are read) into out; the count read.
int store_parse_thumb(const char* hex, std::uint8_t out[20]);

// Finds the certificate named by the selection text ("SUBJ:text" or "THUMB:hex") in
// the user's store, then in the machine's, and uses it with its store key in ctx.
// False with the store's errors in the library's error queue.
bool store_use_certificate(SSL_CTX* ctx, const char* selection);

}  // namespace kelmar
