// The external RSA key through the library's RSA method table. The method interface is
// the one the library offers for keys it cannot see; its deprecation notes are about
// providers, which this process does not write.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "control/external_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace kelmar {

namespace {

struct signer {
  external_sign_fn sign;
  void* arg;
  void (*cleanup)(void*);
};

signer* signer_of(RSA* rsa) { return static_cast<signer*>(RSA_meth_get0_app_data(RSA_get_method(rsa))); }

int priv_enc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  if (padding != RSA_PKCS1_PADDING) {
    ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
    return -1;
  }
  signer* s = signer_of(rsa);
  const int size = RSA_size(rsa);
  const int n = s ? s->sign(s->arg, from, flen, to, size) : -1;
  if (n != size) {
    ERR_raise(ERR_LIB_RSA, ERR_R_OPERATION_FAIL);
    return -1;
  }
  return n;
}

// Encryption, verification and decryption have no business with this key: refuse them
// (a peer that picks RSA key transport then fails its handshake, nothing more).
int not_supported(int, const unsigned char*, unsigned char*, RSA*, int) {
  ERR_raise(ERR_LIB_RSA, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
  return -1;
}

int finish(RSA* rsa) {
  RSA_METHOD* meth = const_cast<RSA_METHOD*>(RSA_get_method(rsa));
  if (signer* s = static_cast<signer*>(RSA_meth_get0_app_data(meth))) {
    if (s->cleanup) s->cleanup(s->arg);
    delete s;
  }
  RSA_meth_free(meth);
  return 1;
}

}  // namespace

EVP_PKEY* external_rsa_key_new(X509* cert, const char* method_name, external_sign_fn sign, void* arg,
                               void (*cleanup)(void* arg)) {
  auto fail = [&] {
    if (cleanup) cleanup(arg);
    return nullptr;
  };
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return fail();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n) || !EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e)) {
    BN_free(n);
    BN_free(e);
    return fail();
  }
  RSA_METHOD* meth = RSA_meth_new(method_name, RSA_METHOD_FLAG_NO_CHECK);
  RSA* rsa = RSA_new();
  EVP_PKEY* key = EVP_PKEY_new();
  if (!meth || !rsa || !key || !RSA_set0_key(rsa, n, e, nullptr)) {
    BN_free(n);
    BN_free(e);
    RSA_meth_free(meth);
    RSA_free(rsa);
    EVP_PKEY_free(key);
    return fail();
  }
  RSA_meth_set_priv_enc(meth, priv_enc);
  RSA_meth_set_pub_enc(meth, not_supported);
  RSA_meth_set_pub_dec(meth, not_supported);
  RSA_meth_set_priv_dec(meth, not_supported);
  RSA_meth_set_finish(meth, finish);
  RSA_meth_set0_app_data(meth, new signer{sign, arg, cleanup});
  // The method before the key goes into the envelope, so that the library treats the
  // key as foreign and calls the method instead of exporting the key.
  RSA_set_method(rsa, meth);
  RSA_set_flags(rsa, RSA_FLAG_EXT_PKEY);
  if (!EVP_PKEY_assign_RSA(key, rsa)) {
    RSA_free(rsa);   // runs finish: the signer is cleaned up
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

bool external_key_use(SSL_CTX* ctx, X509* cert, EVP_PKEY* key) {
  return SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_set1_sigalgs_list(ctx, "RSA+SHA512:RSA+SHA384:RSA+SHA256:RSA+SHA224:RSA+SHA1") == 1;
}

}  // namespace kelmar
