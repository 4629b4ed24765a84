// The console's notifications about server clients (">CLIENT:" with their ENV blocks,
// ">BYTECOUNT_CLI:") and the tunnel's ">UPDOWN:" reports.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/options.h"
#include "core/env_set.h"
#include "management/manage_internal.h"

namespace kelmar {

namespace {

// Entries the filter levels 1 and 2 let through (by prefix).
const char* const kFilterPrefixes[] = {
    "username=",       "password=",       "X509_0_CN=",   "tls_serial_",         "untrusted_ip=",
    "ifconfig_local=", "ifconfig_netmask=", "daemon_start_time=", "daemon_pid=", "dev=",
    "ifconfig_pool_remote_ip=", "ifconfig_pool_netmask=", "time_duration=", "bytes_sent=", "bytes_received=",
};

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Gate for each notification here: returns null unless a client socket is open (or output is
// queued without one in detached mode) and any required password has been given. Callers then drop
// the event; nothing is stored for a console that connects later.
management* deliverable() {
  management* m = mgmt_peek();
  if (!m || (m->sd < 0 && !m->detached_engine) || (!m->password.empty() && !m->password_ok)) return nullptr;
  return m;
}

void line(management* m, const std::string& text) { mgmt_queue_line(m, text.c_str()); }

// A peer-info line the console passes on: a name of letters, digits and "_", "=", then
// printable characters.
bool peer_info_line_ok(const std::string& l) {
  const std::size_t eq = l.find('=');
  // Because a name and "=" are required, a peer line can't read as the bare "END" that closes the
  // block.
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const unsigned char c = static_cast<unsigned char>(l[i]);
    if (!std::isalnum(c) && c != '_') return false;
  }
  for (std::size_t i = eq + 1; i < l.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(l[i]);
    // Control bytes, "\r" and tab among them, would disturb the line-based stream. Bytes from 128
    // up pass, so UTF-8 values are kept.
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// The END line goes out even when the filter drops each entry, so a reader can always find the end
// of the block. A negative filter skips filtering.
void env_block(management* m, const char* prefix, const env_set* es, int filter) {
  env_set_for_each(es, [&](const char* name, const char* value) {
    const std::string entry = std::string(name) + "=" + value;
    if (filter < 0 || mgmt_env_filter_pass(filter, entry.c_str()))
      line(m, std::string(">") + prefix + ":ENV," + entry);
  });
  line(m, std::string(">") + prefix + ":ENV,END");
}

// The n_clients line (when the daemon knows the count), then the peer information
// (CONNECT only), then the environment.
void client_env(management* m, const mgmt_client* mc, const env_set* es, bool with_peer_info) {
  if (m->have_hooks && m->hooks.n_clients)
    line(m, ">CLIENT:ENV,n_clients=" + std::to_string(m->hooks.n_clients(m->hooks.arg)));
  if (with_peer_info && m->have_hooks && m->hooks.peer_info) {
    const std::string info = m->hooks.peer_info(m->hooks.arg, mc->cid);
    std::size_t pos = 0;
    while (pos < info.size()) {
      std::size_t end = info.find('\n', pos);
      // The last line may lack its newline; treating the end of the text as one keeps that line
      // and lets pos pass info.size() to end the loop.
      if (end == std::string::npos) end = info.size();
      const std::string l = info.substr(pos, end - pos);
      pos = end + 1;
      if (l.empty()) continue;
      if (peer_info_line_ok(l))
        line(m, ">CLIENT:ENV," + l);
      else
        msg(3, "validation failed on peer_info line received from client");
    }
  }
  env_block(m, "CLIENT", es, m->env_filter);
}

}  // namespace

// Level 0 or below passes everything and 3 or above nothing. Level 2 passes only the listed
// prefixes; level 1 adds every "X509_" entry. So "X509_1_O=x" passes at 1 but not at 2, while
// "X509_0_CN=x" passes at both.
bool mgmt_env_filter_pass(int level, const char* entry) {
  if (level <= 0) return true;
  if (level >= 3) return false;
  if (level == 1 && starts_with(entry, "X509_")) return true;
  for (const char* p : kFilterPrefixes)
    if (starts_with(entry, p)) return true;
  return false;
}

bool mgmt_client_auth_enabled() {
  const management* m = mgmt_peek();
  return m && m->defined && (m->set.flags & MF_CLIENT_AUTH);
}

bool mgmt_client_pf_enabled() {
  const management* m = mgmt_peek();
  return m && m->defined && (m->set.flags & MF_CLIENT_PF);
}

void mgmt_client_connect(mgmt_client* mc, unsigned kid, bool reauth, const env_set* es) {
  if (mc->flags & MGMT_CLIENT_CLOSED) return;
  // Set before the delivery check, so the flag follows the client's life even with no console
  // attached. A console that connects later still gets this client's DISCONNECT.
  mc->flags |= MGMT_CLIENT_ANNOUNCED;
  management* m = deliverable();
  if (!m) return;
  char t[96];
  // ESTABLISHED turns a later request into REAUTH even when the caller passes reauth as false.
  std::snprintf(t, sizeof t, ">CLIENT:%s,%lu,%u", (reauth || (mc->flags & MGMT_CLIENT_ESTABLISHED)) ? "REAUTH" : "CONNECT",
                mc->cid, kid);
  line(m, t);
  client_env(m, mc, es, true);
}

void mgmt_client_established(mgmt_client* mc, const env_set* es) {
  mc->flags |= MGMT_CLIENT_ESTABLISHED;
  management* m = deliverable();
  if (!m) return;
  line(m, ">CLIENT:ESTABLISHED," + std::to_string(mc->cid));
  client_env(m, mc, es, false);
}

void mgmt_client_disconnect(mgmt_client* mc, const env_set* es) {
  // Setting CLOSED makes a second call do nothing and also silences later CONNECT and ADDRESS
  // lines for this client.
  if (!(mc->flags & MGMT_CLIENT_ANNOUNCED) || (mc->flags & MGMT_CLIENT_CLOSED)) return;
  mc->flags |= MGMT_CLIENT_CLOSED;
  management* m = deliverable();
  if (!m) return;
  line(m, ">CLIENT:DISCONNECT," + std::to_string(mc->cid));
  env_block(m, "CLIENT", es, m->env_filter);
}

void mgmt_client_address(const mgmt_client* mc, const char* addr, bool primary) {
  if (!(mc->flags & MGMT_CLIENT_ANNOUNCED) || (mc->flags & MGMT_CLIENT_CLOSED)) return;
  management* m = deliverable();
  if (!m) return;
  char t[160];
  std::snprintf(t, sizeof t, ">CLIENT:ADDRESS,%lu,%s,%d", mc->cid, addr, primary ? 1 : 0);
  line(m, t);
}

void mgmt_bytecount_client(mgmt_client* mc, std::uint64_t in, std::uint64_t out) {
  management* m = deliverable();
  if (!m || m->bytecount_interval <= 0) return;
  // The time is kept per client, while the interval is shared. With an interval of 5 and a last
  // report at 100, calls up to 104 return and the one at 105 reports.
  if (now < mc->bytecount_last + m->bytecount_interval) return;
  mc->bytecount_last = now;
  char t[96];
  std::snprintf(t, sizeof t, ">BYTECOUNT_CLI:%lu,%llu,%llu", mc->cid, static_cast<unsigned long long>(in),
                static_cast<unsigned long long>(out));
  line(m, t);
}

void mgmt_up_down(const char* what, const env_set* es) {
  const management* pm = mgmt_peek();
  // deliverable() doesn't look at the option flags, so the up-down option is tested first.
  if (!pm || !pm->defined || !(pm->set.flags & MF_UP_DOWN)) return;
  management* m = deliverable();
  if (!m) return;
  line(m, std::string(">UPDOWN:") + what);
  // The -1 keeps the console's env-filter level from applying to UPDOWN blocks.
  env_block(m, "UPDOWN", es, -1);
}

}  // namespace kelmar
