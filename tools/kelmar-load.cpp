// Load generator for a TLS-mode server: one process opens N client sessions, each on its
// own UDP socket (its own source port), each a full client peer of this code base's TLS
// engine (handshake, key exchange, PUSH_REQUEST, data channel). Once a session has its
// pushed "ifconfig L R" it sends ICMP echo requests from L through the tunnel and counts
// the replies. A session counts as connected only after its PUSH_REPLY and at least one
// answered echo request.
//
//   kelmar-load --remote ADDR PORT --ca F --cert F --key F [--clients N] [--rate R]
//               [--max-pending K] [--pps P] [--seconds S] [--size B] [--target ADDR]
//               [--cipher C] [--auth A] [--connect-timeout S] [--watch-pid PID] [--local ADDR]
//               [-- further daemon options, e.g. --tls-auth FILE 1]
//
// Phases: sessions start at R per second (0: as fast as --max-pending allows, default
// 32 handshakes in flight, 0 for all at once); in this connect phase a session sends one echo request a
// second until the first answer. Once every session is connected (or --connect-timeout
// has passed) the traffic phase runs for S seconds at P echo requests per second and
// session. Sessions send the keepalive message at the pushed "ping" interval. With --watch-pid the CPU time and
// resident memory of that process (the server) are read at both ends of the traffic
// phase. Output lines start with a keyword ("connect", "traffic", "summary"); the exit
// status is 0 when every session connected and passed traffic, 1 otherwise, 2 on usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/helper.h"
#include "config/options.h"
#include "control/ssl.h"
#include "control/ssl_openssl.h"
#include "control/ssl_pkt.h"
#include "control/ssl_verify.h"
#include "core/buffer.h"
#include "core/env_set.h"
#include "core/error.h"
#include "core/notify.h"
#include "core/otime.h"
#include "datachannel/crypto.h"
#include "datachannel/crypto_openssl.h"
#include "datachannel/mtu.h"
#include "datachannel/static_key.h"
#include "host/host.h"
#include "transport/socket_addr.h"
#include "tunnel/forward.h"
#include "tunnel/init.h"

using namespace kelmar;

namespace {

[[noreturn]] void usage(const char* why) {
  if (why) std::fprintf(stderr, "kelmar-load: %s\n", why);
  std::fprintf(why ? stderr : stdout,
               "usage: kelmar-load --remote ADDR PORT --ca FILE --cert FILE --key FILE [--clients N]\n"
               "       [--rate R] [--max-pending K] [--pps P] [--seconds S] [--size BYTES] [--target ADDR]\n"
               "       [--cipher NAME] [--auth NAME] [--connect-timeout S] [--watch-pid PID]\n"
               "       [--local ADDR] [-- daemon options...]\n");
  std::exit(why ? 2 : 0);
}

double mono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint32_t parse_ipv4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::uint16_t inet_checksum(const std::uint8_t* p, int len) {
  std::uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += static_cast<std::uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// CPU time (ms) and resident set (kB) of a process; false when it is gone.
bool process_usage(int pid, double* cpu_ms, long* rss_kb) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  *cpu_ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // The scheduler's own count is in nanoseconds where the kernel keeps it (the tick count
  // above moves in steps of 10 ms).
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long run_ns = 0;
  if (sched >> run_ns) *cpu_ms = static_cast<double>(run_ns) / 1e6;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  *rss_kb = 0;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) *rss_kb = std::atol(line.c_str() + 6);
  return true;
}

struct config {
  std::string remote_host;
  int remote_port = 0;
  std::string local_host;
  std::string ca, cert, key, cipher, auth;
  int clients = 1;
  double rate = 0;
  int max_pending = 32;
  double pps = 5;
  double seconds = 10;
  int size = 56;                    // ICMP payload bytes
  std::uint32_t target = 0;         // 0: from the push reply
  double connect_timeout = 120;
  int watch_pid = 0;
  std::vector<std::string> extra;   // daemon options after "--"
};

enum phase_t { PH_IDLE, PH_HANDSHAKE, PH_PUSH, PH_RUNNING, PH_FAILED };

struct session {
  int index = 0;
  int fd = -1;
  phase_t phase = PH_IDLE;
  tls_peer_ptr peer;
  link_endpoints lsa;
  link_info link;
  double t_start = 0, t_active = 0, t_connected = 0;
  double next_service = 0, next_push_request = 0, next_packet = 0;
  double last_sent = 0;             // last data-channel packet, for the keepalive
  int ping_seconds = 0;             // pushed "ping N"; 0: none
  std::uint32_t local_ip = 0, target_ip = 0;
  std::uint16_t seq = 0;
  std::uint64_t sent = 0, received = 0;
  std::uint64_t received_at_phase = 0;
  std::string why;                  // reason of a failure
};

// Everything the sessions share: the engine settings, the frame and the work buffers
// (the loop is single-threaded, so each packet uses them and is done before the next).
struct shared_state {
  config cfg;
  option_set o;
  env_set* es = nullptr;
  tls_context ctx;
  tls_verify_settings verify;
  key_context_pair tls_auth_key;
  cipher_spec spec;
  protection_options data_opt;      // the flags every data-channel key starts from
  frame_layout frame;
  tls_settings settings;
  std::string local_options, remote_options;
  net_addr server;
  sockaddr_in server_sa{};
  buffer tls_out, packet, encrypt_work, decrypt_work, text;
  int epfd = -1;
  std::uint16_t ident_base = 0;
};

void fail(session* s, const std::string& why) {
  if (s->phase == PH_FAILED) return;
  s->phase = PH_FAILED;
  s->why = why;
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->peer.reset();
}

void send_link(session* s, const buffer& b) {
  if (buf_len(b) <= 0 || s->fd < 0) return;
  // A full socket buffer loses the datagram as a congested link would; the reliability
  // layer resends control packets and data packets are only counted.
  (void)send(s->fd, buf_bptr(b), static_cast<std::size_t>(buf_len(b)), MSG_DONTWAIT);
}

// Runs the control channel until it has nothing more to send.
void service(shared_state& g, session* s, double t) {
  if (!s->peer) return;
  int wakeup = 3600;
  for (int i = 0; i < 16; ++i) {
    buffer out = g.tls_out;
    if (!frame_buf_init(&out, g.frame, 0)) return;
    net_addr to;
    int w = 3600;
    const int r = tls_multi_process(s->peer.get(), &out, &to, &s->link, &w);
    wakeup = std::min(wakeup, w);
    if (r == TLSMP_KILL) {
      fail(s, "authentication failed");
      return;
    }
    if (buf_len(out) <= 0) break;
    send_link(s, out);
  }
  s->next_service = t + std::max(1, wakeup);
}

void send_text(shared_state& g, session* s, const char* text, double t) {
  if (!tls_send_text(s->peer.get(), reinterpret_cast<const std::uint8_t*>(text),
                     static_cast<int>(std::strlen(text)) + 1))
    return;
  service(g, s, t);
}

// "PUSH_REPLY,route 10.8.0.1,...,ifconfig L R,...": the local address, the target and
// the peer ID. Other texts end the session (AUTH_FAILED, RESTART, HALT) or are ignored.
void receive_text(shared_state& g, session* s, const std::string& text, double t) {
  if (text.rfind("AUTH_FAILED", 0) == 0 || text.rfind("RESTART", 0) == 0 || text.rfind("HALT", 0) == 0) {
    fail(s, "server said " + text.substr(0, 40));
    return;
  }
  if (text.rfind("PUSH_REPLY", 0) != 0 || s->phase != PH_PUSH) return;
  std::uint32_t local = 0, remote = 0, gateway = 0, route = 0;
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::istringstream words(item);
    std::string name, a, b;
    words >> name >> a >> b;
    if (name == "ifconfig") {
      local = parse_ipv4(a);
      remote = parse_ipv4(b);
    } else if (name == "route-gateway") {
      gateway = parse_ipv4(a);
    } else if (name == "route" && !route && (b.empty() || b == "255.255.255.255")) {
      route = parse_ipv4(a);
    } else if (name == "ping") {
      s->ping_seconds = std::atoi(a.c_str());
    } else if (name == "peer-id") {
      s->peer->peer_id = static_cast<std::uint32_t>(std::strtoul(a.c_str(), nullptr, 10)) & 0xFFFFFF;
      s->peer->use_peer_id = true;
    }
  }
  if (text.find("push-continuation 2") != std::string::npos && !local) return;   // more to come
  if (!local) {
    fail(s, "push reply without ifconfig");
    return;
  }
  s->local_ip = local;
  // A subnet topology pushes a mask as the second ifconfig word; its gateway is the server.
  const bool mask = (remote & 0xFF000000u) == 0xFF000000u;
  s->target_ip = g.cfg.target ? g.cfg.target : gateway ? gateway : route ? route : mask ? 0 : remote;
  if (!s->target_ip) {
    fail(s, "no address to send to (give --target)");
    return;
  }
  s->phase = PH_RUNNING;
  s->next_packet = t;
}

void read_texts(shared_state& g, session* s, double t) {
  while (s->peer && tls_scan_slot(s->peer.get(), 0).state >= S_ACTIVE &&
         buf_len(tls_scan_slot(s->peer.get(), 0).plaintext_read_buf) > 0) {
    buffer in = g.text;
    if (!buf_init(&in, 0)) return;
    if (!tls_receive_text(s->peer.get(), &in)) return;
    std::string text;
    for (int i = 0; i < buf_len(in) && buf_bptr(in)[i]; ++i) text += static_cast<char>(buf_bptr(in)[i]);
    receive_text(g, s, text, t);
  }
}

// Moves a session on after the control channel ran: first key active sends
// PUSH_REQUEST (again every 5 s until answered).
void advance(shared_state& g, session* s, double t) {
  if (!s->peer) return;
  read_texts(g, s, t);
  if (s->phase == PH_HANDSHAKE && tls_any_key_active(s->peer.get())) {
    s->t_active = t;
    s->phase = PH_PUSH;
    s->next_push_request = t;
  }
  if (s->phase == PH_PUSH && t >= s->next_push_request) {
    s->next_push_request = t + 5;
    send_text(g, s, "PUSH_REQUEST", t);
  }
}

// Protects one payload already in b and sends it.
bool send_data(shared_state& g, session* s, buffer* b, double t) {
  protection_options opt = g.data_opt;
  tls_pick_send_key(s->peer.get(), b, &opt);
  if (buf_len(*b) > 0) channel_encrypt(b, g.encrypt_work, opt, g.frame, now);
  data_packet_tag(s->peer.get(), b);
  if (buf_len(*b) <= 0) return false;
  send_link(s, *b);
  s->last_sent = t;
  return true;
}

// The keepalive message, when nothing else went out for the pushed ping interval.
void send_keepalive(shared_state& g, session* s, double t) {
  if (!s->ping_seconds || t - s->last_sent < s->ping_seconds) return;
  buffer b = g.packet;
  if (!frame_buf_init(&b, g.frame, 0) || !buf_write(&b, ping_string, sizeof ping_string)) return;
  (void)send_data(g, s, &b, t);
}

void send_echo(shared_state& g, session* s, double t) {
  buffer b = g.packet;
  if (!frame_buf_init(&b, g.frame, 0)) return;
  const int len = 20 + 8 + g.cfg.size;
  std::uint8_t* p = buf_write_alloc(&b, len);
  if (!p) return;
  std::memset(p, 0, static_cast<std::size_t>(len));
  const std::uint16_t id = static_cast<std::uint16_t>(g.ident_base + s->index);
  const std::uint16_t seq = ++s->seq;
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[4] = static_cast<std::uint8_t>(seq >> 8);
  p[5] = static_cast<std::uint8_t>(seq);
  p[8] = 64;
  p[9] = 1;   // ICMP
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(s->local_ip >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(s->target_ip >> (24 - 8 * i));
  }
  const std::uint16_t ipsum = inet_checksum(p, 20);
  p[10] = static_cast<std::uint8_t>(ipsum >> 8);
  p[11] = static_cast<std::uint8_t>(ipsum);
  std::uint8_t* icmp = p + 20;
  icmp[0] = 8;   // echo request
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[6] = static_cast<std::uint8_t>(seq >> 8);
  icmp[7] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < g.cfg.size; ++i) icmp[8 + i] = static_cast<std::uint8_t>(i);
  const std::uint16_t sum = inet_checksum(icmp, 8 + g.cfg.size);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);

  if (send_data(g, s, &b, t)) ++s->sent;
}

// An echo reply to this session's address and identifier.
bool is_our_reply(const shared_state& g, const session& s, const buffer& b) {
  const int len = buf_len(b);
  const std::uint8_t* p = buf_bptr(b);
  if (len < 20 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  const int ihl = (p[0] & 0x0F) * 4;
  if (ihl < 20 || len < ihl + 8) return false;
  const std::uint32_t dst = static_cast<std::uint32_t>(p[16] << 24 | p[17] << 16 | p[18] << 8 | p[19]);
  const std::uint16_t id = static_cast<std::uint16_t>(p[ihl + 4] << 8 | p[ihl + 5]);
  return dst == s.local_ip && p[ihl] == 0 && id == static_cast<std::uint16_t>(g.ident_base + s.index);
}

void handle_datagram(shared_state& g, session* s, buffer* b, double t) {
  protection_options opt = g.data_opt;
  if (tls_route_incoming(s->peer.get(), g.server, b, &opt)) return;   // control: serviced after the batch
  if (buf_len(*b) <= 0) return;
  if (!channel_decrypt(b, g.decrypt_work, opt, g.frame, now) || buf_len(*b) <= 0) return;
  if (forward_is_ping_packet(*b)) return;
  if (s->phase == PH_RUNNING && is_our_reply(g, *s, *b)) {
    ++s->received;
    if (!s->t_connected) s->t_connected = t;
  }
}

void on_readable(shared_state& g, session* s, double t) {
  for (int i = 0; i < 64 && s->fd >= 0; ++i) {
    buffer b = g.packet;
    if (!frame_buf_init(&b, g.frame, 0)) return;
    const int room = buf_forward_capacity(b);
    const ssize_t n = recv(s->fd, buf_bptr(b), static_cast<std::size_t>(room), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ECONNREFUSED) continue;   // an ICMP error from before the server listened
      fail(s, std::string("recv: ") + std::strerror(errno));
      return;
    }
    b.len = static_cast<int>(n);
    handle_datagram(g, s, &b, t);
  }
  if (s->phase == PH_FAILED) return;
  service(g, s, t);
  advance(g, s, t);
}

bool start_session(shared_state& g, session* s, double t) {
  s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) {
    fail(s, std::string("socket: ") + std::strerror(errno));
    return false;
  }
  if (!g.cfg.local_host.empty()) {
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = htonl(parse_ipv4(g.cfg.local_host));
    if (bind(s->fd, reinterpret_cast<sockaddr*>(&la), sizeof la) < 0) {
      fail(s, std::string("bind: ") + std::strerror(errno));
      return false;
    }
  }
  if (connect(s->fd, reinterpret_cast<const sockaddr*>(&g.server_sa), sizeof g.server_sa) < 0) {
    fail(s, std::string("connect: ") + std::strerror(errno));
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = s;
  if (epoll_ctl(g.epfd, EPOLL_CTL_ADD, s->fd, &ev) < 0) {
    fail(s, std::string("epoll_ctl: ") + std::strerror(errno));
    return false;
  }
  s->peer.reset(tls_peer_new(g.settings));
  tls_peer_set_option_strings(s->peer.get(), g.local_options.c_str(), g.remote_options.c_str());
  tls_peer_finalize(s->peer.get(), g.frame);
  s->lsa.peer = g.server;
  s->lsa.remote = g.server;
  s->link.lsa = &s->lsa;
  s->link.proto = PROTO_UDPv4;
  s->phase = PH_HANDSHAKE;
  s->t_start = t;
  service(g, s, t);
  return true;
}

config parse_args(int argc, char** argv) {
  config c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--help") {
      usage(nullptr);
    } else if (a == "--") {
      for (++i; i < argc; ++i) c.extra.emplace_back(argv[i]);
    } else if (a == "--remote") {
      c.remote_host = next();
      c.remote_port = std::atoi(next().c_str());
    } else if (a == "--local") {
      c.local_host = next();
    } else if (a == "--ca") {
      c.ca = next();
    } else if (a == "--cert") {
      c.cert = next();
    } else if (a == "--key") {
      c.key = next();
    } else if (a == "--cipher") {
      c.cipher = next();
    } else if (a == "--auth") {
      c.auth = next();
    } else if (a == "--clients") {
      c.clients = std::atoi(next().c_str());
    } else if (a == "--rate") {
      c.rate = std::atof(next().c_str());
    } else if (a == "--max-pending") {
      c.max_pending = std::atoi(next().c_str());
    } else if (a == "--pps" || a == "--packets-per-second") {
      c.pps = std::atof(next().c_str());
    } else if (a == "--seconds") {
      c.seconds = std::atof(next().c_str());
    } else if (a == "--size") {
      c.size = std::atoi(next().c_str());
    } else if (a == "--target") {
      c.target = parse_ipv4(next());
      if (!c.target) usage("--target needs an IPv4 address");
    } else if (a == "--connect-timeout") {
      c.connect_timeout = std::atof(next().c_str());
    } else if (a == "--watch-pid") {
      c.watch_pid = std::atoi(next().c_str());
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (c.remote_host.empty() || c.remote_port <= 0 || c.remote_port > 65535) usage("--remote ADDR PORT is required");
  if (!parse_ipv4(c.remote_host)) usage("--remote needs an IPv4 address");
  if (c.ca.empty() || c.cert.empty() || c.key.empty()) usage("--ca, --cert and --key are required");
  if (c.clients < 1 || c.clients > 60000) usage("--clients must be 1..60000");
  if (c.max_pending < 0) usage("--max-pending must not be negative");
  if (c.max_pending == 0) c.max_pending = c.clients;   // all at once
  if (c.pps <= 0 || c.seconds < 0 || c.size < 8 || c.size > 1400 || c.rate < 0) usage("bad number");
  return c;
}

// The engine settings of a client daemon with the same options, made once.
void setup_engine(shared_state& g) {
  const config& c = g.cfg;
  std::vector<std::string> args = {"kelmar-load", "--client", "--dev", "tun", "--proto", "udp", "--nobind",
                                   "--remote", c.remote_host, std::to_string(c.remote_port),
                                   "--ca", c.ca, "--cert", c.cert, "--key", c.key, "--verb", "1"};
  if (!c.cipher.empty()) args.insert(args.end(), {"--cipher", c.cipher});
  if (!c.auth.empty()) args.insert(args.end(), {"--auth", c.auth});
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  g.es = env_set_new();
  option_set_init(&g.o, true);
  options_program_settings_reset();
  load_command_line(&g.o, static_cast<int>(args.size()), argv.data(), M_USAGE, OPTCLASS_CMDLINE_MASK, nullptr,
                    g.es);
  options_apply_verbosity(g.o);
  finalize_options(&g.o);
  const option_set& o = g.o;

  if (!tls_context_setup(&g.ctx, o)) {
    std::fprintf(stderr, "kelmar-load: the TLS context could not be set up (see above)\n");
    std::exit(1);
  }
  g.spec = cipher_spec_init(o.ciphername, o.ciphername_defined, o.authname, o.authname_defined, o.keysize, true,
                            true);
  g.data_opt.flags = o.use_iv ? PROT_USE_IV : 0u;
  const bool long_form = g.spec.cipher && cipher_kt_mode_ofb_cfb(g.spec.cipher);
  crypto_frame_overhead(&g.frame, g.spec, true, o.use_iv, o.replay, long_form);
  tls_data_frame_overhead(&g.frame);
  const bool tun_mtu_defined = o.ce.tun_mtu_defined || !o.ce.link_mtu_defined;
  frame_complete(&g.frame, o.ce.link_mtu_defined, o.ce.link_mtu, tun_mtu_defined, o.ce.tun_mtu);

  tls_verify_settings_init(&g.verify, o, g.es);
  frame_layout auth_frame;
  if (o.tls_auth_file)
    tls_auth_key_load(g.spec, &g.tls_auth_key, o.tls_auth_file_inline ? o.tls_auth_file_inline : o.tls_auth_file,
                      o.key_direction, o.tls_auth_file_inline != nullptr);
  const bool tls_auth = key_context_pair_defined(g.tls_auth_key);
  if (tls_auth) crypto_frame_overhead(&auth_frame, g.spec, false, false, true, true);
  tls_settings_init(&g.settings, o, &g.ctx, g.spec, tls_auth ? &g.tls_auth_key : nullptr, &g.verify, nullptr,
                    PROTO_UDPv4, auth_frame);
  g.settings.es = g.es;

  g.local_options = instance_options_string(o, g.frame, nullptr, false);
  g.remote_options = instance_options_string(o, g.frame, nullptr, true);

  g.tls_out = alloc_frame_buffer(g.frame, true, 0);
  g.packet = alloc_frame_buffer(g.frame, true, 0);
  g.encrypt_work = alloc_frame_buffer(g.frame, true, 0);
  g.decrypt_work = alloc_frame_buffer(g.frame, true, 0);
  g.text = alloc_buf(TLS_CHANNEL_BUF_SIZE + 1);

  const std::uint32_t ip = parse_ipv4(c.remote_host);
  g.server = addr_from_ipv4(ip, c.remote_port);
  g.server_sa.sin_family = AF_INET;
  g.server_sa.sin_port = htons(static_cast<std::uint16_t>(c.remote_port));
  g.server_sa.sin_addr.s_addr = htonl(ip);
}

// What setup_engine made, released before the exit so that leak checkers see a clean end.
void teardown_engine(shared_state& g) {
  for (buffer* b : {&g.tls_out, &g.packet, &g.encrypt_work, &g.decrypt_work, &g.text}) free_buf(b);
  key_context_pair_free(&g.tls_auth_key);
  tls_context_free(&g.ctx);
  option_set_uninit(&g.o);
  env_set_free(g.es);
  g.es = nullptr;
}

void raise_fd_limit(int want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t need = static_cast<rlim_t>(want) + 64;
  if (rl.rlim_cur >= need) return;
  rl.rlim_cur = std::min(need, rl.rlim_max);
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

// ---- the run ---------------------------------------------------------------------------
// The sessions and the clock marks of one run: the connect phase, then the traffic phase.

struct run_state {
  std::vector<std::unique_ptr<session>> sessions;
  double t0 = 0, connect_end = 0, traffic_end = 0, next_scan = 0;
  int started = 0;
  double watch_cpu_start = 0, watch_cpu0 = 0;
  long watch_rss_start = 0, watch_rss0 = 0;
  std::uint64_t sent0 = 0, received0 = 0;
};

// New sessions at the configured rate, with at most max_pending handshakes in flight.
void start_sessions(shared_state& g, run_state& r, double t) {
  const config& c = g.cfg;
  int pending = 0;
  for (int i = 0; i < r.started; ++i)
    if (r.sessions[i]->phase == PH_HANDSHAKE || r.sessions[i]->phase == PH_PUSH) ++pending;
  while (r.started < c.clients && pending < c.max_pending &&
         (c.rate <= 0 || t >= r.t0 + static_cast<double>(r.started) / c.rate)) {
    if (start_session(g, r.sessions[r.started].get(), t)) ++pending;
    ++r.started;
  }
}

// One session's timers and traffic.
void scan_session(shared_state& g, const run_state& r, session* s, double t) {
  const config& c = g.cfg;
  if (s->phase == PH_FAILED || s->phase == PH_IDLE) return;
  if (t >= s->next_service) {
    service(g, s, t);
    advance(g, s, t);
  } else if (s->phase == PH_PUSH) {
    advance(g, s, t);
  }
  if (s->phase == PH_HANDSHAKE && t - s->t_start > g.o.handshake_window + 5) fail(s, "handshake timed out");
  if (s->phase == PH_PUSH && t - s->t_active > 60) fail(s, "no push reply");
  if (s->phase == PH_RUNNING && !r.connect_end) {
    // Connect phase: one echo request a second until the first answer, so that
    // traffic does not slow the handshakes still under way.
    if (!s->received && t >= s->next_packet) {
      send_echo(g, s, t);
      s->next_packet = t + 1;
    }
  } else if (s->phase == PH_RUNNING && t >= s->next_packet) {
    // Sends at most a few packets at once if the loop fell behind.
    for (int k = 0; k < 4 && t >= s->next_packet; ++k) {
      send_echo(g, s, t);
      s->next_packet += 1.0 / c.pps;
    }
    if (t >= s->next_packet) s->next_packet = t + 1.0 / c.pps;
  }
  if (s->phase == PH_RUNNING) send_keepalive(g, s, t);
}

// The connect phase's figures: handshake times, the watched process and this tool's CPU,
// and the first sessions that did not connect.
void report_connect_phase(const shared_state& g, const run_state& r, int connected, double t) {
  const config& c = g.cfg;
  double first = 0, last = 0, sum = 0, worst = 0;
  int active = 0;
  std::vector<double> times;
  for (const auto& s : r.sessions) {
    if (!s->t_active) continue;
    const double hs = s->t_active - s->t_start;
    if (!active || s->t_start < first) first = s->t_start;
    last = std::max(last, s->t_active);
    sum += hs;
    worst = std::max(worst, hs);
    times.push_back(hs);
    ++active;
  }
  const double span = last - first;
  std::sort(times.begin(), times.end());
  auto pct = [&](double q) { return times.empty() ? 0.0 : 1000 * times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  std::printf("connect: %d/%d connected in %.2f s; handshakes %d, mean %.1f ms, median %.1f ms, p90 %.1f ms, "
              "max %.1f ms, %.1f/s\n",
              connected, c.clients, t - r.t0, active, active ? 1000 * sum / active : 0.0, pct(0.5), pct(0.9),
              1000 * worst, span > 0 ? active / span : 0.0);
  if (c.watch_pid) {
    double cpu = 0;
    long rss = 0;
    if (process_usage(c.watch_pid, &cpu, &rss))
      std::printf("connect: watched pid %d cpu %.1f ms, %.2f ms per handshake, rss %ld kB\n", c.watch_pid,
                  cpu - r.watch_cpu_start, active ? (cpu - r.watch_cpu_start) / active : 0.0, rss);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double own = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
  std::printf("connect: load tool cpu %.0f ms, %.2f ms per handshake\n", own, active ? own / active : 0.0);
  int shown = 0;
  for (const auto& s : r.sessions)
    if (s->phase == PH_FAILED && shown++ < 5) std::printf("connect: session %d failed: %s\n", s->index, s->why.c_str());
  for (const auto& s : r.sessions)
    if (s->phase != PH_FAILED && !(s->phase == PH_RUNNING && s->received > 0) && shown++ < 5)
      std::printf("connect: session %d not connected (phase %d)\n", s->index, static_cast<int>(s->phase));
  std::fflush(stdout);
}

// Ends the connect phase once every session has connected or failed (or the time is up):
// reports it and starts the traffic, spread over one packet interval.
void check_connect_phase(shared_state& g, run_state& r, double t) {
  const config& c = g.cfg;
  int done = 0, connected = 0;
  for (const auto& s : r.sessions) {
    if (s->phase == PH_FAILED) ++done;
    if (s->phase == PH_RUNNING && s->received > 0) {
      ++done;
      ++connected;
    }
  }
  if (done != c.clients && t - r.t0 <= c.connect_timeout) return;
  r.connect_end = t;
  report_connect_phase(g, r, connected, t);
  r.traffic_end = t + c.seconds;
  for (const auto& s : r.sessions) {
    r.sent0 += s->sent;
    r.received0 += s->received;
    s->received_at_phase = s->received;
    s->next_packet = t + (s->index % 97) / 97.0 / c.pps;
  }
  if (c.watch_pid) (void)process_usage(c.watch_pid, &r.watch_cpu0, &r.watch_rss0);
}

// The traffic phase's figures and the summary; 0 when every session connected and passed
// traffic.
int report_traffic_phase(const shared_state& g, const run_state& r) {
  const config& c = g.cfg;
  const double t_end = mono();
  std::uint64_t sent = 0, received = 0;
  int connected = 0, passing = 0;
  for (const auto& s : r.sessions) {
    sent += s->sent;
    received += s->received;
    if (s->phase == PH_RUNNING && s->t_connected) ++connected;
    if (s->phase == PH_RUNNING && s->received > s->received_at_phase) ++passing;
  }
  std::printf("traffic: %.2f s, %d/%d sessions passed traffic, sent %llu, received %llu\n", t_end - r.connect_end,
              passing, c.clients, static_cast<unsigned long long>(sent - r.sent0),
              static_cast<unsigned long long>(received - r.received0));
  if (c.watch_pid) {
    double cpu1 = 0;
    long rss1 = 0;
    if (process_usage(c.watch_pid, &cpu1, &rss1))
      std::printf("traffic: watched pid %d cpu %.1f ms, rss %ld kB at start, %ld kB at end\n", c.watch_pid,
                  cpu1 - r.watch_cpu0, r.watch_rss0, rss1);
    else
      std::printf("traffic: watched pid %d is gone\n", c.watch_pid);
  }
  double first = 0, last = 0, sum = 0;
  int active = 0;
  for (const auto& s : r.sessions) {
    if (!s->t_active) continue;
    if (!active || s->t_start < first) first = s->t_start;
    last = std::max(last, s->t_active);
    sum += s->t_active - s->t_start;
    ++active;
  }
  std::printf("summary: connected %d/%d, handshake mean %.1f ms, %.1f handshakes/s, packets sent %llu received %llu\n",
              connected, c.clients, active ? 1000 * sum / active : 0.0, last > first ? active / (last - first) : 0.0,
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received));
  std::fflush(stdout);
  return connected == c.clients && passing == c.clients ? 0 : 1;
}

// The loop: start sessions, run their timers every 10 ms, wait for answers. False when
// the wait itself failed.
bool run_loop(shared_state& g, run_state& r) {
  std::vector<epoll_event> events(256);
  for (;;) {
    double t = mono();
    update_time();
    if (!r.connect_end) start_sessions(g, r, t);
    if (t >= r.next_scan) {
      r.next_scan = t + 0.01;
      for (int i = 0; i < r.started; ++i) scan_session(g, r, r.sessions[i].get(), t);
      if (!r.connect_end)
        check_connect_phase(g, r, t);
      else if (t >= r.traffic_end)
        return true;
    }
    const double wait = r.next_scan - mono();
    const int ms = wait > 0 ? static_cast<int>(wait * 1000) + 1 : 0;
    const int n = epoll_wait(g.epfd, events.data(), static_cast<int>(events.size()), ms);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      return false;
    }
    t = mono();
    update_time();
    for (int i = 0; i < n; ++i) on_readable(g, static_cast<session*>(events[i].data.ptr), t);
  }
}

int main(int argc, char** argv) {
  shared_state g;
  g.cfg = parse_args(argc, argv);
  const config& c = g.cfg;
  raise_fd_limit(c.clients);

  host::Host& h = host::get();
  std::int64_t sec = 0;
  std::int32_t usec = 0;
  h.sys->now(&sec, &usec);
  error_reset();
  notify_init();
  if (h.net) (void)h.net->startup();
  update_time();
  crypto_lib_init();
  tls_library_init();
  prng_setup(nullptr, 0);
  setup_engine(g);
  g.ident_base = static_cast<std::uint16_t>((sec ^ usec ^ getpid()) & 0xFFFF);

  g.epfd = epoll_create1(EPOLL_CLOEXEC);
  if (g.epfd < 0) {
    std::perror("epoll_create1");
    return 1;
  }
  run_state r;
  for (int i = 0; i < c.clients; ++i) {
    r.sessions.push_back(std::make_unique<session>());
    r.sessions.back()->index = i;
  }
  if (c.watch_pid && !process_usage(c.watch_pid, &r.watch_cpu_start, &r.watch_rss_start)) {
    std::fprintf(stderr, "kelmar-load: no process %d to watch\n", c.watch_pid);
    return 2;
  }
  r.t0 = mono();
  r.next_scan = r.t0;
  if (!run_loop(g, r)) return 1;
  const int status = report_traffic_phase(g, r);
  r.sessions.clear();
  teardown_engine(g);
  return status;
}
