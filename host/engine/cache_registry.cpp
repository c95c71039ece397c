// SPDX-License-Identifier: MIT
#include "host/engine/cache_registry.h"

#include <algorithm>

namespace velmor::host {
namespace {

// Keeps two lists of raw pointers, caches and pools, each entry stamped with the thread that
// registered it. Reclaim compares that stamp with the calling thread to choose between emptying an
// object at once and leaving it a flag to pick up later. The totals are summed afresh from the
// objects under the same mutex. The lists own nothing, so an object has to be removed before it is
// destroyed.
template <typename Entry>
void Erase(std::vector<Entry>& entries, const Reclaimable* object) {
  std::erase_if(entries, [&](const auto& entry) { return entry.object == object; });
}

}  // namespace

// The calling thread is recorded as the owner, so unless anyThread is set, register from the
// thread that will use the cache.
void CacheRegistry::AddCache(RegisteredCache* cache, bool anyThread) {
  const std::lock_guard<std::mutex> lock(mutex_);
  caches_.push_back({cache, std::this_thread::get_id(), anyThread});
}

void CacheRegistry::RemoveCache(RegisteredCache* cache) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Erase(caches_, cache);
}

void CacheRegistry::AddPool(Reclaimable* pool, bool anyThread) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pools_.push_back({pool, std::this_thread::get_id(), anyThread});
}

void CacheRegistry::RemovePool(Reclaimable* pool) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Erase(pools_, pool);
}

void CacheRegistry::Reclaim() {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  // Caches first: the frames they let go of leave buffers the pools can then free.
  for (const auto* entries : {&caches_, &pools_}) {
    for (const Entry& entry : *entries) {
      if (!entry.anyThread && entry.owner == self) {
        // Runs with mutex_ held, so GiveBack must not call into this registry: the mutex is not
        // recursive.
        entry.object->GiveBack();
      } else {
        entry.object->giveBackAsked_.store(true, std::memory_order_release);
      }
    }
  }
}

CacheCounts CacheRegistry::CacheTotals(int* caches) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  CacheCounts total;
  for (const Entry& entry : caches_) {
    // The downcast holds because only AddCache fills caches_, and it takes a RegisteredCache.
    const CacheCounts counts = static_cast<const RegisteredCache*>(entry.object)->Counts();
    total.capacity += counts.capacity;
    total.frames += counts.frames;
    total.bytes += counts.bytes;
    total.hits += counts.hits;
    total.misses += counts.misses;
  }
  if (caches) *caches = static_cast<int>(caches_.size());
  return total;
}

std::size_t CacheRegistry::FramesToCome(long long* frames, CacheCounts* largest) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  long long count = 0;
  CacheCounts most;
  for (const Entry& entry : caches_) {
    const CacheCounts counts = static_cast<const RegisteredCache*>(entry.object)->Counts();
    if (counts.frameBytes == 0) continue;
    const auto full = static_cast<std::size_t>(counts.capacity + 1) * counts.frameBytes;
    // With capacity 4, frameBytes 100 and 300 bytes held, full is 500 and 200 are added; a cache
    // at or above full adds 0, where the unsigned difference could wrap.
    bytes += full > counts.bytes ? full - counts.bytes : 0;
    count += counts.capacity + 1;
    if (counts.frameBytes > most.frameBytes) most = counts;
  }
  if (frames) *frames = count;
  if (largest) *largest = most;
  return bytes;
}

std::size_t CacheRegistry::PoolBytes(int* pools) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  for (const Entry& entry : pools_) bytes += entry.object->HeldBytes();
  if (pools) *pools = static_cast<int>(pools_.size());
  return bytes;
}

}  // namespace velmor::host
