// SPDX-License-Identifier: MIT
#include "host/frame_cache.h"

#include <algorithm>

#include "host/environment.h"
#include "host/signature.h"

namespace velmor::host {

// Serves a clip's frames from memory when they are asked for again. CachedClip::GetFrame looks in
// its FrameCache first and, only on a miss, has the child make the frame and keeps it. The cache
// starts with room for one frame and grows to the largest read window a consumer announces. The
// environment and the budget's registry are given plain pointers to these objects, so constructors
// enter them and destructors take them out again.
ReadWindow ReadWindowOf(std::string_view function) {
  if (SameName(function, "MaskedMix") || SameName(function, "Trim")) return {0, 0};
  // Velmor's n - 1 and n, and what a filter the host does not know is taken to read.
  return {1, 0};
}

// The window {1, 0} spans two frames and gives 3; {0, 0} gives 1. A negative side counts as 0, so
// the result is at least 1.
int CacheFramesFor(ReadWindow window) {
  const int span = std::max(window.before, 0) + std::max(window.after, 0) + 1;
  return span > 1 ? span + 1 : span;
}

FrameCache::FrameCache(std::shared_ptr<MemoryBudget> budget, int capacity, bool anyThread)
    : budget_(std::move(budget)), capacity_(std::max(capacity, 1)) {
  if (budget_) budget_->Caches().AddCache(this, anyThread);
}

FrameCache::~FrameCache() {
  if (budget_) budget_->Caches().RemoveCache(this);
}

std::size_t FrameCache::BytesOf(const PVideoFrame& frame) {
  if (!frame) return 0;
  return static_cast<std::size_t>(frame->GetPitch()) *
         static_cast<std::size_t>(std::max(frame->GetHeight(), 0));
}

PVideoFrame FrameCache::Find(int n) {
  // Done before the search, so a frame is not dropped after it was found; this request then
  // misses.
  if (TakeGiveBackRequest()) GiveBack();
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (it->first != n) continue;
    // Most recently asked for goes last.
    std::rotate(it, it + 1, frames_.end());
    ++hits_;
    return frames_.back().second;
  }
  ++misses_;
  return PVideoFrame();
}

void FrameCache::LetGoOfFront() {
  // Counted before the erase, while the frame's pitch and height can still be read.
  bytes_ -= BytesOf(frames_.front().second);
  frames_.erase(frames_.begin());
}

void FrameCache::Keep(int n, const PVideoFrame& frame) {
  // Room is made first, so the cache does not pass its capacity even for a moment. Frame n is not
  // searched for here: GetFrame calls this only after Find missed it.
  while (!frames_.empty() && frames_.size() >= static_cast<std::size_t>(capacity_.load()))
    LetGoOfFront();
  frames_.emplace_back(n, frame);
  bytes_ += BytesOf(frame);
  held_ = static_cast<int>(frames_.size());
}

void FrameCache::Grow(int frames) {
  int now = capacity_.load();
  // A failed exchange reloads now, so the loop also ends when another thread has already set a
  // larger capacity.
  while (frames > now && !capacity_.compare_exchange_weak(now, frames)) {
  }
}

void FrameCache::GiveBack() {
  frames_.clear();
  bytes_ = 0;
  held_ = 0;
}

CacheCounts FrameCache::Counts() const {
  return {bypassed_ ? 0 : capacity_.load(),
          held_.load(),
          bytes_.load(),
          frameBytes_,
          vi_.width,
          vi_.height,
          vi_.pixel_type,
          hits_.load(),
          misses_.load()};
}

CachedClip::CachedClip(const PClip& child, Environment& env, int depth)
    : child_(child),
      env_(env),
      depth_(depth),
      cache_(env.Options().budget, 1, env.Options().sharedByThreads) {
  env_.AddCache(this);
  // Lent frames are counted by their owner; a guarded environment copies them into its own.
  const auto* host = dynamic_cast<const HostClip*>(child_.get());
  const bool lent = host && host->LendsFrames() && env.Frames().Guard() == GuardMode::kOff;
  const VideoInfo& vi = child_->GetVideoInfo();
  // When this is skipped, frameBytes_ stays 0 and Counts reports an empty geometry.
  if (!lent && vi.width > 0 && vi.height > 0 && vi.BytesPerPixel() > 0)
    cache_.SetFrames(vi, env.Frames().BufferBytes(vi.RowSize(), vi.height));
}

CachedClip::~CachedClip() {
  env_.RemoveCache(this);
}

PVideoFrame AVS_STDCALL CachedClip::GetFrame(int n, IScriptEnvironment* env) {
  if (PVideoFrame frame = cache_.Find(n)) return frame;
  PVideoFrame frame = child_->GetFrame(n, env);
  cache_.Keep(n, frame);
  return frame;
}

int ClipDepth(const PClip& clip) {
  if (const auto* cached = dynamic_cast<const CachedClip*>(clip.get())) return cached->Depth();
  return 1;
}

PClip WithoutCache(const PClip& clip) {
  const auto* cached = dynamic_cast<const CachedClip*>(clip.get());
  return cached ? cached->Child() : clip;
}

}  // namespace velmor::host
