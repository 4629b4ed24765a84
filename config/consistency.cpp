// Options consistency string and its comparison.
#include "config/consistency.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "datachannel/crypto.h"

namespace kelmar {

// proto_peer_view and proto_name come from the link module; its header repeats two
// option flag names, so only the two functions are declared here.
int proto_peer_view(int proto, bool remote);
const char* proto_name(int proto, bool display);

namespace {

constexpr msg_flags D_SHOW_OCC = 4 | mute_category(51);
// Longer tokens are compared by their first 255 characters only.
constexpr int TOKEN_MAX = 255;

void append(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string* out, const char* fmt, ...) {
  // Each appended piece is cut at 255 characters, whatever its arguments hold.
  char tmp[CONSISTENCY_STRING_SIZE];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  out->append(tmp);
}

// Cuts the received text at its last byte.
void terminate(char* received, int len) { received[len - 1] = '\0'; }

// Token t of `own` against the text `other`: reports a differing value (when asked)
// or a missing key.
void compare_token(const char* t, const char* other, const char* own_name, const char* other_name,
                   bool report_inconsistent, msg_flags level) {
  // Protocol differences are never logged. consistency_equal still compares the full text, so two
  // strings that differ only there are unequal yet produce no warning.
  if (!*t || std::strncmp(t, "proto ", 6) == 0) return;
  const char* sp = std::strchr(t, ' ');
  // The key runs up to the first space. A token without a value, such as "secret", is its own key.
  const std::size_t keylen = sp ? static_cast<std::size_t>(sp - t) : std::strlen(t);
  const std::string key(t, keylen);
  arena a = arena_new();
  const char* p = other;
  while (*p) {
    const char* end = std::strchr(p, ',');
    const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    const std::string tok(p, n > TOKEN_MAX ? TOKEN_MAX : n);
    // Advances by the uncut length, so the tail of an overlong token is not mistaken for another
    // token.
    p += n + (end ? 1 : 0);
    if (tok.empty()) continue;
    if (tok == t) {
      arena_free(&a);
      return;
    }
    const std::size_t tsp = tok.find(' ');
    // The first token with the same key settles the matter, even if its value differs: "cipher A"
    // against "cipher B" is an inconsistency, not a missing option. Without report_inconsistent it
    // ends silently.
    if (tok.substr(0, tsp) == key) {
      if (report_inconsistent)
        msg(level, "WARNING: '%s' is used inconsistently, %s='%s', %s='%s'",
            string_mod_const(key.c_str(), chr_print, 0, '.', &a), own_name,
            string_mod_const(t, chr_print, 0, '.', &a), other_name,
            string_mod_const(tok.c_str(), chr_print, 0, '.', &a));
      arena_free(&a);
      return;
    }
  }
  // Reached only when no token of the other side has this key.
  msg(level, "WARNING: '%s' is present in %s config but missing in %s config, %s='%s'",
      string_mod_const(key.c_str(), chr_print, 0, '.', &a), own_name, other_name, own_name,
      string_mod_const(t, chr_print, 0, '.', &a));
  arena_free(&a);
}

void compare_all(const char* own, const char* other, const char* own_name, const char* other_name,
                 bool report_inconsistent, msg_flags level) {
  const char* p = own;
  while (*p) {
    const char* end = std::strchr(p, ',');
    const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    const std::string tok(p, n > TOKEN_MAX ? TOKEN_MAX : n);
    compare_token(tok.c_str(), other, own_name, other_name, report_inconsistent, level);
    p += n + (end ? 1 : 0);
  }
}

void warn_at(char* received, const char* expected, int len, msg_flags level) {
  if (len <= 0) return;
  terminate(received, len);
  // Room for "version " (8 characters), a string of up to 255 and the terminator, 264 bytes in
  // all. Longer received text is cut by snprintf. The prefix turns the leading version into an
  // ordinary key and value.
  char local[272];
  char remote[272];
  std::snprintf(local, sizeof local, "version %s", expected);
  std::snprintf(remote, sizeof remote, "version %s", received);
  compare_all(local, remote, "local", "remote", true, level);
  // The second pass looks only for keys that the remote has and the local side lacks. Reporting
  // differing values again would log each of them twice.
  compare_all(remote, local, "remote", "local", false, level);
}

}  // namespace

std::string consistency_string(const option_set& o, const frame_layout& frame, const char* dev_type,
                               const std::string& ifconfig, bool expected) {
  std::string out = "V4";
  append(&out, ",dev-type %s", dev_type);
  append(&out, ",link-mtu %d", frame.link_mtu);
  append(&out, ",tun-mtu %d", frame_max_tun_rw(frame));
  append(&out, ",proto %s", proto_name(proto_peer_view(o.ce.proto, expected), true));
  // Only a point-to-point setup that does not pull its settings includes the tunnel addresses.
  const bool p2p_static = o.mode == 0 && !o.pull;
  if (o.tun_ipv6 && p2p_static) out += ",tun-ipv6";
  if (p2p_static) {
    if (!ifconfig.empty()) append(&out, ",ifconfig %s", ifconfig.c_str());
  }
  if (o.lzo & LZO_SELECTED) out += ",comp-lzo";
  if (o.ce.fragment) out += ",mtu-dynamic";

  const bool secret = o.shared_secret_file || o.shared_secret_file_inline;
  // At most one of shared secret, TLS client and TLS server may be set; with none, the cipher and
  // authentication fields are left out.
  const int roles = (secret ? 1 : 0) + (o.tls_client ? 1 : 0) + (o.tls_server ? 1 : 0);
  KELMAR_ASSERT(roles <= 1);
  if (const char* kd = key_direction_text(o.key_direction, expected)) append(&out, ",keydir %s", kd);
  if (roles) {
    const cipher_spec spec = cipher_spec_init(o.ciphername, o.ciphername_defined, o.authname,
                                              o.authname_defined, o.keysize, true, false);
    append(&out, ",cipher %s", cipher_kt_name(spec.cipher));
    append(&out, ",auth %s", md_kt_name(spec.digest));
    // Written in bits: a 16-byte key gives 128.
    append(&out, ",keysize %d", spec.cipher_length * 8);
    if (secret) out += ",secret";
    if (!o.replay) out += ",no-replay";
    if (!o.use_iv) out += ",no-iv";
  }
  if (o.tls_client || o.tls_server) {
    if (o.tls_auth_file) out += ",tls-auth";
    if (o.key_method > 1) append(&out, ",key-method %d", o.key_method);
    // Swaps the role for the peer's view. A server writes "tls-server" for itself and "tls-client"
    // as the expected text; a client does the reverse.
    out += (o.tls_server != expected) ? ",tls-server" : ",tls-client";
  }
  // Leaves room for a terminator within CONSISTENCY_STRING_SIZE.
  if (out.size() > CONSISTENCY_STRING_SIZE - 1) out.resize(CONSISTENCY_STRING_SIZE - 1);
  return out;
}

std::string consistency_version(const char* s) { return std::string(s, strnlen(s, 2)); }

bool consistency_equal(char* received, const char* expected, int len) {
  // An empty message counts as equal. The test also guards terminate, which writes at len - 1.
  if (len <= 0) return true;
  terminate(received, len);
  if (std::strncmp(received, expected, 2) != 0) {
    msg(D_SHOW_OCC, "NOTE: Options consistency check may be skewed by version differences");
    warn_at(received, expected, len, D_SHOW_OCC);
    return true;
  }
  return std::strcmp(received, expected) == 0;
}

void consistency_warn(char* received, const char* expected, int len) {
  warn_at(received, expected, len, msg_warn);
}

}  // namespace kelmar
