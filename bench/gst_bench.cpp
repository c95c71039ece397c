// SPDX-License-Identifier: MIT
// The GStreamer element's cost per frame: velmor (default settings) on 1080p YUY2 from
// videotestsrc (a moving bar, not live) into fakesink, against the same pipeline with identity,
// each pre-rolled before the clock starts; and the kernels' own time on two frames of that
// source. The element's extra cost per frame (velmor - identity) should stay within 1.5x the
// kernels' time.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gst/cpu_flags.h"
#include "motion_mask/kernels.h"

namespace {

// Compares whole-pipeline time with bare kernel time and prints one verdict. main sets GStreamer's
// environment before gst_init, registers the cases and runs them; Pipeline reports manual time,
// while Kernels is timed by the library around its loop. CollectingReporter keeps one figure per
// case name, and PrintSummary looks up those same names, so a renamed case must change in both
// places.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// YUY2 takes two bytes per pixel: 3840 bytes a row, 4,147,200 a frame.
constexpr int kRowSize = kWidth * 2;
constexpr int kFrames = 300;
// The size here must match kWidth and kHeight, or the byte count checked in Kernels no longer
// fits.
constexpr const char* kCaps = "video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1";

std::string Source(int frames) {
  return "videotestsrc is-live=false pattern=bar horizontal-speed=16 num-buffers=" +
         std::to_string(frames) + " ! " + kCaps;
}

// The time from PLAYING to EOS of the pre-rolled pipeline, per frame after the pre-rolled one.
void Pipeline(benchmark::State& state, const std::string& element) {
  // With sync=false the sink ignores timestamps; otherwise 300 frames at 30 per second would take
  // about ten seconds whatever the element costs.
  const std::string description = Source(kFrames) + " ! " + element + " ! fakesink sync=false";
  for (auto _ : state) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
      state.SkipWithError(error ? error->message : "cannot make the pipeline");
      if (error) g_error_free(error);
      return;
    }
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // Going to PAUSED is asynchronous. This waits until the first frame has reached the sink,
    // which keeps start-up and format negotiation out of the measured time.
    if (gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE) !=
        GST_STATE_CHANGE_SUCCESS) {
      state.SkipWithError("the pipeline does not pre-roll (is GST_PLUGIN_PATH right?)");
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      return;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // An error also ends the wait; without it in the filter, a broken pipeline that never reaches
    // EOS would block here forever.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const bool failed = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    gst_message_unref(message);
    gst_object_unref(bus);
    // An element has to be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (failed) {
      state.SkipWithError("the pipeline failed");
      return;
    }
    // The pre-rolled frame was made before the clock started, so 299 remain: 0.598 s elapsed is
    // reported as 2 ms.
    state.SetIterationTime(elapsed.count() / (kFrames - 1));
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

void PrintSummary(const std::map<std::string, double>& us) {
  const auto velmor = us.find("gst_velmor/1080p");
  const auto identity = us.find("gst_identity/1080p");
  const auto kernels = us.find("gst_kernels/1080p");
  // A filtered-out or skipped case has no entry, and then no verdict is printed.
  if (velmor == us.end() || identity == us.end() || kernels == us.end()) return;
  const double extra = velmor->second - identity->second;
  // With velmor at 2000 us, identity at 800 and kernels at 1000, the extra is 1200 and the ratio
  // 1.20, which meets the target.
  const double ratio = extra / kernels->second;
  std::printf(
      "\nGStreamer, 1080p YUY2, per frame: velmor pipeline %.0f us, identity %.0f us, "
      "velmor's extra %.0f us, kernels %.0f us\n",
      velmor->second, identity->second, extra, kernels->second);
  std::printf("  %-24s %s: %.2fx the kernels' time (target <= 1.5x)\n", "gst_velmor",
              ratio <= 1.5 ? "MET    " : "NOT MET", ratio);
}

}  // namespace

int main(int argc, char** argv) {
  // GStreamer's registry in a temporary directory, the plug-in from the build tree.
  std::string dir = (std::filesystem::temp_directory_path() / "velmor-gst-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside dir itself, so the lines below use the real name.
  if (!mkdtemp(dir.data())) return 1;
  setenv("GST_REGISTRY", (dir + "/registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_PATH", VELMOR_GST_PLUGIN_DIR, 1);
  gst_init(nullptr, nullptr);

  // The count is fixed because each iteration reports one frame's time but plays 300. At 2 ms
  // reported, filling half a second would take 250 pipelines.
  benchmark::RegisterBenchmark("gst_identity/1080p", Pipeline, "identity")
      ->UseManualTime()
      ->Iterations(4)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("gst_velmor/1080p", Pipeline, "velmor")
      ->UseManualTime()
      ->Iterations(4)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("gst_kernels/1080p", Kernels)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter.usPerFrame);
  benchmark::Shutdown();
  gst_deinit();
  std::error_code ignored;
  // The error_code overload does not throw, so a failed clean-up leaves the exit status at 0.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
