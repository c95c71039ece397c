// SPDX-License-Identifier: MIT
// The output kind an -o path names, and what a build without FFmpeg says when asked for video.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/output/video_output.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

using output::OutputKind;

TEST(OutputKindTest, ComesFromTheExtensionInAnyCase) {
  struct Case {
    const char* path;
    OutputKind kind;
  };
  const Case cases[] = {
      {"out.mkv", OutputKind::kMatroska},
      {"dir/OUT.MKV", OutputKind::kMatroska},
      {"a.b.avi", OutputKind::kAvi},
      {"clip.Mp4", OutputKind::kMp4},
      {"x.y4m", OutputKind::kY4m},
      {"sheet.png", OutputKind::kPng},
      {"mask.yuy2", OutputKind::kRaw},
      {"mask", OutputKind::kRaw},
      {"frames.mkv.d/out", OutputKind::kRaw},
      {"dir.png\\out", OutputKind::kRaw},
      {"out.mkv.tmp", OutputKind::kRaw},
      {".mkv", OutputKind::kMatroska},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(output::OutputKindFor(c.path), c.kind);
  }
}

#if !VELMOR_WITH_FFMPEG
// Video needs FFmpeg; this build has none, so it must say so, not misread or crash.
TEST(OutputKindTest, ABuildWithoutVideoSupportSaysSo) {
  TempDir dir;
  const std::string mkv = dir.File("out.mkv");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-e", "SceneSource(8, 2)", "-o", mkv},
       "velmor-run: cannot write '" + mkv + "': this build has no video support"},
      {{"-e", "VideoSource(\"in.mkv\")", "-o", dir.File("out.raw")},
       "velmor-run: VideoSource: this build of Velmor has no video support (built without "
       "FFmpeg) (line 1)"},
      {{"--preview", "0", "-e", "SceneSource(8, 2).Velmor()", "-o", dir.File("sheet.png")},
       "velmor-run: this build has no video support: previews need FFmpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), VELMOR_RUN_PATH);
    const ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Lines(result.err), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(dir.List().empty());
}
#else
// The same requests a build without FFmpeg refuses, done: a video file written, read back by
// VideoSource frame for frame, and a preview sheet.
TEST(OutputKindTest, ABuildWithVideoSupportDoesWhatTheOtherRefuses) {
  TempDir dir;
  const std::string mkv = dir.File("out.mkv");
  const std::string raw = dir.File("out.raw");
  const std::string png = dir.File("sheet.png");
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string magic;  // the file's first bytes; empty: 3 raw 64x48 YUY2 frames
  };
  const Case cases[] = {
      {{"-e", "SceneSource(64, 48, \"YUY2\", 3)", "-o", mkv}, mkv, "\x1A\x45\xDF\xA3"},
      {{"-e", "VideoSource(\"" + mkv + "\")", "-o", raw}, raw, ""},
      {{"--preview", "0", "-e", "SceneSource(64, 48).Velmor()", "-o", png},
       png,
       "\x89PNG\r\n\x1A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), VELMOR_RUN_PATH);
    const ProcessResult result = RunProcess(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<unsigned char> bytes = ReadBytes(c.path);
    if (c.magic.empty()) {
      EXPECT_EQ(bytes.size(), 3u * 64 * 48 * 2);
    } else {
      ASSERT_GE(bytes.size(), c.magic.size());
      EXPECT_EQ(
          std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.magic.size())),
          c.magic);
    }
  }
}
#endif

}  // namespace
}  // namespace velmor::testing
