#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The build without FFmpeg and without GStreamer (raw frames only), which users without those
# libraries get: configured with both off in build-minimal/, built with warnings as errors, and
# its own test suite run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-minimal -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_WERROR=ON \
  -DVELMOR_WITH_FFMPEG=OFF -DVELMOR_WITH_GSTREAMER=OFF -DVELMOR_BUILD_BENCH=OFF \
  -DVELMOR_REQUIRE_TESTS=ON >/dev/null
cmake --build build-minimal
VELMOR_POISON=1 ctest --test-dir build-minimal --output-on-failure -j "$(nproc)"
