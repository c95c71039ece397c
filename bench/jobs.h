// SPDX-License-Identifier: MIT
// The suite's whole-process jobs: the runner started as a process, and VideoSource on real
// files. They take every core and raise the load for minutes, so they are registered apart from
// the single-thread kernel cases and run after them, in a pass of their own.
#pragma once

namespace velmor::bench {

void RegisterRunnerJobs();  // runner_bench.cpp
void RegisterVideoJobs();   // video_bench.cpp, in builds with FFmpeg

}  // namespace velmor::bench
