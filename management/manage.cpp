// The management console: record, histories, socket I/O, waits that keep serving the
// console, notifications and queries. The command table lives in manage_cmd.cpp.
#include "management/manage.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/options.h"
#include "core/buffer.h"
#include "control/ssl_openssl.h"
#include "core/credentials.h"
#include "core/notify.h"
#include "core/win32.h"
#include "host/host.h"
#include "management/manage_internal.h"
#include "transport/socket.h"
#include "transport/socket_addr.h"

namespace kelmar {

namespace {

management* g_mgmt = nullptr;
wait_set* g_sleep_ws = nullptr;

host::Net& net() { return *host::get().net; }

// Indexed by state number, so the order must match the MGMT_STATE_ values: mgmt_set_state stores
// the number in an entry and mgmt_format_entry looks the name up here. The words also go to the
// client in >STATE: lines.
const char* state_names[] = {"INITIAL", "CONNECTING", "ASSIGN_IP", "ADD_ROUTES", "CONNECTED",
                             "RECONNECTING", "EXITING", "WAIT", "AUTH", "GET_CONFIG", "RESOLVE",
                             "TCP_CONNECT"};

// Log output arrives here, so a msg call made by the console's own code can re-enter
// mgmt_log_line.
void virtual_output(void*, msg_flags flags, const char* text) { mgmt_log_line(flags, text); }

// The credential store's way to the console.
bool cred_available() { return mgmt_queries_passwords(); }

// Turns the store's flag bits into query bits, blocks in mgmt_query_user_pass and copies the
// answer into fixed buffers, where snprintf cuts an overlong value and still terminates it. On
// false the credentials are left as they were.
bool cred_query(credentials* c, const char* prefix, unsigned flags, const char* challenge) {
  unsigned q = 0;
  if (flags & CRED_PASSWORD_ONLY) q |= MGMT_QUERY_PASSWORD_ONLY;
  if (flags & CRED_NEED_OK) q |= MGMT_QUERY_NEED_OK;
  if (flags & MGMT_QUERY_NEED_STR) q |= MGMT_QUERY_NEED_STR;
  if (flags & CRED_STATIC_ECHO) q |= MGMT_QUERY_STATIC_ECHO;
  // A confirmation or string request carries its prompt in the user name.
  const std::string prompt = c->username;
  std::string user, pass;
  if (!mgmt_query_user_pass(prefix, q, challenge, prompt.c_str(), &user, &pass)) return false;
  std::snprintf(c->username, sizeof c->username, "%s", user.c_str());
  std::snprintf(c->password, sizeof c->password, "%s", pass.c_str());
  // This temporary copy of the secret is wiped before the string releases its memory.
  OPENSSL_cleanse(pass.data(), pass.size());
  c->defined = true;
  return true;
}

void cred_auth_failure(const char* prefix, const char* text) { mgmt_auth_failure(prefix, text); }

// An unset address shows as nothing.
std::string ipv4_text_or_empty(std::uint32_t a) { return a ? ipv4_text(a) : std::string(); }

// Without a configured password there is no login step; otherwise notifications and queries hold
// back until password_ok is set.
bool auth_ok(const management* m) { return m->password.empty() || m->password_ok; }

// Ties a socket to the shared event, which is created on first use and then kept for later
// sockets. Both failures are fatal, because without the event a wait would not notice the socket.
void select_events(management* m, int sd, std::uint32_t mask) {
  if (!m->ev.valid()) {
    m->ev = host::get().sync->event_create(false);
    if (!m->ev.valid()) msg(M_FATAL_ERRNO, "Error: init_net_event_win32: CreateEvent (read) failed");
  }
  if (!net().event_select(sd, m->ev, mask))
    msg(M_FATAL_ERRNO, "Error: init_net_event_win32: WSAEventSelect call failed");
}

// ---- output ----------------------------------------------------------------------------------

void close_connection(management* m, bool from_fatal);

// Sends queued output until done or the socket would block.
void send_pending(management* m) {
  // A broken connection is skipped here, not closed: this also runs from inside logging and
  // queueing, whose callers may still be using the connection.
  if (m->sd < 0 || m->broken) return;
  while (!m->out.empty()) {
    std::string block;
    // Joins short lines and splits long ones into blocks of at most 1024 bytes. With 1000 and 100
    // bytes queued, the first send carries 1000 + 24 and 76 stay at the front.
    while (!m->out.empty() && block.size() < 1024) {
      std::string& s = m->out.front();
      const std::size_t take = std::min<std::size_t>(1024 - block.size(), s.size());
      block.append(s, 0, take);
      if (take == s.size()) {
        m->out.pop_front();
      } else {
        s.erase(0, take);
      }
    }
    const int n = net().send(m->sd, block.data(), static_cast<int>(block.size()));
    // The unsent tail returns to the front so the byte order holds, and out_bytes falls only by
    // what went out. If 300 of 1024 bytes are taken, 724 stay queued and counted; a failed send
    // counts as 0.
    if (n < 0 || static_cast<std::size_t>(n) < block.size()) {
      const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
      m->out.push_front(block.substr(sent));
      m->out_bytes -= sent;
      if (n < 0 && host::last_error() != host::WSAEWOULDBLOCK) {
        // Marked first: the log line below comes back here through the log.
        m->broken = true;
        arena a = arena_new();
        msg(3, "MANAGEMENT: TCP %s error: %s", "send", strerror_win32(host::last_error(), &a));
        arena_free(&a);
        return;
      }
      // Stays set until mgmt_io sees FD_WRITE; meanwhile mgmt_event_set waits for that event
      // instead of waking the loop at once.
      m->write_blocked = true;
      return;
    }
    m->out_bytes -= block.size();
  }
  m->out_bytes = 0;
  // Back from output pending (3) to connected with nothing queued (2); mgmt_queue_raw makes the
  // opposite step.
  if (m->conn_state == 3) m->conn_state = 2;
}

}  // namespace

void mgmt_queue_line(management* m, const char* line) {
  if (m->sd < 0 && !m->detached_engine) return;
  const std::size_t n = std::strlen(line);
  std::string text;
  text.reserve(n + 2);
  text.append(line, n).append("\r\n");
  mgmt_queue_raw(m, std::move(text));
}

void mgmt_queue_raw(management* m, std::string text) {
  if (m->sd < 0 && !m->detached_engine) return;
  if (m->out_bytes + text.size() > m->out_limit) {
    ++m->out_dropped;
    return;
  }
  m->out_bytes += text.size();
  m->out.push_back(std::move(text));
  if (m->conn_state == 2) m->conn_state = 3;
  if (!m->loop_integrated) send_pending(m);
}

// ---- histories -------------------------------------------------------------------------------

void mgmt_history_init(mgmt_history* h, int capacity) {
  // At least one slot, since the ring arithmetic takes remainders by the ring's size.
  h->ring.assign(static_cast<std::size_t>(capacity < 1 ? 1 : capacity), mgmt_entry{});
  h->base = 0;
  h->size = 0;
}

// base marks the oldest entry. Until the ring is full, a new entry goes behind the last; after
// that it overwrites the oldest and base moves on. With capacity 3 and base 0, the fourth entry
// lands in slot 0 and base becomes 1.
void mgmt_history_add(mgmt_history* h, mgmt_entry e) {
  const int cap = static_cast<int>(h->ring.size());
  if (h->size < cap) {
    h->ring[static_cast<std::size_t>((h->base + h->size) % cap)] = std::move(e);
    ++h->size;
  } else {
    h->ring[static_cast<std::size_t>(h->base)] = std::move(e);
    h->base = (h->base + 1) % cap;
  }
}

// Counts back from the newest, which is i = 0; an index out of range gives null. In a full ring of
// 3 with base 1, i = 0 gives (1 + 3 - 1 - 0) % 3 = slot 0, the one written last. The pointer
// refers into the ring, so a later add can overwrite what it shows and a resize invalidates it.
const mgmt_entry* mgmt_history_get(const mgmt_history& h, int i) {
  if (i < 0 || i >= h.size) return nullptr;
  const int cap = static_cast<int>(h.ring.size());
  return &h.ring[static_cast<std::size_t>((h.base + h.size - 1 - i) % cap)];
}

void mgmt_history_resize(mgmt_history* h, int capacity) {
  if (capacity < 1) capacity = 1;
  if (static_cast<int>(h->ring.size()) == capacity) return;
  mgmt_history n;
  mgmt_history_init(&n, capacity);
  // Copies oldest first so the order survives, and keeps the newest when shrinking: 5 entries into
  // 3 slots copies i = 2, 1, 0 and drops the two oldest.
  for (int i = std::min(h->size, capacity) - 1; i >= 0; --i) mgmt_history_add(&n, *mgmt_history_get(*h, i));
  *h = std::move(n);
}

// The field order is fixed here, whatever bits are given. A state entry with time 1000, state 4,
// text SUCCESS and no addresses becomes >STATE:1000,CONNECTED,SUCCESS,, because an unset address
// still leaves its comma.
std::string mgmt_format_entry(const mgmt_entry& e, unsigned parts) {
  std::string s;
  char t[32];
  if (parts & LOG_PRINT_FATAL_PREFIX) s += ">FATAL:";
  if (parts & LOG_PRINT_LOG_PREFIX) s += ">LOG:";
  if (parts & LOG_PRINT_ECHO_PREFIX) s += ">ECHO:";
  if (parts & LOG_PRINT_STATE_PREFIX) s += ">STATE:";
  if (parts & LOG_PRINT_INT_DATE) {
    std::snprintf(t, sizeof t, "%u,", e.time);
    s += t;
  }
  if (parts & LOG_PRINT_MSG_FLAGS) {
    arena a = arena_new();
    s += msg_flags_string(e.flags, &a);
    s += ",";
    arena_free(&a);
  }
  // In a state entry flags holds the state number, not message flags; a number beyond the table
  // prints as a question mark.
  if (parts & LOG_PRINT_STATE) {
    s += e.flags < std::size(state_names) ? state_names[e.flags] : "?";
    s += ",";
  }
  s += e.text;
  if (parts & LOG_PRINT_LOCAL_IP) s += "," + ipv4_text_or_empty(e.local);
  if (parts & LOG_PRINT_REMOTE_IP) s += "," + ipv4_text_or_empty(e.remote);
  if (parts & LOG_PRINT_CRLF) s += "\r\n";
  return s;
}

// ---- the record ------------------------------------------------------------------------------

management* mgmt_peek() { return g_mgmt; }

management* mgmt_get() {
  if (!g_mgmt) {
    g_mgmt = new management();
    mgmt_history_init(&g_mgmt->log, 100);
    mgmt_history_init(&g_mgmt->echo, 100);
    mgmt_history_init(&g_mgmt->state, 100);
    set_virtual_output(virtual_output, nullptr);
    credentials_mgmt_hooks ch;
    ch.available = cred_available;
    ch.query = cred_query;
    ch.auth_failure = cred_auth_failure;
    credentials_set_mgmt_hooks(ch);
    tls_set_external_sign(mgmt_rsa_sign);
    tls_set_auth_failure_hook(cred_auth_failure);
  }
  return g_mgmt;
}

void mgmt_free() {
  if (!g_mgmt) return;
  mgmt_close();
  set_virtual_output(nullptr, nullptr);
  credentials_set_mgmt_hooks(credentials_mgmt_hooks{});
  tls_set_external_sign(nullptr);
  tls_set_auth_failure_hook(nullptr);
  if (g_mgmt->ev.valid()) (void)host::get().sync->close(g_mgmt->ev);
  delete g_mgmt;
  g_mgmt = nullptr;
}

// The remembered "Auth" and "Private Key" credentials (and token logins) go.
void mgmt_forget_passwords() {
  purge_auth(false);
}

bool mgmt_connected() { return g_mgmt && g_mgmt->sd >= 0; }

// ---- options --------------------------------------------------------------------------------

namespace {

enum class pw_read { ok, open_failed, read_failed };

// The first line of the password file, without its line end.
pw_read password_file_line(const char* path, std::string* pw, host::u32* err) {
  pw->clear();
  std::FILE* f = host::get().sys->fopen(path, "r");
  if (!f) {
    *err = host::last_error();
    return pw_read::open_failed;
  }
  char line[4096];
  pw_read r = pw_read::ok;
  if (std::fgets(line, sizeof line, f)) {
    *pw = line;
    while (!pw->empty() && (pw->back() == '\n' || pw->back() == '\r')) pw->pop_back();
  } else if (std::ferror(f)) {
    r = pw_read::read_failed;
  }
  OPENSSL_cleanse(line, sizeof line);
  std::fclose(f);
  return r;
}

std::string read_password_file(const char* path) {
  std::string pw;
  host::u32 err = 0;
  switch (password_file_line(path, &pw, &err)) {
    case pw_read::open_failed: {
      arena a = arena_new();
      msg(msg_fatal, "Error opening '%s' auth file: %s", "Management", strerror_win32(err, &a));
      break;
    }
    case pw_read::read_failed:
      msg(msg_fatal, "Error reading password from %s authfile: %s", "Management", path);
      break;
    case pw_read::ok:
      break;
  }
  return pw;
}

// True when the file opens and its first line is empty: such a password counts as none.
bool password_file_empty(const char* path) {
  std::string pw;
  host::u32 err = 0;
  return password_file_line(path, &pw, &err) == pw_read::ok && pw.empty();
}

}  // namespace

void mgmt_check_options(const option_set& o) {
  if (!o.management_addr) {
    if (o.management_flags || o.management_write_peer_info_file || o.management_log_history_cache != 250)
      msg(M_USAGE, "--management is not specified, however one or more options which modify the behavior of --management were specified");
    return;
  }
  if (o.management_client_user || o.management_client_group)
    msg(M_USAGE, "--management-client-(user|group) can only be used on unix domain sockets");
  if (o.management_flags & MF_CONNECT_AS_CLIENT) return;
  // An unreadable file is left to the open, which reports it; only a file that reads as
  // empty is judged here.
  const char* file = o.management_user_pass;
  const bool have_file = file && *file;
  const bool empty_file = have_file && password_file_empty(file);
  if (have_file && !empty_file) return;
  std::uint32_t a = 0;
  const bool tunnel = std::strcmp(o.management_addr, "tunnel") == 0;
  if (!tunnel) {
    bool ok = false;
    a = resolve_ipv4(RESOLVE_NAMES | RESOLVE_HOST_ORDER, o.management_addr, 0, &ok, nullptr);
    if (!ok) msg(M_USAGE, "--management: cannot resolve address %s", o.management_addr);
  }
  if (!tunnel && (a >> 24) == 127) return;
  if (empty_file)
    msg(M_USAGE,
        "--management on %s needs a password, but the password file %s is empty: an empty password "
        "counts as none, and without one the console may only listen on a loopback address "
        "(127.0.0.0/8), because anyone who reaches it controls the daemon",
        o.management_addr, file);
  msg(M_USAGE,
        "--management on %s needs a password file: without one the console may only listen on a "
        "loopback address (127.0.0.0/8), because anyone who reaches it controls the daemon",
        o.management_addr);
}

// The strings are taken over by pointer, so the option set's text must outlive the console, which
// reads the peer info path as late as during a connect.
mgmt_settings mgmt_settings_from(const option_set& o) {
  mgmt_settings s;
  s.addr = o.management_addr;
  s.port = o.management_port;
  s.pass_file = o.management_user_pass;
  s.log_cache = o.management_log_history_cache;
  s.echo_size = o.management_echo_buffer_size;
  s.state_size = o.management_state_buffer_size;
  s.peer_info_file = o.management_write_peer_info_file;
  s.remap_usr1 = o.remap_sigusr1;
  s.flags = o.management_flags;
  s.server_mode = o.mode == 1;
  return s;
}

// ---- opening and closing ----------------------------------------------------------------------

namespace {

// Shared start of accepted and dialled connections; m->sd and peer_text must already be set.
void start_connection(management* m, const char* what) {
  mgmt_connection_reset(m);
  m->conn_state = 3;
  m->write_blocked = false;
  select_events(m, m->sd, host::FD_READ | host::FD_WRITE | host::FD_CLOSE);
  msg(3, "MANAGEMENT: %s %s", what, m->peer_text.c_str());
  // Cleared after the log call above, which may have queued something, so that the welcome or the
  // password prompt heads the queue.
  m->out.clear();
  m->out_bytes = 0;
  if (m->password.empty()) {
    mgmt_send_welcome(m);
  } else {
    mgmt_queue_raw(m, "ENTER PASSWORD:");
  }
}

// State 1 means waiting for a client. It also runs when a client leaves, because do_accept has
// switched the listener's events off.
void start_listening(management* m) {
  m->conn_state = 1;
  select_events(m, m->listen_sd, host::FD_ACCEPT);
}

void do_accept(management* m) {
  const int sd = net().accept(m->listen_sd, nullptr);
  if (sd < 0) {
    arena a = arena_new();
    msg(msg_nonfatal | 1, "MANAGEMENT: accept() failed: %s", strerror_win32(host::last_error(), &a));
    arena_free(&a);
    return;
  }
  (void)net().event_select(m->listen_sd, m->ev, 0);
  (void)net().set_nonblocking(sd);
  // The listener's selection is already cleared, so another caller's arrival does not signal the
  // event that this client now takes over.
  m->sd = sd;
  // The log line names the console's own listening address.
  start_connection(m, "Client connected from");
}

// Dials out and waits in one-second slices, so that a signal can end the attempt. False means a
// signal arrived or the connect failed; the failure also raises a soft SIGNAL_TERM.
bool do_connect_out(management* m, const net_addr& remote) {
  signal_record* sr = process_signal_record();
  const int sd = net().socket(host::WIN_AF_INET, true);
  if (sd < 0) msg(M_FATAL_ERRNO, "MANAGEMENT: Cannot create TCP socket");
  (void)net().set_nonblocking(sd);
  bool ok = net().connect(sd, addr_to_win(remote));
  host::u32 err = ok ? 0 : host::last_error();
  if (!ok && err == host::WSAEWOULDBLOCK) {
    // Stands if all five polls bring no result, which makes a timeout of about five seconds.
    err = host::WSAETIMEDOUT;
    for (int i = 0; i < 5 && !sr->signal; ++i) {
      const int r = net().poll_one(sd, true, 1000);
      if (r > 0) {
        // Writable only means that the attempt is over; the socket's pending error tells whether
        // it succeeded.
        int soerr = 0;
        (void)net().getopt(sd, host::Net::Error, &soerr);
        if (soerr == 0) {
          ok = true;
        } else {
          err = static_cast<host::u32>(soerr);
        }
        break;
      }
      if (r < 0) {
        err = host::last_error();
        break;
      }
      if (int s = win32_signal_poll()) register_signal(sr, s, nullptr);
    }
  }
  arena a = arena_new();
  const char* rtext = addr_print(remote, ":", PS_SHOW_PORT, &a);
  // Tested before ok: a signal wins even over a connect that has just succeeded, and is not logged
  // as a failure.
  if (sr->signal) {
    (void)net().close(sd);
    arena_free(&a);
    return false;
  }
  if (!ok) {
    msg(1, "MANAGEMENT: connect to %s failed: %s", rtext, strerror_win32(err, &a));
    (void)net().close(sd);
    throw_signal_soft(SIGNAL_TERM, "management-connect-failed");
    arena_free(&a);
    return false;
  }
  m->sd = sd;
  m->peer_text = rtext;
  if (m->set.peer_info_file) {
    host::WinAddr local;
    bool written = false;
    if (net().getsockname(sd, &local)) {
      const net_addr la = addr_from_win(local);
      if (std::FILE* f = host::get().sys->fopen(m->set.peer_info_file, "w")) {
        written = std::fprintf(f, "%s\n%d\n", ipv4_print(addr_ipv4_host(la), 0, &a), addr_port(la)) > 0;
        // fclose flushes, so a write error may show only now. It stands first in the expression so
        // that the file is closed even when fprintf failed.
        written = std::fclose(f) == 0 && written;
      }
    }
    if (!written) {
      msg(3, "MANAGEMENT: failed to write peer info to file %s", m->set.peer_info_file);
      throw_signal_soft(SIGNAL_TERM, "management-connect-failed");
    }
  }
  arena_free(&a);
  start_connection(m, "Connected to management server at");
  return true;
}

void open_listener(management* m, const net_addr& addr) {
  const int sd = net().socket(host::WIN_AF_INET, true);
  if (sd < 0) msg(M_FATAL_ERRNO, "MANAGEMENT: Cannot create TCP socket");
  if (!net().bind(sd, addr_to_win(addr))) {
    const host::u32 err = host::last_error();
    arena ar = arena_new();
    link_bind_hint(err, addr, "the port of --management");
    msg(msg_fatal, "%s: Socket bind failed on local address %s: %s", "MANAGEMENT",
        addr_print(addr, ":", PS_SHOW_PORT, &ar), strerror_win32(err, &ar));
  }
  if (!net().listen(sd, 1)) msg(M_FATAL_ERRNO, "MANAGEMENT: listen() failed");
  (void)net().set_nonblocking(sd);
  m->listen_sd = sd;
  arena ar = arena_new();
  m->peer_text = addr_print(addr, ":", PS_SHOW_PORT, &ar);
  msg(3, "MANAGEMENT: TCP Socket listening on %s", m->peer_text.c_str());
  arena_free(&ar);
  start_listening(m);
}

// Tears the connection down first and then acts on the configured consequences. With from_fatal it
// stops after the teardown: mgmt_close and the fatal branch of mgmt_log_line must neither raise
// signals nor start listening again.
void close_connection(management* m, bool from_fatal) {
  if (m->sd < 0) return;
  (void)net().event_select(m->sd, m->ev, 0);
  (void)net().close(m->sd);
  m->sd = -1;
  m->conn_state = 0;
  m->line.clear();
  m->input.clear();
  m->out.clear();
  m->out_bytes = 0;
  m->in_extra_cmd = 0;
  m->in_extra.clear();
  m->broken = false;
  msg(3, "MANAGEMENT: Client disconnected");
  if (from_fatal) return;
  if (m->set.flags & MF_FORGET_DISCONNECT) mgmt_forget_passwords();
  if (m->set.flags & MF_SIGNAL) {
    msg(3, "MANAGEMENT: Triggering management signal");
    int sig = SIGNAL_USR1;
    if (m->set.remap_usr1) sig = m->set.remap_usr1;
    // A restart signal would end a running mgmt_hold wait, so USR1 and HUP are withheld during
    // one; another remapped signal still passes.
    if (!(m->hold_waiting && (sig == SIGNAL_USR1 || sig == SIGNAL_HUP)))
      throw_signal_soft(sig, "management-disconnect");
  }
  // A dialled console has no listener to return to, so losing its server asks the program to
  // terminate.
  if (m->set.flags & MF_CONNECT_AS_CLIENT) {
    msg(3, "MANAGEMENT: Triggering management exit");
    throw_signal_soft(SIGNAL_TERM, "management-exit");
  } else if (m->listen_sd >= 0) {
    start_listening(m);
  }
}

// Takes received bytes into lines while no back-off is running.
void take_input(management* m) {
  // Feeds mgmt_input until the buffer is empty. When a back-off begins, the remaining bytes stay
  // in input and a later mgmt_io resumes them.
  while (!m->input.empty() && m->sd >= 0) {
    if (mgmt_backing_off(m)) return;
    m->backoff_until = 0;
    std::size_t used = 0;
    mgmt_input(m, reinterpret_cast<const std::uint8_t*>(m->input.data()), m->input.size(), &used);
    m->input.erase(0, used);
    // Acted on only after mgmt_input has returned and its bytes are erased, because
    // close_connection clears the same buffer.
    if (m->halt || m->broken) {
      if (m->halt) send_pending(m);   // the last answers go out before the close
      close_connection(m, false);
      return;
    }
    // Prompts again once all received bytes are used up and the client is still not authenticated.
    if (!m->password.empty() && !m->password_ok && m->input.empty()) mgmt_queue_raw(m, "ENTER PASSWORD:");
    // If nothing was consumed, another round would see the same bytes and the loop would spin.
    if (used == 0) return;
  }
}

void do_read(management* m) {
  // Reads until the socket would block, so it can be called without a read event, as mgmt_io does
  // on each pass with a client.
  for (;;) {
    char b[256];
    const int n = net().recv(m->sd, b, sizeof b);
    if (n == 0) {
      close_connection(m, false);
      return;
    }
    if (n < 0) {
      if (host::last_error() == host::WSAEWOULDBLOCK) break;
      arena a = arena_new();
      msg(3, "MANAGEMENT: TCP %s error: %s", "recv", strerror_win32(host::last_error(), &a));
      arena_free(&a);
      close_connection(m, false);
      return;
    }
    // Bytes beyond a generous bound are dropped: a line is at most 1024 bytes anyway.
    if (m->input.size() < 65536) m->input.append(b, static_cast<std::size_t>(n));
  }
  take_input(m);
}

}  // namespace

// Adopts settings, password and history sizes on each call, even with a console already open, and
// opens a socket only if there is none. False means that no connection or listener was set up.
bool mgmt_open(const mgmt_settings& s) {
  management* m = mgmt_get();
  m->set = s;
  m->defined = true;
  m->tunnel_mode = s.addr && std::strcmp(s.addr, "tunnel") == 0;
  m->password = (s.pass_file && *s.pass_file) ? read_password_file(s.pass_file) : std::string();
  mgmt_history_resize(&m->log, s.log_cache);
  mgmt_history_resize(&m->echo, s.echo_size);
  mgmt_history_resize(&m->state, s.state_size);
  // In tunnel mode the address is not known yet; mgmt_tunnel_up brings it and opens the listener.
  if (m->tunnel_mode || m->listen_sd >= 0 || m->sd >= 0) return false;

  bool ok = false;
  const std::uint32_t a = resolve_ipv4(RESOLVE_NAMES | RESOLVE_HOST_ORDER | RESOLVE_FATAL, s.addr, 0, &ok, nullptr);
  const net_addr addr = addr_from_ipv4(a, s.port);
  if (s.flags & MF_CONNECT_AS_CLIENT) return do_connect_out(m, addr);

  open_listener(m, addr);
  return true;
}

void mgmt_tunnel_up(std::uint32_t local) {
  management* m = g_mgmt;
  // The socket tests make a repeated call do nothing, and a zero address counts as no address.
  if (!m || !m->tunnel_mode || !local || m->listen_sd >= 0 || m->sd >= 0) return;
  open_listener(m, addr_from_ipv4(local, m->set.port));
}

void mgmt_tunnel_down() {
  management* m = g_mgmt;
  if (m && m->tunnel_mode) mgmt_close();
}

void mgmt_close() {
  management* m = g_mgmt;
  if (!m) return;
  if (m->sd >= 0) {
    // One last try to deliver queued output; close_connection discards what remains.
    send_pending(m);
    close_connection(m, true);
  }
  if (m->listen_sd >= 0) {
    (void)net().event_select(m->listen_sd, m->ev, 0);
    (void)net().close(m->listen_sd);
    m->listen_sd = -1;
  }
  m->conn_state = 0;
}

void mgmt_set_hooks(const mgmt_hooks& h) {
  management* m = mgmt_get();
  m->hooks = h;
  m->have_hooks = true;
  // From now on output is only queued, and the main loop has to run mgmt_event_set and mgmt_io to
  // move it.
  m->loop_integrated = true;
}

void mgmt_clear_hooks() {
  management* m = g_mgmt;
  if (!m) return;
  m->hooks = mgmt_hooks{};
  m->have_hooks = false;
  m->loop_integrated = false;
  // A release does not outlast the loop: with MF_HOLD set, the next mgmt_hold waits anew.
  m->hold_released = false;
  // The main loop no longer moves output, so what it left behind is sent here.
  send_pending(m);
}

// ---- the loop's side -------------------------------------------------------------------------

void mgmt_event_set(wait_set* ws, void* arg, time_value* timeout) {
  management* m = g_mgmt;
  if (!m || !m->ev.valid() || (m->sd < 0 && m->listen_sd < 0)) return;
  unsigned rw = EVENT_READ;
  bool wake = false;
  if (m->sd >= 0 && !m->out.empty()) {
    rw |= EVENT_WRITE;
    if (!m->write_blocked) wake = true;   // writable: no event will come, so go now
  }
  if (m->sd >= 0 && !m->input.empty() && m->backoff_until) {
    // Input held by a back-off raises no new socket event, so the wait itself must end in time.
    // With 2.5 s left, a timeout of 10 s is cut to {2, 500000}; a shorter timeout is kept.
    const std::int64_t left = m->backoff_until - mgmt_clock_us();
    if (left <= 0) {
      wake = true;
    } else if (timeout && static_cast<std::int64_t>(timeout->sec) * 1000000 + timeout->usec > left) {
      *timeout = time_value{static_cast<std::int32_t>(left / 1000000), static_cast<std::int32_t>(left % 1000000)};
    }
  }
  if (m->broken) wake = true;
  // Setting the event by hand makes the coming wait return at once, so mgmt_io runs although the
  // network reported nothing.
  if (wake) (void)host::get().sync->set(m->ev);
  (void)wait_set_ctl(ws, handle_pair{m->ev, m->ev}, rw, arg);
}

void mgmt_io() {
  management* m = g_mgmt;
  if (!m) return;
  // Without a client only the listener matters. A connection accepted here is first read on a
  // later pass.
  if (m->sd < 0 && m->listen_sd >= 0) {
    std::uint32_t ev = 0;
    (void)net().enum_events(m->listen_sd, m->ev, &ev);
    if (ev & host::FD_ACCEPT) do_accept(m);
    return;
  }
  if (m->sd < 0) return;
  std::uint32_t ev = 0;
  (void)net().enum_events(m->sd, m->ev, &ev);
  if (ev & host::FD_WRITE) m->write_blocked = false;
  // A send inside a nested log call may have set this without closing anything; the close happens
  // here, where no such caller is active.
  if (m->broken) {
    close_connection(m, false);
    return;
  }
  do_read(m);
  if (m->sd >= 0 && m->input.size() && !mgmt_backing_off(m)) take_input(m);
  if (m->sd >= 0) {
    // Answers produced while reading leave on the same pass. broken is tested again because this
    // very send may fail.
    send_pending(m);
    if (m->broken) close_connection(m, false);
  }
}

// ---- waits -----------------------------------------------------------------------------------

namespace {

// Looks at the process-wide record and copies its signal to sr, unless sr already has one. The
// console is not polled while a signal is pending, so the first one is not replaced.
bool signal_pending(signal_record* sr) {
  signal_record* p = process_signal_record();
  if (!p->signal) {
    if (const int s = win32_signal_poll()) {
      if (!p->signal) register_signal(p, s, nullptr);
    }
  }
  if (sr && sr != p && !sr->signal && p->signal) register_signal(sr, p->signal, p->text);
  return p->signal || (sr && sr->signal);
}

// One wait of at most `ms` on the console and the console-signal source, then service.
void serve_once(management* m, std::uint32_t ms) {
  if (!g_sleep_ws) {
    int max = 4;
    g_sleep_ws = wait_set_create(&max, EVENT_METHOD_FAST);
  }
  wait_set_reset(g_sleep_ws);
  win32_signal_event_set(g_sleep_ws, event_shift_arg(ES_SHIFT));
  // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}. mgmt_event_set may
  // shorten this for a back-off.
  time_value tv{static_cast<std::int32_t>(ms / 1000), static_cast<std::int32_t>((ms % 1000) * 1000)};
  mgmt_event_set(g_sleep_ws, event_shift_arg(MANAGEMENT_SHIFT), &tv);
  wait_event_out out[4];
  (void)wait_set_wait(g_sleep_ws, &tv, out, 4);
  update_time();
  // Runs whichever source ended the wait, even a timeout, since the wait's results are not
  // examined.
  if (m->sd >= 0 || m->listen_sd >= 0) mgmt_io();
}

bool client_ready(const management* m) { return m->sd >= 0 && auth_ok(m); }

}  // namespace

void mgmt_sleep(int seconds, signal_record* sr) {
  management* m = g_mgmt;
  if (!m || m->tunnel_mode || (m->sd < 0 && m->listen_sd < 0)) {
    // With no console to serve, it sleeps in tenths of a second, so a signal ends the pause after
    // about 100 ms at most.
    for (int i = 0; i < seconds * 10 && !signal_pending(sr); ++i) host::get().sys->sleep_ms(100);
    return;
  }
  const bool saved = m->loop_integrated;
  // The main loop does not run during this wait, so queued output has to go out directly. The old
  // value is restored at the end, as in the other blocking calls.
  m->loop_integrated = false;
  send_pending(m);
  update_time();
  const std::int64_t end = mgmt_clock_us() + static_cast<std::int64_t>(seconds > 0 ? seconds : 0) * 1000000;
  // The test comes last so that the console gets one turn even when seconds is 0.
  do {
    if (signal_pending(sr)) break;
    const std::int64_t left = end - mgmt_clock_us();
    // Turns microseconds into milliseconds, in slices of at most a second: 2.5 s left gives about
    // 1000, 1000 and 500.
    serve_once(m, left <= 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(left / 1000, 1000)));
  } while (mgmt_clock_us() < end && !signal_pending(sr));
  m->loop_integrated = saved;
}

// Serves until a client is connected (and authenticated); false on a signal.
bool mgmt_wait_client(management* m, const char* why) {
  if (why) msg(3, "%s", why);
  const bool saved = m->loop_integrated;
  m->loop_integrated = false;
  send_pending(m);
  while (!client_ready(m)) {
    if (signal_pending(nullptr)) break;
    serve_once(m, 1000);
  }
  m->loop_integrated = saved;
  return client_ready(m);
}

// ---- notifications ---------------------------------------------------------------------------

void mgmt_log_line(msg_flags flags, const char* text) {
  management* m = g_mgmt;
  // Sending and closing below can log, and those lines would come back here without end. While one
  // line is being delivered, nested ones therefore reach neither the history nor the client.
  if (!m || m->delivering) return;
  m->delivering = true;
  const bool reply = (flags & MGMT_REPLY_FLAGS) == MGMT_REPLY_FLAGS;
  mgmt_entry e{static_cast<std::uint32_t>(now), flags, text ? text : "", 0, 0};
  // After a fatal message the main loop cannot be relied on to flush the queue, so output is sent
  // directly from here on.
  if (flags & msg_fatal) m->loop_integrated = false;
  // A message with all reply bits set answers a command: it goes to the client without a prefix
  // and stays out of the history.
  if (!reply) mgmt_history_add(&m->log, e);
  if (m->sd >= 0 && auth_ok(m)) {
    if (reply) {
      mgmt_queue_line(m, e.text.c_str());
    } else {
      if (m->rt_log)
        mgmt_queue_raw(m, mgmt_format_entry(e, LOG_PRINT_LOG_PREFIX | LOG_PRINT_INT_DATE | LOG_PRINT_MSG_FLAGS | LOG_PRINT_CRLF));
      // The message is sent before the sockets close, since closing drops the queue. The listener
      // goes too, so no new client is accepted while the program ends.
      if (flags & msg_fatal) {
        mgmt_queue_raw(m, mgmt_format_entry(e, LOG_PRINT_FATAL_PREFIX | LOG_PRINT_CRLF));
        send_pending(m);
        if (m->listen_sd >= 0) {
          (void)net().close(m->listen_sd);
          m->listen_sd = -1;
        }
        close_connection(m, true);
      }
    }
  }
  if (!m->loop_integrated && m->sd >= 0) send_pending(m);
  m->delivering = false;
}

void mgmt_echo(const char* text, unsigned flags) {
  management* m = g_mgmt;
  if (!m) return;
  mgmt_entry e{static_cast<std::uint32_t>(now), flags, text ? text : "", 0, 0};
  // Recorded even if no client is listening for echoes, so the history stays complete up to its
  // capacity.
  mgmt_history_add(&m->echo, e);
  if (m->rt_echo && m->sd >= 0 && auth_ok(m))
    mgmt_queue_raw(m, mgmt_format_entry(e, LOG_PRINT_ECHO_PREFIX | LOG_PRINT_INT_DATE | LOG_PRINT_CRLF));
}

void mgmt_set_state(int state, const char* detail, std::uint32_t local, std::uint32_t remote) {
  // The notifier hears of a valid state even when there is no console.
  if (state >= 0 && static_cast<std::size_t>(state) < std::size(state_names))
    notify_state(state_names[state], detail, local, remote);
  management* m = g_mgmt;
  if (!m || !m->defined) return;
  // In server mode, states numbered after EXITING reach the notifier above but neither the history
  // nor the client.
  if (m->set.server_mode && state > MGMT_STATE_EXITING) return;
  mgmt_entry e{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(state), detail ? detail : "", local, remote};
  mgmt_history_add(&m->state, e);
  if (m->rt_state && m->sd >= 0 && auth_ok(m)) {
    const std::string line = mgmt_format_entry(e, LOG_PRINT_STATE_PREFIX | LOG_PRINT_INT_DATE | LOG_PRINT_STATE |
                                                      LOG_PRINT_LOCAL_IP | LOG_PRINT_REMOTE_IP);
    mgmt_queue_raw(m, line + "\r\n");
    // Logged without a line end, which is why that is added separately above. With rt_log on, the
    // client sees the state a second time as a >LOG: line.
    msg(3, "MANAGEMENT: %s", line.c_str());
  }
}

void mgmt_set_state_name(const char* name, const char* detail) {
  for (std::size_t i = 0; i < std::size(state_names); ++i)
    if (std::strcmp(state_names[i], name) == 0) mgmt_set_state(static_cast<int>(i), detail, 0, 0);
}

void mgmt_bytecount(std::uint64_t in, std::uint64_t out) {
  management* m = g_mgmt;
  if (!m || m->sd < 0 || !auth_ok(m)) return;
  char t[80];
  std::snprintf(t, sizeof t, ">BYTECOUNT:%llu,%llu", static_cast<unsigned long long>(in),
                static_cast<unsigned long long>(out));
  mgmt_queue_line(m, t);
}

void mgmt_bytecount_timer(std::uint64_t in, std::uint64_t out, time_value* wait) {
  management* m = g_mgmt;
  // A server reports per client (>BYTECOUNT_CLI:) instead.
  if (!m || m->bytecount_interval <= 0 || m->sd < 0 || m->set.server_mode) return;
  // Reports when due, then shortens wait to the next report. With last 100, interval 5 and now
  // 103, left is 2 and a wait of 2.5 s becomes 2.0; at 105 it reports and left is 5 again.
  if (now >= m->bytecount_last + m->bytecount_interval) {
    m->bytecount_last = now;
    mgmt_bytecount(in, out);
  }
  const std::int32_t left = m->bytecount_last + m->bytecount_interval - now;
  if (wait && wait->sec >= left) *wait = time_value{left, 0};
}

void mgmt_notify_raw(const char* text) {
  management* m = g_mgmt;
  if (m && m->sd >= 0 && auth_ok(m)) mgmt_queue_line(m, text);
}

void mgmt_notify_generic(const char* type, const char* detail, const char* text) {
  std::string s = std::string(">NOTIFY:") + type + "," + detail + "," + text;
  mgmt_notify_raw(s.c_str());
}

// Type Auth with reason X gives >PASSWORD:Verification Failed: 'Auth' ['X']; a null reason omits
// the bracketed part.
void mgmt_auth_failure(const char* type, const char* reason) {
  std::string s = std::string(">PASSWORD:Verification Failed: '") + type + "'";
  if (reason) s += std::string(" ['") + reason + "']";
  mgmt_notify_raw(s.c_str());
}

void mgmt_auth_token(const char* token) {
  const std::string s = std::string(">PASSWORD:Auth-Token:") + token;
  mgmt_notify_raw(s.c_str());
}

void mgmt_send_welcome(management* m) {
  char t[128];
  std::snprintf(t, sizeof t, ">INFO:Corvane Management Interface Version %d -- type 'help' for more info", 1);
  mgmt_queue_line(m, t);
  // A client that arrives in the middle of a query is told what is being waited for; the question
  // was queued for an earlier connection.
  if (!m->waiting_notification.empty()) mgmt_queue_line(m, m->waiting_notification.c_str());
}

// ---- queries ---------------------------------------------------------------------------------

bool mgmt_queries_passwords() {
  return g_mgmt && g_mgmt->defined && !g_mgmt->tunnel_mode && (g_mgmt->set.flags & MF_QUERY_PASSWORDS);
}

bool mgmt_query_user_pass(const char* type, unsigned flags, const char* static_challenge,
                          const char* prompt, std::string* username, std::string* password) {
  management* m = g_mgmt;
  if (!m || m->tunnel_mode || (m->sd < 0 && m->listen_sd < 0)) return false;
  const char* prefix = "PASSWORD";
  const char* word = "username/password";
  // Modes: 1 user name and password, 2 password only, 3 confirmation, 4 string. The tests run in a
  // fixed order, so NEED_OK wins over NEED_STR and that over PASSWORD_ONLY. Type Auth without
  // flags gives >PASSWORD:Need 'Auth' username/password.
  int mode = 1;
  if (flags & MGMT_QUERY_NEED_OK) {
    prefix = "NEED-OK", word = "confirmation", mode = 3;
  } else if (flags & MGMT_QUERY_NEED_STR) {
    prefix = "NEED-STR", word = "string", mode = 4;
  } else if (flags & MGMT_QUERY_PASSWORD_ONLY) {
    word = "password", mode = 2;
  }
  std::string line = std::string(">") + prefix + ":Need '" + type + "' " + word;
  if ((mode == 3 || mode == 4) && prompt) line += std::string(" MSG:") + prompt;
  // A challenge PIN with echo appends SC:1,PIN and without echo SC:0,PIN.
  if (static_challenge) {
    line += " SC:";
    line += (flags & MGMT_QUERY_STATIC_ECHO) ? "1," : "0,";
    line += static_challenge;
  }
  // Removes an earlier answer, which would otherwise end the wait below at once.
  m->answer_defined = false;
  m->answer_user.clear();
  m->answer_pass.clear();
  // The client is awaited before waiting_notification is set. Set earlier, the welcome would
  // already carry the question and the queue call below would send it twice.
  if (!mgmt_wait_client(m, "Need password(s) from management interface, waiting...")) return false;

  const bool saved = m->loop_integrated;
  m->loop_integrated = false;
  m->query_mode = mode;
  m->query_type = type;
  m->waiting_notification = line;
  mgmt_queue_line(m, line.c_str());
  while (!m->answer_defined && !signal_pending(nullptr)) serve_once(m, 1000);
  const bool answered = m->answer_defined;
  m->query_mode = 0;
  m->query_type.clear();
  m->waiting_notification.clear();
  m->loop_integrated = saved;
  if (!answered) return false;
  // This literal answer stands for an empty password.
  if (m->answer_pass == "[[BLANK]]") m->answer_pass.clear();
  if (username) *username = m->answer_user;
  if (password) *password = m->answer_pass;
  // Wiped after the caller's copy is made, since clear alone can leave the characters in the
  // string's memory.
  OPENSSL_cleanse(m->answer_pass.data(), m->answer_pass.size());
  m->answer_pass.clear();
  m->answer_user.clear();
  m->answer_defined = false;
  return true;
}

// A hold needs a connected client or a listener, because otherwise nobody could release it.
bool mgmt_holding() {
  management* m = g_mgmt;
  return m && m->defined && !m->tunnel_mode && (m->set.flags & MF_HOLD) && !m->hold_released &&
         (m->sd >= 0 || m->listen_sd >= 0);
}

// True means that a hold took place, not that it was released: a signal ends the wait too, so the
// caller has to check for one.
bool mgmt_hold() {
  management* m = g_mgmt;
  if (!mgmt_holding()) return false;
  m->hold_waiting = true;
  const bool saved = m->loop_integrated;
  m->loop_integrated = false;
  if (mgmt_wait_client(m, "Need hold release from management interface, waiting...")) {
    m->waiting_notification = ">HOLD:Waiting for hold release";
    mgmt_queue_line(m, m->waiting_notification.c_str());
    while (!m->hold_released && !signal_pending(nullptr)) serve_once(m, 1000);
  }
  m->waiting_notification.clear();
  m->hold_waiting = false;
  m->loop_integrated = saved;
  return true;
}

// Lets the console's client make the signature: sends the data, then waits until rsa_sig_state
// moves from 1 (asked) to 3 (answer complete). False covers no console, a signal and an empty
// answer, and leaves b64_signature untouched.
bool mgmt_rsa_sign(const char* b64_data, std::string* b64_signature) {
  management* m = g_mgmt;
  if (!m || !m->defined || m->tunnel_mode || (m->sd < 0 && m->listen_sd < 0)) return false;
  const bool saved = m->loop_integrated;
  m->loop_integrated = false;
  m->rsa_sig.clear();
  m->rsa_sig_state = 1;
  bool answered = false;
  if (mgmt_wait_client(m, "Need information from management interface, waiting...")) {
    m->waiting_notification = std::string(">RSA_SIGN:") + b64_data;
    mgmt_queue_line(m, m->waiting_notification.c_str());
    while (m->rsa_sig_state != 3 && !signal_pending(nullptr)) serve_once(m, 1000);
    if (m->rsa_sig_state == 3) {
      std::string joined;
      for (const std::string& l : m->rsa_sig)
        if (joined.size() + l.size() <= 2048) joined += l;
      answered = !joined.empty();
      // The verdict is sent only now, because it depends on whether the joined lines hold
      // anything.
      mgmt_queue_line(m, answered ? "SUCCESS: rsa-sig command succeeded" : "ERROR: rsa-sig command failed");
      if (answered) *b64_signature = std::move(joined);
    }
  }
  if (m->in_extra_cmd == 3) {   // a signal ended the collection half-way
    m->in_extra_cmd = 0;
    m->in_extra.clear();
  }
  m->rsa_sig.clear();
  m->rsa_sig_state = 0;
  m->waiting_notification.clear();
  m->loop_integrated = saved;
  return answered;
}

// ---- password check --------------------------------------------------------------------------

bool mgmt_password_matches(const management* m, const char* given) {
  // Digests have equal length whatever the passwords' lengths, and CRYPTO_memcmp takes the same
  // time wherever they differ.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(m->password.data()), m->password.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(given), std::strlen(given), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Doubles from one second up to a cap: failures 1 to 6 give 1, 2, 4, 8, 16 and 30, the last cut
// from 32. The loop ends once d reaches 30, so a large count cannot overflow it; 0 also gives 1.
int mgmt_backoff_seconds(int failures) {
  int d = 1;
  for (int i = 1; i < failures && d < 30; ++i) d *= 2;
  return d > 30 ? 30 : d;
}

}  // namespace kelmar
