#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the 32-bit Windows release folder dist/windows/ in two builds:
# - build-windows-msvc/ (clang and lld-link in MSVC mode, cmake/clang-msvc-i686.cmake): Velmor.dll,
#   in the C++ ABI of Visual C++ hosts; velmor-boundary.dll, the runner's layer that speaks that
#   ABI to plug-ins; and tests/windows' test host;
# - build-windows/ (Debian's mingw-w64, cmake/mingw-i686.cmake): velmor-run.exe, which reaches
#   plug-ins only through velmor-boundary.dll, with the C++, GCC and threads runtimes linked in.
# The folder holds the three programs, stripped, and text files: the notices of the runtimes
# linked in, the project's licence and README.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-windows-msvc -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-msvc-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=OFF -DVELMOR_WERROR=ON >/dev/null
cmake --build build-windows-msvc
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF \
  -DVELMOR_WERROR=ON -DVELMOR_MSVC_BUILD="$(pwd)/build-windows-msvc" >/dev/null
cmake --build build-windows
dist=dist/windows
rm -rf "$dist"
mkdir -p "$dist"
cp build-windows-msvc/plugin/Velmor.dll build-windows-msvc/host/boundary/velmor-boundary.dll \
  build-windows/cli/velmor-run.exe "$dist/"
i686-w64-mingw32-strip "$dist/velmor-run.exe"
llvm-strip "$dist/Velmor.dll" "$dist/velmor-boundary.dll" 2>/dev/null || true
# The GCC runtime (under its runtime library exception) and mingw-w64's start-up code and
# winpthreads are linked into velmor-run.exe: their notices go with it.
notice() {  # notice PACKAGE FILE
  local copyright=/usr/share/doc/$1/copyright
  [ -f "$copyright" ] || { echo "missing the licence notice $copyright" >&2; exit 1; }
  cp "$copyright" "$dist/$2"
}
notice gcc-mingw-w64-base LICENSE-gcc-runtime.txt
notice mingw-w64-i686-dev LICENSE-mingw-w64.txt
[ -f LICENSE ] && cp LICENSE "$dist/LICENSE.txt"
cp packaging/windows/README.txt "$dist/"
echo "wrote $dist"
