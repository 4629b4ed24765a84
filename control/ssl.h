// TLS sessions and key states: everything the TLS mode knows about one peer. Up to three
// control sessions (active, untrusted, lame duck), each with a primary and a retiring key
// slot; a slot runs one TLS handshake over the reliability windows, exchanges key material
// and then provides one data-channel key. Keys are renewed in place (soft reset) by time,
// bytes or packets; a peer that starts over gets a new session. The engine does no I/O: it
// reads the program clock `now`, takes incoming link packets and hands back one outgoing
// control packet per call.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "control/key_exchange.h"
#include "control/reliable.h"
#include "control/ssl_openssl.h"
#include "control/ssl_pkt.h"
#include "control/ssl_verify.h"
#include "core/buffer.h"
#include "datachannel/crypto.h"
#include "datachannel/mtu.h"
#include "datachannel/packet_id.h"
#include "transport/socket_addr.h"

namespace kelmar {

struct env_set;
struct link_info;
struct option_set;
struct tls_peer;
struct key_slot;

// ---- names and numbers ----------------------------------------------------------------

// Control sessions of a peer.
inline constexpr int TM_ACTIVE = 0;
inline constexpr int TM_UNTRUSTED = 1;
inline constexpr int TM_LAME_DUCK = 2;
inline constexpr int TM_SIZE = 3;

// Key slots of a session.
inline constexpr int slot_primary = 0;
inline constexpr int slot_retiring = 1;
inline constexpr int SLOTS_PER_SESSION = 2;
inline constexpr int KEY_SCAN_SIZE = 3;

// Key slot states.
inline constexpr int S_ERROR = -1;
inline constexpr int S_UNDEF = 0;
inline constexpr int S_INITIAL = 1;      // initialised, reset message not yet queued
inline constexpr int S_PRE_START = 2;    // reset queued, waiting for its acknowledgement
inline constexpr int S_START = 3;        // reset acknowledged, TLS handshake under way
inline constexpr int S_SENT_KEY = 4;     // own key-exchange record written into TLS
inline constexpr int S_GOT_KEY = 5;      // peer's key-exchange record read and accepted
inline constexpr int S_ACTIVE = 6;       // keys installed, data channel usable
inline constexpr int S_NORMAL_OP = 7;    // active and past the negotiation deadline

// Key IDs are 3 bits; 0 only for the first key of a session.
inline constexpr int KEY_ID_MASK = 7;
// Plaintext buffers of a key slot.
inline constexpr int TLS_CHANNEL_BUF_SIZE = 2048;

// Authentication status of a peer (what the status check answers).
inline constexpr int AUTH_SUCCEEDED = 0;
inline constexpr int AUTH_FAILED = 1;
inline constexpr int AUTH_DEFERRED = 2;
inline constexpr int AUTH_UNDEFINED = 3;

// tls_multi_process results.
inline constexpr int TLSMP_INACTIVE = 0;
inline constexpr int TLSMP_ACTIVE = 1;
inline constexpr int TLSMP_KILL = 2;    // authentication failed: end the instance

const char* state_name(int state);        // "S_???" outside the table
const char* session_index_name(int i);    // "TM_???" outside 0..2

// ---- settings -------------------------------------------------------------------------

// Filled once per instance from the options; copied into every tls_peer. Pointers are
// borrowed from the instance, which outlives its peers.
struct tls_settings {
  const tls_context* ctx = nullptr;           // shared TLS library context
  cipher_spec spec;                           // data-channel algorithms
  bool server = false;                        // --tls-server
  bool hold_first = false;                    // server on the IPv4 TCP server protocol
  const char* local_options = "";             // options consistency strings
  const char* remote_options = "";
  int key_method = 2;
  bool replay = true;                         // off with --no-replay
  bool single_session = false;
  bool disable_occ = false;
  int push_peer_info_detail = 0;              // 2 --push-peer-info, 1 --pull, else 0
  const std::uint8_t* gw_hwaddr = nullptr;    // default gateway's MAC (6 bytes) when known
  const env_set* es = nullptr;                // instance environment (peer info entries)
  int transition_window = 3600;
  int handshake_window = 60;
  int tls_timeout = 2;
  int renegotiate_bytes = 0;                  // 0 disables each trigger
  int renegotiate_packets = 0;
  int renegotiate_seconds = 3600;
  const tls_verify_settings* verify = nullptr;   // certificate checks (must be set)
  unsigned ssl_flags = 0;
  unsigned crypto_flags_and = ~0u;            // applied to the data-channel options' flags
  unsigned crypto_flags_or = 0;
  int replay_window = PID_WINDOW_DEFAULT;
  int replay_time = PID_TIME_WINDOW_DEFAULT;
  bool connection_oriented = false;           // link over TCP
  // tls-auth: key_pair null (or without HMAC) means off. Long packet IDs; persist is the
  // --replay-persist record, attached when tls-auth is on.
  protection_options tls_auth;
  // The control frame: on input the tls-auth overhead and stream framing; the peer's copy
  // becomes the control-channel frame at tls_peer_finalize.
  frame_layout frame;
  unsigned mgmt_key_counter = 0;              // first management key ID of the peer

  // Username/password and plugin steps of the key exchange (null: certificate only).
  // key_method, the options texts, disable_occ and ssl_flags come from the fields above.
  key_exchange_settings kx;

  // Hooks to the rest of the instance; each may be null.
  void* hook_arg = nullptr;
  // The management interface's state ("WAIT", "AUTH").
  void (*mgmt_set_state)(void* arg, const char* state) = nullptr;
  // A key became active: the link's outgoing address becomes addr (common_name may be null).
  void (*set_outgoing_addr)(void* arg, link_info* info, const net_addr& addr, const char* common_name) = nullptr;

  // Username/password verification on a server (see ssl_verify.h). The script runs with
  // the verification settings' environment.
  const char* auth_user_pass_verify_script = nullptr;
  bool auth_user_pass_verify_via_file = false;
  const char* tmp_dir = nullptr;
  const char* client_config_dir_exclusive = nullptr;   // --client-config-dir with --ccd-exclusive
  bool mgmt_client_auth = false;              // the management console decides (deferred)
  // Announces a client to the management console for its decision (key ID mda_key_id;
  // reauth for a client already announced). Called only with mgmt_client_auth.
  void (*mgmt_client_connect)(void* arg, unsigned mda_key_id, bool reauth, env_set* es) = nullptr;
  // A plugin that checks usernames and passwords: PLUGIN_VERIFY_* result. It may create
  // the slot's control file (control_file_create) before it defers. Null: none.
  int (*user_pass_plugin)(void* arg, key_slot* ks, env_set* es) = nullptr;

  // Client: --auth-user-pass (file, "stdin" or "management"; null: no credentials sent)
  // and the static challenge.
  const char* auth_user_pass_file = nullptr;
  const char* static_challenge_text = nullptr;
  bool static_challenge_echo = false;
};

// True when the first reset is held until the client speaks: a server on "tcp-server"
// (IPv4) only.
bool tls_hold_first_transmission(bool server, int link_proto);

// Fills s from the options and the prepared pieces (context, data-channel spec, tls-auth
// keys or null, verification settings, replay-persist record or null, the link protocol,
// and the tls-auth frame: tls-auth overhead plus stream framing). Hooks stay null.
void tls_settings_init(tls_settings* s, const option_set& o, const tls_context* ctx, const cipher_spec& spec,
                       key_context_pair* tls_auth_key, const tls_verify_settings* verify, pid_persist* persist,
                       int link_proto, const frame_layout& tls_auth_frame);

// ---- records --------------------------------------------------------------------------

struct key_slot {
  int state = S_UNDEF;
  int key_id = 0;
  tls_object_ptr tls;
  std::time_t established = 0;      // when the slot reached S_ACTIVE
  std::time_t must_negotiate = 0;   // deadline for S_ACTIVE (0 once normal)
  std::time_t must_die = 0;         // expiry once retiring
  int initial_opcode = 0;
  session_id remote_sid;
  net_addr remote_addr;
  packet_id pid;                    // data-channel packet IDs ("SSL", unit = key ID)
  key_context_pair keys;            // data-channel keys
  std::unique_ptr<key_entropy_pair> key_src;
  buffer plaintext_read_buf;        // owned, TLS_CHANNEL_BUF_SIZE
  buffer plaintext_write_buf;       // owned, TLS_CHANNEL_BUF_SIZE
  buffer ack_write_buf;             // owned, control-frame sized
  reliable_window send_window;      // 4 slots
  reliable_window recv_window;      // 8 slots
  ack_list recv_acks;               // received IDs still to acknowledge
  std::deque<std::vector<std::uint8_t>> payload_queue;   // texts sent before S_ACTIVE
  std::uint64_t n_bytes = 0;        // data-channel traffic since the slot was made
  std::uint64_t n_packets = 0;
  bool authenticated = false;
  std::time_t auth_deferred_expire = 0;   // a pending decision counts until then
  bool auth_deferred = false;             // authenticated, a decision still pending
  unsigned mda_key_id = 0;                // management key ID
  int mda_status = DECISION_UNDEFINED;    // management decision
  std::string auth_control_file;          // plugin decision file; empty: none
  int auth_control_status = DECISION_UNDEFINED;   // cached once SUCCEEDED or FAILED
};

struct control_session {
  const tls_settings* opt = nullptr;
  bool burst = false;               // a burst of retransmissions was granted
  protection_options tls_auth;      // settings' tls-auth with this session's packet IDs
  packet_id tls_auth_pid;           // "TLS_AUTH"
  int initial_opcode = 0;           // of the next key slot
  session_id session_id_local;      // own, never zero once initialised
  int key_id = 0;                   // next key ID
  verify_session verify;            // certificate results; TLS objects point here
  key_slot key[SLOTS_PER_SESSION];
};

struct tls_peer {
  tls_settings opt;                 // private copy
  // (session, slot) of the key scan: active primary, active retiring, lame-duck retiring.
  int scan_session[KEY_SCAN_SIZE] = {};
  int scan_slot[KEY_SCAN_SIZE] = {};
  key_slot* save_slot = nullptr;    // chosen by tls_pick_send_key for data_packet_tag
  net_addr to_link_addr;            // destination of the last outgoing control packet
  int n_sessions = 0;               // peer sessions bound
  int n_hard_errors = 0;
  int n_soft_errors = 0;
  verify_peer_lock locked;          // common name and fingerprints kept across renegotiations
  std::string locked_username;
  std::string client_reason;
  std::string peer_info;
  std::time_t auth_status_time = 0;
  std::uint32_t peer_id = 0;        // 24 bits used
  bool use_peer_id = false;         // pushed peer-id: send P_DATA_V2
  // Sessions live on the heap so that their address (which the TLS objects and the
  // tls-auth options hold) survives moves between the three places.
  std::unique_ptr<control_session> session[TM_SIZE];
};

struct tls_peer_deleter {
  void operator()(tls_peer* p) const;
};
using tls_peer_ptr = std::unique_ptr<tls_peer, tls_peer_deleter>;

// ---- operations -----------------------------------------------------------------------

// A new peer with a copy of s; nothing runs until tls_peer_finalize.
tls_peer* tls_peer_new(const tls_settings& s);
// Builds the control frame from the data-channel frame and opens the active (and, without
// --single-session, the untrusted) session.
void tls_peer_finalize(tls_peer* p, const frame_layout& data_frame);
// The options consistency strings (borrowed; must outlive the peer).
void tls_peer_set_option_strings(tls_peer* p, const char* local, const char* remote);
void tls_peer_free(tls_peer* p);

// One pass over every session: moves bytes between TLS and the windows, exchanges keys,
// renews keys, retires old ones. At most one control packet leaves per call: when
// to_link is empty on entry (an owned buffer positioned at the caller's headroom) it may
// come back holding a packet for *to_link_addr. *wakeup is lowered to the seconds until
// the next call is needed (never below 1). Returns TLSMP_KILL when the authentication
// failed, TLSMP_ACTIVE when work was done, else TLSMP_INACTIVE. link may be null.
int tls_multi_process(tls_peer* p, buffer* to_link, net_addr* to_link_addr, link_info* link, int* wakeup);

// Routes one packet read from the link. Control packets are consumed (true, buffer
// emptied). For a data packet (false) either *opt is filled for channel_decrypt and buf
// moved past the data header, or buf is emptied and *opt cleared.
bool tls_route_incoming(tls_peer* p, const net_addr& from, buffer* buf, protection_options* opt);

// Chooses the key for an outgoing data packet and fills *opt for channel_encrypt; without
// a usable key the packet is dropped (length 0) and *opt cleared.
void tls_pick_send_key(tls_peer* p, buffer* buf, protection_options* opt);
// After channel_encrypt: prepends the data header with the chosen key's ID (P_DATA_V2
// with the peer ID on a client given one) and counts the packet. Nothing for an empty one.
void data_packet_tag(tls_peer* p, buffer* buf);

// Control-channel texts (with their NUL). Before the active key exists texts are queued.
bool tls_send_text(tls_peer* p, const std::uint8_t* data, int len);
// One received text into out; false when none or it does not fit (dropped either way).
bool tls_receive_text(tls_peer* p, buffer* out);

// " [key#0 state=S_ACTIVE id=0 sid=...]" for the three key-scan slots, allocated from a.
const char* print_key_ids(const tls_peer* p, arena* a);

// ---- accessors for the forwarding loop and the server ---------------------------------

// The slot at key-scan position i (0..2).
const key_slot& tls_scan_slot(const tls_peer* p, int i);
// Some key-scan slot is at least S_ACTIVE.
bool tls_any_key_active(const tls_peer* p);
// The data-channel key of this slot can decrypt (S_GOT_KEY on a client, S_SENT_KEY on a
// server, or later).
bool tls_decrypt_ready(const tls_peer* p, const key_slot& ks);
// The active session's verification state (common name, fingerprints).
const verify_session& tls_active_verify(const tls_peer* p);

}  // namespace kelmar
