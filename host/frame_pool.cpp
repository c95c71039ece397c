#include "host/frame_pool.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace velmor::host {
namespace {

unsigned char* AllocateAligned(std::size_t size) {
#if defined(_WIN32)
  void* p = _aligned_malloc(size, kFrameAlignment);
#else
  void* p = std::aligned_alloc(kFrameAlignment, size);
#endif
  if (!p) throw std::bad_alloc();
  return static_cast<unsigned char*>(p);
}

void FreeAligned(unsigned char* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

}  // namespace

struct FramePool::BufferSlot {
  std::unique_ptr<VideoFrameBuffer> buffer;
  unsigned char* memory = nullptr;
  std::size_t capacity = 0;

  ~BufferSlot() { FreeAligned(memory); }
};

FramePool::FramePool() = default;

FramePool::~FramePool() = default;

FramePool::BufferSlot* FramePool::FindFreeBuffer(std::size_t size) {
  BufferSlot* best = nullptr;
  for (auto& slot : buffers_) {
    if (slot->buffer->GetRefcount() != 0 || slot->capacity < size) continue;
    if (!best || slot->capacity < best->capacity) best = slot.get();
    if (best->capacity == size) break;
  }
  return best;
}

PVideoFrame FramePool::NewFrame(int rowSize, int height) {
  if (rowSize < 0 || height < 0) throw std::bad_alloc();
  const std::size_t pitch =
      (static_cast<std::size_t>(rowSize) + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
  std::size_t size = pitch * static_cast<std::size_t>(height);
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  const std::size_t capacity = size < kFrameAlignment ? kFrameAlignment : size;

  BufferSlot* slot = FindFreeBuffer(capacity);
  if (!slot) {
    auto fresh = std::make_unique<BufferSlot>();
    fresh->memory = AllocateAligned(capacity);
    fresh->capacity = capacity;
    fresh->buffer.reset(HostFrameAccess::NewBuffer());
    slot = fresh.get();
    buffers_.push_back(std::move(fresh));
  }
  HostFrameAccess::SetBuffer(*slot->buffer, slot->memory, static_cast<int>(size));
  if (poison_) std::memset(slot->memory, poisonValue_, slot->capacity);

  VideoFrame* frame = nullptr;
  for (auto& candidate : frames_) {
    if (candidate->GetRefcount() == 0) {
      frame = candidate.get();
      break;
    }
  }
  if (!frame) {
    frames_.emplace_back(HostFrameAccess::NewFrameObject());
    frame = frames_.back().get();
  }
  HostFrameAccess::Bind(*frame, slot->buffer.get(), 0, static_cast<int>(pitch), rowSize, height);
  HostFrameAccess::HoldBuffer(*slot->buffer);
  return PVideoFrame(frame);
}

int FramePool::LiveFrames() const {
  int live = 0;
  for (const auto& frame : frames_) live += frame->GetRefcount() > 0 ? 1 : 0;
  return live;
}

int FramePool::LiveBuffers() const {
  int live = 0;
  for (const auto& slot : buffers_) live += slot->buffer->GetRefcount() > 0 ? 1 : 0;
  return live;
}

}  // namespace velmor::host
