// The certificate store stand-in: a directory per store in the host root, holding
// NAME.crt and NAME.key pairs (PEM), kept by `kelmar-host certstore`.
#include <dirent.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/certstore.h"
#include "host/driver.h"

namespace host {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every return path, including the early
// failures below.
struct x509_free_fn {
  void operator()(X509* p) const { X509_free(p); }
};
struct pkey_free_fn {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkey_ctx_free_fn {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using x509_uptr = std::unique_ptr<X509, x509_free_fn>;
using pkey_uptr = std::unique_ptr<EVP_PKEY, pkey_free_fn>;

// The names are a snapshot taken by open_my: a pair added later isn't seen until the store is
// opened again, while the certificate files themselves are read on each search.
struct Store {
  std::string dir;
  std::vector<std::string> names;   // entry names (without ".crt"), sorted
};

// Handed to the caller as an opaque pointer and released by free_cert. It holds its own path and
// certificate, so it stays usable after the store is closed.
struct Cert {
  std::string key_path;
  x509_uptr x509;
  pkey_uptr key;   // after acquire_key
};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes above 127 must go through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Null stands for both a file that can't be opened and one without a readable PEM certificate;
// find() skips either.
x509_uptr read_cert(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  x509_uptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x;
}

std::vector<std::uint8_t> der_of(X509* x) {
  std::vector<std::uint8_t> out;
  // The first call only measures. The second writes through p and moves it past the end, which is
  // why it gets a copy of the pointer.
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Each subject entry is searched on its own, ignoring the case of ASCII letters: "acme" matches an
// organisation "Acme Ltd", but no match can span two entries.
bool subject_contains(X509* x, const std::string& text) {
  const std::string want = lower(text);
  X509_NAME* name = X509_get_subject_name(x);
  for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, v);
    // A negative length means the conversion failed and there is no buffer to free.
    if (n < 0) continue;
    const std::string value = lower(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)));
    OPENSSL_free(utf8);
    if (value.find(want) != std::string::npos) return true;
  }
  return false;
}

class LinuxCertStore final : public CertStore {
 public:
  explicit LinuxCertStore(std::string root) : root_(std::move(root)) {}

  void* open_my(bool local_machine) override {
    const std::string base = root_.empty() ? host_root() : root_;
    auto s = std::make_unique<Store>();
    s->dir = certstore_dir(base, local_machine);
    DIR* d = ::opendir(s->dir.c_str());
    if (!d) {
      set_last_error(ERR_FILE_NOT_FOUND);
      return nullptr;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      // The size test rules out a file named just ".crt", which would give an empty name;
      // "web.crt" is stored as "web".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".crt") == 0) s->names.push_back(n.substr(0, n.size() - 4));
    }
    ::closedir(d);
    // readdir returns entries in no fixed order; sorting makes the first match the same on every
    // run.
    std::sort(s->names.begin(), s->names.end());
    return s.release();
  }

  void close(void* store) override { delete static_cast<Store*>(store); }

  void* find_subject(void* store, const std::string& text, std::vector<std::uint8_t>* der) override {
    return find(store, der, [&](X509* x) { return subject_contains(x, text); });
  }

  void* find_sha1(void* store, const std::uint8_t sha1[20], std::vector<std::uint8_t>* der) override {
    // The hash covers the whole DER encoding, which is what Windows shows as a certificate's
    // thumbprint.
    return find(store, der, [&](X509* x) {
      const std::vector<std::uint8_t> body = der_of(x);
      std::uint8_t md[SHA_DIGEST_LENGTH];
      SHA1(body.data(), body.size(), md);
      return std::memcmp(md, sha1, SHA_DIGEST_LENGTH) == 0;
    });
  }

  // The library's error queue belongs to the program: what the stand-in's own calls
  // leave there is dropped (the store reports through last_error only).
  bool acquire_key(void* cert) override {
    // Popping to the mark removes only errors added since, so those the program had queued earlier
    // survive.
    ERR_set_mark();
    const bool ok = acquire(static_cast<Cert*>(cert));
    ERR_pop_to_mark();
    return ok;
  }

  bool sign_shamd5(void* cert, const std::uint8_t in[CERTSTORE_SHAMD5_LEN], std::vector<std::uint8_t>* sig_le) override {
    ERR_set_mark();
    const bool ok = sign(static_cast<Cert*>(cert), in, sig_le);
    ERR_pop_to_mark();
    return ok;
  }

  void free_cert(void* cert) override { delete static_cast<Cert*>(cert); }

 private:
  bool acquire(Cert* c) {
    std::FILE* f = std::fopen(c->key_path.c_str(), "r");
    if (!f) {
      set_last_error(NTE_NO_KEY);
      return false;
    }
    pkey_uptr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key) {
      set_last_error(NTE_NO_KEY);
      return false;
    }
    // The key must belong to this certificate. It is stored only after this check, so a failed
    // call leaves c->key as it was.
    if (X509_check_private_key(c->x509.get(), key.get()) != 1) {
      set_last_error(NTE_BAD_PUBLIC_KEY);
      return false;
    }
    c->key = std::move(key);
    return true;
  }

  bool sign(Cert* c, const std::uint8_t* in, std::vector<std::uint8_t>* sig_le) {
    // acquire_key must have succeeded on this certificate first.
    if (!c->key) {
      set_last_error(NTE_NO_KEY);
      return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free_fn> ctx(EVP_PKEY_CTX_new(c->key.get(), nullptr));
    std::size_t len = 0;
    // No digest is set on the context, so the input is padded and signed as it stands, without a
    // DigestInfo prefix, as the joined SHA-1 and MD5 hashes of older TLS need. The call with a
    // null buffer yields the size to reserve, 256 bytes for a 2048-bit key.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, in, CERTSTORE_SHAMD5_LEN) <= 0) {
      set_last_error(NTE_BAD_DATA);
      return false;
    }
    sig_le->assign(len, 0);
    if (EVP_PKEY_sign(ctx.get(), sig_le->data(), &len, in, CERTSTORE_SHAMD5_LEN) <= 0) {
      set_last_error(NTE_BAD_DATA);
      return false;
    }
    sig_le->resize(len);
    // OpenSSL writes the signature with the highest byte first; the caller gets it lowest byte
    // first, the order CryptoAPI uses.
    std::reverse(sig_le->begin(), sig_le->end());
    return true;
  }

  // Returns the first match in name order as a new Cert that the caller owns. *der is written only
  // on a match; otherwise the result is null with CRYPT_E_NOT_FOUND.
  template <class Match>
  void* find(void* store, std::vector<std::uint8_t>* der, Match match) {
    const Store* s = static_cast<Store*>(store);
    for (const std::string& n : s->names) {
      x509_uptr x = read_cert(s->dir + "/" + n + ".crt");
      if (!x || !match(x.get())) continue;
      auto c = std::make_unique<Cert>();
      c->key_path = s->dir + "/" + n + ".key";
      *der = der_of(x.get());
      // Moving empties x, so the DER copy has to be taken before this.
      c->x509 = std::move(x);
      return c.release();
    }
    set_last_error(CRYPT_E_NOT_FOUND);
    return nullptr;
  }

  std::string root_;   // empty: the host root of the moment
};

}  // namespace

std::string certstore_dir(const std::string& root, bool local_machine) {
  return root + (local_machine ? "/certstore/LocalMachine/MY" : "/certstore/CurrentUser/MY");
}

// One shared store for the whole program, which callers must not delete; certstore_at instead
// gives the caller its own, tied to a given root.
CertStore* linux_certstore() {
  static LinuxCertStore store{std::string()};
  return &store;
}

std::unique_ptr<CertStore> certstore_at(const std::string& root) { return std::make_unique<LinuxCertStore>(root); }

}  // namespace host
