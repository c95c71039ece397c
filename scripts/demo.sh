#!/usr/bin/env bash
# Builds the project and runs the filters on the built-in synthetic scene; writes to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
mkdir -p out
run=build/cli/velmor-run
scene='SceneSource(320, 240, "YUY2", 60)'
$run --info -e "$scene"
$run -e "$scene.Velmor()" -o out/demo-mask.yuy2
echo "wrote out/demo-mask.yuy2: the motion mask of the scene (320x240 YUY2, 60 frames)"
