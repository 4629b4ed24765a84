// Username/password verification on a server and the deferred decisions of key slots.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/options.h"
#include "control/ssl.h"
#include "control/ssl_verify.h"
#include "core/env_set.h"
#include "core/error.h"
#include "core/run_counters.h"
#include "core/misc.h"
#include "core/otime.h"
#include "host/host.h"

namespace kelmar {

namespace {

// Checks the username and password a client sends against a management hook, a plugin and a
// script, and tracks decisions that arrive later. verify_peer_credentials runs the configured
// checks and marks the key slot authenticated when they all pass, with a deferred flag if an
// answer is outstanding. auth_status_check later polls the slots, combining the plugin's decision
// file with the status set by tls_authenticate_key. The first username is locked for the peer, and
// a different one takes authentication away from its slots, as does a changed common name or
// certificate chain in final_auth_checks.
constexpr msg_flags D_TLS_ERRORS = 1 | mute_category(3);
constexpr msg_flags D_HANDSHAKE = 2 | mute_category(20);

// Maps scan position i to a slot through two parallel tables, one naming the session and one the
// key inside it. The session pointer is followed directly, so a session named by the table must
// exist before a caller scans.
key_slot* scan_slot(tls_peer* p, int i) { return &p->session[p->scan_session[i]]->key[p->scan_slot[i]]; }

// Null when the peer has no verification settings or these carry no environment, so callers test
// the result before they set entries.
env_set* verify_env(const tls_peer* p) { return p->opt.verify ? p->opt.verify->es : nullptr; }

bool user_pass_optional(const tls_peer* p) { return (p->opt.ssl_flags & SSLF_AUTH_USER_PASS_OPTIONAL) != 0; }

// Bytes below 0x20 and 0x7F become "_".
void replace_controls(std::string* s) {
  for (char& ch : *s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) ch = '_';
  }
}

// The bytes are overwritten before clear(), because clear() only resets the length and would leave
// the old characters in memory.
void wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// The entries every verification step hands on besides the credentials.
void set_common_env(env_set* es, const control_session& s) {
  if (!es) return;
  env_set_set(es, "common_name", s.verify.common_name.c_str());
  export_untrusted_addr(es, s.verify.untrusted_addr);
}

// Username and password on two lines in a fresh owner-only file; the path or null.
const char* write_user_pass_file(const char* dir, const std::string& user, const std::string& pass, arena* a) {
  const char* path = create_temp_file(dir, "up", a);
  std::FILE* f = host::get().sys->fopen(path, "w");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fprintf(f, "%s\n%s\n", user.c_str(), pass.c_str()) > 0;
    // fclose runs even after a failed fprintf so that the handle is released. Its own result
    // counts too, since buffered data may reach the disk only at this point.
    ok = std::fclose(f) == 0 && ok;
  }
  // A failed write removes the file, so no partial credentials stay behind. On success the caller
  // has to unlink it, and the path string lives only as long as the arena.
  if (!ok) {
    msg(D_TLS_ERRORS | msg_errno, "TLS Auth Error: could not write username/password to file: %s", path);
    (void)host::get().sys->unlink(path);
    return nullptr;
  }
  return path;
}

bool verify_by_script(tls_peer* p, const control_session& s, const std::string& user, const std::string& pass) {
  const tls_settings& o = p->opt;
  if (user.empty() && !user_pass_optional(p)) {
    msg(D_TLS_ERRORS, "TLS Auth Error: peer provided a blank username");
    return false;
  }
  env_set* es = verify_env(p);
  if (es) env_set_set(es, "script_type", "user-pass-verify");
  arena a = arena_new();
  const char* file = nullptr;
  if (o.auth_user_pass_verify_via_file) {
    file = write_user_pass_file(o.tmp_dir, user, pass, &a);
    if (!file) {
      arena_free(&a);
      return false;
    }
  } else if (es) {
    env_set_set(es, "username", user.c_str());
    env_set_set(es, "password", pass.c_str());
  }
  set_common_env(es, s);

  arg_vector av;
  argv_printf(&av, "%sc %s", o.auth_user_pass_verify_script, file ? file : "");
  const bool ok = corvane_run_script(av, es, 0, "--auth-user-pass-verify");

  if (es && !o.auth_user_pass_verify_via_file) env_set_remove(es, "password");
  // The file has to last until the script has finished, and it is unlinked before arena_free
  // because that call releases the path string.
  if (file) (void)host::get().sys->unlink(file);
  arena_free(&a);
  return ok;
}

// raw: the username as the peer sent it (controls replaced) under --compat-names, else null.
int verify_by_plugin(tls_peer* p, const control_session& s, key_slot* ks, const std::string& user,
                     const std::string* raw, const std::string& pass) {
  if (user.empty() && !user_pass_optional(p)) {
    msg(D_TLS_ERRORS, "TLS Auth Error (verify_user_pass_plugin): peer provided a blank username");
    return PLUGIN_VERIFY_ERROR;
  }
  env_set* es = verify_env(p);
  if (es) {
    env_set_set(es, "username", raw ? raw->c_str() : user.c_str());
    env_set_set(es, "password", pass.c_str());
  }
  set_common_env(es, s);
  const int result = p->opt.user_pass_plugin(p->opt.hook_arg, ks, es);
  // Only a deferred answer still needs the decision file. Once it is removed, control_file_status
  // reports DISABLED and this source no longer holds up the combined status.
  if (result != PLUGIN_VERIFY_DEFERRED) control_file_remove(ks);
  if (es) {
    env_set_remove(es, "password");
    // The environment outlives this call, so the cleaned username is put back for the steps that
    // read it later, such as the script.
    if (raw) env_set_set(es, "username", user.c_str());
  }
  return result;
}

// Announces the client to the management console; its decision arrives later through
// tls_authenticate_key. False on a blank username.
bool verify_by_management(tls_peer* p, const control_session& s, key_slot* ks, const std::string& user,
                          const std::string* raw, const std::string& pass) {
  if (user.empty() && !user_pass_optional(p)) {
    msg(D_TLS_ERRORS, "TLS Auth Error (verify_user_pass_management): peer provided a blank username");
    return false;
  }
  env_set* es = verify_env(p);
  if (es) {
    env_set_set(es, "username", raw ? raw->c_str() : user.c_str());
    env_set_set(es, "password", pass.c_str());
  }
  set_common_env(es, s);
  // The hook gets mda_key_id, the number by which tls_authenticate_key later finds this slot
  // again.
  if (p->opt.mgmt_client_connect)
    p->opt.mgmt_client_connect(p->opt.hook_arg, ks->mda_key_id, ks->key_id != 0, es);
  if (es) {
    env_set_remove(es, "password");
    if (raw) env_set_set(es, "username", user.c_str());
  }
  return true;
}

}  // namespace

// The order of the tests is the rule: a failure on either side wins, then an undecided side keeps
// the result open, and DISABLED is neutral. So SUCCEEDED with UNDEFINED gives UNDEFINED, DISABLED
// with SUCCEEDED gives SUCCEEDED, and UNDEFINED with FAILED gives FAILED.
int auth_decision_combine(int control_file, int management) {
  KELMAR_ASSERT(control_file >= DECISION_UNDEFINED && control_file <= DECISION_FAILED);
  KELMAR_ASSERT(management >= DECISION_UNDEFINED && management <= DECISION_FAILED);
  if (control_file == DECISION_FAILED || management == DECISION_FAILED) return DECISION_FAILED;
  if (control_file == DECISION_UNDEFINED || management == DECISION_UNDEFINED) return DECISION_UNDEFINED;
  if (control_file == DECISION_DISABLED && management == DECISION_DISABLED) return DECISION_DISABLED;
  return DECISION_SUCCEEDED;
}

// ---- control file ---------------------------------------------------------------------------

void control_file_create(key_slot* ks, const char* tmp_dir, env_set* es) {
  control_file_remove(ks);
  arena a = arena_new();
  ks->auth_control_file = create_temp_file(tmp_dir, "acf", &a);
  arena_free(&a);
  if (es) env_set_set(es, "auth_control_file", ks->auth_control_file.c_str());
}

int control_file_status(key_slot* ks) {
  if (ks->auth_control_file.empty()) return DECISION_DISABLED;
  // A final answer is cached and the file is not opened again. An undecided one is not, so each
  // call reads the file anew until a verdict appears.
  if (ks->auth_control_status == DECISION_SUCCEEDED || ks->auth_control_status == DECISION_FAILED)
    return ks->auth_control_status;
  std::FILE* f = host::get().sys->fopen(ks->auth_control_file, "r");
  if (!f) return DECISION_UNDEFINED;
  const int ch = std::fgetc(f);
  std::fclose(f);
  // Only the first character counts. An empty file yields EOF, which leaves the decision open.
  ks->auth_control_status = ch == '1' ? DECISION_SUCCEEDED : ch == '0' ? DECISION_FAILED : DECISION_UNDEFINED;
  return ks->auth_control_status;
}

void control_file_remove(key_slot* ks) {
  if (ks->auth_control_file.empty()) return;
  (void)host::get().sys->unlink(ks->auth_control_file);
  ks->auth_control_file.clear();
  // Without this reset, a verdict cached from the old file would answer for the next one before
  // anything was written to it.
  ks->auth_control_status = DECISION_UNDEFINED;
}

// ---- verification -----------------------------------------------------------------------------

void verify_peer_credentials(tls_peer* p, control_session* s, key_slot* ks, const char* username,
                             const char* password) {
  const tls_settings& o = p->opt;
  int plugin_status = PLUGIN_VERIFY_SUCCESS;
  bool script_ok = true;
  bool mgmt_ok = true;

  std::string user = username ? username : "";
  std::string pass = password ? password : "";
  // Plugins and the console see the username as sent (controls replaced) under
  // --compat-names; scripts and the checks below use the cleaned one.
  std::string raw_user = user;
  replace_controls(&raw_user);
  const std::string* raw = (options_program_settings().compat_flags & COMPAT_FLAG_NAMES) ? &raw_user : nullptr;
  clean_common_name(&user);
  replace_controls(&pass);

  if (o.mgmt_client_auth) mgmt_ok = verify_by_management(p, *s, ks, user, raw, pass);
  if (o.user_pass_plugin) plugin_status = verify_by_plugin(p, *s, ks, user, raw, pass);
  if (o.auth_user_pass_verify_script) script_ok = verify_by_script(p, *s, user, pass);
  wipe(&pass);

  const bool as_cn = (o.ssl_flags & SSLF_USERNAME_AS_COMMON_NAME) != 0;
  if (as_cn && user.size() >= static_cast<std::size_t>(TLS_USERNAME_LEN)) {
    msg(D_TLS_ERRORS,
        "TLS Auth Error: --username-as-common name specified and username is longer than the maximum "
        "permitted Common Name length of %d characters",
        TLS_USERNAME_LEN);
    plugin_status = PLUGIN_VERIFY_ERROR;
  }

  if ((plugin_status == PLUGIN_VERIFY_SUCCESS || plugin_status == PLUGIN_VERIFY_DEFERRED) && script_ok && mgmt_ok &&
      lock_username(p, user.c_str())) {
    ks->authenticated = true;
    ks->auth_deferred = plugin_status == PLUGIN_VERIFY_DEFERRED || o.mgmt_client_auth;
    if (as_cn) set_session_common_name(&s->verify, user.c_str());
    msg(D_HANDSHAKE, "TLS: Username/Password authentication %s for username '%s' %s",
        ks->auth_deferred ? "deferred" : "succeeded", user.c_str(), as_cn ? "[CN SET]" : "");
  } else {
    ++g_run_counters.auth_failures;
    msg(D_TLS_ERRORS, "TLS Auth Error: Auth Username/Password verification failed for peer");
  }
}

void final_auth_checks(tls_peer* p, control_session* s, key_slot* ks) {
  verify_session& v = s->verify;
  if (ks->authenticated && !p->locked.locked_cn.empty() && v.common_name != p->locked.locked_cn) {
    msg(D_TLS_ERRORS, "TLS Auth Error: TLS object CN attempted to change from '%s' to '%s' -- tunnel disabled",
        p->locked.locked_cn.c_str(), v.common_name.c_str());
    set_session_common_name(&v, p->locked.locked_cn.c_str());
    deauthenticate_peer(p);
  }
  if (ks->authenticated && p->locked.locked_cert_hashes && v.cert_hashes &&
      !chain_hashes_equal(p->locked.locked_cert_hashes.get(), v.cert_hashes.get())) {
    msg(D_TLS_ERRORS,
        "TLS Auth Error: TLS object CN=%s client-provided SSL certs unexpectedly changed during mid-session reauth",
        v.common_name.empty() ? "UNDEF" : v.common_name.c_str());
    deauthenticate_peer(p);
  }
  if (ks->authenticated && p->opt.client_config_dir_exclusive) {
    arena a = arena_new();
    const std::string& cn = v.common_name;
    const char* path = client_config_path(p->opt.client_config_dir_exclusive, cn, &a);
    if (!path || cn == "DEFAULT" || !host::get().sys->access(path, 0)) {
      ks->authenticated = false;
      msg(D_TLS_ERRORS, "TLS Auth Error: --client-config-dir authentication failed for common name '%s' file='%s'",
          cn.c_str(), path ? path : "UNDEF");
    }
    arena_free(&a);
  }
}

// ---- status and decisions ---------------------------------------------------------------------

int auth_status_check(tls_peer* p, int latency) {
  // With latency 2 and a last evaluation at 100, calls at 101 and 102 answer AUTH_UNDEFINED and
  // 103 evaluates again. A zero time means there was no evaluation yet, so the first call is not
  // held back.
  if (latency > 0 && p->auth_status_time && p->auth_status_time + latency >= now) return AUTH_UNDEFINED;
  p->auth_status_time = now;
  bool active = false, success = false, pending = false;
  for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
    key_slot* ks = scan_slot(p, i);
    if (!tls_decrypt_ready(p, *ks)) continue;
    active = true;
    if (!ks->authenticated) continue;
    // Without management verification its side is DISABLED, the neutral value, and the decision
    // file alone decides.
    const int mgmt = p->opt.mgmt_client_auth ? ks->mda_status : DECISION_DISABLED;
    switch (auth_decision_combine(control_file_status(ks), mgmt)) {
      case DECISION_SUCCEEDED:
      case DECISION_DISABLED:
        success = true;
        ks->auth_deferred = false;
        break;
      case DECISION_UNDEFINED:
        // An undecided slot counts as pending only before its deadline. Afterwards it adds
        // nothing, so a peer with no other good slot ends up as AUTH_FAILED.
        if (now < ks->auth_deferred_expire) pending = true;
        break;
      default:
        ks->authenticated = false;
        break;
    }
  }
  // One good slot is enough, whatever the others say. With no decrypt-ready slot nothing has been
  // judged yet, which reads as deferred and not as failed.
  if (success) return AUTH_SUCCEEDED;
  if (!active || pending) return AUTH_DEFERRED;
  return AUTH_FAILED;
}

void set_client_reason(tls_peer* p, const char* reason) {
  wipe(&p->client_reason);
  if (reason && *reason) p->client_reason = reason;
}

bool tls_authenticate_key(tls_peer* p, unsigned mda_key_id, bool auth, const char* client_reason) {
  if (!p) return false;
  // The reason is replaced before the scan, so a null one erases the previous text even when no
  // slot matches.
  set_client_reason(p, client_reason);
  bool matched = false;
  for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
    key_slot* ks = scan_slot(p, i);
    // Slots in S_UNDEF are passed over even if their ID is equal. The scan goes on after a match,
    // so several slots with the same ID share the decision.
    if (ks->state == S_UNDEF || ks->mda_key_id != mda_key_id) continue;
    ks->mda_status = auth ? DECISION_SUCCEEDED : DECISION_FAILED;
    matched = true;
  }
  return matched;
}

bool lock_username(tls_peer* p, const char* username) {
  if (!p->locked_username.empty()) {
    if (!username || p->locked_username != username) {
      msg(D_TLS_ERRORS, "TLS Auth Error: username attempted to change from '%s' to '%s' -- tunnel disabled",
          p->locked_username.c_str(), username ? username : "[NULL]");
      deauthenticate_peer(p);
      return false;
    }
  } else if (username) {
    p->locked_username = username;
  }
  return true;
}

// Only the authenticated flags change; keys, session state and the locked identity stay as they
// are. Sessions that are not allocated are skipped.
void deauthenticate_peer(tls_peer* p) {
  for (auto& s : p->session)
    if (s)
      for (key_slot& ks : s->key) ks.authenticated = false;
}

const char* peer_username(const tls_peer* p, bool null_allowed) {
  if (!p->locked_username.empty()) return p->locked_username.c_str();
  return null_allowed ? nullptr : "UNDEF";
}

}  // namespace kelmar
