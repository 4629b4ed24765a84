// The access checks on the files and directories that options name, run once the
// options are complete: every failure is logged, then one usage error ends start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/helper.h"
#include "config/options.h"
#include "core/buffer.h"
#include "core/error.h"
#include "host/host.h"

namespace kelmar {

namespace {

// CHK_FILE tests the named path itself. CHK_DIR_OF tests the directory that holds it, which suits
// a file that need not exist yet.
enum check_kind { CHK_FILE, CHK_DIR_OF };

// These are separate bits, joined with | in the calls below. CHK_INLINE alone excuses nothing:
// check_one also needs is_inline to be true.
constexpr unsigned CHK_INLINE = 1, CHK_STDIN = 2, CHK_CHROOT = 4, CHK_WRITABLE_IF_PRESENT = 8;

bool report(const char* desc, const std::string& name, const std::string& hint) {
  if (!hint.empty()) msg_set_hint("%s", hint.c_str());
  arena a;
  msg(msg_nonfatal | msg_option_error | 1, "%s fails with '%s': %s", desc, name.c_str(),
      strerror_win32(host::last_error(), &a));
  arena_free(&a);
  return false;
}

// Both separators count, and the last of either kind ends the directory: "logs/a.txt" gives
// "logs", "/a.txt" gives "/", and a bare "a.txt" gives ".".
std::string dir_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// One check; true when it passes (or there is nothing to test).
bool check_one(const option_set& o, const char* desc, const char* value, bool is_inline, check_kind kind,
               int mode, unsigned flags, const std::string& hint = {}) {
  if (!value) return true;
  if ((flags & CHK_INLINE) && is_inline) return true;
  if ((flags & CHK_STDIN) && std::string(value) == "stdin") return true;
  std::string name = value;
  if ((flags & CHK_CHROOT) && o.chroot_dir) name = std::string(o.chroot_dir) + "/" + name;
  host::System& sys = *host::get().sys;
  if (kind == CHK_DIR_OF) {
    if (!sys.access(dir_of(name), mode | X_OK)) return report(desc, name, hint);
    if ((flags & CHK_WRITABLE_IF_PRESENT) && sys.access(name, F_OK) && !sys.access(name, W_OK))
      return report(desc, name, hint);
    return true;
  }
  return sys.access(name, mode) || report(desc, name, hint);
}

// With --chroot the temporary directory is looked up inside the chroot directory,
// which a default like /tmp/ rarely is.
std::string tmp_dir_hint(const option_set& o) {
  if (!o.chroot_dir || !o.tmp_dir) return {};
  const bool is_default = host::get().sys->temp_dir() == o.tmp_dir;
  return std::string("Hint: with --chroot, the temporary directory") + (is_default ? " (by default " : " (") +
         o.tmp_dir + ") is looked up inside the chroot directory " + o.chroot_dir +
         "; create it there or set --tmp-dir to a directory inside the chroot";
}

// A secret that others may read works, but should not: warn as ssh does.
void warn_if_readable(const char* desc, const char* value, bool is_inline) {
  if (!value || is_inline) return;
  struct ::stat st {};
  if (host::get().sys->stat(value, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_mode & (S_IRGRP | S_IROTH))
    msg(msg_warn | 1, "WARNING: %s file '%s' %s (mode %03o); chmod 600 it", desc, value, OPTIONS_KEY_MODE_TEXT,
        static_cast<unsigned>(st.st_mode & 0777));
}

}  // namespace

void options_warn_key_modes(const option_set& o) {
  if (!(o.management_flags & MF_EXTERNAL_KEY)) warn_if_readable("--key", o.priv_key_file, o.priv_key_file_inline);
  warn_if_readable("--pkcs12", o.pkcs12_file, o.pkcs12_file_inline);
  warn_if_readable("--secret", o.shared_secret_file, o.shared_secret_file_inline);
  warn_if_readable("--tls-auth", o.tls_auth_file, o.tls_auth_file_inline);
}

bool options_check_files(const option_set& o) {
  const bool external_key = (o.management_flags & MF_EXTERNAL_KEY) != 0;
  const bool crl_dir = (o.ssl_flags & SSLF_CRL_VERIFY_DIR) != 0;
  bool ok = true;
  ok &= check_one(o, "--dh", o.dh_file, o.dh_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  ok &= check_one(o, "--ca", o.ca_file, o.ca_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  ok &= check_one(o, "--capath", o.ca_path, false, CHK_FILE, R_OK, CHK_CHROOT);
  ok &= check_one(o, "--cert", o.cert_file, o.cert_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  ok &= check_one(o, "--extra-certs", o.extra_certs_file, o.extra_certs_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  if (!external_key)
    ok &= check_one(o, "--key", o.priv_key_file, o.priv_key_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  ok &= check_one(o, "--pkcs12", o.pkcs12_file, o.pkcs12_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  ok &= check_one(o, crl_dir ? "--crl-verify directory" : "--crl-verify", o.crl_file, false, CHK_FILE,
                  crl_dir ? (R_OK | X_OK) : R_OK, CHK_CHROOT);
  ok &= check_one(o, "--tls-auth", o.tls_auth_file, o.tls_auth_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  ok &= check_one(o, "--secret", o.shared_secret_file, o.shared_secret_file_inline, CHK_FILE, R_OK, CHK_INLINE);
  ok &= check_one(o, "--replay-persist", o.packet_id_file, false, CHK_DIR_OF, R_OK | W_OK,
                  CHK_WRITABLE_IF_PRESENT);
  ok &= check_one(o, "--askpass", o.key_pass_file, false, CHK_FILE, R_OK, 0);
  ok &= check_one(o, "--management user/password file", o.management_user_pass, false, CHK_FILE, R_OK, CHK_STDIN);
  ok &= check_one(o, "--auth-user-pass", o.auth_user_pass_file, false, CHK_FILE, R_OK, CHK_STDIN);
  ok &= check_one(o, "--chroot directory", o.chroot_dir, false, CHK_FILE, R_OK | X_OK, 0);
  ok &= check_one(o, "--writepid", o.writepid, false, CHK_DIR_OF, R_OK | W_OK, CHK_WRITABLE_IF_PRESENT);
  ok &= check_one(o, "--status", o.status_file, false, CHK_DIR_OF, R_OK | W_OK, CHK_WRITABLE_IF_PRESENT);
  ok &= check_one(o, "--tls-export-cert", o.tls_export_cert, false, CHK_FILE, R_OK | W_OK | X_OK, CHK_CHROOT);
  ok &= check_one(o, "--client-config-dir", o.client_config_dir, false, CHK_FILE, R_OK | X_OK, CHK_CHROOT);
  ok &= check_one(o, "Temporary directory (--tmp-dir)", o.tmp_dir, false, CHK_FILE, R_OK | W_OK | X_OK,
                  CHK_CHROOT, tmp_dir_hint(o));
  return ok;
}

}  // namespace kelmar
