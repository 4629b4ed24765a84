// The "MY" certificate stores (current user, local machine): finding a certificate by
// subject text or SHA-1 fingerprint and signing with its private key as the store's
// key provider does (an SSL3 MD5+SHA-1 hash, PKCS#1 type-1 padding, little-endian
// signature). Errors are left in last_error() with the store's own codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/types.h"

namespace host {

enum : u32 {
  CRYPT_E_NOT_FOUND = 0x80092004u,     // no certificate matches
  NTE_NO_KEY = 0x8009000Du,            // the certificate has no private key in the store
  NTE_BAD_PUBLIC_KEY = 0x80090015u,    // the key does not belong to the certificate
  NTE_BAD_DATA = 0x80090005u,          // a hash value of the wrong size
};

inline constexpr int CERTSTORE_SHAMD5_LEN = 36;

struct CertStore {
  virtual ~CertStore() = default;
  // Opens the user's (or the machine's) "MY" store read-only; null + last error.
  virtual void* open_my(bool local_machine) = 0;
  virtual void close(void* store) = 0;
  // The first certificate (in store order) whose subject contains text (any case) /
  // whose SHA-1 fingerprint equals sha1, with its DER form; null + CRYPT_E_NOT_FOUND.
  virtual void* find_subject(void* store, const std::string& text, std::vector<std::uint8_t>* der) = 0;
  virtual void* find_sha1(void* store, const std::uint8_t sha1[20], std::vector<std::uint8_t>* der) = 0;
  // The certificate's private key, compared with its public key; false + NTE_NO_KEY
  // or NTE_BAD_PUBLIC_KEY.
  virtual bool acquire_key(void* cert) = 0;
  // PKCS#1 type-1 signature over the 36 bytes, least significant byte first.
  virtual bool sign_shamd5(void* cert, const std::uint8_t in[CERTSTORE_SHAMD5_LEN],
                           std::vector<std::uint8_t>* sig_le) = 0;
  virtual void free_cert(void* cert) = 0;
};

// The Linux stand-in over <root>/certstore/{CurrentUser,LocalMachine}/MY/, each entry
// a NAME.crt (PEM certificate) beside NAME.key (PEM private key), in name order.
CertStore* linux_certstore();
// The same over another host root (tests, tools).
std::unique_ptr<CertStore> certstore_at(const std::string& root);
// The directory of one store inside a host root.
std::string certstore_dir(const std::string& root, bool local_machine);

}  // namespace host
