#!/usr/bin/env bash
# Cross-builds the 32-bit Windows release folder dist/windows/ in two builds:
# - build-windows-msvc/ (clang and lld-link in MSVC mode, cmake/clang-msvc-i686.cmake): Velmor.dll,
#   in the C++ ABI of Visual C++ hosts; velmor-boundary.dll, the runner's layer that speaks that
#   ABI to plug-ins; and tests/windows' test host;
# - build-windows/ (Debian's mingw-w64, cmake/mingw-i686.cmake): velmor-run.exe, which reaches
#   plug-ins only through velmor-boundary.dll, and the GCC runtime DLLs it needs.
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
# The runner's own C++ runtime (the plug-in and its layer need only system DLLs).
for dll in libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll; do
  found=$(i686-w64-mingw32-g++-posix -print-file-name="$dll")
  [ -f "$found" ] || found=$(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32 -name "$dll" -path '*posix*' 2>/dev/null | head -1)
  [ -f "$found" ] || found=$(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32 -name "$dll" 2>/dev/null | head -1)
  [ -f "$found" ] || { echo "missing runtime $dll" >&2; exit 1; }
  cp "$found" "$dist/"
done
cp packaging/windows/README.txt "$dist/"
echo "wrote $dist"
