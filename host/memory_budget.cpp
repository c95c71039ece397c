// SPDX-License-Identifier: MIT
#include "host/memory_budget.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "host/sources/video_format.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmor::host {

// Budget accounting takes and gives back bytes with atomic loops instead of a lock, while a mutex
// guards the table of named holders. A charge that does not fit is passed whole to the parent, if
// there is one, and counted in overflow_ rather than used_, so Release can split the return
// between the two. The error texts are built from the pool and cache totals plus the named
// entries, and a child leaves them to its parent. The free functions at the end choose the limit
// from VELMOR_MEMORY or from physical memory.
bool MemoryBudget::TryCharge(std::size_t bytes) {
  const std::size_t limit = Limit();
  std::size_t used = used_.load();
  do {
    // Testing bytes against limit first keeps limit - bytes from wrapping below zero. A failed
    // exchange reloads used, so the room is checked again on every retry.
    if (bytes > limit || used > limit - bytes) {
      if (!parent_ || !parent_->TryCharge(bytes)) return false;
      overflow_ += bytes;
      return true;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes));
  const std::size_t now = used + bytes;
  std::size_t peak = peak_.load();
  // Stops as soon as another thread has recorded a peak at least this high. Bytes charged to the
  // parent return earlier and never count here.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

// Must be given bytes that were charged before, since used_ is unsigned and would wrap. With 20
// bytes in overflow_, releasing 30 returns 20 to the parent and takes 10 off used_.
void MemoryBudget::Release(std::size_t bytes) {
  // What went to the parent goes back to it first.
  std::size_t over = overflow_.load();
  std::size_t fromParent = 0;
  do {
    fromParent = std::min(over, bytes);
  } while (fromParent > 0 && !overflow_.compare_exchange_weak(over, over - fromParent));
  if (fromParent > 0) parent_->Release(fromParent);
  used_.fetch_sub(bytes - fromParent);
}

std::string MemoryBudget::Name() const {
  if (parent_) return parent_->Name();
  return "the memory budget of " + std::to_string(Limit() / kMegabyte) + " MB";
}

void MemoryBudget::AddNamed(const std::string& name, std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(namedMutex_);
  named_[name] += bytes;
}

void MemoryBudget::RemoveNamed(const std::string& name, std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(namedMutex_);
  auto it = named_.find(name);
  if (it == named_.end()) return;
  // Clamped so that removing more than was added ends at zero, which drops the name from the
  // listing.
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) named_.erase(it);
}

namespace {

// Rounds up, so a single byte shows as 1 MB and a small holder never reads as 0 MB.
std::string Megabytes(std::size_t bytes) {
  return std::to_string((bytes + kMegabyte - 1) / kMegabyte) + " MB";
}

}  // namespace

std::string MemoryBudget::Holders() const {
  std::vector<std::pair<std::size_t, std::string>> held;
  int pools = 0;
  const std::size_t poolBytes = caches_.PoolBytes(&pools);
  if (poolBytes > 0) {
    int caches = 0;
    const CacheCounts cached = caches_.CacheTotals(&caches);
    std::string text = "frames of " + std::to_string(pools) +
                       (pools == 1 ? " environment " : " environments ") + Megabytes(poolBytes);
    if (cached.frames > 0) {
      text += " (of them " + std::to_string(cached.frames) +
              (cached.frames == 1 ? " frame" : " frames") + " that " + std::to_string(caches) +
              (caches == 1 ? " cache keeps, " : " caches keep, ") + Megabytes(cached.bytes) + ")";
    }
    held.emplace_back(poolBytes, std::move(text));
  }
  {
    const std::lock_guard<std::mutex> lock(namedMutex_);
    for (const auto& [name, bytes] : named_)
      held.emplace_back(bytes, name + " " + Megabytes(bytes));
  }
  // Stable, so holders of equal size keep the order they were added in, the pools' frames first.
  std::stable_sort(held.begin(), held.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // A script of many sources: the largest holders by name, the rest together.
  constexpr std::size_t kNamedMost = 4;
  std::string text;
  std::size_t others = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    // Exactly five holders are all named, since "1 more" would save nothing; six give four names
    // and "2 more".
    if (i < kNamedMost || held.size() == kNamedMost + 1) {
      text += (text.empty() ? "" : ", ") + held[i].second;
    } else {
      others += held[i].first;
    }
  }
  if (held.size() > kNamedMost + 1) {
    text += ", " + std::to_string(held.size() - kNamedMost) + " more " + Megabytes(others);
  }
  return text.empty() ? "nothing" : text;
}

std::string MemoryBudget::NoRoomFor(const std::string& what, bool plural) const {
  if (parent_) return parent_->NoRoomFor(what, plural);
  return what + (plural ? " do not fit in " : " does not fit in ") + Name() + ", which holds " +
         Holders() + " (--memory MB or VELMOR_MEMORY raises it)";
}

void MemoryBudget::CheckWorkingSet() const {
  long long frames = 0;
  CacheCounts largest;
  const std::size_t toCome = caches_.FramesToCome(&frames, &largest);
  const std::size_t used = Used();
  // The first test guards the subtraction in the second, as in TryCharge.
  if (toCome <= Limit() && used <= Limit() - toCome) return;
  throw BudgetExceeded(
      NoRoomFor("the script's graph, which holds " + std::to_string(frames) +
                (frames == 1 ? " frame (" : " frames (") + Megabytes(toCome) +
                " more) when its caches are full, the largest a " +
                DescribeFrame(largest.width, largest.height,
                              static_cast<unsigned char>(largest.pixelType), largest.frameBytes) +
                ","));
}

// Returns 0 when the system does not tell, and caps the result where size_t is narrower than the
// memory size.
std::size_t PhysicalMemory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return static_cast<std::size_t>(
      std::min<unsigned long long>(status.ullTotalPhys, static_cast<std::size_t>(-1)));
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  const unsigned long long bytes =
      static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
  return static_cast<std::size_t>(
      std::min<unsigned long long>(bytes, static_cast<std::size_t>(-1)));
#endif
}

std::size_t DefaultMemoryBudget() {
  const std::size_t least = 256 * kMegabyte;
  const std::size_t most = sizeof(void*) < 8 ? 768 * kMegabyte : 2048 * kMegabyte;
  const std::size_t physical = PhysicalMemory();
  if (physical == 0) return least;
  // A quarter of the memory within the bounds: 4096 MB gives 1024 MB, and 16384 MB gives 2048 MB
  // in a 64-bit process.
  return std::clamp(physical / 4, least, most);
}

bool ParseMemoryMegabytes(const std::string& text, std::size_t& bytes) {
  constexpr unsigned long long kLeast = 16, kMost = 1ull << 20;
  // Seven digits are enough for the largest value, 1048576, and keep the sum below from
  // overflowing. Leading zeros count towards the seven.
  if (text.empty() || text.size() > 7) return false;
  unsigned long long megabytes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    megabytes = megabytes * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (megabytes < kLeast || megabytes > kMost) return false;
  const unsigned long long most = static_cast<std::size_t>(-1) / kMegabyte;
  // Capped before multiplying so the product fits a 32-bit size_t. bytes is written only on
  // success.
  bytes = static_cast<std::size_t>(std::min(megabytes, most)) * kMegabyte;
  return true;
}

std::size_t MemoryBudgetFromProcessEnvironment() {
  const char* text = std::getenv("VELMOR_MEMORY");
  // Unset and empty both mean the default, while a malformed value throws instead of being
  // ignored.
  if (!text || !*text) return DefaultMemoryBudget();
  std::size_t bytes = 0;
  if (!ParseMemoryMegabytes(text, bytes)) {
    throw std::invalid_argument(
        std::string("VELMOR_MEMORY must be a number of megabytes from 16 to 1048576, not '") +
        text + "'");
  }
  return bytes;
}

}  // namespace velmor::host
