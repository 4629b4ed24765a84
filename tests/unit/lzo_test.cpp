/*
 * Runs payloads through lzo_compress and lzo_decompress on plain buffers and checks the bytes, the
 * counters and the adaptive state. A rig stands for one peer: send() and receive() load bytes into
 * its packet buffer, run the call and copy the result out. A non-empty wire packet starts with one
 * header byte telling compressed data from data sent as it is, and the counters leave that byte
 * out. An empty result means the packet was dropped, unless the input was empty too.
 */
#include "datachannel/lzo.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

using bytes = std::vector<std::uint8_t>;

// Order matters: header bytes and compression room are added first, and frame_complete then
// settles the sizes the buffers are allocated from.
frame_layout comp_frame(int tun_mtu = 1500) {
  frame_layout f;
  frame_add_to_hdr_extra(&f, 41);
  lzo_adjust_frame_parameters(&f, true);
  frame_complete(&f, false, 0, true, tun_mtu);
  return f;
}

// A fixed seed gives mt19937 the same sequence in each run, so a payload that does not shrink
// stays that way.
bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Repeats a 41-byte request: 1400 bytes are 34 whole copies and 6 bytes more, which compresses
// well.
bytes text_bytes(std::size_t n) {
  const std::string s = "GET /index.html HTTP/1.1\r\nHost: example\r\n";
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(s[i % s.size()]);
  return b;
}

bytes contents(const buffer& b) { return bytes(buf_bptr(b), buf_bptr(b) + buf_len(b)); }

// The instance's packet buffer and its compress/decompress work buffers.
struct rig {
  frame_layout frame;
  lzo_compress_workspace ws;
  buffer pkt, work;
  explicit rig(unsigned flags, int tun_mtu = 1500) : frame(comp_frame(tun_mtu)) {
    lzo_compress_init(&ws, flags);
    pkt = alloc_frame_buffer(frame, true, 0);
    work = alloc_frame_buffer(frame, true, 0);
  }
  ~rig() {
    free_buf(&pkt);
    free_buf(&work);
    lzo_compress_uninit(&ws);
  }
  buffer load(const bytes& data) {
    // Copies the buffer descriptor, not the storage: b gets its own position and length while pkt
    // stays as allocated for free_buf. Each load overwrites the last packet, which is why send and
    // receive return copies.
    buffer b = pkt;
    EXPECT_TRUE(frame_buf_init(&b, frame, 0));
    EXPECT_TRUE(buf_write(&b, data.data(), static_cast<int>(data.size())));
    return b;
  }
  bytes send(const bytes& data, std::time_t now = 0) {
    buffer b = load(data);
    lzo_compress(&b, work, &ws, frame, now);
    return contents(b);
  }
  // Decompresses wire into the packet buffer view; returns the payload (empty: dropped).
  bytes receive(const bytes& wire) {
    buffer b = load(wire);
    lzo_decompress(&b, work, &ws, frame);
    return contents(b);
  }
};

bytes with_header(std::uint8_t h, const bytes& data) {
  bytes out{h};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

TEST(Lzo, CompressibleRoundTrip) {
  rig r(LZO_SELECTED | LZO_ON);
  const bytes data = text_bytes(1400);
  const bytes wire = r.send(data);
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire[0], LZO_COMPRESS_BYTE);
  EXPECT_LT(wire.size(), data.size());
  EXPECT_EQ(r.ws.pre_compress, 1400u);
  EXPECT_EQ(r.ws.post_compress, wire.size() - 1);

  EXPECT_EQ(r.receive(wire), data);
  EXPECT_EQ(r.ws.pre_decompress, wire.size() - 1);
  EXPECT_EQ(r.ws.post_decompress, 1400u);

  std::vector<std::string> lines;
  lzo_print_stats(r.ws, [](void* arg, const char* l) { static_cast<std::vector<std::string>*>(arg)->push_back(l); },
                  &lines);
  const std::vector<std::string> want = {
      "pre-compress bytes,1400", "post-compress bytes," + std::to_string(wire.size() - 1),
      "pre-decompress bytes," + std::to_string(wire.size() - 1), "post-decompress bytes,1400"};
  EXPECT_EQ(lines, want);
}

// pre_compress tells two paths with the same wire form apart: the random row ran the compressor
// and threw the result away, the others did not run it. The 99-byte row is repetitive text, so its
// length rather than its content holds the compressor back.
TEST(Lzo, UncompressedCases) {
  struct send_case {
    const char* name;
    unsigned flags;
    bytes data;
    bool through_compressor;
  };
  const std::vector<send_case> cases = {
      {"99 bytes", LZO_SELECTED | LZO_ON, text_bytes(99), false},
      {"random", LZO_SELECTED | LZO_ON, random_bytes(1000, 1), true},
      {"comp-lzo no", LZO_SELECTED, text_bytes(1000), false},
      {"one byte", LZO_SELECTED | LZO_ON, bytes{7}, false},
  };
  for (const auto& c : cases) {
    rig r(c.flags);
    EXPECT_EQ(r.send(c.data), with_header(NO_COMPRESS_BYTE, c.data)) << c.name;
    EXPECT_EQ(r.ws.pre_compress, c.through_compressor ? c.data.size() : 0u) << c.name;
    EXPECT_EQ(r.receive(with_header(NO_COMPRESS_BYTE, c.data)), c.data) << c.name;
    EXPECT_EQ(r.ws.pre_decompress, 0u) << c.name;
  }
}

TEST(Lzo, EmptyPacketGetsNoHeader) {
  rig r(LZO_SELECTED | LZO_ON);
  EXPECT_TRUE(r.send({}).empty());
  EXPECT_TRUE(r.receive({}).empty());
}

// The ON bit governs sending; a peer without it still unpacks what it receives.
TEST(Lzo, DecompressWithoutOnBit) {
  rig sender(LZO_SELECTED | LZO_ON);
  rig receiver(LZO_SELECTED);
  const bytes data = text_bytes(800);
  const bytes wire = sender.send(data);
  ASSERT_EQ(wire[0], LZO_COMPRESS_BYTE);
  EXPECT_EQ(receiver.receive(wire), data);
}

TEST(Lzo, MalformedInputDropped) {
  rig r(LZO_SELECTED | LZO_ON);
  bytes good = r.send(text_bytes(1200));
  ASSERT_EQ(good[0], LZO_COMPRESS_BYTE);
  bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // A stream that expands past the link MTU: a long run of one byte, compressed by a
  // frame with a much bigger MTU.
  rig big(LZO_SELECTED | LZO_ON, 9000);
  // 8000 equal bytes shrink to a packet that fits the other rig's 1500-byte frame, yet unpack to
  // far more than it can hold.
  const bytes overflow = big.send(bytes(8000, 'A'));
  ASSERT_EQ(overflow[0], LZO_COMPRESS_BYTE);

  const std::vector<std::pair<const char*, bytes>> cases = {
      {"other header byte", with_header(0x67, text_bytes(50))},
      {"zero header", bytes{0, 1, 2}},
      {"header only", bytes{LZO_COMPRESS_BYTE}},
      {"truncated stream", truncated},
      {"garbage stream", with_header(LZO_COMPRESS_BYTE, random_bytes(300, 3))},
      {"output past link mtu", overflow},
  };
  for (const auto& [name, wire] : cases) EXPECT_TRUE(r.receive(wire).empty()) << name;
  // Six failed packets leave the counter at 0, so a failed attempt is not counted.
  EXPECT_EQ(r.ws.pre_decompress, 0u);
  // The module still works afterwards.
  EXPECT_EQ(r.receive(good), text_bytes(1200));
}

// The text would shrink far below the limit, so the drop at max + 1 comes from the input length,
// not from the compressed size.
TEST(Lzo, OversizedPacketDropped) {
  rig r(LZO_SELECTED | LZO_ON);
  const int max = frame_max_tun_rw(r.frame);
  EXPECT_TRUE(r.send(text_bytes(static_cast<std::size_t>(max + 1))).empty());
  EXPECT_FALSE(r.send(text_bytes(static_cast<std::size_t>(max))).empty());
}

TEST(Lzo, WorstCaseExpansionFitsTheFrame) {
  // Incompressible full-size payloads on small and large frames: the compressor output
  // always fits the work buffer (sized from the final frame), and the packet goes out as is.
  for (const int mtu : {576, 1500, 9000}) {
    rig r(LZO_SELECTED | LZO_ON, mtu);
    const bytes data = random_bytes(static_cast<std::size_t>(frame_max_tun_rw(r.frame)), 9);
    EXPECT_EQ(r.send(data), with_header(NO_COMPRESS_BYTE, data)) << mtu;
    // Needed because a compressor that was skipped would put the same bytes on the wire.
    EXPECT_EQ(r.ws.pre_compress, data.size()) << mtu;
  }
}

TEST(Lzo, ShortWorkRoomSkipsCompression) {
  // A frame whose work room was never sized: the compressor is not run at all.
  frame_layout f;
  // Leaves out lzo_adjust_frame_parameters, which comp_frame calls; the one extra byte is for the
  // header in front of a full 1500-byte payload.
  frame_add_to_hdr_extra(&f, 1);
  frame_complete(&f, false, 0, true, 1500);
  lzo_compress_workspace ws;
  lzo_compress_init(&ws, LZO_SELECTED | LZO_ON);
  buffer pkt = alloc_frame_buffer(f, true, 0);
  buffer work = alloc_frame_buffer(f, true, 0);
  const bytes data = random_bytes(1500, 4);
  buffer b = pkt;
  ASSERT_TRUE(frame_buf_init(&b, f, 0));
  ASSERT_TRUE(buf_write(&b, data.data(), 1500));
  lzo_compress(&b, work, &ws, f, 0);
  EXPECT_EQ(contents(b), with_header(NO_COMPRESS_BYTE, data));
  EXPECT_EQ(ws.pre_compress, 0u);
  free_buf(&pkt);
  free_buf(&work);
  lzo_compress_uninit(&ws);
}

// Decisions come from bytes already offered, not from the packet in hand. Noise at 66 therefore
// still runs through the compressor, judged by the text before it, while text at 30 and 61 goes
// out raw because the pause set at 2 lasts 60 seconds.
TEST(Lzo, AdaptivePausesOnIncompressibleTraffic) {
  rig r(LZO_SELECTED | LZO_ON | LZO_ADAPTIVE);
  const bytes noise = random_bytes(1000, 5);
  const bytes text = text_bytes(1000);
  struct tick {
    std::time_t now;
    const bytes* data;
    bool compressor_runs;
  };
  const std::vector<tick> ticks = {
      {0, &noise, true},     // first decision on empty counts: keep compressing
      {1, &noise, true},
      {2, &noise, false},    // 2000 offered, nothing saved: pause until 62
      {30, &text, false},
      {61, &text, false},
      {62, &text, true},     // resume
      {63, &text, true},
      {64, &text, true},     // saving is good: keep going
      {66, &noise, true},
  };
  for (const auto& t : ticks) {
    const std::uint64_t before = r.ws.pre_compress;
    const bytes wire = r.send(*t.data, t.now);
    EXPECT_EQ(r.ws.pre_compress != before, t.compressor_runs) << "now " << t.now;
    EXPECT_EQ(wire[0], t.compressor_runs && t.data == &text ? LZO_COMPRESS_BYTE : NO_COMPRESS_BYTE)
        << "now " << t.now;
  }
}

// The check at 2 sees 1000 bytes, which is not enough, and starts the count afresh. The packets at
// 2 and 3 make 2000, so the check at 4, made before its own packet is offered, pauses for 60
// seconds: next is 4 + 60 = 64.
TEST(Lzo, AdaptiveNeedsMoreThanThousandBytes) {
  rig r(LZO_SELECTED | LZO_ON | LZO_ADAPTIVE);
  const bytes noise = random_bytes(1000, 6);
  (void)r.send(noise, 0);
  (void)r.send(noise, 2);   // exactly 1000 offered: not enough to judge
  EXPECT_FALSE(r.ws.ac.paused);
  (void)r.send(noise, 3);
  (void)r.send(noise, 4);   // 2000 offered since 2
  EXPECT_TRUE(r.ws.ac.paused);
  EXPECT_EQ(r.ws.ac.next, 64);
}

TEST(Lzo, ModifyFlags) {
  rig r(LZO_SELECTED);
  EXPECT_EQ(r.send(text_bytes(500))[0], NO_COMPRESS_BYTE);
  lzo_modify_flags(&r.ws, LZO_SELECTED | LZO_ON);
  EXPECT_EQ(r.send(text_bytes(500))[0], LZO_COMPRESS_BYTE);
}

// Releasing a workspace that was never initialised ends the process with status 1; EXPECT_EXIT
// runs that in a child, so the test program itself carries on.
TEST(LzoDeath, UseWhenNotDefined) {
  EXPECT_EXIT(
      {
        lzo_compress_workspace ws;
        lzo_compress_uninit(&ws);
      },
      ::testing::ExitedWithCode(1), "");
}
