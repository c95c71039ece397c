// SPDX-License-Identifier: MIT
// VideoSource against hostile files: a file truncated while it is read gives the one-line error
// on every later request, never a crash; a file that names other files to read (a playlist, a
// concat list, an image sequence) is refused before any of them is opened; and the index cache
// trusts nothing a user cannot see: a changed file, a cache file that is not one, an entry that
// no longer decodes, a folder others may write.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/environment.h"
#include "host/media/media_error.h"
#include "host/sources/standard_input.h"
#include "host/sources/video_index.h"
#include "host/sources/video_source.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_files.h"
#include "tests/support/memory_clip.h"
#include "tests/support/run_process.h"
#include "tests/support/scoped_variable.h"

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

// An intra-only clip, so that any frame decodes on its own and a change shows in that frame only.
class IndexCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(cache.Path().c_str(), 0700), 0);
    path = MakeTestClip(dir.File("clip.mkv"), "32x16", "25", 12, "-c:v ffv1 -pix_fmt yuv422p");
    expected = FfmpegFrames(path, "yuyv422", std::size_t{32} * 16 * 2);
  }

  // Every frame of path, against ffmpeg's decode of it as it is now (expected).
  void ExpectFrames() {
    host::Environment env;
    const PClip clip = host::OpenVideoSource(&env, path, "YUY2");
    ASSERT_EQ(clip->GetVideoInfo().num_frames, static_cast<int>(expected.size()));
    for (int n = static_cast<int>(expected.size()) - 1; n >= 0; --n) {
      EXPECT_EQ(PackedBytes(clip->GetFrame(n, &env)), expected[static_cast<std::size_t>(n)])
          << "frame " << n;
    }
  }

  std::string CacheFile() {
    const std::vector<std::string> files = cache.List();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : cache.File(files[0]);
  }

  TempDir dir;
  TempDir cache;
  ScopedVariable folder{"VELMOR_INDEX_CACHE", cache.Path().c_str()};
  std::string path;
  std::vector<Bytes> expected;
};

// A file rewritten in the middle with its size and modification time kept (dd conv=notrunc, then
// touch -r) is indexed again: its inode's change time moved.
TEST_F(IndexCacheTest, AFileChangedWithItsSizeAndTimeKeptIsIndexedAgain) {
  // Raw pictures: the flipped clip has the same size, byte for byte, and the file is larger than
  // the start and end its identity hashes.
  const char* const raw = "-c:v rawvideo -pix_fmt yuyv422 -fflags +bitexact";
  path = MakeTestClip(dir.File("raw.mkv"), "160x120", "25", 12, raw);
  expected = FfmpegFrames(path, "yuyv422", std::size_t{160} * 120 * 2);
  ExpectFrames();
  const std::string other =
      MakeTestClip(dir.File("other.mkv"), "160x120", "25", 12, std::string("-vf hflip ") + raw);
  ASSERT_EQ(std::filesystem::file_size(other), std::filesystem::file_size(path));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // The other clip's middle over this one's, in place.
    const std::string bytes = ReadAll(other).substr(100000, 100000);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(100000);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  expected = FfmpegFrames(path, "yuyv422", std::size_t{160} * 120 * 2);
  ExpectFrames();
}

// What a cache file's place may hold instead of an index: a FIFO (reading would block), a link to
// an endless device, a link to another index. Each is passed over and the file indexed afresh.
TEST_F(IndexCacheTest, ACacheFileThatIsNotARegularFileIsNotRead) {
  ExpectFrames();
  const std::string kept = CacheFile();
  const std::string copy = dir.File("copy.index");
  std::filesystem::copy_file(kept, copy);
  for (const char* kind : {"fifo", "device", "link"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(kept);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(std::string(kind) == "device" ? "/dev/zero" : copy, kept);
    }
    const std::optional<host::FileIdentity> identity = host::IdentifyFile(path);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(host::LoadCachedIndex(path, *identity, 0));
    host::Environment env;
    EXPECT_EQ(host::OpenVideoSource(&env, path, "YUY2")->GetVideoInfo().num_frames, 12);
  }
}

// An entry with the file's identity whose pictures the file does not decode to is dropped, the
// file indexed again and every frame still right.
TEST_F(IndexCacheTest, AnEntryThatNoLongerDecodesIsDroppedAndTheFileIndexedAgain) {
  ExpectFrames();
  const std::optional<host::FileIdentity> identity = host::IdentifyFile(path);
  ASSERT_TRUE(identity);
  std::optional<host::VideoIndex> index = host::LoadCachedIndex(path, *identity, 0);
  ASSERT_TRUE(index);
  const std::vector<uint64_t> right = index->hashes;
  index->hashes[7] ^= 1;
  host::StoreCachedIndex(path, *identity, 0, *index);
  {
    // Two clips of the file at once (as the runner's workers open theirs): the second gets the
    // first's index, from the cache too, and indexes again as well.
    host::Environment env;
    const PClip first = host::OpenVideoSource(&env, path, "YUY2");
    const PClip second = host::OpenVideoSource(&env, path, "YUY2");
    for (const PClip& clip : {first, second}) {
      for (int n = 11; n >= 0; --n) {
        EXPECT_EQ(PackedBytes(clip->GetFrame(n, &env)), expected[static_cast<std::size_t>(n)])
            << "frame " << n;
      }
    }
  }
  index = host::LoadCachedIndex(path, *identity, 0);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->hashes, right);
}

// A folder another user may write is not used, with one warning; a new one is private.
TEST_F(IndexCacheTest, OnlyAPrivateFolderIsUsed) {
  ASSERT_EQ(chmod(cache.Path().c_str(), 0777), 0);
  ::testing::internal::CaptureStderr();
  ExpectFrames();
  ExpectFrames();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(warnings).size(), 1u) << warnings;
  EXPECT_NE(warnings.find("may be written by other users"), std::string::npos) << warnings;
  EXPECT_TRUE(cache.List().empty());

  ASSERT_EQ(chmod(cache.Path().c_str(), 0700), 0);
  const std::string fresh = cache.File("new/index");
  ScopedVariable inner("VELMOR_INDEX_CACHE", fresh.c_str());
  ExpectFrames();
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::is_empty(fresh));
}

// A pipe is copied up to the limit and no further: a stream longer than that fails, however
// well it starts; a shorter one is copied whole.
TEST(StandardInputCopyTest, TheCopyStopsAtItsLimit) {
  TempDir dir;
  const std::string start =
      ReadAll(MakeTestClip(dir.File("start.mkv"), "64x48", "25", 3, "-c:v ffv1 -pix_fmt yuv422p"));
  constexpr uint64_t kLimit = uint64_t{2} << 20;
  for (const std::size_t total : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    SCOPED_TRACE(total);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread feeder([&] {
      std::string bytes = start;
      bytes.resize(total, '\0');
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    std::string message;
    int copy = -1;
    try {
      copy = host::CopyStream(fds[0], "pipe", dir.Path().string(), kLimit);
    } catch (const media::MediaError& error) {
      message = error.what();
    }
    close(fds[0]);
    feeder.join();
    if (total > kLimit) {
      EXPECT_EQ(message,
                "cannot copy 'pipe': it holds more than the 2 MB a pipe may (give the "
                "file by its name)");
    } else {
      ASSERT_GE(copy, 0) << message;
      struct stat info {};
      ASSERT_EQ(fstat(copy, &info), 0);
      EXPECT_EQ(static_cast<std::size_t>(info.st_size), total);
      close(copy);
    }
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"start.mkv"});
}

}  // namespace
}  // namespace velmor::testing
