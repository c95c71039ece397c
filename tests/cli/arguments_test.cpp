// SPDX-License-Identifier: MIT
// velmor-run's command-line parsing: accepted forms and the one-line reasons for refusals.
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/help_text.h"

namespace velmor::cli {
namespace {

// A value can follow its option as the next word or after an equals sign, and the test mixes both.
// A repeated --plugin adds to a list in the order given, while the one word that belongs to no
// option becomes the script file.
TEST(ArgumentsTest, AcceptsEveryOptionForm) {
  const RunOptions options = ParseArguments(
      {"--plugin", "a.so", "--plugin=b.so", "--info", "-o", "out.raw", "script.avs"});
  EXPECT_EQ(options.plugins, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_TRUE(options.info);
  EXPECT_EQ(options.output, "out.raw");
  EXPECT_EQ(options.scriptFile, "script.avs");
  // scriptFile and scriptText are separate optional fields. The form that was not used stays
  // empty, which is how a caller tells a file from inline text.
  EXPECT_FALSE(options.scriptText);

  const RunOptions inline_ = ParseArguments({"-e", "SceneSource()", "-o", "-"});
  EXPECT_EQ(inline_.scriptText, "SceneSource()");
  EXPECT_EQ(inline_.output, "-");
  EXPECT_TRUE(inline_.plugins.empty());

  // After "--" a word that starts with a dash is taken as the script file, not as an unknown
  // option. A lone "-" needs no such help.
  EXPECT_EQ(ParseArguments({"-o", "x", "--", "-odd-name.avs"}).scriptFile, "-odd-name.avs");
  EXPECT_EQ(ParseArguments({"-o", "x", "-"}).scriptFile, "-");  // standard input
  // --info prints something by itself, so a missing -o is accepted here and output stays empty.
  // The same command line without --info is refused in RefusesWhatCannotRun.
  EXPECT_FALSE(ParseArguments({"--info", "a.avs"}).output);
  // --help is accepted with no script and no output, although an empty command line is refused
  // with "no script given".
  EXPECT_TRUE(ParseArguments({"--help"}).help);
  EXPECT_TRUE(ParseArguments({"--autorotate", "-o", "x.mp4", "a.avs"}).autorotate);
  EXPECT_FALSE(ParseArguments({"-o", "x.mp4", "a.avs"}).autorotate);
  // The container, as vspipe spells it.
  EXPECT_FALSE(ParseArguments({"-o", "-", "a.avs"}).y4m);
  EXPECT_TRUE(ParseArguments({"-c", "y4m", "-o", "-", "a.avs"}).y4m);
  EXPECT_TRUE(ParseArguments({"--container=y4m", "-o", "x", "a.avs"}).y4m);
  // -c may be repeated and the last one counts: y4m and then raw leaves y4m false. This differs
  // from -o, --cpu and --threads, where a second use is refused.
  EXPECT_FALSE(ParseArguments({"-c", "y4m", "-c", "raw", "-o", "-", "a.avs"}).y4m);
}

// Both options are optional fields, so "not given" stays distinct from any value. Each row checks
// both, which also shows that setting one leaves the other empty.
TEST(ArgumentsTest, TakesTheCpuCapAndTheThreadCount) {
  struct Case {
    std::vector<std::string> args;
    std::optional<host::CpuLevel> cpu;
    std::optional<int> threads;
  };
  // The name of a level is read in any mix of case as far as "AVX2" shows, and options may stand
  // before or after the script. 1 and 256 are the ends of the accepted thread range; 0 and 257 are
  // among the refusals below.
  const Case cases[] = {
      {{"a.avs", "-o", "x"}, std::nullopt, std::nullopt},
      {{"--cpu=c", "a.avs", "-o", "x"}, host::CpuLevel::kC, std::nullopt},
      {{"--cpu", "sse2", "a.avs", "-o", "x"}, host::CpuLevel::kSse2, std::nullopt},
      {{"--cpu=AVX2", "a.avs", "-o", "x"}, host::CpuLevel::kAvx2, std::nullopt},
      {{"--threads", "1", "a.avs", "-o", "x"}, std::nullopt, 1},
      {{"--threads=8", "--cpu=c", "a.avs", "-o", "x"}, host::CpuLevel::kC, 8},
      {{"--threads", "256", "a.avs", "-o", "x"}, std::nullopt, 256},
  };
  for (const Case& c : cases) {
    // The trace shows the first word only, so a row must have at least one argument.
    SCOPED_TRACE(c.args[0]);
    const RunOptions options = ParseArguments(c.args);
    EXPECT_EQ(options.cpu, c.cpu);
    EXPECT_EQ(options.threads, c.threads);
  }
  // ThreadCount turns the optional field into a usable number. A given 3 comes back as it is; with
  // no option the test fixes only the lower bound of 1, as the exact number is left open.
  EXPECT_EQ(ThreadCount(ParseArguments({"--threads", "3", "-o", "x", "a.avs"})), 3);
  EXPECT_GE(ThreadCount(ParseArguments({"-o", "x", "a.avs"})), 1);
}

TEST(ArgumentsTest, TakesTheMemoryBudgetInMegabytes) {
  EXPECT_EQ(ParseArguments({"-o", "x", "a.avs"}).memory, std::nullopt);
  // Megabytes are stored as bytes, 16 << 20 being 16777216. The shift is done in std::size_t
  // because in a 32-bit int it would overflow from 2048 megabytes up.
  EXPECT_EQ(ParseArguments({"-o", "x", "--memory", "16", "a.avs"}).memory, std::size_t{16} << 20);
  EXPECT_EQ(ParseArguments({"-o", "x", "--memory=1536", "a.avs"}).memory, std::size_t{1536} << 20);
}

// Every row must end in a UsageError with exactly the text beside it, so a change of wording in
// the parser has to be made here too.
TEST(ArgumentsTest, RefusesWhatCannotRun) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Many rows break more than one rule, and so fix which one is reported. {"--cpu", "avx512",
  // "a.avs"} also lacks -o, yet the bad value is named; the general "no output given" is left for
  // rows with nothing else wrong. Numbers are tried just outside their limits (0 and 257 threads,
  // 15 and 1048577 megabytes), and 99999999999 must be refused, not wrapped into an int.
  const Case cases[] = {
      {{}, "no script given"},
      {{"--info"}, "no script given"},
      {{"a.avs", "b.avs"}, "more than one script file given"},
      {{"-e", "1", "a.avs"}, "give a script file or -e TEXT, not both"},
      {{"a.avs", "--plugin"}, "--plugin needs a value"},
      {{"-o", "x", "-o", "y", "a.avs"}, "-o is given more than once"},
      {{"--jobs", "4", "a.avs"}, "unknown option '--jobs'"},
      {{"-c", "mkv", "-o", "-", "a.avs"}, "-c takes y4m or raw, not 'mkv'"},
      {{"-c", "y4m", "a.avs"}, "-c y4m needs -o OUTPUT (- is standard output)"},
      {{"--cpu", "avx512", "a.avs"}, "--cpu takes c, sse2 or avx2, not 'avx512'"},
      {{"--cpu=native", "a.avs"}, "--cpu takes c, sse2 or avx2, not 'native'"},
      {{"--cpu=", "a.avs"}, "--cpu takes c, sse2 or avx2, not ''"},
      {{"a.avs", "--cpu"}, "--cpu needs a value"},
      {{"--cpu=c", "--cpu=sse2", "a.avs"}, "--cpu is given more than once"},
      {{"--threads", "0", "a.avs"}, "--threads takes a number from 1 to 256, not '0'"},
      {{"--threads=-2", "a.avs"}, "--threads takes a number from 1 to 256, not '-2'"},
      {{"--threads", "257", "a.avs"}, "--threads takes a number from 1 to 256, not '257'"},
      {{"--threads", "99999999999", "a.avs"},
       "--threads takes a number from 1 to 256, not '99999999999'"},
      {{"--threads", "2x", "a.avs"}, "--threads takes a number from 1 to 256, not '2x'"},
      {{"--threads", " 2", "a.avs"}, "--threads takes a number from 1 to 256, not ' 2'"},
      {{"--threads=", "a.avs"}, "--threads takes a number from 1 to 256, not ''"},
      {{"a.avs", "--threads"}, "--threads needs a value"},
      {{"--threads=2", "--threads=2", "a.avs"}, "--threads is given more than once"},
      {{"--memory", "15", "a.avs"},
       "--memory takes a number of megabytes from 16 to 1048576, not '15'"},
      {{"--memory=1048577", "a.avs"},
       "--memory takes a number of megabytes from 16 to 1048576, not '1048577'"},
      {{"--memory", "1G", "a.avs"},
       "--memory takes a number of megabytes from 16 to 1048576, not '1G'"},
      {{"--memory=", "a.avs"}, "--memory takes a number of megabytes from 16 to 1048576, not ''"},
      {{"--memory=64", "--memory=64", "a.avs"}, "--memory is given more than once"},
      {{"--info", "-o", "-", "a.avs"}, "--info and -o - cannot both write to standard output"},
      {{"--info", "-o", "/dev/stdout", "a.avs"},
       "--info and -o /dev/stdout cannot both write to standard output"},
      {{"--info", "-o", "/proc/self/fd/1", "a.avs"},
       "--info and -o /proc/self/fd/1 cannot both write to standard output"},
      {{"--preview", "3", "a.avs"}, "--preview needs -o FILE.png"},
      {{"--survey", "3", "-o", "s.mkv", "a.avs"}, "--survey needs -o FILE.png"},
      {{"-o", "clip.MOV", "a.avs"},
       "-o clip.MOV: velmor-run does not write .mov; it writes .mkv and .avi (FFV1, lossless), "
       ".mp4 (H.264), .y4m and .png, and raw frames to other names (.yuy2, .rgb32, .raw) and to "
       "-; for .mov, give ffmpeg -c y4m -o - through a pipe"},
      {{"-o", "dir.d/clip.webm", "a.avs"},
       "-o dir.d/clip.webm: velmor-run does not write .webm; it writes .mkv and .avi (FFV1, "
       "lossless), .mp4 (H.264), .y4m and .png, and raw frames to other names (.yuy2, .rgb32, "
       ".raw) and to -; for .webm, give ffmpeg -c y4m -o - through a pipe"},
      {{"--survey", "x", "-o", "s.png", "a.avs"}, "--survey takes a frame number, not 'x'"},
      {{"--survey", "3", "--stats", "m.csv", "-o", "s.png", "a.avs"},
       "--survey excludes --preview, --frames, --segment and --stats"},
      {{"--survey", "3", "--survey", "4", "-o", "s.png", "a.avs"},
       "--survey is given more than once"},
      {{"--preview", "3", "-o", "sheet.mkv", "a.avs"}, "--preview needs -o FILE.png"},
      {{"--preview", "3", "-o", "-", "a.avs"}, "--preview needs -o FILE.png"},
      {{"--preview", "-1", "-o", "s.png", "a.avs"}, "--preview takes a frame number, not '-1'"},
      {{"--preview", "x", "-o", "s.png", "a.avs"}, "--preview takes a frame number, not 'x'"},
      {{"--preview", "1", "--frames", "0:2", "-o", "s.png", "a.avs"},
       "--preview and --frames exclude each other"},
      {{"--frames", "1:2", "--frames", "1:2", "a.avs"}, "--frames is given more than once"},
      {{"-o", "", "a.avs"}, "-o needs a file name (- is standard output)"},
      {{"--segment", "0/4", "a.avs"},
       "--segment takes K/N (segment K of N, 1 <= K <= N), not '0/4'"},
      {{"--segment", "5/4", "a.avs"},
       "--segment takes K/N (segment K of N, 1 <= K <= N), not '5/4'"},
      {{"--segment=2", "a.avs"}, "--segment takes K/N (segment K of N, 1 <= K <= N), not '2'"},
      {{"--segment=1/", "a.avs"}, "--segment takes K/N (segment K of N, 1 <= K <= N), not '1/'"},
      {{"--segment", "1/2", "--segment", "2/2", "a.avs"}, "--segment is given more than once"},
      {{"--segment", "1/2", "--frames", "0:3", "-o", "x", "a.avs"},
       "--segment and --frames exclude each other"},
      {{"--segment", "1/2", "--preview", "3", "-o", "s.png", "a.avs"},
       "--segment and --preview exclude each other"},
      {{"a.avs"}, "no output given: -o FILE (-o /dev/null renders without keeping the frames)"},
      {{"--frames", "0:1", "-"},
       "no output given: -o FILE (-o /dev/null renders without keeping the frames)"},
  };
  for (const Case& c : cases) {
    // The message serves as the trace because the first row has no arguments at all, so args[0]
    // would not exist.
    SCOPED_TRACE(c.message);
    try {
      ParseArguments(c.args);
      // Reached only if ParseArguments returns. The failure is recorded without leaving the test,
      // so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Segments of every count over a few lengths: in order, none empty, together every frame once,
// and lengths that differ by one at most.
// The encoder's options, in FFmpeg's spelling, and the one line that refuses what the output's
// container or codec cannot do.
TEST(ArgumentsTest, TakesTheEncoderAndRefusesWhatCannotWork) {
  // An empty codec or preset, or a nullopt, means that the option was not given. The parser keeps
  // it that way instead of filling in the encoder it will use, so "-o a.mp4" alone gives an empty
  // codec.
  struct Accepted {
    std::vector<std::string> args;
    const char* codec;
    std::optional<int> crf;
    std::optional<long long> bitrate;
    const char* preset;
  };
  // -c:v and -b:v fill the same fields as --codec and --bitrate, and the output's extension is
  // matched in any case (a.MKV). Bit rates arrive as plain bits per second: 1.5M is 1500000. The
  // CRF rows reach the ends of the ranges, 0 and 51 for libx264 and 63 for libvpx-vp9.
  const Accepted accepted[] = {
      {{"-o", "a.mp4"}, "", std::nullopt, std::nullopt, ""},
      {{"-o", "a.mp4", "--crf", "23"}, "", 23, std::nullopt, ""},
      {{"-o", "a.mp4", "--crf=0", "--preset", "veryslow"}, "", 0, std::nullopt, "veryslow"},
      {{"-o", "a.mp4", "--bitrate", "2M"}, "", std::nullopt, 2000000, ""},
      {{"-o", "a.mp4", "-b:v", "1.5M", "-c:v", "libx265"}, "libx265", std::nullopt, 1500000, ""},
      {{"-o", "a.mkv", "--codec=libvpx-vp9", "--crf", "63"}, "libvpx-vp9", 63, std::nullopt, ""},
      {{"-o", "a.MKV", "--codec", "utvideo"}, "utvideo", std::nullopt, std::nullopt, ""},
      {{"-o", "a.avi", "--codec", "mpeg4", "--bitrate=800k"}, "mpeg4", std::nullopt, 800000, ""},
      {{"-o", "a.avi", "--codec", "ffv1"}, "ffv1", std::nullopt, std::nullopt, ""},
      {{"-o", "a.y4m", "--autorotate"}, "", std::nullopt, std::nullopt, ""},
      {{"-o", "a.mkv", "--codec", "libx264", "--preset", "ultrafast", "--crf", "51"},
       "libx264",
       51,
       std::nullopt,
       "ultrafast"},
  };
  for (const Accepted& c : accepted) {
    // Taken from the row before the script name is added; afterwards the last word would be a.avs
    // for every row.
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.push_back("a.avs");
    const RunOptions options = ParseArguments(args);
    EXPECT_EQ(options.encoder.codec, c.codec);
    EXPECT_EQ(options.encoder.crf, c.crf);
    EXPECT_EQ(options.encoder.bitrate, c.bitrate);
    EXPECT_EQ(options.encoder.preset, c.preset);
  }

  struct Refused {
    std::vector<std::string> args;
    const char* message;
  };
  // Messages that open with "-o a.mp4:" come from checking options against the output; the others
  // come from reading an option alone. A CRF of 64 is turned away while it is read, whereas 52
  // passes that step and then fails against libx264's 0 to 51, the encoder .mp4 gets when no codec
  // is named. With -c y4m even a.mp4 counts as uncompressed, so encoder options are refused. -c:v
  // after --codec is a repeat of the same option.
  const Refused refused[] = {
      {{"-o", "a.mp4", "--codec", "utvideo"},
       "-o a.mp4: .mp4 cannot hold utvideo; it holds libx264, libx265, libvpx-vp9 and mpeg4"},
      {{"-o", "a.avi", "--codec", "libx264"},
       "-o a.avi: .avi cannot hold libx264; it holds mpeg4, ffv1 and utvideo"},
      {{"-o", "a.mkv", "--codec", "h264"},
       "-o a.mkv: --codec takes libx264, libx265, libvpx-vp9, mpeg4, ffv1 and utvideo, not 'h264'"},
      {{"-o", "a.mkv", "--crf", "20"},
       "-o a.mkv: --crf: ffv1 is lossless, it has no quality to set (libx264, libx265, "
       "libvpx-vp9 and mpeg4 have one)"},
      {{"-o", "a.mkv", "--codec", "utvideo", "--bitrate", "2M"},
       "-o a.mkv: --bitrate: utvideo is lossless, it has no quality to set (libx264, libx265, "
       "libvpx-vp9 and mpeg4 have one)"},
      {{"-o", "a.mp4", "--codec", "mpeg4", "--crf", "5"},
       "-o a.mp4: --crf: mpeg4 has no constant quality; give --bitrate (a CRF is for libx264, "
       "libx265 and libvpx-vp9)"},
      {{"-o", "a.mp4", "--crf", "52"}, "-o a.mp4: --crf takes 0 to 51 for libx264, not 52"},
      {{"-o", "a.mp4", "--crf", "64"}, "--crf takes a whole number, not '64'"},
      {{"-o", "a.mp4", "--crf", "-1"}, "--crf takes a whole number, not '-1'"},
      {{"-o", "a.mp4", "--crf", "1.5"}, "--crf takes a whole number, not '1.5'"},
      {{"-o", "a.mp4", "--crf", "20", "--bitrate", "2M"},
       "-o a.mp4: give --crf or --bitrate, not both"},
      {{"-o", "a.mp4", "--preset", "quick"},
       "-o a.mp4: --preset takes ultrafast, superfast, veryfast, faster, fast, medium, slow, "
       "slower, veryslow, placebo, not 'quick'"},
      {{"-o", "a.mp4", "--codec", "libvpx-vp9", "--preset", "fast"},
       "-o a.mp4: --preset: libvpx-vp9 has no presets (libx264 and libx265 have)"},
      {{"-o", "a.y4m", "--crf", "20"},
       "-o a.y4m: --codec, --crf, --bitrate and --preset are for .mp4, .mkv and .avi outputs "
       "(.y4m, .png and raw frames are not compressed)"},
      {{"-o", "a.mp4", "-c", "y4m", "--codec", "libx264"},
       "-o a.mp4: --codec, --crf, --bitrate and --preset are for .mp4, .mkv and .avi outputs "
       "(.y4m, .png and raw frames are not compressed)"},
      {{"-o", "-", "--bitrate", "1M"},
       "-o -: --codec, --crf, --bitrate and --preset are for .mp4, .mkv and .avi outputs "
       "(.y4m, .png and raw frames are not compressed)"},
      {{"--info", "--codec", "libx264"}, "--codec, --crf, --bitrate and --preset need -o FILE"},
      {{"-o", "a.mp4", "--codec", "libx264", "-c:v", "libx265"}, "--codec is given more than once"},
      {{"-o", "a.mp4", "--codec="}, "--codec needs an encoder's name, such as libx264"},
      {{"-o", "a.mp4", "--crf", "1", "--crf", "2"}, "--crf is given more than once"},
      {{"-o", "a.png", "--autorotate", "--preview", "3"},
       "--autorotate turns rendered frames; --preview and --survey show them as they lie"},
      {{"-o", "a.png", "--survey", "3", "--autorotate"},
       "--autorotate turns rendered frames; --preview and --survey show them as they lie"},
      {{"-o", "a.mp4", "--bitrate", "2m"},
       "--bitrate takes bits per second from 1k to 1G, such as 2M or 800k, not '2m'"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    // With a script always present, "no script given" cannot be the reason for a refusal.
    args.push_back("a.avs");
    try {
      ParseArguments(args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// Bit rates as FFmpeg spells them: k a thousand, M a million, G a thousand million.
TEST(ArgumentsTest, ReadsBitRatesInFfmpegsSpelling) {
  // -1 stands for a refused text. Some are well formed but out of range: 0.5k is 500 and 999 is
  // one short of the minimum of 1000, while 1.1G is above the maximum of 1G. The others fail on
  // form. A general floating-point reader such as strtod would take " 2M", "2e6", "nan" and ".5M"
  // at least in part, so the syntax has to be checked more strictly than that.
  const struct {
    const char* text;
    long long bits;
  } cases[] = {{"2M", 2000000}, {"2.5M", 2500000},  {"800k", 800000}, {"800K", 800000},
               {"1000", 1000},  {"1G", 1000000000}, {"0.5k", -1},     {"999", -1},
               {"1.1G", -1},    {"", -1},           {"M", -1},        {"-2M", -1},
               {"2MB", -1},     {" 2M", -1},        {"2e6", -1},      {"nan", -1},
               {".5M", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(output::ParseBitrate(c.text), c.bits);
  }
}

// K/N counts segments from 1, and the parser stores both numbers without knowing how many frames
// there are. SegmentFrames later turns them into a range that starts from frame 0.
TEST(ArgumentsTest, SegmentsCoverEveryFrameOnceInOrder) {
  const Segment parsed = ParseArguments({"--segment=3/7", "-o", "x", "a.avs"}).segment.value();
  EXPECT_EQ(parsed.index, 3);
  EXPECT_EQ(parsed.count, 7);
  // The largest int is among the lengths because a product such as total * index would overflow
  // int there from index 2 on. 1799 divides evenly by 7 but not by 16, where 7 segments must have
  // 113 frames and 9 have 112.
  for (const int total : {1, 2, 7, 10, 61, 1799, 2147483647}) {
    for (const int count : {1, 2, 3, 4, 7, 16}) {
      // Such a split would need empty segments, which SegmentFrames refuses; the end of this test
      // covers that.
      if (count > total) continue;
      SCOPED_TRACE(std::to_string(total) + " frames in " + std::to_string(count));
      int next = 0;
      // The starting values are the opposite extremes, so the first segment replaces both.
      int shortest = total;
      int longest = 0;
      for (int index = 1; index <= count; ++index) {
        const FrameRange range = SegmentFrames(Segment{index, count}, total);
        // Each segment must start where the one before ended. With the start at 0 and the final
        // check that next equals total, this proves that no frame is missed or rendered twice.
        EXPECT_EQ(range.first, next);
        EXPECT_GE(range.count, 1);
        next = range.first + range.count;
        shortest = std::min(shortest, range.count);
        longest = std::max(longest, range.count);
      }
      EXPECT_EQ(next, total);
      // For 10 frames in 4 segments this allows two of 3 frames and two of 2. Which segments get
      // the extra frame is left open.
      EXPECT_LE(longest - shortest, 1);
    }
  }
  try {
    // The length of the result is not on the command line, so too few frames can only be noticed
    // here. The message repeats the option as the user would have typed it.
    SegmentFrames(Segment{1, 4}, 3);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "--segment 1/4: the result has 3 frames, fewer than 4 segments");
  }
}

TEST(ArgumentsTest, ParsesFrameRangesAndPreviews) {
  const RunOptions options = ParseArguments({"--frames", "10:5", "-o", "out.mkv", "a.avs"});
  // ASSERT and not EXPECT, since the lines below dereference the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(options.frames);
  // The second number is a count, not a last frame: 10:5 means frames 10 to 14.
  EXPECT_EQ(options.frames->first, 10);
  EXPECT_EQ(options.frames->count, 5);
  EXPECT_FALSE(options.preview);
  // An empty optional compares unequal to any number, so this needs no check beforehand.
  EXPECT_EQ(ParseArguments({"--preview=30", "-o", "sheet.png", "a.avs"}).preview, 30);
  EXPECT_EQ(ParseArguments({"--survey=12", "-o", "survey.png", "a.avs"}).survey, 12);
  // Raw frames go to names of raw frames, to names no media format has, and under -c y4m to any.
  for (const char* raw : {"m.yuy2", "m.RGB32", "m.raw", "m.yuv", "m.out", "m", "dir.d/m"}) {
    // The extension is looked for in the file name only: "dir.d/m" has none, although its
    // directory has a dot.
    EXPECT_EQ(ParseArguments({"-o", raw, "a.avs"}).output, raw);
  }
  EXPECT_TRUE(ParseArguments({"-c", "y4m", "-o", "pipe.ts", "a.avs"}).y4m);
  // A strength suggestion is printed, like --info: it needs no -o.
  EXPECT_TRUE(ParseArguments({"--suggest-strength", "a.avs"}).suggestStrength);

  struct Case {
    const char* text;
    int first, count;  // count 0: refused
  };
  // A refused row can use count 0 as its mark because 0 is itself refused as a count ("3:0").
  // "7:2147483647" is accepted although its end lies beyond an int, so code that adds first and
  // count must allow for that. 2147483648 is one more than an int holds, and "1:0x10" shows that
  // only decimal digits are read.
  const Case cases[] = {
      {"0:1", 0, 1},
      {"7:2147483647", 7, 2147483647},
      {"3:0", 0, 0},
      {"-1:4", 0, 0},
      {"4", 0, 0},
      {":4", 0, 0},
      {"4:", 0, 0},
      {"1:2:3", 0, 0},
      {" 1:2", 0, 0},
      {"1:0x10", 0, 0},
      {"2147483648:1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.count == 0) {
      EXPECT_THROW(ParseFrameRange(c.text), UsageError);
    } else {
      const FrameRange range = ParseFrameRange(c.text);
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.count, c.count);
    }
  }
}

// --help explains every option the usage line names.
TEST(HelpText, ExplainsEveryOptionOfTheUsage) {
  // The option names are picked out of the usage line itself, so an option added there without an
  // explanation in the help text fails this test with no change here.
  const std::string help = HelpText();
  const std::string usage = kUsage;
  std::size_t at = 0;
  int options = 0;
  // Each pass starts at a dash and takes the letters, digits and dashes that follow. In "[--frames
  // A:B]" that yields "--frames", the bracket and the space being left out.
  while ((at = usage.find('-', at)) != std::string::npos) {
    std::size_t end = at;
    // The cast matters because std::isalnum is undefined for a negative char. The size check comes
    // first so that usage[end] is not read past the text.
    while (end < usage.size() &&
           (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) {
      ++end;
    }
    const std::string option = usage.substr(at, end - at);
    // A lone dash is the name for a standard stream, and "-run" is the tail of the program's own
    // name, velmor-run.
    if (option.size() > 1 && option != "-run") {
      ++options;
      // The two spaces in front ask for an indented entry; a mention within a sentence, after a
      // single space, does not count.
      EXPECT_NE(help.find("  " + option), std::string::npos) << option;
    }
    // At the end of the text this is one past its size, for which find returns npos and the loop
    // ends.
    at = end + 1;
  }
  // Keeps the test from passing without checking anything, should the scan find no options. It
  // counts occurrences, so a name that appears twice counts twice.
  EXPECT_GE(options, 10);
}

TEST(ArgumentsTest, TakesTheMotionRule) {
  const RunOptions defaults = ParseArguments({"--stats", "m.csv", "a.avs"});
  // Exact comparison of doubles works here because no arithmetic is involved: the value is the one
  // the same decimal literal gives.
  EXPECT_EQ(defaults.motion.threshold, 0.01);
  EXPECT_EQ(defaults.motion.hysteresis, 0.005);
  EXPECT_EQ(defaults.motion.minDuration, 0);
  const RunOptions set =
      ParseArguments({"--motion-threshold", "0.2", "--motion-hysteresis=0.05",
                      "--motion-min-duration", "1.5", "--stats", "m.csv", "a.avs"});
  EXPECT_EQ(set.motion.threshold, 0.2);
  EXPECT_EQ(set.motion.hysteresis, 0.05);
  // The duration is given in seconds and kept in whole nanoseconds: 1.5 becomes 1500000000.
  EXPECT_EQ(set.motion.minDuration, 1500000000);
  // These rows have neither --stats nor -o, so they also show that a bad value is reported before
  // the missing output. "nan" needs its own refusal, as it compares false with any limit.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--motion-threshold", "1.5", "a.avs"},
       "--motion-threshold takes a share from 0 to 1, not '1.5'"},
      {{"--motion-hysteresis", "-0.1", "a.avs"},
       "--motion-hysteresis takes a share from 0 to 1, not '-0.1'"},
      {{"--motion-threshold", " 0.1", "a.avs"},
       "--motion-threshold takes a share from 0 to 1, not ' 0.1'"},
      {{"--motion-min-duration", "2s", "a.avs"},
       "--motion-min-duration takes seconds, 0 or more, not '2s'"},
      {{"--motion-min-duration", "nan", "a.avs"},
       "--motion-min-duration takes seconds, 0 or more, not 'nan'"},
  };
  for (const auto& c : refused) {
    try {
      ParseArguments(c.args);
      // There is no trace in this loop, so the expected message is what identifies a row that was
      // wrongly accepted.
      ADD_FAILURE() << c.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace velmor::cli
