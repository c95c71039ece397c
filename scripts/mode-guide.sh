#!/usr/bin/env bash
# Regenerates the manual's pictures: docs/modes.png (the guide to the modes: one frame's source,
# its six denoised masks and the mode-1 marks on the source) and docs/motion.png (the motion
# report's plot). The footage is made here by the ffmpeg command: a still test pattern with a
# little sensor noise, crossed by a textured, changing object from second 1 to second 4.2.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
run=build/cli/velmor-run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/clip.mkv
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=320x240:rate=25,trim=end_frame=1,format=yuv444p,noise=alls=20:allf=u,loop=loop=-1:size=1,setpts=N/25/TB" \
  -f lavfi -i "mandelbrot=size=96x96:rate=25" \
  -filter_complex "[0][1]overlay=x='-96+(t-1)*140':y=70:enable='between(t,1,4.2)',noise=alls=3:allf=t" \
  -t 6 -c:v ffv1 "$clip"

# One preview sheet (source, mask, marks on the source) per mode, all of frame 50.
frame=50
for mode in 1 2 3 4 5 6; do
  $run --preview $frame -e "Velmor(VideoSource(\"$clip\"), mode=$mode)" -o "$work/mode$mode.png"
done
# Top row: the source, modes 1 to 3; bottom row: modes 4 to 6, the mode-1 marks on the source.
tile="scale=240:180:flags=neighbor"
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -i "$work/mode1.png" -i "$work/mode2.png" -i "$work/mode3.png" \
  -i "$work/mode4.png" -i "$work/mode5.png" -i "$work/mode6.png" -filter_complex "
    [0]split=3[s0][s1][s2];
    [s0]crop=320:240:0:0,$tile[source];
    [s1]crop=320:240:320:0,$tile[m1];
    [s2]crop=320:240:640:0,$tile[marks];
    [1]crop=320:240:320:0,$tile[m2];
    [2]crop=320:240:320:0,$tile[m3];
    [3]crop=320:240:320:0,$tile[m4];
    [4]crop=320:240:320:0,$tile[m5];
    [5]crop=320:240:320:0,$tile[m6];
    [source][m1][m2][m3][m4][m5][m6][marks]xstack=inputs=8:layout=0_0|w0_0|w0+w1_0|w0+w1+w2_0|0_h0|w0_h0|w0+w1_h0|w0+w1+w2_h0:fill=white,
    split[a][b];[a]palettegen=max_colors=64[p];[b][p]paletteuse=dither=none" \
  -frames:v 1 docs/modes.png

# The motion report of the whole clip, under the default mode.
$run --stats docs/motion.png -e "Velmor(VideoSource(\"$clip\"))"
echo "wrote $(pwd)/docs/modes.png and $(pwd)/docs/motion.png"
