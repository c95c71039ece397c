#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything a clean machine needs to check the project: dependencies, the build, every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every source file carries the licence line (a second, before anything is built).
scripts/check-spdx.sh
scripts/install-deps.sh
scripts/build.sh
# Exported for the test binary too: every frame a test gets from the host is poisoned.
export VELMOR_POISON=1
ctest --test-dir build --output-on-failure -j "$(nproc)"
# velmor-slurm on a one-node Slurm cluster of its own (exit 77: skipped, with the reason).
tests/slurm/batch_test.sh build || [ $? -eq 77 ]
# The Debian package from that build, unpacked and run from a scratch root.
scripts/package-deb.sh build
# The build without FFmpeg and GStreamer, and its tests.
scripts/test-minimal.sh
# The 32-bit Windows build, compared with this one under Wine.
scripts/test-windows.sh
scripts/test-aarch64.sh
# Robustness: the suite under the sanitizers with guarded frames, every fuzzer for its bounded
# time, and the end-to-end tests under valgrind (docs/robustness.md).
tests/run_sanitized.sh
# The engine's workers, shared sources and locks under ThreadSanitizer.
tests/run_tsan.sh
tests/run_fuzzers.sh
tests/run_valgrind.sh
