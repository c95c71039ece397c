#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs the benchmark suite; extra arguments go to Google Benchmark
# (e.g. --benchmark_filter=1080p, or --benchmark_repetitions=15 for a busier machine). Prints per
# case ns/pixel with the spread of its repetitions, the ratio to a copy of the same bytes, the
# scalar / fastest ratio, whether each target is met and whether each CPU level is at least as
# fast as the one below it. Each case runs VELMOR_BENCH_REPETITIONS times (9), interleaved at
# random with the others so that a kernel and its copy see the same load on a shared machine;
# the verdicts take the medians. The load average is printed before and after.
# Builds with GStreamer then time the velmor element in a pipeline against identity
# (bench/gst_bench.cpp).
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$here/build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target velmor_bench
echo "load average before: $(cat /proc/loadavg 2>/dev/null || echo unknown)"
"$build/bench/velmor_bench" --benchmark_min_time=0.1 \
  --benchmark_repetitions="${VELMOR_BENCH_REPETITIONS:-9}" \
  --benchmark_enable_random_interleaving=true "$@"
# The GStreamer element, in builds with GStreamer: its extra cost per frame over identity.
if [ -f "$build/bench/velmor_gst_bench" ] || grep -q '^VELMOR_WITH_GSTREAMER:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake --build "$build" --target velmor_gst_bench
  "$build/bench/velmor_gst_bench" --benchmark_repetitions=3 \
    --benchmark_enable_random_interleaving=true "$@"
fi
