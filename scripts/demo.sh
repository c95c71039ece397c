#!/usr/bin/env bash
# Builds the project and runs the filters on the built-in synthetic scene; writes to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
mkdir -p out
run=build/cli/velmor-run
scene='SceneSource(320, 240, "YUY2", 60)'
echo "the scene:"
$run --info -e "$scene"
$run -e "$scene.Velmor()" -o out/demo-mask.yuy2
# The moving parts of the scene, painted with its own raw mode-2 mask (white where it moved).
$run -e "a = $scene
b = a.Velmor(mode=2, denoise=false)
MaskedMix(a, b, Velmor(a))" -o out/demo-mix.yuy2
echo "wrote out/demo-mask.yuy2 (the motion mask) and out/demo-mix.yuy2 (the scene with its"
echo "moving parts painted white): raw YUY2 frames, 320x240, 60 frames"
