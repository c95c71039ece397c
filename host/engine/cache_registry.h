// SPDX-License-Identifier: MIT
// The one place a run's memory is reclaimed from. Every frame cache (the cache after each clip of
// a script, a source's own frames) and every frame pool of a run registers here, through the
// run's memory budget. When a buffer does not fit, the registry lets go of the frames the caches
// keep, over every owner sharing the budget, and the pools free what nobody holds any more, before
// anything fails. It also tells what holds the budget, for the error that names it.
//
// A frame's handle is counted without atomics, so only the thread that uses a cache or a pool may
// let go of its frames. Each registered object names its thread: those of the reclaiming thread
// give back at once, the others when they next serve a request (a worker's graph, a shared
// source's environments used by its reader and converters).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::host {

// What a registered cache or pool reports and how it gives memory back.
class Reclaimable {
 public:
  virtual ~Reclaimable() = default;
  // Lets go of every frame it keeps for reuse (called on its own thread only).
  virtual void GiveBack() = 0;
  virtual std::size_t HeldBytes() const = 0;

  // Whether a reclaim asked this object, from another thread, to give back at its next request;
  // clears the request.
  bool TakeGiveBackRequest() {
    // A load first: a request is rare, and the exchange would write the flag at every request.
    return giveBackAsked_.load(std::memory_order_relaxed) &&
           giveBackAsked_.exchange(false, std::memory_order_acq_rel);
  }

 private:
  friend class CacheRegistry;
  std::atomic<bool> giveBackAsked_{false};
};

// The counts of one cache.
struct CacheCounts {
  int capacity = 0;  // frames it keeps at most
  int frames = 0;    // frames it keeps now
  std::size_t bytes = 0;
  // What one of its frames takes from the budget, when the cache knows its clip; 0 otherwise.
  std::size_t frameBytes = 0;
  int width = 0, height = 0, pixelType = 0;  // the frames', when frameBytes is known
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class RegisteredCache : public Reclaimable {
 public:
  virtual CacheCounts Counts() const = 0;
};

class CacheRegistry {
 public:
  // anyThread: the object's frames are used by several threads in turn, so it only ever gives
  // back at its own next request.
  void AddCache(RegisteredCache* cache, bool anyThread = false);
  void RemoveCache(RegisteredCache* cache);
  void AddPool(Reclaimable* pool, bool anyThread = false);
  void RemovePool(Reclaimable* pool);

  // Every cache of this thread lets go of its frames, then every pool of this thread frees its
  // unused buffers; the others are asked to do the same at their next request.
  void Reclaim();

  // The caches together, and the pools' bytes.
  CacheCounts CacheTotals(int* caches = nullptr) const;

  // The graphs' frames once every cache is full: for each cache that knows its frames, its
  // capacity and the one frame its filter works on, less the bytes it keeps now (which the pools
  // hold already). frames: set to their count; largest: to the counts of the cache with the
  // largest frames.
  std::size_t FramesToCome(long long* frames = nullptr, CacheCounts* largest = nullptr) const;
  std::size_t PoolBytes(int* pools = nullptr) const;

 private:
  struct Entry {
    Reclaimable* object;
    std::thread::id owner;
    bool anyThread;
  };
  // Guards both lists. Taken alone: a cache or pool never calls into the registry while it holds
  // a lock of its own.
  mutable std::mutex mutex_;
  std::vector<Entry> caches_;
  std::vector<Entry> pools_;
};

}  // namespace velmor::host
