// Wire format of the TLS-mode link packets: the opcode/key-ID byte, session IDs, the
// acknowledgement section, control packets with and without the tls-auth HMAC block,
// the data-packet headers, the control frame and the one-line packet dump. Pure packet
// engines: nothing here reads a socket or a clock.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/buffer.h"
#include "datachannel/crypto.h"
#include "datachannel/mtu.h"
#include "transport/socket_addr.h"

namespace kelmar {

// ---- first byte: opcode (upper 5 bits) and key ID (lower 3 bits) -----------------------

inline constexpr int P_CONTROL_HARD_RESET_CLIENT_V1 = 1;
inline constexpr int P_CONTROL_HARD_RESET_SERVER_V1 = 2;
inline constexpr int P_CONTROL_SOFT_RESET_V1 = 3;
inline constexpr int P_CONTROL_V1 = 4;
inline constexpr int P_ACK_V1 = 5;
inline constexpr int P_DATA_V1 = 6;
inline constexpr int P_CONTROL_HARD_RESET_CLIENT_V2 = 7;
inline constexpr int P_CONTROL_HARD_RESET_SERVER_V2 = 8;
inline constexpr int P_DATA_V2 = 9;
inline constexpr int P_FIRST_OPCODE = 1;
inline constexpr int P_LAST_OPCODE = 9;

inline constexpr int P_OPCODE_SHIFT = 3;
inline constexpr int P_KEY_ID_MASK = 7;

constexpr std::uint8_t op_byte(int opcode, int key_id) {
  return static_cast<std::uint8_t>((opcode << P_OPCODE_SHIFT) | (key_id & P_KEY_ID_MASK));
}
constexpr int op_of(std::uint8_t b) { return b >> P_OPCODE_SHIFT; }
constexpr int key_id_of(std::uint8_t b) { return b & P_KEY_ID_MASK; }

// Opcode names; "P_???" outside 1..9.
const char* opcode_name(int opcode);
constexpr bool opcode_is_data(int op) { return op == P_DATA_V1 || op == P_DATA_V2; }
constexpr bool opcode_is_control(int op) {
  return op >= P_FIRST_OPCODE && op <= P_LAST_OPCODE && !opcode_is_data(op);
}
// A hard reset compatible with key_method (1 or 2; 0 accepts both methods).
bool opcode_is_hard_reset(int opcode, int key_method);

// ---- sizes -------------------------------------------------------------------------------

inline constexpr int SID_SIZE = 8;
inline constexpr int OP_SIZE = 1;
inline constexpr int CONTROL_HEAD_SIZE = OP_SIZE + SID_SIZE;     // first byte and sender's ID
inline constexpr int MSG_ID_SIZE = 4;
inline constexpr int ACK_MAX = 8;                // IDs in one acknowledgement section
inline constexpr int ACK_MAX_PIGGYBACK = 4;      // on a (re)transmitted control message
inline constexpr int DATA_V2_HEAD_SIZE = 4;      // first byte and 3 peer-ID bytes
inline constexpr int TLS_AUTH_PID_SIZE = PID_SIZE_LONG;
inline constexpr int SWAP_MAX = 256;             // largest block swap_auth_block moves

// Wire size of an acknowledgement section carrying n IDs.
constexpr int ack_section_size(int n) { return 1 + MSG_ID_SIZE * n + (n > 0 ? SID_SIZE : 0); }

// ---- session IDs ---------------------------------------------------------------------------

struct session_id {
  std::uint8_t id[SID_SIZE] = {};
};
static_assert(sizeof(session_id) == SID_SIZE);

bool session_id_defined(const session_id& s);   // not all zero
bool session_id_equal(const session_id& a, const session_id& b);
// Eight bytes from the nonce generator, drawn again while all zero.
session_id new_session_id();
// 16 lower-case hex digits, allocated from a.
const char* print_session_id(const session_id& s, arena* a);
// Reads 8 bytes off the front; false (b unchanged) when too short.
[[nodiscard]] bool session_id_read(session_id* s, buffer* b);
[[nodiscard]] bool session_id_write(const session_id& s, buffer* b, bool prepend);

// ---- acknowledgement list -------------------------------------------------------------------

// Message IDs still to acknowledge (or just read), in arrival order.
struct ack_list {
  int n = 0;
  std::uint32_t id[ACK_MAX] = {};
};

inline bool ack_list_empty(const ack_list& l) { return l.n == 0; }
// Queues id; an ID already present or a full list leaves the list unchanged (false).
bool ack_list_add(ack_list* l, std::uint32_t id);
// Writes min(n, max) IDs (and the receiver's session ID when any), at the front or the end
// of b, and removes them from the list. False without room (b and the list unchanged).
[[nodiscard]] bool ack_list_write(ack_list* l, buffer* b, const session_id& receiver, int max,
                                  bool prepend);
// Reads a section off the front of b into *out: count (at most 8), IDs and, with any ID, a
// session ID equal to own. False on any fault (b and *out unchanged).
[[nodiscard]] bool ack_list_read(ack_list* out, buffer* b, const session_id& own);

// ---- control packets ------------------------------------------------------------------------

// What identifies an outgoing control packet besides its body.
struct control_header {
  int opcode = 0;
  int key_id = 0;
  session_id local;    // the sender's own session ID
  session_id remote;   // the receiver's, as the sender knows it (needed with acknowledgements)
};

// tls-auth is in use on the send (or receive) side of these options.
bool tls_auth_active(const protection_options& opt, bool incoming);
// HMAC size + 8 with tls-auth on that side, else 0.
int tls_auth_block_size(const protection_options& opt, bool incoming);

// Seals buf (message ID and payload, or empty for P_ACK_V1) in place: acknowledgements
// taken from *acks (at most max_acks, before the body or appended), the sender's session
// ID and the first byte, then with tls-auth the packet ID and HMAC in their wire places.
// False when buf lacks room (buf and *acks unchanged); callers size buffers by the
// control frame, so that is an internal fault for them.
[[nodiscard]] bool control_packet_seal(buffer* buf, const control_header& h, ack_list* acks, int max_acks,
                                       bool prepend_acks, const protection_options& tls_auth,
                                       std::time_t now);

// Swaps the tls-auth block (HMAC and packet ID) with the first byte and session ID:
// outgoing from HMAC-first to wire order, incoming back. False when buf is too short.
[[nodiscard]] bool swap_auth_block(buffer* buf, const protection_options& tls_auth, bool incoming);

// Authenticates an incoming control packet (HMAC, then the replay test of its tls-auth
// packet ID) and moves buf to its acknowledgement section. On failure the packet is
// dropped with its log line: buf is left as it came and no replay state is changed.
[[nodiscard]] bool control_packet_open(buffer* buf, const protection_options& tls_auth,
                                       const net_addr* from, std::time_t now);

// First byte and sender's session ID, read without consuming; false when shorter than 9.
[[nodiscard]] bool control_packet_peek(const buffer& buf, int* opcode, int* key_id, session_id* sid);

// An incoming control packet taken apart; payload is a view into the opened buffer.
struct control_packet {
  int opcode = 0;
  int key_id = 0;
  session_id sid;            // sender's
  ack_list acks;             // named with the receiver's own session ID
  bool has_msg_id = false;   // every opcode but P_ACK_V1
  std::uint32_t msg_id = 0;
  buffer payload;
};

enum class ctl_parse {
  OK,
  NOT_CONTROL,     // empty, or a data opcode: not for this parser
  BAD_OPCODE,      // "TLS Error: unknown opcode received from %s op=%d"
  NO_SESSION_ID,   // "TLS Error: session-id not found in packet from %s"
  AUTH_FAILED,     // control_packet_open's messages
  BAD_ACKS,        // "TLS Error: reading acknowledgement record from packet"
  NO_MSG_ID,       // too short for its message ID (quiet)
};

// Checks, opens and parses one incoming control packet. Every fault is a drop with the
// log line above (verbosity 1, mute category 3); *out is written only on OK, and a
// failure before the authentication has passed changes no state.
ctl_parse control_packet_parse(buffer* buf, const protection_options& tls_auth, const session_id& own,
                               const net_addr* from, std::time_t now, control_packet* out);

// ---- data packets -----------------------------------------------------------------------------

// Prepends the P_DATA_V1 byte, or with use_peer_id the 4-byte P_DATA_V2 header carrying
// peer_id mod 2^24. False without headroom (buf unchanged).
[[nodiscard]] bool data_header_prepend(buffer* buf, int key_id, bool use_peer_id, std::uint32_t peer_id);
// The same header into out (DATA_HEAD_MAX bytes); returns its length.
int data_header_build(std::uint8_t* out, int key_id, bool use_peer_id, std::uint32_t peer_id);
// Strips the header of an incoming data packet and gives its key ID; the peer-ID bytes
// are skipped. A P_DATA_V2 with fewer than 4 bytes after the first byte is refused with
// "Protocol error: received P_DATA_V2 from %s but length is < 4". False (buf unchanged)
// for that, an empty packet or a control opcode.
[[nodiscard]] bool data_header_strip(buffer* buf, int* key_id, const net_addr* from);

// ---- frames --------------------------------------------------------------------------------

// Data-channel frame: room for the first byte (P_DATA_V2's peer ID is not counted).
void tls_data_frame_overhead(frame_layout* data_frame);
// Turns the tls-auth frame *control (its overhead already holds the tls-auth block and any
// stream framing) into the control-channel frame of data_frame's link: link MTU and link
// extras from data_frame, + first byte, 4 acknowledgements, session and message IDs, and
// the dynamic link MTU at its minimum.
void control_frame_setup(frame_layout* control, const frame_layout& data_frame);
// Bytes control_frame_setup adds to the extra frame size.
inline constexpr int CONTROL_FRAME_OVERHEAD = OP_SIZE + ack_section_size(ACK_MAX_PIGGYBACK) + SID_SIZE + MSG_ID_SIZE;
static_assert(CONTROL_FRAME_OVERHEAD == 38);

// ---- cheap first-packet test (server over UDP, before any instance exists) -------------------

struct tls_auth_precheck_state {
  key_context_pair key_pair;   // private copy of the tls-auth keys (empty: tls-auth off)
  protection_options opt;      // -> key_pair, long packet IDs, no packet-ID state
  frame_layout frame;
};

// Copies the tls-auth keys (nullptr or an undefined pair: tls-auth off) and the frame.
void tls_auth_precheck_init(tls_auth_precheck_state* s, const key_context_pair* tls_auth_pair,
                            const frame_layout& tls_auth_frame);
// Makes the state's frame the control frame of data_frame.
void tls_auth_precheck_frame(tls_auth_precheck_state* s, const frame_layout& data_frame);
void tls_auth_precheck_free(tls_auth_precheck_state* s);
// Acceptable first packet: non-empty, first byte P_CONTROL_HARD_RESET_CLIENT_V2 with key
// ID 0, not longer than the frame's dynamic link MTU and, with tls-auth, a good HMAC.
// Logs nothing and changes no state.
bool tls_auth_precheck(const tls_auth_precheck_state& s, const buffer& pkt);

// ---- packet dump --------------------------------------------------------------------------

inline constexpr unsigned PD_TLS_AUTH_HMAC_SIZE_MASK = 0xFF;   // HMAC size, at most 64
inline constexpr unsigned PD_SHOW_DATA = 0x100;
inline constexpr unsigned PD_TLS = 0x200;                      // decode control headers
inline constexpr unsigned PD_VERBOSE = 0x400;

// One line describing buf, allocated from a; a packet that ends early gives what was
// decoded so far.
const char* packet_dump(const buffer& buf, unsigned flags, arena* a);

}  // namespace kelmar
