#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmark suite; extra arguments go to Google Benchmark
# (e.g. --benchmark_filter=1080p, or --benchmark_repetitions=15 for a busier machine). Prints per
# case ns/pixel with the spread of its repetitions, the ratio to a copy of the same bytes, the
# scalar / fastest ratio, whether each target is met and whether each CPU level is at least as
# fast as the one below it. Each case runs VELMOR_BENCH_REPETITIONS times (9), interleaved at
# random with the others so that a kernel and its copy see the same load on a shared machine;
# the verdicts take the medians. The runner and VideoSource jobs, which take every core, follow
# in a pass of their own, so the kernels' verdicts and the load they are judged by (read when the
# kernel cases end) are not theirs. The load average is printed before and after.
# Builds with GStreamer first time the velmor element in a pipeline against identity and against
# velmor denoise=false (bench/gst_bench.cpp), on a machine the jobs have not yet loaded. At the
# end the summary (the figures and verdicts, with the machine, its CPU, the load, the date and the
# commit) replaces the marked block of docs/performance.md (VELMOR_BENCH_PAGE names another page;
# VELMOR_BENCH_PAGE=none leaves it alone), so a new run updates that one section and nothing else.
set -eo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$here/build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target velmor_bench
page=${VELMOR_BENCH_PAGE:-$here/docs/performance.md}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_before=$(cat /proc/loadavg 2>/dev/null || echo unknown)
echo "load average before: $load_before"
# Debian builds its libbenchmark without NDEBUG, so Google Benchmark prints "Library was built as
# DEBUG" even though the suites are built as Release: that concerns the library's own timing loop,
# whose cost is nothing beside iterations of 0.1 ms and more. The line is replaced by what it means.
explain_debug() {
  sed 's/^\*\*\*WARNING\*\*\* Library was built as DEBUG\. Timings may be affected\.$/note: Debian'"'"'s Google Benchmark library is a DEBUG build (its own warning); the suites are built as Release and the figures stand/' >&2
}
# The GStreamer element first, in builds with GStreamer: its extra cost per frame over identity, at
# defaults and with denoise=false, in interleaved rounds of its own, before the suite's jobs load
# the machine.
: >"$out/gst.txt"
if [ -f "$build/bench/velmor_gst_bench" ] || grep -q '^VELMOR_WITH_GSTREAMER:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake --build "$build" --target velmor_gst_bench
  "$build/bench/velmor_gst_bench" "$@" 2> >(explain_debug) | tee "$out/gst.txt"
fi
# The suite fails when a filter matches none of its cases; that is no failure of the run when the
# filter picked the GStreamer cases instead.
status=0
"$build/bench/velmor_bench" --benchmark_min_time=0.1 \
  --benchmark_repetitions="${VELMOR_BENCH_REPETITIONS:-9}" \
  --benchmark_enable_random_interleaving=true "$@" 2> >(explain_debug) | tee "$out/kernels.txt" ||
  status=$?
if [ "$status" -ne 0 ]; then
  if grep -q '^Benchmark ' "$out/kernels.txt" || ! grep -q '^Benchmark ' "$out/gst.txt"; then
    exit "$status"
  fi
fi
[ "$page" = none ] && exit 0

# The summary: what the suites print after Google Benchmark's own table.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
levels=$(grep -m 1 -ow -e avx512f -e avx2 -e sse2 /proc/cpuinfo 2>/dev/null | sort -u | tr '\n' ' ')
virt=$(systemd-detect-virt 2>/dev/null || true)
commit=$(git -C "$here" describe --always --dirty 2>/dev/null || echo unknown)
{
  echo "## The latest run of bench/run.sh"
  echo
  echo "Written by \`bench/run.sh\` from its results; the next run replaces this section (edit"
  echo "nothing between its markers by hand)."
  echo
  echo "- date: $started"
  echo "- machine: $(uname -srm), ${virt:+in $virt, }$(nproc) cores for the process"
  echo "- CPU: ${cpu:-unknown} (${levels% })"
  echo "- load average before: $load_before; after: $(cat /proc/loadavg 2>/dev/null || echo unknown)"
  echo "- commit: $commit; repetitions: ${VELMOR_BENCH_REPETITIONS:-9}${*:+; arguments: $*}"
  echo
  echo '```text'
  sed -n '/^case  *res  *isa/,$p' "$out/kernels.txt"
  sed -n '/^GStreamer, /,$p' "$out/gst.txt"
  echo '```'
} >"$out/block.md"
"$here/bench/write-page.sh" "$page" "$out/block.md"
echo "wrote the results into $page"
