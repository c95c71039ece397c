// SPDX-License-Identifier: MIT
// Frames and buffers of one environment, recycled as a frame server does: a buffer whose last
// frame is released goes back to the pool and is handed out again with whatever bytes it holds.
//
// In the host's test modes the pool also guards its frames:
//  - canary: every byte of a buffer that is not part of a row (the pitch padding, a few guard
//    rows above and below the frame, any spare capacity) holds a known pattern, which
//    FindDamagedGuard() checks, so a filter that writes where it must not is caught;
//  - flush: the frame's pitch is its row size and its last row ends right at a page the process
//    may not touch (PROT_NONE), so any read or write past the last row faults at once. The
//    bytes before the first row hold the canary pattern too.
// A start offset moves every row off the 64-byte boundary by that many bytes (off and canary
// modes), for code that wrongly assumes more alignment than it asked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/memory_budget.h"
#include "plugin/avisynth.h"

namespace velmor::host {

// Rows start on this boundary (plus the start offset, when one is set), and a pitch is the row
// size rounded up to a multiple of it.
inline constexpr int kFrameAlignment = 64;

// Rows of canary above and below a frame in canary mode.
inline constexpr int kGuardRows = 2;

enum class GuardMode { kOff, kCanary, kFlush };

// Parses "off", "canary" or "flush".
bool ParseGuardMode(const std::string& text, GuardMode& mode);
const char* GuardModeName(GuardMode mode);

// Whether flush mode can be had on this platform.
bool FlushGuardSupported();

// Where a damaged canary byte was found.
struct GuardDamage {
  const VideoFrameBuffer* buffer;  // the damaged buffer
  bool live;                       // whether a frame still holds it
  int rowSize, height;             // the geometry of the frame it last held
  std::string where;               // "in the padding of row 3", "2 bytes below the last row", ...
};

// Over every pool alive in this process: the pools themselves (one per environment), and the
// frames and buffers still held in them. All zero once every environment is gone.
struct LiveFrameCounts {
  int pools = 0;
  int frames = 0;
  int buffers = 0;
};
LiveFrameCounts LiveFramesInProcess();

// Registered with its budget's registry, which has it free its unused buffers when memory is
// short (at once from its own thread, or at its next request).
class FramePool : public Reclaimable {
 public:
  FramePool();
  ~FramePool() override;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A new frame held by one handle over a buffer held by that frame only. Its bytes are those a
  // previous frame left, or the poison value when poisoning is on. Throws BudgetExceeded when a
  // new buffer is needed and the budget cannot hold it, even after the pool let go of its
  // released buffers and the registry had every cache let go of its frames. The error names the
  // frame as shown (its size, pixel type and bytes) or, without one, as what ("a picture").
  PVideoFrame NewFrame(int rowSize, int height, const VideoInfo* shown = nullptr,
                       const char* what = nullptr);

  // A frame of this pool over rows it does not own: pitch apart, from data, which keep keeps
  // alive and unchanged until the frame is released here. Such a frame is never writable (the
  // pool holds its buffer too), so MakeWritable copies it; it costs the budget nothing. The
  // pool lets go of keep at the next request after the last handle went, or when it goes.
  PVideoFrame BorrowFrame(const unsigned char* data, int pitch, int rowSize, int height,
                          std::shared_ptr<const void> keep);

  // Charges every buffer made from now on to budget (none: no limit); dropCaches lets go of the
  // frames its own environment's caches keep. anyThread: see EnvironmentOptions::sharedByThreads.
  void SetBudget(std::shared_ptr<MemoryBudget> budget, std::function<void()> dropCaches,
                 bool anyThread = false);
  // The bytes a new buffer for a frame of rowSize x height takes from the budget, in the guard
  // mode set now.
  std::size_t BufferBytes(int rowSize, int height) const;
  // Bytes of the buffers this pool holds, in use or released; the most it ever held.
  std::size_t HeldBytes() const override { return bytes_.load(); }
  std::size_t PeakBytes() const { return peakBytes_; }
  // Frees the buffers no frame holds, giving their bytes back to the budget.
  void FreeReleasedBuffers();
  void GiveBack() override { FreeReleasedBuffers(); }

  // Fill every new frame's rows (and, without a guard, the padding) with this byte; off when unset.
  void SetPoison(bool enabled, unsigned char value = 0xA5) {
    poison_ = enabled;
    poisonValue_ = value;
  }
  bool Poisoned() const { return poison_; }

  // Applies to frames made from now on. startOffset is 0 to 63 and a multiple of 8 (the
  // smallest alignment a filter may ask for); flush mode ignores it. Throws std::invalid_argument
  // for an offset out of range and std::runtime_error for flush mode where it is unsupported.
  void SetGuard(GuardMode mode, int startOffset = 0);
  GuardMode Guard() const { return guard_; }
  int StartOffset() const { return startOffset_; }

  // The first buffer whose canary is damaged, or nullopt; checks every buffer the pool made, in
  // use or not, and remembers damage found on a released buffer as NewFrame hands it out again.
  // The damaged buffer's canary is laid again, so one fault is reported once.
  std::optional<GuardDamage> FindDamagedGuard();

  // Whether frame is one of this pool's frames.
  bool Owns(const VideoFrame* frame) const;

  int LiveFrames() const;
  int LiveBuffers() const;  // borrowed rows held count too
  int BorrowedBuffers() const;
  std::size_t BufferCount() const { return buffers_.size(); }

 private:
  struct BufferSlot;
  struct Borrowed {
    std::unique_ptr<VideoFrameBuffer> buffer;
    std::shared_ptr<const void> keep;  // none while the buffer waits for another loan
  };
  // Lets go of the loans whose frames were all released.
  void ReturnBorrowed();
  VideoFrame* TakeFrameObject();
  BufferSlot* FindFreeBuffer(std::size_t size);
  BufferSlot* AllocateSlot(std::size_t size, std::size_t rowSize, std::size_t height);
  VideoFrame* FindFreeFrame();
  // Whether looking through every buffer for released ones is due: a frame's release does not
  // reach the pool, so it finds released buffers by looking. A small pool looks at every
  // request; a large one (a deep graph holds thousands of frames) after a quarter of its size in
  // requests, so a request costs a constant on average and the pool grows by a quarter at most.
  bool SweepDue() const;
  void Sweep(const VideoFrame* taken);  // taken: a frame object chosen, not yet bound

  void Charge(std::size_t bytes, std::size_t rowSize, std::size_t height);
  std::string Describe(std::size_t bytes, std::size_t rowSize, std::size_t height) const;
  void Uncharge(std::size_t bytes) {
    bytes_ -= bytes;
    if (budget_) budget_->Release(bytes);
  }

  std::vector<std::unique_ptr<BufferSlot>> buffers_;
  std::vector<std::unique_ptr<VideoFrame>> frames_;
  // Buffers for borrowed rows, each holding a reference of the pool's own: one in use has a
  // keep, and a frame's reference on top.
  std::vector<Borrowed> borrowed_;
  std::shared_ptr<MemoryBudget> budget_;
  std::function<void()> dropCaches_;
  std::atomic<std::size_t> bytes_{0};  // read by the registry from any thread
  std::size_t peakBytes_ = 0;
  // What the request being served makes, for a budget error.
  const VideoInfo* shown_ = nullptr;
  const char* what_ = nullptr;
  std::unordered_set<const VideoFrame*> frameSet_;  // frames_, for Owns()
  // Released at the last sweep and not handed out since: only NewFrame takes a buffer or a frame
  // back into use, so these stay free until it does.
  std::vector<BufferSlot*> freeBuffers_;
  std::vector<VideoFrame*> freeFrames_;
  std::size_t requestsSinceSweep_ = 0;
  bool poison_ = false;
  unsigned char poisonValue_ = 0xA5;
  GuardMode guard_ = GuardMode::kOff;
  int startOffset_ = 0;
  std::optional<GuardDamage> pendingDamage_;  // found on a buffer as it was handed out again
};

}  // namespace velmor::host

// The only code allowed to build and rewire frames and buffers.
class HostFrameAccess {
 public:
  static VideoFrameBuffer* NewBuffer() { return new VideoFrameBuffer(); }
  static VideoFrame* NewFrameObject() { return new VideoFrame(); }
  static void SetBuffer(VideoFrameBuffer& buffer, unsigned char* data, int size) {
    buffer.data = data;
    buffer.data_size = size;
  }
  static void HoldBuffer(VideoFrameBuffer& buffer) { ++buffer.refcount; }
  static void Bind(VideoFrame& frame, VideoFrameBuffer* buffer, int offset, int pitch, int rowSize,
                   int height) {
    frame.vfb = buffer;
    frame.offset = offset;
    frame.pitch = pitch;
    frame.row_size = rowSize;
    frame.height = height;
  }
};
