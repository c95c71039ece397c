// SPDX-License-Identifier: MIT
// RawSource against files the tests write: frame counts, exact bytes, clamped frame numbers and
// every way a file or its description can be wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/environment.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/temp_dir.h"

namespace velmor::host {
namespace {

using velmor::testing::PackedBytes;
using velmor::testing::TempDir;
using velmor::testing::WriteBytes;

// Every byte of the file differs from its neighbours and from the same offset in other frames.
std::vector<unsigned char> Pattern(std::size_t size) {
  // The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 but byte
  // 256 is 1793 & 255 = 1, so data read from a wrong offset shows up.
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>((i * 7 + i / 251) & 255);
  return bytes;
}

// gtest builds a new fixture for each test, so no open clip or environment carries over from one
// test to the next.
class RawSourceTest : public ::testing::Test {
 protected:
  PClip Open(const std::string& path, int width, int height, const char* type) {
    return env
        .Invoke("RawSource",
                {AVSValue(path.c_str()), AVSValue(width), AVSValue(height), AVSValue(type)})
        .AsClip();
  }
  // Turns the exception into text for a plain comparison. A clip that opens against expectation
  // gives "no error", which matches none of the expected messages.
  std::string ErrorOf(const std::string& path, int width, int height, const char* type) {
    try {
      Open(path, width, height, type);
    } catch (const AvisynthError& e) {
      return e.msg;
    }
    return "no error";
  }

  // Declared before env, so it is destroyed after it: the environment is torn down while the
  // directory object still exists.
  TempDir dir;
  Environment env;
};

struct FormatCase {
  const char* type;
  int width, height, frames, bytesPerPixel;
};

TEST_F(RawSourceTest, ReadsEveryFrameExactlyAndClampsFrameNumbers) {
  // Rows with pitch padding, and rows that fill their pitch (64 bytes) and so read in one piece.
  const FormatCase cases[] = {{"YUY2", 8, 6, 3, 2},
                              {"rgb32", 5, 3, 4, 4},
                              {"yuy2", 2, 1, 1, 2},
                              {"YUY2", 32, 5, 3, 2},
                              {"RGB32", 16, 2, 2, 4}};
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.type);
    // 8x6 YUY2 gives 8 * 6 * 2 = 96 bytes a frame, so its three frames make a file of 288 bytes,
    // with no padding between rows.
    const std::size_t frameSize = static_cast<std::size_t>(c.width * c.height * c.bytesPerPixel);
    const std::vector<unsigned char> file = Pattern(frameSize * static_cast<std::size_t>(c.frames));
    const std::string path = dir.File(std::string("clip-") + c.type);
    WriteBytes(path, file);

    const PClip clip = Open(path, c.width, c.height, c.type);
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.num_frames, c.frames);
    EXPECT_EQ(vi.width, c.width);
    EXPECT_EQ(vi.BytesPerPixel(), c.bytesPerPixel);
    // No rate was passed to Open, so 25/1 is the default.
    EXPECT_EQ(vi.fps_numerator, 25u);
    EXPECT_EQ(vi.fps_denominator, 1u);

    // The shape is asserted before the bytes; a failed ASSERT leaves only this lambda, so the next
    // frame is still checked. With 96-byte frames, expected = 2 compares bytes 192 to 287 of the
    // file.
    const auto expectFrame = [&](int requested, int expected) {
      SCOPED_TRACE("frame " + std::to_string(requested));
      const PVideoFrame frame = clip->GetFrame(requested, &env);
      ASSERT_EQ(frame->GetRowSize(), vi.RowSize());
      ASSERT_EQ(frame->GetHeight(), vi.height);
      const auto begin = file.begin() + static_cast<std::ptrdiff_t>(frameSize) * expected;
      EXPECT_EQ(PackedBytes(frame),
                std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(frameSize)));
    };
    // A reader that simply ran on from its last position would give the wrong bytes when asked
    // backwards.
    for (int n = c.frames - 1; n >= 0; --n) expectFrame(n, n);  // out of order on purpose
    // Numbers below zero give the first frame, numbers at or past the count the last: with 3
    // frames, both 3 and 1 << 30 give frame 2.
    expectFrame(-1, 0);
    expectFrame(-1000, 0);
    expectFrame(c.frames, c.frames - 1);
    expectFrame(1 << 30, c.frames - 1);
  }
}

TEST_F(RawSourceTest, TakesAFrameRate) {
  const std::string path = dir.File("clip");
  // 4x2 YUY2 takes 16 bytes, so the file holds exactly one frame.
  WriteBytes(path, Pattern(16));
  const AVSValue clip =
      env.Invoke("RawSource", {AVSValue(path.c_str()), AVSValue(4), AVSValue(2), AVSValue("YUY2")},
                 {{"fps_num", AVSValue(30000)}, {"fps_den", AVSValue(1001)}});
  EXPECT_EQ(clip.AsClip()->GetVideoInfo().fps_numerator, 30000u);
  EXPECT_EQ(clip.AsClip()->GetVideoInfo().fps_denominator, 1001u);
}

TEST_F(RawSourceTest, RejectsBadFilesAndFormats) {
  const std::string good = dir.File("good");
  const std::string empty = dir.File("empty");
  const std::string ragged = dir.File("ragged");
  // One whole 8x6 YUY2 frame, so the cases that use this file can fail only for their description.
  // The 100 bytes of the ragged file leave 4 over.
  WriteBytes(good, Pattern(96));
  WriteBytes(empty, {});
  WriteBytes(ragged, Pattern(100));
  const std::string missing = dir.File("missing");
  const std::string folder = dir.Path().string();

  struct Case {
    std::string path;
    int width, height;
    const char* type;
    std::string message;
  };
  // The last case asks for 65536 * 65536 * 4 = 2^34 bytes, which would wrap to 0 in 32 bits and
  // pass for a tiny frame.
  const Case cases[] = {
      {missing, 8, 6, "YUY2",
       "RawSource: cannot open '" + missing + "': No such file or directory"},
      {folder, 8, 6, "YUY2", "RawSource: '" + folder + "' is not a regular file"},
      {empty, 8, 6, "YUY2", "RawSource: '" + empty + "' is empty"},
      {ragged, 8, 6, "YUY2",
       "RawSource: '" + ragged + "' holds 100 bytes, not a whole number of 96-byte frames"},
      {good, 7, 6, "YUY2", "RawSource: YUY2 needs an even width, not 7"},
      {good, 0, 6, "YUY2", "RawSource: width and height must be positive, not 0x6"},
      {good, 8, -6, "YUY2", "RawSource: width and height must be positive, not 8x-6"},
      {good, 8, 6, "YV12", "RawSource: unknown pixel type \"YV12\" (use YUY2 or RGB32)"},
      {good, 65536, 65536, "RGB32", "RawSource: a 65536x65536 frame is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ErrorOf(c.path, c.width, c.height, c.type), c.message);
  }
}

TEST_F(RawSourceTest, AFileThatShrinksIsAReadError) {
  const std::string path = dir.File("clip");
  WriteBytes(path, Pattern(96 * 2));
  const PClip clip = Open(path, 8, 6, "YUY2");
  // Leaves frame 0 whole and 10 bytes of frame 1. The clip was opened with two frames, so a
  // request for frame 1 is not clamped to frame 0 and has to fail in the read.
  std::filesystem::resize_file(path, 96 + 10);
  EXPECT_NO_THROW(clip->GetFrame(0, &env));
  try {
    clip->GetFrame(1, &env);
    ADD_FAILURE() << "no error";
  } catch (const AvisynthError& e) {
    EXPECT_EQ(std::string(e.msg), "RawSource: cannot read frame 1 of '" + path + "'");
  }
  // The stream recovers for frames that are still there.
  EXPECT_NO_THROW(clip->GetFrame(0, &env));
}

}  // namespace
}  // namespace velmor::host
