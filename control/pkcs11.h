// Certificates and keys on PKCS#11 tokens (smart cards, hardware keys) through the
// pkcs11-helper library: providers, PIN and token-insertion prompts through the user
// credentials, serialized certificate IDs, and the TLS context's key on the token.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace kelmar {

// Starts the library (program memory and time, log hook at the current verbosity,
// fork-safe mode, PIN and token prompts). Failures are fatal.
void pkcs11_setup(bool protected_auth, int pin_cache_period);
// Adds a provider module; a failure is a warning and false.
bool pkcs11_add_provider(const char* provider, bool protected_auth, unsigned private_mode, bool cert_private);
// Logs out of every token (cached PINs are forgotten); nothing without the library.
void pkcs11_logout();
// Ends the library at program exit.
void pkcs11_shutdown();

// Uses the certificate named by the serialized id (or, with ask_management, the one the
// management client names) and its token key in ctx. Warnings and false on failure.
bool pkcs11_use_certificate(SSL_CTX* ctx, bool ask_management, const char* id);

// True when text has the shape of a serialized id ("manufacturer/model/serial/label/
// CKA_ID", token fields with \xNN escapes, a non-empty hex CKA_ID). The library reads
// only such texts: it trusts their shape.
bool pkcs11_id_well_formed(const std::string& text);

// --show-pkcs11-ids: lists the certificates of one provider's tokens on standard
// output, the PIN read from the console.
void pkcs11_list_ids(const char* provider, bool cert_private);

// The management commands: certificates of all providers; index → serialized id and the
// certificate's DER body in Base64 (false when there is no such certificate).
int pkcs11_id_count();
bool pkcs11_id_get(int index, std::string* id, std::string* base64);

}  // namespace kelmar
