// SPDX-License-Identifier: MIT
#include "host/engine/source_plan.h"

#include <string>

#include "host/engine/source_share.h"
#include "host/frame_cache.h"
#include "host/frame_pool.h"
#include "host/media/ffmpeg.h"
#include "host/memory_budget.h"
#include "host/signature.h"
#include "host/sources/shared_source.h"
#include "host/sources/video_converter.h"
#include "host/sources/video_decoder.h"
#include "host/sources/video_format.h"
#include "host/sources/video_path.h"

namespace velmor::host {
namespace {

// The path and pixel type a constant VideoSource call gives, or false when they are not strings
// VideoSource takes (its evaluation says why).
bool SourceArguments(const ConstantCall& call, std::string& path, unsigned char& pixelType) {
  // An empty call or a path that isn't a string, as in VideoSource(5), gives no file to probe, so
  // the plan passes over it.
  if (call.positional.empty() || !call.positional[0].isString) return false;
  path = call.positional[0].text;
  const ConstantCall::Value* type = call.positional.size() > 1 ? &call.positional[1] : nullptr;
  // Running after the positional pick, this lets a named pixel_type replace it. Other argument
  // names are not looked at here.
  for (const auto& [name, value] : call.named) {
    if (SameName(name, "pixel_type")) type = &value;
  }
  if (call.positional.size() > 2) return false;
  if (!type) {
    pixelType = VideoInfo::YUY2;
    return true;
  }
  if (!type->isString) return false;
  if (SameName(type->text, "YUY2")) {
    pixelType = VideoInfo::YUY2;
  } else if (SameName(type->text, "RGB32")) {
    pixelType = VideoInfo::BGR32;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Adds up, for each distinct constant call, the decoder's least, the shared reserve when sources
// are shared, and the cached frames when the run renders. Calls it cannot size add nothing, so the
// sum is a lower bound for the script.
SourcePlan PlanVideoSources(std::string_view script, const EnvironmentOptions& options,
                            bool renders) {
  SourcePlan plan;
  FramePool pool;  // for the size of a frame as the run's pools make it
  pool.SetGuard(options.guard, options.frameOffset);
  media::QuietLogging();
  // Calls with equal constant arguments come back once, as they share one source. The same file
  // asked for as YUY2 and as RGB32 counts twice.
  for (const ConstantCall& call : ConstantSourceCalls(script, "VideoSource")) {
    std::string path;
    unsigned char pixelType = 0;
    if (!SourceArguments(call, path, pixelType) || !RefusedVideoPath(path).empty()) continue;
    VideoStreamFacts facts;
    try {
      facts = ProbeVideoFile(VideoFile{path, path});
    } catch (const media::MediaError&) {
      continue;
    }
    // YUY2 stores pixels in pairs, so an odd width loses its last column: 1921 becomes 1920, and 1
    // becomes 0, which the next check skips.
    const int width = pixelType == VideoInfo::YUY2 ? facts.width & ~1 : facts.width;
    if (width <= 0 || facts.height <= 0) continue;
    VideoInfo vi{};
    vi.width = width;
    vi.height = facts.height;
    vi.pixel_type = pixelType;
    std::size_t bytes = facts.leastDecoderBytes;
    if (options.sharedSources) {
      bytes += LeastSharedReserve(options, vi.RowSize() + VideoConverter::kRowSlack, vi.height + 1);
    }
    const std::size_t frame = pool.BufferBytes(vi.RowSize(), vi.height);
    if (renders) bytes += static_cast<std::size_t>(CacheFramesFor(ReadWindow{})) * frame;
    ++plan.sources;
    plan.leastBytes += bytes;
    // The strict comparison keeps the first of equally large frames, and size and pixel type
    // change together, so the message describes one real frame.
    if (frame > plan.frameBytes) {
      plan.frameBytes = frame;
      plan.width = vi.width;
      plan.height = vi.height;
      plan.pixelType = pixelType;
    }
  }
  return plan;
}

void CheckVideoSources(std::string_view script, const EnvironmentOptions& options, bool renders) {
  const std::shared_ptr<MemoryBudget>& budget = options.budget;
  if (!budget) return;
  const SourcePlan plan = PlanVideoSources(script, options, renders);
  if (plan.sources == 0) return;
  const std::size_t used = budget->Used();
  // The limit is compared first because the sizes are unsigned: with a limit of 100 and a need of
  // 120, the subtraction would wrap to a huge number and the check would pass.
  if (plan.leastBytes <= budget->Limit() && used <= budget->Limit() - plan.leastBytes) {
    budget->PlanSources(plan.leastBytes);
    return;
  }
  const std::string sources =
      plan.sources == 1 ? "the script's video source"
                        : "the script's " + std::to_string(plan.sources) + " video sources";
  // Megabytes are rounded up, so one byte over 10 MB reads as 11 and the message never states less
  // than the need.
  throw BudgetExceeded(budget->NoRoomFor(
      sources + (plan.sources == 1 ? ", which needs " : ", which need ") +
          std::to_string((plan.leastBytes + kMegabyte - 1) / kMegabyte) +
          " MB at the least before their first frame (each its decoder at one thread and the "
          "frames it keeps; the largest a " +
          DescribeFrame(plan.width, plan.height, plan.pixelType, plan.frameBytes) + "),",
      plan.sources != 1));
}

}  // namespace velmor::host
