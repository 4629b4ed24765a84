// Buffers, arenas, buffer lists, character classes, string helpers and Base64.
#include "core/buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "host/host.h"

namespace kelmar {

namespace {

// Provides arenas that free many allocations at once, bounded byte buffers, and string, list and
// Base64 helpers. A buffer describes len content bytes at an offset inside its capacity, and the
// edits here either refuse or cut what does not fit. Arena blocks carry a hidden link header and
// are released together by arena_free; without an arena the caller gets a plain malloc block to
// free itself. Some constructors allocate and others borrow memory, so free_buf suits only buffers
// whose data came straight from malloc. Lists own their entries and act as queues, pushed at the
// tail and consumed at the head.
struct arena_entry {
  arena_entry* next;
};

constexpr std::size_t kHeader = sizeof(arena_entry);

// A zero size still requests one byte, because malloc(0) may return null and that would be taken
// for exhausted memory.
void* checked_malloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

}  // namespace

// ---- arena -------------------------------------------------------------------

void* arena_alloc(std::size_t size, bool clear, arena* a) {
  void* ret;
  if (a) {
    // The size check covers the entry header too, so a size near the limit cannot wrap.
    const std::size_t total = array_size_check(1, size, kHeader);
    auto* e = static_cast<arena_entry*>(checked_malloc(total));
    e->next = static_cast<arena_entry*>(a->head);
    a->head = e;
    // The caller gets the address just past the header. Such a pointer must not go to std::free,
    // since the malloc block starts kHeader bytes earlier and stays linked in the arena.
    ret = reinterpret_cast<std::uint8_t*>(e) + kHeader;
  } else {
    ret = checked_malloc(size);
  }
  // The caller's size is cleared and not the total, which leaves the link in the header intact.
  if (clear) std::memset(ret, 0, size);
  return ret;
}

void arena_free(arena* a) {
  auto* e = static_cast<arena_entry*>(a->head);
  while (e) {
    // The link lies inside the block being freed, so it is read first.
    arena_entry* next = e->next;
    std::free(e);
    e = next;
  }
  // With the head reset the arena can be used again, and a second arena_free finds nothing to
  // release.
  a->head = nullptr;
}

void arena_transfer(arena* dest, arena* src) {
  if (!dest || !src || !src->head) return;
  auto* e = static_cast<arena_entry*>(src->head);
  while (e->next) e = e->next;
  // The last block of src is linked to the old head of dest, so the moved blocks come first and
  // nothing is copied. Emptying src afterwards keeps the blocks from being freed twice.
  e->next = static_cast<arena_entry*>(dest->head);
  dest->head = src->head;
  src->head = nullptr;
}

std::size_t array_size_check(std::size_t elem, std::size_t count, std::size_t extra) {
  // The product is formed in 128 bits, so it cannot wrap before the comparison. In 64 bits, 2^33
  // elements of 2^31 bytes would come out as 0 and pass.
  const unsigned __int128 total = static_cast<unsigned __int128>(elem) * count + extra;
  if (total > 0xFFFFFFFFu) msg(msg_fatal, "attemped allocation of excessively large array");
  return static_cast<std::size_t>(total);
}

// ---- buffer construction ------------------------------------------------------

namespace {
void size_check_fatal(std::size_t size) {
  // This limit also keeps the later casts of the size to int within range.
  if (size >= 1000000u) msg(msg_fatal, "fatal buffer size error, size=%lu", static_cast<unsigned long>(size));
}
}  // namespace

buffer alloc_buf(std::size_t size) {
  size_check_fatal(size);
  buffer b;
  b.capacity = static_cast<int>(size);
  b.data = static_cast<std::uint8_t*>(checked_malloc(size));
  std::memset(b.data, 0, size);
  return b;
}

// Only the first byte is zeroed, which makes the buffer an empty string; the rest is
// uninitialised, unlike in alloc_buf. With an arena the memory belongs to it and must not go to
// free_buf.
buffer alloc_buf_arena(std::size_t size, arena* a) {
  size_check_fatal(size);
  buffer b;
  b.capacity = static_cast<int>(size);
  b.data = static_cast<std::uint8_t*>(arena_alloc(size, false, a));
  if (size) b.data[0] = 0;
  return b;
}

// Borrows the memory and treats all of it as content, so len equals the capacity and there is no
// room to append. The caller keeps ownership and has to keep the memory alive.
buffer buf_on_memory(void* p, std::size_t size) {
  size_check_fatal(size);
  buffer b;
  b.capacity = static_cast<int>(size);
  b.len = static_cast<int>(size);
  b.data = static_cast<std::uint8_t*>(p);
  return b;
}

buffer string_as_buffer(const char* text, arena* a) {
  KELMAR_ASSERT(text != nullptr);
  const std::size_t n = std::strlen(text);
  buffer b = alloc_buf_arena(n + 1, a);
  std::memcpy(b.data, text, n + 1);
  // The NUL is stored but not counted: "abc" gives a capacity of 4 and a len of 3.
  b.len = static_cast<int>(n);
  return b;
}

void free_buf(buffer* b) {
  std::free(b->data);
  *b = buffer{};
}

bool buf_init(buffer* b, int offset) {
  // An offset equal to the capacity is allowed and leaves a buffer with headroom only.
  if (offset < 0 || offset > b->capacity || b->data == nullptr) return false;
  b->len = 0;
  b->offset = offset;
  return true;
}

void buf_wipe(buffer* b) {
  // The whole capacity is zeroed, not just the content, so bytes left by earlier and longer
  // contents go as well.
  if (b->data && b->capacity > 0) std::memset(b->data, 0, static_cast<std::size_t>(b->capacity));
  b->offset = 0;
  b->len = 0;
}

buffer buf_sub(buffer* b, int size, bool prepend) {
  buffer ret;
  // The bytes are claimed from b at once, and the result is an empty view of them that shares the
  // memory. It must not be freed on its own; when there is no room it has no data and no capacity.
  std::uint8_t* p = prepend ? buf_prepend(b, size) : buf_write_alloc(b, size);
  if (p) {
    ret.capacity = size;
    ret.data = p;
  }
  return ret;
}

// ---- buffer edits --------------------------------------------------------------

bool buf_copy_range(buffer* dest, int dest_index, const buffer& src, int src_index, int src_len) {
  // Sums in 64 bits: an index near INT_MAX must not wrap past the checks.
  if (src_index < 0 || src_len < 0 || std::int64_t{src_index} + src_len > buf_len(src)) return false;
  if (!buf_valid(*dest) || dest_index < 0 ||
      std::int64_t{dest->offset} + dest_index + src_len > dest->capacity)
    return false;
  // memmove allows both ranges to lie in the same buffer.
  std::memmove(dest->data + dest->offset + dest_index, buf_bptr(src) + src_index, static_cast<std::size_t>(src_len));
  // The length only ever grows here. With 10 bytes of content, 5 bytes copied to index 8 make it
  // 13, while the same copy to index 2 leaves it at 10.
  if (dest_index + src_len > dest->len) dest->len = dest_index + src_len;
  return true;
}

bool buf_equal_bytes(const buffer& b, const void* p, int size) {
  // An empty comparison skips memcmp, which must not be given null pointers even for zero bytes.
  return buf_len(b) == size && (size == 0 || std::memcmp(buf_bptr(b), p, static_cast<std::size_t>(size)) == 0);
}

bool buf_head_equal(const buffer& b, const void* p, int size) {
  return size >= 0 && buf_len(b) >= size && (size == 0 || std::memcmp(buf_bptr(b), p, static_cast<std::size_t>(size)) == 0);
}

void buf_null_terminate(buffer* b) {
  if (!buf_valid(*b)) return;
  const std::uint8_t* last = buf_blast(*b);
  if (last && *last == 0) return;
  // In a full buffer the last content byte is given up to make room for the NUL. The terminator
  // counts in len, and a buffer that already ends in one is left alone.
  if (!buf_safe(*b, 1)) {
    if (b->len == 0) return;
    --b->len;
  }
  (void)buf_write_u8(b, 0);
}

// Strips the whole run of trailing CR, LF and NUL bytes and then adds one NUL, so "ab\r\n" ends
// with a len of 3.
void buf_chomp(buffer* b) {
  for (;;) {
    std::uint8_t* last = buf_blast(*b);
    if (!last) break;
    if (char_class_test(*last, chr_crlf_null)) {
      --b->len;
    } else {
      break;
    }
  }
  buf_null_terminate(b);
}

bool buf_vprintf(buffer* b, const char* fmt, va_list ap) {
  const int cap = buf_forward_capacity(*b);
  if (cap <= 0) return false;
  char* p = reinterpret_cast<char*>(buf_bend(*b));
  const int n = std::vsnprintf(p, static_cast<std::size_t>(cap), fmt, ap);
  p[cap - 1] = 0;
  // The length is measured from what was stored, because vsnprintf returns the length the full
  // text would have had. With room for 5 bytes, "hello" stores "hell", adds 4 and returns false,
  // and the cut text stays in the buffer.
  const int written = static_cast<int>(std::strlen(p));
  b->len += written;
  return n >= 0 && n < cap;
}

bool buf_printf(buffer* b, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool ok = buf_vprintf(b, fmt, ap);
  va_end(ap);
  return ok;
}

bool buf_puts(buffer* b, const char* s) {
  const int cap = buf_forward_capacity(*b);
  if (cap <= 0) return false;
  char* p = reinterpret_cast<char*>(buf_bend(*b));
  // strncpy pads with zeros up to its limit, so each call writes to the whole remaining room,
  // however short the text is.
  strncpynt(p, s, static_cast<std::size_t>(cap));
  b->len += static_cast<int>(std::strlen(p));
  return true;   // a text longer than the room is cut silently
}

bool bounded_printf(char* dest, std::size_t size, const char* fmt, ...) {
  if (size == 0) return false;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(dest, size, fmt, ap);
  va_end(ap);
  dest[size - 1] = 0;
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

void buf_catrunc(buffer* b, const char* text) {
  // More than one free byte means the text was not cut, and nothing is marked. Otherwise the
  // marker overwrites the end of the allocation while len stays the same.
  if (buf_forward_capacity(*b) > 1) return;
  const int n = static_cast<int>(std::strlen(text)) + 1;
  // Written only when the allocation holds the marker: a tiny buffer is left alone
  // rather than written before its start.
  if (!b->data || n > b->capacity) return;
  std::memcpy(b->data + b->capacity - n, text, static_cast<std::size_t>(n));
}

const char* format_hex_ex(const std::uint8_t* data, int size, int maxoutput, int space_break,
                          const char* separator, arena* a) {
  const int sep_len = separator ? static_cast<int>(std::strlen(separator)) : 0;
  if (space_break <= 0) space_break = 1;
  // The two extra bytes leave more than one free after the last digit, so buf_catrunc sees
  // complete output and adds no marker. With maxoutput 16, ten input bytes are cut to six digits
  // followed by "[more...]", whose ten bytes with the NUL fill the rest.
  const int out_size = maxoutput ? maxoutput : size * 2 + (size / space_break) * sep_len + 2;
  buffer out = alloc_buf_arena(static_cast<std::size_t>(out_size), a);
  for (int i = 0; i < size; ++i) {
    if (separator && i && !(i % space_break)) (void)buf_puts(&out, separator);
    (void)buf_printf(&out, "%02x", data[i]);
  }
  buf_catrunc(&out, "[more...]");
  return reinterpret_cast<const char*>(out.data);
}

bool buf_parse(buffer* b, int delim, char* line, int size) {
  KELMAR_ASSERT(size > 0);
  bool eol = false;
  int n = 0;
  while (n < size - 1) {
    const int c = buf_read_u8(b);
    if (c < 0) {
      eol = true;
      break;
    }
    if (c == 0 || c == delim) break;
    line[n++] = static_cast<char>(c);
  }
  line[n] = 0;
  // False means that the input ended before a character was read. For "a\n\nb" split at newlines
  // the calls give "a", an empty line and "b", each true, and then false. A line that fills the
  // buffer is continued by the next call.
  return !(eol && n == 0);
}

int buf_substring_len(const buffer& b, int delim) {
  const std::uint8_t* p = buf_bptr(b);
  for (int i = 0; i < buf_len(b); ++i)
    if (p[i] == delim) return i + 1;
  return -1;
}

// ---- strings -------------------------------------------------------------------

char* string_alloc(const char* s, arena* a) {
  if (!s) return nullptr;
  const std::size_t n = std::strlen(s) + 1;
  char* r = static_cast<char*>(arena_alloc(n, false, a));
  std::memcpy(r, s, n);
  return r;
}

void strncpynt(char* dest, const char* src, std::size_t maxlen) {
  if (maxlen == 0) return;
  std::strncpy(dest, src, maxlen);
  // strncpy adds no NUL when the source fills the limit, so the last byte is overwritten.
  dest[maxlen - 1] = 0;
}

void rm_trailing_chars(char* s, const char* chars) {
  std::size_t n = std::strlen(s);
  while (n > 0 && std::strchr(chars, s[n - 1])) s[--n] = 0;
}

void chomp(char* s) { rm_trailing_chars(s, "\r\n"); }

const char* print_argv(const char** argv, arena* a, bool brackets) {
  std::size_t total = 1;
  // Three extra bytes per argument cover the space and the two brackets, and the initial one
  // covers the NUL. "a" and "bc" reserve 10 bytes, and "[a] [bc]" with its NUL needs 9.
  for (int i = 0; argv && argv[i]; ++i) total += std::strlen(argv[i]) + 3;
  char* out = static_cast<char*>(arena_alloc(total, true, a));
  char* p = out;
  for (int i = 0; argv && argv[i]; ++i) {
    if (i) *p++ = ' ';
    const std::size_t n = std::strlen(argv[i]);
    if (brackets) *p++ = '[';
    std::memcpy(p, argv[i], n);
    p += n;
    if (brackets) *p++ = ']';
  }
  *p = 0;
  return out;
}

void string_replace_leading(char* s, char match, char replace) {
  // A NUL as the match would let the loop run over the terminator and past the end of the string.
  KELMAR_ASSERT(match != '\0');
  while (*s == match) *s++ = replace;
}

// ---- character classes ----------------------------------------------------------

bool char_class_test(unsigned char c, char_class cls) {
  if (!cls) return false;
  if (cls & chr_any) return true;
  if ((cls & chr_null) && c == 0) return true;
  if ((cls & chr_alnum) && std::isalnum(c)) return true;
  if ((cls & chr_alpha) && std::isalpha(c)) return true;
  if ((cls & chr_ascii) && c < 0x80) return true;
  if ((cls & chr_cntrl) && std::iscntrl(c)) return true;
  if ((cls & chr_digit) && c >= '0' && c <= '9') return true;
  // Written out and not left to isprint, so bytes from 0x80 up count as printable whatever the
  // locale; UTF-8 text passes this test.
  if ((cls & chr_print) && c >= 0x20 && c != 0x7F) return true;
  if ((cls & chr_punct) && std::ispunct(c)) return true;
  if ((cls & chr_space) && std::isspace(c)) return true;
  if ((cls & chr_xdigit) && std::isxdigit(c)) return true;
  if ((cls & chr_blank) && (c == ' ' || c == '\t')) return true;
  if ((cls & chr_newline) && c == '\n') return true;
  if ((cls & chr_cr) && c == '\r') return true;
  if ((cls & chr_backslash) && c == '\\') return true;
  if ((cls & chr_underbar) && c == '_') return true;
  if ((cls & chr_dash) && c == '-') return true;
  if ((cls & chr_dot) && c == '.') return true;
  if ((cls & chr_comma) && c == ',') return true;
  if ((cls & chr_colon) && c == ':') return true;
  if ((cls & chr_slash) && c == '/') return true;
  if ((cls & chr_single_quote) && c == '\'') return true;
  if ((cls & chr_double_quote) && c == '"') return true;
  if ((cls & chr_reverse_quote) && c == '`') return true;
  if ((cls & chr_at) && c == '@') return true;
  if ((cls & chr_equal) && c == '=') return true;
  if ((cls & chr_less_than) && c == '<') return true;
  if ((cls & chr_greater_than) && c == '>') return true;
  if ((cls & chr_pipe) && c == '|') return true;
  if ((cls & chr_question_mark) && c == '?') return true;
  if ((cls & chr_asterisk) && c == '*') return true;
  return false;
}

bool string_class(const char* s, char_class inc, char_class exc) {
  for (; *s; ++s)
    if (!char_inc_exc(static_cast<unsigned char>(*s), inc, exc)) return false;
  return true;
}

bool string_mod(char* s, char_class inc, char_class exc, char replace) {
  bool unchanged = true;
  // The write position never overtakes the read position, so the edit works in place. Removing
  // blanks turns "a b" into "ab" when replace is 0, and into "a_b" when it is '_'.
  char* out = s;
  for (char* in = s; *in; ++in) {
    if (char_inc_exc(static_cast<unsigned char>(*in), inc, exc)) {
      *out++ = *in;
    } else {
      unchanged = false;
      if (replace) *out++ = replace;
    }
  }
  *out = 0;
  return unchanged;
}

const char* string_mod_const(const char* s, char_class inc, char_class exc, char replace, arena* a) {
  if (!s) return nullptr;
  char* c = string_alloc(s, a);
  string_mod(c, inc, exc, replace);
  return c;
}

// ---- buffer list -------------------------------------------------------------------

buffer_list* buffer_list_new(int max_size) {
  // With no arena this is plain malloc memory, which is why buffer_list_free and the entry
  // functions use std::free. A max_size of 0 means no limit.
  auto* l = static_cast<buffer_list*>(arena_alloc(sizeof(buffer_list), true, nullptr));
  l->max_size = max_size;
  return l;
}

void buffer_list_free(buffer_list* l) {
  if (!l) return;
  buffer_list_reset(l);
  std::free(l);
}

void buffer_list_reset(buffer_list* l) {
  buffer_entry* e = l->head;
  while (e) {
    buffer_entry* next = e->next;
    free_buf(&e->buf);
    std::free(e);
    e = next;
  }
  l->head = l->tail = nullptr;
  l->size = 0;
}

bool buffer_list_defined(const buffer_list* l) { return l && l->head != nullptr; }

buffer_entry* buffer_list_push_data(buffer_list* l, const void* data, std::size_t size) {
  // A full list refuses the entry with null and leaves itself unchanged, so the caller has to test
  // the result.
  if (l->max_size && l->size >= l->max_size) return nullptr;
  auto* e = static_cast<buffer_entry*>(arena_alloc(sizeof(buffer_entry), true, nullptr));
  e->buf = alloc_buf(size);
  if (size) std::memcpy(e->buf.data, data, size);
  e->buf.len = static_cast<int>(size);
  if (l->tail) {
    KELMAR_ASSERT(l->head != nullptr);
    l->tail->next = e;
  } else {
    KELMAR_ASSERT(l->head == nullptr);
    l->head = e;
  }
  l->tail = e;
  ++l->size;
  return e;
}

buffer_entry* buffer_list_push(buffer_list* l, const char* str) {
  buffer_entry* e = buffer_list_push_data(l, str, std::strlen(str) + 1);
  // The NUL is stored behind the content but not counted, so the data can be read as a C string
  // while the length covers the text alone.
  if (e) --e->buf.len;
  return e;
}

buffer* buffer_list_peek(buffer_list* l) { return l && l->head ? &l->head->buf : nullptr; }

void buffer_list_aggregate(buffer_list* l, std::size_t max) {
  if (!l->head) return;
  std::size_t total = 0;
  int count = 0;
  buffer_entry* e = l->head;
  while (e && total <= max) {
    total += static_cast<std::size_t>(e->buf.len);
    ++count;
    e = e->next;
  }
  if (count < 2) return;
  buffer merged = alloc_buf(total);
  buffer_entry* f = l->head;
  for (int i = 0; i < count; ++i) {
    buffer_entry* next = f->next;
    (void)buf_copy(&merged, f->buf);
    free_buf(&f->buf);
    // The head entry is kept to carry the merged buffer, so only its old data is freed and not the
    // entry itself.
    if (i) std::free(f);
    f = next;
  }
  l->head->buf = merged;
  l->head->next = f;
  // If the merge consumed the whole list, the tail pointed at an entry that is now freed and has
  // to move to the head.
  if (!f) l->tail = l->head;
  l->size -= count - 1;
}

void buffer_list_pop(buffer_list* l) {
  buffer_entry* e = l->head;
  if (!e) return;
  l->head = e->next;
  // An empty list needs both ends null, as buffer_list_push_data asserts on the next push.
  if (!l->head) l->tail = nullptr;
  free_buf(&e->buf);
  std::free(e);
  --l->size;
}

void buffer_list_advance(buffer_list* l, int n) {
  buffer* b = buffer_list_peek(l);
  KELMAR_ASSERT(b != nullptr);
  // The advance takes place inside the assertion, so the macro has to evaluate its argument in
  // every build. One call cannot reach beyond the head entry; n has to fit its remaining length.
  KELMAR_ASSERT(buf_advance(b, n));
  if (b->len == 0) buffer_list_pop(l);
}

// ---- Base64 --------------------------------------------------------------------

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_pos(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

int base64_encode(const void* data, int size, char** out) {
  if (size < 0) return -1;
  const auto* q = static_cast<const std::uint8_t*>(data);
  // The estimate covers the padding and the NUL with nothing to spare when one byte is left over:
  // 1 byte gives 1 + 4 = 5 for four characters and the NUL, and 4 bytes give 5 + 4 = 9 for eight
  // and the NUL.
  const std::size_t cap = static_cast<std::size_t>(size) * 4 / 3 + 4;
  char* s = static_cast<char*>(std::malloc(cap));
  if (!s) return -1;
  char* p = s;
  for (int i = 0; i < size; i += 3) {
    // Three bytes form a 24-bit group that is cut into four 6-bit indexes. The single byte 0x41
    // becomes 0x410000, whose indexes 16 and 16 give "QQ", followed by "==" for the missing bytes.
    // The caller frees the result with std::free.
    std::uint32_t c = static_cast<std::uint32_t>(q[i]) << 16;
    if (i + 1 < size) c |= static_cast<std::uint32_t>(q[i + 1]) << 8;
    if (i + 2 < size) c |= q[i + 2];
    p[0] = kB64[(c >> 18) & 0x3f];
    p[1] = kB64[(c >> 12) & 0x3f];
    p[2] = i + 1 < size ? kB64[(c >> 6) & 0x3f] : '=';
    p[3] = i + 2 < size ? kB64[c & 0x3f] : '=';
    p += 4;
  }
  *p = 0;
  *out = s;
  return static_cast<int>(p - s);
}

int base64_decode(const char* text, void* out, int out_size) {
  auto* q = static_cast<std::uint8_t*>(out);
  int written = 0;
  const char* p = text;
  // Decoding ends without an error at a character outside the alphabet if it stands between
  // groups, such as a final newline. Inside a group the same character makes the call fail.
  while (*p && (b64_pos(*p) >= 0 || *p == '=')) {
    std::uint32_t val = 0;
    int marker = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      // This check comes before any later character of the group is read, so an incomplete group
      // fails without running past the terminator.
      if (c == 0) return -1;
      val <<= 6;
      if (c == '=') {
        ++marker;
      } else {
        // Padding may only end a group, so a letter after "=" is an error.
        if (marker) return -1;
        const int v = b64_pos(c);
        if (v < 0) return -1;
        val |= static_cast<std::uint32_t>(v);
      }
    }
    if (marker > 2) return -1;
    // Each "=" stands for one missing byte: "QQ==" has two, so only the top byte of 0x410000 is
    // written, giving 0x41.
    const int n = 3 - marker;
    // A negative out_size turns the bound off, and the caller then has to provide enough room. On
    // failure, groups decoded earlier are already in the output.
    if (out_size >= 0 && written + n > out_size) return -1;
    for (int i = 0; i < n; ++i) q[written++] = static_cast<std::uint8_t>(val >> (16 - 8 * i));
    p += 4;
  }
  return written;
}

}  // namespace kelmar
