#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates the manual's pictures from real footage, opencv-doc's vtest.avi (a street seen
# from above, people walking): docs/modes.png (frame 100 with the marks of each mode drawn on it,
# each panel labelled with its mode, strength and marked share) and docs/motion.png (the motion
# report's plot of the whole clip under the default mode).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for pkg in opencv-doc fonts-dejavu-core; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null
done
scripts/build.sh >/dev/null
run=build/cli/velmor-run
clip=/usr/share/doc/opencv-doc/examples/data/vtest.avi
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frame=100

# panel NAME MODE STRENGTH: the preview sheet of frame 100 under that mode, and its marked share
# of that frame as the motion report counts it (what a merge under the mask would take).
panel() {
  local script="Velmor(VideoSource(\"$clip\"), mode=$2, strength=$3)"
  $run --preview $frame -e "$script" -o "$work/$1.png"
  $run --frames $frame:1 --stats "$work/$1.csv" -e "$script"
  tail -n 1 "$work/$1.csv" | awk -F, '{printf "%.1f", $3 * 100}' > "$work/$1.share"
}
labels=()
for mode in 1 2 3 4 5 6; do
  panel "mode$mode" $mode 15
  labels+=("mode $mode, strength 15: $(cat "$work/mode$mode.share") % marked")
done
panel strong 2 40
labels+=("mode 2, strength 40: $(cat "$work/strong.share") % marked")

# Each panel at half size with its label; the first is the plain source.
label() {  # label TEXT: a drawtext filter that writes TEXT at the panel's top left
  local text=${1//:/\\:}
  echo "scale=384:288,drawtext=fontfile=$font:expansion=none:text='$text':x=6:y=6:fontsize=15:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=4"
}
inputs=(-i "$work/mode1.png")
for name in mode2 mode3 mode4 mode5 mode6 strong; do inputs+=(-i "$work/$name.png"); done
graph="[0]split=2[s0][s1];[s0]crop=768:576:0:0,$(label "frame $frame of vtest.avi")[p0];"
graph+="[s1]crop=768:576:1536:0,$(label "${labels[0]}")[p1];"
for i in 1 2 3 4 5 6; do
  graph+="[$i]crop=768:576:1536:0,$(label "${labels[$i]}")[p$((i + 1))];"
done
graph+="[p0][p1][p2][p3][p4][p5][p6][p7]xstack=inputs=8:layout=0_0|w0_0|w0+w1_0|w0+w1+w2_0|0_h0|w0_h0|w0+w1_h0|w0+w1+w2_h0"
ffmpeg -nostdin -hide_banner -loglevel error -y "${inputs[@]}" -filter_complex "$graph" \
  -frames:v 1 docs/modes.png

# The motion report of the whole clip, under the default mode.
$run --stats docs/motion.png -e "Velmor(VideoSource(\"$clip\"))"
echo "wrote $(pwd)/docs/modes.png and $(pwd)/docs/motion.png"
