// Link obfuscation: every link packet is XORed with a keystream derived from a random
// 4-byte salt and a pass phrase, led by the salt and followed by random padding, so
// that no fixed protocol byte or packet size shows on the wire. It hides patterns
// only: the keystream depends on nothing secret beyond the shared pass phrase.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/error.h"

namespace kelmar {

inline constexpr int OBFS_SALT_LEN = 4;
inline constexpr int OBFS_PAD_LIMIT = 255;     // larger pad maxima count as this
inline constexpr int OBFS_PRESET_COUNT = 3;    // --special-enc 1, 2, 3
inline constexpr int OBFS_PRESET_PHRASE_MAX = 64;

// The settings (pass phrase, pad maximum) and the digest seed reused for every packet.
// Process-wide in the program (obfs_global); tests make their own.
struct obfs_state {
  // Salt slot followed by the pass phrase: the digest seed, filled in place per packet.
  std::vector<std::uint8_t> seed;
  int pass_len = 0;          // 0: obfuscation off
  int max_pad = 0;           // as configured (>= 0); above 255 counts as 255
};

// The pass phrases that --special-enc selects, read from a settings file.
struct obfs_presets {
  bool loaded = false;
  std::string phrase[OBFS_PRESET_COUNT];   // empty: not given
};

// ---- settings ---------------------------------------------------------------------

obfs_state& obfs_global();

// Pass phrase bytes (no terminator); an empty phrase turns obfuscation off.
void obfs_set_pass(obfs_state* s, const std::uint8_t* phrase, int len);
inline void obfs_set_pass(obfs_state* s, const std::string& phrase) {
  obfs_set_pass(s, reinterpret_cast<const std::uint8_t*>(phrase.data()),
                static_cast<int>(phrase.size()));
}
// Obfuscation off, pad maximum 0 (before the options are read again).
void obfs_reset(obfs_state* s);
// False for a negative maximum (settings unchanged).
[[nodiscard]] bool obfs_set_max_pad(obfs_state* s, int max_pad);
// n = 1, 2, 3: the preset phrase and pad maximum 6, 9, 12; other n change nothing (true).
// False when the table lacks that preset (settings unchanged).
[[nodiscard]] bool obfs_select_preset(obfs_state* s, const obfs_presets& table, int n);

inline bool obfs_enabled(const obfs_state& s) { return s.pass_len > 0; }
inline int obfs_effective_max_pad(const obfs_state& s) {
  return s.max_pad < 0 ? 0 : (s.max_pad > OBFS_PAD_LIMIT ? OBFS_PAD_LIMIT : s.max_pad);
}
// Bytes the wrapping can add to a link packet (salt + largest pad); 0 when off. The
// frame takes it as its link wrapping (frame_add_to_link_wrap).
int obfs_extra_room(const obfs_state& s);

// The --special-enc preset n on the process-wide settings: reads the preset table on
// first use and reports a missing table or preset at msglevel.
void obfs_option_special_enc(int n, msg_flags msglevel);
// One start-up note that obfuscation gives no confidentiality (only when on).
void obfs_log_startup(const obfs_state& s);

// ---- preset table ------------------------------------------------------------------

// Lines "N phrase" (N = 1..3, phrase 1..64 printable characters without blanks);
// blank lines and lines starting with '#' are skipped. False (out unchanged) on any
// malformed line; *bad_line names it (1-based).
[[nodiscard]] bool obfs_presets_parse(const char* text, std::size_t len, obfs_presets* out,
                                      int* bad_line);
// Reads and parses a file through the host; false when unreadable or malformed.
[[nodiscard]] bool obfs_presets_load(const std::string& path, obfs_presets* out,
                                     msg_flags msglevel);
// <SystemRoot>/system32/config/special-enc.conf ("" when the root is unknown).
std::string obfs_presets_default_path();

// ---- packet engines ------------------------------------------------------------------

// XORs data[0..len) with the keystream of (salt, pass phrase) and returns the pad
// length the pair implies for max_pad. The same call undoes itself.
int obfs_transform(obfs_state* s, std::uint8_t* data, int len,
                   const std::uint8_t salt[OBFS_SALT_LEN], int max_pad);

// Wraps an outgoing link packet in place: salt in front, scrambled body, random pad.
// No-op (true) when off. False when the buffer lacks room for salt and pad: the
// packet is left unchanged and a drop is logged.
[[nodiscard]] bool obfs_wrap(obfs_state* s, buffer* buf);

// Unwraps an incoming link packet of count bytes in place and returns count less the
// salt and pad. Off, or count <= 4: buf and count unchanged. A pad longer than what
// follows the salt empties buf and returns a negative count.
int obfs_unwrap(obfs_state* s, buffer* buf, int count);

}  // namespace kelmar
