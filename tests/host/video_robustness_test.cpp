// SPDX-License-Identifier: MIT
// VideoSource against hostile files: a file truncated while it is read gives the one-line error
// on every later request, never a crash; a file that names other files to read (a playlist, a
// concat list, an image sequence) is refused before any of them is opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Each list names a FIFO (opening it would block for good) or itself (reading it would never end).
TEST(VideoRobustnessTest, FilesThatNameOtherFilesAreRefused) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("seg.ts").c_str(), 0600), 0);
  WriteText(dir.File("media.m3u8"),
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg.ts\n#EXT-X-ENDLIST\n");
  WriteText(dir.File("master.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmaster.m3u8\n");
  WriteText(dir.File("list.ffconcat"), "ffconcat version 1.0\nfile 'seg.ts'\n");
  ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc=size=32x16 -frames:v 2 " + dir.File("img%03d.png")));
  struct Case {
    const char* name;
    const char* format;
  };
  const Case cases[] = {{"media.m3u8", "hls"},
                        {"master.m3u8", "hls"},
                        {"list.ffconcat", "concat"},
                        {"img%03d.png", "image2"}};
  host::Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    EXPECT_EQ(ErrorOf([&] { host::OpenVideoSource(&env, path, "YUY2"); }),
              "VideoSource: cannot open '" + path + "': it names other files to read (" + c.format +
                  "), and only a file that holds its own video is read");
  }
  // One picture is a file that holds its own video.
  const PClip picture = host::OpenVideoSource(&env, dir.File("img001.png"), "YUY2");
  EXPECT_EQ(picture->GetVideoInfo().num_frames, 1);
}

}  // namespace
}  // namespace velmor::testing
