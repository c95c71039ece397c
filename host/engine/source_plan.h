// SPDX-License-Identifier: MIT
// The run's video sources, checked against the memory budget before the first opens. Every
// VideoSource call of the script whose arguments are constants names its file; each file is
// probed (its container opened and its stream's parameters read: no indexing, no decoding) and
// what its source needs at the least is summed: its decoder's pictures at one thread, the frames
// its shared source reserves when it reads ahead the least, and the frame its clip gives a
// render. A script whose sources cannot all fit fails at once, before any is indexed; one that
// fits has each source's decoder threads and read-ahead drawn from its own part of the budget
// (MemoryBudget::SourceCap), whatever the order they open in. A source whose path is computed,
// or whose file does not probe, is left to its opening, which reports what is wrong with it.
#pragma once

#include <cstddef>
#include <string_view>

#include "host/environment.h"

namespace velmor::host {

// What the probed sources need at the least, in all, and how many they are.
struct SourcePlan {
  int sources = 0;
  std::size_t leastBytes = 0;
  // The largest frame of them, for messages.
  int width = 0;
  int height = 0;
  unsigned char pixelType = 0;
  std::size_t frameBytes = 0;
};

// The plan of script's VideoSources, made with options (its guards; sharedSources: whether the
// sources reserve frames of their own). renders: whether the run renders frames.
SourcePlan PlanVideoSources(std::string_view script, const EnvironmentOptions& options,
                            bool renders);

// Plans script's sources for options.budget: throws BudgetExceeded, naming the sources, the
// largest frame, the budget and how to raise it, when they cannot fit; gives the budget the sum
// otherwise (MemoryBudget::PlanSources). Nothing without a budget.
void CheckVideoSources(std::string_view script, const EnvironmentOptions& options, bool renders);

}  // namespace velmor::host
