// Keys that stay outside the program: the certificate store stand-in's search and
// signing, the store-backed TLS key (36-byte MD5+SHA-1 inputs only, byte order), and
// the PKCS#11 certificate id text.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <pkcs11-helper-1.0/pkcs11h-certificate.h>
#include <pkcs11-helper-1.0/pkcs11h-core.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "control/cryptoapi.h"
#include "control/pkcs11.h"
#include "control/ssl_openssl.h"
#include "host/host.h"
#include "tests/fixtures/tls_certs.h"

namespace kelmar {
namespace {

namespace fs = std::filesystem;
using testing::cert_path;
using log_capture = kelmar::testing::tls_log_capture;

x509_ptr read_cert(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  x509_ptr x(f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
  if (f) std::fclose(f);
  return x;
}

std::string thumb_hex(const std::string& cert, const char* sep, bool upper) {
  x509_ptr x = read_cert(cert);
  unsigned char md[20];
  unsigned len = 0;
  X509_digest(x.get(), EVP_sha1(), md, &len);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", md[i]);
    if (i) out += sep;
    out += b;
  }
  return out;
}

// A host root whose user store holds client (with its key), client2 (with its key) and
// mixed (client2's certificate beside the server's key); the machine store holds other.
class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelmar_certstore_" + std::to_string(::getpid()));
    const fs::path user = host::certstore_dir(root_.string(), false);
    const fs::path machine = host::certstore_dir(root_.string(), true);
    fs::create_directories(user);
    fs::create_directories(machine);
    put(user, "a-client", "client");
    put(user, "b-client2", "client2");
    fs::copy_file(cert_path("client2.crt"), user / "c-mixed.crt");
    fs::copy_file(cert_path("server.key"), user / "c-mixed.key");
    put(machine, "other", "other");
    store_ = host::certstore_at(root_.string());
    saved_ = host::get();
    host::Host h = saved_;
    h.certs = store_.get();
    installed_ = h;
    host::install(&installed_);
  }
  void TearDown() override {
    host::install(nullptr);
    fs::remove_all(root_);
  }
  static void put(const fs::path& dir, const std::string& name, const std::string& from) {
    fs::copy_file(cert_path((from + ".crt").c_str()), dir / (name + ".crt"));
    fs::copy_file(cert_path((from + ".key").c_str()), dir / (name + ".key"));
  }

  fs::path root_;
  std::unique_ptr<host::CertStore> store_;
  host::Host saved_, installed_;
};

TEST(StoreThumb, hex_pairs_in_any_case_with_or_without_spaces) {
  struct row {
    const char* text;
    int count;
    std::uint8_t first, last;
  } rows[] = {
      {"0a1B2c3D4e5F60718293a4b5c6d7e8f901234567", 20, 0x0a, 0x67},
      {"0A 1b 2C 3d 4E 5f 60 71 82 93 A4 B5 C6 D7 E8 F9 01 23 45 67", 20, 0x0a, 0x67},
      {"  0a1b", 2, 0x0a, 0x1b},   // leading spaces, short
      {"0a1", 1, 0x0a, 0x0a},      // a lone digit ends it
      {"0azz", 1, 0x0a, 0x0a},     // so does a non-hex pair
      {"", 0, 0, 0},
  };
  for (const row& r : rows) {
    std::uint8_t out[20] = {};
    EXPECT_EQ(store_parse_thumb(r.text, out), r.count) << r.text;
    if (r.count) {
      EXPECT_EQ(out[0], r.first) << r.text;
      EXPECT_EQ(out[r.count - 1], r.last) << r.text;
    }
  }
  // At most 255 characters are read: pairs placed after them count for nothing.
  std::string padded(254, ' ');
  padded += "ab";
  std::uint8_t out[20] = {};
  EXPECT_EQ(store_parse_thumb(padded.c_str(), out), 0);
}

TEST_F(CertStoreTest, selection_finds_the_first_match_in_the_user_store_then_the_machine_store) {
  struct row {
    std::string selection;
    const char* expect;   // the certificate file found; null: nothing found
  } rows[] = {
      {"SUBJ:client2", "client2.crt"},
      {"SUBJ:CLIENT", "client.crt"},   // case-insensitive, first entry in name order
      {"SUBJ:Kelmar Test", "client.crt"},
      {"SUBJ:nobody here", nullptr},
      {"THUMB:" + thumb_hex(cert_path("client2.crt"), "", false), "client2.crt"},
      {"THUMB:" + thumb_hex(cert_path("client2.crt"), " ", true), "client2.crt"},
      {"THUMB:" + thumb_hex(cert_path("other.crt"), " ", false), "other.crt"},   // machine store
      {"THUMB:00112233445566778899aabbccddeeff00112233", nullptr},
      {"client2", nullptr},   // neither SUBJ: nor THUMB:
  };
  for (const row& r : rows) {
    log_capture log;
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    const bool ok = store_use_certificate(ctx.get(), r.selection.c_str());
    ASSERT_EQ(ok, r.expect != nullptr) << r.selection;
    if (!ok) {
      // The store's own error is in the library's queue for the fatal message.
      const unsigned long e = ERR_peek_error();
      ASSERT_NE(e, 0u) << r.selection;
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      EXPECT_NE(std::string(text).find("Cannot find object or property."), std::string::npos) << text;
      ERR_clear_error();
      continue;
    }
    x509_ptr want = read_cert(cert_path(r.expect));
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx.get()), want.get()), 0) << r.selection;
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
  }
}

TEST_F(CertStoreTest, an_entry_whose_key_belongs_to_another_certificate_is_refused) {
  log_capture log;
  // Without client2's own entry, its subject leads to the mixed one.
  fs::remove(host::certstore_dir(root_.string(), false) + "/b-client2.crt");
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_FALSE(store_use_certificate(ctx.get(), "SUBJ:client2"));
  char text[256];
  ERR_error_string_n(ERR_peek_error(), text, sizeof text);
  EXPECT_NE(std::string(text).find("Provider's public key is invalid."), std::string::npos) << text;
  ERR_clear_error();
}

// The store key signs a TLS 1.0/1.1 MD5+SHA-1 input so that the certificate's public key
// verifies it (the byte order is right) and refuses a TLS 1.2 DigestInfo.
TEST_F(CertStoreTest, store_key_signs_only_36_byte_inputs_in_big_endian_order) {
  log_capture log;
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(store_use_certificate(ctx.get(), "SUBJ:client2"));
  EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx.get());
  EVP_PKEY* pub = X509_get0_pubkey(SSL_CTX_get0_certificate(ctx.get()));

  std::uint8_t md5sha1[36];
  RAND_bytes(md5sha1, sizeof md5sha1);
  std::uint8_t sig[512];
  std::size_t sig_len = sizeof sig;
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(sctx, EVP_md5_sha1()), 1);
  ASSERT_EQ(EVP_PKEY_sign(sctx, sig, &sig_len, md5sha1, sizeof md5sha1), 1);
  EVP_PKEY_CTX_free(sctx);
  EXPECT_EQ(sig_len, static_cast<std::size_t>(EVP_PKEY_get_size(pub)));

  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pub, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(vctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(vctx, EVP_md5_sha1()), 1);
  EXPECT_EQ(EVP_PKEY_verify(vctx, sig, sig_len, md5sha1, sizeof md5sha1), 1);
  EVP_PKEY_CTX_free(vctx);

  std::uint8_t sha256[32];
  RAND_bytes(sha256, sizeof sha256);
  sctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha256()), 1);
  sig_len = sizeof sig;
  EXPECT_LE(EVP_PKEY_sign(sctx, sig, &sig_len, sha256, sizeof sha256), 0);
  EVP_PKEY_CTX_free(sctx);
  ERR_clear_error();
  EXPECT_TRUE(log.has("the certificate store signs only the 36-byte MD5+SHA-1 hashes")) << log.all();
}

// The id text --show-pkcs11-ids prints is what --pkcs11-id reads back: fields separated
// by "/", each escaped with \xNN where it holds "/" or "\".
TEST(Pkcs11Id, serialized_ids_read_back_the_same_and_bad_ones_are_refused) {
  log_capture log;
  pkcs11_setup(false, -1);
  const std::string ids[] = {
      "SoftHSM\\x20project/SoftHSM\\x20v2/1234abcd/kelmar\\x2Ftest/01",
      "Maker/Model/0/label\\x5Cwith\\x5Cbackslash/A1B2C3",
  };
  for (const std::string& text : ids) {
    pkcs11h_certificate_id_t id = nullptr;
    ASSERT_EQ(pkcs11h_certificate_deserializeCertificateId(&id, text.c_str()), CKR_OK) << text;
    char out[1024];
    size_t max = sizeof out;
    ASSERT_EQ(pkcs11h_certificate_serializeCertificateId(out, &max, id), CKR_OK) << text;
    EXPECT_EQ(std::string(out), text);
    pkcs11h_certificate_freeCertificateId(id);
  }
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  for (const char* bad : {"", "only/three/fields", "a/b/c/d/", "a/b/c/d/zz", "a/b/c/d/abc", "a/b\\x2/c/d/01",
                          "a/b/c/d/e/01"}) {
    EXPECT_FALSE(pkcs11_use_certificate(ctx.get(), false, bad)) << bad;
    EXPECT_TRUE(log.has("PKCS#11: Cannot deserialize id")) << bad << "\n" << log.all();
    log.lines.clear();
  }
  pkcs11_shutdown();
}

}  // namespace
}  // namespace kelmar
