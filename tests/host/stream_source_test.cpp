// SPDX-License-Identifier: MIT
// Y4MSource: what a header may say, the one-line errors of damaged streams, the exact YUY2 of a
// 4:2:2 stream and the forward-only window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/environment.h"
#include "host/sources/stream_source.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// Headers are parsed straight from text, while whole streams go through a temporary file and
// Y4MSource. Stream builds those files with sample values computed from frame number and position,
// so a test can work out the bytes it expects instead of storing them. ErrorOpening turns a thrown
// error into a string, and the damage cases cut or replace parts of one good stream. The last test
// keeps one clip open throughout, so each of its requests depends on how far the earlier ones have
// read.
TEST(StreamSourceTest, HeadersAreReadOrRefusedWithAReason) {
  struct Case {
    const char* header;
    // For a refusal this is a part of the message to look for, not the whole text.
    const char* reason;  // empty: accepted
    // Compared for accepted headers only, so refused rows hold zeros here and in the frame rate.
    int width, height;
    unsigned fpsNumerator, fpsDenominator;
  };
  // Tags may come in any order, as the second row shows. The size rows cover separate limits:
  // 99999999999 does not fit a 32-bit integer, 100000 is a number but too wide, and 65536 x 65536
  // is 2^32, which a 32-bit product would wrap to 0.
  const Case cases[] = {
      {"YUV4MPEG2 W768 H576 F10:1 Ip A0:0 C422 XYSCSS=422 XCOLORRANGE=LIMITED", "", 768, 576, 10,
       1},
      {"YUV4MPEG2 C422 H2 W4 F30000:1001 A1:1 I?", "", 4, 2, 30000, 1001},
      {"YUV4MPEG2 W4 H2 C422", "", 4, 2, 25, 1},  // no F: 25 fps
      {"YUV4MPEG2 W4 H2 C422 Zfuture", "", 4, 2, 25, 1},
      {"YUV4MPEG W4 H2 C422", "does not start with", 0, 0, 0, 0},
      {"RIFF", "does not start with", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2", "chroma layout 420jpeg", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 C420mpeg2", "-pix_fmt yuv422p", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 C444", "chroma layout 444", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 C422p10", "chroma layout 422p10", 0, 0, 0, 0},
      {"YUV4MPEG2 H2 C422", "no width", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 C422", "no height", 0, 0, 0, 0},
      {"YUV4MPEG2 W0 H2 C422", "0x2, empty", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H0 C422", "4x0, empty", 0, 0, 0, 0},
      {"YUV4MPEG2 W-4 H2 C422", "width '-4' is not a number", 0, 0, 0, 0},
      {"YUV4MPEG2 W99999999999 H2 C422", "not a number", 0, 0, 0, 0},
      {"YUV4MPEG2 W100000 H2 C422", "too large", 0, 0, 0, 0},
      {"YUV4MPEG2 W65536 H65536 C422", "too large", 0, 0, 0, 0},
      {"YUV4MPEG2 W5 H2 C422", "width 5 is odd", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 F0:0 C422", "frame rate 0:0 is unknown", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 F25 C422", "is not N:D", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 It C422", "top field first", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 Ib C422", "bottom field first", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 Im C422", "mixes interlaced", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 Ix C422", "'Ix'", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 A16:15 C422", "setsar=1", 0, 0, 0, 0},
      {"YUV4MPEG2 W4 H2 C422 XCOLORRANGE=FULL", "range is full", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Fresh for each case, so values parsed from an earlier header cannot satisfy a later check.
    host::Y4mHeader header;
    std::string reason;
    const bool accepted = host::ParseY4mHeader(c.header, header, reason);
    if (*c.reason == '\0') {
      ASSERT_TRUE(accepted) << reason;
      EXPECT_EQ(header.width, c.width);
      EXPECT_EQ(header.height, c.height);
      EXPECT_EQ(header.fpsNumerator, c.fpsNumerator);
      EXPECT_EQ(header.fpsDenominator, c.fpsDenominator);
    } else {
      // Fatal, since without a refusal there is no reason to search.
      ASSERT_FALSE(accepted);
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

// A 4:2:2 stream of frames 4x2 whose bytes say where they are: frame f's luma row y holds
// 16f + 4y + x, its U and V planes 200 + ... and 100 + ....
std::string Stream(int frames, const std::string& frameLine = "FRAME") {
  std::string bytes = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C422\n";
  for (int f = 0; f < frames; ++f) {
    bytes += frameLine + "\n";
    // Eight luma bytes, then four U and four V: 16 bytes a frame. The cast keeps the low 8 bits,
    // so luma repeats every 16 frames: frame 16 starts with 256, stored as 0.
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(16 * f + i);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(200 + f + 8 * i);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(100 + f + 8 * i);
  }
  return bytes;
}

// With the default frame of -1 the source is only opened, so whatever error comes back was raised
// by the constructor.
std::string ErrorOpening(host::Environment& env, const std::string& path, int frame = -1) {
  try {
    host::Y4MSource source(env, path);
    if (frame >= 0) source.GetFrame(frame, &env);
  } catch (const AvisynthError& error) {
    return error.msg;
  }
  // Nothing was thrown. An empty string contains none of the expected texts, so the callers'
  // checks fail.
  return "";
}

// The fourth argument, true, admits layouts and full range that the plain call above refuses.
// Higher bit depth, alpha and odd widths stay refused.
TEST(StreamSourceTest, ConvertingTakesThe8BitLayoutsOnly) {
  struct Case {
    const char* header;
    bool accepted;
    const char* chroma;
    bool fullRange;
  };
  const Case cases[] = {
      {"YUV4MPEG2 W4 H2", true, "420jpeg", false},  // no C: 4:2:0
      {"YUV4MPEG2 W4 H2 C420mpeg2 XYSCSS=420MPEG2", true, "420mpeg2", false},
      {"YUV4MPEG2 W4 H2 C444", true, "444", false},
      {"YUV4MPEG2 W4 H2 C411", true, "411", false},
      {"YUV4MPEG2 W4 H2 Cmono XCOLORRANGE=FULL", true, "mono", true},
      {"YUV4MPEG2 W4 H2 C422 XCOLORRANGE=FULL", true, "422", true},
      {"YUV4MPEG2 W4 H2 C422p10", false, "", false},
      {"YUV4MPEG2 W4 H2 C444alpha", false, "", false},
      {"YUV4MPEG2 W5 H2 C420jpeg", false, "", false},  // YUY2 still needs an even width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    host::Y4mHeader header;
    std::string reason;
    ASSERT_EQ(host::ParseY4mHeader(c.header, header, reason, true), c.accepted) << reason;
    if (!c.accepted) continue;
    EXPECT_EQ(header.chroma, c.chroma);
    EXPECT_EQ(header.fullRange, c.fullRange);
    // Holds even for the 4:2:2 row, because its range is full: the layout alone does not make a
    // header map directly.
    EXPECT_FALSE(host::MapsToYuy2(header));
  }
}

TEST(StreamSourceTest, AFileGivesItsFramesAsYuy2Exactly) {
  // Declared before the clip and so destroyed after it: the folder outlives the source reading
  // from it.
  TempDir dir;
  // Parameters after FRAME must be skipped without shifting the picture bytes that follow.
  WriteText(dir.File("in.y4m"), Stream(3, "FRAME Ixyz XPARAM=1"));
  host::Environment env;
  PClip clip = new host::Y4MSource(env, dir.File("in.y4m"));
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_TRUE(vi.IsYUY2());
  EXPECT_EQ(vi.width, 4);
  EXPECT_EQ(vi.height, 2);
  EXPECT_EQ(vi.num_frames, 3);
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    // Braces refuse a narrowing int, hence the cast. For frame 1, the first pair of row 1 is 20,
    // 217, 21, 117.
    const auto c = [&](int value) { return static_cast<unsigned char>(value); };
    // Y0 U Y1 V per pair: row y's pair p has luma 4y + 2p and 4y + 2p + 1, chroma 2y + p.
    const std::vector<unsigned char> expected = {
        c(16 * f + 0), c(200 + f), c(16 * f + 1), c(100 + f),  //
        c(16 * f + 2), c(208 + f), c(16 * f + 3), c(108 + f),  //
        c(16 * f + 4), c(216 + f), c(16 * f + 5), c(116 + f),  //
        c(16 * f + 6), c(224 + f), c(16 * f + 7), c(124 + f)};
    EXPECT_EQ(PackedBytes(clip->GetFrame(f, &env)), expected);
  }
}

TEST(StreamSourceTest, DamagedStreamsAreOneLineErrors) {
  TempDir dir;
  const std::string whole = Stream(3);
  // Length of the header line with its line break, so header + 3 below leaves just "FRA" of the
  // first frame line.
  const std::size_t header = whole.find('\n') + 1;
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"no line break", "YUV4MPEG2 W4 H2 C422", "ended within its header"},
      {"an endless header", std::string(5000, 'Y'), "within 4096 bytes"},
      {"not YUV4MPEG", "RIFF....AVI \n", "is not a stream to read: it does not start with"},
      {"a header without frames", whole.substr(0, header), "holds no frames"},
      {"a frame cut short", whole.substr(0, whole.size() - 3), "frame 2 of '"},
      {"a FRAME line cut short", whole.substr(0, header + 3), "no FRAME line where frame 0"},
      {"another line", whole.substr(0, header) + "FRAMES\n" + std::string(16, 'x'),
       "no FRAME line where frame 0"},
  };
  host::Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir.File("in.y4m"), c.bytes);
    const std::string error = ErrorOpening(env, dir.File("in.y4m"));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(error.rfind("Y4MSource: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  EXPECT_NE(ErrorOpening(env, dir.File("missing.y4m")).find("cannot open"), std::string::npos);
  EXPECT_NE(ErrorOpening(env, dir.Path().string()).find("is a folder"), std::string::npos);
  // Cut short, the file says so with the bytes it holds of the frame.
  WriteText(dir.File("in.y4m"), whole.substr(0, whole.size() - 3));
  // The last frame has 16 bytes of samples and lost 3, leaving 13. Opening alone reports it,
  // before a frame is requested.
  EXPECT_NE(ErrorOpening(env, dir.File("in.y4m")).find("is cut short: 13 of 16 bytes"),
            std::string::npos);
}

TEST(StreamSourceTest, OnlyForwardWithAWindowBehind) {
  TempDir dir;
  WriteText(dir.File("in.y4m"), Stream(40));
  host::Environment env;
  PClip clip = new host::Y4MSource(env, dir.File("in.y4m"));
  // The first luma byte is 16n modulo 256, enough to tell apart frames fewer than 16 apart.
  const auto lumaOf = [&](int n) { return PackedBytes(clip->GetFrame(n, &env))[0]; };
  EXPECT_EQ(lumaOf(0), 0);
  EXPECT_EQ(lumaOf(12), static_cast<unsigned char>(16 * 12));  // skips forward
  // Frame 11 was skipped on the way to 12 and never requested, so skipped frames must enter the
  // window too.
  EXPECT_EQ(lumaOf(11), static_cast<unsigned char>(16 * 11));  // n - 1, from the window
  EXPECT_EQ(lumaOf(13), static_cast<unsigned char>(16 * 13));
  EXPECT_EQ(lumaOf(30), static_cast<unsigned char>(16 * 30 % 256));
  // After frame 30 the next to read is 31, and 31 - 8 = 23.
  EXPECT_EQ(lumaOf(23), static_cast<unsigned char>(16 * 23 % 256));  // 8 behind the next one
  try {
    // Frame 3 lies 28 behind the next one, far outside the window. The message names frame 30, the
    // furthest read, although 23 was the latest request.
    clip->GetFrame(3, &env);
    FAIL() << "frame 3 was served after frame 30";
  } catch (const AvisynthError& error) {
    EXPECT_STREQ(error.msg,
                 ("Y4MSource: frame 3 of '" + dir.File("in.y4m") +
                  "' was asked for after frame 30: a stream is read forward only, and the script "
                  "reads it out of order")
                     .c_str());
  }
  // The refused request leaves the clip usable: reading goes on forward to the end.
  EXPECT_EQ(lumaOf(39), static_cast<unsigned char>(16 * 39 % 256));
  EXPECT_EQ(lumaOf(500), static_cast<unsigned char>(16 * 39 % 256));  // clamped to the last
}

}  // namespace
}  // namespace velmor::testing
