// SPDX-License-Identifier: MIT
// The GStreamer element's cost per frame: 1080p YUY2 from videotestsrc (a moving bar, not live)
// into fakesink through identity, through velmor at its defaults and through velmor with
// denoise=false, each pre-rolled before the clock starts. The three pipelines run in rounds, in a
// new order each round, so that the load of a shared machine falls on all three alike; a
// pipeline's extra cost is its time less identity's in the same round, and the summary takes the
// medians over the rounds. At defaults the element's extra cost should stay within twice that of
// denoise=false (the vote's share), and within 1.5x the kernels' own time on two frames of that
// source.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_average.h"
#include "gst/cpu_flags.h"
#include "motion_mask/kernels.h"

namespace {

using velmor::bench::OneMinuteLoad;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRowSize = kWidth * 2;
constexpr int kFrames = 600;
constexpr int kRounds = 9;
// The size here must match kWidth and kHeight, or the byte count checked in Kernels no longer
// fits.
constexpr const char* kCaps = "video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1";

std::string Source(int frames) {
  return "videotestsrc is-live=false pattern=bar horizontal-speed=16 num-buffers=" +
         std::to_string(frames) + " ! " + kCaps;
}

// The pipelines of a round, identity first: the others' extra cost is taken against it.
struct PipelineCase {
  const char* name;
  const char* element;
};
constexpr PipelineCase kPipelines[] = {{"identity", "identity"},
                                       {"velmor", "velmor"},
                                       {"velmor denoise=false", "velmor denoise=false"}};
constexpr int kPipelineCount = static_cast<int>(std::size(kPipelines));

// The seconds per frame from PLAYING to EOS of the pre-rolled pipeline, over the frames after the
// pre-rolled one; or a negative value with error set.
double RunPipeline(const std::string& element, std::string& error) {
  const std::string description = Source(kFrames) + " ! " + element + " ! fakesink sync=false";
  GError* parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
  if (!pipeline) {
    error = parseError ? parseError->message : "cannot make the pipeline";
    if (parseError) g_error_free(parseError);
    return -1;
  }
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  if (gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE) !=
      GST_STATE_CHANGE_SUCCESS) {
    error = "the pipeline does not pre-roll (is GST_PLUGIN_PATH right?)";
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return -1;
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  const auto start = std::chrono::steady_clock::now();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const bool failed = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (failed) {
    error = "the pipeline " + description + " failed";
    return -1;
  }
  return elapsed.count() / (kFrames - 1);
}

// Seconds per frame of each pipeline (in kPipelines' order), one entry per round.
std::vector<std::vector<double>> rounds;

// Each iteration is one round: every pipeline once, in an order drawn afresh.
void Rounds(benchmark::State& state) {
  std::mt19937 rng(2024);
  for (auto _ : state) {
    int order[kPipelineCount];
    for (int i = 0; i < kPipelineCount; ++i) order[i] = i;
    std::shuffle(std::begin(order), std::end(order), rng);
    std::vector<double> round(kPipelineCount);
    double total = 0;
    for (const int i : order) {
      std::string error;
      round[static_cast<std::size_t>(i)] = RunPipeline(kPipelines[i].element, error);
      if (round[static_cast<std::size_t>(i)] < 0) {
        state.SkipWithError(error.c_str());
        return;
      }
      total += round[static_cast<std::size_t>(i)];
    }
    rounds.push_back(round);
    state.SetIterationTime(total);
  }
}

// Two consecutive frames of the benchmark's source, tightly packed.
std::vector<uint8_t> SourceFrames() {
  GstElement* pipeline =
      gst_parse_launch((Source(2) + " ! appsink name=sink sync=false").c_str(), nullptr);
  std::vector<uint8_t> bytes;
  if (!pipeline) return bytes;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Pulling blocks until a frame arrives and gives null at EOS, which ends the loop after the two
  // buffers.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const std::size_t old = bytes.size();
    bytes.resize(old + gst_buffer_get_size(buffer));
    // The bytes are copied out because the buffer belongs to the sample, released on the next
    // line.
    gst_buffer_extract(buffer, 0, bytes.data() + old, gst_buffer_get_size(buffer));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return bytes;
}

// What the element computes per frame with its defaults: mode 1 into a scratch plane, then the
// vote into the output, with the kernels the element picks.
void Kernels(benchmark::State& state) {
  const std::vector<uint8_t> frames = SourceFrames();
  const std::size_t frameSize = std::size_t{kRowSize} * kHeight;
  // An exact match also proves that the rows carry no padding, so the second frame starts at
  // frameSize. An empty result from SourceFrames ends here too.
  if (frames.size() != 2 * frameSize) {
    state.SkipWithError("videotestsrc gave no frames");
    return;
  }
  const velmor::motion::MotionKernels& kernels =
      velmor::motion::SelectMotionKernels(velmor::gst::CpuFlags());
  std::vector<uint8_t> scratch(frameSize);
  std::vector<uint8_t> out(frameSize);
  const uint8_t* prev = frames.data();
  const uint8_t* cur = frames.data() + frameSize;
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      const std::size_t row = std::size_t{kRowSize} * static_cast<std::size_t>(y);
      // Index 0 holds mode 1, and 15 is the strength.
      kernels.difference[0](prev + row, cur + row, scratch.data() + row, kRowSize, 15);
    }
    // The vote takes a whole plane, so it waits until every row of scratch is written.
    kernels.denoise(scratch.data(), kRowSize, out.data(), kRowSize, kRowSize, kHeight);
    benchmark::ClobberMemory();
  }
  state.SetLabel(kernels.name);
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A run without iterations would divide by zero below.
      if (run.error_occurred || run.iterations == 0) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Under repetitions the median shares its key with the single runs and replaces their value;
      // the other aggregates would spoil it.
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // function_name leaves out suffixes such as the iteration count, so the key equals the
      // registered name.
      usPerFrame[run.run_name.function_name] = seconds * 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> usPerFrame;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Pipeline i's time per frame (us) over the rounds, or its extra over identity's in each round.
std::vector<double> PerRound(int i, bool extra) {
  std::vector<double> values;
  for (const std::vector<double>& round : rounds) {
    values.push_back(1e6 * (round[static_cast<std::size_t>(i)] - (extra ? round[0] : 0)));
  }
  return values;
}

void PrintSummary(const std::map<std::string, double>& us, double loadStart) {
  if (rounds.empty()) return;
  const double loadEnd = OneMinuteLoad();
  const double load = std::max(loadStart, loadEnd);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const bool busy = cores > 0 && load > cores / 2.0;
  const std::vector<double> velmorExtras = PerRound(1, true);
  const std::vector<double> plainExtras = PerRound(2, true);
  const double velmorExtra = Median(velmorExtras);
  const double plainExtra = Median(plainExtras);
  const auto [plainLow, plainHigh] = std::minmax_element(plainExtras.begin(), plainExtras.end());
  const auto [velmorLow, velmorHigh] =
      std::minmax_element(velmorExtras.begin(), velmorExtras.end());
  std::printf(
      "\nGStreamer, 1080p YUY2, per frame (medians of %zu rounds of %d frames, the pipelines in a "
      "new order each round): identity %.0f us, velmor %.0f us, velmor denoise=false %.0f us; "
      "extra over identity in the same round: velmor %.0f us (%.0f to %.0f), denoise=false "
      "%.0f us (%.0f to %.0f)",
      rounds.size(), kFrames, Median(PerRound(0, false)), Median(PerRound(1, false)),
      Median(PerRound(2, false)), velmorExtra, *velmorLow, *velmorHigh, plainExtra, *plainLow,
      *plainHigh);
  const auto kernels = us.find("gst_kernels/1080p");
  if (kernels != us.end()) std::printf("; kernels %.0f us", kernels->second);
  std::printf("; load %.1f to %.1f\n", loadStart, loadEnd);
  // The ratio of the medians decides; where denoise=false's extra reaches 0 in some round, the
  // rounds are too noisy to tell the two extras apart, and the verdict says so.
  const double ratio = plainExtra > 0 ? velmorExtra / plainExtra : 0;
  const bool met = plainExtra > 0 && ratio <= 2.0;
  std::string note;
  if (*plainLow <= 0) {
    note = " (unreliable: denoise=false's extra reaches 0 in some rounds)";
  } else if (!met && busy) {
    char text[96];
    std::snprintf(text, sizeof text, " (unreliable: load %.1f)", load);
    note = text;
  }
  std::printf("  %-24s %s: %.2fx denoise=false's extra (target <= 2x)%s\n", "gst_velmor",
              met ? "MET    " : "NOT MET", ratio, note.c_str());
  if (kernels != us.end()) {
    const double share = velmorExtra / kernels->second;
    const bool kernelsMet = share <= 1.5;
    char text[96] = "";
    if (!kernelsMet && busy) std::snprintf(text, sizeof text, " (unreliable: load %.1f)", load);
    std::printf("  %-24s %s: %.2fx the kernels' time (target <= 1.5x)%s\n", "gst_velmor",
                kernelsMet ? "MET    " : "NOT MET", share, text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // GStreamer's registry in a temporary directory, the plug-in from the build tree.
  std::string dir = (std::filesystem::temp_directory_path() / "velmor-gst-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  setenv("GST_REGISTRY", (dir + "/registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_PATH", VELMOR_GST_PLUGIN_DIR, 1);
  gst_init(nullptr, nullptr);

  benchmark::RegisterBenchmark("gst_pipelines/1080p", Rounds)
      ->UseManualTime()
      ->Iterations(kRounds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gst_kernels/1080p", Kernels)->Unit(benchmark::kMicrosecond);
  const double loadStart = OneMinuteLoad();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter.usPerFrame, loadStart);
  benchmark::Shutdown();
  gst_deinit();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
