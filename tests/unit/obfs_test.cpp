// Link obfuscation: keystream and pad rule, wrap/unwrap, room checks, presets.
#include "datachannel/obfs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelmar {
namespace {

std::vector<std::uint8_t> hex(const char* h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; h[i] && h[i + 1]; i += 2) {
    unsigned x = 0;
    std::sscanf(h + i, "%2x", &x);
    v.push_back(static_cast<std::uint8_t>(x));
  }
  return v;
}

obfs_state make_state(const std::string& pass, int max_pad) {
  obfs_state s;
  obfs_set_pass(&s, pass);
  EXPECT_TRUE(obfs_set_max_pad(&s, max_pad));
  return s;
}

// A frame-like buffer: headroom, the packet, and `tail` spare bytes behind it.
struct packet_buf {
  std::vector<std::uint8_t> mem;
  buffer b;
  packet_buf(const std::vector<std::uint8_t>& data, int head, int tail)
      : mem(static_cast<std::size_t>(head) + data.size() + static_cast<std::size_t>(tail), 0xEE) {
    b.data = mem.data();
    b.capacity = static_cast<int>(mem.size());
    b.offset = head;
    b.len = static_cast<int>(data.size());
    std::copy(data.begin(), data.end(), mem.begin() + head);
  }
  std::vector<std::uint8_t> bytes() const {
    return std::vector<std::uint8_t>(buf_bptr(b), buf_bptr(b) + buf_len(b));
  }
};

std::vector<std::uint8_t> pattern(int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// Pad length the receiver derives from the salt at the front of a wire packet.
int wire_pad(const std::string& pass, int max_pad, const std::vector<std::uint8_t>& wire) {
  obfs_state s = make_state(pass, max_pad);
  return obfs_transform(&s, nullptr, 0, wire.data(), max_pad);
}

TEST(ObfsTransform, KnownKeystreamAndPadFor45Bytes) {
  // Salt 01 02 03 04, phrase "secret": SHA1(T) | SHA1(SHA1(T)) | first 5 bytes of the next
  // block; MD5(T) starts with 0x38 (56).
  const auto expected = hex(
      "bf13c597ffb288ba1d013c277c6a229a8e976b5a3ecba48f51a1fc53a8b7d3bd081e43aa6716a6418202505a6f");
  ASSERT_EQ(expected.size(), 45u);
  const std::uint8_t salt[4] = {1, 2, 3, 4};
  obfs_state s = make_state("secret", 0);

  std::vector<std::uint8_t> data(45, 0);
  EXPECT_EQ(obfs_transform(&s, data.data(), 45, salt, 12), 56 % 13);
  EXPECT_EQ(data, expected);

  // Self-inverse, and the pad depends on salt, phrase and maximum only.
  EXPECT_EQ(obfs_transform(&s, data.data(), 45, salt, 300), 56);
  EXPECT_EQ(data, std::vector<std::uint8_t>(45, 0));
  EXPECT_EQ(obfs_transform(&s, data.data(), 45, salt, 0), 0);
}

TEST(ObfsTransform, PadRangeFollowsMaximum) {
  struct {
    int max_pad;
    int largest;
  } cases[] = {{0, 0}, {-3, 0}, {12, 12}, {255, 255}, {300, 255}};
  for (const auto& c : cases) {
    obfs_state s = make_state("pad range", 0);
    std::set<int> seen;
    for (std::uint32_t i = 0; i < 6000; ++i) {
      std::uint8_t salt[4];
      std::memcpy(salt, &i, 4);
      seen.insert(obfs_transform(&s, nullptr, 0, salt, c.max_pad));
    }
    // Every value 0..largest occurs and nothing else.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.largest + 1)) << c.max_pad;
    EXPECT_EQ(*seen.begin(), 0) << c.max_pad;
    EXPECT_EQ(*seen.rbegin(), c.largest) << c.max_pad;
  }
}

TEST(ObfsWrap, OffLeavesPacketsAlone) {
  obfs_state s;
  EXPECT_FALSE(obfs_enabled(s));
  EXPECT_EQ(obfs_extra_room(s), 0);
  const auto data = pattern(100);
  packet_buf p(data, 8, 0);
  ASSERT_TRUE(obfs_wrap(&s, &p.b));
  EXPECT_EQ(p.bytes(), data);
  EXPECT_EQ(obfs_unwrap(&s, &p.b, 100), 100);
  EXPECT_EQ(p.bytes(), data);
}

TEST(ObfsWrap, LayoutSaltBodyPad) {
  for (int max_pad : {0, 12, 255}) {
    obfs_state s = make_state("layout", max_pad);
    EXPECT_EQ(obfs_extra_room(s), 4 + max_pad);
    const auto data = pattern(300);
    for (int round = 0; round < 50; ++round) {
      packet_buf p(data, 16, obfs_extra_room(s));
      std::uint8_t* start = buf_bptr(p.b);
      ASSERT_TRUE(obfs_wrap(&s, &p.b));
      EXPECT_EQ(buf_bptr(p.b), start);   // the data start (and headroom) is kept
      const auto wire = p.bytes();
      const int pad = wire_pad("layout", max_pad, wire);
      // What a stream link puts in its length prefix: salt + inner + pad.
      EXPECT_EQ(static_cast<int>(wire.size()), 4 + 300 + pad) << max_pad;
      if (max_pad == 0) {
        EXPECT_EQ(wire.size(), 304u);
      }
      // The body is the inner packet XORed with the keystream of that salt.
      std::vector<std::uint8_t> body(wire.begin() + 4, wire.begin() + 304);
      obfs_state r = make_state("layout", max_pad);
      obfs_transform(&r, body.data(), 300, wire.data(), max_pad);
      EXPECT_EQ(body, data);
    }
  }
}

TEST(ObfsWrap, SameContentDiffersOnTheWire) {
  obfs_state s = make_state("salted", 20);
  const auto data = pattern(64);
  packet_buf a(data, 0, 24), b(data, 0, 24);
  ASSERT_TRUE(obfs_wrap(&s, &a.b));
  ASSERT_TRUE(obfs_wrap(&s, &b.b));
  const auto wa = a.bytes(), wb = b.bytes();
  EXPECT_NE(std::vector<std::uint8_t>(wa.begin(), wa.begin() + 4),
            std::vector<std::uint8_t>(wb.begin(), wb.begin() + 4));
  int same = 0;
  for (int i = 4; i < 68; ++i) same += wa[static_cast<std::size_t>(i)] == wb[static_cast<std::size_t>(i)];
  EXPECT_LT(same, 8);
}

TEST(ObfsWrap, RoundTripEveryLength) {
  constexpr int kMax = 1600;
  obfs_state tx = make_state("round trip", 255);
  obfs_state rx = make_state("round trip", 255);
  // From one byte on: an empty payload with a drawn pad of 0 leaves only the salt, and a
  // link packet of the salt's size or less is taken as it stands (the tunnel never sends
  // an empty packet).
  for (int len = 1; len <= kMax; ++len) {
    const auto data = pattern(len);
    packet_buf p(data, 32, obfs_extra_room(tx));
    ASSERT_TRUE(obfs_wrap(&tx, &p.b)) << len;
    const int count = buf_len(p.b);
    ASSERT_EQ(obfs_unwrap(&rx, &p.b, count), len) << len;
    ASSERT_EQ(p.bytes(), data) << len;
  }
}

TEST(ObfsWrap, NoRoomLeavesPacketUnchanged) {
  obfs_state s = make_state("room", 0);
  const auto data = pattern(40);
  {
    packet_buf p(data, 64, 3);   // salt alone does not fit behind the packet
    ASSERT_FALSE(obfs_wrap(&s, &p.b));
    EXPECT_EQ(p.bytes(), data);
    EXPECT_EQ(p.b.offset, 64);
  }
  {
    packet_buf p(data, 0, 4);    // exactly salt-sized room with no pad
    ASSERT_TRUE(obfs_wrap(&s, &p.b));
    EXPECT_EQ(buf_len(p.b), 44);
  }
  // With a pad maximum, a tail of 4 works exactly when the salt asks for no pad.
  obfs_state t = make_state("room", 255);
  int ok = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    packet_buf p(data, 0, 4);
    if (obfs_wrap(&t, &p.b)) {
      ++ok;
      EXPECT_EQ(buf_len(p.b), 44);
    } else {
      ++refused;
      EXPECT_EQ(p.bytes(), data);
    }
  }
  EXPECT_GT(refused, 150);
}

TEST(ObfsUnwrap, ShortPacketsPassUntouched) {
  obfs_state s = make_state("short", 12);
  for (int len = 0; len <= 4; ++len) {
    const auto data = pattern(len);
    packet_buf p(data, 4, 0);
    EXPECT_EQ(obfs_unwrap(&s, &p.b, len), len);
    EXPECT_EQ(p.bytes(), data);
  }
}

TEST(ObfsUnwrap, PadLongerThanPacketDrops) {
  obfs_state s = make_state("drop", 255);
  // Find a salt that asks for more pad than a 1-byte body has.
  for (std::uint32_t i = 0;; ++i) {
    std::uint8_t salt[4];
    std::memcpy(salt, &i, 4);
    const int pad = obfs_transform(&s, nullptr, 0, salt, 255);
    if (pad < 2) continue;
    std::vector<std::uint8_t> wire = {salt[0], salt[1], salt[2], salt[3], 0x42};
    packet_buf p(wire, 0, 0);
    EXPECT_EQ(obfs_unwrap(&s, &p.b, 5), 1 - pad);
    EXPECT_EQ(buf_len(p.b), 0);
    break;
  }
}

TEST(ObfsUnwrap, WrongPhraseYieldsOtherBytes) {
  obfs_state tx = make_state("phrase one", 0);
  obfs_state rx = make_state("phrase two", 0);
  const auto data = pattern(100);
  packet_buf p(data, 0, 4);
  ASSERT_TRUE(obfs_wrap(&tx, &p.b));
  EXPECT_EQ(obfs_unwrap(&rx, &p.b, 104), 100);
  EXPECT_NE(p.bytes(), data);
}

TEST(ObfsSettings, NegativePadRefusedAndPresetOrder) {
  obfs_state s = make_state("x", 7);
  EXPECT_FALSE(obfs_set_max_pad(&s, -1));
  EXPECT_EQ(s.max_pad, 7);

  obfs_presets t;
  int bad = 0;
  const std::string text = "1 abc\n2 defghi\n3 jklmnopqr\n";
  ASSERT_TRUE(obfs_presets_parse(text.data(), text.size(), &t, &bad));

  // --special-enc 2 then --vpn-space-len 0: the preset phrase stays, no pad.
  ASSERT_TRUE(obfs_select_preset(&s, t, 2));
  EXPECT_EQ(s.pass_len, 6);
  EXPECT_EQ(s.max_pad, 9);
  EXPECT_EQ(std::string(s.seed.begin() + 4, s.seed.end()), "defghi");
  ASSERT_TRUE(obfs_set_max_pad(&s, 0));
  EXPECT_EQ(s.pass_len, 6);
  EXPECT_EQ(obfs_extra_room(s), 4);

  // Other numbers change nothing; a later --vpn-pass overrides the preset.
  ASSERT_TRUE(obfs_select_preset(&s, t, 4));
  ASSERT_TRUE(obfs_select_preset(&s, t, 0));
  EXPECT_EQ(s.pass_len, 6);
  EXPECT_EQ(s.max_pad, 0);
  ASSERT_TRUE(obfs_select_preset(&s, t, 3));
  EXPECT_EQ(s.max_pad, 12);
  obfs_set_pass(&s, "later");
  EXPECT_EQ(s.pass_len, 5);
  EXPECT_EQ(s.max_pad, 12);
  obfs_state r = make_state("on", 30);
  obfs_reset(&r);
  EXPECT_FALSE(obfs_enabled(r));
  EXPECT_EQ(obfs_extra_room(r), 0);

  // A preset the table lacks is refused without a change.
  obfs_presets partial;
  const std::string one = "1 abc\n";
  ASSERT_TRUE(obfs_presets_parse(one.data(), one.size(), &partial, &bad));
  EXPECT_FALSE(obfs_select_preset(&s, partial, 2));
  EXPECT_EQ(s.pass_len, 5);
}

TEST(ObfsPresets, ParseTable) {
  struct {
    const char* text;
    bool ok;
    int bad_line;
  } cases[] = {
      {"# comment\n\n  1 abc  \r\n2\tdefghi\n3 jklmnopqr", true, 0},
      {"", true, 0},
      {"4 abc\n", false, 1},
      {"0 abc\n", false, 1},
      {"1 abc\n1 xyz\n", false, 2},          // each number once
      {"1\n", false, 1},                     // no phrase
      {"1abc\n", false, 1},                  // no blank after the number
      {"1 abc def\n", false, 1},             // trailing text
      {"1 ab\x01" "c\n", false, 1},          // control character
      {"# x\n2 \xc3\xa9t\xc3\xa9\n", false, 2},   // non-ASCII
      {"x 1 abc\n", false, 1},
  };
  for (const auto& c : cases) {
    obfs_presets t;
    t.phrase[0] = "keep";
    int bad = 0;
    EXPECT_EQ(obfs_presets_parse(c.text, std::strlen(c.text), &t, &bad), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(t.loaded);
    } else {
      EXPECT_EQ(bad, c.bad_line) << c.text;
      EXPECT_EQ(t.phrase[0], "keep");   // unchanged on failure
      EXPECT_FALSE(t.loaded);
    }
  }
  const std::string long_ok = "1 " + std::string(64, 'a') + "\n";
  const std::string too_long = "1 " + std::string(65, 'a') + "\n";
  obfs_presets t;
  int bad = 0;
  EXPECT_TRUE(obfs_presets_parse(long_ok.data(), long_ok.size(), &t, &bad));
  EXPECT_FALSE(obfs_presets_parse(too_long.data(), too_long.size(), &t, &bad));
}

TEST(ObfsPresets, ShippedTableLoads) {
  // The repository's default table, read through the host like the installed copy.
  std::string path = __FILE__;
  path = path.substr(0, path.rfind("/tests/unit/")) + "/share/special-enc.conf";
  obfs_presets t;
  ASSERT_TRUE(obfs_presets_load(path, &t, M_INFO));
  EXPECT_EQ(t.phrase[0].size(), 3u);
  EXPECT_EQ(t.phrase[1].size(), 6u);
  EXPECT_EQ(t.phrase[2].size(), 9u);
  EXPECT_FALSE(obfs_presets_load(path + ".missing", &t, M_INFO));
}

}  // namespace
}  // namespace kelmar
