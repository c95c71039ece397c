// SPDX-License-Identifier: MIT
// VideoSource on a one-minute 1080p H.264 file (25 fps, a key frame every 250 frames, B-frames),
// made once by the ffmpeg command from its testsrc2 generator:
//   video_ffmpeg_decode   `ffmpeg -i FILE -f null -` as a process: the decode the first open makes
//   video_packet_scan     reading every packet without decoding, as the first open once did
//   video_first_open      VideoSource with no index kept: the linear decode that indexes the file
//   video_second_open     VideoSource when the index cache holds the file's index
//   video_random_frame    one frame at a random place of an open clip
//   video_gop_decode      frames 250 to 499 in order on a fresh clip: one group of pictures
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench/jobs.h"
#include "host/environment.h"
#include "host/media/ffmpeg.h"
#include "host/sources/video_source.h"

namespace {

constexpr int kFrames = 1500;
constexpr int kGop = 250;

// The input file and an index cache folder, made on first use and removed when the process ends.
class VideoInput {
 public:
  static const VideoInput& Get() {
    static VideoInput input;
    return input;
  }
  const std::string& Path() const { return path_; }
  const std::string& Cache() const { return cache_; }

 private:
  VideoInput() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmor-video-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    dir_ = pattern;
    path_ = (dir_ / "minute.mp4").string();
    cache_ = (dir_ / "index").string();
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "testsrc2=size=1920x1080:rate=25 -frames:v " +
        std::to_string(kFrames) + " -c:v libx264 -preset veryfast -g " + std::to_string(kGop) +
        " -bf 3 -pix_fmt yuv420p " + path_;
    if (std::system(command.c_str()) != 0) path_.clear();
  }
  ~VideoInput() {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  std::filesystem::path dir_;
  std::string path_;
  std::string cache_;
};

bool HaveInput(benchmark::State& state) {
  if (!VideoInput::Get().Path().empty()) return true;
  state.SkipWithError("ffmpeg could not make the input file");
  return false;
}

void UseCache(bool on) {
  setenv("VELMOR_INDEX_CACHE", on ? VideoInput::Get().Cache().c_str() : "off", 1);
}

void FfmpegDecode(benchmark::State& state) {
  if (!HaveInput(state)) return;
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel quiet -i " + VideoInput::Get().Path() + " -f null -";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void PacketScan(benchmark::State& state) {
  if (!HaveInput(state)) return;
  for (auto _ : state) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, VideoInput::Get().Path().c_str(), nullptr, nullptr) < 0) {
      state.SkipWithError("cannot open the input");
      return;
    }
    velmor::media::InputContext input(raw);
    avformat_find_stream_info(raw, nullptr);
    velmor::media::Packet packet = velmor::media::NewPacket();
    int packets = 0;
    while (av_read_frame(raw, packet.get()) >= 0) {
      ++packets;
      av_packet_unref(packet.get());
    }
    benchmark::DoNotOptimize(packets);
  }
}

void Open(benchmark::State& state, bool cached) {
  if (!HaveInput(state)) return;
  UseCache(true);
  velmor::host::Environment env;
  if (cached) velmor::host::OpenVideoSource(&env, VideoInput::Get().Path());  // keeps the index
  UseCache(cached);
  for (auto _ : state) {
    PClip clip = velmor::host::OpenVideoSource(&env, VideoInput::Get().Path());
    if (clip->GetVideoInfo().num_frames != kFrames) {
      state.SkipWithError("the clip does not have the file's frames");
      return;
    }
  }
}

void RandomFrame(benchmark::State& state) {
  if (!HaveInput(state)) return;
  UseCache(true);
  velmor::host::Environment env;
  PClip clip = velmor::host::OpenVideoSource(&env, VideoInput::Get().Path());
  std::mt19937 random(12);
  std::uniform_int_distribution<int> frame(0, kFrames - 1);
  for (auto _ : state) benchmark::DoNotOptimize(clip->GetFrame(frame(random), &env));
}

void GopDecode(benchmark::State& state) {
  if (!HaveInput(state)) return;
  UseCache(true);
  velmor::host::Environment env;
  for (auto _ : state) {
    state.PauseTiming();
    PClip clip = velmor::host::OpenVideoSource(&env, VideoInput::Get().Path());
    state.ResumeTiming();
    for (int n = kGop; n < 2 * kGop; ++n) benchmark::DoNotOptimize(clip->GetFrame(n, &env));
  }
}

}  // namespace

namespace velmor::bench {

void RegisterVideoJobs() {
  benchmark::RegisterBenchmark("video_ffmpeg_decode/1080p", FfmpegDecode)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::RegisterBenchmark("video_packet_scan/1080p", PacketScan)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("video_first_open/1080p", Open, false)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::RegisterBenchmark("video_second_open/1080p", Open, true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("video_random_frame/1080p", RandomFrame)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("video_gop_decode/1080p", GopDecode)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

}  // namespace velmor::bench
