// The catalogue of data-channel crypto, TLS and certificate, PKCS#11, client pull,
// server and Windows adapter options.

#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/helper.h"
#include "config/options.h"
#include "config/options_internal.h"
#include "core/credentials.h"
#include "host/host.h"

namespace kelmar {

using namespace opt_detail;

namespace {

// Checks and stores the options for data-channel crypto, TLS, PKCS#11, client, server and Windows
// adapter settings. The dispatcher finds a row in the table near the end, tests its parameter
// count, match and class, and calls the handler with an opt_ctx. A handler reads the tokens in
// c.p, reports trouble at c.msglevel, and writes to the option set in c.o or to program-wide
// settings. Many handlers check all their parameters before the first store, so a refused line
// leaves the earlier values in place. String settings mostly keep the token pointer itself, so the
// tokens must live as long as the set. Some options are actions that run a hook and end the
// program.
constexpr option_class G = OPTCLASS_GENERAL;
constexpr option_class CRYPTO = OPTCLASS_CRYPTO;
constexpr option_class TLS_TIMERS = OPTCLASS_TLS_TIMERS;
constexpr option_class INSTANCE = OPTCLASS_INSTANCE;
constexpr option_class SCRIPTS = OPTCLASS_SCRIPTS;
constexpr option_class WIN_IP = OPTCLASS_WIN_IP;

constexpr int kTlsHighest = 3;   // TLS 1.2: "or-highest" and an unset maximum
#if defined(TLS1_3_VERSION) && !defined(OPENSSL_NO_TLS1_3)
constexpr int kTlsLibraryHighest = 4;   // TLS 1.3, only when asked for by name
#else
constexpr int kTlsLibraryHighest = kTlsHighest;
#endif

// Both the marker in p[1] and a body in p[2] are required. The marker text must stay equal to the
// one that take_inline_block writes.
bool is_inline(const opt_ctx& c) { return streq(c.p[1], "[[INLINE]]") && c.p[2]; }

// "0" gives 1 (normal), "1" gives 2 (inverse); -1 with the message otherwise.
int key_direction_parse(const opt_ctx& c, const char* s) {
  // The result is shifted by one so that 0 remains free: callers use 0 for "no direction given"
  // and a negative value for an error.
  if (streq(s, "0")) return 1;
  if (streq(s, "1")) return 2;
  msg(c.msglevel, "Unknown key direction '%s' -- must be '0' or '1'", s);
  return -1;
}

// File or inline text options: name in p[1], inline body in p[2].
void set_file_or_inline(opt_ctx& c, const char** file, const char** inline_text) {
  *file = c.p[1];
  // The marker is stored as the file name as well, so a set file name alone does not show whether
  // the contents come from a file or from the inline text.
  if (is_inline(c)) *inline_text = c.p[2];
}

void exit_now(int status) { program_exit_via_hook(status); }

// Callers go straight on to call the hook they have just found missing, so they rely on a
// msg_fatal message not returning.
void missing_action(const char* name) {
  msg(msg_fatal, "--%s is not available in this build", name);
}

// ---- data-channel crypto ----

void opt_secret(opt_ctx& c) {
  // In the inline form p[2] holds the key text, so a direction cannot be given on the same line;
  // it has to come from "key-direction".
  if (is_inline(c)) {
    c.o->shared_secret_file = c.p[1];
    c.o->shared_secret_file_inline = c.p[2];
    return;
  }
  int dir = 0;
  // dir stays 0 when there is no second parameter, and the stored direction is then left alone.
  // "secret static.key 1" stores direction 2, while "secret static.key 5" returns before the file
  // name is stored.
  if (c.p[2] && (dir = key_direction_parse(c, c.p[2])) < 0) return;
  c.o->shared_secret_file = c.p[1];
  if (dir) c.o->key_direction = dir;
}

void opt_key_direction(opt_ctx& c) {
  const int dir = key_direction_parse(c, c.p[1]);
  // A refused direction is -1 and leaves the earlier one in force.
  if (dir > 0) c.o->key_direction = dir;
}

// "none" turns encryption off and clears the name. Without a parameter the option just switches
// the cipher on and keeps the name already set, which is why its row requires no parameters.
void opt_cipher(opt_ctx& c) {
  if (streq(c.p[1], "none")) {
    c.o->ciphername_defined = false;
    c.o->ciphername = nullptr;
    return;
  }
  c.o->ciphername_defined = true;
  if (c.p[1]) c.o->ciphername = c.p[1];
}

// Works like opt_cipher: "none" clears the digest, and no parameter enables the one already named.
void opt_auth(opt_ctx& c) {
  if (streq(c.p[1], "none")) {
    c.o->authname_defined = false;
    c.o->authname = nullptr;
    return;
  }
  c.o->authname_defined = true;
  if (c.p[1]) c.o->authname = c.p[1];
}

void opt_keysize(opt_ctx& c) {
  // The parameter is in bits and the stored size in bytes, rounded toward zero: "256" gives 32,
  // and "260" gives 32 too. The limit of 64 bytes corresponds to 512 bits.
  const int bytes = options_atoi(c.p[1]) / 8;
  if (bytes < 0 || bytes > 64) {
    msg(c.msglevel, "Bad keysize: %s", c.p[1]);
    return;
  }
  c.o->keysize = bytes;
}

void opt_prng(opt_ctx& c) {
  // -1 stands for "no length given", so the default length survives a line that names just the
  // digest. The length is checked before either field is stored.
  int len = -1;
  if (c.p[2]) {
    len = options_atoi(c.p[2]);
    if (len < 16 || len > 64) {
      msg(c.msglevel, "prng parameter nonce_secret_len must be between %d and %d", 16, 64);
      return;
    }
  }
  // "none" is stored as a null digest name.
  c.o->prng_hash = streq(c.p[1], "none") ? nullptr : c.p[1];
  if (len >= 0) c.o->prng_nonce_secret_len = len;
}

void opt_replay_window(opt_ctx& c) {
  // The row requires no parameters so that this more precise message appears instead of the
  // general report of an unrecognized option.
  if (!c.p[1]) {
    msg(c.msglevel, "replay-window option is missing window size parameter");
    return;
  }
  const int window = options_atoi(c.p[1]);
  if (window < 0 || window > 65536) {
    msg(c.msglevel, "replay-window window size parameter (%d) must be between %d and %d", window,
        0, 65536);
    return;
  }
  int seconds = -1;
  if (c.p[2]) {
    seconds = options_atoi(c.p[2]);
    if (seconds < 0 || seconds > 600) {
      msg(c.msglevel, "replay-window time window parameter (%d) must be between %d and %d",
          seconds, 0, 600);
      return;
    }
  }
  // Stored after both parameters have passed, so a bad time does not leave a new window behind.
  // Without a second parameter the earlier time is kept.
  c.o->replay_window = window;
  if (seconds >= 0) c.o->replay_time = seconds;
}

// ---- TLS and certificates ----

void opt_verify_hash(opt_ctx& c) {
  // Reads byte pairs separated by colons, at most kBytes of them, so "4f:0a:..." puts 0x4f in
  // out[0] and 0x0a in out[1]. i counts the bytes completed so far and cp points at the first
  // character not yet read.
  constexpr int kBytes = 20;
  std::uint8_t out[kBytes] = {};
  const char* s = c.p[1];
  const char* cp = s;
  int i = 0;
  while (*cp && i < kBytes) {
    char term[3] = {};
    term[0] = *cp++;
    // An odd digit at the end has no partner. The test also keeps the next read from stepping over
    // the closing zero byte.
    if (!*cp) {
      msg(c.msglevel, "format error in hash fingerprint: %s", s);
      break;
    }
    term[1] = *cp++;
    char* end = nullptr;
    const long v = std::strtol(term, &end, 16);
    // strtol stops at the first character that does not fit, so an end short of two characters
    // exposes pairs such as "4g" or "g1".
    if (end != term + 2) {
      msg(c.msglevel, "format error in hash fingerprint hex byte: %s", s);
      break;
    }
    out[i++] = static_cast<std::uint8_t>(v);
    if (*cp == ':') {
      ++cp;
    } else if (*cp) {
      msg(c.msglevel, "format error in hash fingerprint delimiter: %s", s);
      break;
    }
  }
  // Catches a text with too few bytes as well as one with characters left after the last byte. It
  // also fires after a break above, so a malformed text can produce two messages.
  if (i != kBytes || *cp)
    msg(c.msglevel, "hash fingerprint is different length than expected (%d bytes): %s", kBytes, s);
  std::memcpy(c.o->verify_hash, out, kBytes);
  c.o->verify_hash_defined = true;
}

// The versions are numbered in ascending order from 1, and 0 means unknown, which is also the
// value of an unset field in ssl_flags. "1.3" is unknown when the TLS library was built without
// it.
int tls_version_parse(const char* s) {
  if (streq(s, "1.0")) return 1;
  if (streq(s, "1.1")) return 2;
  if (streq(s, "1.2")) return 3;
  if (streq(s, "1.3") && kTlsLibraryHighest >= 4) return 4;
  return 0;
}

void opt_tls_version_min(opt_ctx& c) {
  int v = tls_version_parse(c.p[1]);
  if (v == 0) {
    // "or-highest" replaces a version that is not known here with kTlsHighest. With a library that
    // lacks TLS 1.3, "1.3 or-highest" therefore gives 3, which is TLS 1.2. Without that word the
    // line is refused.
    if (!streq(c.p[2], "or-highest")) {
      msg(c.msglevel, "unknown tls-version-min parameter: %s", c.p[1]);
      return;
    }
    v = kTlsHighest;
  }
  // The field is cleared before it is set, because ssl_flags holds other bits too and the option
  // may be repeated. Merely adding bits would turn 1.0 (1) followed by 1.1 (2) into 3, which means
  // 1.2.
  c.o->ssl_flags &= ~(SSLF_TLS_VERSION_MASK << SSLF_TLS_VERSION_MIN_SHIFT);
  c.o->ssl_flags |= static_cast<unsigned>(v) << SSLF_TLS_VERSION_MIN_SHIFT;
}

void opt_tls_version_max(opt_ctx& c) {
  // There is no "or-highest" for the maximum, so an unknown version is refused and the field keeps
  // its earlier value.
  const int v = tls_version_parse(c.p[1]);
  if (v == 0) {
    msg(c.msglevel, "unknown tls-version-max parameter: %s", c.p[1]);
    return;
  }
  c.o->ssl_flags &= ~(SSLF_TLS_VERSION_MASK << SSLF_TLS_VERSION_MAX_SHIFT);
  c.o->ssl_flags |= static_cast<unsigned>(v) << SSLF_TLS_VERSION_MAX_SHIFT;
}

void opt_auth_token(opt_ctx& c) {
  // A token has to reach three places: the program settings, the credentials already held, and a
  // hook for whoever else needs it. Here the hook is optional, unlike the hooks of the show
  // actions.
  options_program_settings().auth_token = c.p[1];
  replace_password_with_token(auth_credentials(), c.p[1]);
  if (current_hooks().auth_token) current_hooks().auth_token(c.p[1]);
}

void opt_crl_verify(opt_ctx& c) {
  c.o->crl_file = c.p[1];
  // The word "dir" marks the path as a directory. A different second word is ignored without a
  // message.
  if (streq(c.p[2], "dir")) c.o->ssl_flags |= SSLF_CRL_VERIFY_DIR;
}

void opt_tls_verify(opt_ctx& c) {
  // Two tokens are allowed, the name and one command; a command with arguments must be quoted or
  // use commas.
  if (!at_most_params(c.msglevel, c.p, 2, true)) return;
  // Commas stand for spaces, so "check.sh,CN" becomes "check.sh CN". The tokens are const, so the
  // change is made on a copy in the option set's arena, where it lives as long as the set that
  // points to it.
  char* cmd = string_alloc(c.p[1], c.a());
  for (char* x = cmd; *x; ++x)
    if (*x == ',') *x = ' ';
  set_script_option(c, &c.o->tls_verify, cmd, true);
}

// Used as the match test for "verify-x509-name": an empty name is reported as an unrecognized
// option and does not reach the handler.
bool match_nonempty(const char* p[]) { return p[1] && *p[1]; }

// True while no type chosen by --verify-x509-name is in force. The old and the new options share
// verify_x509_type, and this is how the old ones detect a conflict.
bool legacy_or_none(int type) {
  return type == VERIFY_X509_NONE || type == TLS_REMOTE_SUBJECT_DN ||
         type == TLS_REMOTE_SUBJECT_RDN_PREFIX;
}

void opt_verify_x509_name(opt_ctx& c) {
  // The old and new name checks exclude each other. Options arrive in any order, so both sides
  // have to test: this handler looks for traces of the old ones, and the old ones use
  // legacy_or_none.
  if (c.o->verify_x509_type == TLS_REMOTE_SUBJECT_DN ||
      c.o->verify_x509_type == TLS_REMOTE_SUBJECT_RDN_PREFIX) {
    msg(c.msglevel, "you cannot use --verify-x509-name with --tls-remote");
    return;
  }
  // The compatibility flags are program-wide and not part of the option set, so they are tested
  // separately from the type.
  if (options_program_settings().compat_flags & COMPAT_FLAG_NAMES) {
    msg(c.msglevel, "you cannot use --verify-x509-name with --compat-names or --no-name-remapping");
    return;
  }
  // Without a second parameter the whole subject is compared.
  int type = VERIFY_X509_SUBJECT_DN;
  if (c.p[2]) {
    if (streq(c.p[2], "subject"))
      type = VERIFY_X509_SUBJECT_DN;
    else if (streq(c.p[2], "name"))
      type = VERIFY_X509_SUBJECT_RDN;
    else if (streq(c.p[2], "name-prefix"))
      type = VERIFY_X509_SUBJECT_RDN_PREFIX;
    else {
      msg(c.msglevel, "unknown X.509 name type: %s", c.p[2]);
      return;
    }
  }
  c.o->verify_x509_type = type;
  c.o->verify_x509_name = c.p[1];
}

void opt_tls_remote(opt_ctx& c) {
  if (!legacy_or_none(c.o->verify_x509_type)) {
    msg(c.msglevel, "you cannot use --tls-remote with --verify-x509-name");
    return;
  }
  msg(msg_warn | 1, "DEPRECATED OPTION: --tls-remote, please update your configuration");
  const char* name = c.p[1];
  if (*name) {
    // Tells a full subject from a name prefix by its form. "/C=US/CN=srv" and "C=US, CN=srv" count
    // as full subjects, while "srv-" is taken as a prefix. An '=' without a ", " is not enough.
    const bool dn = name[0] == '/' || (std::strchr(name, '=') && std::strstr(name, ", "));
    c.o->verify_x509_type = dn ? TLS_REMOTE_SUBJECT_DN : TLS_REMOTE_SUBJECT_RDN_PREFIX;
    // The slash form and the plain prefix need the old name format, so they switch it on. "C=US,
    // CN=srv" is already in the new format and leaves the flag alone.
    if (name[0] == '/' || !(std::strchr(name, '=') && std::strstr(name, ", ")))
      options_program_settings().compat_flags |= COMPAT_FLAG_NAMES;
  }
  c.o->verify_x509_name = name;
}

void opt_compat_names(opt_ctx& c) {
  if (!legacy_or_none(c.o->verify_x509_type)) {
    msg(c.msglevel, "you cannot use --compat-names with --verify-x509-name");
    return;
  }
  msg(msg_warn | 1, "DEPRECATED OPTION: --compat-names, please update your configuration");
  options_program_settings().compat_flags |= COMPAT_FLAG_NAMES;
  // "compat-names no-remapping" sets the same two flags as "no-name-remapping".
  if (streq(c.p[1], "no-remapping"))
    options_program_settings().compat_flags |= COMPAT_FLAG_NO_REMAPPING;
}

// Applies the same conflict rule as --compat-names. It sets both flags because leaving out the
// remapping has a meaning only with the old name format.
void opt_no_name_remapping(opt_ctx& c) {
  if (!legacy_or_none(c.o->verify_x509_type)) {
    msg(c.msglevel, "you cannot use --no-name-remapping with --verify-x509-name");
    return;
  }
  msg(msg_warn | 1, "DEPRECATED OPTION: --no-name-remapping, please update your configuration");
  options_program_settings().compat_flags |= COMPAT_FLAG_NAMES | COMPAT_FLAG_NO_REMAPPING;
}

void opt_ns_cert_type(opt_ctx& c) {
  // Stored as 1 for server and 2 for client; an unknown word is reported and keeps the earlier
  // value.
  if (streq(c.p[1], "server"))
    c.o->ns_cert_type = 1;
  else if (streq(c.p[1], "client"))
    c.o->ns_cert_type = 2;
  else
    msg(c.msglevel, "--ns-cert-type must be 'client' or 'server'");
}

void opt_remote_cert_ku(opt_ctx& c) {
  // The values are read as hexadecimal with or without "0x", so "a0" gives 160. p[i] goes to slot
  // i - 1, and the bound means that at most MAX_CERT_KU - 1 values are taken.
  for (int i = 1; i < c.np && i < MAX_CERT_KU; ++i)
    c.o->remote_cert_ku[i - 1] = static_cast<unsigned>(std::strtoul(c.p[i], nullptr, 16));
}

void opt_remote_cert_tls(opt_ctx& c) {
  // Zero-filled so that the copy below replaces the whole array and leaves no values from an
  // earlier --remote-cert-ku. For "server" the result is 0xa0, 0x88 and then zeros.
  unsigned ku[MAX_CERT_KU] = {};
  const char* eku;
  if (streq(c.p[1], "server")) {
    ku[0] = 0xa0;
    ku[1] = 0x88;
    eku = "TLS Web Server Authentication";
  } else if (streq(c.p[1], "client")) {
    ku[0] = 0x80;
    ku[1] = 0x08;
    ku[2] = 0x88;
    // The name is a string literal, so it needs no copy in the arena.
    eku = "TLS Web Client Authentication";
  } else {
    msg(c.msglevel, "--remote-cert-tls must be 'client' or 'server'");
    return;
  }
  std::memcpy(c.o->remote_cert_ku, ku, sizeof ku);
  c.o->remote_cert_eku = eku;
}

void opt_tls_auth(opt_ctx& c) {
  // Follows opt_secret and writes the same key_direction field, so the last of the two options to
  // give a direction decides it.
  if (is_inline(c)) {
    c.o->tls_auth_file = c.p[1];
    c.o->tls_auth_file_inline = c.p[2];
    return;
  }
  int dir = 0;
  if (c.p[2] && (dir = key_direction_parse(c, c.p[2])) < 0) return;
  c.o->tls_auth_file = c.p[1];
  if (dir) c.o->key_direction = dir;
}

void opt_key_method(opt_ctx& c) {
  const int v = options_atoi(c.p[1]);
  if (v < 1 || v > 2) {
    msg(c.msglevel, "key_method parameter (%d) must be >= %d and <= %d", v, 1, 2);
    return;
  }
  c.o->key_method = v;
}

void opt_x509_track(opt_ctx& c) {
  const char* name = c.p[1];
  bool whole_chain = false;
  // A leading '+' asks for the attribute from the whole chain and is not part of the name: "+CN"
  // looks up "CN" with whole_chain set.
  if (*name == '+') {
    whole_chain = true;
    ++name;
  }
  // OpenSSL accepts a short name, a long name or a dotted object identifier here, and returns
  // NID_undef for text it cannot resolve.
  const int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) {
    msg(c.msglevel, "x509_track: no such attribute '%s'", name);
    return;
  }
  auto* e = arena_make<x509_track_entry>(c.a());
  e->name = name;
  e->nid = nid;
  e->whole_chain = whole_chain;
  // New entries go to the front, so the list runs in the reverse order of the configuration.
  e->next = c.o->x509_track_list;
  c.o->x509_track_list = e;
}

// Runs at once, while options are still being read, and then ends the program with status 0. The
// verbosity passed is the one set so far, so options further on have no effect. The other show
// actions work the same way.
void opt_show_pkcs11_ids(opt_ctx& c) {
  if (!current_hooks().show_pkcs11_ids) missing_action(c.p[0]);
  current_hooks().show_pkcs11_ids(c.p[1], c.p[2] && options_atoi(c.p[2]) != 0, c.o->verbosity);
  exit_now(0);
}

template <typename T, typename F>
void fill_list(opt_ctx& c, T* list, F conv) {
  // Parameter i goes to slot i - 1, converted by conv. At most MAX_PKCS11_PROVIDERS - 1 values are
  // stored, and surplus ones are dropped without a message.
  for (int i = 1; i < c.np && i < MAX_PKCS11_PROVIDERS; ++i) list[i - 1] = conv(c.p[i]);
}

// ---- client ----

void opt_auth_retry(opt_ctx& c) {
  int mode;
  if (streq(c.p[1], "none"))
    mode = 0;
  else if (streq(c.p[1], "interact"))
    mode = 1;
  else if (streq(c.p[1], "nointeract"))
    mode = 2;
  else {
    msg(c.msglevel, "--auth-retry method must be 'interact', 'nointeract', or 'none'");
    return;
  }
  // The mode is a program setting and not a field of the option set: 0 for none, 1 for interact, 2
  // for nointeract.
  options_program_settings().auth_retry = mode;
}

void opt_static_challenge(opt_ctx& c) {
  c.o->sc_info.text = c.p[1];
  // Any non-zero number turns echo on; text that is not a number counts as 0.
  c.o->sc_info.echo = options_atoi(c.p[2]) != 0;
}

// ---- server ----

void opt_server(opt_ctx& c) {
  std::uint32_t net, mask;
  // Both addresses and the flag are checked before the first store, so a bad line does not leave
  // the server half defined.
  if (!get_dotted_quad(c.p[1], &net) || !get_dotted_quad(c.p[2], &mask)) {
    msg(c.msglevel, "error parsing --server parameters");
    return;
  }
  unsigned flags = 0;
  if (c.p[3]) {
    if (!streq(c.p[3], "nopool")) {
      msg(c.msglevel, "error parsing --server: %s is not a recognized flag", c.p[3]);
      return;
    }
    flags = SF_NOPOOL;
  }
  c.o->server_defined = true;
  c.o->server_network = net;
  c.o->server_netmask = mask;
  // Added with |= because "tcp-nodelay" and "server-bridge" keep their bits in the same field.
  c.o->server_flags |= flags;
}

void opt_server_ipv6(opt_ctx& c) {
  ipv6_addr a;
  unsigned bits = 0;
  if (ipv6_prefix_check(c.p[1], &a, &bits) != 0) {
    msg(c.msglevel, "error parsing --server-ipv6 parameter");
    return;
  }
  // A prefix without "/bits" counts as 64 and passes. "/48" and "/120" are valid prefixes but lie
  // outside the supported range, so they get their own message.
  if (bits < 64 || bits > 112) {
    msg(c.msglevel, "--server-ipv6 settings: only /64../112 supported right now (not /%d)",
        static_cast<int>(bits));
    return;
  }
  // No flag is defined for this option, so a second parameter of any kind is refused.
  if (c.p[2]) {
    msg(c.msglevel, "error parsing --server-ipv6: %s is not a recognized flag", c.p[2]);
    return;
  }
  c.o->server_ipv6_defined = true;
  c.o->server_network_ipv6 = a;
  c.o->server_netbits_ipv6 = static_cast<int>(bits);
}

void opt_server_bridge(opt_ctx& c) {
  // The token count, which includes the name, selects the form: 5 for four addresses, 2 for
  // "nogw", 1 for the bare option. Other counts are errors, and so is a single parameter other
  // than "nogw".
  if (c.np == 5) {
    // The addresses are collected first, so an error in the fourth does not leave the first three
    // stored. The order is bridge address, netmask, pool start and pool end.
    std::uint32_t v[4];
    for (int i = 0; i < 4; ++i) {
      if (!get_dotted_quad(c.p[i + 1], &v[i])) {
        msg(c.msglevel, "error parsing --server-bridge parameters");
        return;
      }
    }
    c.o->server_bridge_defined = true;
    c.o->server_bridge_ip = v[0];
    c.o->server_bridge_netmask = v[1];
    c.o->server_bridge_pool_start = v[2];
    c.o->server_bridge_pool_end = v[3];
  } else if (c.np == 2 && streq(c.p[1], "nogw")) {
    // This form relies on a DHCP server behind the bridge, so no address pool is set. "nogw"
    // additionally stops the route gateway from being pushed.
    c.o->server_bridge_dhcp_proxy = true;
    c.o->server_flags |= SF_NO_PUSH_ROUTE_GATEWAY;
  } else if (c.np == 1) {
    c.o->server_bridge_dhcp_proxy = true;
  } else {
    msg(c.msglevel, "error parsing --server-bridge parameters");
  }
}

void opt_push(opt_ctx& c) {
  std::string text;
  for (int i = 1; i < c.np; ++i) {
    if (i > 1) text += ' ';
    text += c.p[i];
  }
  (void)push_entry_add(c.o, text.c_str(), c.msglevel);
}

void opt_ifconfig_pool(opt_ctx& c) {
  std::uint32_t start, end, mask = 0;
  if (!get_dotted_quad(c.p[1], &start) || !get_dotted_quad(c.p[2], &end) ||
      (c.p[3] && !get_dotted_quad(c.p[3], &mask))) {
    msg(c.msglevel, "error parsing --ifconfig-pool parameters");
    return;
  }
  // pool_check_range gets the message level and reports a bad range itself, so there is no second
  // message here.
  if (!pool_check_range(c.msglevel, start, end)) return;
  c.o->ifconfig_pool_defined = true;
  c.o->ifconfig_pool_start = start;
  c.o->ifconfig_pool_end = end;
  // Without a third parameter the earlier netmask is kept, not overwritten with 0.
  if (c.p[3]) c.o->ifconfig_pool_netmask = mask;
}

void opt_ifconfig_ipv6_pool(opt_ctx& c) {
  ipv6_addr a;
  unsigned bits = 0;
  if (ipv6_prefix_check(c.p[1], &a, &bits) != 0) {
    msg(c.msglevel, "error parsing --ifconfig-ipv6-pool parameters");
    return;
  }
  // The same limits as for "server-ipv6"; a base without "/bits" counts as /64.
  if (bits < 64 || bits > 112) {
    msg(c.msglevel, "--ifconfig-ipv6-pool settings: only /64../112 supported right now (not /%d)",
        static_cast<int>(bits));
    return;
  }
  c.o->ifconfig_ipv6_pool_defined = true;
  c.o->ifconfig_ipv6_pool_base = a;
  c.o->ifconfig_ipv6_pool_netbits = static_cast<int>(bits);
}

void opt_hash_size(opt_ctx& c) {
  const int real = options_atoi(c.p[1]), virt = options_atoi(c.p[2]);
  if (real < 1 || virt < 1) {
    msg(c.msglevel, "--hash-size sizes must be >= 1 (preferably a power of 2)");
    return;
  }
  c.o->real_hash_size = real;
  c.o->virtual_hash_size = virt;
}

void opt_connect_freq(opt_ctx& c) {
  const int cf_max = options_atoi(c.p[1]), cf_per = options_atoi(c.p[2]);
  if (cf_max < 0 || cf_per < 0) {
    msg(c.msglevel, "--connect-freq parms must be > 0");
    return;
  }
  c.o->cf_max = cf_max;
  c.o->cf_per = cf_per;
}

void opt_max_clients(opt_ctx& c) {
  const int n = options_atoi(c.p[1]);
  if (n < 0) {
    msg(c.msglevel, "--max-clients must be at least 1");
    return;
  }
  c.o->max_clients = n;
}

void opt_auth_user_pass_verify(opt_ctx& c) {
  // Three tokens are allowed: the name, the command and the method. A command with arguments must
  // therefore be quoted.
  if (!at_most_params(c.msglevel, c.p, 3, true)) return;
  // The row requires one parameter, not two, so that a missing method gets this message instead of
  // the general one.
  if (!c.p[2]) {
    msg(c.msglevel, "--auth-user-pass-verify requires a second parameter ('via-env' or 'via-file')");
    return;
  }
  bool via_file;
  if (streq(c.p[2], "via-env")) {
    via_file = false;
  } else if (streq(c.p[2], "via-file")) {
    via_file = true;
  } else {
    msg(c.msglevel, "second parm to --auth-user-pass-verify must be 'via-env' or 'via-file'");
    return;
  }
  c.o->auth_user_pass_verify_script_via_file = via_file;
  set_script_option(c, &c.o->auth_user_pass_verify_script, c.p[1], true);
}

// The member pointer is a template argument, so each instance is a plain function of the
// opt_handler type. One body can thus serve several script options without a field in the
// catalogue row.
template <const char* option_set::*Field>
void opt_server_script(opt_ctx& c) {
  if (at_most_params(c.msglevel, c.p, 2, true)) set_script_option(c, &(c.o->*Field), c.p[1], true);
}

// Shared by rows whose value must be at least 1. The finished message is passed through "%s", so a
// percent sign in it would not be read as a format.
void opt_positive_count(opt_ctx& c, int* field, const char* message) {
  const int n = options_atoi(c.p[1]);
  if (n < 1) {
    msg(c.msglevel, "%s", message);
    return;
  }
  *field = n;
}

void opt_iroute(opt_ctx& c) {
  std::uint32_t net;
  // -1 marks a route that was given without a mask.
  int bits = -1;
  bool ok = get_dotted_quad(c.p[1], &net);
  if (ok && c.p[2]) {
    std::uint32_t mask;
    ok = get_dotted_quad(c.p[2], &mask) && (bits = netmask_to_netbits(net, mask)) >= 0;
  }
  if (!ok) {
    msg(c.msglevel, "in --iroute %s %s : Bad network/subnet specification", c.p[1],
        c.p[2] ? c.p[2] : "");
    return;
  }
  auto* ir = arena_make<iroute>(c.a());
  ir->network = net;
  ir->netbits = bits;
  // Put at the front, so the list holds the routes in the reverse order of their lines.
  ir->next = c.o->iroutes;
  c.o->iroutes = ir;
}

void opt_iroute_ipv6(opt_ctx& c) {
  ipv6_addr a;
  unsigned bits = 0;
  // parse_ipv6_prefix reports its own errors, so the handler just returns. A prefix without
  // "/bits" is stored as /64.
  if (!parse_ipv6_prefix(c.p[1], &a, &bits, c.msglevel)) return;
  auto* ir = arena_make<iroute_ipv6>(c.a());
  std::memcpy(ir->network, a.b, 16);
  ir->netbits = bits;
  ir->next = c.o->iroutes_ipv6;
  c.o->iroutes_ipv6 = ir;
}

// Dotted quad or a host name resolved to its first IPv4 address (host order).
bool resolve_ipv4(const char* s, std::uint32_t* out) {
  // A literal address is tried first, so it does not need the resolver. A host name is looked up
  // at the moment the line is applied, and a name without an IPv4 address fails.
  if (get_dotted_quad(s, out)) return true;
  if (!is_dns_name(s)) return false;
  std::vector<host::WinAddr> addrs;
  if (host::get().net->resolve(s, host::WIN_AF_INET, false, &addrs) != 0 || addrs.empty())
    return false;
  // In a Windows IPv4 socket address the address follows 2 bytes of family and 2 of port, hence
  // the offset of 4. The bytes are in network order: 10, 8, 0, 1 become 0x0a080001 in host order.
  const std::uint8_t* b = addrs[0].b + 4;
  *out = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return true;
}

void opt_ifconfig_push(opt_ctx& c) {
  std::uint32_t local, remote, alias = 0;
  // The || chain stops at the first failure, so later names are not looked up after an error. The
  // alias is optional and is stored only when given.
  if (!resolve_ipv4(c.p[1], &local) || !resolve_ipv4(c.p[2], &remote) ||
      (c.p[3] && !resolve_ipv4(c.p[3], &alias))) {
    msg(c.msglevel, "cannot parse --ifconfig-push addresses");
    return;
  }
  c.o->push_ifconfig_defined = true;
  c.o->push_ifconfig_local = local;
  c.o->push_ifconfig_remote_netmask = remote;
  if (c.p[3]) c.o->push_ifconfig_local_alias = alias;
}

void opt_ifconfig_push_constraint(opt_ctx& c) {
  std::uint32_t net, mask;
  if (!get_dotted_quad(c.p[1], &net) || !get_dotted_quad(c.p[2], &mask)) {
    msg(c.msglevel, "cannot parse --ifconfig-push-constraint addresses");
    return;
  }
  c.o->push_ifconfig_constraint_defined = true;
  c.o->push_ifconfig_constraint_network = net;
  c.o->push_ifconfig_constraint_netmask = mask;
}

void opt_ifconfig_ipv6_push(opt_ctx& c) {
  ipv6_addr local, remote;
  unsigned bits = 0;
  if (ipv6_prefix_check(c.p[1], &local, &bits) != 0 ||
      (c.p[2] && !parse_ipv6_addr(c.p[2], &remote))) {
    msg(c.msglevel, "cannot parse --ifconfig-ipv6-push addresses");
    return;
  }
  // Without a second parameter the remote end is the address from the global --ifconfig-ipv6. That
  // option must already be in this set, since its value is read now and not when the client
  // connects.
  if (!c.p[2] && !(c.o->ifconfig_ipv6_local && parse_ipv6_addr(c.o->ifconfig_ipv6_local, &remote))) {
    msg(c.msglevel,
        "second argument to --ifconfig-ipv6-push missing and no global --ifconfig-ipv6 address "
        "set");
    return;
  }
  c.o->push_ifconfig_ipv6_defined = true;
  c.o->push_ifconfig_ipv6_local = local;
  c.o->push_ifconfig_ipv6_netbits = static_cast<int>(bits);
  c.o->push_ifconfig_ipv6_remote = remote;
}

void opt_stale_routes_check(opt_ctx& c) {
  const int ageing = options_atoi(c.p[1]);
  // Without a second parameter the check runs at the ageing time itself, so "stale-routes-check
  // 60" stores 60 twice.
  const int interval = c.p[2] ? options_atoi(c.p[2]) : ageing;
  if (ageing < 1 || interval < 1) {
    msg(c.msglevel, "--stale-routes-check aging time and check interval must be >= 1");
    return;
  }
  c.o->stale_routes_ageing_time = ageing;
  c.o->stale_routes_check_interval = interval;
}

// ---- Windows ----

void opt_ip_win32(opt_ctx& c) {
  int method = -1;
  // The index for which ipw32_method_name gives the word is the method's number. The names live in
  // that one function, and the error below builds its list of allowed words from it as well.
  for (int i = 0; i < IPW32_SET_N; ++i)
    if (streq(c.p[1], ipw32_method_name(i))) method = i;
  if (method < 0) {
    std::string list;
    for (int i = 0; i < IPW32_SET_N; ++i) {
      if (i) list += ' ';
      list += '[';
      list += ipw32_method_name(i);
      list += ']';
    }
    msg(c.msglevel, "Bad --ip-win32 method: '%s'.  Allowed methods: %s", c.p[1], list.c_str());
    return;
  }
  adapter_opts& to = c.o->tuntap_options;
  bool custom_offset = false;
  // A lease of -1 means "not given". For the offset 0 is a valid value, so custom_offset records
  // separately whether one was written.
  int offset = 0, lease = -1;
  // Offset and lease belong to the DHCP method alone; after another method the extra parameters
  // are ignored.
  if (method == IPW32_SET_DHCP_MASQ && c.p[2]) {
    // "default" fills the offset's place, so that a lease time can follow without choosing an
    // offset.
    if (!streq(c.p[2], "default")) {
      offset = options_atoi(c.p[2]);
      if (offset <= -256 || offset >= 256) {
        msg(c.msglevel, "--ip-win32 dynamic [offset] [lease-time]: offset (%d) must be > -256 and < 256",
            offset);
        return;
      }
      custom_offset = true;
    }
    if (c.p[3]) {
      lease = options_atoi(c.p[3]);
      if (lease < DHCP_LEASE_MIN_SECONDS) {
        msg(c.msglevel,
            "--ip-win32 dynamic [offset] [lease-time]: lease time parameter (%d) must be at least "
            "%d seconds",
            lease, DHCP_LEASE_MIN_SECONDS);
        return;
      }
    }
  }
  // The stores wait until all parameters have passed. An offset or lease that was not given keeps
  // its earlier value.
  if (custom_offset) {
    to.dhcp_masq_custom_offset = true;
    to.dhcp_masq_offset = offset;
  }
  if (lease >= 0) to.dhcp_lease_time = lease;
  // The adaptive method also widens the route delay window to 300, replacing a value set earlier.
  if (method == IPW32_SET_ADAPTIVE) c.o->route_delay_window = 300;
  to.ip_win32_type = method;
  to.ip_win32_defined = true;
}

void opt_dhcp_option(opt_ctx& c) {
  adapter_opts& to = c.o->tuntap_options;
  const char* type = c.p[1];
  const char* value = c.p[2];
  // The branches also require a value, so "DNS" without an address falls through to the last one,
  // whose message covers a missing parameter. "DISABLE-NBT" is the one type that takes none.
  if (streq(type, "DOMAIN") && value) {
    to.domain = value;
  } else if (streq(type, "NBS") && value) {
    to.netbios_scope = value;
  } else if (streq(type, "NBT") && value) {
    const int t = options_atoi(value);
    if (t != 1 && t != 2 && t != 4 && t != 8) {
      msg(c.msglevel, "--dhcp-option NBT: parameter (%d) must be 1, 2, 4, or 8", t);
      return;
    }
    to.netbios_node_type = t;
  } else if ((streq(type, "DNS") || streq(type, "WINS") || streq(type, "NTP") ||
              streq(type, "NBDD")) &&
             value) {
    // list and len point at the chosen array and its counter, so the four server types share one
    // limit check, one parse and one append.
    std::uint32_t* list;
    int* len;
    if (streq(type, "DNS")) {
      list = to.dns, len = &to.dns_len;
    } else if (streq(type, "WINS")) {
      list = to.wins, len = &to.wins_len;
    } else if (streq(type, "NTP")) {
      list = to.ntp, len = &to.ntp_len;
    } else {
      list = to.nbdd, len = &to.nbdd_len;
    }
    // Checked before the append, because the arrays hold ADAPTER_MAX_SERVERS entries and the
    // counter is the next free index.
    if (*len >= ADAPTER_MAX_SERVERS) {
      msg(c.msglevel, "--dhcp-option %s: maximum of %d %s servers can be specified", type,
          ADAPTER_MAX_SERVERS, type);
      return;
    }
    std::uint32_t a;
    if (!get_dotted_quad(value, &a)) {
      msg(c.msglevel, "dhcp-option parameter %s '%s' must be an IP address", type, value);
      return;
    }
    // Repeating the option adds a server and does not replace the earlier one, and the order of
    // the lines is kept.
    list[(*len)++] = a;
  } else if (streq(type, "DISABLE-NBT")) {
    to.disable_nbt = true;
  } else {
    msg(c.msglevel, "--dhcp-option: unknown option type '%s' or missing parameter", type);
    return;
  }
  // Reached only after an accepted type, since the error paths return earlier. It records that
  // there is something for the adapter's DHCP answer to carry.
  to.dhcp_options = true;
}

void opt_tap_sleep(opt_ctx& c) {
  const int s = options_atoi(c.p[1]);
  if (s < 0 || s > 255) {
    msg(c.msglevel, "--tap-sleep parameter must be between 0 and 255");
    return;
  }
  c.o->tuntap_options.tap_sleep = s;
}

void opt_route_method(opt_ctx& c) {
  // Stored as 0 for adaptive, 1 for ipapi and 2 for exe; a different word is reported and changes
  // nothing.
  if (streq(c.p[1], "adaptive"))
    c.o->route_method = 0;
  else if (streq(c.p[1], "ipapi"))
    c.o->route_method = 1;
  else if (streq(c.p[1], "exe"))
    c.o->route_method = 2;
  else
    msg(c.msglevel, "--route method must be 'adaptive', 'ipapi', or 'exe'");
}

void opt_win_sys(opt_ctx& c) {
  // "env" is accepted so that old configurations still load, but it leaves win_sys_path as it was.
  if (streq(c.p[1], "env")) {
    msg(M_INFO,
        "NOTE: --win-sys env is default from Corvane v2.3.\t This entry will now be ignored.  "
        "Please remove this entry from your configuration file.");
    return;
  }
  options_program_settings().win_sys_path = c.p[1];
}

void opt_show_adapters(opt_ctx& c) {
  if (!current_hooks().show_adapters) missing_action(c.p[0]);
  current_hooks().show_adapters(c.o->verbosity);
  exit_now(0);
}

void opt_show_net(opt_ctx& c) {
  if (!current_hooks().show_net) missing_action(c.p[0]);
  current_hooks().show_net(c.o->verbosity);
  exit_now(0);
}

void opt_show_valid_subnets(opt_ctx& c) {
  if (!current_hooks().show_valid_subnets) missing_action(c.p[0]);
  current_hooks().show_valid_subnets(c.o->verbosity);
  exit_now(0);
}

void opt_dhcp_internal(opt_ctx& c) {
  if (!current_hooks().dhcp_internal) missing_action(c.p[0]);
  // Gets the whole option set as read so far, so the options it depends on must come before it on
  // the line.
  current_hooks().dhcp_internal(*c.o, options_atoi(c.p[1]));
  exit_now(0);
}

void opt_rdns_internal(opt_ctx& c) {
  if (!current_hooks().rdns_internal) missing_action(c.p[0]);
  current_hooks().rdns_internal(*c.o);
  exit_now(0);
}

void opt_allow_nonadmin(opt_ctx& c) {
  if (!current_hooks().allow_nonadmin) missing_action(c.p[0]);
  // The row requires no parameter, so the hook can be handed a null name.
  current_hooks().allow_nonadmin(c.p[1]);
  exit_now(0);
}

void opt_service(opt_ctx& c) {
  c.o->service_event_name = c.p[1];
  // Without a second parameter the initial state is false.
  c.o->service_event_initial_state = c.p[2] && options_atoi(c.p[2]) != 0;
}

// Pastes "_inline" to the field name, so a field used with it needs a partner of that name in
// option_set. The lambdas in these macros capture nothing, which lets them convert to the plain
// function pointer in the row.
#define SET_FILE(field) [](opt_ctx& c) { set_file_or_inline(c, &c.o->field, &c.o->field##_inline); }
#define SSL_FLAG(bit) [](opt_ctx& c) { c.o->ssl_flags |= (bit); }
#define ADAPTER_TRUE(field) [](opt_ctx& c) { c.o->tuntap_options.field = true; }

}  // namespace

namespace opt_detail {

// A row holds the name, the number of required parameters without the name, the classes, the
// handler and an optional match test. Several rows require 0 although the handler wants a
// parameter, so that it can give its own message or a default. "key-direction" has two classes,
// which also permits it inside a connection block.
const option_def g_tls_server_options[] = {
    // data-channel crypto
    {"secret", 1, G, opt_secret},
    {"key-direction", 1, G | OPTCLASS_CONNECTION, opt_key_direction},
    {"cipher", 0, CRYPTO, opt_cipher},
    {"auth", 0, CRYPTO, opt_auth},
    {"keysize", 1, CRYPTO, opt_keysize},
    {"prng", 1, CRYPTO, opt_prng},
    {"no-replay", 0, CRYPTO, [](opt_ctx& c) { c.o->replay = false; }},
    {"replay-window", 0, CRYPTO, opt_replay_window},
    {"mute-replay-warnings", 0, CRYPTO, SET_TRUE(mute_replay_warnings)},
    {"no-iv", 0, CRYPTO, [](opt_ctx& c) { c.o->use_iv = false; }},
    {"replay-persist", 1, G, SET_STR(packet_id_file)},
    {"test-crypto", 0, G, SET_TRUE(test_crypto)},
    {"engine", 0, G, [](opt_ctx& c) { c.o->engine = c.p[1] ? c.p[1] : "auto"; }},
    {"show-ciphers", 0, G, SET_TRUE(show_ciphers)},
    {"show-digests", 0, G, SET_TRUE(show_digests)},
    {"show-engines", 0, G, SET_TRUE(show_engines)},
    {"show-tls", 0, G, SET_TRUE(show_tls_ciphers)},
    {"genkey", 0, G, SET_TRUE(genkey)},
    // TLS and certificates
    {"tls-server", 0, G, SET_TRUE(tls_server)},
    {"tls-client", 0, G, SET_TRUE(tls_client)},
    {"ca", 1, G, SET_FILE(ca_file)},
    {"capath", 1, G, SET_STR(ca_path)},
    {"dh", 1, G, SET_FILE(dh_file)},
    {"cert", 1, G, SET_FILE(cert_file)},
    {"extra-certs", 1, G, SET_FILE(extra_certs_file)},
    {"key", 1, G, [](opt_ctx& c) { set_file_or_inline(c, &c.o->priv_key_file, &c.o->priv_key_file_inline); }},
    {"pkcs12", 1, G, SET_FILE(pkcs12_file)},
    {"verify-hash", 1, G, opt_verify_hash},
    {"cryptoapicert", 1, G, SET_STR(cryptoapi_cert)},
    {"tls-version-min", 1, G, opt_tls_version_min},
    {"tls-version-max", 1, G, opt_tls_version_max},
    {"askpass", 0, G, [](opt_ctx& c) { c.o->key_pass_file = c.p[1] ? c.p[1] : "stdin"; }},
    {"auth-nocache", 0, G,
     [](opt_ctx&) {
       // The setting records the choice, and the call passes it on to the code that holds the
       // credentials.
       options_program_settings().auth_nocache = true;
       credentials_no_cache();
     }},
    {"auth-token", 1, OPTCLASS_ECHO, opt_auth_token},
    {"single-session", 0, G, SET_TRUE(single_session)},
    {"push-peer-info", 0, G, SET_TRUE(push_peer_info)},
    {"tls-exit", 0, G, SET_TRUE(tls_exit)},
    {"tls-cipher", 1, G, SET_STR(cipher_list)},
    {"tls-ciphersuites", 1, G, SET_STR(tls_ciphersuites)},
    {"crl-verify", 1, G, opt_crl_verify},
    {"tls-verify", 1, SCRIPTS, opt_tls_verify},
    {"tls-export-cert", 1, G, SET_STR(tls_export_cert)},
    {"verify-x509-name", 1, G, opt_verify_x509_name, match_nonempty},
    {"tls-remote", 1, G, opt_tls_remote},
    {"compat-names", 0, G, opt_compat_names},
    {"no-name-remapping", 0, G, opt_no_name_remapping},
    {"ns-cert-type", 1, G, opt_ns_cert_type},
    {"remote-cert-ku", 1, G, opt_remote_cert_ku},
    {"remote-cert-eku", 1, G, SET_STR(remote_cert_eku)},
    {"remote-cert-tls", 1, G, opt_remote_cert_tls},
    {"tls-timeout", 1, TLS_TIMERS, SET_NONNEG(tls_timeout)},
    {"reneg-bytes", 1, TLS_TIMERS, SET_NONNEG(renegotiate_bytes)},
    {"reneg-pkts", 1, TLS_TIMERS, SET_NONNEG(renegotiate_packets)},
    {"reneg-sec", 1, TLS_TIMERS, SET_NONNEG(renegotiate_seconds)},
    {"hand-window", 1, TLS_TIMERS, SET_NONNEG(handshake_window)},
    {"tran-window", 1, TLS_TIMERS, SET_NONNEG(transition_window)},
    {"tls-auth", 1, G, opt_tls_auth},
    {"key-method", 1, G, opt_key_method},
    {"x509-track", 1, G, opt_x509_track},
    {"show-pkcs11-ids", 1, G, opt_show_pkcs11_ids},
    {"pkcs11-providers", 1, G,
     [](opt_ctx& c) { fill_list(c, c.o->pkcs11_providers, [](const char* s) { return s; }); }},
    {"pkcs11-protected-authentication", 1, G,
     [](opt_ctx& c) {
       // Any non-zero number counts as true, the same rule as for "pkcs11-cert-private".
       fill_list(c, c.o->pkcs11_protected_authentication,
                 [](const char* s) { return options_atoi(s) != 0; });
     }},
    {"pkcs11-private-mode", 1, G,
     [](opt_ctx& c) {
       // The modes are bit masks read as hexadecimal, so "10" gives 16.
       fill_list(c, c.o->pkcs11_private_mode,
                 [](const char* s) { return static_cast<unsigned>(std::strtoul(s, nullptr, 16)); });
     }},
    {"pkcs11-cert-private", 1, G,
     [](opt_ctx& c) {
       fill_list(c, c.o->pkcs11_cert_private, [](const char* s) { return options_atoi(s) != 0; });
     }},
    {"pkcs11-pin-cache", 1, G, [](opt_ctx& c) { c.o->pkcs11_pin_cache_period = options_atoi(c.p[1]); }},
    {"pkcs11-id", 1, G, SET_STR(pkcs11_id)},
    {"pkcs11-id-management", 0, G, SET_TRUE(pkcs11_id_management)},
    // client pull and authentication
    {"client", 0, G, SET_TRUE(client)},
    {"pull", 0, G, SET_TRUE(pull)},
    {"push-continuation", 1, OPTCLASS_PULL_MODE,
     [](opt_ctx& c) { c.o->push_continuation = options_atoi(c.p[1]); }},
    {"server-poll-timeout", 1, G, SET_NONNEG(server_poll_timeout)},
    {"auth-user-pass", 0, G,
     [](opt_ctx& c) { c.o->auth_user_pass_file = c.p[1] ? c.p[1] : "stdin"; }},
    {"auth-retry", 1, G, opt_auth_retry},
    {"static-challenge", 2, G, opt_static_challenge},
    // server
    {"server", 2, G, opt_server},
    {"server-ipv6", 1, G, opt_server_ipv6},
    {"server-bridge", 0, G, opt_server_bridge},
    {"push", 1, OPTCLASS_PUSH, opt_push},
    {"push-reset", 0, INSTANCE, [](opt_ctx& c) { push_reset(c.o); }},
    {"ifconfig-pool", 2, G, opt_ifconfig_pool},
    {"ifconfig-pool-persist", 1, G,
     [](opt_ctx& c) {
       c.o->ifconfig_pool_persist_filename = c.p[1];
       // Without a second parameter the default refresh interval stays; a negative one becomes 0.
       if (c.p[2]) c.o->ifconfig_pool_persist_refresh_freq = positive_atoi(c.p[2]);
     }},
    {"ifconfig-pool-linear", 0, G, [](opt_ctx& c) { c.o->topology = 2; }},
    {"ifconfig-ipv6-pool", 1, G, opt_ifconfig_ipv6_pool},
    {"hash-size", 2, G, opt_hash_size},
    {"connect-freq", 2, G, opt_connect_freq},
    {"max-clients", 1, G, opt_max_clients},
    {"max-routes-per-client", 1, OPTCLASS_INHERIT,
     [](opt_ctx& c) {
       // Values below 1, including text that is not a number, are raised to 1 without a message.
       const int n = options_atoi(c.p[1]);
       c.o->max_routes_per_client = n < 1 ? 1 : n;
     }},
    {"client-cert-not-required", 0, G, SSL_FLAG(SSLF_CLIENT_CERT_NOT_REQUIRED)},
    {"username-as-common-name", 0, G, SSL_FLAG(SSLF_USERNAME_AS_COMMON_NAME)},
    {"auth-user-pass-optional", 0, G, SSL_FLAG(SSLF_AUTH_USER_PASS_OPTIONAL)},
    {"opt-verify", 0, G, SSL_FLAG(SSLF_OPT_VERIFY)},
    {"auth-user-pass-verify", 1, SCRIPTS, opt_auth_user_pass_verify},
    {"client-connect", 1, SCRIPTS, opt_server_script<&option_set::client_connect_script>},
    {"client-disconnect", 1, SCRIPTS, opt_server_script<&option_set::client_disconnect_script>},
    {"learn-address", 1, SCRIPTS, opt_server_script<&option_set::learn_address_script>},
    {"tmp-dir", 1, G, SET_STR(tmp_dir)},
    {"client-config-dir", 1, G, SET_STR(client_config_dir)},
    {"ccd-exclusive", 0, G, SET_TRUE(ccd_exclusive)},
    {"bcast-buffers", 1, G,
     [](opt_ctx& c) { opt_positive_count(c, &c.o->n_bcast_buf, "--bcast-buffers parameter must be > 0"); }},
    {"tcp-queue-limit", 1, G,
     [](opt_ctx& c) {
       opt_positive_count(c, &c.o->tcp_queue_limit, "--tcp-queue-limit parameter must be > 0");
     }},
    {"client-to-client", 0, G, SET_TRUE(enable_c2c)},
    {"duplicate-cn", 0, G, SET_TRUE(duplicate_cn)},
    {"iroute", 1, INSTANCE, opt_iroute},
    {"iroute-ipv6", 1, INSTANCE, opt_iroute_ipv6},
    {"ifconfig-push", 2, INSTANCE, opt_ifconfig_push},
    {"ifconfig-push-constraint", 2, G, opt_ifconfig_push_constraint},
    {"ifconfig-ipv6-push", 1, INSTANCE, opt_ifconfig_ipv6_push},
    {"disable", 0, INSTANCE, SET_TRUE(client_disabled)},
    {"tcp-nodelay", 0, G, [](opt_ctx& c) { c.o->server_flags |= SF_TCP_NODELAY_HELPER; }},
    {"stale-routes-check", 1, G, opt_stale_routes_check},
    // Windows
    {"ip-win32", 1, WIN_IP, opt_ip_win32},
    {"dhcp-option", 1, WIN_IP, opt_dhcp_option},
    {"tap-sleep", 1, WIN_IP, opt_tap_sleep},
    {"dhcp-renew", 0, WIN_IP, ADAPTER_TRUE(dhcp_renew)},
    {"dhcp-pre-release", 0, WIN_IP, ADAPTER_TRUE(dhcp_pre_release)},
    {"dhcp-release", 0, WIN_IP, ADAPTER_TRUE(dhcp_release)},
    {"register-dns", 0, WIN_IP, ADAPTER_TRUE(register_dns)},
    {"route-method", 1, OPTCLASS_ROUTE_EXTRAS, opt_route_method},
    {"win-sys", 1, G, opt_win_sys},
    {"show-adapters", 0, G, opt_show_adapters},
    {"show-net", 0, G, opt_show_net},
    {"show-valid-subnets", 0, G, opt_show_valid_subnets},
    {"dhcp-internal", 1, G, opt_dhcp_internal},
    {"rdns-internal", 0, G, opt_rdns_internal},
    {"allow-nonadmin", 0, G, opt_allow_nonadmin},
    {"pause-exit", 0, G, [](opt_ctx&) { options_program_settings().pause_exit = true; }},
    {"service", 1, G, opt_service},
    {"user", 1, G, [](opt_ctx&) { msg(msg_warn | 1, "NOTE: --user option is not implemented on Windows"); }},
    {"group", 1, G, [](opt_ctx&) { msg(msg_warn | 1, "NOTE: --group option is not implemented on Windows"); }},
};
// Computed here because other files see the array declared without a size and cannot apply sizeof
// to it.
const int g_tls_server_options_count =
    static_cast<int>(sizeof g_tls_server_options / sizeof g_tls_server_options[0]);

}  // namespace opt_detail

// A comma is refused because load_pushed_options splits the received text at commas, so one entry
// would arrive as two options. The text is copied into the set's arena, which lets opt_push hand
// over a temporary string. Entries are appended, so they keep the order of the configuration.
bool push_entry_add(option_set* o, const char* text, msg_flags msglevel) {
  if (std::strchr(text, ',')) {
    msg(msglevel, "PUSH OPTION FAILED (illegal comma (',') in string): '%s'", text);
    return false;
  }
  auto* e = arena_make<push_entry>(&o->alloc_arena);
  e->option = string_alloc(text, &o->alloc_arena);
  e->enable = true;
  list_append(&o->push_entries, e);
  return true;
}

// Replaces just the list's head, tail and other bookkeeping. The old entries are not changed or
// freed here, because they belong to the arena they were allocated in.
void push_reset(option_set* o) { o->push_entries = push_list{}; }

}  // namespace kelmar
