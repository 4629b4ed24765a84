// Fragmentation of data-channel payloads: every payload carries a 4-byte header; one
// larger than the fragment frame allows is split into up to 32 fragments, and the
// receiver reassembles them in a ring of 25 slots that expire after 10 seconds.
// No I/O: the caller encrypts and sends what this hands out, and passes the time in.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "core/otime.h"
#include "datachannel/mtu.h"

namespace kelmar {

// Header word (network order): type in bits 0-1, sequence ID in 2-9, fragment ID in
// 10-14, and in a last fragment the sender's fragment size / 4 in bits 15-31.
inline constexpr std::uint32_t FRAG_TYPE_MASK = 0x3;
inline constexpr std::uint32_t FRAG_WHOLE = 0;
inline constexpr std::uint32_t FRAG_YES_NOTLAST = 1;
inline constexpr std::uint32_t FRAG_YES_LAST = 2;
inline constexpr std::uint32_t FRAG_TEST = 3;
inline constexpr int FRAG_SEQ_ID_SHIFT = 2;
inline constexpr std::uint32_t FRAG_SEQ_ID_MASK = 0xff;
inline constexpr int FRAG_ID_SHIFT = 10;
inline constexpr std::uint32_t FRAG_ID_MASK = 0x1f;
inline constexpr int FRAG_SIZE_SHIFT = 15;
inline constexpr std::uint32_t FRAG_SIZE_MASK = 0x1ffff;
inline constexpr int FRAG_SIZE_ROUND_SHIFT = 2;
inline constexpr int FRAG_HEADER_SIZE = 4;

inline constexpr int MAX_FRAGS = 32;          // fragments per datagram (one map bit each)
inline constexpr int N_FRAG_BUF = 25;         // reassembly slots
inline constexpr int N_SEQ_ID = 256;
inline constexpr int FRAG_TTL_SEC = 10;       // a partial datagram lives this long
inline constexpr int FRAG_WAKEUP_INTERVAL = 5;  // housekeeping period

// Failures: level 1, non-fatal, mute category 13.
inline constexpr msg_flags D_FRAG_ERRORS = msg_nonfatal | 1 | mute_category(13);

struct frag_slot {
  bool defined = false;
  int max_frag_size = 0;         // the fragment size the sender used
  std::uint32_t map = 0;         // bit n: fragment n (or, from a last one, n and up) arrived
  std::int32_t timestamp = 0;    // arrival of the latest fragment
  buffer buf;                    // reassembly buffer (fragment frame's buffer size)
};

struct frag_list {
  int seq_id = 0;   // sequence ID of the slot at index
  int index = 0;
  frag_slot slots[N_FRAG_BUF];
};

struct frag_state {
  int outgoing_seq_id = 0;       // 0..255, advanced for each split datagram
  int outgoing_frag_id = 0;      // ID of the next fragment to send
  int outgoing_frag_size = 0;    // fragment size of the datagram being sent
  buffer outgoing;               // what still waits to be sent
  buffer outgoing_return;        // each fragment is built here
  frag_list incoming;
  periodic_timer wakeup;         // housekeeping
  bool finished = false;
  // Drops, for tests and statistics.
  std::uint64_t n_in_errors = 0;
  std::uint64_t n_out_errors = 0;
  std::uint64_t n_expired = 0;
};

// Creates the state (zero-filled, random outgoing sequence ID) and adds the header to
// data_frame's overhead.
frag_state* frag_create(frame_layout* data_frame);
void frag_free(frag_state* f);
// Allocates the buffers from the final fragment frame and starts the housekeeping timer.
void frag_finish(frag_state* f, const frame_layout& frame, std::int32_t now);

// Takes the header off a decrypted payload; afterwards buf holds a complete datagram
// (possibly a view into a reassembly buffer) or is empty.
void frag_incoming(frag_state* f, buffer* buf, const frame_layout& frame, std::int32_t now);
// Prepends a header or starts splitting; afterwards buf holds the first link payload to
// encrypt, or is empty when the datagram is dropped.
void frag_outgoing(frag_state* f, buffer* buf, const frame_layout& frame);
// True when another fragment waits; buf then views it (in the state's send buffer).
[[nodiscard]] bool frag_ready_to_send(frag_state* f, buffer* buf, const frame_layout& frame);
// True while fragments of an outgoing datagram wait to be sent.
inline bool frag_outgoing_pending(const frag_state* f) { return f && buf_len(f->outgoing) > 0; }
// Expires reassembly slots whose latest fragment is more than FRAG_TTL_SEC old.
void frag_housekeeping(frag_state* f, std::int32_t now);

// The fragment size used to split a payload of len bytes when max bytes fit (a small
// remainder is spread over the fragments); a multiple of 4.
int frag_optimal_size(int len, int max);
// Payload bytes one link packet can carry with this fragment frame.
inline int frag_max_payload(const frame_layout& frame) { return frame.link_mtu_now - frame.hdr_extra; }

}  // namespace kelmar
