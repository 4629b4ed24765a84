// Private keys that never enter the program: an RSA key that holds only a
// certificate's public modulus and hands every signature to a signer (the management
// client, the certificate store). The TLS library sees an ordinary RSA key.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>

namespace kelmar {

// Signs len bytes of input with PKCS#1 type-1 padding into out (room for out_len
// bytes, the modulus size); returns the signature length or -1.
using external_sign_fn = int (*)(void* arg, const std::uint8_t* in, int len, std::uint8_t* out, int out_len);

// An RSA key with the certificate's public modulus whose private-key operation is
// `sign` under the method name given; only PKCS#1 padding is accepted, the other three
// operations fail. cleanup(arg) runs when the key is freed, or at once when no key can
// be made (the certificate has no RSA key, or the library failed): null then.
EVP_PKEY* external_rsa_key_new(X509* cert, const char* method_name, external_sign_fn sign, void* arg,
                               void (*cleanup)(void* arg));

// Uses cert and the external key in ctx and limits the context's signature schemes to
// PKCS#1 ones (a signer that pads for itself cannot do PSS). False on failure.
bool external_key_use(SSL_CTX* ctx, X509* cert, EVP_PKEY* key);

}  // namespace kelmar
