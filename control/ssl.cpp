// TLS sessions and key states: the per-slot state machine, the driver over all sessions,
// the routing of incoming link packets and the choice of the send key.
#include "control/ssl.h"

#include <openssl/err.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config/options.h"
#include "core/credentials.h"
#include "core/error.h"
#include "core/run_counters.h"
#include "core/otime.h"
#include "transport/socket.h"

namespace kelmar {

namespace {

constexpr msg_flags D_TLS_ERRORS = 1 | mute_category(3);
constexpr msg_flags D_TLS_DEBUG_LOW = 3 | mute_category(20);
constexpr msg_flags D_HANDSHAKE = 2 | mute_category(20);

// Latency of the authentication-status query made on every pass.
constexpr int AUTH_STATUS_LATENCY = 10;

// Owns an arena for one scope, so text formatted for log lines is released on each way out,
// including the jumps to done in tls_route_incoming. Copying is deleted because two owners would
// free the same arena twice.
struct scratch {
  arena a = arena_new();
  scratch() = default;
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  ~scratch() { arena_free(&a); }
};

const char* addr_text(const net_addr& a, arena* ar) { return addr_print(a, ":", PS_SHOW_PORT, ar); }

// Lowers *wakeup to seconds (negative counts as 0).
void lower_wakeup(int* wakeup, std::time_t seconds) {
  if (seconds < 0) seconds = 0;
  // The value only goes down, so callers can apply their deadlines in any order and the earliest
  // wins: from 60, deadlines of 20 and 45 leave 20.
  if (*wakeup > seconds) *wakeup = static_cast<int>(seconds);
}

// TLS ciphertext bytes per control message: the control frame's dynamic payload.
int control_payload_size(const frame_layout& f) { return f.link_mtu_now - f.hdr_extra; }

// The two ends pass the key states in opposite order: a client sends its record and then reads the
// answer, a server reads first and then answers. The test compares state numbers, so the order in
// which the states are declared matters here and in the other range checks.
bool decrypt_ready(const tls_settings& o, const key_slot& ks) {
  return ks.state >= (o.server ? S_SENT_KEY : S_GOT_KEY);
}

// The slot may carry data: at least S_ACTIVE, authenticated, no decision pending.
bool usable_for_send(const key_slot& ks) { return ks.state >= S_ACTIVE && ks.authenticated && !ks.auth_deferred; }

// Mutable twin of tls_scan_slot without its range check; i must be below KEY_SCAN_SIZE.
key_slot* scan_slot(tls_peer* p, int i) { return &p->session[p->scan_session[i]]->key[p->scan_slot[i]]; }

// The pointers lead into the slot itself, so opt must not be used after the slot is freed, moved
// or renewed. A null pid means that replay checking is off.
void fill_options(const tls_peer* p, key_slot* ks, protection_options* opt) {
  opt->key_pair = &ks->keys;
  opt->pid = p->opt.replay ? &ks->pid : nullptr;
  opt->persist = nullptr;
  opt->flags = (opt->flags & p->opt.crypto_flags_and) | p->opt.crypto_flags_or;
}

// Takes out the pointers a previous packet may have left in opt, so that a caller reusing it does
// not hold on to a key this packet was not matched to.
void clear_options(const tls_peer* p, protection_options* opt) {
  opt->key_pair = nullptr;
  opt->pid = nullptr;
  opt->persist = nullptr;
  opt->flags &= p->opt.crypto_flags_and;
}

void mgmt_state(const tls_peer* p, const char* state) {
  if (p->opt.mgmt_set_state) p->opt.mgmt_set_state(p->opt.hook_arg, state);
}

// ---- key slots ------------------------------------------------------------------------

void key_slot_free(key_slot* ks) {
  ks->state = S_UNDEF;
  tls_object_free(&ks->tls);
  key_context_pair_free(&ks->keys);
  free_buf(&ks->plaintext_read_buf);
  free_buf(&ks->plaintext_write_buf);
  free_buf(&ks->ack_write_buf);
  // Clearing the queue would release the memory with its contents still in it, so each text is
  // erased first.
  for (auto& text : ks->payload_queue) OPENSSL_cleanse(text.data(), text.size());
  ks->payload_queue.clear();
  rwin_free(&ks->send_window);
  rwin_free(&ks->recv_window);
  ks->recv_acks = ack_list{};
  // key_src is null in a slot that was never initialised. session_free passes both slots without
  // looking at their state, so this function has to accept empty ones.
  if (ks->key_src) key_entropy_pair_wipe(ks->key_src.get());
  ks->key_src.reset();
  pid_free(&ks->pid);
  // Runs while the slot still has its fields; the assignment below erases them.
  control_file_remove(ks);
  *ks = key_slot{};
}

// dst := src (dst must be free); src is left empty.
void key_slot_move(key_slot* dst, key_slot* src) {
  *dst = std::move(*src);
  *src = key_slot{};
}

// Takes the opcode and key ID from the session and leaves there the values for the next key. The
// first key of a session thus opens with a hard reset and each later one with a soft reset. The
// slot must be empty on entry, since its old contents are not released here.
void key_slot_init(tls_peer* p, control_session* s, key_slot* ks) {
  const tls_settings& o = p->opt;
  ks->initial_opcode = s->initial_opcode;
  s->initial_opcode = P_CONTROL_SOFT_RESET_V1;

  ks->state = S_INITIAL;
  ks->key_id = s->key_id;
  s->key_id = (ks->key_id + 1) & KEY_ID_MASK;
  // With a three-bit mask the IDs would run 0, 1, 2 up to 7 and then 1 again, so ID 0 appears once
  // in the life of a session.
  if (s->key_id == 0) s->key_id = 1;   // 0 belongs to the first key of a session

  ks->tls = tls_object_new(*o.ctx, o.server, &s->verify);
  ks->key_src = std::make_unique<key_entropy_pair>();
  key_entropy_pair_wipe(ks->key_src.get());
  ks->plaintext_read_buf = alloc_buf(TLS_CHANNEL_BUF_SIZE);
  ks->plaintext_write_buf = alloc_buf(TLS_CHANNEL_BUF_SIZE);
  const int buf_size = frame_buf_size(o.frame);
  const int headroom = frame_head_space(o.frame, 0);
  ks->ack_write_buf = alloc_buf(static_cast<std::size_t>(buf_size));
  // Only key ID 0 can be held back. As that ID is not given out again, the keys of a renegotiation
  // start without the hold.
  rwin_init(&ks->send_window, buf_size, headroom, RWIN_SEND_SLOTS, ks->key_id == 0 && o.hold_first);
  rwin_init(&ks->recv_window, buf_size, headroom, RWIN_RECV_SLOTS, false);
  rwin_set_timeout(&ks->send_window, o.tls_timeout);
  ks->recv_acks = ack_list{};

  pid_init(&ks->pid, o.connection_oriented, o.replay_window, o.replay_time, "SSL", ks->key_id);
  // The counter sits in the settings shared by the peer's sessions, so this ID tells apart keys
  // whose key_id is the same, such as the first keys of two sessions.
  ks->mda_key_id = p->opt.mgmt_key_counter++;
}

// Soft reset: the primary key retires (for the transition window) and a new one starts.
void key_slot_renew(tls_peer* p, control_session* s) {
  key_slot* ks = &s->key[slot_primary];
  key_slot* lame = &s->key[slot_retiring];
  // Set before the move so that it travels with the old key into the retiring slot. With now at
  // 1000 and a window of 3600 the old key ends at 4600.
  ks->must_die = now + p->opt.transition_window;
  // A key still retiring from the previous renewal ends here, even if its own must_die has not
  // come yet.
  key_slot_free(lame);
  key_slot_move(lame, ks);
  key_slot_init(p, s, ks);
  // The new slot starts blank but the peer is the same. The router matches control packets by the
  // remote session ID and address of the primary slot, so without these two lines the peer's next
  // packets would find no session.
  ks->remote_sid = lame->remote_sid;
  ks->remote_addr = lame->remote_addr;
}

// ---- sessions -----------------------------------------------------------------------------

void session_free(control_session* s) {
  for (key_slot& ks : s->key) key_slot_free(&ks);
  pid_free(&s->tls_auth_pid);
}

// Builds the new session completely before it replaces the one at index. The primary key slot
// comes last because it draws its opcode, key ID and verification state from the session.
void session_init(tls_peer* p, int index) {
  const tls_settings& o = p->opt;
  auto s = std::make_unique<control_session>();
  s->opt = &p->opt;
  s->session_id_local = new_session_id();
  KELMAR_ASSERT(o.key_method > 0);
  if (o.key_method == 1)
    s->initial_opcode = o.server ? P_CONTROL_HARD_RESET_SERVER_V1 : P_CONTROL_HARD_RESET_CLIENT_V1;
  else
    s->initial_opcode = o.server ? P_CONTROL_HARD_RESET_SERVER_V2 : P_CONTROL_HARD_RESET_CLIENT_V2;

  s->tls_auth = o.tls_auth;
  pid_init(&s->tls_auth_pid, o.connection_oriented, o.replay_window, o.replay_time, "TLS_AUTH", s->key_id);
  // The options were copied from the shared settings, so pid has to be pointed at this session's
  // own window; otherwise sessions would mix their packet IDs.
  s->tls_auth.pid = &s->tls_auth_pid;
  // Seeds the new window from the persisted packet ID state, if there is any, instead of letting
  // it start empty.
  if (o.tls_auth.persist && pid_persist_enabled(*o.tls_auth.persist))
    pid_persist_to_window(*o.tls_auth.persist, &s->tls_auth_pid);
  s->verify.settings = o.verify;

  // The old record goes through session_free for its wiping and control file removal before the
  // pointer is replaced.
  if (p->session[index]) session_free(p->session[index].get());
  p->session[index] = std::move(s);
  control_session* sp = p->session[index].get();
  key_slot_init(p, sp, &sp->key[slot_primary]);
}

// An empty session: no ID, both slots S_UNDEF.
void session_zero(tls_peer* p, int index) {
  // Puts an empty record in place and not a null pointer, because the driver, the router and the
  // key scan dereference the session entries without checking them.
  if (p->session[index]) session_free(p->session[index].get());
  p->session[index] = std::make_unique<control_session>();
  p->session[index]->opt = &p->opt;
}

void session_reset(tls_peer* p, int index) { session_init(p, index); }

// Serves two moves: a failed active session goes to TM_LAME_DUCK while its retiring key still
// works, and a finished TM_UNTRUSTED session goes to TM_ACTIVE. Pointers to key slots of either
// session, such as save_slot, must not be used afterwards.
void move_session(tls_peer* p, int dest, int src, bool reinit_src) {
  msg(D_TLS_DEBUG_LOW, "TLS: move_session: dest=%s src=%s reinit_src=%d", session_index_name(dest),
      session_index_name(src), reinit_src ? 1 : 0);
  KELMAR_ASSERT(src != dest);
  KELMAR_ASSERT(src >= 0 && src < TM_SIZE);
  KELMAR_ASSERT(dest >= 0 && dest < TM_SIZE);
  // Whatever the destination held ends here, including keys that could still carry data.
  session_free(p->session[dest].get());
  // The record moves as a whole: its tls-auth options keep pointing at its own packet
  // IDs and its TLS objects at its own verification state.
  p->session[dest] = std::move(p->session[src]);
  if (reinit_src)
    session_init(p, src);
  else
    session_zero(p, src);
}

// ---- the per-session state machine --------------------------------------------------------

// Copies a sealed packet into the caller's outgoing buffer.
void hand_out(tls_peer* p, const buffer& pkt, const key_slot& ks, buffer* to_link) {
  // to_link needs room for the whole packet, since a short buffer fails the assertion. The address
  // is left in the peer, where tls_multi_process picks it up after tls_process returns.
  KELMAR_ASSERT(buf_write(to_link, buf_bptr(pkt), buf_len(pkt)));
  p->to_link_addr = ks.remote_addr;
}

// What the key exchange takes from the settings and from one key slot.
key_exchange_settings exchange_settings(const tls_settings& o) {
  key_exchange_settings kx = o.kx;
  kx.key_method = o.key_method;
  kx.local_options = o.local_options;
  kx.remote_options = o.remote_options;
  kx.disable_occ = o.disable_occ;
  kx.ssl_flags = o.ssl_flags;
  // A plugin switches the check on here even when tls_settings_init found neither a script nor
  // management authentication.
  if (o.server && o.user_pass_plugin) kx.verify_user_pass = true;
  return kx;
}

// Mostly a view: entropy, keys and session IDs point into the live objects. The authenticated flag
// is a copy, so whoever runs an exchange must write it back to the key slot afterwards.
key_exchange_slot exchange_slot(const tls_settings& o, const control_session& s, key_slot* ks) {
  key_exchange_slot slot;
  slot.server = o.server;
  slot.spec = &o.spec;
  slot.own_sid = s.session_id_local.id;
  slot.remote_sid = ks->remote_sid.id;
  slot.entropy = ks->key_src.get();
  slot.keys = &ks->keys;
  slot.cert_verified = s.verify.verified;
  slot.authenticated = ks->authenticated;
  return slot;
}

// The username/password steps of a read, bound to the slot they judge; the settings'
// own hooks (plugins) keep their argument.
struct exchange_binding {
  // Lives on the stack of run_key_exchange_read, so the hooks bound to it are valid only during
  // that call.
  tls_peer* p;
  control_session* s;
  key_slot* ks;
  const key_exchange_settings* outer;
};

// The hooks are plain function pointers and cannot capture anything, so the binding reaches them
// through hook_arg. Each one translates between the key exchange's view and the real key slot.
void bind_auth_hooks(key_exchange_settings* kx, exchange_binding* b) {
  b->outer = &b->p->opt.kx;
  kx->hook_arg = b;
  kx->user_pass_verify = [](void* arg, key_exchange_slot* slot, const char* user, const char* pass) {
    auto* b = static_cast<exchange_binding*>(arg);
    // Starts from refused with nothing pending, so a verdict from an earlier attempt cannot carry
    // over into this one.
    b->ks->authenticated = false;
    b->ks->auth_deferred = false;
    verify_peer_credentials(b->p, b->s, b->ks, user, pass);
    slot->authenticated = b->ks->authenticated;
  };
  kx->final_auth_checks = [](void* arg, key_exchange_slot* slot) {
    auto* b = static_cast<exchange_binding*>(arg);
    // The verdict is copied both ways: final_auth_checks works on the key slot, while the key
    // exchange goes on with its own copy.
    b->ks->authenticated = slot->authenticated;
    final_auth_checks(b->p, b->s, b->ks);
    slot->authenticated = b->ks->authenticated;
  };
  kx->tls_final = nullptr;
  // hook_arg now holds the binding, so the settings' hook needs a wrapper that hands it its own
  // argument. Without an outer hook the pointer stays null, and the exchange still sees that there
  // is none.
  if (b->outer->tls_final)
    kx->tls_final = [](void* arg, key_exchange_slot* slot) {
      auto* b = static_cast<exchange_binding*>(arg);
      return b->outer->tls_final(b->outer->hook_arg, slot);
    };
}

bool run_key_exchange_write(tls_peer* p, control_session* s, key_slot* ks) {
  const tls_settings& o = p->opt;
  const key_exchange_settings kx = exchange_settings(o);
  key_exchange_slot slot = exchange_slot(o, *s, ks);
  // Discards whatever the buffer held. tls_process therefore calls this only when the previous
  // plaintext has gone out.
  KELMAR_ASSERT(buf_init(&ks->plaintext_write_buf, 0));
  bool ok;
  if (o.key_method == 1) {
    ok = send_key_method_1(&ks->plaintext_write_buf, kx, &slot);
  } else {
    const std::string info = peer_info_text(o.push_peer_info_detail, o.gw_hwaddr, o.es);
    credentials* auth = nullptr;
    // Only a client with a credentials source sends a username and password; otherwise auth stays
    // null and null strings are passed on.
    if (!o.server && o.auth_user_pass_file) {
      auth_credentials_setup(o.auth_user_pass_file, o.static_challenge_text, o.static_challenge_echo);
      auth = auth_credentials();
    }
    ok = send_key_method_2(&ks->plaintext_write_buf, kx, &slot, auth ? auth->username : nullptr,
                           auth ? auth->password : nullptr, info.c_str());
    // The credentials are needed only until they are in the record, so they are purged straight
    // after it is built, on failure too.
    if (auth) purge_credentials(auth, false);
  }
  ks->authenticated = slot.authenticated;
  return ok;
}

bool run_key_exchange_read(tls_peer* p, control_session* s, key_slot* ks) {
  const tls_settings& o = p->opt;
  key_exchange_settings kx = exchange_settings(o);
  exchange_binding binding{p, s, ks, nullptr};
  // Only a server judges the peer's username and password; a client keeps the settings' hooks
  // unchanged.
  if (o.server) bind_auth_hooks(&kx, &binding);
  key_exchange_slot slot = exchange_slot(o, *s, ks);
  bool ok;
  if (o.key_method == 1) {
    ok = receive_key_method_1(&ks->plaintext_read_buf, kx, &slot);
  } else {
    std::string info;
    ok = receive_key_method_2(&ks->plaintext_read_buf, kx, &slot, &info);
    // The peer's info text is kept only after a successful read with username/password checking
    // on, so a failed attempt does not overwrite the earlier one.
    if (ok && kx.verify_user_pass) p->peer_info = info;
  }
  ks->authenticated = slot.authenticated;
  return ok;
}

// ---- one session's pass ---------------------------------------------------------------------
//
// tls_process renews a key that is due, retires an expired one, then runs the handshake
// steps below in their order until none changes anything, and ends with a bare
// acknowledgement and the wake-up time. Each step looks at the primary slot's state and
// buffers and says what it did.

enum class step { idle, changed, sent, failed };

struct session_pass {
  tls_peer* p;
  control_session* s;
  key_slot* ks;
  buffer* to_link;
  link_info* link;
  const char* fail_text = nullptr;   // logged on failure; null when the step logged its own
};

step fail(session_pass* c, const char* text) {
  c->fail_text = text;
  return step::failed;
}

// Our own renegotiation triggers: time, bytes, packets, or packet IDs close to wrapping.
void renegotiate_if_due(tls_peer* p, control_session* s) {
  const tls_settings& o = p->opt;
  key_slot* ks = &s->key[slot_primary];
  if (ks->state < S_ACTIVE) return;
  if ((o.renegotiate_seconds && now >= ks->established + o.renegotiate_seconds) ||
      (o.renegotiate_bytes > 0 && ks->n_bytes >= static_cast<std::uint64_t>(o.renegotiate_bytes)) ||
      (o.renegotiate_packets > 0 && ks->n_packets >= static_cast<std::uint64_t>(o.renegotiate_packets)) ||
      pid_close_to_wrap(ks->pid.send)) {
    msg(D_TLS_DEBUG_LOW, "TLS: soft reset sec=%d bytes=%" PRIu64 "/%d pkts=%" PRIu64 "/%d",
        static_cast<int>(ks->established + o.renegotiate_seconds - now), ks->n_bytes, o.renegotiate_bytes,
        ks->n_packets, o.renegotiate_packets);
    key_slot_renew(p, s);
  }
}

// The retiring key ends at its expiry; until then it sets the wake-up.
void retire_expired_key(control_session* s, int* wakeup) {
  key_slot* lame = &s->key[slot_retiring];
  if ((lame->state >= S_INITIAL && now >= lame->must_die) || lame->state == S_ERROR) {
    key_slot_free(lame);
    msg(D_TLS_DEBUG_LOW, "TLS: tls_process: killed expiring key");
  } else if (lame->state >= S_INITIAL) {
    lower_wakeup(wakeup, lame->must_die - now);
  }
}

// S_INITIAL: queue the reset message and start the negotiation clock.
step queue_reset(session_pass* c) {
  const tls_settings& o = c->p->opt;
  key_slot* ks = c->ks;
  if (ks->state != S_INITIAL) return step::idle;
  buffer* buf = rwin_take_for_output(&ks->send_window);
  if (!buf) return step::idle;
  ks->must_negotiate = now + o.handshake_window;
  const int half = o.renegotiate_seconds / 2;
  ks->auth_deferred_expire =
      now + (o.renegotiate_seconds ? (o.handshake_window < half ? o.handshake_window : half) : o.handshake_window);
  rwin_store_outgoing(&ks->send_window, buf, ks->initial_opcode);
  ks->state = S_PRE_START;
  if (ks->initial_opcode != P_CONTROL_SOFT_RESET_V1) mgmt_state(c->p, "WAIT");
  return step::changed;
}

// The negotiation deadline: a slot not yet active fails, an active one turns normal.
step negotiation_deadline(session_pass* c) {
  key_slot* ks = c->ks;
  if (now < ks->must_negotiate) return step::idle;
  if (ks->state < S_ACTIVE) {
    msg(D_TLS_ERRORS,
        "TLS Error: TLS key negotiation failed to occur within %d seconds (check your network connectivity)",
        c->p->opt.handshake_window);
    return step::failed;
  }
  ks->state = S_NORMAL_OP;
  ks->must_negotiate = 0;
  return step::idle;
}

// Nothing sent waits for an acknowledgement and nothing received waits for ours.
bool all_acknowledged(const key_slot& ks) { return rwin_idle(ks.send_window) && ack_list_empty(ks.recv_acks); }

// S_PRE_START: our reset was acknowledged and we owe nothing.
step reset_acknowledged(session_pass* c) {
  if (c->ks->state != S_PRE_START || !all_acknowledged(*c->ks)) return step::idle;
  c->ks->state = S_START;
  return step::changed;
}

// Writes the texts queued before the slot was active.
void flush_payload_queue(key_slot* ks) {
  while (!ks->payload_queue.empty()) {
    std::vector<std::uint8_t>& text = ks->payload_queue.front();
    (void)tls_write_plaintext_const(ks->tls.get(), text.data(), static_cast<int>(text.size()));
    OPENSSL_cleanse(text.data(), text.size());
    ks->payload_queue.pop_front();
  }
}

// Both key records are through (client S_GOT_KEY, server S_SENT_KEY) and every message
// is acknowledged: the slot becomes active.
step become_active(session_pass* c) {
  const tls_settings& o = c->p->opt;
  key_slot* ks = c->ks;
  if (ks->state != (o.server ? S_SENT_KEY : S_GOT_KEY) || !all_acknowledged(*ks)) return step::idle;
  ks->established = now;
  if (ks->key_id > 0) ++g_run_counters.renegotiations;
  if (msg_test(D_HANDSHAKE)) print_connection_details(ks->tls.get(), "Control Channel:");
  ks->state = S_ACTIVE;
  if (o.set_outgoing_addr) {
    const std::string& cn = c->s->verify.common_name;
    o.set_outgoing_addr(o.hook_arg, c->link, ks->remote_addr, cn.empty() ? nullptr : cn.c_str());
  }
  flush_payload_queue(ks);
  return step::changed;
}

// The header of a control packet from this slot.
control_header slot_header(const control_session& s, const key_slot& ks, int opcode) {
  control_header h;
  h.opcode = opcode;
  h.key_id = ks.key_id;
  h.local = s.session_id_local;
  h.remote = ks.remote_sid;
  return h;
}

// One (re)transmission per call; it ends the pass.
step retransmit(session_pass* c) {
  key_slot* ks = c->ks;
  if (buf_len(*c->to_link) != 0 || !rwin_due(ks->send_window, now)) return step::idle;
  int opcode = 0;
  buffer* stored = rwin_next_due(&ks->send_window, now, &opcode);
  KELMAR_ASSERT(stored);
  KELMAR_ASSERT(addr_defined(ks->remote_addr));
  // Sealing prepends into the head room only: the stored message stays as it is.
  buffer copy = *stored;
  const control_header h = slot_header(*c->s, *ks, opcode);
  KELMAR_ASSERT(control_packet_seal(&copy, h, &ks->recv_acks, ACK_MAX_PIGGYBACK, true, c->s->tls_auth, now));
  hand_out(c->p, copy, *ks, c->to_link);
  return step::sent;
}

// Incoming ciphertext, in message order; an empty message is taken at once.
step incoming_ciphertext(session_pass* c) {
  key_slot* ks = c->ks;
  int op = 0;
  buffer* in = rwin_next_in_order(&ks->recv_window, &op);
  if (!in) return step::idle;
  int status = 1;
  if (buf_len(*in) > 0) status = tls_write_ciphertext(ks->tls.get(), in);
  if (status == -1) return fail(c, "TLS Error: Incoming Ciphertext -> TLS object write error");
  if (status != 1) return step::idle;
  rwin_release(&ks->recv_window, in, true);
  return step::changed;
}

// Incoming plaintext, once the last record was consumed.
step incoming_plaintext(session_pass* c) {
  key_slot* ks = c->ks;
  if (buf_len(ks->plaintext_read_buf) != 0) return step::idle;
  KELMAR_ASSERT(buf_init(&ks->plaintext_read_buf, 0));
  const int status = tls_read_plaintext(ks->tls.get(), &ks->plaintext_read_buf, TLS_CHANNEL_BUF_SIZE);
  if (status == -1) return fail(c, "TLS Error: TLS object -> incoming plaintext read error");
  return status == 1 ? step::changed : step::idle;
}

// Our key record: a client first (S_START), a server in answer (S_GOT_KEY).
step send_own_key(session_pass* c) {
  key_slot* ks = c->ks;
  if (buf_len(ks->plaintext_write_buf) != 0 || ks->state != (c->p->opt.server ? S_GOT_KEY : S_START))
    return step::idle;
  if (!run_key_exchange_write(c->p, c->s, ks)) return step::failed;
  ks->state = S_SENT_KEY;
  return step::changed;
}

// The peer's key record: a client after its own (S_SENT_KEY), a server first (S_START).
step receive_peer_key(session_pass* c) {
  key_slot* ks = c->ks;
  if (buf_len(ks->plaintext_read_buf) <= 0 || ks->state != (c->p->opt.server ? S_START : S_SENT_KEY))
    return step::idle;
  if (!run_key_exchange_read(c->p, c->s, ks)) return step::failed;
  ks->state = S_GOT_KEY;
  return step::changed;
}

step outgoing_plaintext(session_pass* c) {
  key_slot* ks = c->ks;
  if (buf_len(ks->plaintext_write_buf) <= 0) return step::idle;
  const int status = tls_write_plaintext(ks->tls.get(), &ks->plaintext_write_buf);
  if (status == -1) return fail(c, "TLS ERROR: Outgoing Plaintext -> TLS object write error");
  return status == 1 ? step::changed : step::idle;
}

// Outgoing ciphertext into a new control message, once the reset is acknowledged.
step outgoing_ciphertext(session_pass* c) {
  key_slot* ks = c->ks;
  if (ks->state < S_START) return step::idle;
  buffer* out = rwin_take_for_output(&ks->send_window);
  if (!out) return step::idle;
  const int status = tls_read_ciphertext(ks->tls.get(), out, control_payload_size(c->p->opt.frame));
  if (status == -1) return fail(c, "TLS Error: Ciphertext -> reliable TCP/UDP transport read error");
  if (status != 1) return step::idle;
  rwin_store_outgoing(&ks->send_window, out, P_CONTROL_V1);
  return step::changed;
}

// The handshake steps in their order: each sees what the ones before it did.
using step_fn = step (*)(session_pass*);
constexpr step_fn kSessionSteps[] = {
    queue_reset,        negotiation_deadline, reset_acknowledged, become_active,
    retransmit,         incoming_ciphertext,  incoming_plaintext, send_own_key,
    receive_peer_key,   outgoing_plaintext,   outgoing_ciphertext,
};

// Runs the steps until none changes anything; a sent packet or a failure ends the run.
step run_session_steps(session_pass* c) {
  bool changed;
  do {
    changed = false;
    for (step_fn fn : kSessionSteps) {
      const step r = fn(c);
      if (r == step::sent || r == step::failed) return r;
      if (r == step::changed) changed = true;
    }
  } while (changed);
  return step::idle;
}

// Acknowledgements that did not ride on a message; true when a packet left.
bool send_bare_acks(session_pass* c) {
  key_slot* ks = c->ks;
  if (buf_len(*c->to_link) != 0 || ack_list_empty(ks->recv_acks)) return false;
  buffer ack = ks->ack_write_buf;
  KELMAR_ASSERT(buf_init(&ack, frame_head_space(c->p->opt.frame, 0)));
  const control_header h = slot_header(*c->s, *ks, P_ACK_V1);
  KELMAR_ASSERT(control_packet_seal(&ack, h, &ks->recv_acks, ACK_MAX, false, c->s->tls_auth, now));
  hand_out(c->p, ack, *ks, c->to_link);
  return true;
}

// When to come back; true when that is within a second.
bool schedule_next_call(const tls_settings& o, const key_slot& ks, int* wakeup) {
  if (ks.state >= S_INITIAL) {
    lower_wakeup(wakeup, rwin_wait_time(ks.send_window, now));
    if (ks.must_negotiate) lower_wakeup(wakeup, ks.must_negotiate - now);
  }
  if (ks.established && o.renegotiate_seconds) lower_wakeup(wakeup, ks.established + o.renegotiate_seconds - now);
  if (*wakeup > 0) return false;
  *wakeup = 1;
  return true;
}

bool fail_slot(const session_pass& c) {
  ++g_run_counters.tls_errors;
  if (c.fail_text) msg(D_TLS_ERRORS, "%s", c.fail_text);
  ERR_clear_error();
  c.ks->state = S_ERROR;
  msg(D_TLS_ERRORS, "TLS Error: TLS handshake failed");
  return false;
}

// One session's work; true when the call was active (a packet left or a call is due
// within a second).
bool tls_process(tls_peer* p, control_session* s, buffer* to_link, link_info* link, int* wakeup) {
  session_pass c{p, s, &s->key[slot_primary], to_link, link};
  KELMAR_ASSERT(c.ks->state != S_UNDEF && c.ks->state != S_ERROR);
  KELMAR_ASSERT(session_id_defined(s->session_id_local));

  renegotiate_if_due(p, s);
  retire_expired_key(s, wakeup);
  const step r = run_session_steps(&c);
  if (r == step::failed) return fail_slot(c);
  bool active = r == step::sent;
  if (send_bare_acks(&c)) active = true;
  if (schedule_next_call(p->opt, *c.ks, wakeup)) active = true;
  return active;
}

}  // namespace

// ---- names --------------------------------------------------------------------------------

const char* state_name(int state) {
  switch (state) {
    case S_UNDEF: return "S_UNDEF";
    case S_INITIAL: return "S_INITIAL";
    case S_PRE_START: return "S_PRE_START";
    case S_START: return "S_START";
    case S_SENT_KEY: return "S_SENT_KEY";
    case S_GOT_KEY: return "S_GOT_KEY";
    case S_ACTIVE: return "S_ACTIVE";
    case S_NORMAL_OP: return "S_NORMAL_OP";
    case S_ERROR: return "S_ERROR";
    default: return "S_???";
  }
}

const char* session_index_name(int i) {
  switch (i) {
    case TM_ACTIVE: return "TM_ACTIVE";
    case TM_UNTRUSTED: return "TM_UNTRUSTED";
    case TM_LAME_DUCK: return "TM_LAME_DUCK";
    default: return "TM_???";
  }
}

// ---- settings -------------------------------------------------------------------------

bool tls_hold_first_transmission(bool server, int link_proto) {
  return server && link_proto == PROTO_TCPv4_SERVER;
}

// The context, tls-auth key, verification settings and persisted state are kept as pointers, so
// they must outlive the settings and the peers built from them.
void tls_settings_init(tls_settings* s, const option_set& o, const tls_context* ctx, const cipher_spec& spec,
                       key_context_pair* tls_auth_key, const tls_verify_settings* verify, pid_persist* persist,
                       int link_proto, const frame_layout& tls_auth_frame) {
  *s = tls_settings{};
  s->ctx = ctx;
  s->spec = spec;
  s->server = o.tls_server;
  s->hold_first = tls_hold_first_transmission(o.tls_server, link_proto);
  s->key_method = o.key_method;
  s->replay = o.replay;
  s->single_session = o.single_session;
  s->disable_occ = !o.occ;
  // Gives 2 when peer info is pushed explicitly, 1 for a client that merely pulls, and 0
  // otherwise; run_key_exchange_write passes it to peer_info_text.
  s->push_peer_info_detail = o.push_peer_info ? 2 : o.pull ? 1 : 0;
  s->transition_window = o.transition_window;
  s->handshake_window = o.handshake_window;
  s->tls_timeout = o.tls_timeout;
  s->renegotiate_bytes = o.renegotiate_bytes;
  s->renegotiate_packets = o.renegotiate_packets;
  s->renegotiate_seconds = o.renegotiate_seconds;
  s->verify = verify;
  s->ssl_flags = o.ssl_flags;
  s->auth_user_pass_verify_script = o.auth_user_pass_verify_script;
  s->auth_user_pass_verify_via_file = o.auth_user_pass_verify_script_via_file;
  s->tmp_dir = o.tmp_dir;
  s->client_config_dir_exclusive = o.ccd_exclusive ? o.client_config_dir : nullptr;
  s->mgmt_client_auth = (o.management_flags & MF_CLIENT_AUTH) != 0;
  s->kx.verify_user_pass = o.tls_server && (o.auth_user_pass_verify_script || s->mgmt_client_auth);
  if (o.pull) s->auth_user_pass_file = o.auth_user_pass_file;
  s->static_challenge_text = o.sc_info.text;
  s->static_challenge_echo = o.sc_info.echo;
  s->crypto_flags_and = ~PROT_LONG_PACKET_ID;
  // fill_options applies the and-mask first, which removes the long packet ID flag, and then this
  // value, which restores it for OFB and CFB ciphers only.
  s->crypto_flags_or = spec.cipher && cipher_kt_mode_ofb_cfb(spec.cipher) ? PROT_LONG_PACKET_ID : 0;
  s->replay_window = o.replay_window;
  s->replay_time = o.replay_time;
  s->connection_oriented = proto_is_stream(link_proto);
  // Control packets use long packet IDs whatever the data cipher is.
  s->tls_auth.flags = PROT_LONG_PACKET_ID;
  if (tls_auth_key && key_context_pair_defined(*tls_auth_key)) {
    s->tls_auth.key_pair = tls_auth_key;
    s->tls_auth.persist = persist;
  }
  s->frame = tls_auth_frame;
}

// ---- peer lifecycle -----------------------------------------------------------------------

void tls_peer_deleter::operator()(tls_peer* p) const { tls_peer_free(p); }

tls_peer* tls_peer_new(const tls_settings& s) {
  auto* p = new tls_peer;
  // The peer works on its own copy. The sessions point at that copy, so changes made later through
  // the peer, such as the option strings, reach them too.
  p->opt = s;
  // Key scan: active primary, active retiring, lame-duck retiring.
  p->scan_session[0] = TM_ACTIVE;
  // The order is also the preference when a send key is chosen. TM_UNTRUSTED is not in the scan,
  // so a new session carries no data until it has been promoted.
  p->scan_slot[0] = slot_primary;
  p->scan_session[1] = TM_ACTIVE;
  p->scan_slot[1] = slot_retiring;
  p->scan_session[2] = TM_LAME_DUCK;
  p->scan_slot[2] = slot_retiring;
  p->use_peer_id = false;
  for (int i = 0; i < TM_SIZE; ++i) {
    p->session[i] = std::make_unique<control_session>();
    p->session[i]->opt = &p->opt;
  }
  return p;
}

// Turns the empty sessions of tls_peer_new into live ones. The control frame has to be set up
// first, because key_slot_init sizes its buffers from it.
void tls_peer_finalize(tls_peer* p, const frame_layout& data_frame) {
  KELMAR_ASSERT(p->opt.ctx && tls_context_ready(*p->opt.ctx));
  KELMAR_ASSERT(p->opt.verify);
  control_frame_setup(&p->opt.frame, data_frame);
  session_init(p, TM_ACTIVE);
  // In single-session mode this entry stays empty, and the router refuses a reset that would open
  // a second session.
  if (!p->opt.single_session) session_init(p, TM_UNTRUSTED);
}

// Null becomes an empty string. The strings are read anew at each key exchange, so they must be
// set before the first one starts.
void tls_peer_set_option_strings(tls_peer* p, const char* local, const char* remote) {
  p->opt.local_options = local ? local : "";
  p->opt.remote_options = remote ? remote : "";
}

void tls_peer_free(tls_peer* p) {
  if (!p) return;
  for (auto& s : p->session)
    if (s) session_free(s.get());
  delete p;
}

// ---- the driver ---------------------------------------------------------------------------

int tls_multi_process(tls_peer* p, buffer* to_link, net_addr* to_link_addr, link_info* link, int* wakeup) {
  // Runs the sessions first, then checks authentication, expires the lame duck and promotes a
  // finished newcomer. Promotion and error counting thus see the states this pass has just
  // produced.
  bool active = false;
  bool session_error = false;

  for (int i = 0; i < TM_SIZE; ++i) {
    control_session* s = p->session[i].get();
    key_slot* ks = &s->key[slot_primary];

    // A client learns its peer from the link.
    if (i == TM_ACTIVE && ks->state == S_INITIAL && link && link->lsa && addr_defined(link->lsa->peer))
      ks->remote_addr = link->lsa->peer;

    if (ks->state >= S_INITIAL && addr_defined(ks->remote_addr)) {
      // An earlier session may already have filled to_link. The address is copied only when this
      // session wrote the packet, so packet and address stay together.
      const bool was_empty = buf_len(*to_link) == 0;
      if (tls_process(p, s, to_link, link, wakeup)) active = true;
      if (was_empty && buf_len(*to_link) > 0 && to_link_addr) *to_link_addr = p->to_link_addr;

      s = p->session[i].get();
      ks = &s->key[slot_primary];
      if (ks->state == S_ERROR) {
        ++p->n_soft_errors;
        if (i == TM_ACTIVE) session_error = true;
        // A failed renegotiation need not stop traffic: if the old key still works, the whole
        // session moves to TM_LAME_DUCK, where the third scan entry finds that key until must_die,
        // and a fresh session starts in TM_ACTIVE. In the other cases the session is simply
        // started again.
        if (i == TM_ACTIVE && s->key[slot_retiring].state >= S_ACTIVE && !p->opt.single_session)
          move_session(p, TM_LAME_DUCK, TM_ACTIVE, true);
        else
          session_reset(p, i);
      }
    }
  }

  // The session work may have taken a while, so the clock is refreshed before the expiry check
  // below.
  update_time();
  const int status = auth_status_check(p, AUTH_STATUS_LATENCY);

  // The lame-duck session ends with its retiring key.
  {
    const key_slot& lame = p->session[TM_LAME_DUCK]->key[slot_retiring];
    if ((lame.state >= S_INITIAL && now >= lame.must_die) || lame.state == S_ERROR) {
      session_zero(p, TM_LAME_DUCK);
      msg(D_TLS_DEBUG_LOW, "TLS: tls_multi_process: killed expiring key");
    }
  }

  // A new session that can decrypt replaces the active one.
  if (decrypt_ready(p->opt, p->session[TM_UNTRUSTED]->key[slot_primary])) {
    // Waiting for decrypt_ready means that a newcomer must get through the key exchange before it
    // displaces the running session; a reset packet alone does not do that.
    move_session(p, TM_ACTIVE, TM_UNTRUSTED, true);
    msg(D_TLS_DEBUG_LOW, "TLS: tls_multi_process: untrusted session promoted to %strusted",
        status == AUTH_SUCCEEDED ? "" : "semi-");
  }

  // Evaluated after the moves above, so a failure covered by a surviving lame-duck key counts only
  // as a soft error.
  if (session_error && !tls_any_key_active(p)) ++p->n_hard_errors;

  // A refused authentication outranks activity, even if a packet is waiting in to_link.
  if (status == AUTH_FAILED) return TLSMP_KILL;
  return active ? TLSMP_ACTIVE : TLSMP_INACTIVE;
}

// ---- incoming packets ---------------------------------------------------------------------
//
// tls_route_incoming hands each packet to the handler of its opcode. A data packet finds
// its key; a control packet finds its session (or opens one with a hard reset), is opened
// with the session's tls-auth options and lands in the primary slot's windows.

namespace {

// How routing a packet ended.
enum class route { data, consumed, error, soft_error };

// One incoming packet on its way to a session.
struct incoming {
  tls_peer* p;
  const net_addr& from;
  buffer* buf;
  protection_options* opt;
  int op;
  int key_id;
  session_id sid{};
  int index = TM_SIZE;      // the session it belongs to
  bool new_link = false;    // it binds the session to its peer
  bool burst = false;       // it grants the session's burst of retransmissions
  scratch sc{};

  const char* from_text() { return addr_text(from, &sc.a); }
};

// A data packet goes to the first key that may decrypt it: same key ID, authenticated,
// no decision pending, from the key's peer.
route route_data(incoming* in) {
  tls_peer* p = in->p;
  for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
    key_slot* ks = scan_slot(p, i);
    if (!decrypt_ready(p->opt, *ks) || ks->key_id != in->key_id || !ks->authenticated || ks->auth_deferred ||
        !addr_port_match(in->from, ks->remote_addr))
      continue;
    fill_options(p, ks, in->opt);
    int kid = 0;
    const buffer whole = *in->buf;
    if (!data_header_strip(in->buf, &kid, &in->from)) return route::soft_error;
    protection_options* opt = in->opt;
    opt->head_len = buf_len(whole) - buf_len(*in->buf);
    KELMAR_ASSERT(opt->head_len > 0 && opt->head_len <= DATA_HEAD_MAX);
    std::memcpy(opt->head, buf_bptr(whole), static_cast<std::size_t>(opt->head_len));
    ks->n_packets += 1;
    ks->n_bytes += static_cast<std::uint64_t>(buf_len(*in->buf));
    return route::data;
  }
  msg(D_TLS_ERRORS, "TLS Error: local/remote TLS keys are out of sync: %s [%d]", in->from_text(), in->key_id);
  return route::error;
}

route route_unknown(incoming* in) {
  msg(D_TLS_ERRORS, "TLS Error: unknown opcode received from %s op=%d", in->from_text(), in->op);
  return route::soft_error;
}

// The sender's session ID names the session; the lame duck takes no control packets.
bool find_session(incoming* in) {
  int peek_op = 0, peek_key = 0;
  if (!control_packet_peek(*in->buf, &peek_op, &peek_key, &in->sid) || !session_id_defined(in->sid)) {
    msg(D_TLS_ERRORS, "TLS Error: session-id not found in packet from %s", in->from_text());
    return false;
  }
  int i = 0;
  for (; i < TM_SIZE; ++i)
    if (session_id_equal(in->sid, in->p->session[i]->key[slot_primary].remote_sid)) break;
  in->index = i;
  if (i == TM_LAME_DUCK) {
    msg(D_TLS_ERRORS, "TLS ERROR: received control packet with stale session-id=%s",
        print_session_id(in->sid, &in->sc.a));
    return false;
  }
  return true;
}

// A packet of a known session (or of the first one, just accepted), from the session's peer.
// A soft reset of a slot that can decrypt starts the peer's renegotiation; one of a slot
// still negotiating answers ours.
bool open_known_session(incoming* in) {
  tls_peer* p = in->p;
  if (in->index != TM_ACTIVE && in->index != TM_UNTRUSTED) {
    msg(D_TLS_ERRORS, "TLS Error: Unroutable control packet received from %s (si=%d op=%s)", in->from_text(),
        in->index, opcode_name(in->op));
    return false;
  }
  control_session* s = p->session[in->index].get();
  key_slot* ks = &s->key[slot_primary];
  if (!in->new_link && !addr_port_match(in->from, ks->remote_addr)) {
    msg(D_TLS_ERRORS, "TLS Error: Received control packet from unexpected IP addr: %s", in->from_text());
    return false;
  }
  if (in->op == P_CONTROL_SOFT_RESET_V1 && decrypt_ready(p->opt, *ks)) {
    if (!control_packet_open(in->buf, s->tls_auth, &in->from, now)) return false;
    key_slot_renew(p, s);
    return true;
  }
  if (in->op == P_CONTROL_SOFT_RESET_V1) in->burst = true;
  return control_packet_open(in->buf, s->tls_auth, &in->from, now);
}

// The first hard reset while nothing is in progress takes TM_ACTIVE.
bool accept_first_session(incoming* in) {
  tls_peer* p = in->p;
  if (p->opt.single_session && p->n_sessions >= 1) {
    msg(D_TLS_ERRORS,
        "TLS Error: Cannot accept new session request from %s due to session context expire or "
        "--single-session [1]",
        in->from_text());
    return false;
  }
  mgmt_state(p, "AUTH");
  msg(D_TLS_DEBUG_LOW, "TLS: Initial packet from %s, sid=%s", in->from_text(), print_session_id(in->sid, &in->sc.a));
  in->new_link = true;
  in->burst = true;
  in->index = TM_ACTIVE;
  p->session[TM_ACTIVE]->verify.untrusted_addr = in->from;
  return true;
}

// A hard reset while TM_ACTIVE is busy opens a new session beside it.
bool open_untrusted_session(incoming* in) {
  tls_peer* p = in->p;
  const tls_settings& o = p->opt;
  if (o.single_session) {
    msg(D_TLS_ERRORS,
        "TLS Error: Cannot accept new session request from %s due to session context expire or "
        "--single-session [2]",
        in->from_text());
    return false;
  }
  if (!opcode_is_hard_reset(in->op, o.key_method)) {
    msg(D_TLS_ERRORS, "TLS ERROR: new session local/remote key_method mismatch, local key_method=%d, op=%s",
        o.key_method, opcode_name(in->op));
    return false;
  }
  if (!control_packet_open(in->buf, p->session[TM_UNTRUSTED]->tls_auth, &in->from, now)) return false;
  msg(D_TLS_DEBUG_LOW, "TLS: new session incoming connection from %s", in->from_text());
  in->new_link = true;
  in->index = TM_UNTRUSTED;
  p->session[TM_UNTRUSTED]->verify.untrusted_addr = in->from;
  return true;
}

// A hard reset with a session ID no session knows.
bool open_new_session(incoming* in) {
  const tls_settings& o = in->p->opt;
  if (!opcode_is_hard_reset(in->op, o.key_method)) {
    msg(D_TLS_ERRORS, "TLS ERROR: initial packet local/remote key_method mismatch, local key_method=%d, op=%s",
        o.key_method, opcode_name(in->op));
    return false;
  }
  if (!session_id_defined(in->p->session[TM_ACTIVE]->key[slot_primary].remote_sid))
    return accept_first_session(in) && open_known_session(in);
  return open_untrusted_session(in);
}

// Binds a new link, grants the burst, and checks the key ID.
bool bind_to_slot(incoming* in, control_session* s, key_slot* ks) {
  if (!in->new_link && !addr_port_match(in->from, ks->remote_addr)) {
    msg(D_TLS_ERRORS, "TLS Error: Existing session control channel packet from unknown IP address: %s",
        in->from_text());
    return false;
  }
  if (in->new_link) {
    ks->remote_sid = in->sid;
    ks->remote_addr = in->from;
    ++in->p->n_sessions;
  }
  if (in->burst && !s->burst) {
    rwin_burst(&ks->send_window, now);
    s->burst = true;
  }
  if (ks->key_id != in->key_id) {
    msg(D_TLS_ERRORS, "TLS ERROR: local/remote key IDs out of sync (%d/%d) ID: %s", ks->key_id, in->key_id,
        print_key_ids(in->p, &in->sc.a));
    return false;
  }
  return true;
}

// The acknowledgements free our sent messages; a message is stored and acknowledged.
bool take_message(incoming* in, const control_session& s, key_slot* ks) {
  control_packet pkt;
  pkt.opcode = in->op;
  pkt.key_id = in->key_id;
  pkt.sid = in->sid;
  if (!ack_list_read(&pkt.acks, in->buf, s.session_id_local)) {
    msg(D_TLS_ERRORS, "TLS Error: reading acknowledgement record from packet");
    return false;
  }
  rwin_drop_acked(&ks->send_window, pkt.acks);
  if (in->op != P_ACK_V1) {
    bool good = false;
    pkt.msg_id = buf_read_u32(in->buf, &good);
    pkt.has_msg_id = good;
    pkt.payload = *in->buf;
    (void)rwin_receive(&ks->recv_window, &ks->recv_acks, pkt);
  }
  return true;
}

// Every control opcode: find or open the session, then hand the packet to its primary slot.
route route_control(incoming* in) {
  if (!find_session(in)) return route::soft_error;
  const bool opened =
      in->index == TM_SIZE && opcode_is_hard_reset(in->op, 0) ? open_new_session(in) : open_known_session(in);
  if (!opened) return route::soft_error;
  control_session* s = in->p->session[in->index].get();
  key_slot* ks = &s->key[slot_primary];
  KELMAR_ASSERT(ks->state != S_UNDEF && ks->state != S_ERROR);
  KELMAR_ASSERT(session_id_defined(s->session_id_local));
  if (!bind_to_slot(in, s, ks) || !take_message(in, *s, ks)) return route::soft_error;
  return route::consumed;
}

// A hard reset must come from the other role.
route route_wrong_role(incoming* in) {
  msg(D_TLS_ERRORS, "TLS Error: client->client or server->server connection attempted from %s", in->from_text());
  return route::soft_error;
}

route route_client_reset(incoming* in) { return in->p->opt.server ? route_control(in) : route_wrong_role(in); }

route route_server_reset(incoming* in) { return in->p->opt.server ? route_wrong_role(in) : route_control(in); }

// Opcode -> handler; the first byte's opcode field has 5 bits.
using route_fn = route (*)(incoming*);
constexpr int kOpcodeCount = 1 << (8 - P_OPCODE_SHIFT);
constexpr std::array<route_fn, kOpcodeCount> kRouteByOpcode = [] {
  std::array<route_fn, kOpcodeCount> t{};
  t.fill(route_unknown);
  t[P_CONTROL_HARD_RESET_CLIENT_V1] = route_client_reset;
  t[P_CONTROL_HARD_RESET_SERVER_V1] = route_server_reset;
  t[P_CONTROL_SOFT_RESET_V1] = route_control;
  t[P_CONTROL_V1] = route_control;
  t[P_ACK_V1] = route_control;
  t[P_DATA_V1] = route_data;
  t[P_CONTROL_HARD_RESET_CLIENT_V2] = route_client_reset;
  t[P_CONTROL_HARD_RESET_SERVER_V2] = route_server_reset;
  t[P_DATA_V2] = route_data;
  return t;
}();

}  // namespace

bool tls_route_incoming(tls_peer* p, const net_addr& from, buffer* buf, protection_options* opt) {
  route r = route::consumed;
  bool control = false;
  if (buf_len(*buf) > 0) {
    const std::uint8_t first = *buf_bptr(*buf);
    incoming in{p, from, buf, opt, op_of(first), key_id_of(first)};
    r = kRouteByOpcode[static_cast<std::size_t>(in.op)](&in);
    if (r == route::data) return false;
    control = !opcode_is_data(in.op);
  }
  buf->len = 0;
  clear_options(p, opt);
  if (r == route::error || r == route::soft_error) ERR_clear_error();
  if (r == route::soft_error) ++p->n_soft_errors;
  return control;
}

// ---- outgoing data ------------------------------------------------------------------------

void tls_pick_send_key(tls_peer* p, buffer* buf, protection_options* opt) {
  p->save_slot = nullptr;
  if (buf_len(*buf) > 0) {
    key_slot* first = nullptr;
    key_slot* chosen = nullptr;
    for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
      key_slot* ks = scan_slot(p, i);
      if (!usable_for_send(*ks)) continue;
      if (!first) first = ks;
      if (now >= ks->auth_deferred_expire) {
        chosen = ks;
        break;
      }
    }
    if (!chosen) chosen = first;
    if (chosen) {
      fill_options(p, chosen, opt);
      opt->head_len = data_header_build(opt->head, chosen->key_id, !p->opt.server && p->use_peer_id, p->peer_id);
      p->save_slot = chosen;
      return;
    }
  }
  buf->len = 0;
  clear_options(p, opt);
}

void data_packet_tag(tls_peer* p, buffer* buf) {
  // Also covers the case where tls_pick_send_key found no key: it emptied the buffer and left
  // save_slot null, which would fail the assertion below.
  if (buf_len(*buf) <= 0) return;
  key_slot* ks = p->save_slot;
  KELMAR_ASSERT(ks);
  // Only a client that was given a peer ID uses the longer header; a server keeps the short form.
  const bool v2 = !p->opt.server && p->use_peer_id;
  if (!data_header_prepend(buf, ks->key_id, v2, p->peer_id)) {
    buf->len = 0;   // the frame reserves the header; without room the packet is dropped
    return;
  }
  ks->n_packets += 1;
  ks->n_bytes += static_cast<std::uint64_t>(buf_len(*buf));
}

// ---- control-channel texts ----------------------------------------------------------------

bool tls_send_text(tls_peer* p, const std::uint8_t* data, int len) {
  ERR_clear_error();
  key_slot* ks = &p->session[TM_ACTIVE]->key[slot_primary];
  bool ok;
  if (ks->state >= S_ACTIVE) {
    ok = tls_write_plaintext_const(ks->tls.get(), data, len) == 1;
  } else {
    // True here means accepted, not sent. The text waits in the primary slot until that key
    // reaches S_ACTIVE, which includes the time of a renegotiation, and is dropped if the slot is
    // freed before then.
    ks->payload_queue.emplace_back(data, data + len);
    ok = true;
  }
  ERR_clear_error();
  return ok;
}

bool tls_receive_text(tls_peer* p, buffer* out) {
  ERR_clear_error();
  key_slot* ks = &p->session[TM_ACTIVE]->key[slot_primary];
  bool ok = false;
  if (ks->state >= S_ACTIVE && buf_len(ks->plaintext_read_buf) > 0) {
    ok = buf_copy(out, ks->plaintext_read_buf);
    // Emptied whether or not the copy fitted, which lets tls_process read the next plaintext into
    // it.
    buf_wipe(&ks->plaintext_read_buf);
    ks->plaintext_read_buf.len = 0;
  }
  ERR_clear_error();
  return ok;
}

const char* print_key_ids(const tls_peer* p, arena* a) {
  std::string t;
  for (int i = 0; i < KEY_SCAN_SIZE; ++i) {
    const key_slot& ks = tls_scan_slot(p, i);
    char line[128];
    // An overlong entry is cut to the size of line; snprintf still terminates it.
    std::snprintf(line, sizeof line, " [key#%d state=%s id=%d sid=%s]", i, state_name(ks.state), ks.key_id,
                  print_session_id(ks.remote_sid, a));
    t += line;
  }
  // The local string ends with this function, so the result is copied into the caller's arena and
  // lives as long as that does.
  return string_alloc(t.c_str(), a);
}

// ---- accessors ------------------------------------------------------------------------------

const key_slot& tls_scan_slot(const tls_peer* p, int i) {
  KELMAR_ASSERT(i >= 0 && i < KEY_SCAN_SIZE);
  return p->session[p->scan_session[i]]->key[p->scan_slot[i]];
}

bool tls_any_key_active(const tls_peer* p) {
  // Covers the scanned slots only, so an untrusted session does not count as a working key.
  for (int i = 0; i < KEY_SCAN_SIZE; ++i)
    if (tls_scan_slot(p, i).state >= S_ACTIVE) return true;
  return false;
}

bool tls_decrypt_ready(const tls_peer* p, const key_slot& ks) { return decrypt_ready(p->opt, ks); }

const verify_session& tls_active_verify(const tls_peer* p) { return p->session[TM_ACTIVE]->verify; }

}  // namespace kelmar
