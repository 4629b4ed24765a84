// The facts behind the console's "info" command, and the certificate lifetime watch.
#include "tunnel/info.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "control/ssl.h"
#include "control/ssl_openssl.h"
#include "core/error.h"
#include "core/otime.h"
#include "transport/socket.h"
#include "transport/socket_addr.h"
#include "windows/tun.h"

namespace kelmar {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string sockaddr_text(const sockaddr_storage& ss) {
  char host[64] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

std::vector<watched_cert> g_watched;
std::time_t g_next_warning = 0;

constexpr std::time_t kWarnBefore = 30 * 24 * 3600;

std::string date_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return b;
}

// Logs one certificate's expiry; true when it was a warning.
bool report_expiry(const watched_cert& w, std::time_t t, bool info_otherwise) {
  if (w.not_after <= t) {
    msg(msg_warn, "WARNING: the %s certificate '%s' expired on %s", w.role, w.cn.c_str(), date_text(w.not_after).c_str());
    return true;
  }
  if (w.not_after - t <= kWarnBefore) {
    msg(msg_warn, "WARNING: the %s certificate '%s' expires on %s (in %ld days)", w.role, w.cn.c_str(),
        date_text(w.not_after).c_str(), static_cast<long>((w.not_after - t) / 86400));
    return true;
  }
  if (info_otherwise)
    msg(M_INFO, "The %s certificate '%s' expires on %s", w.role, w.cn.c_str(), date_text(w.not_after).c_str());
  return false;
}

template <typename F>
void for_each_certificate(const tls_context* ctx, F&& f) {
  if (!ctx || !ctx->ctx) return;
  SSL_CTX* sc = ctx->ctx.get();
  if (X509* own = SSL_CTX_get0_certificate(sc)) f("own", own);
  if (X509_STORE* store = SSL_CTX_get_cert_store(sc)) {
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
      if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) f("CA", x);
  }
}

}  // namespace

std::string socket_local_text(int sd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (sd < 0 || ::getsockname(sd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddr_text(ss);
}

void info_line(info_emit_fn emit, void* out, const char* name, const std::string& value) {
  std::string line = name;
  line += ' ';
  for (const char ch : value) line += (static_cast<unsigned char>(ch) < 32 || ch == 127) ? '_' : ch;
  emit(out, line.c_str());
}

void info_local_side(const tunnel_context& c, info_emit_fn emit, void* out) {
  if (c.c2.link_socket) {
    const std::string t = socket_local_text(c.c2.link_socket->sd);
    if (!t.empty()) info_line(emit, out, "link_local", t);
  }
  if (const virt_adapter* tt = c.c1.tuntap) {
    arena a = arena_new();
    info_line(emit, out, "dev", tt->actual_name);
    if (tt->local) info_line(emit, out, "tun_local", ipv4_print(tt->local, 0, &a));
    if (tt->remote_netmask) info_line(emit, out, "tun_remote", ipv4_print(tt->remote_netmask, 0, &a));
    if (tt->did_ifconfig_ipv6_setup) info_line(emit, out, "tun_local6", ipv6_print(tt->local_ipv6, 0, &a));
    arena_free(&a);
  }
}

std::time_t cert_not_after(const X509* x) {
  const ASN1_TIME* na = x ? X509_get0_notAfter(x) : nullptr;
  std::tm tm{};
  if (!na || ASN1_TIME_to_tm(na, &tm) != 1) return 0;
  return timegm(&tm);
}

std::string cert_common_name(const X509* x) {
  char cn[256] = "";
  if (x && X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) < 0) cn[0] = 0;
  return cn;
}

void info_peer(const tls_peer* p, const tunnel_context& c, const std::string& prefix, info_emit_fn emit, void* out) {
  auto put = [&](const char* name, const std::string& v) { info_line(emit, out, (prefix + name).c_str(), v); };
  if (c.c1.spec.cipher) put("cipher", EVP_CIPHER_get0_name(c.c1.spec.cipher));
  else put("cipher", "none");
  if (c.c1.spec.digest) put("auth", EVP_MD_get0_name(c.c1.spec.digest));
  else put("auth", "none");
  if (!p) return;
  const std::string& cn = tls_active_verify(p).common_name;
  if (!cn.empty()) put("peer_cn", cn);
  const key_slot& ks = tls_scan_slot(p, 0);
  if (ks.state >= S_ACTIVE && ks.established) {
    put("key_established", num(static_cast<std::uint64_t>(ks.established)));
    put("key_id", std::to_string(ks.key_id));
    if (p->opt.renegotiate_seconds > 0)
      put("next_renegotiation", num(static_cast<std::uint64_t>(ks.established + p->opt.renegotiate_seconds)));
  }
  if (ks.tls && ks.tls->ssl) {
    if (const X509* peer = SSL_get0_peer_certificate(ks.tls->ssl.get())) {
      put("peer_not_after", num(static_cast<std::uint64_t>(cert_not_after(peer))));
      if (cn.empty()) put("peer_cn", cert_common_name(peer));
    }
    if (const char* v = SSL_get_version(ks.tls->ssl.get())) put("tls_version", v);
    if (const char* cs = SSL_get_cipher_name(ks.tls->ssl.get())) put("tls_cipher", cs);
  }
}

void info_certificates(const tls_context* ctx, info_emit_fn emit, void* out) {
  for_each_certificate(ctx, [&](const char* role, const X509* x) {
    info_line(emit, out, role[0] == 'o' ? "cert_not_after" : "ca_not_after",
              num(static_cast<std::uint64_t>(cert_not_after(x))) + " " + cert_common_name(x));
  });
}

void info_p2p_hook(void* arg, info_emit_fn emit, void* out) {
  const tunnel_context& c = *static_cast<const tunnel_context*>(arg);
  const instance_state& c2 = c.c2;
  info_line(emit, out, "mode", "p2p");
  if (const link_info* li = c2.link_socket_info) {
    info_line(emit, out, "proto", proto_name(li->proto, false));
    if (li->lsa && addr_defined(li->lsa->peer)) {
      arena a = arena_new();
      std::string peer = addr_print(li->lsa->peer, ":", PS_SHOW_PORT, &a);
      if (peer.rfind("[AF_", 0) == 0 && peer.find(']') != std::string::npos) peer.erase(0, peer.find(']') + 1);
      info_line(emit, out, "link_remote", peer);
      arena_free(&a);
    }
  }
  info_local_side(c, emit, out);
  info_line(emit, out, "tun_read_bytes", num(c2.tun_read_bytes));
  info_line(emit, out, "tun_write_bytes", num(c2.tun_write_bytes));
  info_line(emit, out, "link_read_bytes", num(c2.link_read_bytes));
  info_line(emit, out, "link_write_bytes", num(c2.link_write_bytes));
  info_peer(c2.tls_multi, c, "", emit, out);
  info_certificates(c.c1.tls_ctx, emit, out);
}

void cert_expiry_watch(std::vector<watched_cert> certs, std::time_t t) {
  g_watched = std::move(certs);
  for (const watched_cert& w : g_watched)
    if (w.not_after) (void)report_expiry(w, t, true);
  g_next_warning = t + 86400;
}

void cert_expiry_check(std::time_t t) {
  if (g_watched.empty() || t < g_next_warning) return;
  g_next_warning = t + 86400;
  for (const watched_cert& w : g_watched)
    if (w.not_after) (void)report_expiry(w, t, false);
}

void cert_expiry_startup(const tls_context* ctx) {
  std::vector<watched_cert> certs;
  for_each_certificate(ctx, [&](const char* role, const X509* x) {
    certs.push_back({role[0] == 'o' ? "local" : "CA", cert_common_name(x), cert_not_after(x)});
  });
  update_time();
  cert_expiry_watch(std::move(certs), now);
}

void cert_expiry_tick() { cert_expiry_check(now); }

}  // namespace kelmar
