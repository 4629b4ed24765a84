// Byte buffers with head room, allocation arenas, buffer queues, character classes,
// string helpers and Base64. Every packet and text of the program lives in a buffer;
// edits that do not fit return false (or null) and leave the buffer unchanged.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/error.h"

namespace kelmar {

// ---- arena -------------------------------------------------------------------

// Singly linked list of allocations, newest first, freed as a whole.
struct arena {
  // Null means an empty arena. Copying the struct copies only this pointer, so two copies refer to
  // the same allocations and only one of them may free the list.
  void* head = nullptr;
};

inline arena arena_new() { return arena{}; }
// size bytes (zero-filled with clear); without an arena a plain allocation the caller frees
// with std::free. Allocation failure is the out-of-memory exit.
void* arena_alloc(std::size_t size, bool clear, arena* a);
void arena_free(arena* a);
inline void arena_reset(arena* a) { arena_free(a); }
// Forgets the list without freeing it. The allocations stay alive, so another arena or owner must
// already hold the head, or nothing can release them.
inline void arena_detach(arena* a) { a->head = nullptr; }
void arena_transfer(arena* dest, arena* src);
// element size * count + extra; fatal above 0xFFFFFFFF. Callers pass their header as
// extra, so that the header cannot make the total wrap.
std::size_t array_size_check(std::size_t elem, std::size_t count, std::size_t extra);

// The product is checked before any memory is requested, so a huge count cannot wrap to a small
// block. Elements start as zero bytes and no constructor runs, so T must be usable in its all-zero
// state.
template <typename T>
T* arena_new_array(std::size_t count, arena* a) {
  return static_cast<T*>(arena_alloc(array_size_check(sizeof(T), count, 0), true, a));
}

// ---- buffer ------------------------------------------------------------------

struct buffer {
  // Counted from data, not from offset, so head room and content both use it up: capacity 100 with
  // offset 20 and len 30 leaves 50 bytes behind the content.
  std::int32_t capacity = 0;
  // Head room in front of the content. It grows as bytes are consumed from the front and shrinks
  // as headers are prepended, so neither operation moves the content.
  std::int32_t offset = 0;
  // Number of content bytes from data + offset on. A negative value makes buf_valid fail.
  std::int32_t len = 0;
  // Null makes the buffer invalid. The struct does not record who owns this memory: a copy of the
  // struct shares it, and a view from buf_on_memory looks the same as an owned buffer.
  std::uint8_t* data = nullptr;
};

// With offset and len in this range too, the cap keeps sums such as offset + len + size well
// inside int.
inline bool buf_size_valid(std::uint32_t size) { return size < 1000000u; }
inline bool buf_size_valid_signed(std::int32_t size) { return size >= -1000000 && size < 1000000; }

buffer alloc_buf(std::size_t size);                       // owned by the caller (free_buf)
buffer alloc_buf_arena(std::size_t size, arena* a);
buffer buf_on_memory(void* p, std::size_t size);          // non-owning view, len = size
buffer string_as_buffer(const char* text, arena* a);
void free_buf(buffer* b);
inline void buf_clear(buffer* b) { *b = buffer{}; }
[[nodiscard]] bool buf_init(buffer* b, int offset);
void buf_wipe(buffer* b);
buffer buf_sub(buffer* b, int size, bool prepend);

inline bool buf_valid(const buffer& b) { return b.data != nullptr && b.len >= 0; }
inline std::uint8_t* buf_bptr(const buffer& b) { return buf_valid(b) ? b.data + b.offset : nullptr; }
inline int buf_len(const buffer& b) { return buf_valid(b) ? b.len : 0; }
inline std::uint8_t* buf_bend(const buffer& b) { return buf_valid(b) ? b.data + b.offset + b.len : nullptr; }
// An empty buffer gives null, because the byte at len - 1 would lie in front of the content.
inline std::uint8_t* buf_blast(const buffer& b) {
  return buf_len(b) > 0 ? b.data + b.offset + b.len - 1 : nullptr;
}
inline const char* buf_str(const buffer& b) { return reinterpret_cast<const char*>(buf_bptr(b)); }
inline int buf_forward_capacity(const buffer& b) {
  if (!buf_valid(b)) return 0;
  const int r = b.capacity - b.offset - b.len;
  return r > 0 ? r : 0;
}
// Unlike buf_forward_capacity this ignores len and so includes the bytes the content already
// occupies: capacity 100 and offset 20 give 80 for every valid len.
inline int buf_forward_capacity_total(const buffer& b) {
  if (!buf_valid(b)) return 0;
  const int r = b.capacity - b.offset;
  return r > 0 ? r : 0;
}
inline int buf_reverse_capacity(const buffer& b) { return buf_valid(b) ? b.offset : 0; }

// A negative size fails as well: the cast turns -1 into 0xFFFFFFFF, which is above the cap. Size 0
// passes on a valid buffer that is within its capacity.
inline bool buf_safe(const buffer& b, int size) {
  return buf_valid(b) && buf_size_valid(static_cast<std::uint32_t>(size)) &&
         b.offset + b.len + size <= b.capacity;
}
// Checks growing and shrinking alike. With capacity 40, offset 10 and len 20, a delta from -20 to
// 10 passes; -21 would make the length negative and 11 would run past the end.
inline bool buf_safe_bidir(const buffer& b, int delta) {
  if (!buf_valid(b) || !buf_size_valid_signed(delta)) return false;
  const int newlen = b.len + delta;
  return newlen >= 0 && b.offset + newlen <= b.capacity;
}

// Takes size bytes from the head room and returns the new start, which the caller must fill. With
// offset 16 and len 100, a 4-byte header gives offset 12 and len 104; asking for 17 bytes returns
// null.
inline std::uint8_t* buf_prepend(buffer* b, int size) {
  if (!buf_valid(*b) || size < 0 || size > b->offset) return nullptr;
  b->offset -= size;
  b->len += size;
  return buf_bptr(*b);
}
// Drops bytes from the front by moving the start. They remain in memory and become head room, so a
// later buf_prepend of the same size exposes them again.
[[nodiscard]] inline bool buf_advance(buffer* b, int size) {
  if (!buf_valid(*b) || size < 0 || b->len < size) return false;
  b->offset += size;
  b->len -= size;
  return true;
}
// The length grows before anything is written, so the caller must fill all size bytes behind the
// returned pointer. The end is taken first because buf_bend moves once len changes.
inline std::uint8_t* buf_write_alloc(buffer* b, int size) {
  if (!buf_safe(*b, size)) return nullptr;
  std::uint8_t* p = buf_bend(*b);
  b->len += size;
  return p;
}
// The copy is skipped for size 0, since src may then be null and memcpy does not permit a null
// pointer even for zero bytes.
[[nodiscard]] inline bool buf_write(buffer* b, const void* src, int size) {
  std::uint8_t* p = buf_write_alloc(b, size);
  if (!p) return false;
  if (size) std::memcpy(p, src, static_cast<std::size_t>(size));
  return true;
}
// Only the low 8 bits are stored, so 0x1FF is written as 0xFF.
[[nodiscard]] inline bool buf_write_u8(buffer* b, int v) {
  const std::uint8_t c = static_cast<std::uint8_t>(v);
  return buf_write(b, &c, 1);
}
// Network byte order whatever the host uses: 0x1234 is stored as 0x12, 0x34.
[[nodiscard]] inline bool buf_write_u16(buffer* b, std::uint16_t v) {
  const std::uint8_t x[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return buf_write(b, x, 2);
}
[[nodiscard]] inline bool buf_write_u32(buffer* b, std::uint32_t v) {
  const std::uint8_t x[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return buf_write(b, x, 4);
}
[[nodiscard]] inline bool buf_write_prepend(buffer* b, const void* src, int size) {
  std::uint8_t* p = buf_prepend(b, size);
  if (!p) return false;
  if (size) std::memcpy(p, src, static_cast<std::size_t>(size));
  return true;
}
// An invalid src counts as empty: it yields a null pointer and length 0, so the call succeeds
// without writing, provided dest itself is valid.
[[nodiscard]] inline bool buf_copy(buffer* dest, const buffer& src) {
  return buf_write(dest, buf_bptr(src), buf_len(src));
}
[[nodiscard]] bool buf_copy_range(buffer* dest, int dest_index, const buffer& src, int src_index,
                                  int src_len);

// All or nothing: when fewer than size bytes remain, neither dst nor the buffer changes. The bytes
// read turn into head room.
[[nodiscard]] inline bool buf_read(buffer* b, void* dst, int size) {
  if (!buf_valid(*b) || size < 0 || b->len < size) return false;
  if (size) std::memcpy(dst, buf_bptr(*b), static_cast<std::size_t>(size));
  b->offset += size;
  b->len -= size;
  return true;
}
// The result is an int so that the byte 0xFF, returned as 255, stays distinct from -1 for an empty
// buffer.
inline int buf_read_u8(buffer* b) {
  std::uint8_t c;
  return buf_read(b, &c, 1) ? c : -1;
}
inline int buf_read_u16(buffer* b) {   // -1 when fewer than 2 bytes
  std::uint8_t x[2];
  return buf_read(b, x, 2) ? (x[0] << 8) | x[1] : -1;
}
// A failed read returns 0, which is also a legal value, so pass good wherever the two must be told
// apart. Each byte is widened before shifting because x[0] << 24 in int could reach the sign bit.
inline std::uint32_t buf_read_u32(buffer* b, bool* good) {
  std::uint8_t x[4];
  const bool ok = buf_read(b, x, 4);
  if (good) *good = ok;
  return ok ? (std::uint32_t{x[0]} << 24) | (std::uint32_t{x[1]} << 16) | (std::uint32_t{x[2]} << 8) | x[3] : 0;
}
// Adjusts the length after bytes were placed directly behind the content, or cuts the tail with a
// negative inc. It writes nothing itself.
[[nodiscard]] inline bool buf_inc_len(buffer* b, int inc) {
  if (!buf_safe_bidir(*b, inc)) return false;
  b->len += inc;
  return true;
}

bool buf_equal_bytes(const buffer& b, const void* p, int size);
bool buf_head_equal(const buffer& b, const void* p, int size);
void buf_null_terminate(buffer* b);
void buf_chomp(buffer* b);
bool buf_printf(buffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool buf_vprintf(buffer* b, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
bool buf_puts(buffer* b, const char* s);   // false only without room; a long text is cut
bool bounded_printf(char* dest, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void buf_catrunc(buffer* b, const char* text);   // truncation marker
const char* format_hex_ex(const std::uint8_t* data, int size, int maxoutput, int space_break,
                          const char* separator, arena* a);
inline const char* format_hex(const std::uint8_t* data, int size, int maxoutput, arena* a) {
  return format_hex_ex(data, size, maxoutput, 4, " ", a);
}
bool buf_parse(buffer* b, int delim, char* line, int size);
int buf_substring_len(const buffer& b, int delim);

// ---- strings -----------------------------------------------------------------

char* string_alloc(const char* s, arena* a);
void strncpynt(char* dest, const char* src, std::size_t maxlen);
void rm_trailing_chars(char* s, const char* chars);
void chomp(char* s);
const char* print_argv(const char** argv, arena* a, bool brackets);
inline const char* np(const char* s) { return s ? s : "[NULL]"; }
void string_replace_leading(char* s, char match, char replace);

// ---- character classes -------------------------------------------------------

using char_class = std::uint32_t;
// Each class is one bit, from bit 0 to bit 30, so classes combine with | into a set: chr_crlf is
// 0x3000 and chr_name is 0x8004. A new class needs an unused bit.
inline constexpr char_class chr_any = 0x1, chr_null = 0x2, chr_alnum = 0x4, chr_alpha = 0x8,
    chr_ascii = 0x10, chr_cntrl = 0x20, chr_digit = 0x40, chr_print = 0x80, chr_punct = 0x100,
    chr_space = 0x200, chr_xdigit = 0x400, chr_blank = 0x800, chr_newline = 0x1000,
    chr_cr = 0x2000, chr_backslash = 0x4000, chr_underbar = 0x8000, chr_dash = 0x10000,
    chr_dot = 0x20000, chr_comma = 0x40000, chr_colon = 0x80000, chr_slash = 0x100000,
    chr_single_quote = 0x200000, chr_double_quote = 0x400000, chr_reverse_quote = 0x800000,
    chr_at = 0x1000000, chr_equal = 0x2000000, chr_less_than = 0x4000000,
    chr_greater_than = 0x8000000, chr_pipe = 0x10000000, chr_question_mark = 0x20000000,
    chr_asterisk = 0x40000000;
inline constexpr char_class chr_crlf = chr_cr | chr_newline;
inline constexpr char_class chr_crlf_null = chr_cr | chr_newline | chr_null;
inline constexpr char_class chr_name = chr_alnum | chr_underbar;

bool char_class_test(unsigned char c, char_class cls);
// Exclusion wins: a character that matches both sets is rejected. With inc chr_name and exc
// chr_digit, a letter passes and '7' does not.
inline bool char_inc_exc(unsigned char c, char_class inc, char_class exc) {
  return char_class_test(c, inc) && !char_class_test(c, exc);
}
bool string_class(const char* s, char_class inc, char_class exc);
bool string_mod(char* s, char_class inc, char_class exc, char replace);
const char* string_mod_const(const char* s, char_class inc, char_class exc, char replace, arena* a);

// ---- buffer list ---------------------------------------------------------------

struct buffer_entry {
  buffer buf;
  buffer_entry* next = nullptr;
};
struct buffer_list {
  buffer_entry* head = nullptr;
  buffer_entry* tail = nullptr;
  int size = 0;
  int max_size = 0;
};

buffer_list* buffer_list_new(int max_size);
void buffer_list_free(buffer_list* l);
void buffer_list_reset(buffer_list* l);
bool buffer_list_defined(const buffer_list* l);
buffer_entry* buffer_list_push_data(buffer_list* l, const void* data, std::size_t size);
buffer_entry* buffer_list_push(buffer_list* l, const char* str);
buffer* buffer_list_peek(buffer_list* l);
void buffer_list_aggregate(buffer_list* l, std::size_t max);
void buffer_list_pop(buffer_list* l);
void buffer_list_advance(buffer_list* l, int n);

// ---- Base64 (RFC 4648 section 4) -----------------------------------------------

// A new NUL-terminated string (std::free) and its length, or -1.
int base64_encode(const void* data, int size, char** out);
// Bytes written or -1; out_size -1 means unlimited.
int base64_decode(const char* text, void* out, int out_size);

}  // namespace kelmar
