#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the small input clips of the Windows tests into the current folder, made by the Linux
# runner from the built-in scene: a.yuy2 and b.yuy2 (64x48, b a mask of a), odd.yuy2 (38x7),
# a.rgb32 (64x48) and tall.rgb32 (48x64).
#   tests/windows/make_clips.sh LINUX_RUNNER
set -uo pipefail
run=$1
make() {  # make FILE SCRIPT
  "$run" -e "$2" -o "$1" || { echo "windows: FAILED: making $1" >&2; exit 1; }
}
make a.yuy2 'SceneSource(64, 48, "YUY2", 6)'
make b.yuy2 'SceneSource(64, 48, "YUY2", 6).Velmor(mode=2, denoise=false)'
make odd.yuy2 'SceneSource(38, 7, "YUY2", 3)'
make a.rgb32 'SceneSource(64, 48, "RGB32", 6)'
make tall.rgb32 'SceneSource(48, 64, "RGB32", 6)'
