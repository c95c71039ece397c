#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/velmor-join on velmor-run's segments of a small motion-mask clip, without Slurm: every
# kind joins to the whole run's frames (the bytes, where the format allows), and a join that
# cannot be whole writes nothing and says why.
#   tests/slurm/join_test.sh VELMOR_RUN
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runner=$(realpath "$1")
join=$root/scripts/velmor-join
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
cd "$scratch"
failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
# check_fails WHAT MESSAGE COMMAND...: the command fails with exactly MESSAGE on stderr.
check_fails() {
  local what=$1 message=$2 status=0 err
  shift 2
  err=$("$@" 2>&1 >/dev/null) || status=$?
  check "$what" test "$status" = 1 -a "$err" = "$message"
}
hashes() {
  ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -fps_mode passthrough -f framemd5 - |
    awk -F, '!/^#/ {print $NF}'
}

cat >mix.avs <<'EOF'
source = SceneSource(96, 64, "YUY2", 23)
mask = Velmor(source, mode=2, strength=6)
MaskedMix(source, Velmor(source, mode=1), mask)
EOF
frame_bytes=$((96 * 64 * 2))
"$runner" -o whole.mkv --stats whole.csv mix.avs
for kind in raw y4m; do "$runner" -o whole.$kind mix.avs; done
check "the whole run's frames are there to compare" test "$(hashes whole.mkv | wc -l)" = 23

for segments in 1 3 5; do
  for kind in mkv avi mp4 y4m raw; do
    parts=()
    for k in $(seq "$segments"); do
      stats=()
      [ "$kind" != mkv ] || stats=(--stats "part-$k.csv")
      "$runner" --segment "$k/$segments" -o "part-$k.$kind" "${stats[@]}" mix.avs
      parts+=("part-$k.$kind")
    done
    "$join" --segments "$segments" --frames 23 --frame-bytes "$frame_bytes" -- "joined.$kind" \
      "${parts[@]}" >/dev/null
    case $kind in
      mkv | avi) check "$segments segments of .$kind: the whole run's frames" \
        cmp -s <(hashes whole.mkv) <(hashes "joined.$kind") ;;
      mp4) check "$segments segments of .mp4: 23 frames" test "$(hashes joined.mp4 | wc -l)" = 23 ;;
      *) check "$segments segments of .$kind: the whole run's bytes" cmp -s "whole.$kind" "joined.$kind" ;;
    esac
    rm -f "${parts[@]}" "joined.$kind"
  done
  # The reports themselves, in order (each has its events table beside it, which is not joined).
  reports=()
  for ((k = 1; k <= segments; k++)); do reports+=("part-$k.csv"); done
  "$join" --segments "$segments" -- joined.csv "${reports[@]}" >/dev/null
  check "$segments segments' reports: the whole run's" cmp -s whole.csv joined.csv
  rm -f part-*.csv joined.csv
done

for k in 1 2 3 4; do "$runner" --segment "$k/4" -o "part-$k.raw" --stats "part-$k.csv" mix.avs; done
echo "kept" >kept.raw
rm part-2.raw
check_fails "missing parts are named" \
  "velmor-join: missing segments 2, 4 of 4 (part-2.raw is not there)" \
  "$join" --segments 4 kept.raw part-1.raw part-2.raw part-3.raw part-4x.raw
"$runner" --segment 2/4 -o part-2.raw mix.avs
head -c 100 part-1.raw >short.raw
check_fails "a part of partial frames is refused" \
  "velmor-join: 'short.raw' holds 100 bytes, not whole frames of $frame_bytes bytes" \
  "$join" --segments 4 --frame-bytes "$frame_bytes" kept.raw part-1.raw short.raw part-3.raw part-4.raw
check_fails "a frame count that is not the whole run's is refused" \
  "velmor-join: the joined 'kept.raw' has 22 frames, not the whole run's 23" \
  "$join" --segments 4 --frames 23 --frame-bytes "$frame_bytes" kept.raw part-1.raw part-2.raw part-3.raw part-1.raw
cp part-3.csv part-3.kept
sed -i '2s/marked/share/' part-3.csv
check_fails "reports with other columns are refused" \
  "velmor-join: the report 'part-3.csv' has another header than 'part-1.csv'" \
  "$join" --segments 4 kept.csv part-1.csv part-2.csv part-3.csv part-4.csv
# A report of another script (its first line names what it was made of) is not joined either.
sed '1s/^# /# Trim /' part-3.kept >part-3.csv
check_fails "reports of another script are refused" \
  "velmor-join: the report 'part-3.csv' has another header than 'part-1.csv'" \
  "$join" --segments 4 kept.csv part-1.csv part-2.csv part-3.csv part-4.csv
check_fails "a picture is not joined" \
  "velmor-join: cannot join 'kept.png': a .png holds one frame (a plot or a picture); join .csv reports or video" \
  "$join" --segments 1 kept.png part-1.raw
check "a failed join leaves the output as it was and no temporary file" \
  test "$(cat kept.raw)" = kept -a ! -e kept.csv -a -z "$(find . -name '.kept*')"

[ "$failures" -eq 0 ] || { echo "$failures checks FAILED"; exit 1; }
echo "velmor-join: every check passed"
