#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmor-slurm on a real one-node Slurm cluster: a 1080p clip rendered as 4 and as 7 segments
# gives the whole run's frames (.mkv and raw), its motion report and a .mp4 of its frame count; a
# failed segment leaves nothing final, the join names it, and running the command again renders
# only that segment. Every daemon the test starts is stopped at its end.
#   tests/slurm/batch_test.sh [BUILD_DIR]   (exit 77: skipped)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build}")
runner=$build/cli/velmor-run
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the Slurm test runs its one-node cluster as root (SlurmUser=root); run it as root"
  exit 77
fi
for tool in munged slurmctld slurmd sbatch squeue ffmpeg ffprobe; do
  command -v "$tool" >/dev/null ||
    { echo "FAILED: $tool not found (scripts/install-deps.sh installs slurm-wlm and munge)"; exit 1; }
done
[ -x "$runner" ] || { echo "FAILED: no $runner (build first)"; exit 1; }

source "$root/tests/slurm/cluster.sh"
scratch=$(mktemp -d /tmp/velmor-slurm-test.XXXXXX)
cleanup() {
  # Only on this test's own cluster, never on one the caller's SLURM_CONF names.
  if [ "${SLURM_CONF:-}" = "$scratch/cluster/slurm.conf" ]; then
    scancel --quiet --user=root 2>/dev/null || true
  fi
  cluster_stop
  rm -rf -- "$scratch"
}
trap cleanup EXIT
failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

cluster_start "$scratch/cluster"

# A 3 s clip at 1080p, in a folder and under a name a shell would take apart.
inputs="$scratch/in put; \$(touch x) &"
mkdir -p "$inputs"
clip_name="street 'a' & \$HOME;1.mp4"
ffmpeg -nostdin -v error -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -t 3 \
  -vf scale=1920:1080 -c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p "$inputs/$clip_name"
stem=${clip_name%.*}
cat >"$scratch/motion.avs" <<'EOF'
source = VideoSource("@INPUT@")
mask = Velmor(source, mode=2)
MaskedMix(source, mask, mask)
EOF
template=$(cat "$scratch/motion.avs")
printf '%s\n' "${template//"@INPUT@"/"$inputs/$clip_name"}" >"$scratch/whole.avs"
export VELMOR_INDEX_CACHE=off

# The whole runs everything is compared with.
"$runner" -o "$scratch/whole.mkv" --stats "$scratch/whole.csv" "$scratch/whole.avs"
"$runner" -o "$scratch/whole.raw" "$scratch/whole.avs"
frames=$("$runner" --info "$scratch/whole.avs" | sed -n 's/^frames: //p')

hashes() {
  ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -fps_mode passthrough -f framemd5 - |
    awk -F, '!/^#/ {print $NF}'
}
decoded_frames() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1"
}
wait_for() {  # wait_for JOB_ID... : until none is queued or running (150 s at most)
  local i
  for ((i = 0; i < 1500; i++)); do
    [ -z "$(squeue -h -j "$(IFS=,; echo "$*")" -o %i 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  echo "FAILED: jobs $* still queued after 150 s" >&2
  squeue >&2
  return 1
}
# Submits through the driver; prints nothing, sets job_ids to the job ids it printed.
drive() {
  local out
  out=$("$root/scripts/velmor-slurm" --runner "$runner" --script "$scratch/motion.avs" --cpus 2 "$@")
  echo "$out"
  mapfile -t job_ids < <(grep -oE 'job [0-9]+' <<<"$out" | awk '{print $2}')
}

# So that no comparison below passes on two empty files (the report: its '#' line of what it was
# made of, the columns' names, a row per frame).
check "the whole run has 30 frames, each in its .mkv and its report" \
  test "$frames" = 30 -a "$(hashes "$scratch/whole.mkv" | wc -l)" = 30 \
  -a "$(wc -l <"$scratch/whole.csv")" = 32

all_jobs=()
for segments in 4 7; do
  for format in mkv raw mp4; do
    stats=()
    [ "$format" != mkv ] || stats=(--stats)
    drive --segments "$segments" --format "$format" "${stats[@]}" \
      --output "$scratch/out $segments $format" "$inputs"
    all_jobs+=("${job_ids[@]}")
  done
done
indexed=$(find "$scratch/out 4 mkv/.velmor-batch/index" -type f -printf '%T@ %s %p\n')
wait_for "${all_jobs[@]}"
check "the tasks read the index the driver made" \
  test "$(find "$scratch/out 4 mkv/.velmor-batch/index" -type f -printf '%T@ %s %p\n')" = "$indexed" \
  -a "$(stat -c %a "$scratch/out 4 mkv/.velmor-batch/index")" = 700
for segments in 4 7; do
  out="$scratch/out $segments"
  check "$segments segments: .mkv frames are the whole run's" \
    cmp -s <(hashes "$scratch/whole.mkv") <(hashes "$out mkv/$stem.mkv")
  check "$segments segments: the report is the whole run's" \
    cmp -s "$scratch/whole.csv" "$out mkv/$stem.csv"
  check "$segments segments: raw frames are the whole run's" \
    cmp -s "$scratch/whole.raw" "$out raw/$stem.raw"
  check "$segments segments: .mp4 has the whole run's $frames frames" \
    test "$(decoded_frames "$out mp4/$stem.mp4")" = "$frames"
  check "$segments segments: one index for every task" \
    test "$(find "$out mkv/.velmor-batch/index" -type f | wc -l)" = 1
  check "$segments segments: nothing but the results beside the pieces" \
    test "$(LC_ALL=C ls -A "$out mkv" | tr '\n' ' ')" = ".velmor-batch $stem.csv $stem.mkv "
done
check "the shell never ran what a name holds" test ! -e x -a ! -e "$scratch/x"

# A segment that fails: the join is cancelled, nothing final is written, velmor-join names the
# segment, and the same command renders that segment alone and joins.
cat >"$scratch/flaky-runner" <<EOF
#!/bin/sh
if [ -e "$scratch/fail" ] && [ "\$2" = 3/4 ]; then echo "flaky: segment 3 fails" >&2; exit 1; fi
exec "$runner" "\$@"
EOF
chmod +x "$scratch/flaky-runner"
touch "$scratch/fail"
flaky=(--runner "$scratch/flaky-runner" --script "$scratch/motion.avs" --segments 4 --stats
       --output "$scratch/flaky" "$inputs/$clip_name")
out=$("$root/scripts/velmor-slurm" "${flaky[@]}")
mapfile -t job_ids < <(grep -oE 'job [0-9]+' <<<"$out" | awk '{print $2}')
wait_for "${job_ids[@]}"
check "a failed segment leaves no result" test ! -e "$scratch/flaky/$stem.mkv" -a ! -e "$scratch/flaky/$stem.csv"
parts="$scratch/flaky/.velmor-batch/$stem/parts"
message=$("$root/scripts/velmor-join" --segments 4 "$scratch/joined.mkv" "$parts"/part-{1,2,3,4}.mkv 2>&1) || true
check "the join names the missing segment" \
  grep -q "^velmor-join: missing segments 3 of 4 " <<<"$message"
rm "$scratch/fail"
out=$("$root/scripts/velmor-slurm" "${flaky[@]}")
check "the rerun renders only segment 3" grep -q "segments 3 of 4 in array job" <<<"$out"
mapfile -t job_ids < <(grep -oE 'job [0-9]+' <<<"$out" | awk '{print $2}')
wait_for "${job_ids[@]}"
check "the rerun gives the whole run's frames" \
  cmp -s <(hashes "$scratch/whole.mkv") <(hashes "$scratch/flaky/$stem.mkv")
check "the rerun gives the whole run's report" cmp -s "$scratch/whole.csv" "$scratch/flaky/$stem.csv"

# A name a script's string cannot hold is refused before anything is submitted.
mkdir "$scratch/quoted"
cp "$inputs/$clip_name" "$scratch/quoted/a\"b.mp4"
message=$("$root/scripts/velmor-slurm" --runner "$runner" --script "$scratch/motion.avs" \
  --segments 2 --output "$scratch/quoted-out" "$scratch/quoted" 2>&1) && status=0 || status=$?
check "a double quote in a name is refused" \
  test "$status" = 1 -a -n "$(grep -F "a script's string cannot hold its name" <<<"$message")"

if [ "$failures" -ne 0 ]; then
  echo "$failures checks FAILED; the cluster's logs:"
  tail -n 20 "$scratch"/cluster/log/*.log
  find "$scratch" -name '*.log' -path '*logs*' -exec tail -n 5 {} + 2>/dev/null | tail -n 60
  exit 1
fi
echo "velmor-slurm: every check passed"
