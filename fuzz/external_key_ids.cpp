// Texts naming an external key: a "THUMB:" fingerprint, and a PKCS#11 id, which goes
// to the library only when its shape was accepted (the library must then never abort).
#include <cstdint>
#include <string>

#include <pkcs11-helper-1.0/pkcs11h-certificate.h>

#include "control/cryptoapi.h"
#include "control/pkcs11.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = pkcs11h_initialize() == CKR_OK;
  if (!ready) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::uint8_t sha1[20];
  if (kelmar::store_parse_thumb(text.c_str(), sha1) > 20) __builtin_trap();
  if (kelmar::pkcs11_id_well_formed(text)) {
    pkcs11h_certificate_id_t id = nullptr;
    if (pkcs11h_certificate_deserializeCertificateId(&id, text.c_str()) == CKR_OK) pkcs11h_certificate_freeCertificateId(id);
  }
  return 0;
}
