// SPDX-License-Identifier: MIT
// VideoSource against files that change under it: a file truncated while it is read gives the
// one-line error on every later request, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/environment.h"
#include "host/sources/video_source.h"
#include "tests/support/media_files.h"
#include "tests/support/memory_clip.h"

namespace velmor::testing {
namespace {

TEST(VideoRobustnessTest, AFileTruncatedWhileReadFailsWithItsErrorEveryTime) {
  TempDir dir;
  const std::string path = dir.File("cut.mp4");
  // Several seek points, and the index of the file at its end (as ffmpeg writes an .mp4).
  MakeTestClip(path, "320x240", "25", 40,
               "-c:v libx264 -pix_fmt yuv422p -g 5 -preset ultrafast -qp 0");
  host::Environment env;
  {
    const PClip clip = host::OpenVideoSource(&env, path, "YUY2");
    ASSERT_EQ(clip->GetVideoInfo().num_frames, 40);
    clip->GetFrame(39, &env);
    std::filesystem::resize_file(path, 1000);
    // Every request lands in another seek point's range, so each one seeks again.
    for (const int n : {12, 22, 32, 7}) {
      SCOPED_TRACE(n);
      const std::string message = ErrorOf([&] { clip->GetFrame(n, &env); });
      EXPECT_TRUE(message.starts_with("VideoSource: ")) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  EXPECT_EQ(env.Frames().LiveFrames(), 0);
}

}  // namespace
}  // namespace velmor::testing
