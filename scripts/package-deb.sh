#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian package from a configured build (default build/) with CPack, then checks it
# as a user would get it: unpacked into a scratch root, its runner runs a script there and gives
# the build tree's bytes, gst-inspect-1.0 loads its GStreamer plug-in, and no installed file
# holds a path of this machine's source or build tree.
# Usage: scripts/package-deb.sh [BUILD_DIR]   (the package lands in BUILD_DIR/package/)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build=$(cd "${1:-build}" && pwd)

rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
deb=$(ls "$build"/package/velmor_*.deb)
echo "package: $deb"

fail() {
  echo "package-deb: $*" >&2
  exit 1
}

# Dependencies as dpkg-shlibdeps found them: the C++ runtime, FFmpeg and GStreamer where built.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libstdc++6*) ;; *) fail "no libstdc++6 among the dependencies" ;; esac
grep -q '^VELMOR_WITH_FFMPEG:BOOL=ON' "$build/CMakeCache.txt" && case "$depends" in
  *libavformat*) ;; *) fail "an FFmpeg build without libavformat among its dependencies" ;;
esac
with_gst=0
grep -q '^VELMOR_WITH_GSTREAMER:BOOL=ON' "$build/CMakeCache.txt" && with_gst=1
[ "$with_gst" = 0 ] || case "$depends" in
  *libgstreamer1.0*) ;; *) fail "a GStreamer build without libgstreamer1.0 among its dependencies" ;;
esac

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
run=$root/usr/bin/velmor-run
[ -x "$run" ] || fail "no usr/bin/velmor-run in the package"
[ -f "$root/usr/lib/velmor/Velmor.so" ] || fail "no usr/lib/velmor/Velmor.so in the package"
zcat "$root/usr/share/man/man1/velmor-run.1.gz" | grep -q '^\.TH VELMOR-RUN 1' ||
  fail "no manual page usr/share/man/man1/velmor-run.1.gz"
[ -f "$root/usr/share/doc/velmor/copyright" ] || fail "no usr/share/doc/velmor/copyright"

# No installed file may name this machine's trees (a build path compiled in).
while IFS= read -r -d '' file; do
  if strings "$file" | grep -qF -e "$source_dir" -e "$build"; then
    fail "$file names a path of the build machine: $(strings "$file" |
      grep -F -e "$source_dir" -e "$build" | head -n 1)"
  fi
done < <(find "$root" -type f -print0)

"$run" --version
# The installed runner on a script, with its own plug-in found relative to itself, against the
# build tree's runner on the same script.
script=$root/check.avs
cat >"$script" <<'AVS'
scene = SceneSource(96, 64, "YUY2", 8)
mask = scene.Velmor(mode=3, strength=12, denoise=true)
MaskedMix(scene, scene.Velmor(mode=6), mask)
AVS
env -u VELMOR_PLUGIN "$run" "$script" -o "$root/installed.yuy2"
env -u VELMOR_PLUGIN "$build/cli/velmor-run" "$script" -o "$root/built.yuy2"
cmp "$root/installed.yuy2" "$root/built.yuy2" || fail "the installed runner's frames differ"

if [ "$with_gst" = 1 ]; then
  gst_dir=$(dirname "$(find "$root/usr/lib" -name libgstvelmor.so)")
  case "$gst_dir" in "$root"/usr/lib/*/gstreamer-1.0) ;; *)
    fail "libgstvelmor.so is not in usr/lib/<multiarch>/gstreamer-1.0 ($gst_dir)" ;;
  esac
  export GST_REGISTRY=$root/registry.bin GST_PLUGIN_SYSTEM_PATH_1_0="" GST_PLUGIN_SYSTEM_PATH=""
  # Only the package's plug-in and GStreamer's core elements, so nothing else answers for it.
  gst-inspect-1.0 --gst-plugin-path="$gst_dir" velmor >"$root/inspect.txt" ||
    fail "gst-inspect-1.0 cannot load the installed plug-in"
  grep -qF "$gst_dir/libgstvelmor.so" "$root/inspect.txt" ||
    fail "gst-inspect-1.0 found another libgstvelmor.so"
  gst-inspect-1.0 --gst-plugin-path="$gst_dir" maskedmix >/dev/null ||
    fail "gst-inspect-1.0 finds no maskedmix in the installed plug-in"
  echo "gst-inspect-1.0: velmor and maskedmix from $gst_dir"
fi
echo "package-deb: $(basename "$deb") checked"
