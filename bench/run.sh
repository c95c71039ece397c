#!/bin/sh
# Builds and runs the benchmark suite; extra arguments go to Google Benchmark
# (e.g. --benchmark_filter=1080p). Prints per case ns/pixel, the ratio to a copy of the same
# bytes, the scalar / fastest ratio, and whether each target is met.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$here/build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target velmor_bench
exec "$build/bench/velmor_bench" --benchmark_min_time=0.2 "$@"
