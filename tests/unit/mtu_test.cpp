/*
 * Checks the arithmetic that turns per-packet overheads into link and tunnel MTUs, buffer sizes
 * and head room, along with the warnings and fatal errors for unsuitable settings. A frame
 * collects its extras first, and frame_complete then derives the missing MTU from their sum, so
 * extras have to be added before it runs. Later calls may lower the current link MTU while the
 * full one stays. Most tests start from one frame whose overhead is 42 bytes.
 */
#include "datachannel/mtu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "datachannel/lzo.h"
#include "datachannel/mss.h"

using namespace kelmar;

namespace {

// The data-channel frame of a UDP tunnel with a 64-bit block cipher, a 20-byte HMAC,
// short packet IDs, TLS and compression, built in the set-up order.
frame_layout default_tls_frame(int tun_mtu = TUN_MTU_DEFAULT) {
  frame_layout f;
  // These 40 bytes, one for the opcode and one added by compression make up the 42 seen in the
  // tests.
  frame_add_to_hdr_extra(&f, 4 + 8 + 8 + 20);   // packet ID, IV, block fill, HMAC
  frame_add_to_hdr_extra(&f, 1);                // opcode
  lzo_adjust_frame_parameters(&f, true);
  // The tunnel MTU is the given one here, so the link MTU is derived from it: 1500 + 42 = 1542.
  frame_complete(&f, false, 0, true, tun_mtu);
  return f;
}

std::string printed(const frame_layout& f, const char* prefix) {
  char line[256];
  frame_print(f, prefix, line, sizeof line);
  return line;
}

}  // namespace

TEST(Frame, DefaultTunnelFrame) {
  frame_layout f = default_tls_frame();
  EXPECT_EQ(f.hdr_extra, 42);
  EXPECT_EQ(f.link_mtu, 1500 + 42);
  EXPECT_EQ(f.link_mtu_now, f.link_mtu);
  EXPECT_EQ(frame_tun_mtu(f), 1500);
  // Only the current link MTU drops to 1450; link_mtu itself stays at 1542, as the L and D fields
  // of the printed line show.
  frame_set_mtu_now(&f, MSSFIX_DEFAULT, SET_MTU_UPPER_BOUND);
  EXPECT_EQ(f.link_mtu_now, 1450);
  EXPECT_EQ(mss_max_for_frame(f), 1450 - 42 - 0 - 40);
  // Work room sized from the final payload (1500 / 16 + 67 + alignment slack).
  EXPECT_EQ(f.buf_extra, 163);
  EXPECT_EQ(printed(f, "Data Channel MTU parms"),
            "Data Channel MTU parms [ L:1542 D:1450 EF:42 EB:163 ET:0 EL:0 AF:3/1 ]");
}

TEST(Frame, DerivedSizes) {
  frame_layout f;
  frame_add_to_hdr_extra(&f, 30);
  frame_add_to_tun_extra(&f, 32);
  frame_add_to_link_extra(&f, 10);
  frame_add_to_buf_extra(&f, 6);
  // Here the link MTU is the given one and the tunnel MTU follows: 1400 - (30 + 32) = 1338.
  // Completing the frame also raises buf_extra from 6 to 10.
  frame_complete(&f, true, 1400, false, 0);
  EXPECT_EQ(f.link_mtu, 1400);
  EXPECT_EQ(f.buf_extra, 10);
  EXPECT_EQ(frame_tun_mtu(f), 1400 - 62);
  // The smallest link MTU still leaves 100 bytes of tunnel payload: 100 + 62.
  EXPECT_EQ(frame_link_mtu_min(f), 162);
  EXPECT_EQ(frame_base_headroom(f), 30 + 32 + 10 + 10);
  EXPECT_EQ(frame_buf_size(f), 1400 + 30 + 32 + 20 + 20);
  // The same 1502 bytes seen another way: 1338 of payload with the 82-byte head room on both
  // sides.
  EXPECT_EQ(frame_buf_size(f), frame_tun_mtu(f) + 2 * frame_base_headroom(f));
  // Each side's largest transfer adds its own extra: 1338 + 32 toward the adapter and 1400 + 10
  // toward the link.
  EXPECT_EQ(frame_max_tun_rw(f), 1370);
  EXPECT_EQ(frame_max_link_rw(f), 1410);
  EXPECT_EQ(printed(f, "X"), "X [ L:1400 D:1400 EF:30 EB:10 ET:32 EL:10 ]");
}

TEST(Frame, LinkWrapEnlargesBuffersNotLinkMtu) {
  frame_layout plain = default_tls_frame();
  frame_layout f;
  // 41 plus the compression byte equals the plain frame's 42, so every difference below comes from
  // the wrap.
  frame_add_to_hdr_extra(&f, 41);
  lzo_adjust_frame_parameters(&f, true);
  // The wrap adds 259 bytes to a link read but leaves both MTUs alone. The buffer grows by twice
  // that amount, because the room is reserved in front and behind.
  frame_add_to_link_wrap(&f, 4 + 255);
  frame_complete(&f, false, 0, true, 1500);
  EXPECT_EQ(f.link_mtu, plain.link_mtu);
  EXPECT_EQ(frame_tun_mtu(f), frame_tun_mtu(plain));
  EXPECT_EQ(frame_max_link_rw(f), frame_max_link_rw(plain) + 259);
  EXPECT_EQ(frame_max_link_inner(f), frame_max_link_rw(plain));
  EXPECT_EQ(frame_buf_size(f), frame_buf_size(plain) + 2 * 259);
  EXPECT_EQ(printed(f, "P"), "P [ L:1542 D:1542 EF:42 EB:163 ET:0 EL:0 AF:3/1 WL:259 ]");
  // A link read of the largest wrapped packet fits behind the headroom.
  buffer b = alloc_frame_buffer(f, false, FRAME_HEADROOM_MARKER_READ_LINK);
  EXPECT_EQ(b.len, frame_max_link_rw(f));
  EXPECT_LE(b.offset + b.len, b.capacity);
  free_buf(&b);
}

TEST(Frame, SetMtuNow) {
  struct mtu_case {
    int start_now;
    int value;
    unsigned flags;
    int want;
  };
  // Frame: L 1542, delta 42, minimum 142.
  const std::vector<mtu_case> cases = {
      {1542, 1450, 0, 1450},
      {1542, 2000, 0, 1542},                   // clamped to L
      {1542, 50, 0, 142},                      // clamped to 100 + delta
      {1542, 1400, SET_MTU_TUN, 1442},         // tun value: delta added
      {1450, 1500, SET_MTU_UPPER_BOUND, 1450}, // never raised
      {1450, 1450, SET_MTU_UPPER_BOUND, 1450},
      {1450, 1449, SET_MTU_UPPER_BOUND, 1449},
      {1450, 10, SET_MTU_UPPER_BOUND, 142},    // lowered, still clamped
      {1450, 1450, SET_MTU_TUN | SET_MTU_UPPER_BOUND, 1450},
      {1450, 1300, SET_MTU_TUN | SET_MTU_UPPER_BOUND, 1342},
      {1450, -1, 0, 1450},                     // negative: ignored
  };
  for (const auto& c : cases) {
    frame_layout f = default_tls_frame();
    // Sets the starting value directly, so that each row can begin from a current MTU that is full
    // or already lowered.
    f.link_mtu_now = c.start_now;
    // With both flags it is the sum that counts: 1450 + 42 = 1492 is above the current 1450 and
    // changes nothing, while 1300 + 42 = 1342 is lower and is taken.
    frame_set_mtu_now(&f, c.value, c.flags);
    EXPECT_EQ(f.link_mtu_now, c.want) << c.start_now << " " << c.value << " " << c.flags;
  }
}

TEST(Frame, HeadSpaceAlignment) {
  struct hs_case {
    int base;            // hdr_extra (everything else 0)
    unsigned align_marks;
    int align_shift;
    unsigned marks;
    int want;
  };
  const std::vector<hs_case> cases = {
      {40, 0, 0, 0, 40},
      {41, 0, 0, 0, 44},
      {42, 3, 1, 0, 44},                              // no shared marker: no shift
      {42, 3, 1, FRAME_HEADROOM_MARKER_DECRYPT, 43},  // 43 + shift 1 = 44
      {42, 3, 1, FRAME_HEADROOM_MARKER_FRAGMENT, 43},
      {44, 3, 1, FRAME_HEADROOM_MARKER_FRAGMENT, 47},
      {43, 14, 2, FRAME_HEADROOM_MARKER_READ_LINK, 46},
  };
  for (const auto& c : cases) {
    frame_layout f;
    f.hdr_extra = c.base;
    f.align_marks = c.align_marks;
    f.align_shift = c.align_shift;
    // The head room is rounded so that it plus the shift is a multiple of the alignment. With base
    // 44 and shift 1 the sum 45 goes up to 48, which leaves 47. The shift applies only if the
    // requested marks share a bit with the frame's.
    const int hs = frame_head_space(f, c.marks);
    EXPECT_EQ(hs, c.want) << c.base << "/" << c.marks;
    const int shift = (c.marks & c.align_marks) ? c.align_shift : 0;
    EXPECT_EQ((hs + shift) % PAYLOAD_ALIGN, 0);
  }
}

TEST(Frame, AllocFrameBuffer) {
  frame_layout f = default_tls_frame();
  for (const bool tun_side : {true, false}) {
    buffer b = alloc_frame_buffer(f, tun_side, FRAME_HEADROOM_MARKER_DECRYPT);
    EXPECT_EQ(b.capacity, frame_buf_size(f));
    EXPECT_EQ(b.offset, frame_head_space(f, FRAME_HEADROOM_MARKER_DECRYPT));
    // Both sides get the same capacity and offset; only the usable length depends on the
    // direction.
    EXPECT_EQ(b.len, tun_side ? frame_max_tun_rw(f) : frame_max_link_rw(f));
    EXPECT_LE(b.offset + b.len, b.capacity);
    free_buf(&b);
  }
}

TEST(Frame, MoveOmitAndAlignBase) {
  frame_layout data = default_tls_frame();
  // This frame holds nothing but the compression byte. Moving it from hdr_extra to tun_extra keeps
  // their sum, so the tunnel MTU does not change.
  frame_layout omit;
  lzo_adjust_frame_parameters(&omit, true);
  frame_layout frag = data;
  frame_move_omit(&frag, omit);
  EXPECT_EQ(frag.hdr_extra, data.hdr_extra - 1);
  EXPECT_EQ(frag.tun_extra, data.tun_extra + 1);
  EXPECT_EQ(frame_tun_mtu(frag), frame_tun_mtu(data));

  frame_layout nc;
  frame_add_to_hdr_extra(&nc, 6);
  frame_add_to_link_extra(&nc, 10);
  frame_align_base(&nc);
  // The shift is the whole 6 + 10 bytes and is not reduced to a remainder of the alignment.
  EXPECT_EQ(nc.align_shift, 16);
}

TEST(Frame, SettingWarnings) {
  const frame_layout normal = default_tls_frame();
  const frame_layout small = default_tls_frame(1400);
  // The tunnel MTU warning needs a value other than 1500 together with mssfix or fragment; the
  // test warning needs fragment and mtu_test together. The rows with just one half of a condition
  // must stay silent.
  struct warn_case {
    const frame_layout* frame;
    int fragment, mssfix;
    bool mtu_test;
    bool tun_warning, test_warning;
  };
  const std::vector<warn_case> cases = {
      {&normal, 0, 1450, true, false, false},
      {&small, 0, 1450, false, true, false},
      {&small, 0, 0, false, false, false},
      {&small, 1300, 0, false, true, false},
      {&normal, 1300, 0, true, false, true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    frame_warn_settings(*c.frame, c.fragment, c.mssfix, c.mtu_test);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("WARNING: normally if you use --mssfix and/or --fragment, you should also set "
                       "--tun-mtu 1500 (currently it is 1400)") != std::string::npos,
              c.tun_warning) << out;
    EXPECT_EQ(out.find("WARNING: using --fragment and --mtu-test together may produce an inaccurate "
                       "MTU test result") != std::string::npos,
              c.test_warning) << out;
  }
}

TEST(FrameDeath, TunMtuTooSmallIsFatal) {
  // A death test matches its pattern against standard error, so the child redirects its output
  // there. L:132 is the refused 90 plus the 42 bytes of overhead, and the pattern between the
  // messages also spans line breaks.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);   // messages go to standard output
        (void)default_tls_frame(90);
      },
      ::testing::ExitedWithCode(1),
      "TUN MTU value \\(90\\) must be at least 100(.|\n)*MTU is too small \\[ L:132 ");
}

TEST(FrameDeath, MtuDiscoveryUnsupported) {
  // This runs in the test process itself, so it has to return instead of exiting.
  mtu_disc_apply(MTU_DISC_UNDEF);   // nothing asked: no-op
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        mtu_disc_apply(0);
      },
      ::testing::ExitedWithCode(1), "--mtu-disc is not supported on this OS");
  // Parsing a mode name ends the program as well, so the option is refused before any value could
  // be applied.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        (void)mtu_disc_parse("yes");
      },
      ::testing::ExitedWithCode(1), "--mtu-disc is not supported on this OS");
}
