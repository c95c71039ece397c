// SPDX-License-Identifier: MIT
// VideoSource on damaged files, made at test time from clean ffmpeg encodes: cut short, bytes
// overwritten, a packet dropped or corrupted (a broken slice), key flags that lie. Each is compared
// against ffmpeg's own single-threaded linear decode of the same file: the frame count, every
// frame in order and out of order, and velmor-run's single frames and whole runs at several
// thread counts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/environment.h"
#include "host/sources/video_index.h"
#include "host/sources/video_source.h"
#include "tests/support/media_files.h"
#include "tests/support/memory_clip.h"
#include "tests/support/run_process.h"

namespace velmor::testing {
namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 96;
constexpr int kFrames = 90;
constexpr std::size_t kFrameSize = std::size_t{kWidth} * kHeight * 2;  // YUY2

struct PacketSpan {
  std::size_t pos, size;
};

// The byte spans of the first video stream's packets, as ffprobe reports them.
std::vector<PacketSpan> Packets(const std::string& path) {
  const std::string list = path + ".packets";
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size "
      "-of csv=p=0 " +
      path + " > " + list;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<PacketSpan> spans;
  std::istringstream lines(ReadAll(list));
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t size = 0, pos = 0;
    if (std::sscanf(line.c_str(), "%zu,%zu", &size, &pos) == 2) spans.push_back({pos, size});
  }
  return spans;
}

// Bytes from..from+count replaced by a pattern that is no valid bitstream.
void Overwrite(std::string& bytes, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
}

// The middle of the largest unit of an H.264 packet (4-byte lengths before each unit) overwritten,
// its length left alone.
void BreakASlice(std::string& bytes, const PacketSpan& packet) {
  std::size_t best = 0, bestSize = 0;
  for (std::size_t at = packet.pos; at + 4 < packet.pos + packet.size;) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<uint8_t>(bytes[i]));
    };
    const std::size_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (size > bestSize) {
      best = at + 4;
      bestSize = size;
    }
    at += 4 + size;
  }
  ASSERT_GT(bestSize, 16u);
  Overwrite(bytes, best + bestSize / 3, bestSize / 3);
}

// Every entry of an AVI's idx1 index flagged as a key frame.
void FlagEveryPacketKey(std::string& bytes) {
  const std::size_t at = bytes.rfind("idx1");
  ASSERT_NE(at, std::string::npos) << "no AVI index";
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + at + 4, 4);
  for (std::size_t entry = at + 8; entry + 16 <= at + 8 + size; entry += 16)
    bytes[entry + 4] = static_cast<char>(bytes[entry + 4] | 0x10);
}

struct Damage {
  const char* name;
  const char* encode;  // ffmpeg output options for the clean file
  const char* extension;
  std::function<void(std::string& bytes, const std::string& clean)> apply;
  bool fewerFrames;     // the damage costs pictures
  bool damaged = true;  // the decoder meets damage (key flags that lie are no damage to it)
};

const char* const kH264 = "-c:v libx264 -pix_fmt yuv420p -g 30 -bf 2 -preset fast";
const char* const kH264Slices =
    "-c:v libx264 -pix_fmt yuv420p -g 30 -bf 2 -preset fast -x264-params slices=4";
const char* const kMpeg4 = "-c:v mpeg4 -g 15 -bf 1 -q:v 4";

const Damage kDamages[] = {
    // The AVI index is lost with the end: every packet counts as a key frame.
    {"cut.avi", kMpeg4, "avi", [](std::string& b, const std::string&) { b.resize(b.size() / 2); },
     true},
    {"cut.mkv", kH264, "mkv",
     [](std::string& b, const std::string&) { b.resize(b.size() * 4 / 5 + 3); }, true},
    {"overwritten.mp4", kH264, "mp4",
     [](std::string& b, const std::string&) { Overwrite(b, b.size() / 3, 2500); }, true},
    {"overwritten.avi", kMpeg4, "avi",
     [](std::string& b, const std::string&) { Overwrite(b, b.size() / 2, 6000); }, true},
    {"dropped.mp4",
     "-c:v libx264 -pix_fmt yuv420p -g 30 -bf 2 -preset fast -bsf:v "
     "'noise=drop=eq(n\\,40)'",
     "mp4", nullptr, true},
    // A quarter of frame 1's packet garbage, lengths of its units included: the packet fails.
    {"corrupt-packet.mp4", kH264Slices, "mp4",
     [](std::string& b, const std::string& clean) {
       const std::vector<PacketSpan> packets = Packets(clean);
       ASSERT_GT(packets.size(), 2u);
       Overwrite(b, packets[1].pos + packets[1].size / 2, packets[1].size / 4);
     },
     true},
    // Inside one slice of frame 1: that slice breaks, the picture still comes out.
    {"broken-slice.mp4", kH264Slices, "mp4",
     [](std::string& b, const std::string& clean) {
       const std::vector<PacketSpan> packets = Packets(clean);
       ASSERT_GT(packets.size(), 2u);
       BreakASlice(b, packets[1]);
     },
     false},
    // MS-MPEG4 in AVI has no parser to correct the index's flags.
    {"lying-keys.avi", "-c:v msmpeg4 -g 15 -q:v 4", "avi",
     [](std::string& b, const std::string&) { FlagEveryPacketKey(b); }, false, false},
};

void PrintTo(const Damage& damage, std::ostream* out) {
  *out << damage.name;
}

// ffmpeg's frame-threaded decode of a damaged stream conceals differently from run to run; its
// single-threaded decode is the one to compare with.
std::vector<Bytes> LinearDecode(const std::string& path) {
  return FfmpegFrames(path, "yuyv422", kFrameSize, "-threads 1");
}

class VideoDamageTest : public ::testing::TestWithParam<Damage> {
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

  // The damaged file, made once per suite.
  static std::string Damaged(const Damage& damage) {
    const std::string path = dir_->File(damage.name);
    if (std::filesystem::exists(path)) return path;
    const std::string clean = dir_->File(std::string("clean-") + damage.name);
    MakeTestClip(clean, std::to_string(kWidth) + "x" + std::to_string(kHeight), "25", kFrames,
                 std::string(damage.encode) + " -f " +
                     (std::string(damage.extension) == "mkv" ? "matroska" : damage.extension));
    std::string bytes = ReadAll(clean);
    if (damage.apply) damage.apply(bytes, clean);
    WriteText(path, bytes);
    return path;
  }

  static TempDir* dir_;
  host::Environment env_;
};

TempDir* VideoDamageTest::dir_ = nullptr;

TEST_P(VideoDamageTest, FramesAreTheLinearDecodesInAnyOrder) {
  const Damage& damage = GetParam();
  const std::string path = Damaged(damage);
  const std::vector<Bytes> expected = LinearDecode(path);
  ASSERT_GT(expected.size(), 10u);
  if (damage.fewerFrames) {
    EXPECT_LT(expected.size(), static_cast<std::size_t>(kFrames)) << "the damage cost nothing";
  }
  const int count = static_cast<int>(expected.size());
  {
    PClip clip = host::OpenVideoSource(&env_, path);
    ASSERT_EQ(clip->GetVideoInfo().num_frames, count);
    // Damage is decoded on one thread, where it conceals the same way every time.
    const std::optional<host::VideoIndex> index =
        host::LoadCachedIndex(path, *host::IdentifyFile(path), 0);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->threads, damage.damaged ? 1 : 0);
    for (int n = 0; n < count; ++n)
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), expected[static_cast<std::size_t>(n)])
          << "frame " << n << " in order";
  }
  // Backwards, and in jumps across the damage, each on a fresh clip and on one clip.
  std::vector<int> order;
  for (int n = count - 1; n >= 0; n -= 7) order.push_back(n);
  for (int n = 3; n < count; n += 11) order.push_back(n);
  {
    PClip clip = host::OpenVideoSource(&env_, path);
    for (int n : order)
      ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), expected[static_cast<std::size_t>(n)])
          << "frame " << n << " out of order";
  }
  for (int n : {count - 1, count / 2, count / 3 + 1}) {
    PClip clip = host::OpenVideoSource(&env_, path);
    ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), expected[static_cast<std::size_t>(n)])
        << "frame " << n << " alone";
  }
}

TEST_P(VideoDamageTest, TheRunnerGivesTheLinearDecodeAtEveryThreadCount) {
  const std::string path = Damaged(GetParam());
  const std::vector<Bytes> expected = LinearDecode(path);
  ASSERT_GT(expected.size(), 10u);
  Bytes all;
  for (const Bytes& frame : expected) all.insert(all.end(), frame.begin(), frame.end());
  const std::string script = "VideoSource(\"" + path + "\")";
  const std::string out = path + ".out";
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    ProcessResult result =
        RunProcess({VELMOR_RUN_PATH, "--threads", threads, "-e", script, "-o", out});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadBytes(out) == all) << "the whole run";
    // Single frames after the damage, each a run of its own.
    for (const std::size_t n : {expected.size() / 2, expected.size() - 2}) {
      result = RunProcess({VELMOR_RUN_PATH, "--threads", threads, "--frames",
                           std::to_string(n) + ":1", "-e", script, "-o", out});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_TRUE(ReadBytes(out) == expected[n]) << "--frames " << n << ":1";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, VideoDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& param) {
                           std::string name = param.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace velmor::testing
