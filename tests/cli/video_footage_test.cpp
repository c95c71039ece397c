// SPDX-License-Identifier: MIT
// Footage comes out as it went in: the audio of the file whose frames the result is, copied where
// the container holds its codec and encoded again where not, cut to the frames written; a
// variable-rate file's frame times in .mkv and .mp4; and one line where audio cannot go along.
// Checked with ffprobe and by decoding, as a user would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/environment.h"
#include "host/footage_origin.h"
#include "host/script/evaluator.h"
#include "tests/support/media_files.h"
#include "tests/support/memory_clip.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace velmor::testing {
namespace {

// What a shell command prints, or "" when it fails.
std::string Output(const std::string& command, const std::string& to) {
  if (std::system((command + " > " + to + " 2> /dev/null").c_str()) != 0) return "";
  return ReadAll(to);
}

class VideoFootageTest : public ::testing::Test {
 protected:
  // Small files made once: 20 frames at 10 fps, with 2 s of a sine in AAC, PCM or FLAC, and without
  // audio at a variable rate (a 2 s pause after frame 9, so 4 s in all).
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 ";
    const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";
    const std::string pause = "-vf \"setpts='if(gte(N,10),PTS+2/TB,PTS)'\" -fps_mode vfr ";
    ASSERT_TRUE(
        RunFfmpeg(video + sine + "-c:v libx264 -pix_fmt yuv420p -c:a aac " + File("aac.mp4")));
    ASSERT_TRUE(RunFfmpeg(video + sine + "-c:v ffv1 -c:a pcm_s16le " + File("pcm.avi")));
    ASSERT_TRUE(RunFfmpeg(video + sine + "-c:v ffv1 -c:a flac " + File("flac.mkv")));
    ASSERT_TRUE(RunFfmpeg(video + pause + "-c:v ffv1 " + File("vfr.mkv")));
    ASSERT_TRUE(RunFfmpeg(video + pause + "-c:v libx264 -pix_fmt yuv420p " + File("vfr.mp4")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string File(const std::string& name) { return dir_->File(name); }

  static ProcessResult Run(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_RUN_PATH);
    args.push_back("-e");
    args.push_back(script);
    return RunProcess(args);
  }

  // ffprobe's entries of one stream kind ("a", "v") of path, one line each, blank lines dropped.
  static std::vector<std::string> Probe(const std::string& path, const std::string& stream,
                                        const std::string& entries) {
    std::vector<std::string> lines;
    for (const std::string& line :
         Lines(Output("ffprobe -v error -select_streams " + stream + " -show_entries " + entries +
                          " -of csv=p=0 " + path,
                      path + ".probe"))) {
      // Entries that hold side data end in a comma of their own.
      const std::string entry = line.substr(0, line.find_last_not_of(',') + 1);
      if (!entry.empty()) lines.push_back(entry);
    }
    return lines;
  }

  // When the last packet of a stream kind ends, in seconds; -1 without such a stream.
  static double StreamEnd(const std::string& path, const std::string& stream) {
    double end = -1;
    for (const std::string& line : Probe(path, stream, "packet=pts_time,duration_time")) {
      const std::size_t comma = line.find(',');
      const double start = std::atof(line.substr(0, comma).c_str());
      const double length = comma == std::string::npos ? 0 : std::atof(line.c_str() + comma + 1);
      end = std::max(end, start + length);
    }
    return end;
  }

  static std::string AudioMd5(const std::string& path) {
    return Output("ffmpeg -v quiet -i " + path + " -map 0:a -f md5 -", path + ".md5");
  }

  static std::string AudioCodec(const std::string& path) {
    const std::vector<std::string> codecs = Probe(path, "a", "stream=codec_name");
    return codecs.empty() ? "" : codecs.front();
  }

  static TempDir* dir_;
};

TempDir* VideoFootageTest::dir_ = nullptr;

std::string Source(const std::string& path) {
  return "VideoSource(\"" + path + "\")";
}

// The origin rules, through the script evaluator: which file's frames a result is, from where.
TEST_F(VideoFootageTest, AClipKnowsWhichFilesFramesItIs) {
  const std::string path = File("pcm.avi");
  const std::string src = "s = " + Source(path) + "\n";
  const struct {
    const char* name;
    std::string script;
    std::optional<int> firstFrame;  // none: no origin
  } cases[] = {
      {"source", src + "s", 0},
      {"trim", src + "Trim(s, 4, 12)", 4},
      {"trim of a trim", src + "Trim(Trim(s, 4, 0), 3, 0)", 7},
      {"mask of a trim", src + "Velmor(Trim(s, 2, 0), mode=3)", 2},
      {"merge over the source", src + "MaskedMix(s, SceneSource(64, 48), Velmor(s))", 0},
      {"merge over a scene", src + "MaskedMix(SceneSource(64, 48), s, Velmor(s))", std::nullopt},
      {"scene", "SceneSource(64, 48)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Environment env(PoisonedOptions());
    env.LoadPlugin(VELMOR_PLUGIN_PATH);
    const std::optional<host::FootageOrigin> origin =
        host::OriginOf(host::EvaluateScript(env, c.script).AsClip());
    ASSERT_EQ(origin.has_value(), c.firstFrame.has_value());
    if (!origin) continue;
    EXPECT_EQ(origin->path, path);
    EXPECT_EQ(origin->firstFrame, *c.firstFrame);
    EXPECT_EQ(origin->fileFrames, 20);
  }
}

// Copied where the container holds the codec, so the decoded audio is the source's; encoded again
// where it does not (PCM into .mp4 is AAC). Either way it ends within a frame of the video.
TEST_F(VideoFootageTest, TheSourcesAudioIsCopiedOrEncodedAgainAndEndsWithTheVideo) {
  const std::string aac = File("aac.mp4");
  const std::string pcm = File("pcm.avi");
  const std::string merge = "s = " + Source(aac) + "\nMaskedMix(s, s, Velmor(s))";
  const struct {
    const char* name;
    std::string script;
    std::string source;  // whose audio it is
    const char* codec;
    bool copied;
  } cases[] = {
      {"aac.mp4", Source(aac), aac, "aac", true},
      {"merge.mkv", merge, aac, "aac", false},  // a copy, but .mkv loses AAC's priming delay
      {"pcm.mkv", Source(pcm), pcm, "pcm_s16le", true},
      {"pcm.avi", "Velmor(" + Source(pcm) + ")", pcm, "pcm_s16le", true},
      {"pcm.mp4", Source(pcm), pcm, "aac", false},
      // MP4 names FLAC, but FFmpeg writes it there only as an experimental feature.
      {"flac.mp4", Source(File("flac.mkv")), File("flac.mkv"), "aac", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = File(std::string("out-") + c.name);
    const ProcessResult result = Run(c.script, {"-o", out});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(AudioCodec(out), c.codec);
    EXPECT_NEAR(StreamEnd(out, "a"), StreamEnd(out, "v"), 0.1);
    if (c.copied) {
      EXPECT_EQ(AudioMd5(out), AudioMd5(c.source));
    }
  }
}

// Both containers hold AC3: the whole clip's audio decodes as the source's in .mkv; the first
// 2 s of it go into .mp4.
TEST_F(VideoFootageTest, MegamindsAc3IsCopiedIntoMatroskaAndMp4) {
  const std::string megamind = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
  if (!std::filesystem::exists(megamind)) GTEST_SKIP() << megamind << " is missing (opencv-doc)";
  const std::string mkv = File("megamind.mkv");
  ProcessResult result = Run(Source(megamind), {"-o", mkv});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(AudioCodec(mkv), "ac3");
  EXPECT_EQ(AudioMd5(mkv), AudioMd5(megamind));
  const std::string mp4 = File("megamind.mp4");
  result = Run(Source(megamind), {"--frames", "0:50", "-o", mp4});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(AudioCodec(mp4), "ac3");
  EXPECT_NEAR(StreamEnd(mp4, "a"), StreamEnd(mp4, "v"), 1 / 25.0);
}

// --frames and Trim cut the audio to the frames written: 10 frames are 1 s of it.
TEST_F(VideoFootageTest, FramesAndTrimCutTheAudioToTheFramesWritten) {
  const std::string aac = File("aac.mp4");
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> args;
  } cases[] = {
      {"frames.mp4", Source(aac), {"--frames", "5:10"}},
      {"trim.mkv", "Trim(" + Source(aac) + ", 5, 14)", {}},
      {"trim-frames.mp4", "Velmor(Trim(" + Source(aac) + ", 2, 0))", {"--frames", "3:10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = File(std::string("cut-") + c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out});
    const ProcessResult result = Run(c.script, args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The video starts at 0: no audio packet from before the cut makes the file start earlier.
    EXPECT_EQ(Probe(out, "v", "stream=start_time"), std::vector<std::string>{"0.000000"});
    EXPECT_NEAR(StreamEnd(out, "v"), 1.0, 0.03);
    EXPECT_NEAR(StreamEnd(out, "a"), 1.0, 0.1);
  }
}

// --audio FILE starts with the result's frame 0: frames from 0.5 s on take its audio from 0.5 s
// on (to the packet), so the parts of a batch join with their sound in step.
TEST_F(VideoFootageTest, AnotherFilesAudioGoesWithTheFramesWritten) {
  const std::string noise = File("noise.wav");  // 2048-sample packets: 46 ms
  ASSERT_TRUE(
      RunFfmpeg("-f lavfi -i anoisesrc=duration=2:sample_rate=44100 -c:a pcm_s16le " + noise));
  const std::string out = File("noise-frames.mkv");
  const ProcessResult result =
      Run(Source(File("pcm.avi")), {"--audio", noise, "--frames", "5:10", "-o", out});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(RunFfmpeg("-i " + noise + " -f s16le " + noise + ".s16"));
  ASSERT_TRUE(RunFfmpeg("-i " + out + " -map 0:a -f s16le " + out + ".s16"));
  const std::string whole = ReadAll(noise + ".s16");
  const std::string part = ReadAll(out + ".s16");
  ASSERT_GT(part.size(), 4096u);
  const std::size_t at = whole.find(part.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(static_cast<double>(at) / 2 / 44100, 0.5, 0.05);
  EXPECT_NEAR(static_cast<double>(part.size()) / 2 / 44100, 1.0, 0.05);
}

TEST_F(VideoFootageTest, AudioOptionsDropOrReplaceTheAudio) {
  const std::string out = File("options.mkv");
  ProcessResult result = Run(Source(File("aac.mp4")), {"--no-audio", "-o", out});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(AudioCodec(out), "");

  result = Run(Source(File("vfr.mkv")), {"--audio", File("pcm.avi"), "-o", out});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(AudioCodec(out), "pcm_s16le");
  EXPECT_EQ(AudioMd5(out), AudioMd5(File("pcm.avi")));  // 2 s of audio under 4 s of video

  const struct {
    const char* name;
    std::string audio;
    std::string message;
  } failures[] = {
      {"missing", File("missing.wav"),
       "velmor-run: cannot open '" + File("missing.wav") +
           "' for its audio: No such file or directory"},
      {"silent", File("vfr.mp4"), "velmor-run: '" + File("vfr.mp4") + "' has no audio stream"},
      // Only a file is read, never a URL nor the files a list names.
      {"url", "http://127.0.0.1:9/a.wav",
       "velmor-run: cannot open 'http://127.0.0.1:9/a.wav': it is a URL, and only files are read "
       "(write ./http://127.0.0.1:9/a.wav for a file of that name)"},
      {"list", File("list.ffconcat"),
       "velmor-run: cannot open '" + File("list.ffconcat") + "' for its audio: Invalid argument"},
  };
  {
    std::ofstream list(File("list.ffconcat"));
    list << "ffconcat version 1.0\nfile 'pcm.avi'\n";  // beside the list
  }
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    result = Run(Source(File("vfr.mkv")), {"--audio", c.audio, "-o", File("failed.mkv")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Lines(result.err), std::vector<std::string>{c.message});
    EXPECT_FALSE(std::filesystem::exists(File("failed.mkv")));
  }
}

// One line says where audio is lost; a source without audio loses nothing and says nothing.
TEST_F(VideoFootageTest, WhereAudioCannotBeKeptOneLineSaysSo) {
  const std::string aac = File("aac.mp4");
  const std::string pcm = File("pcm.avi");
  const std::string lost = "velmor-run: the audio of '" + aac + "' is not kept: ";
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::string line;  // "" for none
  } cases[] = {
      {"y4m",
       Source(aac),
       {"-o", File("lost.y4m")},
       lost + "YUV4MPEG holds no audio (.mkv, .mp4 and .avi do)"},
      {"raw",
       Source(aac),
       {"-o", File("lost.yuy2")},
       lost + "raw frames hold no audio (.mkv, .mp4 and .avi do)"},
      {"scene base",
       "s = " + Source(aac) + "\nMaskedMix(SceneSource(64, 48, frames=20), s, s)",
       {"-o", File("lost.mkv")},
       lost + "the script's frames are not one source's, frame for frame (--audio FILE takes a "
              "file's audio)"},
      // Kept, but out of step: AVI flattens the frame times.
      {"variable rate in avi",
       Source(File("vfr.mkv")),
       {"--audio", pcm, "-o", File("drift.avi")},
       "velmor-run: the audio of '" + pcm + "' drifts from the frames: those of '" +
           File("vfr.mkv") +
           "' vary in rate, and an .avi file keeps only a constant one (.mkv and .mp4 keep the "
           "frame times)"},
      {"no audio", Source(File("vfr.mkv")), {"-o", File("silent.y4m")}, ""},
      {"dry run", Source(aac), {"-o", "/dev/null"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = Run(c.script, c.args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.err),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

// .mkv and .mp4 take each frame's time from a variable-rate source, whichever container it came
// in; .avi keeps the constant rate. The frames themselves are the same either way.
TEST_F(VideoFootageTest, VariableFrameTimesAreKeptWhereTheContainerHoldsThem) {
  for (const char* source : {"vfr.mkv", "vfr.mp4"}) {
    const std::vector<std::string> sourceTimes = Probe(File(source), "v", "frame=pts_time");
    ASSERT_EQ(sourceTimes.size(), 20u);
    EXPECT_EQ(sourceTimes[10], "3.000000");
    EXPECT_EQ(Probe(File(source), "v", "format=duration"), std::vector<std::string>{"4.000000"});
    const std::string constant = File(std::string("constant-") + source + ".avi");
    ASSERT_EQ(Run(Source(File(source)), {"-o", constant}).exitCode, 0);
    for (const char* kind : {".mkv", ".mp4"}) {
      SCOPED_TRACE(std::string(source) + " to " + kind);
      const std::string out = File(std::string("times-") + source + kind);
      const ProcessResult result = Run(Source(File(source)), {"-o", out});
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(Probe(out, "v", "frame=pts_time"), sourceTimes);
      EXPECT_EQ(Probe(out, "v", "format=duration"), Probe(File(source), "v", "format=duration"));
    }
    // The .avi is 20 frames at the constant rate, the same pictures as the .mkv.
    const std::vector<std::string> even = Probe(constant, "v", "frame=pts_time");
    ASSERT_EQ(even.size(), 20u);
    EXPECT_NEAR(std::atof(even[10].c_str()) - std::atof(even[9].c_str()),
                std::atof(even[1].c_str()) - std::atof(even[0].c_str()), 1e-3);
    const std::size_t frameBytes = 64 * 48 * 2;
    EXPECT_EQ(FfmpegFrames(constant, "yuyv422", frameBytes),
              FfmpegFrames(File(std::string("times-") + source + ".mkv"), "yuyv422", frameBytes));
  }
}

// --info says which timing a run has, and --stats times frames by the source's frame times.
TEST_F(VideoFootageTest, InfoAndStatsTellTheFrameTimes) {
  const std::string vfr = File("vfr.mkv");
  const std::string variable = "timing: variable, the frame times of '" + vfr +
                               "' (.mkv and .mp4 keep them; .avi, .y4m and raw frames take 10/1 "
                               "fps)";
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"variable", Source(vfr), {}, variable},
      {"mask of a trim", "Velmor(Trim(" + Source(vfr) + ", 1, 0))", {}, variable},
      {"to y4m",
       Source(vfr),
       {"-o", File("info.y4m")},
       "timing: constant, 10/1 fps (the frame times of '" + vfr +
           "' vary, and YUV4MPEG keeps only a constant rate; .mkv and .mp4 keep them)"},
      {"constant source", Source(File("pcm.avi")), {}, "timing: constant, 10/1 fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--info");
    const ProcessResult result = Run(c.script, args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }

  const std::string csv = File("times.csv");
  const ProcessResult stats = Run("Velmor(Trim(" + Source(vfr) + ", 1, 0))", {"--stats", csv});
  ASSERT_EQ(stats.exitCode, 0) << stats.err;
  const std::vector<std::string> rows = Lines(ReadAll(csv));
  ASSERT_EQ(rows.size(), 21u);  // the comment line, the column line and 19 frames
  EXPECT_EQ(rows[0].substr(0, 2), "# ");
  EXPECT_EQ(rows[10].substr(0, 8), "8,0.800,");
  EXPECT_EQ(rows[11].substr(0, 8), "9,2.900,");  // frame 10 of the file, after the pause
}

}  // namespace
}  // namespace velmor::testing
