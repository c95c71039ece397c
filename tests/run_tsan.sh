#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The engine's tests under ThreadSanitizer, in build-tsan: the render engine with real workers,
# the shared sources with their reader and converter threads, and the runner rendering real
# files on several threads (its processes run instrumented too). Any data race, lock-order
# inversion or misuse of a lock in the project's code fails the run; FFmpeg's own threads are
# not instrumented, and what its libraries do inside is suppressed by name (tests/tsan.supp).
# Only the targets the tests need are built. VELMOR_BUILD_JOBS limits the build's jobs.
# Usage: tests/run_tsan.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${CXX:-clang++} cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_TSAN=ON -DVELMOR_WITH_GSTREAMER=OFF -DVELMOR_BUILD_BENCH=OFF -DVELMOR_WERROR=ON \
  >/dev/null
cmake --build build-tsan --target velmor_engine_tests -j "${VELMOR_BUILD_JOBS:-$(nproc)}"

# The runner's processes the tests start inherit these: a report ends the process with status
# 66, which the test that started it sees as a failure.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
export VELMOR_POISON=1
echo "== engine tests under ThreadSanitizer"
build-tsan/tests/velmor_engine_tests --gtest_brief=1 ${1:+--gtest_filter="$1"}
