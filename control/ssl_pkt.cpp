// Control and data packet layouts, tls-auth sealing and opening, frames and the dump.
#include "control/ssl_pkt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace kelmar {

namespace {

constexpr msg_flags D_TLS_ERRORS = 1 | mute_category(3);

// The first byte of a V2 client hard reset with key ID 0. tls_auth_precheck compares against this
// one value, so a reset carrying another key ID does not pass there.
constexpr std::uint8_t HARD_RESET_CLIENT_V2_KEY0 = op_byte(P_CONTROL_HARD_RESET_CLIENT_V2, 0);

const char* addr_text(const net_addr* a, arena* ar) {
  return a ? addr_print(*a, ":", PS_SHOW_PORT, ar) : "[undef]";
}

// Stores v most significant byte first, whatever the host order: 0x01020304 becomes 01 02 03 04.
// Writing byte by byte also means p needs no alignment.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Exchanges the n1 bytes at p with the n2 bytes after them.
void swap_blocks(std::uint8_t* p, int n1, int n2) {
  std::uint8_t scratch[2 * SWAP_MAX];
  // Must come before the copies: scratch holds two blocks of SWAP_MAX, so each length is checked
  // on its own.
  KELMAR_ASSERT(n1 >= 0 && n2 >= 0 && n1 <= SWAP_MAX && n2 <= SWAP_MAX);
  // Builds the new order in scratch and copies it back. With n1 = 2 and n2 = 3, ABCDE becomes
  // CDEAB. Blocks of unequal size overlap their destinations, so direct copies would overwrite
  // bytes still to be moved.
  std::memcpy(scratch, p + n1, static_cast<std::size_t>(n2));
  std::memcpy(scratch + n2, p, static_cast<std::size_t>(n1));
  std::memcpy(p, scratch, static_cast<std::size_t>(n1 + n2));
}

// The tls-auth HMAC over a packet in wire order: packet ID, first byte and session ID,
// then the rest. Needs no copy and changes nothing.
bool wire_hmac_ok(const std::uint8_t* p, int len, key_context& dec) {
  const int h = dec.hmac_size;
  // The length test keeps every pointer below inside the packet and rest no further than its end;
  // a packet of exactly this minimum has an empty rest. The bound on h protects local.
  if (!dec.hmac || h <= 0 || h > EVP_MAX_MD_SIZE || len < CONTROL_HEAD_SIZE + h + TLS_AUTH_PID_SIZE)
    return false;
  // On the wire the HMAC sits right behind the first byte and session ID, with the packet ID after
  // it.
  const std::uint8_t* mac = p + CONTROL_HEAD_SIZE;
  const std::uint8_t* pid = mac + h;
  const std::uint8_t* rest = pid + TLS_AUTH_PID_SIZE;
  std::uint8_t local[EVP_MAX_MD_SIZE];
  // The HMAC covers the packet as it stood before swap_auth_block moved the head to the front, so
  // the packet ID is fed first. Feeding the bytes in wire order would give another value.
  if (!hmac_ctx_reset(dec.hmac.get()) || !hmac_ctx_update(dec.hmac.get(), pid, TLS_AUTH_PID_SIZE) ||
      !hmac_ctx_update(dec.hmac.get(), p, CONTROL_HEAD_SIZE) ||
      !hmac_ctx_update(dec.hmac.get(), rest, static_cast<int>(p + len - rest)) ||
      !hmac_ctx_final(dec.hmac.get(), local, h))
    return false;
  // The comparison takes the same time wherever the first difference lies, which memcmp does not
  // promise.
  return CRYPTO_memcmp(local, mac, static_cast<std::size_t>(h)) == 0;
}

}  // namespace

// ---- opcodes ---------------------------------------------------------------------------------

const char* opcode_name(int opcode) {
  switch (opcode) {
    case P_CONTROL_HARD_RESET_CLIENT_V1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case P_CONTROL_HARD_RESET_SERVER_V1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case P_CONTROL_SOFT_RESET_V1: return "P_CONTROL_SOFT_RESET_V1";
    case P_CONTROL_V1: return "P_CONTROL_V1";
    case P_ACK_V1: return "P_ACK_V1";
    case P_DATA_V1: return "P_DATA_V1";
    case P_CONTROL_HARD_RESET_CLIENT_V2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case P_CONTROL_HARD_RESET_SERVER_V2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case P_DATA_V2: return "P_DATA_V2";
    default: return "P_???";
  }
}

// Key method 0 accepts the resets of both methods, for callers that do not know the method yet or
// do not care. A method other than 0, 1 or 2 matches nothing.
bool opcode_is_hard_reset(int opcode, int key_method) {
  const bool m1 = opcode == P_CONTROL_HARD_RESET_CLIENT_V1 || opcode == P_CONTROL_HARD_RESET_SERVER_V1;
  const bool m2 = opcode == P_CONTROL_HARD_RESET_CLIENT_V2 || opcode == P_CONTROL_HARD_RESET_SERVER_V2;
  if (key_method == 1) return m1;
  if (key_method == 2) return m2;
  return key_method == 0 && (m1 || m2);
}

// ---- session IDs ---------------------------------------------------------------------------

bool session_id_defined(const session_id& s) {
  for (std::uint8_t b : s.id)
    if (b) return true;
  return false;
}

bool session_id_equal(const session_id& a, const session_id& b) {
  return std::memcmp(a.id, b.id, SID_SIZE) == 0;
}

session_id new_session_id() {
  session_id s;
  // Draws again if every byte came out zero, since session_id_defined would take such an ID for a
  // missing one.
  do prng_fill(s.id, SID_SIZE);
  while (!session_id_defined(s));
  return s;
}

const char* print_session_id(const session_id& s, arena* a) {
  return format_hex_ex(s.id, SID_SIZE, 0, 0, nullptr, a);
}

bool session_id_read(session_id* s, buffer* b) {
  // Reads into a local first, so a short buffer leaves *s as it was.
  session_id v;
  if (!buf_read(b, v.id, SID_SIZE)) return false;
  *s = v;
  return true;
}

bool session_id_write(const session_id& s, buffer* b, bool prepend) {
  return prepend ? buf_write_prepend(b, s.id, SID_SIZE) : buf_write(b, s.id, SID_SIZE);
}

// ---- acknowledgement list -------------------------------------------------------------------

bool ack_list_add(ack_list* l, std::uint32_t id) {
  // A full list and an ID already present both give false, so the caller cannot tell them apart
  // from the result. In both cases the list is unchanged.
  if (l->n >= ACK_MAX) return false;
  for (int i = 0; i < l->n; ++i)
    if (l->id[i] == id) return false;
  l->id[l->n++] = id;
  return true;
}

// Writes a count byte, that many IDs and, only when the count is above zero, the receiver's
// session ID. The oldest IDs go first and leave the list; the rest wait for a later packet.
// ack_list_read expects the same layout.
bool ack_list_write(ack_list* l, buffer* b, const session_id& receiver, int max, bool prepend) {
  KELMAR_ASSERT(l->n >= 0 && l->n <= ACK_MAX);
  // With three IDs listed and max 2, two are written and one stays. A negative max counts as zero,
  // which still writes the count byte.
  int n = l->n < max ? l->n : max;
  if (n < 0) n = 0;
  const int size = ack_section_size(n);
  std::uint8_t* p = prepend ? buf_prepend(b, size) : buf_write_alloc(b, size);
  // Nothing has been taken off the list yet, so a failed write loses no acknowledgement.
  if (!p) return false;
  *p++ = static_cast<std::uint8_t>(n);
  for (int i = 0; i < n; ++i, p += MSG_ID_SIZE) put_u32(p, l->id[i]);
  if (n > 0) {
    // The peer refuses acknowledgements that name no session, so the remote ID must be known
    // before any are sent.
    KELMAR_ASSERT(session_id_defined(receiver));
    std::memcpy(p, receiver.id, SID_SIZE);
  }
  // Moves the unsent IDs to the front in their old order: after sending two of three, the ID at
  // index 2 lands at index 0 and n becomes 1.
  for (int i = n; i < l->n; ++i) l->id[i - n] = l->id[i];
  l->n -= n;
  return true;
}

bool ack_list_read(ack_list* out, buffer* b, const session_id& own) {
  // Parses on a copy, so b and out change only when the whole section is good.
  buffer in = *b;
  const int n = buf_read_u8(&in);
  // A negative n means the buffer was empty. The upper bound must hold before the loop, which
  // writes n entries into l.id.
  if (n < 0 || n > ACK_MAX) return false;
  ack_list l;
  for (int i = 0; i < n; ++i) {
    bool good = false;
    l.id[i] = buf_read_u32(&in, &good);
    if (!good) return false;
  }
  l.n = n;
  if (n > 0) {
    session_id named;
    // The acknowledgements count only if they name our own session. The test for a defined ID also
    // rejects a zero ID when own is itself still unset.
    if (!session_id_read(&named, &in) || !session_id_defined(named) || !session_id_equal(named, own))
      return false;
  }
  *out = l;
  *b = in;
  return true;
}

// ---- tls-auth --------------------------------------------------------------------------------

bool tls_auth_active(const protection_options& opt, bool incoming) {
  // Each direction is judged by its own HMAC context, so one can be active without the other.
  if (!opt.key_pair) return false;
  const key_context& c = incoming ? opt.key_pair->decrypt : opt.key_pair->encrypt;
  return c.hmac != nullptr;
}

int tls_auth_block_size(const protection_options& opt, bool incoming) {
  if (!tls_auth_active(opt, incoming)) return 0;
  const key_context& c = incoming ? opt.key_pair->decrypt : opt.key_pair->encrypt;
  return c.hmac_size + TLS_AUTH_PID_SIZE;
}

bool swap_auth_block(buffer* buf, const protection_options& tls_auth, bool incoming) {
  const int a = tls_auth_block_size(tls_auth, incoming);
  const int b = CONTROL_HEAD_SIZE;
  // Callers must have checked that tls-auth is active; a block size of 0 stops the program here.
  KELMAR_ASSERT(a > 0 && a <= SWAP_MAX);
  if (buf_len(*buf) < a + b) return false;
  // Incoming packets start with the head and need the HMAC and packet ID moved in front of it;
  // outgoing packets start with the HMAC and packet ID and need the head in front. The total
  // length stays the same.
  if (incoming)
    swap_blocks(buf_bptr(*buf), b, a);
  else
    swap_blocks(buf_bptr(*buf), a, b);
  return true;
}

// Builds the packet from back to front around the payload already in buf: acknowledgements,
// session ID, first byte, then the tls-auth block. An ACK packet has no payload, so its
// acknowledgements are appended and the head is put before them.
bool control_packet_seal(buffer* buf, const control_header& h, ack_list* acks, int max_acks, bool prepend_acks,
                         const protection_options& tls_auth, std::time_t now) {
  KELMAR_ASSERT(opcode_is_control(h.opcode));
  KELMAR_ASSERT(prepend_acks || buf_len(*buf) == 0);   // appended only to an empty ACK packet
  const bool auth = tls_auth_active(tls_auth, false);
  int n = acks->n < max_acks ? acks->n : max_acks;
  if (n < 0) n = 0;
  const int ack_bytes = ack_section_size(n);
  // Adds up everything that will be put in front, so that lack of room is found before anything
  // changes. On false both buf and acks are untouched; past this point a failed write is fatal.
  const int head = CONTROL_HEAD_SIZE + (prepend_acks ? ack_bytes : 0) + tls_auth_block_size(tls_auth, false);
  if (!buf_valid(*buf) || buf_reverse_capacity(*buf) < head || (!prepend_acks && !buf_safe(*buf, ack_bytes)))
    return false;

  KELMAR_ASSERT(ack_list_write(acks, buf, h.remote, max_acks, prepend_acks));
  KELMAR_ASSERT(session_id_write(h.local, buf, true));
  const std::uint8_t first = op_byte(h.opcode, h.key_id);
  KELMAR_ASSERT(buf_write_prepend(buf, &first, 1));
  if (auth) {
    // No cipher: the packet ID and then the HMAC go in front, and the swap puts them
    // behind the first byte and session ID.
    KELMAR_ASSERT(tls_auth.pid && (tls_auth.flags & PROT_LONG_PACKET_ID));
    static const frame_layout no_frame;
    channel_encrypt(buf, buffer{}, tls_auth, no_frame, now);
    // channel_encrypt returns no status here; an empty buffer after it is treated as fatal.
    KELMAR_ASSERT(buf->len > 0);
    KELMAR_ASSERT(swap_auth_block(buf, tls_auth, false));
  }
  return true;
}

bool control_packet_open(buffer* buf, const protection_options& tls_auth, const net_addr* from, std::time_t now) {
  // Without tls-auth only the first byte and session ID are skipped; false means the packet is
  // shorter than that.
  if (!tls_auth_active(tls_auth, true)) return buf_advance(buf, CONTROL_HEAD_SIZE);

  // The tls-auth key pair only authenticates. With a cipher set, or with short packet IDs, the
  // layout assumed by the swap would not fit.
  KELMAR_ASSERT(!tls_auth.key_pair->decrypt.cipher);
  KELMAR_ASSERT(tls_auth.flags & PROT_LONG_PACKET_ID);
  // Keeps the position and length from before the check, because channel_decrypt may change them
  // even when it fails.
  const buffer orig = *buf;
  if (!swap_auth_block(buf, tls_auth, true)) {
    arena a = arena_new();
    msg(D_TLS_ERRORS, "TLS Error: cannot locate HMAC in incoming packet from %s", addr_text(from, &a));
    arena_free(&a);
    return false;
  }
  static const frame_layout no_frame;
  if (!channel_decrypt(buf, buffer{}, tls_auth, no_frame, now)) {
    *buf = orig;
    (void)swap_auth_block(buf, tls_auth, false);   // back to the bytes as they came
    arena a = arena_new();
    msg(D_TLS_ERRORS, "TLS Error: incoming packet authentication failed from %s", addr_text(from, &a));
    arena_free(&a);
    return false;
  }
  // Without packet-ID state the ID is still on the wire but was not consumed.
  if (!tls_auth.pid) KELMAR_ASSERT(buf_advance(buf, TLS_AUTH_PID_SIZE));
  // Once the HMAC and packet ID are gone, the first byte and session ID are in front again, and
  // buf moves on to the acknowledgement section.
  KELMAR_ASSERT(buf_advance(buf, CONTROL_HEAD_SIZE));
  return true;
}

bool control_packet_peek(const buffer& buf, int* opcode, int* key_id, session_id* sid) {
  // Reads from a copy, and the outputs are set only on success. The session ID may be all zero;
  // control_packet_parse tests for that itself.
  buffer in = buf;
  const int first = buf_read_u8(&in);
  session_id s;
  if (first < 0 || !session_id_read(&s, &in)) return false;
  *opcode = op_of(static_cast<std::uint8_t>(first));
  *key_id = key_id_of(static_cast<std::uint8_t>(first));
  *sid = s;
  return true;
}

// Checks in wire order: opcode, session ID, tls-auth, acknowledgements, message ID. The first
// failure decides the result, and out and the position and length in buf are updated only on OK.
ctl_parse control_packet_parse(buffer* buf, const protection_options& tls_auth, const session_id& own,
                               const net_addr* from, std::time_t now, control_packet* out) {
  // An empty packet gets the same answer as a data packet.
  if (buf_len(*buf) <= 0) return ctl_parse::NOT_CONTROL;
  const int op = op_of(*buf_bptr(*buf));
  if (opcode_is_data(op)) return ctl_parse::NOT_CONTROL;
  arena a = arena_new();
  ctl_parse r = ctl_parse::OK;
  control_packet p;
  // The head is peeked before control_packet_open runs, since opening moves past it.
  buffer in = *buf;
  if (!opcode_is_control(op)) {
    msg(D_TLS_ERRORS, "TLS Error: unknown opcode received from %s op=%d", addr_text(from, &a), op);
    r = ctl_parse::BAD_OPCODE;
  } else if (!control_packet_peek(in, &p.opcode, &p.key_id, &p.sid) || !session_id_defined(p.sid)) {
    msg(D_TLS_ERRORS, "TLS Error: session-id not found in packet from %s", addr_text(from, &a));
    r = ctl_parse::NO_SESSION_ID;
  } else if (!control_packet_open(&in, tls_auth, from, now)) {
    r = ctl_parse::AUTH_FAILED;
  } else if (!ack_list_read(&p.acks, &in, own)) {
    msg(D_TLS_ERRORS, "TLS Error: reading acknowledgement record from packet");
    r = ctl_parse::BAD_ACKS;
  } else if (p.opcode != P_ACK_V1) {
    // Every control packet except P_ACK_V1 carries its own message ID after the acknowledgements;
    // what follows it is the payload.
    bool good = false;
    p.msg_id = buf_read_u32(&in, &good);
    p.has_msg_id = good;
    if (!good) r = ctl_parse::NO_MSG_ID;
  }
  // The result is collected in r rather than returned from each branch so that the arena is freed
  // on every path.
  arena_free(&a);
  if (r != ctl_parse::OK) return r;
  p.payload = in;
  *out = p;
  *buf = in;
  return r;
}

// ---- data packets ---------------------------------------------------------------------------

int data_header_build(std::uint8_t* out, int key_id, bool use_peer_id, std::uint32_t peer_id) {
  static_assert(DATA_V2_HEAD_SIZE <= DATA_HEAD_MAX);
  if (use_peer_id) {
    // Puts the opcode byte in the top 8 bits and the peer ID in the lower 24. As put_u32 writes
    // the top byte first, the opcode still leads the packet. A peer ID of 0x01000005 is cut to 00
    // 00 05.
    put_u32(out, (std::uint32_t{op_byte(P_DATA_V2, key_id)} << 24) | (peer_id & 0xFFFFFFu));
    return DATA_V2_HEAD_SIZE;
  }
  out[0] = op_byte(P_DATA_V1, key_id);
  return OP_SIZE;
}

bool data_header_prepend(buffer* buf, int key_id, bool use_peer_id, std::uint32_t peer_id) {
  std::uint8_t h[DATA_HEAD_MAX];
  const int n = data_header_build(h, key_id, use_peer_id, peer_id);
  return buf_write_prepend(buf, h, n);
}

bool data_header_strip(buffer* buf, int* key_id, const net_addr* from) {
  if (buf_len(*buf) <= 0) return false;
  // Taken before the buffer advances, as the key ID is extracted from it at the end.
  const std::uint8_t first = *buf_bptr(*buf);
  const int op = op_of(first);
  if (op == P_DATA_V2) {
    // A bare header is not enough: at least OP_SIZE more bytes must follow it. The peer ID is
    // skipped along with the header and not passed back to the caller.
    if (buf->len - OP_SIZE < DATA_V2_HEAD_SIZE) {
      arena a = arena_new();
      msg(D_TLS_ERRORS, "Protocol error: received P_DATA_V2 from %s but length is < 4", addr_text(from, &a));
      arena_free(&a);
      return false;
    }
    KELMAR_ASSERT(buf_advance(buf, DATA_V2_HEAD_SIZE));
  } else if (op == P_DATA_V1) {
    KELMAR_ASSERT(buf_advance(buf, OP_SIZE));
  } else {
    return false;
  }
  *key_id = key_id_of(first);
  return true;
}

// ---- frames ----------------------------------------------------------------------------------

void tls_data_frame_overhead(frame_layout* data_frame) { frame_add_to_hdr_extra(data_frame, OP_SIZE); }

void control_frame_setup(frame_layout* control, const frame_layout& data_frame) {
  control->link_mtu = data_frame.link_mtu;
  control->link_extra = data_frame.link_extra;
  control->link_wrap = data_frame.link_wrap;
  frame_add_to_hdr_extra(control, CONTROL_FRAME_OVERHEAD);
  // Computed last, because the minimum has to reflect the link values and overhead set above.
  // tls_auth_precheck uses this value as its length limit.
  control->link_mtu_now = frame_link_mtu_min(*control);
}

// ---- first-packet test ------------------------------------------------------------------------

void tls_auth_precheck_init(tls_auth_precheck_state* s, const key_context_pair* tls_auth_pair,
                            const frame_layout& tls_auth_frame) {
  // Releases the keys of an earlier setup, so the state can be initialised again.
  key_context_pair_free(&s->key_pair);
  if (tls_auth_pair && key_context_pair_defined(*tls_auth_pair)) {
    key_context_copy(&s->key_pair.encrypt, tls_auth_pair->encrypt);
    key_context_copy(&s->key_pair.decrypt, tls_auth_pair->decrypt);
  }
  s->opt = protection_options{};
  // Points into the state object itself. A copied or moved state would still refer to the key pair
  // of the old one.
  s->opt.key_pair = &s->key_pair;
  s->opt.flags = PROT_LONG_PACKET_ID;
  s->frame = tls_auth_frame;
}

void tls_auth_precheck_frame(tls_auth_precheck_state* s, const frame_layout& data_frame) {
  control_frame_setup(&s->frame, data_frame);
}

void tls_auth_precheck_free(tls_auth_precheck_state* s) {
  key_context_pair_free(&s->key_pair);
  // Also drops the pointer to the freed key pair, so tls_auth_active finds none.
  s->opt = protection_options{};
}

// Tests a possible first packet without changing it, which is why it uses wire_hmac_ok instead of
// the in-place swap of control_packet_open.
bool tls_auth_precheck(const tls_auth_precheck_state& s, const buffer& pkt) {
  const int len = buf_len(pkt);
  if (len <= 0 || *buf_bptr(pkt) != HARD_RESET_CLIENT_V2_KEY0 || len > s.frame.link_mtu_now) return false;
  // Without tls-auth the first byte and the length are the whole test.
  if (!tls_auth_active(s.opt, true)) return true;
  // The HMAC alone decides; the packet ID is not looked at, so no replay window is needed.
  const bool ok = wire_hmac_ok(buf_bptr(pkt), len, s.opt.key_pair->decrypt);
  // Leaves no library error behind from this packet that a later, unrelated call could report as
  // its own.
  crypto_clear_error();
  return ok;
}

// ---- dump --------------------------------------------------------------------------------------

const char* packet_dump(const buffer& pkt, unsigned flags, arena* a) {
  buffer out = alloc_buf_arena(1024, a);   // a longer line is cut
  buffer in = pkt;
  const bool verbose = flags & PD_VERBOSE;
  const int first = buf_len(in) > 0 ? buf_read_u8(&in) : -1;
  if (first < 0) {
    (void)buf_printf(&out, "DATA UNDEF len=%d", buf_len(pkt));
    return buf_str(out);
  }
  if (flags & PD_TLS) {
    const int op = op_of(static_cast<std::uint8_t>(first));
    (void)buf_printf(&out, "%s kid=%d", opcode_name(op), key_id_of(static_cast<std::uint8_t>(first)));
    // For data packets only the first byte has been read, so the peer ID of a P_DATA_V2 packet is
    // counted and shown as part of DATA.
    if (!opcode_is_data(op)) {
      session_id sid;
      if (!session_id_read(&sid, &in)) return buf_str(out);
      if (verbose) (void)buf_printf(&out, " sid=%s", print_session_id(sid, a));
      // The caller passes the HMAC length in the low flag bits. Zero means no tls-auth, and then
      // neither an HMAC nor its packet ID is read.
      const int hmac_size = static_cast<int>(flags & PD_TLS_AUTH_HMAC_SIZE_MASK);
      if (hmac_size > 0) {
        std::uint8_t mac[256];
        if (hmac_size > 64 || !buf_read(&in, mac, hmac_size)) return buf_str(out);
        if (verbose) (void)buf_printf(&out, " tls_hmac=%s", format_hex(mac, hmac_size, 0, a));
        pid_value pid;
        if (!pid_read(&pid, &in, true)) return buf_str(out);
        (void)buf_printf(&out, " pid=%s", pid_print(pid, verbose, a));
      }
      const int n = buf_read_u8(&in);
      if (n < 0) return buf_str(out);
      (void)buf_printf(&out, " [");
      // The count is not held to ACK_MAX; the loop stops at the first missing ID. A count of 200
      // with two IDs behind it prints those two and ends the line.
      for (int i = 0; i < n; ++i) {
        bool good = false;
        const std::uint32_t id = buf_read_u32(&in, &good);
        if (!good) return buf_str(out);
        (void)buf_printf(&out, " %u", id);
      }
      if (n > 0) {
        session_id rsid;
        if (!session_id_read(&rsid, &in)) return buf_str(out);
        if (verbose) (void)buf_printf(&out, " sid=%s", print_session_id(rsid, a));
      }
      (void)buf_printf(&out, " ]");
      if (op != P_ACK_V1) {
        bool good = false;
        // This is the message ID, although it is printed as pid like the tls-auth packet ID above.
        const std::uint32_t id = buf_read_u32(&in, &good);
        if (!good) return buf_str(out);
        (void)buf_printf(&out, " pid=%u", id);
      }
    }
  } else {
    in = pkt;
  }
  // Covers what is left after the fields read above, or the whole packet when PD_TLS is not set.
  if (flags & PD_SHOW_DATA)
    (void)buf_printf(&out, " DATA %s", format_hex(buf_bptr(in), buf_len(in), 80, a));
  else
    (void)buf_printf(&out, " DATA len=%d", buf_len(in));
  return buf_str(out);
}

}  // namespace kelmar
