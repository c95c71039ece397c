#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds the project in build/ (Release, warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_WERROR=ON \
  -DVELMOR_REQUIRE_TESTS=ON -DVELMOR_REQUIRE_BENCH=ON >/dev/null
cmake --build build
