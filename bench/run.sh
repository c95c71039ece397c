#!/bin/sh
# Builds and runs the benchmark suite; extra arguments go to Google Benchmark
# (e.g. --benchmark_filter=1080p). Prints per case ns/pixel, the ratio to a copy of the same
# bytes, the scalar / fastest ratio, and whether each target is met. Each case runs three times,
# interleaved at random with the others so that a kernel and its copy see the same load on a
# shared machine; the summary takes the median.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$here/build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target velmor_bench
exec "$build/bench/velmor_bench" --benchmark_min_time=0.3 --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true "$@"
