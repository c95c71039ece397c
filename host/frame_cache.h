// SPDX-License-Identifier: MIT
// The cache after every clip a script makes. A filter asks its inputs for the frames around the
// one it computes (a motion mask asks for n - 1 and n, a merge for n of three clips), and the
// frames of one clip are often asked for by several filters: a clip used twice, or a mask of the
// same source. Each frame of a clip is computed once while it is in demand: a cache keeps the
// frames it served last, as many as the filters reading it ask for around a request (their read
// windows, below), so the cost of a script grows with its calls, not with the paths through its
// graph.
//
// A cached frame is held by the cache, so no other holder may write it: MakeWritable copies a
// frame the cache also holds, and GetWritePtr refuses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "host/clip.h"
#include "host/engine/cache_registry.h"
#include "host/memory_budget.h"
#include "plugin/avisynth.h"

namespace velmor::host {

class Environment;

// The frames a filter reads around the frame n it computes, from each clip it is given: n - before
// to n + after.
struct ReadWindow {
  int before = 0;
  int after = 0;
};

// The window of a script function. The plug-in interface has no call for a filter to say it, so
// the host knows the filters it wraps: a motion mask reads n - 1 and n, a merge and Trim read one
// frame. A function it does not know is taken to read the frame before as well, as a temporal
// filter does.
ReadWindow ReadWindowOf(std::string_view function);

// The frames a cache keeps for consumers reading over window: the window, and for a window of
// more than one frame the one before it, which the next frame's request asks for once more when
// frames go out of order.
int CacheFramesFor(ReadWindow window);

// The most frames a cache keeps for the windows the host knows (a motion mask's).
inline constexpr int kCachedFramesPerClip = 3;

// Frames of one clip by number, the least recently asked for let go of first, counting its hits
// and misses. Registered with the budget's registry, when there is a budget, which has it let go
// of its frames when memory is short. Used by one thread at a time; anyThread: by several in turn,
// so it gives frames back only at its own requests.
class FrameCache : public RegisteredCache {
 public:
  FrameCache(std::shared_ptr<MemoryBudget> budget, int capacity, bool anyThread = false);
  ~FrameCache() override;
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // Frame n when kept (a hit), or none (a miss).
  PVideoFrame Find(int n);
  // Keeps frame n, letting go of the least recently asked for beyond the capacity.
  void Keep(int n, const PVideoFrame& frame);

  int Capacity() const { return capacity_.load(); }
  // The clip's frames, and what one takes from the budget, for the working set (FramesToCome).
  void SetFrames(const VideoInfo& vi, std::size_t bytes) {
    vi_ = vi;
    frameBytes_ = bytes;
  }
  // At least frames from now on (a capacity only grows: every consumer's window is served).
  void Grow(int frames);
  // Nobody asks this cache for frames: its clip is rendered past it (WithoutCache), so the
  // working set counts only the frame its filter is making.
  void Bypass() { bypassed_ = true; }

  void GiveBack() override;
  std::size_t HeldBytes() const override { return bytes_.load(); }
  CacheCounts Counts() const override;

 private:
  static std::size_t BytesOf(const PVideoFrame& frame);
  void LetGoOfFront();

  std::shared_ptr<MemoryBudget> budget_;
  std::atomic<int> capacity_;
  std::size_t frameBytes_ = 0;
  bool bypassed_ = false;
  VideoInfo vi_{};
  std::vector<std::pair<int, PVideoFrame>> frames_;  // least recently asked for first
  // Read by the registry from any thread.
  std::atomic<int> held_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

class CachedClip : public HostClip {
 public:
  // depth: the longest chain of calls from a source to this clip, this one included. The cache
  // keeps one frame until a consumer's window asks for more (Read).
  CachedClip(const PClip& child, Environment& env, int depth);
  ~CachedClip() override;

  int AVS_STDCALL GetVersion() override { return child_->GetVersion(); }
  PVideoFrame AVS_STDCALL GetFrame(int n, IScriptEnvironment* env) override;
  bool AVS_STDCALL GetParity(int n) override { return child_->GetParity(n); }
  void AVS_STDCALL GetAudio(void* buf, int start, int count, IScriptEnvironment* env) override {
    child_->GetAudio(buf, start, count, env);
  }
  const VideoInfo& AVS_STDCALL GetVideoInfo() override { return child_->GetVideoInfo(); }

  const PClip& Child() const { return child_; }
  int Depth() const { return depth_; }

  // A consumer reads this clip over window: the cache keeps enough frames for it.
  void Read(ReadWindow window) { cache_.Grow(CacheFramesFor(window)); }
  const FrameCache& Cache() const { return cache_; }
  // The run renders this clip's frames straight from its child (see WithoutCache).
  void RenderedPast() { cache_.Bypass(); }

  // Lets go of every frame kept, for memory that is needed elsewhere.
  void Drop() { cache_.GiveBack(); }

 private:
  PClip child_;
  Environment& env_;
  int depth_;
  FrameCache cache_;
};

// The call depth of a clip value: a CachedClip's, or 1 for any other clip.
int ClipDepth(const PClip& clip);

// The clip behind a cache, or the clip itself. For a clip whose every frame is asked for once, such
// as a script's result as a render writes it, a cache only holds memory.
PClip WithoutCache(const PClip& clip);

}  // namespace velmor::host
