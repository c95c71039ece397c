// SPDX-License-Identifier: MIT
#include "cli/strength_suggestion.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "host/clip.h"
#include "host/engine/render_engine.h"
#include "host/environment.h"
#include "host/mask_marks.h"

namespace velmor::cli {

namespace {

// Two frames of a clip as a clip of its own: frame 0 the earlier, frame 1 the later, so that a
// motion mask's frame 1 compares them.
class FramePair : public host::HostClip {
 public:
  FramePair(PVideoFrame earlier, PVideoFrame later, const VideoInfo& vi)
      : earlier_(std::move(earlier)), later_(std::move(later)), vi_(vi) {
    vi_.num_frames = 2;
  }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment*) override {
    return n <= 0 ? earlier_ : later_;
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return vi_; }

 private:
  PVideoFrame earlier_;
  PVideoFrame later_;
  VideoInfo vi_;
};

}  // namespace

int FlatteningPoint(const std::vector<double>& shares) {
  for (std::size_t i = 0; i + 1 < shares.size(); ++i) {
    const double drop = shares[i] - shares[i + 1];
    if (drop < shares[i] / 5 && drop < 0.005) return static_cast<int>(i);
  }
  return static_cast<int>(shares.size()) - 1;
}

std::vector<StrengthSuggestion> SuggestStrengths(IScriptEnvironment& env, const PClip& source,
                                                 int pairs) {
  auto& host = dynamic_cast<host::Environment&>(env);
  const VideoInfo& vi = source->GetVideoInfo();
  if (!vi.IsYUY2()) {
    throw std::runtime_error(
        "--suggest-strength: the source is not YUY2; a motion mask needs a YUY2 clip");
  }
  // Frames 1 to the last, evenly spread: each is compared with the one before it.
  std::vector<int> frames;
  const int available = vi.num_frames - 1;
  if (available < 1) {
    throw std::runtime_error("--suggest-strength needs a clip of at least two frames");
  }
  const int count = std::min(pairs, available);
  for (int i = 0; i < count; ++i) {
    frames.push_back(1 + static_cast<int>(static_cast<long long>(i) * available / count));
  }
  constexpr int kModes = 6;
  constexpr std::size_t kSteps = std::size(kStrengthLadder);
  // shares[mode][step][frame]
  std::vector<std::vector<std::vector<double>>> shares(kModes,
                                                       std::vector<std::vector<double>>(kSteps));
  const double pixels = static_cast<double>(vi.width) * vi.height;
  // Frame by frame: the two source frames are fetched once, and each mode and strength is a
  // mask of just that pair, made and let go of in turn, so one mask's frames are held at a time.
  for (const int n : frames) {
    const PClip pair(new FramePair(engine::RenderFrame(*source.get(), env, n - 1),
                                   engine::RenderFrame(*source.get(), env, n), vi));
    for (int mode = 0; mode < kModes; ++mode) {
      for (std::size_t step = 0; step < kSteps; ++step) {
        const PClip mask = host.Invoke("Velmor", {AVSValue(pair)},
                                       {{"mode", AVSValue(mode + 1)},
                                        {"strength", AVSValue(kStrengthLadder[step])}})
                               .AsClip();
        const PVideoFrame frame = engine::RenderFrame(*mask.get(), env, 1);
        shares[static_cast<std::size_t>(mode)][step].push_back(
            static_cast<double>(host::MarkedPixels(*frame.get(), vi.width, true)) / pixels);
      }
    }
  }
  std::vector<StrengthSuggestion> suggestions;
  for (int mode = 0; mode < kModes; ++mode) {
    std::vector<double> medians;
    for (std::vector<double>& byFrame : shares[static_cast<std::size_t>(mode)]) {
      std::sort(byFrame.begin(), byFrame.end());
      medians.push_back(byFrame[byFrame.size() / 2]);
    }
    // Never below the default: on a clean clip the curve is flat from the lowest strength on,
    // and a lower strength only marks more of the compression's own noise.
    std::size_t defaultStep = 0;
    while (kStrengthLadder[defaultStep] < kDefaultStrength) ++defaultStep;
    const auto step = std::max(static_cast<std::size_t>(FlatteningPoint(medians)), defaultStep);
    suggestions.push_back({mode + 1, kStrengthLadder[step], medians[step]});
  }
  return suggestions;
}

}  // namespace velmor::cli
