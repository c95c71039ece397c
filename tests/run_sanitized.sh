#!/usr/bin/env bash
# Builds everything with AddressSanitizer, UndefinedBehaviorSanitizer (alignment checks on) and
# the fuzzers' coverage in build-asan (clang), then runs the whole test binary under them once
# per host layout: canary-guarded and flush frames, start offsets, two poison values, CPU caps.
# Any finding, leaks included (LeakSanitizer), fails the run.
# Usage: tests/run_sanitized.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_FUZZ=ON \
  -DVELMOR_BUILD_BENCH=OFF -DVELMOR_WERROR=ON >/dev/null
cmake --build build-asan

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
filter=${1:-*}

# guard mode, frame start offset, poison value, CPU cap
passes=("canary 8 0xA5 native" "flush 0 0x5A native" "canary 40 0x5A sse2" "flush 0 0xA5 c")
for pass in "${passes[@]}"; do
  read -r guard offset poison cpu <<<"$pass"
  echo "== sanitized tests: VELMOR_GUARD=$guard VELMOR_FRAME_OFFSET=$offset VELMOR_POISON=$poison VELMOR_CPU=$cpu"
  VELMOR_GUARD=$guard VELMOR_FRAME_OFFSET=$offset VELMOR_POISON=$poison VELMOR_CPU=$cpu \
    build-asan/tests/velmor_tests --gtest_filter="$filter" --gtest_brief=1
done
