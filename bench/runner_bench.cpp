// Frames per second of the whole runner: velmor-run started as a process on a raw 1080p YUY2
// clip, writing raw frames to /dev/null, with 1, 2 and one thread per core. Two scripts: the
// default Velmor, and MaskedMix(a, b, Velmor(a)) with b a raw mode-2 mask of a (as the demo).
// The input is made once, by velmor-run from the built-in scene, in a temporary directory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 192;

// The exit status of velmor-run with these arguments (-1 when it did not exit normally).
int RunRunner(const std::vector<std::string>& args) {
  std::vector<std::string> all{VELMOR_RUN_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

const bool kRegistered = [] {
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
  return true;
}();

}  // namespace
