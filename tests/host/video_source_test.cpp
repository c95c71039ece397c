// SPDX-License-Identifier: MIT
// VideoSource on clips made by ffmpeg: what it reports, frame-exact decoding against ffmpeg's own
// decode, random access, its cache, and the files it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#ifdef __linux__
#include <sched.h>
#include <sys/stat.h>
#endif
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/memory_budget.h"
#include "host/sources/request_hint.h"
#include "host/sources/video_index.h"
#include "host/sources/video_source.h"
#include "tests/support/media_files.h"
#include "tests/support/memory_clip.h"
#include "tests/support/scoped_variable.h"

namespace velmor::testing {
namespace {

class VideoSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override {
    EXPECT_EQ(env_.Frames().LiveFrames(), 0) << "a frame outlived its clip";
    EXPECT_EQ(host::LiveClips(), 0);
  }

  // Makes the clip once per suite, under name.
  static std::string Clip(const std::string& name, const std::string& size, const std::string& rate,
                          int frames, const std::string& encode) {
    const std::string path = dir_->File(name);
    if (!std::filesystem::exists(path)) MakeTestClip(path, size, rate, frames, encode);
    return path;
  }

  PClip Open(const std::string& path, const std::string& pixelType = "YUY2") {
    return host::OpenVideoSource(&env_, path, pixelType);
  }

  static TempDir* dir_;
  host::Environment env_;
};

TempDir* VideoSourceTest::dir_ = nullptr;

// A 4:2:2 or RGB encode decodes to YUY2 or RGB32 without any resampling, so VideoSource and
// ffmpeg must agree byte for byte.
const char* const kIntraMkv = "-c:v ffv1 -pix_fmt yuv422p";
const char* const kGopMp4 = "-c:v libx264 -pix_fmt yuv422p -g 6 -bf 2 -preset fast";
const char* const kGopAvi = "-c:v mpeg4 -g 5 -bf 1 -q:v 3";

TEST_F(VideoSourceTest, ReportsSizeRateAndExactFrameCount) {
  struct Case {
    const char* name;
    const char* size;
    const char* rate;
    int frames;
    const char* encode;
    const char* pixelType;
    int width, height;
    unsigned fpsNum, fpsDen;
  };
  const Case cases[] = {
      {"count.mkv", "64x48", "25", 30, kIntraMkv, "YUY2", 64, 48, 25, 1},
      {"count.mp4", "64x48", "30000/1001", 24, kGopMp4, "YUY2", 64, 48, 30000, 1001},
      {"count.avi", "48x32", "10", 13, kGopAvi, "RGB32", 48, 32, 10, 1},
      {"count.y4m", "32x16", "24", 5, "-pix_fmt yuv422p", "YUY2", 32, 16, 24, 1},
      {"odd.mkv", "33x17", "25", 3, "-c:v ffv1 -pix_fmt yuv444p", "YUY2", 32, 17, 25, 1},
      {"odd.mkv", "33x17", "25", 3, "-c:v ffv1 -pix_fmt yuv444p", "RGB32", 33, 17, 25, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.pixelType);
    PClip clip = Open(Clip(c.name, c.size, c.rate, c.frames, c.encode), c.pixelType);
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.width, c.width);
    EXPECT_EQ(vi.height, c.height);
    EXPECT_EQ(vi.num_frames, c.frames);
    EXPECT_EQ(vi.fps_numerator, c.fpsNum);
    EXPECT_EQ(vi.fps_denominator, c.fpsDen);
    EXPECT_EQ(vi.pixel_type,
              std::string(c.pixelType) == "YUY2" ? VideoInfo::YUY2 : VideoInfo::BGR32);
    // The last frame is really there.
    EXPECT_EQ(FrameBytes(clip->GetFrame(c.frames - 1, &env_)).size(),
              static_cast<std::size_t>(vi.RowSize() * vi.height));
  }
}

TEST_F(VideoSourceTest, FramesEqualFfmpegsOwnDecode) {
  struct Case {
    const char* name;
    const char* encode;
    const char* pixelType;
    const char* ffmpegFormat;
    int bytesPerPixel;
  };
  const Case cases[] = {
      {"exact.mkv", kIntraMkv, "YUY2", "yuyv422", 2},
      {"exact.mp4", kGopMp4, "YUY2", "yuyv422", 2},
      {"exact.y4m", "-pix_fmt yuv422p", "YUY2", "yuyv422", 2},
      {"exact-rgb.mkv", "-c:v ffv1 -pix_fmt bgra", "RGB32", "bgra", 4},
      // Converted as ffmpeg's scaler does: 4:2:0 upsampled, a BT.709 matrix, a full range.
      {"exact-420.mp4", "-c:v libx264 -pix_fmt yuv420p -preset fast", "YUY2", "yuyv422", 2},
      {"exact-709.mp4", "-c:v libx264 -pix_fmt yuv420p -colorspace bt709 -preset fast", "RGB32",
       "bgra", 4},
      {"exact-full.avi", "-c:v mjpeg -pix_fmt yuvj422p", "YUY2", "yuyv422", 2},
      {"exact-full-rgb.avi", "-c:v mjpeg -pix_fmt yuvj420p", "RGB32", "bgra", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Clip(c.name, "64x48", "25", 20, c.encode);
    const std::vector<Bytes> expected =
        FfmpegFrames(path, c.ffmpegFormat, std::size_t{64} * 48 * std::size_t(c.bytesPerPixel));
    PClip clip = Open(path, c.pixelType);
    ASSERT_EQ(static_cast<std::size_t>(clip->GetVideoInfo().num_frames), expected.size());
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n)
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), expected[static_cast<std::size_t>(n)])
          << "frame " << n;
    // Consecutive frames of the pattern differ, so a repeated frame cannot pass for the next.
    EXPECT_NE(expected[0], expected[1]);
  }
}

TEST_F(VideoSourceTest, RandomAccessEqualsSequentialDecode) {
  const int frames = 40;
  const std::vector<std::vector<int>> orders = {
      {39, 38, 37, 20, 19, 18, 2, 1, 0},             // backwards
      {17, 3, 29, 30, 5, 6, 0, 39, 12, 11, 13, 24},  // jumps across groups of pictures
      {6, 5, 12, 11, 18, 17, 24, 23},                // n, then n - 1 across key frames
  };
  struct Case {
    const char* name;
    const char* encode;
  };
  const Case cases[] = {
      {"random.mp4", kGopMp4},
      {"random.avi", kGopAvi},  // B-frames without presentation times
      {"random-p.avi", "-c:v mpeg4 -g 7 -bf 0 -q:v 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Clip(c.name, "64x48", "25", frames, c.encode);
    std::vector<Bytes> sequential;
    {
      PClip clip = Open(path);
      ASSERT_EQ(clip->GetVideoInfo().num_frames, frames);
      for (int n = 0; n < frames; ++n) sequential.push_back(FrameBytes(clip->GetFrame(n, &env_)));
    }
    for (const std::vector<int>& order : orders) {
      PClip clip = Open(path);
      for (int n : order)
        EXPECT_EQ(FrameBytes(clip->GetFrame(n, &env_)), sequential[static_cast<std::size_t>(n)])
            << "frame " << n;
    }
  }
}

TEST_F(VideoSourceTest, ClampsFrameNumbersToTheClip) {
  PClip clip = Open(Clip("clamp.mkv", "32x16", "25", 6, kIntraMkv));
  const Bytes first = FrameBytes(clip->GetFrame(0, &env_));
  const Bytes last = FrameBytes(clip->GetFrame(5, &env_));
  EXPECT_EQ(FrameBytes(clip->GetFrame(-3, &env_)), first);
  EXPECT_EQ(FrameBytes(clip->GetFrame(6, &env_)), last);
  EXPECT_EQ(FrameBytes(clip->GetFrame(1000, &env_)), last);
}

TEST_F(VideoSourceTest, RecentFramesComeFromTheCache) {
  PClip clip = Open(Clip("cache.mp4", "64x48", "25", 20, kGopMp4));
  // The motion mask's pattern: n - 1, then n, then the next pair.
  for (int n = 1; n < 12; ++n) {
    PVideoFrame previous = clip->GetFrame(n - 1, &env_);
    PVideoFrame current = clip->GetFrame(n, &env_);
    EXPECT_EQ(clip->GetFrame(n - 1, &env_).get(), previous.get()) << "frame " << n - 1;
    EXPECT_EQ(clip->GetFrame(n, &env_).get(), current.get()) << "frame " << n;
  }
}

// A consumer's hint names the frames it reads around each request (n - before to n + after):
// whatever the hint, those frames asked for after n, in any order, are the linear decode's, also
// at the clip's end and for counts out of range (taken as 0 and the most a hint names). The hint
// reaches the source behind a script's cache; a clip that takes none says so.
TEST_F(VideoSourceTest, RequestHintsKeepTheFramesOfTheLinearDecode) {
  const int frames = 30;
  const std::string path = Clip("hint.mp4", "64x48", "25", frames, kGopMp4);
  std::vector<Bytes> sequential;
  {
    PClip clip = Open(path);
    for (int n = 0; n < frames; ++n) sequential.push_back(FrameBytes(clip->GetFrame(n, &env_)));
  }
  struct Case {
    int before;
    int after;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {0, 1}, {2, 3}, {0, 16}, {-4, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE("hint " + std::to_string(c.before) + ", " + std::to_string(c.after));
    AVSValue value = env_.Invoke("VideoSource", {AVSValue(path.c_str())}, {});
    ASSERT_TRUE(host::GiveRequestHint(value.AsClip(), c.before, c.after));
    PClip clip = UncachedClip(value.AsClip());
    for (int n : {13, 25, 4, 29, 0, 14}) {
      // n, then the frames after it from the farthest back, then those before it.
      std::vector<int> order = {n};
      for (int k = std::min(c.after, 16); k >= 1; --k) order.push_back(std::min(n + k, frames - 1));
      for (int k = 1; k <= std::min(c.before, 16); ++k) order.push_back(std::max(n - k, 0));
      for (int m : order)
        EXPECT_EQ(FrameBytes(clip->GetFrame(m, &env_)), sequential[static_cast<std::size_t>(m)])
            << "frame " << m << " after " << n;
    }
  }
  const VideoInfo vi = MakeInfo(8, 2, VideoInfo::YUY2, 1);
  EXPECT_FALSE(host::GiveRequestHint(new MemoryClip(vi, {Bytes(16, 0)}), 1, 0));
}

// A decoder's pictures live in FFmpeg's buffers, not in frames: they are charged to the run's
// budget while the decoder is open, with as many frame threads as the budget holds, and the
// pictures are the same at any thread count.
TEST_F(VideoSourceTest, TheDecodersPicturesAreChargedToTheBudget) {
  const std::string path = Clip("budget.mp4", "640x480", "25", 12, kGopMp4);
  std::vector<Bytes> expected;
  {
    PClip clip = Open(path);
    for (int n = 0; n < 12; ++n) expected.push_back(FrameBytes(clip->GetFrame(n, &env_)));
  }
  // 64 MB holds a few frame threads' pictures at 640x480; 4 MB not even one thread's.
  for (const std::size_t megabytes : {std::size_t{64}, std::size_t{4}}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    host::EnvironmentOptions options;
    options.budget = std::make_shared<host::MemoryBudget>(megabytes * host::kMegabyte);
    host::Environment env(options);
    if (megabytes == 4) {
      EXPECT_EQ(ErrorOf([&] { host::OpenVideoSource(&env, path, "YUY2"); }),
                "VideoSource: '" + path +
                    "': its decoder's pictures (12 MB) do not fit in the memory budget of 4 MB, "
                    "which holds nothing (--memory MB or VELMOR_MEMORY raises it)");
      EXPECT_EQ(options.budget->Used(), 0u);
      continue;
    }
    {
      PClip clip = host::OpenVideoSource(&env, path, "YUY2");
      const std::size_t opened = options.budget->Used();
      // More than the frames it made: a picture of 640x480 (4:2:2 here) takes about 0.7 MB, and 14
      // of them are charged beside the threads' own.
      EXPECT_GT(opened, std::size_t{8} * host::kMegabyte);
      for (int n = 0; n < 12; ++n)
        ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env)), expected[static_cast<std::size_t>(n)])
            << "frame " << n;
    }
    env.DropCachedFrames();
    env.Frames().FreeReleasedBuffers();
    EXPECT_EQ(options.budget->Used(), 0u) << "the decoder's charge outlived it";
  }
}

TEST_F(VideoSourceTest, RefusesBadFilesWithOneLineErrors) {
  const std::string good = Clip("whole.mkv", "64x48", "25", 10, kIntraMkv);
  const std::string whole = ReadAll(good);
  const std::string goodMp4 = Clip("whole.mp4", "64x48", "25", 10, kGopMp4);
  const std::string text = dir_->File("notes.txt");
  WriteText(text, "a = VideoSource(\"walk.mp4\")\nthis is not a video\n");
  const std::string noExtension = dir_->File("notes");
  WriteText(noExtension, "just some words, not a video at all\n");
  const std::string headerOnly = dir_->File("header-only.mkv");
  WriteText(headerOnly, whole.substr(0, 40));
  const std::string cutMp4 = dir_->File("cut.mp4");
  // libx264 output in MP4 puts the index at the end: the first half holds frames and no index.
  WriteText(cutMp4, ReadAll(goodMp4).substr(0, ReadAll(goodMp4).size() / 2));
  const std::string audio = dir_->File("tone.wav");
  ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=frequency=440:duration=0.2 " + audio));

  struct Case {
    std::string path;
    std::string pixelType;
    std::string message;  // a part of the message
  };
  const Case cases[] = {
      {dir_->File("missing.mkv"), "YUY2", "cannot open"},
      {text, "YUY2", "cannot open"},
      {noExtension, "YUY2", "cannot open"},
      {headerOnly, "YUY2", "header-only.mkv"},
      {cutMp4, "YUY2", "cut.mp4"},
      {audio, "YUY2", "has no video stream"},
      {good, "YV12", "pixel_type must be \"YUY2\" or \"RGB32\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string message = ErrorOf([&] { Open(c.path, c.pixelType); });
    EXPECT_TRUE(message.starts_with("VideoSource: ")) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST_F(VideoSourceTest, ACutFileGivesItsWholeFramesOrAClearError) {
  const std::string whole = ReadAll(Clip("long.mkv", "64x48", "25", 30, kIntraMkv));
  for (const std::size_t keep : {whole.size() / 3, whole.size() / 2, whole.size() - 7}) {
    SCOPED_TRACE(keep);
    const std::string cut = dir_->File("cut-" + std::to_string(keep) + ".mkv");
    WriteText(cut, whole.substr(0, keep));
    const std::string message = ErrorOf([&] {
      PClip clip = Open(cut);
      const int frames = clip->GetVideoInfo().num_frames;
      EXPECT_LE(frames, 30);
      if (keep < whole.size() / 2) {
        EXPECT_LT(frames, 30);
      }
      EXPECT_GT(frames, 0);
      for (int n = frames - 1; n >= 0; --n) clip->GetFrame(n, &env_);
    });
    if (!message.empty()) {
      EXPECT_TRUE(message.starts_with("VideoSource: ")) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

TEST_F(VideoSourceTest, TheIndexCacheIsUsedAndInvalidated) {
  TempDir cache;
  ScopedVariable folder("VELMOR_INDEX_CACHE", cache.Path().c_str());
  const std::string path = dir_->File("cached.mp4");
  std::filesystem::copy_file(Clip("cache-source.mp4", "64x48", "25", 20, kGopMp4), path);
  const std::vector<Bytes> expected = FfmpegFrames(path, "yuyv422", std::size_t{64} * 48 * 2);
  const auto count = [&] { return Open(path)->GetVideoInfo().num_frames; };

  EXPECT_EQ(count(), 20);
  ASSERT_EQ(cache.List().size(), 1u) << "no index kept";
  const std::string kept = cache.File(cache.List()[0]);
#ifdef __linux__
  {
    // Fewer processors (taskset, a container's CPU set) change FFmpeg's thread count, not the
    // pictures: the kept index is read, not made and written again.
    struct stat before {};
    ASSERT_EQ(::stat(kept.c_str(), &before), 0);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int frames = count();
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(frames, 20);
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "indexed again on fewer processors";
  }
#endif
  const std::optional<host::FileIdentity> identity = host::IdentifyFile(path);
  ASSERT_TRUE(identity);
  std::optional<host::VideoIndex> index = host::LoadCachedIndex(path, *identity, 0);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->FrameCount(), 20);

  // An index that holds only the first 5 frames, kept for the file: an open reads it, not the file.
  host::VideoIndex shorter = *index;
  shorter.hashes.resize(5);
  std::erase_if(shorter.seekPoints, [](const host::SeekPoint& p) { return p.frame >= 5; });
  host::StoreCachedIndex(path, *identity, 0, shorter);
  {
    PClip clip = Open(path);
    ASSERT_EQ(clip->GetVideoInfo().num_frames, 5);
    for (int n = 4; n >= 0; --n)
      EXPECT_EQ(FrameBytes(clip->GetFrame(n, &env_)), expected[static_cast<std::size_t>(n)]);
  }

  // A file that changes is indexed again: here only its modification time.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
  EXPECT_EQ(count(), 20);
  EXPECT_EQ(host::LoadCachedIndex(path, *host::IdentifyFile(path), 0)->FrameCount(), 20);

  // A damaged or foreign index file is never trusted, and is replaced.
  for (const std::string& damage : {std::string("flip"), std::string("text")}) {
    SCOPED_TRACE(damage);
    host::StoreCachedIndex(path, *host::IdentifyFile(path), 0, shorter);
    std::string bytes = ReadAll(kept);
    if (damage == "flip") {
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
    } else {
      bytes = "not an index at all\n";
    }
    WriteText(kept, bytes);
    EXPECT_EQ(count(), 20);
    EXPECT_EQ(host::LoadCachedIndex(path, *host::IdentifyFile(path), 0)->FrameCount(), 20);
  }
  EXPECT_EQ(cache.List().size(), 1u);
}

TEST_F(VideoSourceTest, TheIndexCacheFolderComesFromTheEnvironment) {
  const std::string path = Clip("folder.mkv", "32x16", "25", 4, kIntraMkv);
  TempDir home;
  ScopedVariable xdg("XDG_CACHE_HOME", home.Path().c_str());
  {
    // Off: nothing is written anywhere.
    ScopedVariable off("VELMOR_INDEX_CACHE", "off");
    EXPECT_EQ(Open(path)->GetVideoInfo().num_frames, 4);
    EXPECT_TRUE(home.List().empty());
  }
  {
    // Unset: the user's cache folder.
    ScopedVariable unset("VELMOR_INDEX_CACHE", nullptr);
    EXPECT_EQ(Open(path)->GetVideoInfo().num_frames, 4);
    EXPECT_FALSE(std::filesystem::is_empty(home.Path() / "velmor" / "index"));
  }
}

TEST_F(VideoSourceTest, IsAScriptFunction) {
  const std::string path = Clip("script.mkv", "32x16", "25", 4, kIntraMkv);
  AVSValue clip =
      env_.Invoke("VideoSource", {AVSValue(path.c_str())}, {{"pixel_type", AVSValue("RGB32")}});
  ASSERT_TRUE(clip.IsClip());
  EXPECT_TRUE(clip.AsClip()->GetVideoInfo().IsRGB32());
  EXPECT_EQ(clip.AsClip()->GetVideoInfo().num_frames, 4);
}

}  // namespace
}  // namespace velmor::testing
