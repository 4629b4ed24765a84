// The start-up conditions of the configuration check. Credentials are read with the TLS
// library the daemon uses; a key protected by a pass phrase is not opened (the check
// asks for nothing), so its match against the certificate is left to the start.
#include "daemon/check_start.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "control/ssl_openssl.h"   // owned library objects
#include "host/driver.h"
#include "windows/tun.h"

namespace kelmar {

namespace {

// Looks for reasons a start would fail before it is tried, and hands each finding to the caller's
// callback. check_start_conditions goes through the credentials first and then the host root with
// its adapters; the checks share no state beyond the options and the callback. A credential file
// that cannot be read gives an empty list or a null source, and the checks that need it are
// skipped without a finding. check_option_lines is independent of them and maps option names to
// the place that last set them.
constexpr int kMaxIncludeDepth = 10;
constexpr int kExpiryWarningDays = 30;

void scan_lines(const std::string& file, int depth, std::map<std::string, check_position>* out) {
  std::ifstream in(file);
  std::string line, block;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name)) continue;
    // Inline text is skipped up to its closing tag; otherwise the first word of each certificate
    // or key line would be recorded as an option.
    if (!block.empty()) {
      if (name == "</" + block + ">") block.clear();
      continue;
    }
    if (name[0] == '#' || name[0] == ';') continue;
    if (name.size() > 2 && name[0] == '<' && name.back() == '>' && name[1] != '/') {
      block = name.substr(1, name.size() - 2);
      name = block;
    }
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    (*out)[name] = {file, number};
    std::string included;
    // The depth limit ends the recursion when a file includes itself. The first file has depth 0,
    // so a file at depth 10 is still read but its own config lines are not followed.
    if (name == "config" && (words >> included) && depth < kMaxIncludeDepth) scan_lines(included, depth + 1, out);
  }
}

// The file's text, or the inline text when the option was given inline.
bio_ptr open_source(const char* file, const char* inline_text) {
  // The length -1 means the text ends at its null byte. The BIO reads the caller's memory in
  // place, so the inline text must outlive it.
  if (inline_text) return bio_ptr(BIO_new_mem_buf(inline_text, -1));
  return bio_ptr(file ? BIO_new_file(file, "r") : nullptr);
}

std::vector<x509_ptr> read_certs(const char* file, const char* inline_text) {
  std::vector<x509_ptr> out;
  bio_ptr b = open_source(file, inline_text);
  while (b) {
    X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  // The loop normally ends with a "no start line" error at the end of the input; left in the
  // queue, it would be blamed on a later library call.
  ERR_clear_error();
  return out;
}

std::string subject_of(X509* x) {
  char text[256];
  X509_NAME_oneline(X509_get_subject_name(x), text, sizeof text);
  return text;
}

std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

void check_dates(const char* option, X509* x, check_report report) {
  const std::string who = "certificate " + subject_of(x);
  if (X509_cmp_current_time(X509_get0_notBefore(x)) > 0)
    report(option, true, who + " is not valid before " + time_text(X509_get0_notBefore(x)));
  const ASN1_TIME* after = X509_get0_notAfter(x);
  if (X509_cmp_current_time(after) < 0) {
    report(option, true, who + " expired on " + time_text(after));
    return;
  }
  int days = 0, seconds = 0;
  // The null start time stands for now, and days counts whole days: 29 days and 23 hours gives 29
  // and a warning, exactly 30 days gives none.
  if (ASN1_TIME_diff(&days, &seconds, nullptr, after) == 1 && days < kExpiryWarningDays)
    report(option, false, who + " expires on " + time_text(after) + ", in " + std::to_string(days) + " days");
}

// A key that needs a pass phrase is not opened: null without an error.
int no_pass_phrase(char*, int, int, void*) { return -1; }

void check_key_matches(const option_set& o, X509* cert, check_report report) {
  // With an external key the management side holds it, so there is no local key to compare.
  if (!o.priv_key_file || (o.management_flags & MF_EXTERNAL_KEY)) return;
  bio_ptr b = open_source(o.priv_key_file, o.priv_key_file_inline);
  if (!b) return;
  evp_pkey_ptr key(PEM_read_bio_PrivateKey(b.get(), nullptr, no_pass_phrase, nullptr));
  ERR_clear_error();
  if (key && X509_check_private_key(cert, key.get()) != 1)
    report("key", true, "the private key does not match the certificate " + subject_of(cert));
  ERR_clear_error();
}

void check_signed_by_ca(const option_set& o, X509* cert, const std::vector<x509_ptr>& cas, check_report report) {
  x509_store_ptr store(X509_STORE_new());
  for (const x509_ptr& ca : cas) X509_STORE_add_cert(store.get(), ca.get());
  // The dates are reported on their own; a CA file may hold an intermediate only.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  std::vector<x509_ptr> extra = read_certs(o.extra_certs_file, o.extra_certs_file_inline);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const x509_ptr& x : extra) sk_X509_push(chain, x.get());
  x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
  // The extra certificates are passed as untrusted: they can fill gaps in the chain, but only the
  // CA list can anchor it.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, chain) == 1 && X509_verify_cert(ctx.get()) != 1) {
    report("cert", true, "certificate " + subject_of(cert) + " is not signed by the CA in " + o.ca_file + ": " +
                             X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  // Frees the stack alone. The certificates in it belong to extra, and freeing them here would
  // release them twice.
  sk_X509_free(chain);
  ERR_clear_error();
}

void check_credentials(const option_set& o, check_report report) {
  std::vector<x509_ptr> cas = read_certs(o.ca_file, o.ca_file_inline);
  for (const x509_ptr& ca : cas) check_dates("ca", ca.get(), report);
  std::vector<x509_ptr> certs = read_certs(o.cert_file, o.cert_file_inline);
  if (certs.empty()) return;
  // The first certificate in the file is taken as the daemon's own; any that follow it are not
  // checked.
  X509* cert = certs.front().get();
  check_dates("cert", cert, report);
  check_key_matches(o, cert, report);
  if (!cas.empty()) check_signed_by_ca(o, cert, cas, report);
}

void check_adapters(const option_set& o, check_report report) {
  const int type = adapter_dev_type(o.dev, o.dev_type);
  if (type != ADAPTER_DEV_TUN && type != ADAPTER_DEV_TAP) return;
  const std::string root = host::host_root();
  // Tested before the adapter lists are read, so that a missing host root gives one finding and
  // not a second one about adapters.
  if (::access(host::registry_file(root).c_str(), R_OK) != 0) {
    report("dev", true, "there is no host root in " + root + ": run kelmar-host init (or set SystemRoot)");
    return;
  }
  const std::vector<std::string> adapters = adapter_list_read();
  const std::vector<adapter_connection> conns = adapter_connections_read();
  const std::string add = "kelmar-host adapter add ";
  if (adapters.empty()) {
    report("dev", true, "no adapter is registered in the host root " + root + ": run " + add + "NAME");
    return;
  }
  std::string guid, display;
  if (o.dev_node && !adapter_find_by_name(adapters, conns, o.dev_node, &guid, &display))
    report("dev-node", true, std::string("adapter '") + o.dev_node + "' is not registered in the host root " +
                                 root + ": run " + add + o.dev_node);
}

}  // namespace

std::map<std::string, check_position> check_option_lines(const std::string& file) {
  std::map<std::string, check_position> out;
  scan_lines(file, 0, &out);
  return out;
}

void check_start_conditions(const option_set& o, check_report report) {
  check_credentials(o, report);
  check_adapters(o, report);
}

}  // namespace kelmar
