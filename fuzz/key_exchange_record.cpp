// The peer's key-exchange record as a server or a client reads it. The first input
// byte picks the reader's role and whether it reads credentials; the rest is the
// record, in a buffer of exactly its size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "config/options.h"
#include "control/key_exchange.h"
#include "core/error.h"

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  static bool quiet = (set_debug_level(0, false), true);
  (void)quiet;
  const bool server = data[0] & 1;
  const bool credentials = data[0] & 2;
  const int len = static_cast<int>(size - 1);
  std::vector<std::uint8_t> mem(data + 1, data + size);
  buffer b = buf_on_memory(mem.data(), mem.size());

  key_entropy peer{};
  auto rec = std::make_unique<km2_record>();
  const km2_status st = key_method_2_parse(&b, server, credentials, &peer, rec.get());
  if (buf_len(b) < 0 || buf_len(b) > len || b.offset + b.len != len) __builtin_trap();
  if (st == km2_status::ok) {
    if (!std::memchr(rec->options, 0, sizeof rec->options)) __builtin_trap();
    if (rec->have_credentials && (!std::memchr(rec->username, 0, sizeof rec->username) ||
                                  !std::memchr(rec->password, 0, sizeof rec->password)))
      __builtin_trap();
    if (rec->peer_info.size() >= static_cast<std::size_t>(KX_PEER_INFO_MAX)) __builtin_trap();
  }

  // The whole read on a server (options compared and warned about, no keys derived).
  if (server) {
    b = buf_on_memory(mem.data(), mem.size());
    key_entropy_pair ks{};
    key_context_pair keys;
    key_exchange_slot slot;
    slot.server = true;
    slot.entropy = &ks;
    slot.keys = &keys;
    slot.cert_verified = true;
    key_exchange_settings s;
    s.local_options = "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UDPv4,cipher BF-CBC,tls-server";
    s.remote_options = "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UDPv4,cipher BF-CBC,tls-client";
    s.verify_user_pass = credentials;
    s.ssl_flags = SSLF_AUTH_USER_PASS_OPTIONAL | SSLF_OPT_VERIFY;
    std::string info;
    (void)receive_key_method_2(&b, s, &slot, &info);
    if (buf_len(b) != 0) __builtin_trap();
  }
  return 0;
}
