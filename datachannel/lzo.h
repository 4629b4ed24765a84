// Link compression: a one-byte header on every tunnel packet (0x66 compressed with
// LZO1X, 0xFA sent as is), an adaptive mode that pauses compression for a minute when
// traffic does not shrink, and the byte counters for the statistics report.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "core/buffer.h"
#include "datachannel/mtu.h"

namespace kelmar {

// Mode bits (the --comp-lzo value).
inline constexpr unsigned LZO_SELECTED = 1u;   // the header byte is used
inline constexpr unsigned LZO_ON = 2u;         // compression is attempted
inline constexpr unsigned LZO_ADAPTIVE = 4u;

inline constexpr std::uint8_t LZO_COMPRESS_BYTE = 0x66;
inline constexpr std::uint8_t NO_COMPRESS_BYTE = 0xFA;

inline constexpr int COMPRESS_THRESHOLD = 100;   // shorter packets are never compressed
inline constexpr int LZO_WORKSPACE = 131072;     // least compressor work memory

// Adaptive scheme: decide every AC_SAMP_SEC seconds; pause for AC_OFF_SEC when more than
// AC_MIN_BYTES were offered and less than 1/AC_SAVE_DIV of them was saved.
inline constexpr int AC_SAMP_SEC = 2;
inline constexpr int AC_MIN_BYTES = 1000;
inline constexpr int AC_SAVE_DIV = 20;
inline constexpr int AC_OFF_SEC = 60;

struct lzo_adaptive_compress {
  bool paused = false;
  std::time_t next = 0;
  std::int64_t n_total = 0;   // bytes offered since the last decision
  std::int64_t n_comp = 0;    // bytes produced since the last decision
};

struct lzo_compress_workspace {
  bool defined = false;
  unsigned flags = 0;
  std::unique_ptr<std::uint8_t[]> wmem;
  unsigned wmem_size = 0;
  lzo_adaptive_compress ac;
  std::uint64_t pre_decompress = 0;
  std::uint64_t post_decompress = 0;
  std::uint64_t pre_compress = 0;
  std::uint64_t post_compress = 0;
};

// Frame adjustment at instance set-up (also applied to the fragment-omit frame): one
// header byte, the work room, and an alignment shift when a cipher is in use.
void lzo_adjust_frame_parameters(frame_layout* f, bool cipher_in_use);

// Initialises the library (fatal on failure) and allocates the work memory once.
void lzo_compress_init(lzo_compress_workspace* w, unsigned flags);
void lzo_compress_uninit(lzo_compress_workspace* w);
// Pulled options changed --comp-lzo.
void lzo_modify_flags(lzo_compress_workspace* w, unsigned flags);

// Compresses buf into work when that pays off and prepends the header byte; on return
// buf is the packet to send (it may now view work's storage), or empty when dropped.
// work is the instance's compress buffer (allocated from the frame), used as scratch.
void lzo_compress(buffer* buf, buffer work, lzo_compress_workspace* w, const frame_layout& frame,
                  std::time_t now);
// Reads the header byte and decompresses into work when needed; a malformed packet is
// dropped (len 0).
void lzo_decompress(buffer* buf, buffer work, lzo_compress_workspace* w, const frame_layout& frame);

// The four statistics lines, each handed to emit without a line end.
void lzo_print_stats(const lzo_compress_workspace& w, void (*emit)(void* arg, const char* line),
                     void* arg);

}  // namespace kelmar
