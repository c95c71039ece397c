// SPDX-License-Identifier: MIT
// The whole runner, velmor-run started as a process:
//  - frames per second on a raw 1080p YUY2 clip, writing raw frames to /dev/null, with 1, 2 and
//    one thread per core. Two scripts: the default Velmor, and MaskedMix(a, b, Velmor(a)) with b
//    a raw mode-2 mask of a (as the demo). The input is made once, by velmor-run from the
//    built-in scene, in a temporary directory;
//  - real footage: a one-minute 1080p H.264 clip (Debian's opencv-doc vtest.avi looped and
//    scaled when it is installed, else FFmpeg's testsrc2), through
//    a = VideoSource(...), MaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a)), to /dev/null
//    and to .mp4, at one thread and at the default count, next to its peers run in the same
//    process: ffmpeg decoding and converting the file to yuyv422 with VideoSource's scaler flags,
//    and ffmpeg transcoding it with the .mp4 writer's encoder settings. Wall time is the
//    benchmark's time; the cpu_s and max_rss_mb counters are the child's own. The file alone
//    (VideoSource(...)) to .mp4 shows what the host adds to the transcode. The /dev/null
//    case and its ffmpeg peer run once more on the first two cores only (taskset), as on a
//    2-core machine;
//  - the same script on a 4K H.264 clip (generated, 10 s), for the peak memory at the default
//    thread count;
//  - the video job at 1080p and 4K to .mp4 and .mkv under a few memory budgets, for the peak
//    memory against the budget, the encoder's own included;
//  - scripts that reuse clips: x = MaskedMix(x, x, x.Velmor()) nested 5 and 10 times, and a
//    chain of 1,000 .Velmor() calls.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/jobs.h"

extern char** environ;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 192;

// What a child process took.
struct Usage {
  double cpuSeconds = 0;  // user and system
  double maxRssMb = 0;
};

// The exit status of the program (searched on PATH) with these arguments, -1 when it did not exit
// normally; usage, when given, gets what it took. It reads nothing and writes to /dev/null.
int RunProgram(const std::vector<std::string>& all, Usage* usage = nullptr) {
  std::vector<std::string> args = all;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage taken{};
  while (wait4(pid, &status, 0, &taken) < 0) {
    if (errno != EINTR) return -1;
  }
  if (usage) {
    usage->cpuSeconds = static_cast<double>(taken.ru_utime.tv_sec + taken.ru_stime.tv_sec) +
                        static_cast<double>(taken.ru_utime.tv_usec + taken.ru_stime.tv_usec) / 1e6;
    usage->maxRssMb = static_cast<double>(taken.ru_maxrss) / 1024.0;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status of velmor-run with these arguments (-1 when it did not exit normally).
int RunRunner(const std::vector<std::string>& args, Usage* usage = nullptr) {
  std::vector<std::string> all{VELMOR_RUN_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all, usage);
}

// The input clip, made on first use and removed when the process ends.
class Input {
 public:
  static const std::string& Path() {
    static Input input;
    return input.path_;
  }

 private:
  Input() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    dir_ = pattern;
    path_ = (dir_ / "scene.yuy2").string();
    const std::string scene = "SceneSource(" + std::to_string(kWidth) + ", " +
                              std::to_string(kHeight) + ", \"YUY2\", " + std::to_string(kFrames) +
                              ")";
    if (RunRunner({"-e", scene, "-o", path_}) != 0) path_.clear();
  }
  ~Input() {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  std::filesystem::path dir_;
  std::string path_;
};

std::string Script(bool mix) {
  const std::string source = "RawSource(\"" + Input::Path() + "\", " + std::to_string(kWidth) +
                             ", " + std::to_string(kHeight) + ", \"YUY2\")";
  if (!mix) return source + ".Velmor()";
  return "a = " + source + "\nb = a.Velmor(mode=2, denoise=false)\nMaskedMix(a, b, Velmor(a))";
}

void Runner(benchmark::State& state, bool mix, int threads) {
  if (Input::Path().empty()) {
    state.SkipWithError("velmor-run could not make the input clip");
    return;
  }
  const std::vector<std::string> args{"--threads", std::to_string(threads), "-o", "/dev/null", "-e",
                                      Script(mix)};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = RunRunner(args);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError("velmor-run failed");
      return;
    }
    const double elapsed = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  state.counters["fps"] =
      static_cast<double>(kFrames) * static_cast<double>(state.iterations()) / seconds;
  state.counters["threads"] = threads;
}

// 1, 2 and one per core, each once.
std::vector<int> ThreadCounts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts{1, 2, cores};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

// The flags VideoSource converts with (host/media/ffmpeg.cpp), for ffmpeg's peer run.
constexpr const char* kScalerFlags = "bicubic";

// Footage made once with the ffmpeg command, in a directory removed when the process ends.
class Footage {
 public:
  static const Footage& Get() {
    static Footage footage;
    return footage;
  }
  std::string hd;   // one minute of 1080p H.264, or empty when ffmpeg could not make it
  std::string uhd;  // ten seconds of 4K H.264
  std::string Out(const std::string& name) const { return (dir_ / name).string(); }

 private:
  Footage() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    const std::string real = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    std::vector<std::string> input = {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25"};
    if (std::filesystem::exists(real)) input = {"-stream_loop", "-1", "-i", real};
    std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    make.insert(make.end(), input.begin(), input.end());
    const std::vector<std::string> encode = {"-vf",       "scale=1920:1080,fps=25",
                                             "-frames:v", "1500",
                                             "-c:v",      "libx264",
                                             "-preset",   "fast",
                                             "-g",        "250",
                                             "-an",       (dir_ / "hd.mp4").string()};
    make.insert(make.end(), encode.begin(), encode.end());
    if (RunProgram(make) == 0) hd = (dir_ / "hd.mp4").string();
    // VideoSource indexes a file once and keeps the index: every timed run finds it kept.
    if (!hd.empty()) RunRunner({"--info", "-e", "VideoSource(\"" + hd + "\")"});
    if (RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=3840x2160:rate=25", "-frames:v", "250", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "250", (dir_ / "uhd.mp4").string()}) == 0) {
      uhd = (dir_ / "uhd.mp4").string();
      RunRunner({"--info", "-e", "VideoSource(\"" + uhd + "\")"});
    }
  }
  ~Footage() {
    std::error_code error;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, error);
  }
  std::filesystem::path dir_;
};

std::string VideoMix(const std::string& path) {
  return "a = VideoSource(\"" + path +
         "\")\nMaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a))";
}

// One program run per iteration: wall time as the benchmark's time, the child's CPU time and
// peak memory as counters.
void TimedRuns(benchmark::State& state, const std::vector<std::string>& command, bool runner) {
  double cpu = 0, rss = 0;
  for (auto _ : state) {
    Usage usage;
    const auto start = std::chrono::steady_clock::now();
    const int status = runner ? RunRunner(command, &usage) : RunProgram(command, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    cpu += usage.cpuSeconds;
    rss = std::max(rss, usage.maxRssMb);
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["max_rss_mb"] = rss;
}

// threads 0: the default count.
std::vector<std::string> ThreadArgs(int threads) {
  if (threads == 0) return {};
  return {"--threads", std::to_string(threads)};
}

// cores 0: the machine's; else the command runs on the first cores only (taskset), as on a
// machine with that many.
std::vector<std::string> OnCores(int cores, std::vector<std::string> command) {
  if (cores <= 0) return command;
  command.insert(command.begin(), {"taskset", "-c", "0-" + std::to_string(cores - 1)});
  return command;
}

// script empty: the video job.
void VideoScript(benchmark::State& state, bool mp4, int threads, int cores,
                 const std::string& script) {
  const Footage& footage = Footage::Get();
  if (footage.hd.empty()) {
    state.SkipWithError("ffmpeg could not make the footage");
    return;
  }
  std::vector<std::string> args = {VELMOR_RUN_PATH};
  const std::vector<std::string> threadArgs = ThreadArgs(threads);
  args.insert(args.end(), threadArgs.begin(), threadArgs.end());
  const std::vector<std::string> rest = {"-o", mp4 ? footage.Out("out.mp4") : "/dev/null", "-e",
                                         script.empty() ? VideoMix(footage.hd) : script};
  args.insert(args.end(), rest.begin(), rest.end());
  TimedRuns(state, OnCores(cores, args), false);
}

void VideoRunner(benchmark::State& state, bool mp4, int threads, int cores) {
  VideoScript(state, mp4, threads, cores, "");
}

void VideoPeer(benchmark::State& state, bool mp4, int cores) {
  const Footage& footage = Footage::Get();
  if (footage.hd.empty()) {
    state.SkipWithError("ffmpeg could not make the footage");
    return;
  }
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", footage.hd};
  const std::vector<std::string> rest =
      mp4 ? std::vector<std::string>{"-c:v",     "libx264",
                                     "-preset",  "medium",
                                     "-crf",     "16",
                                     "-pix_fmt", "yuv420p",
                                     "-an",      footage.Out("peer.mp4")}
          : std::vector<std::string>{"-sws_flags", kScalerFlags, "-pix_fmt", "yuyv422",
                                     "-an",        "-f",         "null",     "-"};
  command.insert(command.end(), rest.begin(), rest.end());
  TimedRuns(state, OnCores(cores, command), false);
}

void Uhd(benchmark::State& state, int threads) {
  const Footage& footage = Footage::Get();
  if (footage.uhd.empty()) {
    state.SkipWithError("ffmpeg could not make the footage");
    return;
  }
  const std::string script =
      "a = VideoSource(\"" + footage.uhd + "\")\nMaskedMix(a, a, a.Velmor())";
  std::vector<std::string> args = ThreadArgs(threads);
  const std::vector<std::string> rest = {"-o", "/dev/null", "-e", script};
  args.insert(args.end(), rest.begin(), rest.end());
  TimedRuns(state, args, true);
}

// The video job written under a memory budget, for its peak memory against the budget (the
// budget_mb counter): the encoder's own memory is in it, so max_rss_mb stays within the budget
// and the fixed baseline. 4K takes its own clip; both stop after 150 frames, enough to fill
// libx264's threads and look-ahead.
void Budgeted(benchmark::State& state, bool uhd, const std::string& extension, int megabytes) {
  const Footage& footage = Footage::Get();
  const std::string& clip = uhd ? footage.uhd : footage.hd;
  if (clip.empty()) {
    state.SkipWithError("ffmpeg could not make the footage");
    return;
  }
  TimedRuns(state,
            {"--memory", std::to_string(megabytes), "--frames", "0:150", "-o",
             footage.Out("budget." + extension), "-e", VideoMix(clip)},
            true);
  state.counters["budget_mb"] = megabytes;
}

// Scripts that reuse their clips: the cost grows with the calls.
void Reuse(benchmark::State& state, int nested, int chained) {
  std::string script = "x = SceneSource(64, 48, \"YUY2\", 2)\n";
  for (int level = 0; level < nested; ++level) script += "x = MaskedMix(x, x, x.Velmor())\n";
  script += "x";
  for (int call = 0; call < chained; ++call) script += ".Velmor()";
  TimedRuns(state, {"-o", "/dev/null", "-e", script}, true);
}

}  // namespace

namespace velmor::bench {

void RegisterRunnerJobs() {
  for (const bool mix : {false, true}) {
    for (const int threads : ThreadCounts()) {
      const std::string name = std::string(mix ? "runner_mix" : "runner_velmor") +
                               "/1080p/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), Runner, mix, threads)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
  }
  auto video = [](const std::string& name, auto function, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), function, args...)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  };
  for (const bool mp4 : {false, true}) {
    const std::string to = mp4 ? "mp4" : "null";
    video("runner_video/1080p_h264_to_" + to + "/ffmpeg", VideoPeer, mp4, 0);
    video("runner_video/1080p_h264_to_" + to + "/threads:1", VideoRunner, mp4, 1, 0);
    video("runner_video/1080p_h264_to_" + to + "/threads:default", VideoRunner, mp4, 0, 0);
  }
  // The file alone to .mp4, the same pictures as ffmpeg's transcode encodes: what the host adds
  // to an encode, apart from what the job's own pictures cost the encoder.
  video("runner_video/1080p_h264_to_mp4/source_only:default", [](benchmark::State& state) {
    VideoScript(state, true, 0, 0, "VideoSource(\"" + Footage::Get().hd + "\")");
  });
  // The same to /dev/null as on a 2-core machine, where the default count must not be slower
  // than one thread either.
  if (std::thread::hardware_concurrency() >= 2) {
    video("runner_video/1080p_h264_to_null_2_cores/ffmpeg", VideoPeer, false, 2);
    video("runner_video/1080p_h264_to_null_2_cores/threads:1", VideoRunner, false, 1, 2);
    video("runner_video/1080p_h264_to_null_2_cores/threads:default", VideoRunner, false, 0, 2);
  }
  video("runner_video/2160p_h264_mix/threads:1", Uhd, 1);
  video("runner_video/2160p_h264_mix/threads:default", Uhd, 0);
  for (const auto& [uhd, extension, megabytes] : {std::tuple{false, "mp4", 256},
                                                  {false, "mp4", 512},
                                                  {false, "mkv", 600},
                                                  {true, "mp4", 1000},
                                                  {true, "mp4", 2000},
                                                  {true, "mkv", 2200}}) {
    video(std::string("runner_video/") + (uhd ? "2160p" : "1080p") + "_h264_mix_to_" + extension +
              "/memory:" + std::to_string(megabytes),
          Budgeted, uhd, std::string(extension), megabytes);
  }
  video("runner_reuse/nested:5", Reuse, 5, 0);
  video("runner_reuse/nested:10", Reuse, 10, 0);
  video("runner_reuse/chain:1000", Reuse, 0, 1000);
}

}  // namespace velmor::bench
