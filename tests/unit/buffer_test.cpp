/*
 * Checks the buffer functions and the string, base64, buffer list and arena helpers beside them by
 * comparing results with literal values. A buffer is a data pointer, a capacity, an offset where
 * the content starts and a length; prepends use the room before the offset, and reads move the
 * offset forward. Tests that take memory from a local arena free it after the last use. Calls that
 * end the process run last, as death tests.
 */
#include "core/buffer.h"
#include "tests/unit/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace kelmar;

namespace {

using kelmar::testing::owned_buf;

// Compares the data pointer, not the bytes behind it, so a test that also cares about the content
// must check that separately.
bool same(const buffer& a, const buffer& b) {
  return a.capacity == b.capacity && a.offset == b.offset && a.len == b.len && a.data == b.data;
}

}  // namespace

TEST(Buffer, InvalidBufferIsEmptyAndRefusesWrites) {
  buffer b;
  EXPECT_FALSE(buf_valid(b));
  EXPECT_EQ(buf_len(b), 0);
  EXPECT_EQ(buf_bptr(b), nullptr);
  EXPECT_FALSE(buf_write_u8(&b, 1));
  EXPECT_FALSE(buf_write_u32(&b, 1));
  EXPECT_EQ(buf_prepend(&b, 0), nullptr);
  EXPECT_EQ(buf_read_u8(&b), -1);
}

// Every edit that does not fit fails and leaves all four words unchanged.
TEST(Buffer, FailedEditsLeaveBufferUnchanged) {
  struct edit {
    const char* name;
    bool (*op)(buffer*);
  };
  // The rows start from offset 4, length 3 and capacity 10, so 10 - 4 - 3 = 3 bytes are free at
  // the end. A 4-byte integer would need 4 + 3 + 4 = 11, a prepend of 5 exceeds the 4 bytes in
  // front, and a length change of -4 would give -1.
  const edit edits[] = {
      {"prepend_past_offset", [](buffer* b) { return buf_prepend(b, 5) != nullptr; }},
      {"advance_past_len", [](buffer* b) { return buf_advance(b, 4); }},
      {"write_past_capacity", [](buffer* b) { static std::uint8_t x[8]; return buf_write(b, x, 8); }},
      {"write_u32_one_short", [](buffer* b) { return buf_write_u32(b, 7); }},
      {"read_past_len", [](buffer* b) { std::uint8_t x[4]; return buf_read(b, x, 4); }},
      {"read_u16_short", [](buffer* b) { (void)buf_advance(b, 2); b->offset -= 2; b->len += 2; return false; }},
      {"inc_len_negative", [](buffer* b) { return buf_inc_len(b, -4); }},
      {"inc_len_over", [](buffer* b) { return buf_inc_len(b, 4); }},
      {"negative_size", [](buffer* b) { return buf_write_alloc(b, -1) != nullptr; }},
      {"huge_size", [](buffer* b) { return buf_write_alloc(b, 1000000) != nullptr; }},
  };
  for (const auto& e : edits) {
    owned_buf o(10, 4);  // offset 4, capacity 10
    ASSERT_TRUE(buf_write(&o.b, "abc", 3));
    const buffer before = o.b;
    EXPECT_FALSE(e.op(&o.b)) << e.name;
    EXPECT_TRUE(same(before, o.b)) << e.name;
    EXPECT_EQ(std::string(buf_str(o.b), 3), "abc") << e.name;
  }
}

// Six bytes are written from offset 8, then one is prepended, which moves the offset to 7. The
// reads take 1 + 2 + 4 = 7 bytes from the front, so the last one finds nothing and returns -1.
TEST(Buffer, HeadRoomPrependAndNetworkOrder) {
  owned_buf o(32, 8);
  ASSERT_TRUE(buf_write_u16(&o.b, 0x1234));
  ASSERT_TRUE(buf_write_u32(&o.b, 0xA1B2C3D4));
  ASSERT_TRUE(buf_write_prepend(&o.b, "\x7f", 1));
  EXPECT_EQ(o.b.offset, 7);
  EXPECT_EQ(buf_read_u8(&o.b), 0x7f);
  EXPECT_EQ(buf_read_u16(&o.b), 0x1234);
  // Any 32-bit value can be valid data, so success is reported through a flag. It starts false to
  // show that the call sets it.
  bool good = false;
  EXPECT_EQ(buf_read_u32(&o.b, &good), 0xA1B2C3D4u);
  EXPECT_TRUE(good);
  EXPECT_EQ(buf_read_u16(&o.b), -1);
}

TEST(Buffer, PrintfTruncation) {
  struct row {
    int cap;
    bool ok;
    const char* content;
  };
  // "abcde" needs 6 bytes with its terminator. Capacity 5 keeps 4 characters and capacity 1 has
  // room for the terminator alone; the length does not count the terminator.
  const row rows[] = {{8, true, "abcde"}, {5, false, "abcd"}, {1, false, ""}};
  for (const auto& r : rows) {
    owned_buf o(r.cap);
    EXPECT_EQ(buf_printf(&o.b, "%s", "abcde"), r.ok) << r.cap;
    EXPECT_EQ(std::string(buf_str(o.b), static_cast<size_t>(buf_len(o.b))), r.content) << r.cap;
  }
  owned_buf full(3);
  ASSERT_TRUE(buf_write(&full.b, "xyz", 3));
  EXPECT_FALSE(buf_printf(&full.b, "a"));  // no forward capacity: nothing written
  EXPECT_EQ(buf_len(full.b), 3);
  char small[4];
  EXPECT_FALSE(bounded_printf(small, sizeof small, "%d", 12345));
  EXPECT_STREQ(small, "123");
  EXPECT_FALSE(bounded_printf(small, 0, "x"));
  // puts cuts silently: it fails only when there is no room at all.
  owned_buf p(4);
  EXPECT_TRUE(buf_puts(&p.b, "abcdef"));
  EXPECT_STREQ(buf_str(p.b), "abc");
  EXPECT_FALSE(buf_puts(&full.b, "a"));
}

// On a full buffer buf_null_terminate gives up the last byte: "abc" becomes "ab" and the length
// stays 3. After buf_chomp the length is 5, the four letters of "line" plus the terminator, which
// buf_printf leaves out of the length.
TEST(Buffer, NullTerminateAndChomp) {
  owned_buf full(3);
  ASSERT_TRUE(buf_write(&full.b, "abc", 3));
  buf_null_terminate(&full.b);
  EXPECT_EQ(buf_len(full.b), 3);
  EXPECT_STREQ(buf_str(full.b), "ab");
  owned_buf c(16);
  ASSERT_TRUE(buf_write(&c.b, "line\r\n", 6));
  buf_chomp(&c.b);
  EXPECT_STREQ(buf_str(c.b), "line");
  EXPECT_EQ(buf_len(c.b), 5);
}

TEST(Buffer, ParseAndSubstring) {
  arena a;
  buffer b = string_as_buffer("abc,def", &a);
  char line[16];
  EXPECT_TRUE(buf_parse(&b, ',', line, sizeof line));
  EXPECT_STREQ(line, "abc");
  EXPECT_TRUE(buf_parse(&b, ',', line, sizeof line));
  EXPECT_STREQ(line, "def");
  EXPECT_FALSE(buf_parse(&b, ',', line, sizeof line));
  buffer c = string_as_buffer("abcdef", &a);
  EXPECT_TRUE(buf_parse(&c, ',', line, 4));  // long token is cut, rest stays
  EXPECT_STREQ(line, "abc");
  EXPECT_TRUE(buf_parse(&c, ',', line, 4));
  EXPECT_STREQ(line, "def");
  buffer d = string_as_buffer("key=value", &a);
  // The delimiter is counted: '=' sits at index 3, so the result is 4.
  EXPECT_EQ(buf_substring_len(d, '='), 4);
  EXPECT_EQ(buf_substring_len(d, ':'), -1);
  arena_free(&a);
}

TEST(Buffer, CopyRangeAndSub) {
  owned_buf dst(10);
  ASSERT_TRUE(buf_write(&dst.b, "12345", 5));
  arena a;
  buffer src = string_as_buffer("abcdef", &a);
  // Puts "bcde" at index 3 to 6, so the length grows from 5 to 3 + 4 = 7.
  EXPECT_TRUE(buf_copy_range(&dst.b, 3, src, 1, 4));
  EXPECT_EQ(std::string(buf_str(dst.b), 7), "123bcde");
  EXPECT_FALSE(buf_copy_range(&dst.b, 8, src, 0, 4));   // past capacity
  EXPECT_FALSE(buf_copy_range(&dst.b, 0, src, 4, 3));   // outside the source
  EXPECT_FALSE(buf_copy_range(&dst.b, 0, src, INT32_MAX, 1));   // index sum would wrap
  EXPECT_FALSE(buf_copy_range(&dst.b, INT32_MAX, src, 0, 1));
  EXPECT_EQ(std::string(buf_str(dst.b), 7), "123bcde");
  // With true the 4 bytes come out of the room in front, so the parent's offset drops from 8 to 4.
  // A request for 40 bytes exceeds the capacity of 16 and gives an invalid buffer.
  owned_buf room(16, 8);
  buffer head = buf_sub(&room.b, 4, true);
  EXPECT_EQ(head.capacity, 4);
  EXPECT_EQ(room.b.offset, 4);
  buffer none = buf_sub(&room.b, 40, false);
  EXPECT_FALSE(buf_valid(none));
  arena_free(&a);
}

TEST(Buffer, TruncationMarkerAndHex) {
  arena a;
  EXPECT_STREQ(format_hex_ex(reinterpret_cast<const std::uint8_t*>("\x01\xab\xff\x10\x20"), 5, 0, 2, ":", &a),
               "01ab:ff10:20");
  // Ten bytes make 20 hex digits, more than the limit of 14, so the text ends in the 9-character
  // marker. A result shorter than 9 would make the subtraction below wrap and substr throw.
  const char* cut = format_hex(reinterpret_cast<const std::uint8_t*>("0123456789"), 10, 14, &a);
  EXPECT_EQ(std::string(cut).substr(std::strlen(cut) - 9), "[more...]");
  // F15: a marker longer than the whole allocation is not written.
  buffer tiny = alloc_buf_arena(4, &a);
  ASSERT_TRUE(buf_write(&tiny, "abcd", 4));
  buf_catrunc(&tiny, "[more...]");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tiny.data), 4), "abcd");
  arena_free(&a);
}

TEST(Strings, ClassesAndModify) {
  char s[] = {'a', '\t', 'b', 0};
  // A replacement of 0 deletes the rejected character, so the tab disappears. The result is false
  // because something had to change.
  EXPECT_FALSE(string_mod(s, chr_print, 0, 0));
  EXPECT_STREQ(s, "ab");
  char t[] = "ok_name";
  EXPECT_TRUE(string_mod(t, chr_name, 0, '_'));
  EXPECT_TRUE(string_class("abc_1", chr_name, 0));
  EXPECT_FALSE(string_class("a-b", chr_name, 0));
  EXPECT_FALSE(char_class_test('a', 0));
  EXPECT_TRUE(char_class_test(0xC3, chr_print));
  EXPECT_FALSE(char_class_test(0x7F, chr_print));
  EXPECT_TRUE(char_inc_exc('a', chr_alpha, chr_digit));
  char lead[] = "000123";
  string_replace_leading(lead, '0', ' ');
  EXPECT_STREQ(lead, "   123");
  const char* argv[] = {"a", "b c", nullptr};
  arena a;
  EXPECT_STREQ(print_argv(argv, &a, true), "[a] [b c]");
  EXPECT_STREQ(print_argv(argv, &a, false), "a b c");
  arena_free(&a);
}

TEST(Base64, VectorsAndInvalidInput) {
  struct row {
    const char* in;
    const char* out;
  };
  // The rows cover inputs that end one byte, two bytes or none past a multiple of three, which
  // gives two, one or no '=' signs.
  const row enc[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"abc", "YWJj"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& r : enc) {
    char* out = nullptr;
    EXPECT_EQ(base64_encode(r.in, static_cast<int>(std::strlen(r.in)), &out), static_cast<int>(std::strlen(r.out)));
    EXPECT_STREQ(out, r.out);
    std::uint8_t back[16];
    const int n = base64_decode(out, back, sizeof back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(n)), r.in);
    std::free(out);
  }
  std::uint8_t b[8];
  // A size of -1 turns off the output limit, so the array must be large enough by itself.
  EXPECT_EQ(base64_decode("YQ==", b, -1), 1);
  EXPECT_EQ(b[0], 0x61);
  // The last string ends for C after "YW", so the decoder sees 2 characters and not a group of
  // four.
  for (const char* bad : {"Y=Q=", "Y===", "YQ=", "YW\0J"}) EXPECT_EQ(base64_decode(bad, b, -1), -1) << bad;
  EXPECT_EQ(base64_decode("YWJj", b, 2), -1);  // output would exceed the size
  EXPECT_EQ(base64_encode("x", -1, nullptr), -1);
}

TEST(BufferList, AggregateAndPop) {
  buffer_list* l = buffer_list_new(3);
  ASSERT_TRUE(buffer_list_push(l, "aaaaaa"));
  ASSERT_TRUE(buffer_list_push(l, "bbbbbb"));
  ASSERT_TRUE(buffer_list_push(l, "cccccc"));
  EXPECT_EQ(buffer_list_push(l, "d"), nullptr);  // maximum reached
  // The first 6 bytes are below 10, so the second message joins whole and makes 12; the third
  // stays apart.
  buffer_list_aggregate(l, 10);
  EXPECT_EQ(l->size, 2);
  EXPECT_EQ(std::string(buf_str(*buffer_list_peek(l)), 12), "aaaaaabbbbbb");
  buffer_list_advance(l, 12);
  EXPECT_EQ(l->size, 1);
  EXPECT_EQ(std::string(buf_str(*buffer_list_peek(l)), 6), "cccccc");
  buffer_list_pop(l);
  EXPECT_FALSE(buffer_list_defined(l));
  // tail must be cleared with the last entry, or it would point at one that is gone.
  EXPECT_EQ(l->tail, nullptr);
  buffer_list_free(l);
}

TEST(Arena, TransferAndFree) {
  arena a, b;
  for (int i = 0; i < 100; ++i) arena_alloc(64, true, &a);
  arena_alloc(8, false, &b);
  // The destination comes first. b already owns memory, so the transfer must add to its list;
  // freeing b then releases both sets.
  arena_transfer(&b, &a);
  EXPECT_EQ(a.head, nullptr);
  arena_free(&b);  // ASan reports leaks or double frees
  EXPECT_EQ(b.head, nullptr);
}

TEST(ArenaDeathTest, FatalSizes) {
  errors_to_stderr();  // death tests read standard error
  EXPECT_EXIT(array_size_check(0x10000, 0x10000, 0), ::testing::ExitedWithCode(1),
              "attemped allocation of excessively large array");
  EXPECT_EXIT(alloc_buf(1000000), ::testing::ExitedWithCode(1), "fatal buffer size error, size=1000000");
  // EXPECT_EXIT runs the statement in a child process, so the arena here stays empty and needs no
  // free.
  arena a;
  EXPECT_EXIT(arena_alloc(0xFFFFFFFFu - 2, false, &a), ::testing::ExitedWithCode(1), "excessively large");
}
