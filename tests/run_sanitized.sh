#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything with AddressSanitizer, UndefinedBehaviorSanitizer (alignment checks on) and
# the fuzzers' coverage in build-asan (clang), then runs the whole test binary under them once
# per host layout: canary-guarded and flush frames, start offsets, two poison values, CPU caps.
# Any finding, leaks included (LeakSanitizer), fails the run.
# Usage: tests/run_sanitized.sh [gtest filter]   (without a filter: every test, each in a process
# of its own through ctest, as many at once as there are cores)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_FUZZ=ON \
  -DVELMOR_BUILD_BENCH=OFF -DVELMOR_WERROR=ON >/dev/null
cmake --build build-asan

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks inside libraries outside the project, suppressed by name (tests/lsan.supp).
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
filter=${1:-}

# guard mode, frame start offset, poison value, CPU cap
passes=("canary 8 0xA5 native" "flush 0 0x5A native" "canary 40 0x5A sse2" "flush 0 0xA5 c")
for pass in "${passes[@]}"; do
  read -r guard offset poison cpu <<<"$pass"
  echo "== sanitized tests: VELMOR_GUARD=$guard VELMOR_FRAME_OFFSET=$offset VELMOR_POISON=$poison VELMOR_CPU=$cpu"
  export VELMOR_GUARD=$guard VELMOR_FRAME_OFFSET=$offset VELMOR_POISON=$poison VELMOR_CPU=$cpu
  if [ -n "$filter" ]; then
    build-asan/tests/velmor_tests --gtest_filter="$filter" --gtest_brief=1
  else
    # Every test in a process of its own, as many at once as there are cores: each process
    # starts clean, so a leak or a memory figure is that test's alone. The GStreamer elements'
    # tests are left out: GStreamer's own one-time allocations read as leaks.
    log=build-asan/sanitized-$guard-$offset-$poison-$cpu.log
    if ! ctest --test-dir build-asan -j "$(nproc)" -E '^Gst' --output-on-failure --timeout 1800 \
      >"$log" 2>&1; then
      grep -vE '^ *(Start|[0-9]+/[0-9]+ Test .* Passed)' "$log" | tail -n 300
      echo "sanitized tests FAILED (VELMOR_GUARD=$guard VELMOR_CPU=$cpu), log: $log" >&2
      exit 1
    fi
    grep -E '^[0-9]+% tests passed' "$log"
  fi
done
