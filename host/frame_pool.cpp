// SPDX-License-Identifier: MIT
#include "host/frame_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "host/sources/video_format.h"

#if defined(_WIN32)
#include <malloc.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmor::host {
namespace {

// The canary: a pattern no filter writes by accident (neither 0, 255, the marks nor the poison
// values), laid by position so that a shifted copy of it does not pass either.
constexpr unsigned char kCanary[8] = {0xC7, 0x3B, 0x96, 0x1E, 0xE4, 0x69, 0xD2, 0x0B};

// i counts from the slot's data, not from the range being filled, so laying and checking agree for
// any range: byte 10 takes entry 2 of the pattern.
inline unsigned char CanaryAt(std::size_t i) {
  return kCanary[i & 7];
}

std::string Bytes(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Rounding 100 up to a multiple of 64 gives 128, and 128 stays 128. Zero stays zero, which is why
// callers that allocate raise the size to 1 first.
std::size_t RoundUp(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

unsigned char* AllocateAligned(std::size_t size) {
#if defined(_WIN32)
  void* p = _aligned_malloc(size, kFrameAlignment);
#else
  // aligned_alloc wants a size that is a multiple of the alignment; AllocateSlot passes a capacity
  // already rounded up that way.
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

// Guards Pools(). Both are function-local statics, built at first use, so a pool made during
// static initialization finds them ready.
std::mutex& PoolsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<const FramePool*>& Pools() {
  static std::vector<const FramePool*> pools;
  return pools;
}

#if !defined(_WIN32)
std::size_t PageSize() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
#endif

}  // namespace

// On an unknown word mode is left as it was.
bool ParseGuardMode(const std::string& text, GuardMode& mode) {
  if (text == "off" || text == "0" || text == "none")
    mode = GuardMode::kOff;
  else if (text == "canary")
    mode = GuardMode::kCanary;
  else if (text == "flush")
    mode = GuardMode::kFlush;
  else
    return false;
  return true;
}

const char* GuardModeName(GuardMode mode) {
  switch (mode) {
    case GuardMode::kOff:
      return "off";
    case GuardMode::kCanary:
      return "canary";
    case GuardMode::kFlush:
      return "flush";
  }
  return "off";
}

bool FlushGuardSupported() {
#if defined(_WIN32)
  return false;
#else
  return true;
#endif
}

// One allocation and the buffer object that frames refer to. A slot is free when its buffer's
// reference count is 0, but it keeps the geometry and canary of its last frame, so a late write
// can still be found after the frame is gone.
struct FramePool::BufferSlot {
  std::unique_ptr<VideoFrameBuffer> buffer;
  GuardMode kind = GuardMode::kOff;
  unsigned char* memory = nullptr;  // what was allocated: aligned memory or a whole mapping
  std::size_t mapped = 0;           // size of the mapping (flush mode)
  unsigned char* data = nullptr;    // the first byte a frame may use
  std::size_t capacity = 0;         // bytes from data on
  std::size_t charged = 0;          // bytes it takes from the budget: all it allocated

  // The geometry of the frame it holds now, or held last.
  std::size_t offset = 0;
  std::size_t pitch = 0;
  int rowSize = 0;
  int height = 0;
  bool armed = false;  // the canary is laid

  ~BufferSlot() {
#if !defined(_WIN32)
    // A flush slot is a whole mapping, its two closed pages included, and has to go back through
    // munmap; the other kinds come from AllocateAligned.
    if (kind == GuardMode::kFlush) {
      munmap(memory, mapped);
      return;
    }
#endif
    FreeAligned(memory);
  }

  // Calls visit(begin, end) for every range of bytes outside the rows, in order.
  template <typename Visit>
  bool ForEachGuardRange(Visit visit) const {
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t row = static_cast<std::size_t>(rowSize);
    // visit returns false to stop the walk. With rowSize 100 and pitch 192, the gap after row 0
    // runs from offset + 100 to offset + 192. Flush frames have pitch equal to rowSize, so only
    // the bytes before the first row remain to be guarded.
    if (!visit(std::size_t{0}, offset)) return false;
    if (pitch > row) {
      for (std::size_t y = 0; y < rows; ++y) {
        const std::size_t begin = offset + y * pitch + row;
        if (!visit(begin, begin + pitch - row)) return false;
      }
    }
    return visit(offset + rows * pitch, capacity);
  }

  void LayCanary() {
    ForEachGuardRange([this](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) data[i] = CanaryAt(i);
      return true;
    });
    armed = true;
  }

  // The first byte outside the rows that lost its canary, or capacity.
  std::size_t FirstDamage() const {
    // A damaged index lies below capacity, so capacity itself can stand for no damage.
    std::size_t found = capacity;
    ForEachGuardRange([this, &found](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (data[i] != CanaryAt(i)) {
          found = i;
          return false;
        }
      }
      return true;
    });
    return found;
  }

  std::string Describe(std::size_t i) const {
    if (i < offset) return Bytes(offset - i) + " before the first row";
    // With a pitch of 0, frameEnd equals offset and the branch that divides by pitch is not
    // entered.
    const std::size_t frameEnd = offset + pitch * static_cast<std::size_t>(height);
    if (i < frameEnd) {
      const std::size_t y = (i - offset) / pitch;
      const std::size_t x = (i - offset) % pitch;
      return "in the padding of row " + std::to_string(y) + ", " +
             Bytes(x - static_cast<std::size_t>(rowSize) + 1) + " past its end";
    }
    // Measured from the last row's pixels, not from its padding: for offset 0, two rows of 100
    // bytes and pitch 192, frameEnd is 384 and lastEnd 292, so damage at byte 384 is 93 bytes past
    // the end.
    const std::size_t lastEnd =
        height > 0 ? frameEnd - pitch + static_cast<std::size_t>(rowSize) : offset;
    return "below the frame, " + Bytes(i - lastEnd + 1) + " past the end of the last row";
  }
};

LiveFrameCounts LiveFramesInProcess() {
  // Keeps pools from joining or leaving the list while it is walked.
  std::lock_guard<std::mutex> lock(PoolsMutex());
  LiveFrameCounts counts;
  for (const FramePool* pool : Pools()) {
    ++counts.pools;
    counts.frames += pool->LiveFrames();
    counts.buffers += pool->LiveBuffers();
  }
  return counts;
}

FramePool::FramePool() {
  std::lock_guard<std::mutex> lock(PoolsMutex());
  Pools().push_back(this);
}

FramePool::~FramePool() {
  {
    std::lock_guard<std::mutex> lock(PoolsMutex());
    std::erase(Pools(), this);
  }
  if (budget_) {
    budget_->Caches().RemovePool(this);
    // bytes_ is the sum of the charges still held, so one release settles them all; the slots
    // themselves go afterwards, with the members.
    budget_->Release(bytes_);
  }
}

void FramePool::SetBudget(std::shared_ptr<MemoryBudget> budget, std::function<void()> dropCaches,
                          bool anyThread) {
  // The pool leaves the old budget's registry while budget_ still points to it. A null budget
  // means no limit.
  if (budget_) budget_->Caches().RemovePool(this);
  budget_ = std::move(budget);
  dropCaches_ = std::move(dropCaches);
  if (budget_) budget_->Caches().AddPool(this, anyThread);
}

std::string FramePool::Describe(std::size_t bytes, std::size_t rowSize, std::size_t height) const {
  const std::string size = " (" + std::to_string(bytes) + " bytes)";
  if (shown_) {
    char buffer[8];
    return "a " + std::to_string(shown_->width) + "x" + std::to_string(shown_->height) + " " +
           PixelTypeName(static_cast<unsigned char>(shown_->pixel_type), buffer) + " frame" + size;
  }
  if (what_) return what_ + size;
  return "a picture of " + std::to_string(rowSize) + " bytes by " + std::to_string(height) +
         " rows" + size;
}

// Tries up to three times, freeing more before each new attempt. A refusal throws before bytes_
// has grown, so the caller has nothing to give back. Without a budget the bytes are still counted,
// for the peak.
void FramePool::Charge(std::size_t bytes, std::size_t rowSize, std::size_t height) {
  if (budget_ && !budget_->TryCharge(bytes)) {
    // Room first from buffers nobody holds, then from frames only caches still hold: this
    // environment's, and every other owner's that shares the budget.
    FreeReleasedBuffers();
    if (!budget_->TryCharge(bytes)) {
      // Caches let go first: only then do the counts of their frames' buffers fall to 0, which the
      // second FreeReleasedBuffers needs to free them.
      if (dropCaches_) dropCaches_();
      budget_->Caches().Reclaim();
      FreeReleasedBuffers();
      if (!budget_->TryCharge(bytes))
        throw BudgetExceeded(budget_->NoRoomFor(Describe(bytes, rowSize, height)));
    }
  }
  bytes_ += bytes;
  peakBytes_ = std::max(peakBytes_, bytes_.load());
}

void FramePool::FreeReleasedBuffers() {
  std::size_t freed = 0;
  std::erase_if(buffers_, [&](const std::unique_ptr<BufferSlot>& slot) {
    if (slot->buffer->GetRefcount() != 0) return false;
    if (slot->armed && !pendingDamage_) {
      // Damage done through a stale pointer would leave with the buffer: keep it to report.
      const std::size_t at = slot->FirstDamage();
      if (at != slot->capacity) {
        // The buffer is recorded as null because it is destroyed with this slot. Only the first
        // damage is kept until FindDamagedGuard collects it.
        pendingDamage_ =
            GuardDamage{nullptr, false, slot->rowSize, slot->height, slot->Describe(at)};
      }
    }
    freed += slot->charged;
    return true;
  });
  // The free list holds plain pointers to slots just destroyed. Nothing reusable is lost, as every
  // slot left was in use when it was tested.
  freeBuffers_.clear();
  requestsSinceSweep_ = 0;
  bytes_ -= freed;
  if (budget_) budget_->Release(freed);
}

void FramePool::SetGuard(GuardMode mode, int startOffset) {
  // Both checks come before any change, so a refused setting leaves the old one in force. Slots of
  // another kind stay in buffers_ but are no longer handed out.
  if (startOffset < 0 || startOffset >= kFrameAlignment || startOffset % 8 != 0) {
    throw std::invalid_argument("the frame start offset must be 0 to 56 and a multiple of 8, not " +
                                std::to_string(startOffset));
  }
  if (mode == GuardMode::kFlush && !FlushGuardSupported()) {
    throw std::runtime_error("the flush guard mode is not supported on this platform");
  }
  guard_ = mode;
  startOffset_ = startOffset;
}

bool FramePool::SweepDue() const {
  constexpr std::size_t kSmallPool = 64;
  const std::size_t size = std::max(buffers_.size(), frames_.size());
  // A pool of up to 64 entries may be swept at any request. A larger one waits for a quarter of
  // its size in requests, 100 for 400 entries, so the walk costs about four entries a request.
  return size <= kSmallPool || requestsSinceSweep_ * 4 >= size;
}

// Rebuilds both free lists from the reference counts, since a frame let go of tells the pool
// nothing. An entry stays free until the pool hands it out, so the lists hold good between sweeps.
void FramePool::Sweep(const VideoFrame* taken) {
  freeBuffers_.clear();
  freeFrames_.clear();
  for (auto& slot : buffers_) {
    if (slot->kind == guard_ && slot->buffer->GetRefcount() == 0)
      freeBuffers_.push_back(slot.get());
  }
  for (auto& frame : frames_) {
    // The taken frame still has a count of 0, as nothing holds it until NewFrame returns; without
    // this test it would be listed and handed out twice.
    if (frame->GetRefcount() == 0 && frame.get() != taken) freeFrames_.push_back(frame.get());
  }
  requestsSinceSweep_ = 0;
}

FramePool::BufferSlot* FramePool::FindFreeBuffer(std::size_t size) {
  auto best = freeBuffers_.end();
  for (auto it = freeBuffers_.begin(); it != freeBuffers_.end(); ++it) {
    BufferSlot* slot = *it;
    // The kind is tested again because SetGuard may have changed the mode since the list was
    // built.
    if (slot->kind != guard_ || slot->capacity < size) continue;
    if (best == freeBuffers_.end() || slot->capacity < (*best)->capacity) best = it;
    if ((*best)->capacity == size) break;
  }
  if (best == freeBuffers_.end()) return nullptr;
  // The last entry then fills the gap, which spares shifting the rest; the list's order does not
  // matter.
  BufferSlot* slot = *best;
  *best = freeBuffers_.back();
  freeBuffers_.pop_back();
  return slot;
}

VideoFrame* FramePool::FindFreeFrame() {
  if (freeFrames_.empty()) return nullptr;
  VideoFrame* frame = freeFrames_.back();
  freeFrames_.pop_back();
  return frame;
}

FramePool::BufferSlot* FramePool::AllocateSlot(std::size_t size, std::size_t rowSize,
                                               std::size_t height) {
  // The budget is charged before memory is asked for, and a failed allocation gives the charge
  // back before it throws.
  auto fresh = std::make_unique<BufferSlot>();
  if (guard_ == GuardMode::kFlush) {
#if defined(_WIN32)
    throw std::runtime_error("the flush guard mode is not supported on this platform");
#else
    // [no access page][data pages][no access page]: the frame ends where the last page begins.
    const std::size_t page = PageSize();
    // With pages of 4096 bytes, a frame of 5000 takes 8192 data bytes and 16384 mapped ones. The
    // closed pages are charged as well.
    const std::size_t dataBytes = RoundUp(std::max<std::size_t>(size, 1), page);
    const std::size_t mapped = dataBytes + 2 * page;
    Charge(mapped, rowSize, height);
    fresh->charged = mapped;
    void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      Uncharge(mapped);
      throw std::bad_alloc();
    }
    auto* bytes = static_cast<unsigned char*>(base);
    if (mprotect(bytes, page, PROT_NONE) != 0 ||
        mprotect(bytes + page + dataBytes, page, PROT_NONE) != 0) {
      munmap(base, mapped);
      Uncharge(mapped);
      throw std::bad_alloc();
    }
    // Filled in only once the mapping is complete: after a throw above, the slot still has null
    // memory and its destructor unmaps nothing a second time.
    fresh->kind = GuardMode::kFlush;
    fresh->memory = bytes;
    fresh->mapped = mapped;
    fresh->data = bytes + page;
    fresh->capacity = dataBytes;
#endif
  } else {
    const std::size_t capacity = RoundUp(std::max<std::size_t>(size, 1), kFrameAlignment);
    Charge(capacity, rowSize, height);
    fresh->charged = capacity;
    fresh->kind = guard_;
    try {
      fresh->memory = AllocateAligned(capacity);
    } catch (const std::bad_alloc&) {
      Uncharge(capacity);
      throw;
    }
    fresh->data = fresh->memory;
    fresh->capacity = capacity;
  }
  fresh->buffer.reset(HostFrameAccess::NewBuffer());
  // The slot lives behind a unique_ptr, so this pointer stays valid when buffers_ grows.
  BufferSlot* slot = fresh.get();
  buffers_.push_back(std::move(fresh));
  return slot;
}

// Repeats the sizes NewFrame and AllocateSlot arrive at, so they have to change together.
// Unguarded with start offset 0, ten rows of 100 bytes have a pitch of 128 and take 1280 bytes.
std::size_t FramePool::BufferBytes(int rowSize, int height) const {
  const std::size_t rows = static_cast<std::size_t>(std::max(height, 0));
  const std::size_t rowBytes = static_cast<std::size_t>(std::max(rowSize, 0));
  const std::size_t pitch = RoundUp(rowBytes, kFrameAlignment);
  switch (guard_) {
    case GuardMode::kOff:
      return RoundUp(
          std::max<std::size_t>(static_cast<std::size_t>(startOffset_) + pitch * rows, 1),
          kFrameAlignment);
    case GuardMode::kCanary: {
      const std::size_t guarded = pitch + kFrameAlignment;
      return RoundUp(static_cast<std::size_t>(startOffset_) + guarded * (rows + 2 * kGuardRows),
                     kFrameAlignment);
    }
    case GuardMode::kFlush:
#if defined(_WIN32)
      return 0;
#else
      return RoundUp(std::max<std::size_t>(rowBytes * rows, 1), PageSize()) + 2 * PageSize();
#endif
  }
  return 0;
}

PVideoFrame FramePool::NewFrame(int rowSize, int height, const VideoInfo* shown, const char* what) {
  if (rowSize < 0 || height < 0) throw std::bad_alloc();
  // Asked by a reclaim on another thread: the buffers nobody holds go first.
  if (TakeGiveBackRequest()) FreeReleasedBuffers();
  // Read by Describe, should Charge find no room further down this call.
  shown_ = shown;
  what_ = what;
  const std::size_t rows = static_cast<std::size_t>(height);
  const std::size_t rowBytes = static_cast<std::size_t>(rowSize);
  std::size_t pitch = RoundUp(rowBytes, kFrameAlignment);
  std::size_t offset = static_cast<std::size_t>(startOffset_);
  std::size_t size = 0;
  switch (guard_) {
    case GuardMode::kOff:
      size = offset + pitch * rows;
      break;
    case GuardMode::kCanary:
      // At least one alignment unit of padding on every row, and guard rows on both sides.
      pitch += kFrameAlignment;
      // Uses the widened pitch, still a multiple of the alignment, so the rows keep starting
      // startOffset_ bytes past a boundary.
      offset += kGuardRows * pitch;
      size = offset + pitch * rows + kGuardRows * pitch;
      break;
    case GuardMode::kFlush:
      // Rows are packed without padding, so that the last one can end exactly at the closed page.
      pitch = rowBytes;
      size = rowBytes * rows;
      break;
  }
  // Buffer sizes and offsets are passed on as int. The division catches a product that wrapped
  // around and came out small.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (rows != 0 && pitch * rows / rows != pitch)) {
    throw std::bad_alloc();
  }

  ++requestsSinceSweep_;
  ReturnBorrowed();
  // The frame object first; a sweep for the buffer below passes it over.
  VideoFrame* frame = TakeFrameObject();
  BufferSlot* slot = FindFreeBuffer(size);
  if (!slot && SweepDue()) {
    Sweep(frame);
    slot = FindFreeBuffer(size);
  }
  if (slot && slot->armed && !pendingDamage_) {
    // Damage done through a stale pointer would vanish under the new canary: keep it to report.
    const std::size_t at = slot->FirstDamage();
    if (at != slot->capacity) {
      pendingDamage_ =
          GuardDamage{slot->buffer.get(), false, slot->rowSize, slot->height, slot->Describe(at)};
    }
  }
  if (!slot) slot = AllocateSlot(size, rowBytes, rows);
  // Rounding up, or reusing a bigger slot, can pass the int limit even when size did not.
  if (slot->capacity > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::bad_alloc();
  }
  // Counted back from the slot's end, so a reused, larger slot works too: capacity 8192 and size
  // 5000 start the frame at byte 3192.
  if (guard_ == GuardMode::kFlush) offset = slot->capacity - size;
  // Overwritten only now, because the damage check above needs the previous frame's geometry.
  // LayCanary below works from the new one.
  slot->offset = offset;
  slot->pitch = pitch;
  slot->rowSize = rowSize;
  slot->height = height;
  slot->armed = false;
  HostFrameAccess::SetBuffer(*slot->buffer, slot->data, static_cast<int>(slot->capacity));

  if (guard_ == GuardMode::kOff) {
    // Unguarded, the whole buffer is poisoned, padding included; guarded, only the rows are, since
    // the rest holds the canary.
    if (poison_) std::memset(slot->data, poisonValue_, slot->capacity);
  } else {
    slot->LayCanary();
    if (poison_) {
      for (std::size_t y = 0; y < rows; ++y) {
        std::memset(slot->data + offset + y * pitch, poisonValue_, rowBytes);
      }
    }
  }

  HostFrameAccess::Bind(*frame, slot->buffer.get(), static_cast<int>(offset),
                        static_cast<int>(pitch), rowSize, height);
  // The frame's reference on its buffer: with a count of 0, the next sweep would list the slot as
  // free while the frame uses it.
  HostFrameAccess::HoldBuffer(*slot->buffer);
  return PVideoFrame(frame);
}

VideoFrame* FramePool::TakeFrameObject() {
  VideoFrame* frame = FindFreeFrame();
  if (!frame && SweepDue()) {
    Sweep(nullptr);
    frame = FindFreeFrame();
  }
  if (!frame) {
    frames_.emplace_back(HostFrameAccess::NewFrameObject());
    frame = frames_.back().get();
    // Lets Owns answer without walking frames_.
    frameSet_.insert(frame);
  }
  return frame;
}

void FramePool::ReturnBorrowed() {
  for (Borrowed& loan : borrowed_) {
    // A count of 1 is the pool's own reference, so no frame uses the rows and their owner can be
    // released. This happens at the pool's next request, not when the frame is let go of.
    if (loan.keep && loan.buffer->GetRefcount() == 1) loan.keep.reset();
  }
}

// Wraps rows that live elsewhere without copying them or charging the budget. Callers must pass a
// non-null keep: it holds the memory alive, and a loan without one counts as idle, so its buffer
// would be lent again.
PVideoFrame FramePool::BorrowFrame(const unsigned char* data, int pitch, int rowSize, int height,
                                   std::shared_ptr<const void> keep) {
  if (!data || rowSize < 0 || height < 0 || pitch < rowSize) throw std::bad_alloc();
  const std::size_t size = static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height);
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  ++requestsSinceSweep_;
  ReturnBorrowed();
  VideoFrame* frame = TakeFrameObject();
  Borrowed* loan = nullptr;
  for (Borrowed& idle : borrowed_) {
    if (!idle.keep) {
      loan = &idle;
      break;
    }
  }
  if (!loan) {
    Borrowed fresh{std::unique_ptr<VideoFrameBuffer>(HostFrameAccess::NewBuffer()), nullptr};
    HostFrameAccess::HoldBuffer(*fresh.buffer);  // the pool's own reference
    borrowed_.push_back(std::move(fresh));
    loan = &borrowed_.back();
  }
  loan->keep = std::move(keep);
  // The rows are only ever read through this buffer: its extra reference keeps it unwritable.
  HostFrameAccess::SetBuffer(*loan->buffer, const_cast<unsigned char*>(data),
                             static_cast<int>(size));
  HostFrameAccess::Bind(*frame, loan->buffer.get(), 0, pitch, rowSize, height);
  // The second reference, besides the pool's own; ReturnBorrowed waits for it to go.
  HostFrameAccess::HoldBuffer(*loan->buffer);
  return PVideoFrame(frame);
}

std::optional<GuardDamage> FramePool::FindDamagedGuard() {
  if (pendingDamage_) {
    std::optional<GuardDamage> damage;
    // The swap empties the pending report, so it is given once.
    damage.swap(pendingDamage_);
    return damage;
  }
  for (auto& slot : buffers_) {
    if (!slot->armed) continue;
    const std::size_t at = slot->FirstDamage();
    if (at == slot->capacity) continue;
    GuardDamage damage{slot->buffer.get(), slot->buffer->GetRefcount() > 0, slot->rowSize,
                       slot->height, slot->Describe(at)};
    // Laid afresh after the description is made, so the same damage is not reported again. Each
    // call reports one slot; damage in others waits for later calls.
    slot->LayCanary();
    return damage;
  }
  return std::nullopt;
}

bool FramePool::Owns(const VideoFrame* frame) const {
  // Compares the pointer without following it, so a null or foreign frame simply gives false.
  return frameSet_.contains(frame);
}

int FramePool::LiveFrames() const {
  int live = 0;
  for (const auto& frame : frames_) live += frame->GetRefcount() > 0 ? 1 : 0;
  return live;
}

int FramePool::LiveBuffers() const {
  int live = 0;
  for (const auto& slot : buffers_) live += slot->buffer->GetRefcount() > 0 ? 1 : 0;
  // More than 1, because the pool itself holds one reference to every borrowed buffer.
  for (const Borrowed& loan : borrowed_) live += loan.buffer->GetRefcount() > 1 ? 1 : 0;
  return live;
}

int FramePool::BorrowedBuffers() const {
  int held = 0;
  // Counts memory still held, which includes loans whose frames are gone but which ReturnBorrowed
  // has not yet visited.
  for (const Borrowed& loan : borrowed_) held += loan.keep ? 1 : 0;
  return held;
}

}  // namespace velmor::host
