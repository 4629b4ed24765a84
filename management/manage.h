// The management console: one controlling program drives the daemon over a line-based
// TCP connection (commands answered with SUCCESS:/ERROR: lines or END-terminated
// listings), receives real-time notifications (">STATE:", ">LOG:", ">BYTECOUNT:" ...)
// and answers the daemon's queries (passwords, holds, confirmations).
// All I/O runs on the main thread: inside the forwarding loop's wait, or in mgmt_sleep.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/event.h"
#include "core/otime.h"
#include "core/sig.h"

namespace kelmar {

struct env_set;

// States (numbers as reported in the state history).
inline constexpr int MGMT_STATE_INITIAL = 0, MGMT_STATE_CONNECTING = 1, MGMT_STATE_ASSIGN_IP = 2,
                     MGMT_STATE_ADD_ROUTES = 3, MGMT_STATE_CONNECTED = 4, MGMT_STATE_RECONNECTING = 5,
                     MGMT_STATE_EXITING = 6, MGMT_STATE_WAIT = 7, MGMT_STATE_AUTH = 8,
                     MGMT_STATE_GET_CONFIG = 9, MGMT_STATE_RESOLVE = 10, MGMT_STATE_TCP_CONNECT = 11;

// Query kinds of mgmt_query_user_pass (the same bits as the credential flags).
inline constexpr unsigned MGMT_QUERY_PASSWORD_ONLY = 0x4, MGMT_QUERY_NEED_OK = 0x8,
                          MGMT_QUERY_NEED_STR = 0x20, MGMT_QUERY_STATIC_ECHO = 0x100;

// Upper bound of queued output; lines beyond it are dropped (and counted) until the
// client reads again, so a client that never reads cannot grow the daemon.
inline constexpr std::size_t MGMT_OUTPUT_LIMIT = 8u << 20;

// One history entry and a ring of them.
struct mgmt_entry {
  std::uint32_t time = 0;
  std::uint32_t flags = 0;   // message flags, or the state number
  std::string text;
  std::uint32_t local = 0;   // IPv4, host order, 0 = none
  std::uint32_t remote = 0;
};

struct mgmt_history {
  std::vector<mgmt_entry> ring;
  int base = 0;   // index of the oldest entry
  int size = 0;
};

void mgmt_history_init(mgmt_history* h, int capacity);
void mgmt_history_resize(mgmt_history* h, int capacity);
void mgmt_history_add(mgmt_history* h, mgmt_entry e);
// Entry i counted from the newest (0); null when out of range.
const mgmt_entry* mgmt_history_get(const mgmt_history& h, int i);

// What an instance or the server lends to the console; a missing hook makes its
// command answer "not supported by the current daemon mode".
struct mgmt_hooks {
  void* arg = nullptr;
  // Writes the status in format n as lines through emit, "END" last.
  void (*status)(void* arg, int version, void (*emit)(void* out, const char* line), void* out) = nullptr;
  void (*show_net)(void* arg, int level) = nullptr;
  int (*kill_by_cn)(void* arg, const char* cn) = nullptr;
  int (*kill_by_addr)(void* arg, std::uint32_t addr, int port) = nullptr;
  int (*n_clients)(void* arg) = nullptr;
  bool (*client_kill)(void* arg, unsigned long cid, const char* message) = nullptr;
  bool (*client_auth)(void* arg, unsigned long cid, unsigned kid, bool allow, const char* reason,
                      const char* client_reason, const std::vector<std::string>* lines) = nullptr;
  bool (*client_pf)(void* arg, unsigned long cid, const std::vector<std::string>& lines) = nullptr;
  // The peer information the client sent (name=value lines), empty when none.
  std::string (*peer_info)(void* arg, unsigned long cid) = nullptr;
  bool (*proxy_cmd)(void* arg, const char** p) = nullptr;
  bool (*remote_cmd)(void* arg, const char** p) = nullptr;
  // The "info" command's facts of the instance, one "NAME VALUE" line each.
  void (*info)(void* arg, void (*emit)(void* out, const char* line), void* out) = nullptr;
};

// What the console keeps about one server client (the server owns it inside the
// client's instance): its id and which of its events were reported.
inline constexpr unsigned MGMT_CLIENT_ANNOUNCED = 0x1;     // CONNECT (or REAUTH) was sent
inline constexpr unsigned MGMT_CLIENT_ESTABLISHED = 0x2;   // ESTABLISHED was sent
inline constexpr unsigned MGMT_CLIENT_CLOSED = 0x4;        // DISCONNECT was sent
struct mgmt_client {
  unsigned long cid = 0;
  unsigned flags = 0;
  std::int32_t bytecount_last = 0;   // time of the last >BYTECOUNT_CLI: line
};

// The settings mgmt_open applies.
struct mgmt_settings {
  const char* addr = nullptr;            // IPv4 text or "tunnel"
  int port = 0;
  const char* pass_file = nullptr;       // first line = password; null or empty = none
  int log_cache = 250, echo_size = 100, state_size = 100;
  const char* peer_info_file = nullptr;  // written in connect mode
  int remap_usr1 = 0;                    // SIGNAL_HUP, SIGNAL_TERM or 0
  unsigned flags = 0;                    // MF_* of the options
  bool server_mode = false;
};

struct management {
  // settings
  bool defined = false;
  mgmt_settings set;
  std::string password;                  // empty = no password required
  bool tunnel_mode = false;

  // histories
  mgmt_history log, echo, state;

  // connection
  int conn_state = 0;                    // 0 none, 1 listening, 2 connected, 3 connected with output
  int listen_sd = -1;
  int sd = -1;
  host::Handle ev;                       // event of whichever socket is selected
  bool write_blocked = false;            // the last send would have blocked
  std::string peer_text;
  std::string line;                      // the line being assembled (at most 1024 bytes)
  bool line_overflow = false;            // the current line passed 1024 bytes: drop it
  std::string input;                     // received bytes not yet taken into lines
  std::deque<std::string> out;
  std::size_t out_bytes = 0;
  std::size_t out_limit = MGMT_OUTPUT_LIMIT;   // queued bytes beyond this are dropped
  unsigned long out_dropped = 0;
  bool password_ok = false;
  int password_tries = 0;
  std::int64_t backoff_until = 0;        // no input is taken before this time (µs, 0 = none)
  bool halt = false;
  bool broken = false;                   // a send failed: close at the next safe point
  bool detached_engine = false;          // output is queued without a socket (tests, fuzzing)

  // multi-line input
  int in_extra_cmd = 0;                  // 0 none, 1 client-auth, 2 client-pf, 3 rsa-sig
  unsigned long in_extra_cid = 0;
  unsigned in_extra_kid = 0;
  std::vector<std::string> in_extra;
  int rsa_sig_state = 0;                 // 0 idle, 1 wanted, 2 collecting, 3 complete
  std::vector<std::string> rsa_sig;

  // real-time switches
  bool rt_log = false, rt_echo = false, rt_state = false;
  int bytecount_interval = 0;
  std::int32_t bytecount_last = 0;

  // pending query
  int query_mode = 0;                    // 0 none, 1 user/pass, 2 password, 3 need-ok, 4 need-str
  std::string query_type;
  bool answer_defined = false;
  std::string answer_user, answer_pass;
  std::string waiting_notification;

  // remote and proxy queries (--management-query-remote / -proxy)
  struct connection_profile* query_ce = nullptr;   // the profile being offered
  struct arena* query_arena = nullptr;             // where changed texts are kept
  int remote_query = 0;                  // 0 none, 1 waiting, 2 accept, 3 skip, 4 modified
  bool proxy_query = false;              // waiting for a proxy command

  // hooks and loop integration
  mgmt_hooks hooks;
  bool have_hooks = false;
  bool loop_integrated = false;
  bool hold_released = false;
  bool hold_waiting = false;
  int env_filter = 0;
  bool delivering = false;               // guard against messages raised by a delivery
  bool fatal_close = false;
  unsigned long lines_processed = 0;     // for tests and the fuzz target
};

// The single record (created on first use; installs the log's virtual output).
management* mgmt_get();
// The record if it exists, else null.
management* mgmt_peek();
// Destroys the record (no management address configured).
void mgmt_free();

// (Re)applies settings and history sizes; opens the listener or the outgoing
// connection when not yet open and not in tunnel mode. True when it opened now.
// Fatal on a bind/listen failure; a failed connect raises SIGTERM.
bool mgmt_open(const mgmt_settings& s);
void mgmt_close();
// "tunnel" as the address: listen on the tunnel's local address while it is up.
void mgmt_tunnel_up(std::uint32_t local);
void mgmt_tunnel_down();
void mgmt_set_hooks(const mgmt_hooks& h);
void mgmt_clear_hooks();

// Registers the console's socket in a loop's wait set (read, and write while output
// waits) with the given argument, and lowers *timeout to the console's next deadline.
void mgmt_event_set(wait_set* ws, void* arg, time_value* timeout);
// Serves the socket: accept, read and run lines, send queued output.
void mgmt_io();
// Waits `seconds` while serving the console; a plain sleep without one. Ends early
// when a signal is pending in sr (may be null: the process record).
void mgmt_sleep(int seconds, signal_record* sr = nullptr);
bool mgmt_connected();

// Notifications.
void mgmt_set_state(int state, const char* detail, std::uint32_t local, std::uint32_t remote);
// The state by name ("WAIT", "AUTH", "RESOLVE", ...); unknown names are ignored.
void mgmt_set_state_name(const char* name, const char* detail = nullptr);
void mgmt_echo(const char* text, unsigned flags);
void mgmt_bytecount(std::uint64_t in, std::uint64_t out);
// The forwarding loop's timer step: a ">BYTECOUNT:" line when the interval passed.
// Lowers *wait to the next report.
void mgmt_bytecount_timer(std::uint64_t in, std::uint64_t out, time_value* wait);
void mgmt_notify_raw(const char* text);
// ">UPDOWN:UP" / ">UPDOWN:DOWN" with the environment, when --management-up-down is set.
void mgmt_up_down(const char* what, const env_set* es);

// Server-side client events (">CLIENT:" notifications with their ENV blocks).
// CONNECT, or REAUTH for a renegotiation or a client already established: the client
// wants the console's authorisation of key kid. Not sent for a closed client.
void mgmt_client_connect(mgmt_client* mc, unsigned kid, bool reauth, const env_set* es);
void mgmt_client_established(mgmt_client* mc, const env_set* es);
// Only for an announced client not yet closed; marks it closed.
void mgmt_client_disconnect(mgmt_client* mc, const env_set* es);
void mgmt_client_address(const mgmt_client* mc, const char* addr, bool primary);
// ">BYTECOUNT_CLI:" for one client when its interval has passed.
void mgmt_bytecount_client(mgmt_client* mc, std::uint64_t in, std::uint64_t out);
// The console decides on clients (--management-client-auth) / loads their filters.
bool mgmt_client_auth_enabled();
bool mgmt_client_pf_enabled();
// The env-filter level's verdict on one "name=value" entry.
bool mgmt_env_filter_pass(int level, const char* entry);
void mgmt_notify_generic(const char* type, const char* detail, const char* text);
void mgmt_auth_failure(const char* type, const char* reason);
void mgmt_auth_token(const char* token);
// The log's virtual output.
void mgmt_log_line(msg_flags flags, const char* text);

// Queries. True when answered; false when a signal ended the wait (or no console).
bool mgmt_queries_passwords();
bool mgmt_query_user_pass(const char* type, unsigned flags, const char* static_challenge,
                          const char* prompt, std::string* username, std::string* password);
// Waits for the hold release when a hold is set; true when it held.
bool mgmt_hold();
bool mgmt_holding();
// --management-external-key: sends ">RSA_SIGN:" with the Base64 data and serves the
// console until the client has sent rsa-sig, the signature lines and END. The joined
// lines (at most 2048 bytes); false when a signal ended the wait or nothing came.
bool mgmt_rsa_sign(const char* b64_data, std::string* b64_signature);
// --management-query-remote: offers the profile's remote (">REMOTE:") and serves the
// console until "remote" answers; false when the profile is to be skipped or a signal
// ended the wait. Changed host names are kept in a.
bool mgmt_queries_remote();
bool mgmt_query_remote(struct connection_profile* ce, struct arena* a, signal_record* sr);
// --management-query-proxy: asks for the proxy of the profile (number from 1) and serves
// the console until "proxy" answers; false when a signal ended the wait.
bool mgmt_queries_proxy();
bool mgmt_query_proxy(struct connection_profile* ce, int number, struct arena* a, signal_record* sr);
// The "remote" and "proxy" commands (hooks of a point-to-point instance).
bool mgmt_remote_cmd(void* arg, const char** p);
bool mgmt_proxy_cmd(void* arg, const char** p);

// ---- the line engine (no I/O; the fuzz target drives it) --------------------------------

// The program clock in microseconds (the back-off after a failed password counts in it).
inline std::int64_t mgmt_clock_us() { return static_cast<std::int64_t>(now) * 1000000 + now_usec; }
// True while a back-off holds the input.
inline bool mgmt_backing_off(const management* m) { return m->backoff_until && mgmt_clock_us() < m->backoff_until; }

// Feeds received bytes; complete lines are processed and replies queued. Stops early
// (with *used short of len) when a failed password starts a back-off or `halt` is set.
void mgmt_input(management* m, const std::uint8_t* data, std::size_t len, std::size_t* used);
// Runs one command line (already split into lines).
void mgmt_command_line(management* m, const char* line);
// Queues one line (adds "\r\n").
void mgmt_queue_line(management* m, const char* line);
// Resets a record to a fresh connection's state (used by connection start and tests).
void mgmt_connection_reset(management* m);

// Start-up checks of the management options (option errors), and the settings from them.
struct option_set;
void mgmt_check_options(const option_set& o);
mgmt_settings mgmt_settings_from(const option_set& o);

}  // namespace kelmar
