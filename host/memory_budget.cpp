// SPDX-License-Identifier: MIT
#include "host/memory_budget.h"

#include <algorithm>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmor::host {

// Counts bytes against a fixed limit with atomics instead of a lock, and works out what that limit
// should be: VELMOR_MEMORY when it is set and not empty, else a share of the physical memory.
// Sizes are kept in bytes; megabytes appear only in the variable and in messages.
bool MemoryBudget::TryCharge(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    // Subtracts from the limit because used + bytes could wrap; the first test keeps the
    // subtraction from wrapping. With a limit of 100 and 70 used, 30 fits (70 > 70 is false) and
    // 31 does not (70 > 69). A failed exchange reloads used, so the test is made again on the new
    // value.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  const std::size_t now = used + bytes;
  std::size_t peak = peak_.load();
  // A failed exchange reloads peak, so the loop ends once this or another thread has stored a
  // value at least as high.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

std::string MemoryBudget::Name() const {
  return "the memory budget of " + std::to_string(limit_ / kMegabyte) + " MB";
}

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
  // 4 GB of memory gives 1 GB; 512 MB gives 128 MB, which is raised to 256 MB.
  return std::clamp(physical / 4, least, most);
}

bool ParseMemoryMegabytes(const std::string& text, std::size_t& bytes) {
  constexpr unsigned long long kLeast = 16, kMost = 1ull << 20;
  // Seven characters are enough for 1048576 and keep the sum below from overflowing.
  if (text.empty() || text.size() > 7) return false;
  unsigned long long megabytes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    megabytes = megabytes * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (megabytes < kLeast || megabytes > kMost) return false;
  // Matters where size_t has 32 bits: most is then 4095, and the product below cannot wrap.
  const unsigned long long most = static_cast<std::size_t>(-1) / kMegabyte;
  bytes = static_cast<std::size_t>(std::min(megabytes, most)) * kMegabyte;
  return true;
}

std::size_t MemoryBudgetFromProcessEnvironment() {
  const char* text = std::getenv("VELMOR_MEMORY");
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
