// Peer verification. Certificates: the library's per-certificate callback, our checks on
// each certificate of the chain (depth, level-1 fingerprint, CRL, and for the peer's own
// certificate the type, key usage, extended key usage and name checks), the subject and
// common-name texts, the export of certificate details into the script environment,
// the chain fingerprints and the identity a peer keeps across renegotiations.
// Usernames and passwords (ssl_verify_auth.cpp): the server's check of what a client
// sends in its key-exchange record, by script, plugin or management console, with the
// deferred decisions of a key slot and the peer's combined authentication status.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "transport/socket_addr.h"

namespace kelmar {

struct control_session;
struct env_set;
struct key_slot;
struct option_set;
struct tls_peer;
struct x509_track_entry;

inline constexpr int MAX_CERT_DEPTH = 16;   // depths 0..15
inline constexpr int TLS_USERNAME_LEN = 64; // common name with its NUL
inline constexpr int SHA1_LEN = 20;

// SHA-1 fingerprints of a chain by depth.
struct cert_hash_set {
  bool present[MAX_CERT_DEPTH] = {};
  std::uint8_t sha1[MAX_CERT_DEPTH][SHA1_LEN] = {};
};
// Two absent sets are equal, one absent set differs; otherwise slot by slot.
bool chain_hashes_equal(const cert_hash_set* a, const cert_hash_set* b);
std::unique_ptr<cert_hash_set> chain_hashes_copy(const cert_hash_set* s);

// What a peer plugin answers for one certificate (arguments "depth subject").
using tls_verify_plugin_fn = bool (*)(void* arg, const char* argument, env_set* es, int depth, X509* cert);

// The verification settings, filled once per instance from the options.
struct tls_verify_settings {
  const char* verify_command = nullptr;     // --tls-verify
  const char* export_cert_dir = nullptr;    // --tls-export-cert
  int x509_type = 0;                        // VERIFY_X509_* (legacy 257/259 act as 1/3)
  const char* x509_name = nullptr;
  const char* crl_file = nullptr;
  unsigned ssl_flags = 0;
  int ns_cert_type = 0;                     // 0 none, 1 server, 2 client
  unsigned remote_cert_ku[16] = {};
  const char* remote_cert_eku = nullptr;
  bool verify_hash_defined = false;
  std::uint8_t verify_hash[SHA1_LEN] = {};
  const char* username_field = "CN";
  const x509_track_entry* x509_track = nullptr;
  env_set* es = nullptr;                    // the instance environment (may be null)
  // A plugin that handles certificate verification; null passes every certificate.
  tls_verify_plugin_fn plugin = nullptr;
  void* plugin_arg = nullptr;
};

// From the options; --tls-verify and --tls-export-cert are refused (fatal) until this
// build can run scripts.
void tls_verify_settings_init(tls_verify_settings* s, const option_set& o, env_set* es);

// The verification state of one control session; the TLS objects of that session point
// at it (application-data index) and the callback fills it during each handshake.
struct verify_session {
  const tls_verify_settings* settings = nullptr;
  bool verified = false;
  std::string common_name;                  // empty: none
  std::uint32_t common_name_hash = 0;       // packet-filter hash (0 for none)
  int verify_maxlevel = 0;                  // highest depth seen
  std::unique_ptr<cert_hash_set> cert_hashes;
  net_addr untrusted_addr;                  // the link address the session came from
};

// The identity a peer keeps for its lifetime.
struct verify_peer_lock {
  std::string locked_cn;                    // empty: none locked
  std::unique_ptr<cert_hash_set> locked_cert_hashes;
};

// ---- the callback and its steps ----------------------------------------------------

// The library's verification callback (installed by the TLS context).
int verify_callback(int preverify_ok, X509_STORE_CTX* ctx);
// All our checks on one certificate; false rejects it.
bool verify_certificate(verify_session* session, X509* cert, int depth);
// The checks only the peer's own certificate gets (subject S, common name N).
bool check_peer_certificate(const tls_verify_settings& s, X509* cert, const char* subject,
                            const char* common_name);

bool check_ns_cert_type(X509* cert, int ns_cert_type);
bool check_key_usage(X509* cert, const unsigned* expected, int count);
bool check_ext_key_usage(X509* cert, const char* expected);
bool check_crl_file(X509* cert, const char* crl_file, const char* subject);
bool check_crl_dir(X509* cert, const char* crl_dir);
// The step that runs --tls-verify; this build has no script runner, so it refuses.
bool run_verify_script(const tls_verify_settings& s, X509* cert, int depth, const char* subject);

// ---- texts -----------------------------------------------------------------------------

// The subject as "CN=x, O=y" (UTF-8, control characters escaped) or, in the
// compatibility mode, as "/O=y/CN=x"; false when it cannot be had.
bool subject_text(X509* cert, std::string* out);
// The last occurrence of the field (short name, e.g. "CN") in UTF-8; false when absent,
// unconvertible or needing size bytes or more.
bool subject_field_value(X509* cert, const char* field, int size, std::string* out);
// Text cleaning of subject and common name by the compatibility flags.
void clean_subject_text(std::string* s);
void clean_common_name(std::string* s);

void export_subject_env(env_set* es, int depth, X509* cert);
// "untrusted_ip" (or "untrusted_ip6") and "untrusted_port" of the link address.
void export_untrusted_addr(env_set* es, const net_addr& a);
void export_tracked_env(env_set* es, int depth, X509* cert, const x509_track_entry* list);

// ---- identity --------------------------------------------------------------------------

void set_session_common_name(verify_session* s, const char* cn);
void record_chain_hash(verify_session* s, X509* cert, int depth);
// The common name when non-empty; else null, or "UNDEF" when null is not allowed.
const char* peer_common_name(const verify_session& active, bool null_allowed);
// Lock the active session's name / fingerprints once; returns the locked value.
const char* lock_common_name(verify_peer_lock* p, const verify_session& active);
const cert_hash_set* lock_chain_hashes(verify_peer_lock* p, const verify_session& active);

// Hash of a common name's bytes with its NUL (lookup2, seed 0), as the packet filter
// keys its client rules.
std::uint32_t common_name_hash(const char* cn);

// ---- usernames and passwords ----------------------------------------------------------

// A deferred decision, from a plugin's control file or from the management console.
inline constexpr int DECISION_UNDEFINED = 0;
inline constexpr int DECISION_SUCCEEDED = 1;
inline constexpr int DECISION_DISABLED = 2;
inline constexpr int DECISION_FAILED = 3;

// What a username/password plugin answers.
inline constexpr int PLUGIN_VERIFY_SUCCESS = 0;
inline constexpr int PLUGIN_VERIFY_ERROR = 1;
inline constexpr int PLUGIN_VERIFY_DEFERRED = 2;

inline constexpr int TLS_USERNAME_MAX = 4096;   // username field with its NUL

// Control-file decision (rows) with management decision (columns).
int auth_decision_combine(int control_file, int management);

// The slot's plugin decision file: a fresh owner-only file "acf" in tmp_dir whose path
// goes to es as "auth_control_file" (any previous one is removed first).
void control_file_create(key_slot* ks, const char* tmp_dir, env_set* es);
// DISABLED without a file; "1" SUCCEEDED, "0" FAILED (both cached), else UNDEFINED.
int control_file_status(key_slot* ks);
void control_file_remove(key_slot* ks);

// Checks a client's username and password (called by the key exchange of a server that
// verifies them) and sets the slot authenticated, possibly with a decision pending.
void verify_peer_credentials(tls_peer* multi, control_session* session, key_slot* ks, const char* username,
                             const char* password);
// The checks after an authenticated key exchange: locked common name, certificate
// fingerprints and the exclusive client-config directory.
void final_auth_checks(tls_peer* multi, control_session* session, key_slot* ks);

// The peer's AUTH_* status over the decrypt-ready key-scan slots. With latency > 0 an
// evaluation within latency seconds of the previous one answers AUTH_UNDEFINED.
int auth_status_check(tls_peer* multi, int latency);
// A management decision (client-auth / client-deny) for the slots with this key ID;
// client_reason (may be null) goes with the AUTH_FAILED message. False when no slot has
// the key ID.
bool tls_authenticate_key(tls_peer* multi, unsigned mda_key_id, bool auth, const char* client_reason);
void set_client_reason(tls_peer* multi, const char* reason);
// Locks the first username; a later different one de-authenticates the peer (false).
bool lock_username(tls_peer* multi, const char* username);
// Every key slot of every session loses its authentication.
void deauthenticate_peer(tls_peer* multi);
// The locked username; else null, or "UNDEF" when null is not allowed.
const char* peer_username(const tls_peer* multi, bool null_allowed);

}  // namespace kelmar
