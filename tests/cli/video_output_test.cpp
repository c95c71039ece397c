// SPDX-License-Identifier: MIT
// velmor-run's video outputs end to end: the kind an extension picks, lossless round trips that
// give the raw path's bytes back, --frames ranges, the preview sheet's panels and failed writes.
// Files are read back with VideoSource.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/motion_plot.h"
#include "host/environment.h"
#include "host/sources/video_source.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_files.h"
#include "tests/support/memory_clip.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// The scripts and expected texts below repeat these three numbers as literals, such as 64, 48 and
// 8 in SceneSource, "W64 H48" and "last frame (7)", so a change here has to be made there too.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 8;

// Parts of the scene that move, painted with a raw mode-2 mask: every frame differs, and the
// mask marks something from frame 1 on.
const std::string kScene = "SceneSource(64, 48, \"YUY2\", 8)";
// The mode=2 call supplies the picture that is mixed in, and the plain Velmor(a) supplies the mask
// that says where. The script ends in MaskedMix, which is one of the endings --preview accepts.
const std::string kMix =
    "a = " + kScene + "\nMaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a))";
const std::string kRgbScene = "SceneSource(64, 48, \"RGB32\", 8)";

// Each test gets its own fixture, so its files and host environment start fresh. Files are written
// by the velmor-run program in a child process but decoded in this process through env, so a round
// trip covers both sides.
class VideoOutputTest : public ::testing::Test {
 protected:
  // The argument list is taken by value because the program path is put in front of it. Tests that
  // expect a failure call this directly, since Write expects success.
  static ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_RUN_PATH);
    return RunProcess(args);
  }

  // Runs velmor-run with the script and options, writing to a file named name; its path.
  std::string Write(const std::string& script, const std::string& name,
                    std::vector<std::string> options = {}) {
    const std::string path = dir.File(name);
    options.insert(options.end(), {"-e", script, "-o", path});
    const ProcessResult result = Run(options);
    // These are EXPECTs because ASSERT macros return without a value and cannot be used in a
    // function that returns a string. After a failed run the path is therefore still returned, and
    // the caller's own checks run on it.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Anything on the error stream fails the test, even a warning from a run that exits with 0.
    EXPECT_EQ(result.err, "");
    return path;
  }

  // Every frame of a file as VideoSource decodes it, packed and concatenated.
  Bytes Decode(const std::string& path, const std::string& pixelType = "YUY2",
               int* frames = nullptr) {
    PClip clip = host::OpenVideoSource(&env, path, pixelType);
    Bytes bytes;
    const int count = clip->GetVideoInfo().num_frames;
    // The count is handed back separately because the joined bytes alone do not show where one
    // frame ends and the next begins.
    if (frames) *frames = count;
    for (int n = 0; n < count; ++n) {
      const Bytes frame = PackedBytes(clip->GetFrame(n, &env));
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
  }

  // Frames first .. first + count - 1 of packed frames of frameSize bytes.
  static Bytes Slice(const Bytes& bytes, std::size_t frameSize, int first, int count) {
    // The multiplication is done in size_t and only then made signed for the iterator. Frames 6
    // and 7 of the YUY2 clip are bytes 36864 up to 49152. Nothing checks the range here, so first
    // + count must not exceed the frames held in bytes.
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(frameSize * std::size_t(first));
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(frameSize * std::size_t(count)));
  }

  TempDir dir;
  host::Environment env;
};

// YUY2 takes 2 bytes a pixel, so a frame is 64 * 48 * 2 = 6144 bytes; RGB32 takes 4, which gives
// 12288.
constexpr std::size_t kYuy2Frame = std::size_t{kWidth} * kHeight * 2;
constexpr std::size_t kRgbFrame = std::size_t{kWidth} * kHeight * 4;

TEST_F(VideoOutputTest, TheExtensionPicksTheKind) {
  const Bytes raw = ReadBytes(Write(kMix, "mix.raw"));
  // Eight frames of 6144 bytes are 49152. Checking this first keeps the comparisons below from
  // passing on two equally empty or short files.
  ASSERT_EQ(raw.size(), kYuy2Frame * kFrames);
  struct Case {
    const char* name;
    // Where the signature starts: an AVI file has "RIFF" and a 4-byte size before "AVI ", and an
    // MP4 file has a 4-byte box size before "ftyp".
    std::size_t offset;
    std::string magic;  // empty: the raw frames
  };
  const Case cases[] = {
      {"mix.yuy2", 0, ""},
      {"mix", 0, ""},
      {"mix.mkv.d/out", 0, ""},  // a dot in a folder's name is no extension
      {"mix.mkv", 0, "\x1A\x45\xDF\xA3"},
      {"MIX.MKV", 0, "\x1A\x45\xDF\xA3"},
      {"mix.avi", 8, "AVI "},
      {"mix.mp4", 4, "ftyp"},
      {"mix.y4m", 0, "YUV4MPEG2 W64 H48 "},
      {"mix.png", 0, "\x89PNG\r\n\x1A\n"},
  };
  // The case "mix.mkv.d/out" writes into this folder, so it has to exist before the loop.
  std::filesystem::create_directory(dir.File("mix.mkv.d"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = ReadBytes(Write(kMix, c.name));
    if (c.magic.empty()) {
      EXPECT_EQ(bytes, raw);
    } else {
      // An ASSERT, because the iterators below would run past the end of a file shorter than its
      // signature.
      ASSERT_GE(bytes.size(), c.offset + c.magic.size());
      EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(c.offset + c.magic.size())),
                c.magic);
    }
  }
}

TEST_F(VideoOutputTest, LosslessContainersGiveTheRawBytesBack) {
  struct Case {
    std::string script;
    const char* name;
    const char* pixelType;
  };
  const Case cases[] = {
      {kMix, "mix.mkv", "YUY2"},       {kMix, "mix.avi", "YUY2"},       {kMix, "mix.y4m", "YUY2"},
      {kRgbScene, "rgb.mkv", "RGB32"}, {kRgbScene, "rgb.avi", "RGB32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last extension decides the kind, so "mix.mkv.raw" is a raw file. Each case thus gets a
    // reference from the same script without overwriting the container file.
    const Bytes raw = ReadBytes(Write(c.script, std::string(c.name) + ".raw"));
    int frames = 0;
    EXPECT_EQ(Decode(Write(c.script, c.name), c.pixelType, &frames), raw);
    // Equal bytes prove only the total length; this also catches a file whose frames are divided
    // differently.
    EXPECT_EQ(frames, kFrames);
  }
}

TEST_F(VideoOutputTest, LosslessContainersHoldEverySize) {
  // FFV1 cuts larger pictures into slices; the sizes around the smallest ones that can be cut,
  // and the slimmest pictures of all.
  struct Case {
    int width, height;
    const char* pixelType;
  };
  // YUY2 stores pixels in pairs that share their chroma, so its widths here are even; the odd
  // widths are tested with RGB32.
  const Case cases[] = {
      {2, 1, "YUY2"},   {2, 2, "YUY2"},   {4, 1, "YUY2"},    {2, 8, "YUY2"},    {64, 2, "YUY2"},
      {2, 17, "YUY2"},  {14, 16, "YUY2"}, {16, 15, "YUY2"},  {16, 16, "YUY2"},  {34, 17, "YUY2"},
      {1, 1, "RGB32"},  {1, 2, "RGB32"},  {2, 4, "RGB32"},   {3, 5, "RGB32"},   {8, 1, "RGB32"},
      {16, 2, "RGB32"}, {1, 17, "RGB32"}, {15, 16, "RGB32"}, {16, 16, "RGB32"}, {17, 33, "RGB32"},
  };
  for (const Case& c : cases) {
    const std::string script = "SceneSource(" + std::to_string(c.width) + ", " +
                               std::to_string(c.height) + ", \"" + c.pixelType + "\", 3)";
    // The same three file names are used for every size, so from the second case on each write
    // also has to replace an existing file completely.
    const Bytes raw = ReadBytes(Write(script, "size.raw"));
    for (const char* name : {"size.mkv", "size.avi"}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + " " + c.pixelType);
      int frames = 0;
      EXPECT_EQ(Decode(Write(script, name), c.pixelType, &frames), raw);
      EXPECT_EQ(frames, 3);
    }
  }
}

TEST_F(VideoOutputTest, VideoOutputsCarryColourTags) {
  struct Case {
    const char* name;
    const std::string* script;
    const char* tags;  // ffprobe's color_range,color_space
  };
  const Case cases[] = {
      {"yuv.mkv", &kScene, "tv,smpte170m"},  {"rgb.mkv", &kRgbScene, "pc,gbr"},
      {"yuv.mp4", &kScene, "tv,smpte170m"},  {"rgb.mp4", &kRgbScene, "tv,smpte170m"},
      {"yuv.y4m", &kScene, "tv,unknown"},  // YUV4MPEG has a field for the range only
      {"rgb.y4m", &kRgbScene, "tv,unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(*c.script, c.name);
    const std::string tags = path + ".tags";
    // With p=0 the csv writer leaves out the section name, so the output is just the two values,
    // as in "tv,smpte170m". It goes to a file because std::system gives back only the exit status.
    const std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries stream=color_range,color_space -of "
        "csv=p=0 " +
        path + " > " + tags;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::string> lines = Lines(ReadAll(tags));
    // Exactly one line means one video stream was reported, and it makes lines[0] valid below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.tags);
  }
}

TEST_F(VideoOutputTest, Mp4KeepsFramesSizeAndRoughlyThePicture) {
  const Bytes raw = ReadBytes(Write(kMix, "mix.raw"));
  PClip clip = host::OpenVideoSource(&env, Write(kMix, "mix.mp4"));
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_EQ(vi.width, kWidth);
  EXPECT_EQ(vi.height, kHeight);
  EXPECT_EQ(vi.num_frames, kFrames);
  // The script sets no rate, so this is the scene's own 25/1 passing through the MP4 file.
  EXPECT_EQ(vi.fps_numerator, 25u);
  EXPECT_EQ(vi.fps_denominator, 1u);
  // Lossy, so only close: the mean luma error stays small.
  for (int n = 0; n < vi.num_frames; ++n) {
    const Bytes frame = PackedBytes(clip->GetFrame(n, &env));
    const Bytes expected = Slice(raw, kYuy2Frame, n, 1);
    long error = 0;
    // YUY2 bytes run Y U Y V, so a step of 2 visits luma only. The bytes are promoted to int
    // before subtracting, so the difference can be negative. Over 3072 pixels, a mean below 4.0
    // allows a sum of up to 12287.
    for (std::size_t i = 0; i < frame.size(); i += 2) error += std::abs(frame[i] - expected[i]);
    EXPECT_LT(static_cast<double>(error) / (kWidth * kHeight), 4.0) << "frame " << n;
  }
}

TEST_F(VideoOutputTest, FramesSelectsARange) {
  const Bytes raw = ReadBytes(Write(kMix, "all.raw"));
  const Bytes rgb = ReadBytes(Write(kRgbScene, "all.rgb"));
  struct Case {
    const char* name;
    const char* frames;  // nullptr: no --frames
    // Points at the full rendering to cut the expected frames from. Its address also tells the
    // loop which script to run and which pixel type to decode.
    const Bytes* all;
    std::size_t frameSize;
    int first, count;  // the frames expected
  };
  const Case cases[] = {
      {"part.raw", "3:4", &raw, kYuy2Frame, 3, 4},
      {"tail.raw", "6:10", &raw, kYuy2Frame, 6, 2},  // the count stops at the clip's end
      {"one.raw", "0:1", &raw, kYuy2Frame, 0, 1},
      {"part.mkv", "2:3", &raw, kYuy2Frame, 2, 3},
      {"first.png", nullptr, &rgb, kRgbFrame, 0, 1},  // a picture holds one frame
      {"fifth.png", "5:1", &rgb, kRgbFrame, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options;
    if (c.frames) options = {"--frames", c.frames};
    const bool rgbScript = c.all == &rgb;
    const std::string path = Write(rgbScript ? kRgbScene : kMix, c.name, options);
    const bool rawFile = std::string(c.name).ends_with(".raw");
    // Raw files are compared as they are on disk, while Matroska and PNG files have to be decoded
    // first.
    const Bytes bytes = rawFile ? ReadBytes(path) : Decode(path, rgbScript ? "RGB32" : "YUY2");
    EXPECT_EQ(bytes, Slice(*c.all, c.frameSize, c.first, c.count));
  }

  struct Refused {
    const char* name;
    const char* frames;
    std::string line;
  };
  // Frames count from 0, so 8 is the first number past the end of an 8-frame clip. Unlike "6:10"
  // above, which is shortened to two frames, a start past the end is an error.
  const Refused refused[] = {
      {"past.raw", "8:1", "velmor-run: --frames starts at frame 8, past the clip's last frame (7)"},
      {"two.png", "0:2", "velmor-run: the output holds 1 frame, not 2 (give --frames N:1)"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = Run({"--frames", c.frames, "-e", kMix, "-o", dir.File(c.name)});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Lines(result.err), std::vector<std::string>{c.line});
    EXPECT_FALSE(std::filesystem::exists(dir.File(c.name)));
  }
}

TEST_F(VideoOutputTest, PreviewSheetShowsSourceMaskAndResult) {
  // Any frame from 1 to 7 would do; the mask has nothing to mark in frame 0, and the check on
  // marked below would then fail.
  constexpr int kFrame = 5;
  const std::string frame = std::to_string(kFrame) + ":1";
  // Each panel as the runner writes that clip alone: the pictures as PNG, the mask raw.
  const Bytes source = Decode(Write(kScene, "source.png", {"--frames", frame}), "RGB32");
  const Bytes result = Decode(Write(kMix, "result.png", {"--frames", frame}), "RGB32");
  const Bytes mask = ReadBytes(Write(kScene + ".Velmor()", "mask.raw", {"--frames", frame}));

  // Positions outside the picture count as unmarked, so a marked pixel on the border is an edge.
  // The bounds are tested first, which keeps the lookup inside the mask. Doubling the pixel index
  // lands on its luma byte.
  const auto isMarked = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < kWidth && y < kHeight &&
           mask[(std::size_t(y) * kWidth + std::size_t(x)) * 2] == 255;
  };
  const std::string velmor = "a = " + kScene + "\nVelmor(a)";
  struct Case {
    const char* what;
    std::string script;
  };
  const Case cases[] = {
      {"the final MaskedMix's base and mask", kMix},
      {"the final Velmor's clip and its mask", velmor},
      // The final call alone would take the MaskedMix as the source and the result as the mask.
      {"variables named source and mask",
       "Source = " + kScene + "\nmask = Source.Velmor()\n" +
           "MaskedMix(Source, Source.Velmor(mode=2, denoise=false), mask).Velmor(mode=2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int frames = 0;
    const Bytes sheet = Decode(Write(c.script, "sheet.png", {"--preview", std::to_string(kFrame)}),
                               "RGB32", &frames);
    EXPECT_EQ(frames, 1);
    // The size is 192 * 48 * 4 = 36864 bytes. The row iterators below rely on it, so a wrong size
    // stops the test.
    ASSERT_EQ(sheet.size(), kRgbFrame * 3);  // three 64 x 48 panels side by side
    // One panel's row is 256 bytes and a sheet row is 768: source at 0, mask at 256, result at
    // 512.
    const std::size_t panelRow = kWidth * 4;
    int marked = 0;
    for (std::size_t y = 0; y < kHeight; ++y) {
      const auto row = sheet.begin() + static_cast<std::ptrdiff_t>(y * panelRow * 3);
      const auto at = [&](std::size_t offset) { return row + static_cast<std::ptrdiff_t>(offset); };
      EXPECT_TRUE(std::equal(at(0), at(panelRow), source.begin() + std::ptrdiff_t(y * panelRow)))
          << "source panel, row " << y;
      // The result picture was rendered from kMix, so it is valid only for that case. The loop
      // after this handles the velmor script, and the third case has only its source and mask
      // panels compared.
      if (c.script == kMix) {
        EXPECT_TRUE(std::equal(at(2 * panelRow), at(3 * panelRow),
                               result.begin() + std::ptrdiff_t(y * panelRow)))
            << "result panel, row " << y;
      }
      // A Velmor script's result: the source, its marks half way to the highlight colour, their
      // edges in it.
      for (int x = 0; c.script == velmor && x < kWidth; ++x) {
        const int sy = static_cast<int>(y);
        const auto pixel = at(2 * panelRow + std::size_t(x) * 4);
        Bytes expected(source.begin() + std::ptrdiff_t(y * panelRow + std::size_t(x) * 4),
                       source.begin() + std::ptrdiff_t(y * panelRow + std::size_t(x) * 4 + 3));
        if (isMarked(x, sy)) {
          // Only the four direct neighbours count; a pixel whose sole unmarked neighbour is
          // diagonal is not an edge.
          const bool edge = !isMarked(x - 1, sy) || !isMarked(x + 1, sy) || !isMarked(x, sy - 1) ||
                            !isMarked(x, sy + 1);
          // Magenta, or green where the source is magenta already (bytes B G R).
          const bool magentaSource = std::min(expected[0], expected[2]) - expected[1] > 64;
          // With B 200, G 100 and R 180, the smaller of B and R exceeds G by 80, which is over 64,
          // so the highlight is green.
          const int colour[3] = {magentaSource ? 0 : 255, magentaSource ? 255 : 0,
                                 magentaSource ? 0 : 255};
          for (int k = 0; k < 3; ++k) {
            // Inside a mark the half is rounded down: a byte of 100 becomes 177 towards 255 and 50
            // towards 0. On an edge the source no longer matters.
            expected[std::size_t(k)] =
                static_cast<uint8_t>(edge ? colour[k] : (expected[std::size_t(k)] + colour[k]) / 2);
          }
        }
        ASSERT_EQ(Bytes(pixel, pixel + 3), expected) << "result panel at " << x << ", " << y;
      }
      // The mask in grey: its luma in all three colours.
      for (std::size_t x = 0; x < kWidth; ++x) {
        const uint8_t luma = mask[(y * kWidth + x) * 2];
        const auto pixel = at(panelRow + x * 4);
        ASSERT_EQ(Bytes(pixel, pixel + 3), Bytes(3, luma)) << "mask panel at " << x << ", " << y;
        marked += luma == 255;
      }
    }
    // With an empty mask the loops above would pass without testing a single highlighted pixel.
    EXPECT_GT(marked, 0) << "the mask marks nothing in frame " << kFrame;
  }
}

TEST_F(VideoOutputTest, StatsPlotIsAPictureBesideTheOutput) {
  const Bytes raw = ReadBytes(Write(kMix, "mix.raw"));
  const std::string plot = dir.File("motion.PNG");
  // Asking for statistics must not change the main output by a single byte. The upper-case
  // extension of the plot is accepted as well.
  EXPECT_EQ(ReadBytes(Write(kMix, "again.raw", {"--stats", plot})), raw);
  PClip clip = host::OpenVideoSource(&env, plot, "RGB32");
  const VideoInfo& vi = clip->GetVideoInfo();
  EXPECT_EQ(vi.width, cli::kPlotWidth);
  EXPECT_EQ(vi.height, cli::kPlotHeight);
  EXPECT_EQ(vi.num_frames, 1);
}

TEST_F(VideoOutputTest, FailedVideoWritesLeaveNothingBehind) {
  // An existing file stands at the output path of the first two cases, so a failed run has
  // something to lose.
  const std::string kept = dir.File("kept.mp4");
  WriteText(kept, "keep me");
  struct Case {
    std::vector<std::string> args;
    std::string part;  // a part of the one error line
  };
  // The cases fail for different reasons: a height that is odd, an input that does not exist, a
  // preview frame past the end, and a script with no mask to preview.
  const Case cases[] = {
      {{"-e", "SceneSource(64, 47)", "-o", kept},
       "needs a size that is a multiple of 2x2, not 64x47"},
      {{"-e",
        "SceneSource(64, 48, frames=3)\nVelmor(VideoSource(\"" + dir.File("none.mkv") + "\"))",
        "-o", kept},
       "VideoSource: cannot open '" + dir.File("none.mkv") + "'"},
      {{"--preview", "9", "-e", kMix, "-o", dir.File("kept.png")},
       "--preview 9 is past the clip's last frame (7)"},
      {{"--preview", "1", "-e", kScene, "-o", dir.File("kept.png")},
       "--preview needs a script that ends in MaskedMix(...) or Velmor(...), or that sets the "
       "variables source and mask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    const ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_TRUE(lines[0].starts_with("velmor-run: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.part), std::string::npos) << lines[0];
    EXPECT_EQ(ReadBytes(kept), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    // Listing the whole folder also catches leftover temporary files and a kept.png from the
    // preview cases, beyond the one file whose content was just compared.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"kept.mp4"});
  }
}

}  // namespace
}  // namespace velmor::testing
