#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project and runs the filters on built-in material, no input file needed: the
# synthetic scene is written as a video, read back with VideoSource, and its moving parts are
# painted with their own motion mask. Writes to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
mkdir -p out
run=build/cli/velmor-run
echo "the scene:"
$run --info -e 'SceneSource(640, 360, "YUY2", 100)'
# The footage: the scene as a lossless video file.
$run -e 'SceneSource(640, 360, "YUY2", 100)' -o out/demo-scene.mkv
# The moving parts of the footage, painted with its raw mode-2 mask (bright green where it moved).
mix='a = VideoSource("out/demo-scene.mkv")
MaskedMix(a, a.Velmor(mode=2, denoise=false), Velmor(a))'
$run -e "$mix" -o out/demo.mp4
# Frame 40 of the footage, its mask and the result side by side.
$run --preview 40 -e "$mix" -o out/demo-preview.png
echo "wrote $(pwd)/out/demo.mp4 (the footage with its moving parts painted, H.264)"
echo "wrote $(pwd)/out/demo-preview.png (frame 40: footage, motion mask, result)"
echo "from $(pwd)/out/demo-scene.mkv (the synthetic scene, 640x360, 100 frames, lossless)"
