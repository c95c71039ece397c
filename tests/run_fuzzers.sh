#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target of build-asan (tests/run_sanitized.sh builds it) for a bounded
# time, as many at once as there are cores, starting from its seeds (fuzz/corpus/<name>/) and
# every finding kept so far (fuzz/regressions/<name>/). A finding fails the run; its input is left in
# build-asan/fuzz-findings/<name>/, to be fixed and then kept in fuzz/regressions/<name>/.
# Usage: tests/run_fuzzers.sh [seconds per fuzzer]     (default: VELMOR_FUZZ_SECONDS or 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${VELMOR_FUZZ_SECONDS:-60}}
names=(script arguments kernels raw_source)
# Built only with FFmpeg (VELMOR_WITH_FFMPEG).
if [ -x build-asan/fuzz/fuzz_video_source ]; then
  names+=(video_source)
else
  echo "SKIPPED: fuzz_video_source (this build has no FFmpeg)" >&2
fi
for name in "${names[@]}"; do
  [ -x "build-asan/fuzz/fuzz_$name" ] || { echo "no build-asan/fuzz/fuzz_$name: run tests/run_sanitized.sh first" >&2; exit 1; }
done

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=build-asan/fuzz-work
rm -rf "$work" build-asan/fuzz-findings
run_one() {
  local name=$1 seconds=$2 work=$3
  mkdir -p "$work/$name" "build-asan/fuzz-findings/$name"
  # The first directory takes what the run finds; the seeds and regressions are only read.
  if "build-asan/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="build-asan/fuzz-findings/$name/" \
    "$work/$name" "fuzz/corpus/$name" "fuzz/regressions/$name" >"$work/$name.log" 2>&1; then
    echo "fuzz_$name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs in ${seconds}s, no finding"
  else
    echo "fuzz_$name FOUND A FAULT (input in build-asan/fuzz-findings/$name/):" >&2
    tail -n 40 "$work/$name.log" >&2
    return 1
  fi
}
export -f run_one
# All at once where there are cores for them (each holds at most 2 GB): the run takes one
# fuzzer's time, and each fuzzer still gets its whole time.
jobs=$(nproc)
[ "$jobs" -gt ${#names[@]} ] && jobs=${#names[@]}
[ "$jobs" -lt 2 ] && jobs=2
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$work"
grep -h "kernel variants compared" "$work/kernels.log"
