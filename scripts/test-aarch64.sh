#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds Velmor for 64-bit ARM Linux (Debian's g++-aarch64-linux-gnu, cmake/aarch64-linux-gnu.cmake)
# and checks it under qemu-aarch64: the kernel and filter tests at every CPU level the build has
# (neon, and c), and velmor-run's bytes on real footage against the x86 build's. The aarch64 build
# has no FFmpeg: the footage is decoded to raw YUY2 by the x86 ffmpeg and read with RawSource.
# Needs the x86 build in build/ (scripts/build.sh). Fails loudly when the toolchain or qemu cannot
# be had; it never passes without running.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fail() { echo "aarch64: FAILED: $*" >&2; exit 1; }

scripts/install-deps.sh all || fail "could not install the aarch64 cross compiler and qemu-user"
command -v aarch64-linux-gnu-g++ >/dev/null || fail "aarch64-linux-gnu-g++ is missing"
command -v qemu-aarch64 >/dev/null || fail "qemu-aarch64 is missing"
[ -d /usr/src/googletest ] || fail "/usr/src/googletest is missing (libgtest-dev)"
[ -x build/cli/velmor-run ] || fail "build the x86 side first (scripts/build.sh)"

out=$root/build-aarch64
toolchain=$root/cmake/aarch64-linux-gnu.cmake
run() { qemu-aarch64 -L /usr/aarch64-linux-gnu "$@"; }

# GoogleTest for the target, from the sources Debian ships with libgtest-dev.
if [ ! -f "$out/gtest/prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$out/gtest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$out/gtest/prefix" >/dev/null || fail "configuring GoogleTest"
  cmake --build "$out/gtest/build" >/dev/null || fail "building GoogleTest"
  cmake --install "$out/gtest/build" >/dev/null || fail "installing GoogleTest"
fi

# No pkg-config search: the host's .pc files describe x86 libraries.
PKG_CONFIG_LIBDIR=/nonexistent cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELMOR_WERROR=ON -DVELMOR_BUILD_BENCH=OFF \
  -DVELMOR_WITH_FFMPEG=OFF -DVELMOR_WITH_GSTREAMER=OFF \
  -DGTest_DIR="$out/gtest/prefix/lib/cmake/GTest" >/dev/null || fail "configuring the build"
cmake --build "$out" --target velmor_tests velmor-run Velmor >/dev/null || fail "the build failed"
# The ELF header's machine field (bytes 18 and 19): 0xb7, AArch64.
[ "$(od -An -tx1 -j18 -N2 "$out/cli/velmor-run" | tr -d ' ')" = b700 ] ||
  fail "velmor-run is not an aarch64 binary"

# The kernel and filter tests, by their suites (tests that start other programs need binfmt and
# stay with the x86 run). The kernel tests compare every level with scalar themselves; the
# filter tests run once at each level.
suites=$(grep -h '^TEST[_PF]*(' tests/kernels/*.cpp tests/filters/*.cpp |
  sed -E 's/^TEST[_PF]*\(([A-Za-z0-9_]+),.*/\1/' | sort -u)
filter=$(for s in $suites; do printf '%s.*:*/%s.*:' "$s" "$s"; done)
for level in neon c; do
  report=$(VELMOR_POISON=1 VELMOR_CPU=$level run "$out/tests/velmor_tests" \
    --gtest_filter="${filter%:}" --gtest_brief=1 2>&1) ||
    { echo "$report" >&2; fail "the tests at level $level"; }
  ran=$(grep -oE '[0-9]+ tests? from [0-9]+ test suites? ran' <<< "$report" | head -1)
  [ -n "$ran" ] || { echo "$report" >&2; fail "no tests ran at level $level"; }
  echo "aarch64: tests at level $level: $ran"
done
# The neon variants must have been compared, not skipped.
skipped=$(VELMOR_POISON=1 run "$out/tests/velmor_tests" --gtest_filter='*Variant.*/neon' 2>&1 |
  grep -c '^\[  SKIPPED \]' || true)
[ "$skipped" -eq 0 ] || fail "the neon variants were skipped"

# Real footage: the x86 runner's bytes against the aarch64 runner's, at each of its levels.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
video=/usr/share/doc/opencv-doc/examples/data/vtest.avi
[ -f "$video" ] || fail "$video is missing (opencv-doc)"
ffmpeg -v error -i "$video" -frames:v 30 -pix_fmt yuyv422 -f rawvideo -y "$work/in.yuy2" ||
  fail "decoding $video"
source="RawSource(\"$work/in.yuy2\", 768, 576, \"YUY2\")"
scripts=()
for mode in 1 2 3 4 5 6; do
  scripts+=("Velmor($source, mode=$mode)" "Velmor($source, mode=$mode, strength=8, denoise=false)")
done
scripts+=("a = $source
MaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a))")
i=0
for script in "${scripts[@]}"; do
  build/cli/velmor-run --plugin build/plugin/Velmor.so -e "$script" -o "$work/x86.yuy2" \
    >/dev/null || fail "x86 runner on: $script"
  [ -s "$work/x86.yuy2" ] || fail "x86 runner wrote nothing for: $script"
  for level in neon c; do
    run "$out/cli/velmor-run" --plugin "$out/plugin/Velmor.so" --cpu "$level" -e "$script" \
      -o "$work/arm.yuy2" >/dev/null || fail "aarch64 runner ($level) on: $script"
    cmp -s "$work/x86.yuy2" "$work/arm.yuy2" ||
      fail "aarch64 ($level) bytes differ from x86 for: $script"
  done
  i=$((i + 1))
done
echo "aarch64: velmor-run gives the x86 bytes on $i scripts over 30 frames of vtest.avi (neon and c)"
