// SPDX-License-Identifier: MIT
// One memory budget for a whole run: every frame buffer of every environment that shares the
// budget (each worker's pool, the shared sources', the writer's) is charged to it, and a buffer
// that would take the run past it is not made. The budget's registry (host/engine/
// cache_registry.h) has the caches and pools of every owner give back what they can spare first;
// what still does not fit is an error naming the budget and what holds it, never an allocation
// failure deep in the run or the kernel's OOM killer.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "host/engine/cache_registry.h"

namespace velmor::host {

inline constexpr std::size_t kMegabyte = std::size_t{1} << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limitBytes) : limit_(limitBytes) {}
  // A share of parent that an owner reserved for itself (a shared source's frames): it charges
  // its own limit first, and what goes past it to parent, whose errors name the run's budget.
  MemoryBudget(std::size_t limitBytes, std::shared_ptr<MemoryBudget> parent)
      : limit_(limitBytes), parent_(std::move(parent)) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t Limit() const { return limit_.load(); }
  // A share's parent; none for a run's budget.
  const std::shared_ptr<MemoryBudget>& Parent() const { return parent_; }
  // A share's limit, changed as its owner reserves more or less of the parent.
  void SetLimit(std::size_t limitBytes) { limit_.store(limitBytes); }
  std::size_t Used() const { return used_.load(); }
  std::size_t Peak() const { return peak_.load(); }
  std::size_t Free() const {
    const std::size_t used = Used();
    const std::size_t limit = Limit();
    return used < limit ? limit - used : 0;
  }

  // Takes bytes from the budget (past a share's limit, from its parent); false, taking nothing,
  // when they do not fit.
  bool TryCharge(std::size_t bytes);
  void Release(std::size_t bytes);

  // "the memory budget of 512 MB": how errors name it.
  std::string Name() const;

  // The sources the run's script opens (host/engine/source_share.h), so that each takes its
  // share: SourceShare() is half the budget, shared out among them, the most a source's decoder
  // threads take beyond the one every decoder has (and half that for the frames it reads ahead).
  void ShareAmongSources(int sources) { sources_.store(sources > 0 ? sources : 0); }
  std::size_t SourceShare() const {
    const int sources = sources_.load();
    return sources > 0 ? Limit() / 2 / static_cast<std::size_t>(sources) : Limit();
  }

  // What the sources whose files were probed before any opened (host/engine/source_plan.h)
  // need at the least, in all. SourceCap(least) is then the most a part of one of them that
  // needs least takes (its decoder's threads, its read-ahead): least and its part, in proportion,
  // of what the budget has spare beyond all of them. The caps of all the parts add up to the
  // budget at most, so the early sources never take what a later one needs, whatever the order
  // they open in. Without such sources, SourceShare().
  void PlanSources(std::size_t leastBytes) { planned_.store(leastBytes); }
  std::size_t SourceCap(std::size_t least) const {
    const std::size_t planned = planned_.load();
    const std::size_t limit = Limit();
    if (planned == 0) return SourceShare();
    if (planned >= limit) return least;
    const double spare = static_cast<double>(limit - planned);
    return least + static_cast<std::size_t>(
                       spare * (static_cast<double>(least) / static_cast<double>(planned)));
  }

  // What the run's video writer takes at the least for pictures of a size (its encoder at its
  // fewest threads and look-ahead), so that decoders, which open before it, leave it that room
  // out of their share. Set once, before the script's sources open.
  void ReserveForWriter(std::function<std::size_t(int width, int height)> least) {
    writerLeast_ = std::move(least);
  }
  std::size_t WriterReserve(int width, int height) const {
    if (parent_) return parent_->WriterReserve(width, height);
    return writerLeast_ ? writerLeast_(width, height) : 0;
  }

  // The caches and pools charged to this budget, and what reclaims from them.
  CacheRegistry& Caches() { return caches_; }
  const CacheRegistry& Caches() const { return caches_; }

  // Bytes held under a name ("the decoder of 'a.mp4'"), for Holders(); BudgetHold keeps them.
  void AddNamed(const std::string& name, std::size_t bytes);
  void RemoveNamed(const std::string& name, std::size_t bytes);

  // What holds the budget now, largest first: "frames of 2 environments 96 MB (of them 6 frames
  // the caches keep, 48 MB), the decoder of 'a.mp4' 271 MB".
  std::string Holders() const;

  // Before a render: throws BudgetExceeded, naming the frames and what holds the budget, when
  // what is charged now and the frames the registered caches and their filters will hold
  // (FramesToCome) do not fit. A run that fails for its budget fails here, before its first frame.
  void CheckWorkingSet() const;

  // The message for `what` that does not fit (plural: what names several things): what, the
  // budget, what holds it, and how to raise it.
  std::string NoRoomFor(const std::string& what, bool plural = false) const;

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
  const std::shared_ptr<MemoryBudget> parent_;  // a share's
  std::atomic<std::size_t> overflow_{0};        // bytes a share charged to its parent
  std::atomic<int> sources_{0};
  std::atomic<std::size_t> planned_{0};
  std::function<std::size_t(int, int)> writerLeast_;  // set before the sources open
  CacheRegistry caches_;
  mutable std::mutex namedMutex_;  // guards named_
  std::map<std::string, std::size_t> named_;
};

// Bytes held against a budget for as long as this lives, and given back when it goes.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { Reset(); }

  // Takes bytes from budget in place of what it held; false, holding nothing, when they do not
  // fit. name: what the budget's holders call them.
  bool TryTake(std::shared_ptr<MemoryBudget> budget, std::size_t bytes, std::string name = {}) {
    Reset();
    if (!budget->TryCharge(bytes)) return false;
    budget_ = std::move(budget);
    bytes_ = bytes;
    name_ = std::move(name);
    if (!name_.empty()) budget_->AddNamed(name_, bytes_);
    return true;
  }
  // Holds bytes in all, taking only what is more than it holds now; false, unchanged, when that
  // does not fit or it holds nothing.
  bool TryGrowTo(std::size_t bytes) {
    if (!budget_) return false;
    if (bytes <= bytes_) return true;
    if (!budget_->TryCharge(bytes - bytes_)) return false;
    if (!name_.empty()) budget_->AddNamed(name_, bytes - bytes_);
    bytes_ = bytes;
    return true;
  }
  void Reset() {
    if (budget_) {
      if (!name_.empty()) budget_->RemoveNamed(name_, bytes_);
      budget_->Release(bytes_);
    }
    budget_.reset();
  }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::size_t bytes_ = 0;
  std::string name_;
};

// What a buffer that does not fit in the budget raises.
class BudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The machine's physical memory in bytes, or 0 when it cannot be told.
std::size_t PhysicalMemory();

// The budget of a run that sets none: a quarter of the physical memory, at least 256 MB, and at
// most 2 GB (768 MB in a 32-bit process, whose address space also holds the code, the decoders'
// and encoders' own memory and every thread's stack).
std::size_t DefaultMemoryBudget();

// Reads a budget in megabytes ("512"): a whole number from 16 to 1048576 (1 TB). False when the
// text is not one.
bool ParseMemoryMegabytes(const std::string& text, std::size_t& bytes);

// VELMOR_MEMORY, when set: the budget in megabytes. Throws std::invalid_argument for a value it
// cannot read.
std::size_t MemoryBudgetFromProcessEnvironment();

}  // namespace velmor::host
