// SPDX-License-Identifier: MIT
// Rendering a frame recurses through the graph: each call of a script asks its input clips for
// frames from inside its own frame request. A graph's depth is therefore bounded by the stack of
// the thread that renders it, and the host checks the depth when the script builds the graph
// rather than letting a deep one overflow the stack while it renders.
#pragma once

#include <cstddef>
#include <functional>

namespace velmor::host {

// The stack a thread of this process gets when nobody chooses one (the main thread's, on Linux).
inline constexpr std::size_t kDefaultThreadStackBytes = std::size_t{8} << 20;

// The stack of the threads velmor-run evaluates, renders and releases its graphs on. Only the
// pages a deep graph touches are ever committed; a 32-bit process keeps its address space.
inline constexpr std::size_t kRenderStackBytes =
    sizeof(void*) < 8 ? std::size_t{32} << 20 : std::size_t{512} << 20;

// The most render threads a run starts: in a 32-bit process their stacks take address space
// (16 of them half a gigabyte) whether or not they are used.
inline constexpr int kMostRenderThreads = sizeof(void*) < 8 ? 16 : 1024;

// The stack one call of a graph takes, with room to spare: evaluating, rendering (the cache, the
// plug-in's wrapper and the filter's own frame request) and releasing a chain of Velmor calls
// touch about 200 bytes of stack a call in a release build, and 700 under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackBytesPerCall = 3072;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::size_t kStackBytesPerCall = 3072;
#else
inline constexpr std::size_t kStackBytesPerCall = 2048;
#endif
#else
inline constexpr std::size_t kStackBytesPerCall = 2048;
#endif

// The deepest graph a thread with this stack renders, less a margin for the code around it.
inline constexpr int MaxGraphDepth(std::size_t stackBytes) {
  const std::size_t margin = std::size_t{1} << 20;
  return stackBytes <= margin ? 1 : static_cast<int>((stackBytes - margin) / kStackBytesPerCall);
}

// Runs work on a new thread with a stack of stackBytes and waits for it; an exception work
// throws is thrown again here.
void RunWithStack(std::size_t stackBytes, const std::function<void()>& work);

// A thread with a chosen stack, joined by Join() or the destructor.
class StackThread {
 public:
  StackThread(std::size_t stackBytes, std::function<void()> work);
  ~StackThread();
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  void Join();

 private:
  struct State;
  State* state_;
};

}  // namespace velmor::host
