// The option record's life (defaults, copy), the usage text, the settings dump and
// the export of the settings to the script environment.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/misc.h"
#include "core/env_set.h"
#include "config/options.h"
#include "config/options_internal.h"
#include "host/host.h"

namespace kelmar {

using namespace opt_detail;

namespace {

// Hooks set by options_set_hooks and read through opt_detail::current_hooks. They live outside
// option_set, so initialising, copying or releasing an option record leaves them alone, and
// options_program_settings_reset does not touch them either.
option_hooks g_hooks;
// Settings that belong to the process rather than to one option_set, so copying a record does not
// duplicate them. Callers get a mutable reference through options_program_settings, and
// options_program_settings_reset puts the defaults back in place.
program_settings g_program;

// The --help text. It is kept as one text rather than built from the catalogue rows:
// its sections follow the reader, not the catalogue files, some options are described
// twice (--setenv, --secret) and many have no line at all. usage_test checks that every
// option it names is one the parser accepts.
const char* const kUsage[] = {
    "KELMAR 2.0",
    "",
    "General Options:",
    "--config file   : Read configuration options from file.",
    "--help          : Show options.",
    "--version       : Show copyright and version information.",
    "",
    "Tunnel Options:",
    "--local host    : Local host name or ip address. Implies --bind.",
    "--remote host [port] [proto] : Remote host name or ip address.",
    "--remote-random : If multiple --remote options specified, choose one randomly.",
    "--mode m        : Major mode, m = 'p2p' (default, point-to-point) or 'server'.",
    "--proto p       : Use protocol p for communicating with peer.",
    "                  p = udp (default), tcp-server, or tcp-client",
    "--connect-retry n : For --proto tcp-client, number of seconds to wait",
    "                    between connection retries (default=5).",
    "--connect-timeout n : For --proto tcp-client, connection timeout (in seconds).",
    "--connect-retry-max n : Maximum connection attempt retries, default infinite.",
    "--http-proxy s p [up] [auth] : Connect to remote host through an HTTP proxy at",
    "                  address s and port p.",
    "--socks-proxy s [p] [up] : Connect to remote host through a Socks5 proxy at",
    "                  address s and port p (default port = 1080).",
    "--resolv-retry n: If hostname resolve fails for --remote, retry resolve for n",
    "                  seconds before failing (disabled by default).",
    "--float         : Allow remote to change its IP address/port.",
    "--port port     : TCP/UDP port # for both local and remote.",
    "--lport port    : TCP/UDP port # for local (default=1194). Implies --bind.",
    "--rport port    : TCP/UDP port # for remote (default=1194).",
    "--bind          : Bind to local address and port. (This is the default unless",
    "                  --proto tcp-client or --http-proxy or --socks-proxy is used).",
    "--nobind        : Do not bind to local address and port.",
    "--dev tunX|tapX : tun/tap device (X can be omitted for a dynamic device.",
    "--dev-type dt   : Which device type are we using? (dt = tun or tap)",
    "--dev-node node : Explicitly set the device node rather than using the default.",
    "--topology t    : Set tun topology: net30, p2p, or subnet.",
    "--ifconfig l rn : Configure the adapter with local address l and remote address",
    "                  (or netmask) rn.",
    "--route network [netmask] [gateway] [metric] : Add route to routing table after",
    "                  connection is established.",
    "--max-routes n  : Specify the maximum number of routes that may be defined",
    "                  or pulled from a server.",
    "--route-gateway gw|'dhcp' : Specify a default gateway for use with --route.",
    "--route-metric m : Specify a default metric for use with --route.",
    "--route-delay n [w] : Delay n seconds after connection initiation before",
    "                  adding routes (may be 0).",
    "--redirect-gateway [flags]: Automatically execute routing commands to",
    "                  redirect all outgoing IP traffic through the VPN.",
    "--client-nat snat|dnat network netmask alias : on client add 1-to-1 NAT rule.",
    "--setenv name value : Set a custom environmental variable to pass to script.",
    "--setenv-safe name value : Set a custom environmental variable to pass to",
    "                  script after prepending a safe prefix.",
    "--shaper n      : Restrict output to peer to n bytes per second.",
    "--keepalive n m : Helper option for setting timeouts in server mode.",
    "--inactive n [bytes] : Exit after n seconds of activity on tun/tap device",
    "                  produces a combined in/out byte count < bytes.",
    "--ping-exit n   : Exit if n seconds pass without reception of remote ping.",
    "--ping-restart n: Restart if n seconds pass without reception of remote ping.",
    "--ping-timer-rem: Run the --ping-exit/--ping-restart timer only if we have a",
    "                  remote address.",
    "--ping n        : Ping remote once every n seconds over TCP/UDP port.",
    "--explicit-exit-notify [n] : On exit/restart, send exit signal to",
    "                  server/remote. n = # of retries, default=1.",
    "--persist-tun   : Keep tun/tap device open across SIGUSR1 or --ping-restart.",
    "--persist-remote-ip : Keep remote IP address across SIGUSR1 or --ping-restart.",
    "--persist-local-ip  : Keep local IP address across SIGUSR1 or --ping-restart.",
    "--persist-key   : Don't re-read key files across SIGUSR1 or --ping-restart.",
    "--tun-mtu n     : Take the tun/tap device MTU to be n and derive the",
    "                  TCP/UDP MTU from it (default=1500).",
    "--tun-mtu-extra n : Assume that tun/tap device might return as many",
    "                  as n bytes more than the tun-mtu size on read.",
    "--link-mtu n    : Take the TCP/UDP device MTU to be n and derive the tun MTU",
    "                  from it.",
    "--fragment max  : Enable internal datagram fragmentation so that no UDP",
    "                  datagrams are sent which are larger than max bytes.",
    "--mssfix [n]    : Set upper bound on TCP MSS, default = tun-mtu size",
    "                  or --fragment max value, whichever is lower.",
    "--sndbuf size   : Set the TCP/UDP send buffer size.",
    "--rcvbuf size   : Set the TCP/UDP receive buffer size.",
    "--up cmd        : Run command cmd after successful tun device open.",
    "--up-delay      : Delay tun/tap open and possible --up script execution",
    "                  until after TCP/UDP connection establishment with peer.",
    "--down cmd      : Run command cmd after tun device close.",
    "--down-pre      : Run --down command before TUN/TAP close.",
    "--up-restart    : Run up/down commands for all restarts including those",
    "                  caused by --ping-restart or SIGUSR1",
    "--route-up cmd  : Run command cmd after routes are added.",
    "--route-pre-down cmd : Run command cmd before routes are removed.",
    "--route-noexec  : Don't add routes automatically.  Instead pass routes to",
    "                  --route-up script using environmental variables.",
    "--route-nopull  : When used with --client or --pull, accept options pushed",
    "                  by server EXCEPT for routes and dhcp options.",
    "--allow-pull-fqdn : Allow client to pull DNS names from server for",
    "                  --ifconfig, --route, and --route-gateway.",
    "--ipchange cmd  : Run command cmd on remote ip address initial",
    "                  setting or change.",
    "--setenv name value : Set a custom environmental variable.",
    "--script-security level : 0 -- strictly no calling of external programs",
    "                  1 -- (default) only call built-in executables",
    "                  2 -- allow calling of built-ins and scripts",
    "                  3 -- allow password to be passed to scripts via env",
    "--disable-occ   : Disable options consistency check between peers.",
    "--verb n        : Set output verbosity to n (default=1):",
    "                  (Level 3 is recommended if you want a good summary",
    "                  of what's happening without being swamped by output).",
    "                : 0 -- no output except fatal errors",
    "                : 1 -- startup info + connection initiated messages +",
    "                       non-fatal encryption & net errors",
    "                : 2,3 -- show TLS negotiations & route info",
    "                : 4 -- show parameters",
    "                : 5 -- show 'RrWw' chars on console for each packet sent",
    "                       and received from TCP/UDP (caps) or tun/tap (lc)",
    "--mute n        : Log at most n consecutive messages in the same category.",
    "--status file n : Write operational status to file every n seconds.",
    "--status-version [n] : Choose the status file format version number.",
    "--log file      : Output log to file which is created/truncated on open.",
    "--log-append file : Append log to file, or create file if nonexistent.",
    "--suppress-timestamps : Don't log timestamps to stdout/stderr.",
    "--writepid file : Write main process ID to file.",
    "--echo [parms ...] : Echo parameters to log output.",
    "--management ip port [pass] : Enable a TCP server on ip:port to handle",
    "                  management functions.",
    "--plugin m [str]: Load plug-in module m passing str as an argument",
    "                  to its initialization function.",
    "--comp-lzo      : Use fast LZO compression -- may add up to 1 byte per",
    "                  packet for uncompressible data.",
    "--comp-noadapt  : Don't use adaptive compression when --comp-lzo",
    "                  is specified.",
    "--vpn-pass pw   : Scramble every link packet with pass phrase pw.",
    "--vpn-space-len n : Append up to n random padding bytes to every link packet.",
    "",
    "Multi-Client Server options (when --mode server is used):",
    "--server network netmask : Helper option to easily configure server mode.",
    "--server-bridge [IP netmask pool-start-IP pool-end-IP] : Helper option to",
    "                    easily configure ethernet bridging server mode.",
    "--push \"option\" : Push a config file option back to the peer for remote",
    "                  execution.  Peer must specify --pull in its config file.",
    "--push-reset    : Don't inherit global push list for specific",
    "                  client instance.",
    "--ifconfig-pool start-IP end-IP [netmask] : Set aside a pool of subnets",
    "                  to be dynamically allocated to connecting clients.",
    "--ifconfig-pool-linear : Use individual addresses rather than /30 subnets",
    "                  in tun mode.  Not compatible with Windows clients.",
    "--ifconfig-pool-persist file [seconds] : Persist/unpersist ifconfig-pool",
    "                  data to file, at seconds intervals (default=600).",
    "--ifconfig-push local remote-netmask : Push an ifconfig option to remote,",
    "                  overrides --ifconfig-pool dynamic allocation.",
    "--iroute network [netmask] : Route subnet to client.",
    "--disable       : Client is disabled.",
    "--client-to-client : Internally route client-to-client traffic.",
    "--duplicate-cn  : Allow multiple clients with the same common name to",
    "                  concurrently connect.",
    "--client-connect cmd : Run command cmd on client connection.",
    "--client-disconnect cmd : Run command cmd on client disconnection.",
    "--client-config-dir dir : Directory for custom client config files.",
    "--ccd-exclusive : Refuse connection unless custom client config is found.",
    "--tmp-dir dir   : Temporary directory, used for --client-connect return file.",
    "--hash-size r v : Set the size of the real address hash table to r and the",
    "                  virtual address table to v.",
    "--bcast-buffers n : Allocate n broadcast buffers.",
    "--tcp-queue-limit n : Maximum number of queued TCP output packets.",
    "--learn-address cmd : Run command cmd to validate client virtual addresses.",
    "--connect-freq n s : Allow a maximum of n new connections per s seconds.",
    "--max-clients n : Allow a maximum of n simultaneously connected clients.",
    "--max-routes-per-client n : Allow a maximum of n internal routes per client.",
    "--stale-routes-check n [t] : Remove routes with a last activity timestamp",
    "                             older than n seconds. Run this check every t",
    "                             seconds (defaults to n).",
    "--auth-user-pass-verify cmd method: Query client for username/password and",
    "                  run command cmd to verify.  If method='via-env', pass",
    "                  user/pass via environment, if method='via-file', pass",
    "                  user/pass via temporary file.",
    "--opt-verify    : Clients that connect with options that are incompatible",
    "                  with those of the server will be disconnected.",
    "--auth-user-pass-optional : Allow connections by clients that don't",
    "                  specify a username/password.",
    "--client-cert-not-required : Don't require client certificate, client",
    "                  will authenticate using username/password.",
    "--username-as-common-name  : For auth-user-pass authentication, use",
    "                  the authenticated username as the common name,",
    "                  rather than the common name from the client cert.",
    "",
    "Client options (when connecting to a multi-client server):",
    "--client         : Helper option to easily configure client mode.",
    "--auth-user-pass [up] : Authenticate with server using username/password.",
    "                  up is a file containing username/password on 2 lines.",
    "--pull           : Accept certain config file options from the peer as if they",
    "                  were part of the local config file.",
    "--auth-retry t   : How to handle auth failures.  Set t to",
    "                   none (default), interact, or nointeract.",
    "--static-challenge t e : Enable static challenge/response protocol using",
    "                  challenge text t, with e indicating echo flag (0|1)",
    "--server-poll-timeout n : when polling possible remote servers to connect to",
    "                  in a round-robin fashion, spend no more than n seconds",
    "                  waiting for a response before trying the next server.",
    "",
    "Data Channel Encryption Options (must be compatible between peers):",
    "--secret f [d]  : Enable Static Key encryption mode (non-TLS).",
    "                  Use shared secret file f, generate with --genkey.",
    "                  The optional d parameter controls key directionality.",
    "--auth alg      : Authenticate packets with HMAC using message",
    "                  digest algorithm alg (default=SHA1).",
    "--cipher alg    : Encrypt packets with cipher algorithm alg",
    "                  (default=BF-CBC).",
    "--keysize n     : Size of cipher key in bits (optional).",
    "--engine [name] : Enable OpenSSL hardware crypto engine functionality.",
    "--no-replay     : Disable replay protection.",
    "--mute-replay-warnings : Silence the output of replay warnings to log file.",
    "--replay-window n [t]  : Use a replay protection sliding window of size n",
    "                         and a time window of t seconds.",
    "--no-iv         : Disable cipher IV -- only allowed with CBC mode ciphers.",
    "--replay-persist file : Persist replay-protection state across sessions",
    "                  using file.",
    "--test-crypto   : Run a self-test of crypto features enabled.",
    "",
    "TLS Key Negotiation Options:",
    "--tls-server    : Enable TLS and assume server role during TLS handshake.",
    "--tls-client    : Enable TLS and assume client role during TLS handshake.",
    "--key-method m  : Data channel key exchange method.  m should be a method",
    "                  number, such as 1 (default), 2, etc.",
    "--ca file       : Certificate authority file in .pem format containing",
    "                  root certificate.",
    "--capath dir    : A directory of trusted certificates (CAs and CRLs).",
    "--dh file       : File containing Diffie Hellman parameters",
    "                  in .pem format (for --tls-server only).",
    "--cert file     : Local certificate in .pem format -- must be signed",
    "                  by a Certificate Authority in --ca file.",
    "--extra-certs file : one or more PEM certs that complete the cert chain.",
    "--key file      : Local private key in .pem format.",
    "--pkcs12 file   : PKCS#12 file containing local private key, local certificate",
    "                  and optionally the root CA certificate.",
    "--verify-hash   : Specify SHA1 fingerprint for level-1 cert.",
    "--cryptoapicert select-string : Load the certificate and private key from the",
    "                  Windows Certificate System Store.",
    "--tls-cipher l  : A list l of allowable TLS ciphers separated by : (optional).",
    "--tls-ciphersuites l : A list l of allowable TLS 1.3 cipher suites separated",
    "                  by : (optional).",
    "--tls-timeout n : Packet retransmit timeout on TLS control channel",
    "                  if no ACK from remote within n seconds (default=2).",
    "--reneg-bytes n : Renegotiate data chan. key after n bytes sent and recvd.",
    "--reneg-pkts n  : Renegotiate data chan. key after n packets sent and recvd.",
    "--reneg-sec n   : Renegotiate data chan. key after n seconds (default=3600).",
    "--hand-window n : Data channel key exchange must finalize within n seconds",
    "                  of handshake initiation by any peer (default=60).",
    "--tran-window n : Transition window -- old key can live this many seconds",
    "                  after new key renegotiation begins (default=3600).",
    "--single-session: Allow only one session (reset state on restart).",
    "--tls-exit      : Exit on TLS negotiation failure.",
    "--tls-auth f [d]: Add an additional layer of authentication on top of the TLS",
    "                  control channel to protect against DoS attacks.",
    "--askpass [file]: Get PEM password from controlling tty before we daemonize.",
    "--auth-nocache  : Don't cache --askpass or --auth-user-pass passwords.",
    "--crl-verify crl ['dir']: Check peer certificate against a CRL.",
    "--tls-verify cmd: Run command cmd to verify the X509 name of a",
    "                  pending TLS connection that has otherwise passed all other",
    "                  tests of certification.",
    "--verify-x509-name name: Accept connections only from a host with X509 subject",
    "                  DN name. The remote host must also pass all other tests",
    "                  of verification.",
    "--ns-cert-type t: Require that peer certificate was signed with an explicit",
    "                  nsCertType designation t = 'client' | 'server'.",
    "--remote-cert-ku v ... : Require that the peer certificate was signed with",
    "                  explicit key usage, you can specify more than one value.",
    "--remote-cert-eku oid : Require that the peer certificate was signed with",
    "                  explicit extended key usage.",
    "--remote-cert-tls t: Require that peer certificate was signed with explicit",
    "                  key usage and extended key usage based on RFC3280 TLS rules.",
    "",
    "SSL Library information:",
    "--show-ciphers  : Show cipher algorithms to use with --cipher option.",
    "--show-digests  : Show message digest algorithms to use with --auth option.",
    "--show-engines  : Show hardware crypto accelerator engines (if available).",
    "--show-tls      : Show all TLS ciphers (TLS used only as a control channel).",
    "",
    "Windows Specific:",
    "--win-sys path    : Pathname of Windows system directory.",
    "--ip-win32 method : When using --ifconfig on Windows, set TAP-Windows adapter",
    "                    IP address using method = manual, netsh, ipapi,",
    "                    dynamic, or adaptive (default = dynamic).",
    "--route-method    : Which method to use for adding routes on Windows?",
    "                    adaptive (default) -- Try ipapi then fall back to exe.",
    "                    ipapi -- Use IP helper API.",
    "                    exe -- Call the route.exe shell command.",
    "--dhcp-option type [parm] : Set extended adapter DHCP options, type = DOMAIN,",
    "                    DNS, WINS, NBDD, NTP, NBT, NBS or DISABLE-NBT.",
    "--dhcp-renew       : Ask Windows to renew the adapter lease on startup.",
    "--dhcp-pre-release : Ask Windows to release the previous adapter lease on",
    "                       startup.",
    "--dhcp-release     : Ask Windows to release the adapter lease on shutdown.",
    "--register-dns  : Run net stop dnscache, net start dnscache, ipconfig /flushdns",
    "                  and ipconfig /registerdns on connection initiation.",
    "--tap-sleep n   : Sleep for n seconds after adapter open before",
    "                  attempting to set adapter properties.",
    "--pause-exit         : When run from a console window, pause before exiting.",
    "--service ex [0|1]   : For use when running as a service.",
    "--show-adapters : Show all adapters.",
    "--show-net      : Show the system routing table and adapter list.",
    "--show-valid-subnets : Show valid subnets for --dev tun emulation.",
    "--allow-nonadmin [adapter] : Allow the adapter to be used by limited accounts.",
    "",
    "Generate a random key (only for non-TLS static key encryption mode):",
    "--genkey        : Generate a random key to be used as a shared secret,",
    "                  for use with the --secret option.",
    "--secret file   : Write key to file.",
    nullptr,
};

// ---- dump helpers ----

void show_str(msg_flags lvl, const char* name, const char* v) {
  // Null and empty are told apart: a null pointer prints [UNDEF] without quotes, while an empty
  // string prints ''. The test also keeps a null pointer away from %s, for which printf-style
  // formatting gives no defined result.
  if (v)
    msg(lvl, "  %s = '%s'", name, v);
  else
    msg(lvl, "  %s = [UNDEF]", name);
}
// Writes words instead of 0 and 1, so a flag cannot be mistaken for a numeric setting in the dump.
void show_bool(msg_flags lvl, const char* name, bool v) {
  msg(lvl, "  %s = %s", name, v ? "ENABLED" : "DISABLED");
}
// The parameter is long long so that int and 64-bit settings share one helper and match %lld. The
// value is printed as signed, so unsigned flag words cast to int by the caller show up negative
// when their top bit is set.
void show_int(msg_flags lvl, const char* name, long long v) { msg(lvl, "  %s = %lld", name, v); }
// Meant for bit masks, where single bits matter more than the decimal value. The width is fixed at
// eight digits with zero padding, so 5 prints as 0x00000005.
void show_uint_hex(msg_flags lvl, const char* name, unsigned v) {
  msg(lvl, "  %s = 0x%08x", name, v);
}
// Reports whether inline content exists without writing the content to the log. The pointer v is
// compared with null and not otherwise used; the text shown is the mask chosen by the caller. An
// empty but non-null string therefore counts as present and prints the mask.
void show_inline(msg_flags lvl, const char* name, const char* v, const char* mask) {
  if (v)
    msg(lvl, "  %s = %s", name, mask);
  else
    msg(lvl, "  %s = [UNDEF]", name);
}
// ipv4_text returns a temporary string that lives until the end of the full msg call, so the
// pointer from c_str() stays valid while the line is formatted. Do not split this into a stored
// pointer followed by a later msg.
void show_ipv4(msg_flags lvl, const char* name, std::uint32_t a) {
  msg(lvl, "  %s = %s", name, ipv4_text(a).c_str());
}
// The pointer b must refer to the 16 bytes of an IPv6 address in network order, which is what
// inet_ntop reads for AF_INET6; no length is passed that could catch a shorter buffer.
void show_ipv6(msg_flags lvl, const char* name, const std::uint8_t* b) {
  // INET6_ADDRSTRLEN is large enough for the longest textual form with its terminator. The buffer
  // starts out empty so that the line still prints a valid, blank value if the conversion does not
  // write to it.
  char t[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, b, t, sizeof t);
  msg(lvl, "  %s = %s", name, t);
}

// A null pointer means that no proxy is set and yields no output at all, not even the BEGIN and
// END lines. That lets show_profile and option_set_dump pass their pointers without testing them
// first. The block does not say whose proxy it is; the reader has to tell from its place in the
// dump.
void show_http_proxy(msg_flags lvl, const http_proxy_options* ho) {
  if (!ho) return;
  msg(lvl, "BEGIN http_proxy");
  show_str(lvl, "server", ho->server);
  show_int(lvl, "port", ho->port);
  show_str(lvl, "auth_method_string", ho->auth_method_string);
  // The value of the auth_file member is printed as it stands; the file it may name is not opened
  // here.
  show_str(lvl, "auth_file", ho->auth_file);
  show_bool(lvl, "retry", ho->retry);
  show_int(lvl, "timeout", ho->timeout);
  show_int(lvl, "auth_retry", ho->auth_retry);
  show_str(lvl, "http_version", ho->http_version);
  show_str(lvl, "user_agent", ho->user_agent);
  msg(lvl, "END http_proxy");
}

// Prints one connection profile in a fixed order. option_set_dump calls it for the default profile
// and again for each list entry, with the heading written by the caller, so a field added to
// connection_profile needs just one new line here to show up for both.
void show_profile(msg_flags lvl, const connection_profile& ce) {
  // The stored number is translated to a protocol name before printing. A null result would appear
  // as [UNDEF], because show_str accepts null.
  show_str(lvl, "proto", options_proto_name(ce.proto));
  show_int(lvl, "local_port", ce.local_port);
  // Flags ending in _set or _defined are printed next to their value so that the reader can tell a
  // value that was given explicitly from one that was merely left in the field. Both lines are
  // needed to interpret the setting.
  show_bool(lvl, "local_port_set", ce.local_port_set);
  show_int(lvl, "remote_port", ce.remote_port);
  show_str(lvl, "local", ce.local);
  show_str(lvl, "remote", ce.remote);
  show_bool(lvl, "remote_float", ce.remote_float);
  show_bool(lvl, "bind_defined", ce.bind_defined);
  show_bool(lvl, "bind_local", ce.bind_local);
  show_int(lvl, "connect_retry_seconds", ce.connect_retry_seconds);
  show_bool(lvl, "connect_retry_set", ce.connect_retry_set);
  show_int(lvl, "connect_retry_max", ce.connect_retry_max);
  show_int(lvl, "connect_timeout", ce.connect_timeout);
  show_bool(lvl, "connect_timeout_set", ce.connect_timeout_set);
  // Prints nothing when the profile has no HTTP proxy. The SOCKS fields below are ordinary members
  // instead of a separate record, so their lines are written in either case.
  show_http_proxy(lvl, ce.http_proxy);
  show_str(lvl, "socks_proxy_server", ce.socks_proxy_server);
  show_int(lvl, "socks_proxy_port", ce.socks_proxy_port);
  show_str(lvl, "socks_proxy_auth_file", ce.socks_proxy_auth_file);
  show_bool(lvl, "socks_proxy_retry", ce.socks_proxy_retry);
  show_int(lvl, "tun_mtu", ce.tun_mtu);
  show_bool(lvl, "tun_mtu_defined", ce.tun_mtu_defined);
  show_int(lvl, "tun_mtu_extra", ce.tun_mtu_extra);
  show_bool(lvl, "tun_mtu_extra_defined", ce.tun_mtu_extra_defined);
  show_int(lvl, "link_mtu", ce.link_mtu);
  show_bool(lvl, "link_mtu_defined", ce.link_mtu_defined);
  show_int(lvl, "mtu_discover_type", ce.mtu_discover_type);
  show_int(lvl, "fragment", ce.fragment);
  show_int(lvl, "mssfix", ce.mssfix);
  show_bool(lvl, "mssfix_follows_fragment", ce.mssfix_follows_fragment);
  show_int(lvl, "explicit_exit_notification", ce.explicit_exit_notification);
  // Hexadecimal here because the word is a set of flags; the other numbers in the profile are
  // plain decimal.
  show_uint_hex(lvl, "profile_flags", ce.profile_flags);
}

// Prints the adapter settings, scalars first, then the four address lists through one shared loop,
// then the remaining switches. There is no platform test in this function, so the lines appear on
// whatever system the dump runs.
void show_adapter_opts(msg_flags lvl, const adapter_opts& to) {
  show_bool(lvl, "ip_win32_defined", to.ip_win32_defined);
  show_int(lvl, "ip_win32_type", to.ip_win32_type);
  show_bool(lvl, "dhcp_masq_custom_offset", to.dhcp_masq_custom_offset);
  show_int(lvl, "dhcp_masq_offset", to.dhcp_masq_offset);
  show_int(lvl, "dhcp_lease_time", to.dhcp_lease_time);
  show_int(lvl, "tap_sleep", to.tap_sleep);
  show_bool(lvl, "dhcp_options", to.dhcp_options);
  // These members hold string objects instead of pointers, so they have no null state. Mapping an
  // empty string to nullptr makes show_str print [UNDEF], in line with how unset pointer settings
  // look elsewhere in the dump.
  show_str(lvl, "domain", to.domain.empty() ? nullptr : to.domain.c_str());
  show_str(lvl, "netbios_scope", to.netbios_scope.empty() ? nullptr : to.netbios_scope.c_str());
  show_int(lvl, "netbios_node_type", to.netbios_node_type);
  // A small local table pairs each address array with its count, so that the four lists share one
  // loop and one output format. The table holds pointers into the caller's record and copies no
  // addresses; to is a reference that outlives this local table.
  const struct {
    const char* name;
    const std::uint32_t* a;
    int n;
  } lists[] = {{"dns", to.dns, to.dns_len},
               {"wins", to.wins, to.wins_len},
               {"ntp", to.ntp, to.ntp_len},
               {"nbdd", to.nbdd, to.nbdd_len}};
  for (const auto& l : lists) {
    // The length line is printed even for an empty list, so dns_len = 0 is visible. The joined
    // name is a temporary that exists until show_int returns, which is long enough for its
    // c_str().
    show_int(lvl, (std::string(l.name) + "_len").c_str(), l.n);
    // The count is trusted as the bound, so each *_len must not exceed the size of its array. With
    // dns_len = 2 this prints dns[0] and dns[1]; entries beyond the count are not shown even if
    // they hold old data.
    for (int i = 0; i < l.n; ++i)
      msg(lvl, "  %s[%d] = %s", l.name, i, ipv4_text(l.a[i]).c_str());
  }
  show_bool(lvl, "disable_nbt", to.disable_nbt);
  show_bool(lvl, "dhcp_renew", to.dhcp_renew);
  show_bool(lvl, "dhcp_pre_release", to.dhcp_pre_release);
  show_bool(lvl, "dhcp_release", to.dhcp_release);
  show_bool(lvl, "register_dns", to.register_dns);
}

const char* nil(const char* s) { return s ? s : "nil"; }

}  // namespace

namespace opt_detail {
// Returns a reference to the global rather than a copy, so a caller that keeps it sees the hooks
// put in place by a later options_set_hooks call.
const option_hooks& current_hooks() { return g_hooks; }
}  // namespace opt_detail

// Hands out the global itself for reading and writing. The reference stays valid across a reset,
// because the reset assigns into the same object; the values behind it change.
program_settings& options_program_settings() { return g_program; }

// Puts the process-wide settings back to their defaults. Installed hooks stay as they are, and
// option_set records are not affected.
void options_program_settings_reset() {
  g_program = program_settings{};
  // Assigning the defaults changes just the copy held in g_program. The level also has to be
  // passed on through script_security_set, or the level set there earlier would stay in force
  // while g_program already showed the default. This must follow the assignment so that the new
  // value is the one passed.
  script_security_set(g_program.script_security);
}
// Replaces the whole hook set by assignment. Members left at their defaults in the argument
// overwrite earlier ones, so a caller that wants to change one hook must start from the current
// set.
void options_set_hooks(const option_hooks& hooks) { g_hooks = hooks; }

// ---- lifecycle ----

void option_set_init(option_set* o, bool own_arena) {
  *o = option_set{};
  // The record is reset before this line, so the old arena handle is overwritten and not freed. A
  // record that already owns an arena must go through option_set_uninit first, or its memory is
  // lost. The arena must exist before the temporary directory is stored below, because that string
  // is allocated from it.
  o->alloc_arena = arena_new();
  // Decides whether option_set_uninit will free the arena. With own_arena false, the record still
  // allocates from alloc_arena, but releasing that memory is left to whoever else holds it.
  o->owns_arena = own_arena;
  // The directory is asked from the host layer instead of being fixed here. The local string is
  // destroyed when the function returns, which is why o->tmp_dir must not be pointed at it
  // directly.
  const std::string tmp = host::get().sys->temp_dir();
  o->tmp_dir = string_alloc(tmp.c_str(), &o->alloc_arena);
}

// Releases the arena if the record owns it and leaves the record with a fresh arena and no
// ownership. The second call on the same record therefore does not free anything. Other members
// are not cleared: pointers such as tmp_dir or profile_list may still refer to released memory, so
// initialise the record or copy into it before reading it again.
void option_set_uninit(option_set* o) {
  // The free must come before the next line, which overwrites the handle; in the other order the
  // old memory could no longer be reached. Without ownership the arena is left alone, since
  // another holder may still be using it.
  if (o->owns_arena) arena_free(&o->alloc_arena);
  o->alloc_arena = arena_new();
  o->owns_arena = false;
}

// Starts with a member-by-member copy and then rebuilds, in an arena of its own, the containers
// that must be able to change separately. Pointers that are not rebuilt, such as the option
// strings, keep pointing at the source's storage, so src and its arena must outlive the copy.
// Whatever arena dest held before is overwritten, not freed, so release it first. A new pointer
// member in option_set is shared by default and needs a block here if the copy is to modify it
// independently.
void option_set_copy(option_set* dest, const option_set& src) {
  *dest = src;
  // The assignment above also copied the source's arena handle. It has to be replaced before
  // anything is allocated, or the copy would allocate from the source's arena and, once marked as
  // owner, free it together with the source's data.
  dest->alloc_arena = arena_new();
  // Set regardless of src.owns_arena: the arena just created belongs to this copy, so
  // option_set_uninit on dest must free it even when the source did not own its own.
  dest->owns_arena = true;
  // Taken after the new arena is in place. The allocations below go through this pointer, so it
  // must refer to dest's member and not to a local copy of the handle.
  arena* a = &dest->alloc_arena;

  // Duplicates a proxy record so that changes to the copy's proxy do not reach the source. The
  // arena pointer is captured by value, which is enough because it keeps pointing at
  // dest->alloc_arena.
  auto copy_proxy = [a](http_proxy_options* ho) -> http_proxy_options* {
    // No proxy in the source means none in the copy; nothing is allocated for it.
    if (!ho) return nullptr;
    auto* n = arena_make<http_proxy_options>(a);
    *n = *ho;
    // The record is new, but its string members were assigned as pointers and still refer to the
    // source's text. Point such a member at a new string to change it; do not edit the characters
    // in place.
    return n;
  };
  // Handles the default profile, which is embedded in option_set. The profiles in the list are
  // separate objects and get the same treatment in the loop below.
  dest->ce.http_proxy = copy_proxy(src.ce.http_proxy);
  // A null list needs no action, because the member-wise copy has already made the destination
  // pointer null. The same holds for the other optional containers below.
  if (src.profile_list) {
    // The list header is assigned whole, which brings over len, but at that point its entries
    // still point to the source's profiles. The loop then swaps in a new profile for each index
    // below len. With len = 2, entries 0 and 1 are replaced.
    dest->profile_list = arena_make<connection_profile_list>(a);
    *dest->profile_list = *src.profile_list;
    for (int i = 0; i < src.profile_list->len; ++i) {
      auto* ce = arena_make<connection_profile>(a);
      *ce = *src.profile_list->array[i];
      // The profile was copied by value on the previous line, so its http_proxy still points to
      // the source's record. Passing that pointer through copy_proxy and storing the result breaks
      // the link; a null pointer stays null.
      ce->http_proxy = copy_proxy(ce->http_proxy);
      // Stored once the profile is complete, including its proxy, so the new list ends up with
      // entries from dest's arena.
      dest->profile_list->array[i] = ce;
    }
  }
  if (src.remote_specs) {
    // Same pattern as the profile list: assign the header to get the length, then replace each
    // pointer up to len with a new record. A remote_spec has no proxy to duplicate, so the value
    // copy is enough apart from its host string, which stays shared.
    dest->remote_specs = arena_make<remote_spec_list>(a);
    *dest->remote_specs = *src.remote_specs;
    for (int i = 0; i < src.remote_specs->len; ++i) {
      auto* r = arena_make<remote_spec>(a);
      *r = *src.remote_specs->array[i];
      dest->remote_specs->array[i] = r;
    }
  }
  if (src.routes) {
    // The list record is filled field by field instead of being assigned whole, so that the
    // source's head pointer does not end up in the new list. The price is that a field added to
    // route_option_list must be copied here by hand.
    dest->routes = arena_make<route_option_list>(a);
    // Flags carry the default-gateway redirection, which option_set_dump reads as RG_ENABLE and
    // RG_LOCAL. Leaving them out would keep the routes but lose that request in the copy.
    dest->routes->flags = src.routes->flags;
    dest->routes->capacity = src.routes->capacity;
    // Nodes are duplicated into dest's arena because they are chained through next: with shared
    // nodes, appending to the copy would also change the chain seen through the source.
    list_copy_nodes(dest->routes, *src.routes, a);
  }
  if (src.routes_ipv6) {
    // Kept separate from the IPv4 block because the list and node types differ, but the steps are
    // the same: new record, flags and capacity by hand, then new nodes.
    dest->routes_ipv6 = arena_make<route_ipv6_option_list>(a);
    dest->routes_ipv6->flags = src.routes_ipv6->flags;
    dest->routes_ipv6->capacity = src.routes_ipv6->capacity;
    list_copy_nodes(dest->routes_ipv6, *src.routes_ipv6, a);
  }
  if (src.client_nat) {
    // The table is copied with a single structure assignment and no loop over the entries, since
    // each entry is plain data: a type and three addresses. The count n travels with it.
    dest->client_nat = arena_make<client_nat_option_list>(a);
    *dest->client_nat = *src.client_nat;
  }
  if (src.plugins) {
    // Here too one assignment copies the record as a whole. Pointers inside it are not followed,
    // so text that the entries refer to remains the source's.
    dest->plugins = arena_make<plugin_option_list>(a);
    *dest->plugins = *src.plugins;
  }
  // Unlike the route lists, push_entries is embedded in option_set, so the initial assignment has
  // already copied the source's head pointer. Clearing it first makes the node copy start from an
  // empty list; otherwise new nodes would be added to a chain that still belongs to the source.
  dest->push_entries = push_list{};
  list_copy_nodes(&dest->push_entries, src.push_entries, a);
  // iroutes and x509 tracking entries are only ever prepended to: sharing is safe.
}

// ---- usage ----

const char* const* options_usage_lines() { return kUsage; }

void options_usage() {
  // Each line goes out as the argument of "%s" rather than as the format, so a percent sign in the
  // help text cannot be taken for a conversion. The two flags ask for plain lines without the
  // usual prefix and exempt them from muting, which matters for a long run of similar messages.
  for (const char* const* l = kUsage; *l; ++l) msg(msg_noprefix | msg_nomute, "%s", *l);
}

// Short alternative to options_usage: one line that points to --help. It has no parameters and no
// state, so it can be handed over as a plain callback.
void options_usage_hint() {
  msg(msg_noprefix | msg_nomute, "Use --help for more information.");
}

// Registers the one-line hint, not the full option list, so code that calls the usage hook prints
// the pointer to --help instead of several hundred lines. Nothing is printed by this call itself.
void options_install_usage_hook() { set_usage_hook(options_usage_hint); }

// ---- verbosity ----

void options_apply_verbosity(const option_set& o) {
  (void)set_debug_level(o.verbosity, true);
  (void)set_mute_cutoff(o.mute);
}

// ---- settings dump ----

namespace {

// One line of the settings dump: the field's name and how its value is shown. A row
// without a name stands for a group of lines (a list, a profile block) of its own.
using dump_fn = void (*)(const option_set& o, msg_flags lvl, const char* name);
struct dump_row {
  const char* name;
  dump_fn show;
};

// A field shown by its type: text as '%s', a flag as ENABLED/DISABLED, a number as
// %d (flag words as signed ints, as the dump always showed them).
template <auto M>
void show_field(const option_set& o, msg_flags lvl, const char* name) {
  const auto& v = o.*M;
  using T = std::remove_cvref_t<decltype(v)>;
  if constexpr (std::is_same_v<T, const char*>)
    show_str(lvl, name, v);
  else if constexpr (std::is_same_v<T, bool>)
    show_bool(lvl, name, v);
  else if constexpr (std::is_unsigned_v<T>)
    show_int(lvl, name, static_cast<int>(v));
  else
    show_int(lvl, name, v);
}
template <auto M>
void show_ipv4_field(const option_set& o, msg_flags lvl, const char* name) {
  show_ipv4(lvl, name, o.*M);
}
template <auto M>
void show_ipv6_field(const option_set& o, msg_flags lvl, const char* name) {
  show_ipv6(lvl, name, (o.*M).b);
}
// An inline text is never shown: certificates as [INLINE], key material as [REDACTED].
template <auto M>
void show_inline_field(const option_set& o, msg_flags lvl, const char* name) {
  show_inline(lvl, name, o.*M, "[INLINE]");
}
template <auto M>
void show_secret_field(const option_set& o, msg_flags lvl, const char* name) {
  show_inline(lvl, name, o.*M, "[REDACTED]");
}

void dump_ignore_unknown(const option_set& o, msg_flags lvl, const char*) {
  if (o.ignore_unknown_list)
    for (int i = 0; o.ignore_unknown_list[i]; ++i)
      msg(lvl, "  ignore_unknown_option = '%s'", o.ignore_unknown_list[i]);
}

void dump_profiles(const option_set& o, msg_flags lvl, const char*) {
  msg(lvl, "Connection profiles [default]:");
  show_profile(lvl, o.ce);
  if (o.profile_list) {
    for (int i = 0; i < o.profile_list->len; ++i) {
      msg(lvl, "Connection profiles [%d]:", i);
      show_profile(lvl, *o.profile_list->array[i]);
    }
  }
  msg(lvl, "Connection profiles END");
}

void dump_remote_list(const option_set& o, msg_flags lvl, const char*) {
  if (!o.remote_specs) return;
  for (int i = 0; i < o.remote_specs->len; ++i) {
    const remote_spec* r = o.remote_specs->array[i];
    msg(lvl, "  remote_list[%d] = '%s' %d %s", i, r->host, r->port,
        r->proto < 0 ? "[UNDEF]" : options_proto_name(r->proto));
  }
}

void dump_proxy_override(const option_set& o, msg_flags lvl, const char*) {
  show_http_proxy(lvl, o.proxy_override);
}

void dump_adapter(const option_set& o, msg_flags lvl, const char*) {
  show_adapter_opts(lvl, o.tuntap_options);
}

void dump_routes(const option_set& o, msg_flags lvl, const char*) {
  if (o.routes) {
    if (o.routes->flags & RG_ENABLE)
      msg(lvl, "  [redirect_default_gateway local=%d]", (o.routes->flags & RG_LOCAL) != 0);
    for (const route_option* r = o.routes->head; r; r = r->next)
      msg(lvl, "  route %s/%s/%s/%s", nil(r->network), nil(r->netmask), nil(r->gateway),
          nil(r->metric));
  }
  if (o.routes_ipv6)
    for (const route_ipv6_option* r = o.routes_ipv6->head; r; r = r->next)
      msg(lvl, "  route-ipv6 %s/%s/%s", nil(r->prefix), nil(r->gateway), nil(r->metric));
}

void dump_client_nat(const option_set& o, msg_flags lvl, const char*) {
  if (!o.client_nat) return;
  msg(lvl, "*** CNAT list");
  for (int i = 0; i < o.client_nat->n; ++i) {
    const client_nat_option& e = o.client_nat->entries[i];
    char n[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN], f[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &e.network, n, sizeof n);
    inet_ntop(AF_INET, &e.netmask, m, sizeof m);
    inet_ntop(AF_INET, &e.foreign_network, f, sizeof f);
    msg(lvl, "  CNAT[%d] t=%d %s/%s/%s", i, e.type, n, m, f);
  }
}

void dump_plugins(const option_set& o, msg_flags lvl, const char*) {
  plugin_option_list_print(o.plugins, lvl);
}

void dump_push_entries(const option_set& o, msg_flags lvl, const char*) {
  for (const push_entry* e = o.push_entries.head; e; e = e->next)
    if (e->enable)
      msg(lvl, "  push_entry = '%s'",
          std::strncmp(e->option, "auth-token ", 11) == 0 ? "auth-token [REDACTED]" : e->option);
}

void dump_iroutes(const option_set& o, msg_flags lvl, const char*) {
  for (const iroute* ir = o.iroutes; ir; ir = ir->next)
    msg(lvl, "  iroute = %s/%d", ipv4_text(ir->network).c_str(), ir->netbits);
  for (const iroute_ipv6* ir = o.iroutes_ipv6; ir; ir = ir->next) {
    char t[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, ir->network, t, sizeof t);
    msg(lvl, "  iroute_ipv6 = %s/%u", t, ir->netbits);
  }
}

void dump_static_challenge(const option_set& o, msg_flags lvl, const char* name) {
  show_str(lvl, name, o.sc_info.text);
}

void dump_remote_cert_ku(const option_set& o, msg_flags lvl, const char*) {
  for (int i = 0; i < MAX_CERT_KU; ++i)
    if (o.remote_cert_ku[i]) msg(lvl, "  remote_cert_ku[%d] = %04x", i, o.remote_cert_ku[i]);
}

void dump_verify_hash(const option_set& o, msg_flags lvl, const char*) {
  if (!o.verify_hash_defined) return;
  char hex[20 * 3] = "";   // "00:11:...": 20 pairs, 19 colons and the end
  for (int i = 0; i < 20; ++i)
    std::snprintf(hex + (i ? i * 3 - 1 : 0), sizeof hex - static_cast<std::size_t>(i ? i * 3 - 1 : 0),
                  i ? ":%02X" : "%02X", o.verify_hash[i]);
  msg(lvl, "  verify_hash = %s", hex);
}

void dump_pkcs11_providers(const option_set& o, msg_flags lvl, const char*) {
  for (int i = 0; i < MAX_PKCS11_PROVIDERS && o.pkcs11_providers[i]; ++i)
    msg(lvl, "  pkcs11_providers = %s", o.pkcs11_providers[i]);
  for (int i = 0; i < MAX_PKCS11_PROVIDERS && o.pkcs11_providers[i]; ++i) {
    msg(lvl, "  pkcs11_protected_authentication = %s",
        o.pkcs11_protected_authentication[i] ? "ENABLED" : "DISABLED");
    msg(lvl, "  pkcs11_private_mode = %08x", o.pkcs11_private_mode[i]);
    msg(lvl, "  pkcs11_cert_private = %s", o.pkcs11_cert_private[i] ? "ENABLED" : "DISABLED");
  }
}

void dump_x509_track(const option_set& o, msg_flags lvl, const char*) {
  for (const x509_track_entry* e = o.x509_track_list; e; e = e->next)
    msg(lvl, "  x509_track = %s%s", e->whole_chain ? "+" : "", e->name);
}

// A row per field, named as the field is; IP4/IP6 fields in address form.
#define FIELD(f) {#f, show_field<&option_set::f>}
#define IP4(f) {#f, show_ipv4_field<&option_set::f>}
#define IP6(f) {#f, show_ipv6_field<&option_set::f>}
#define INLINE(f) {#f, show_inline_field<&option_set::f>}
#define SECRET(f) {#f, show_secret_field<&option_set::f>}
#define GROUP(fn) {nullptr, fn}

// The dump in the record's order. Fields the record keeps for internal use only
// (arena, pull state, push continuation) are not shown.
const dump_row kDumpRows[] = {
    FIELD(config), FIELD(mode), FIELD(forward_compatible), GROUP(dump_ignore_unknown),
    FIELD(key_pass_file), FIELD(show_ciphers), FIELD(show_digests), FIELD(show_engines),
    FIELD(show_tls_ciphers), FIELD(genkey),
    GROUP(dump_profiles),
    FIELD(remote_address_hint), GROUP(dump_remote_list), FIELD(force_profile_list),
    GROUP(dump_proxy_override), FIELD(remote_random), FIELD(ipchange), FIELD(dev),
    FIELD(dev_type), FIELD(dev_node), FIELD(lladdr), FIELD(topology), FIELD(ifconfig_local),
    FIELD(ifconfig_remote_netmask), FIELD(ifconfig_ipv6_local), FIELD(ifconfig_ipv6_netbits),
    FIELD(ifconfig_ipv6_remote), FIELD(ifconfig_noexec), FIELD(ifconfig_nowarn), FIELD(shaper),
    FIELD(forced_proto), FIELD(mtu_test), FIELD(mlock), FIELD(keepalive_ping),
    FIELD(keepalive_timeout), FIELD(inactivity_timeout), FIELD(inactivity_min_bytes),
    FIELD(ping_send_timeout), FIELD(ping_rec_timeout), FIELD(ping_timer_remote), FIELD(tun_ipv6),
    FIELD(ping_rec_timeout_action), FIELD(persist_tun), FIELD(persist_local_ip),
    FIELD(persist_remote_ip), FIELD(persist_key), FIELD(passtos), FIELD(resolve_retry_seconds),
    GROUP(dump_adapter),
    FIELD(username), FIELD(groupname), FIELD(chroot_dir), FIELD(cd_dir), FIELD(writepid),
    FIELD(up_script), FIELD(down_script), FIELD(script_configured), FIELD(down_pre),
    FIELD(up_delay), FIELD(up_restart), FIELD(daemon), FIELD(remap_sigusr1), FIELD(inetd),
    FIELD(log), FIELD(suppress_timestamps), FIELD(nice), FIELD(verbosity), FIELD(mute),
    FIELD(status_file), FIELD(status_file_version), FIELD(status_file_update_freq),
    FIELD(fast_io), FIELD(lzo), FIELD(rcvbuf), FIELD(sndbuf), FIELD(sockflags),
    FIELD(route_script), FIELD(route_pre_down_script), FIELD(route_default_gateway),
    FIELD(route_default_metric), FIELD(route_noexec), FIELD(route_delay),
    FIELD(route_delay_window), FIELD(route_delay_defined), FIELD(max_routes), GROUP(dump_routes),
    FIELD(route_nopull), FIELD(route_gateway_via_dhcp), FIELD(allow_pull_fqdn),
    GROUP(dump_client_nat),
    FIELD(occ), FIELD(management_addr), FIELD(management_port), FIELD(management_user_pass),
    FIELD(management_log_history_cache), FIELD(management_echo_buffer_size),
    FIELD(management_state_buffer_size), FIELD(management_write_peer_info_file),
    FIELD(management_client_user), FIELD(management_client_group), FIELD(management_flags),
    GROUP(dump_plugins),
    // server
    FIELD(tmp_dir), FIELD(server_defined), IP4(server_network), IP4(server_netmask),
    FIELD(server_ipv6_defined), IP6(server_network_ipv6), FIELD(server_netbits_ipv6),
    FIELD(server_flags), FIELD(server_bridge_dhcp_proxy), FIELD(server_bridge_defined),
    IP4(server_bridge_ip), IP4(server_bridge_netmask), IP4(server_bridge_pool_start),
    IP4(server_bridge_pool_end), GROUP(dump_push_entries),
    FIELD(ifconfig_pool_defined), IP4(ifconfig_pool_start), IP4(ifconfig_pool_end),
    IP4(ifconfig_pool_netmask), FIELD(ifconfig_pool_persist_filename),
    FIELD(ifconfig_pool_persist_refresh_freq), FIELD(ifconfig_ipv6_pool_defined),
    IP6(ifconfig_ipv6_pool_base), FIELD(ifconfig_ipv6_pool_netbits), FIELD(n_bcast_buf),
    FIELD(tcp_queue_limit), FIELD(real_hash_size), FIELD(virtual_hash_size),
    FIELD(client_connect_script), FIELD(learn_address_script), FIELD(client_disconnect_script),
    FIELD(client_config_dir), FIELD(ccd_exclusive), FIELD(client_disabled), GROUP(dump_iroutes),
    FIELD(push_ifconfig_defined), IP4(push_ifconfig_local), IP4(push_ifconfig_remote_netmask),
    IP4(push_ifconfig_local_alias), FIELD(push_ifconfig_constraint_defined),
    IP4(push_ifconfig_constraint_network), IP4(push_ifconfig_constraint_netmask),
    FIELD(push_ifconfig_ipv6_defined), IP6(push_ifconfig_ipv6_local),
    FIELD(push_ifconfig_ipv6_netbits), IP6(push_ifconfig_ipv6_remote), FIELD(enable_c2c),
    FIELD(duplicate_cn), FIELD(cf_max), FIELD(cf_per), FIELD(max_clients),
    FIELD(max_routes_per_client), FIELD(stale_routes_check_interval),
    FIELD(stale_routes_ageing_time), FIELD(auth_user_pass_verify_script),
    FIELD(auth_user_pass_verify_script_via_file), FIELD(client), FIELD(pull),
    FIELD(auth_user_pass_file), FIELD(server_poll_timeout),
    {"static_challenge", dump_static_challenge},
    // data channel crypto
    FIELD(shared_secret_file), SECRET(shared_secret_file_inline), FIELD(key_direction),
    FIELD(ciphername_defined), FIELD(ciphername), FIELD(authname_defined), FIELD(authname),
    FIELD(prng_hash), FIELD(prng_nonce_secret_len), FIELD(keysize), FIELD(engine),
    FIELD(replay), FIELD(mute_replay_warnings), FIELD(replay_window), FIELD(replay_time),
    FIELD(packet_id_file), FIELD(use_iv), FIELD(test_crypto),
    // TLS
    FIELD(tls_server), FIELD(tls_client), FIELD(key_method), FIELD(ca_file), FIELD(ca_path),
    FIELD(dh_file), FIELD(cert_file), FIELD(extra_certs_file), FIELD(priv_key_file),
    FIELD(pkcs12_file), {"cryptoapicert", show_field<&option_set::cryptoapi_cert>},
    FIELD(cipher_list), FIELD(tls_ciphersuites), FIELD(tls_verify), FIELD(tls_export_cert), FIELD(verify_x509_type),
    FIELD(verify_x509_name), FIELD(crl_file), INLINE(ca_file_inline), INLINE(cert_file_inline),
    INLINE(extra_certs_file_inline), SECRET(priv_key_file_inline), INLINE(dh_file_inline),
    SECRET(pkcs12_file_inline), FIELD(ns_cert_type), GROUP(dump_remote_cert_ku),
    FIELD(remote_cert_eku), GROUP(dump_verify_hash), FIELD(ssl_flags),
    GROUP(dump_pkcs11_providers), FIELD(pkcs11_pin_cache_period), FIELD(pkcs11_id),
    FIELD(pkcs11_id_management), FIELD(tls_timeout), FIELD(renegotiate_bytes),
    FIELD(renegotiate_packets), FIELD(renegotiate_seconds), FIELD(handshake_window),
    FIELD(transition_window), FIELD(single_session), FIELD(push_peer_info), FIELD(tls_exit),
    FIELD(tls_auth_file), SECRET(tls_auth_file_inline), GROUP(dump_x509_track),
    // Windows service and adapter, peer id
    FIELD(service_event_name), FIELD(service_event_initial_state), FIELD(show_net_up),
    FIELD(route_method), FIELD(peer_id_defined), FIELD(peer_id_value),
};

#undef FIELD
#undef IP4
#undef IP6
#undef INLINE
#undef SECRET
#undef GROUP

}  // namespace

void option_set_dump(const option_set& o, msg_flags lvl) {
  if (!msg_test(lvl)) return;
  msg(lvl, "Current Parameter Settings:");
  for (const dump_row& r : kDumpRows) r.show(o, lvl, r.name);
}

// ---- environment ----

namespace {

// Writes one profile under the numeric index i, which keeps the variables of several profiles
// apart. The caller picks the index. Proxy variables are set just when the profile has that proxy,
// and this function does not remove variables, so an env_set that already holds proxy values for
// the same index keeps them.
void export_profile(env_set* es, const connection_profile& ce, int i) {
  env_set_set_indexed(es, "proto", i, options_proto_name(ce.proto));
  env_set_set_indexed(es, "local", i, ce.local);
  env_set_set_indexed_int(es, "local_port", i, ce.local_port);
  env_set_set_indexed(es, "remote", i, ce.remote);
  env_set_set_indexed_int(es, "remote_port", i, ce.remote_port);
  // The proxy is a separate record that may be missing, so the pointer must be tested before
  // server and port are read.
  if (ce.http_proxy) {
    env_set_set_indexed(es, "http_proxy_server", i, ce.http_proxy->server);
    env_set_set_indexed_int(es, "http_proxy_port", i, ce.http_proxy->port);
  }
  // The server name serves as the switch here, since the SOCKS fields sit directly in the profile.
  // Without a server, the port is not exported, even if the field holds a number.
  if (ce.socks_proxy_server) {
    env_set_set_indexed(es, "socks_proxy_server", i, ce.socks_proxy_server);
    env_set_set_indexed_int(es, "socks_proxy_port", i, ce.socks_proxy_port);
  }
}

}  // namespace

// Publishes a small part of the settings to scripts: the config name, verbosity, daemon state,
// start time, process id and the connection profiles. Values are taken at the time of the call, so
// later changes to the option record do not reach es until this is called again.
void option_set_export_env(const option_set& o, env_set* es) {
  env_set_set(es, "config", o.config);
  env_set_set_int(es, "verb", o.verbosity);
  // Switches are exported as numbers, so a script compares them with 0 or 1 and not with the
  // ENABLED and DISABLED words used in the dump.
  env_set_set_int(es, "daemon", o.daemon);
  env_set_set_int(es, "daemon_log_redirect", o.log);
  // Both start at zero because now() returns its result through these pointers. The call requires
  // a place for the microseconds, but that part is not exported.
  std::int64_t sec = 0;
  std::int32_t usec = 0;
  host::get().sys->now(&sec, &usec);
  // The 64-bit seconds are narrowed to unsigned. With a 32-bit unsigned, values up to 4294967295
  // pass unchanged, and 4294967296 would wrap to 0. The time is the moment of this call, so
  // calling the function again moves it forward.
  env_set_set_uint(es, "daemon_start_time", static_cast<unsigned>(sec));
  // This is the id of the process making the call. If the process forks afterwards, the child has
  // a different id, and the variable has to be set again there.
  env_set_set_int(es, "daemon_pid", static_cast<int>(host::get().sys->pid()));
  if (o.profile_list) {
    // The index starts at 1 for scripts, so array entry 0 is exported as profile 1 and entry 2 as
    // profile 3. The choice depends on the pointer and not on the length: a list that exists but
    // has len = 0 exports no profile and does not fall back to o.ce.
    for (int i = 0; i < o.profile_list->len; ++i) export_profile(es, *o.profile_list->array[i], i + 1);
  } else {
    // Without a list, the embedded default profile is exported with index 1, so scripts find a
    // single connection under the same names as the first entry of a list.
    export_profile(es, o.ce, 1);
  }
}

}  // namespace kelmar
