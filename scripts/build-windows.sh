#!/usr/bin/env bash
# Cross-builds the 32-bit Windows release folder dist/windows/ with Debian's mingw-w64:
# Velmor.dll, velmor-run.exe and the runtime DLLs they share.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCH=OFF \
  -DVELMOR_WERROR=ON >/dev/null
cmake --build build-windows
dist=dist/windows
rm -rf "$dist"
mkdir -p "$dist"
cp build-windows/plugin/Velmor.dll build-windows/cli/velmor-run.exe "$dist/"
# The plug-in and the runner share one C++ runtime and one unwinder, so that a script error
# raised by the host can unwind through the plug-in's frames.
for dll in libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll; do
  found=$(i686-w64-mingw32-g++-posix -print-file-name="$dll")
  [ -f "$found" ] || found=$(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32 -name "$dll" -path '*posix*' 2>/dev/null | head -1)
  [ -f "$found" ] || found=$(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32 -name "$dll" 2>/dev/null | head -1)
  [ -f "$found" ] || { echo "missing runtime $dll" >&2; exit 1; }
  cp "$found" "$dist/"
done
cp packaging/windows/README.txt "$dist/"
echo "wrote $dist"
