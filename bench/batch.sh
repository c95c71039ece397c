#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A one-minute 1080p job through velmor-slurm on a one-node cluster of this machine (the test's,
# tests/slurm/cluster.sh), as 1, 4 and 7 segments: wall time from submitting to the joined file,
# the CPU time of everything (the driver with its indexing, every task, the join) and the join's
# own time. Each task gets an equal share of the cores (--cpus, and as many render threads). The
# figures go into docs/performance.md between the velmor-batch markers; the rest of that page is
# left as it is. Runs as root (the cluster's SlurmUser).
#   bench/batch.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
runner=$build/cli/velmor-run
[ "$(id -u)" -eq 0 ] || { echo "bench/batch.sh: runs its one-node cluster as root" >&2; exit 1; }
[ -x "$runner" ] || { echo "bench/batch.sh: no $runner (build first)" >&2; exit 1; }

source "$root/tests/slurm/cluster.sh"
scratch=$(mktemp -d /tmp/velmor-batch-bench.XXXXXX)
cleanup() {
  cluster_stop
  rm -rf -- "$scratch"
}
trap cleanup EXIT
cluster_start "$scratch/cluster"

# vtest.avi (10 fps) scaled to 1080p: 600 frames, one minute, H.264 as a camera would write it.
mkdir "$scratch/in"
ffmpeg -nostdin -v error -i /usr/share/doc/opencv-doc/examples/data/vtest.avi -t 60 \
  -vf scale=1920:1080 -c:v libx264 -preset veryfast -pix_fmt yuv420p "$scratch/in/clip.mp4"
cat >"$scratch/motion.avs" <<'EOF'
source = VideoSource("@INPUT@")
mask = Velmor(source, mode=2)
MaskedMix(source, mask, mask)
EOF
# Every task's CPU time, from the runner's own process.
cat >"$scratch/timed-runner" <<EOF
#!/bin/bash
[ "\$1" = --segment ] || exec "$runner" "\$@"  # the driver's --info counts as the driver's
TIMEFORMAT='%U %S'
{ time "$runner" "\$@" 2>&3; } 3>&2 2>>"$scratch/task-times"
EOF
chmod +x "$scratch/timed-runner"

cores=$(nproc)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}'; }
rows=()
for segments in 1 4 7; do
  cpus=$((cores / segments))
  out=$scratch/out-$segments
  : >"$scratch/task-times"
  start=$(now)
  TIMEFORMAT='%U %S'
  driver_cpu=$( { time "$root/scripts/velmor-slurm" --runner "$scratch/timed-runner" \
    --script "$scratch/motion.avs" --segments "$segments" --cpus "$cpus" --stats \
    --output "$out" "$scratch/in" >"$scratch/driver.out"; } 2>&1)
  jobs=$(grep -oE 'job [0-9]+' "$scratch/driver.out" | awk '{print $2}' | paste -sd,)
  while [ -n "$(squeue -h -j "$jobs" -o %i 2>/dev/null)" ]; do sleep 0.1; done
  wall=$(since "$start")
  if [ ! -f "$out/clip.mkv" ]; then
    echo "bench/batch.sh: $segments segments gave no clip.mkv; the logs:" >&2
    tail -n 5 "$out"/.velmor-batch/clip/logs/* >&2
    exit 1
  fi
  # The join's own time: the same command the join job ran, again, on the same parts.
  parts=() reports=()
  for k in $(seq "$segments"); do
    parts+=("$out/.velmor-batch/clip/parts/part-$k.mkv")
    reports+=("$out/.velmor-batch/clip/parts/part-$k.csv")
  done
  join_start=$(now)
  join_cpu=$( { time {
    "$root/scripts/velmor-join" --segments "$segments" -- "$scratch/join.csv" "${reports[@]}"
    "$root/scripts/velmor-join" --segments "$segments" --frames 600 -- "$scratch/join.mkv" "${parts[@]}"
  } >/dev/null; } 2>&1)
  join_wall=$(since "$join_start")
  cmp -s "$scratch/join.csv" "$out/clip.csv" || { echo "bench/batch.sh: joins differ" >&2; exit 1; }
  cpu=$(awk -v d="$driver_cpu" -v j="$join_cpu" 'BEGIN {split(d, a, " "); split(j, b, " ");
        total = a[1] + a[2] + b[1] + b[2]} {total += $1 + $2} END {printf "%.1f", total}' \
        "$scratch/task-times")
  rows+=("$(printf '| %d | %d x %d | %.1f s | %s s | %.1f s |' "$segments" "$segments" "$cpus" \
    "$wall" "$cpu" "$join_wall")")
  echo "${rows[-1]}"
  rm -rf -- "$out" "$scratch/join.mkv" "$scratch/join.csv"
done

page=$root/docs/performance.md
block=$scratch/block.md
{
  echo "<!-- velmor-batch:begin -->"
  echo "### Batch: one job as segments on Slurm (bench/batch.sh)"
  echo
  echo "A one-minute 1080p H.264 clip (600 frames), \`Velmor(mode=2)\` under \`MaskedMix\`, to"
  echo "\`.mkv\` with its \`--stats\` report, through \`scripts/velmor-slurm\` on a one-node cluster"
  echo "of this machine ($cores cores; $(date -u +%Y-%m-%d)). Wall: from submitting to the joined"
  echo "file. CPU: user + system time of the driver (which indexes the clip once), every task and"
  echo "the join. Join: the join's own wall time (concatenation plus the decode of every frame of"
  echo "the parts and of the joined file for the check). Load average before: $load_before;"
  echo "after: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared: figures move with it)."
  echo
  echo "| segments | tasks x cores | wall | CPU | join |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo "<!-- velmor-batch:end -->"
} >"$block"
if [ ! -f "$page" ]; then
  printf '# Performance\n\n' >"$page"
fi
if grep -q '^<!-- velmor-batch:begin -->$' "$page"; then
  awk -v block="$block" '
    /^<!-- velmor-batch:begin -->$/ {while ((getline line < block) > 0) print line; skip = 1; next}
    /^<!-- velmor-batch:end -->$/ {skip = 0; next}
    !skip {print}' "$page" >"$scratch/page.md"
else
  { cat "$page"; echo; cat "$block"; } >"$scratch/page.md"
fi
cat "$scratch/page.md" >"$page"
echo "bench/batch.sh: wrote the figures into $page"
