#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Velmor.dll in a host built in MSVC mode from plugin/avisynth.h alone (foreign_host.exe),
# under Wine, and checks its frames against the Linux runner's for every mode, denoise on and
# off, and MaskedMix in YUY2 and RGB32, plus the script errors and that nothing is left alive.
#   tests/windows/foreign_host.sh MSVC_BUILD_DIR LINUX_RUNNER
# Uses the Wine prefix in WINEPREFIX (a fresh one of its own when unset); KEEP_WORK=1 keeps the
# work folder (the cases, the references and the host's output) for a look afterwards.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
linux_run=$(realpath "$2")
fail() { echo "foreign host: FAILED: $*" >&2; exit 1; }
[ -f "$build/plugin/Velmor.dll" ] || fail "no $build/plugin/Velmor.dll"
[ -f "$build/tests/windows/foreign_host.exe" ] || fail "no $build/tests/windows/foreign_host.exe"
[ -x "$linux_run" ] || fail "no Linux runner at $linux_run"

work=$(mktemp -d /tmp/velmor-foreign.XXXXXX)
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=1
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot -i >/dev/null 2>&1 || fail "wineboot could not make a prefix"
fi
cleanup() {
  [ $own_prefix = 1 ] && wineserver -k >/dev/null 2>&1
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
cd "$work" || fail "no work folder"
cp "$build/plugin/Velmor.dll" "$build/tests/windows/foreign_host.exe" .

"$here/make_clips.sh" "$linux_run" || exit 1

# The reference: the Linux runner with new frames poisoned as the test host poisons them.
n=0
reference() {  # reference SCRIPT: the Linux runner's output of SCRIPT, as expect$n.raw
  n=$((n + 1))
  VELMOR_POISON=0xA5 "$linux_run" --threads 1 -e "$1" -o "expect$n.raw" ||
    fail "the Linux runner failed on: $1"
}
: > cases.txt
for mode in 1 2 3 4 5 6; do
  for denoise in 1 0; do
    flag=$([ $denoise = 1 ] && echo true || echo false)
    for strength in 15 -1; do
      reference "Velmor(RawSource(\"a.yuy2\", 64, 48, \"YUY2\"), mode=$mode, strength=$strength, denoise=$flag)"
      echo "velmor a.yuy2 64 48 YUY2 $mode $strength $denoise expect$n.raw" >> cases.txt
    done
    reference "Velmor(RawSource(\"odd.yuy2\", 38, 7, \"YUY2\"), mode=$mode, strength=3, denoise=$flag)"
    echo "velmor odd.yuy2 38 7 YUY2 $mode 3 $denoise expect$n.raw" >> cases.txt
  done
done
reference 'a = RawSource("a.yuy2", 64, 48, "YUY2")
MaskedMix(a, RawSource("b.yuy2", 64, 48, "YUY2"), Velmor(a))'
echo "mix a.yuy2 b.yuy2 velmor 64 48 YUY2 expect$n.raw" >> cases.txt
reference 'MaskedMix(RawSource("a.yuy2", 64, 48, "YUY2"), RawSource("b.yuy2", 64, 48, "YUY2"), RawSource("b.yuy2", 64, 48, "YUY2"))'
echo "mix a.yuy2 b.yuy2 b.yuy2 64 48 YUY2 expect$n.raw" >> cases.txt
reference 'MaskedMix(RawSource("a.rgb32", 64, 48, "RGB32"), RawSource("tall.rgb32", 64, 48, "RGB32"), RawSource("tall.rgb32", 64, 48, "RGB32"))'
echo "mix a.rgb32 tall.rgb32 tall.rgb32 64 48 RGB32 expect$n.raw" >> cases.txt
reference 'MaskedMix(RawSource("tall.rgb32", 64, 48, "RGB32"), RawSource("a.rgb32", 64, 48, "RGB32"), RawSource("a.rgb32", 64, 48, "RGB32"))'
echo "mix tall.rgb32 a.rgb32 a.rgb32 64 48 RGB32 expect$n.raw" >> cases.txt
cat >> cases.txt <<'CASES'
error a.rgb32 64 48 RGB32 1 Velmor: sorry RGB32 not yet supported
error a.yuy2 64 48 YUY2 7 Velmor: invalid differencing mode
error a.yuy2 64 48 YUY2 0 Velmor: invalid differencing mode
oom Velmor a.yuy2 64 48 YUY2 Velmor: out of memory
oom MaskedMix a.yuy2 64 48 YUY2 MaskedMix: out of memory
oom MaskedMix a.rgb32 64 48 RGB32 MaskedMix: out of memory
raise Velmor a.yuy2 64 48 YUY2 3
raise MaskedMix a.yuy2 64 48 YUY2 2
raise MaskedMix a.rgb32 64 48 RGB32 0
CASES
cases=$(wc -l < cases.txt)

levels="c sse2"
grep -qw avx2 /proc/cpuinfo && levels="$levels avx2"
failed=0
for level in $levels; do
  wine foreign_host.exe Velmor.dll cases.txt "$level" > "run-$level.txt" 2>&1
  rc=$?
  tr -d '\r' < "run-$level.txt" | grep -v '^foreign host ('
  if [ $rc != 0 ]; then
    echo "foreign host: FAILED at CPU level $level (exit $rc)" >&2
    failed=1
  fi
done
[ $failed = 0 ] || exit 1
echo "foreign host: Velmor.dll in a Visual C++-style host: $cases cases at CPU levels $levels passed"
