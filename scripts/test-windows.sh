#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit Windows release folder (Velmor.dll in the MSVC C++ ABI with clang and
# lld-link, velmor-run.exe with mingw-w64) and checks, under Wine, that velmor-run.exe with
# Velmor.dll gives the Linux build's bytes, messages and exit codes, and that a host built in
# MSVC mode from plugin/avisynth.h alone gets the same frames (tests/windows/foreign_host.sh).
# Needs the Linux build in build/ (scripts/build.sh). Fails loudly when the toolchain or Wine
# cannot be had; it never passes without running.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fail() { echo "windows: FAILED: $*" >&2; exit 1; }

scripts/install-deps.sh all || fail "could not install mingw-w64 and Wine"
command -v i686-w64-mingw32-g++-posix >/dev/null || fail "i686-w64-mingw32-g++-posix is missing"
for tool in clang lld-link llvm-dlltool llvm-readobj; do
  command -v $tool >/dev/null || fail "$tool is missing"
done
command -v wine >/dev/null || fail "wine is missing"
[ -x build/cli/velmor-run ] || fail "build the Linux side first (scripts/build.sh)"

scripts/build-windows.sh >/dev/null || fail "the Windows build failed"
dist=$root/dist/windows
table=$(i686-w64-mingw32-objdump -p "$dist/Velmor.dll") || fail "objdump failed"
names=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<< "$table" | grep -E '^\s+\[' | awk '{print $NF}')
[ "$names" = "_AvisynthPluginInit@4" ] ||
  fail "Velmor.dll must export only _AvisynthPluginInit@4, it exports: $names"
# The plug-in and the runner's layer to it need nothing but what every Windows has, and carry
# SafeSEH tables of their exception handlers.
for dll in Velmor.dll velmor-boundary.dll; do
  imports=$(i686-w64-mingw32-objdump -p "$dist/$dll" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  for name in $imports; do
    case $name in kernel32.dll | msvcrt.dll | ntdll.dll) ;; *) fail "$dll imports $name" ;; esac
  done
  handlers=$(llvm-readobj --coff-load-config "$dist/$dll" | awk '/SEHandlerCount:/ {print $2}')
  [ "${handlers:-0}" -gt 0 ] || fail "$dll has no SafeSEH table"
done
# No C runtime startup code runs in them, so no static constructors either.
# shellcheck disable=SC2016  # a section name, not an expansion
find build-windows-msvc -name '*.obj' -exec llvm-objdump -h {} + | grep -qF '.CRT$XC' &&
  fail "code of the MSVC-mode build has static constructors, which nothing would run"

work=$(mktemp -d /tmp/velmor-wine.XXXXXX)
trap 'WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || fail "wineboot could not make a prefix"
wineserver -p 60 >/dev/null 2>&1

cases=$work/cases
mkdir -p "$cases"
linux_run=$root/build/cli/velmor-run
cd "$cases"
# Small input clips, made by the Linux build from the built-in scene.
"$root/tests/windows/make_clips.sh" "$linux_run" || exit 1

n=0
add() {  # add NAME SCRIPT [OPTIONS]: one case, a script file and the runner's options
  n=$((n + 1))
  printf '%s\n' "$2" > "case$n.avs"
  echo "$1" > "case$n.name"
  echo "${3:-}" > "case$n.opts"
}
for mode in 1 2 3 4 5 6; do
  for denoise in true false; do
    for strength in -1 15 40; do
      add "mode $mode denoise $denoise strength $strength" \
        "Velmor(RawSource(\"a.yuy2\", 64, 48, \"YUY2\"), mode=$mode, strength=$strength, denoise=$denoise)"
    done
  done
  add "mode $mode on a short clip" "RawSource(\"odd.yuy2\", 38, 7, \"YUY2\").Velmor(mode=$mode, strength=3)"
done
add "MaskedMix YUY2" 'a = RawSource("a.yuy2", 64, 48, "YUY2")
b = RawSource("b.yuy2", 64, 48, "YUY2")
MaskedMix(a, b, Velmor(a))'
add "MaskedMix RGB32" 'a = RawSource("a.rgb32", 64, 48, "RGB32")
MaskedMix(a, a.Velmor(mode=1), a)'
add "MaskedMix RGB32 mask" 'a = RawSource("a.rgb32", 64, 48, "RGB32")
b = RawSource("tall.rgb32", 64, 48, "RGB32")
MaskedMix(a, b, b)'
# The scripts of the stored references (tests/references/velmor_*.txt, first line): the Linux
# runner's frames are checked against those hashes by the test suite, so equal bytes here mean
# the Windows build gives the stored frames too.
for reference in "$root"/tests/references/velmor_*.txt; do
  add "reference $(basename "$reference" .txt)" "$(head -n 1 "$reference" | sed 's/^# //')"
done
# The other cases run on one thread per core; these pin the thread count and the kernels.
add "MaskedMix YUY2 on one thread" 'a = RawSource("a.yuy2", 64, 48, "YUY2")
b = RawSource("b.yuy2", 64, 48, "YUY2")
MaskedMix(a, b, Velmor(a))' "--threads 1"
add "MaskedMix YUY2 on two threads" 'a = RawSource("a.yuy2", 64, 48, "YUY2")
b = RawSource("b.yuy2", 64, 48, "YUY2")
MaskedMix(a, b, Velmor(a))' "--threads 2"
add "mode 5 scalar" 'Velmor(RawSource("a.yuy2", 64, 48, "YUY2"), mode=5, strength=15)' "--cpu=c"
add "mode 6 scalar on three threads" 'RawSource("odd.yuy2", 38, 7, "YUY2").Velmor(mode=6, strength=3)' "--cpu=c --threads 3"
add "bad thread count" 'RawSource("a.yuy2", 64, 48, "YUY2")' "--threads 0"
add "info" 'RawSource("a.yuy2", 64, 48, "YUY2")' --info
add "invalid mode" 'Velmor(RawSource("a.yuy2", 64, 48, "YUY2"), mode=7)'
add "RGB32 Velmor" 'RawSource("a.rgb32", 64, 48, "RGB32").Velmor()'
add "RGB32 Velmor mode 0" 'RawSource("a.rgb32", 64, 48, "RGB32").Velmor(mode=0)'
add "incompatible clips" 'MaskedMix(RawSource("a.yuy2", 64, 48, "YUY2"), RawSource("a.rgb32", 64, 48, "RGB32"), RawSource("a.yuy2", 64, 48, "YUY2"))'
add "missing file" 'RawSource("nothing.yuy2", 64, 48, "YUY2")'
add "syntax error" 'Velmor(('
add "unknown argument" 'Velmor(RawSource("a.yuy2", 64, 48, "YUY2"), speed=2)'
# With the probe plug-in (PROBE: it and Velmor, as each platform builds them): script errors that
# one plug-in's clip raises below another's filters, passed up through the runner's clips, and
# the CPU flags as plug-ins see them.
add "error below Velmor" 'Velmor(FailFrom(RawSource("a.yuy2", 64, 48, "YUY2"), 3))' "PROBE"
add "error below MaskedMix and Velmor" 'a = RawSource("a.yuy2", 64, 48, "YUY2")
MaskedMix(a, RawSource("b.yuy2", 64, 48, "YUY2"), Velmor(FailFrom(a, 2)))' "PROBE --threads 1"
add "error in MaskedMix's base" 'a = RawSource("a.yuy2", 64, 48, "YUY2")
MaskedMix(FailFrom(a, 4, only=true), a, Velmor(a))' "PROBE --frames 2:4"
add "CPU flags through the layer" 'CpuFlags(2)' "PROBE --cpu=sse2"

# Linux results.
for ((i = 1; i <= n; i++)); do
  opts=$(sed "s|PROBE|--plugin $root/build/plugin/Velmor.so --plugin $root/build/tests/velmor_probe.so|" "case$i.opts")
  # shellcheck disable=SC2086  # the options are words
  "$linux_run" $opts "case$i.avs" -o "linux$i.out" > "linux$i.stdout" 2> "linux$i.stderr"
  echo $? > "linux$i.rc"
done
"$linux_run" > linux-usage.stdout 2> /dev/null; echo $? > linux-usage.rc
# The Windows build has no video support, so its usage line leaves out the encoder's options,
# --preview, --survey and the audio options.
sed -i -e 's/ \[--codec NAME\] \[--crf N|--bitrate RATE\] \[--preset NAME\] \[--autorotate\]//' \
  -e 's/ \[--preview N\]//' -e 's/ \[--survey N\]//' -e 's/ \[--no-audio|--audio FILE\]//' \
  -e 's/--stats FILE.csv|FILE.png/--stats FILE.csv/' linux*.stderr
# A missing input is named in the system's words on Windows, as outputs are.
sed -i 's/: No such file or directory (line /: File not found (error 2) (line /' linux*.stderr

# Windows results: one batch file, one Wine start.
cp "$dist"/* "$root/build-windows-msvc/tests/windows/velmor_probe.dll" .
{
  echo '@echo off'
  for ((i = 1; i <= n; i++)); do
    opts=$(sed 's|PROBE|--plugin Velmor.dll --plugin velmor_probe.dll|' "case$i.opts")
    echo "velmor-run.exe $opts case$i.avs -o win$i.out > win$i.stdout 2> win$i.stderr"
    echo ">win$i.rc echo %ERRORLEVEL%"
  done
  echo 'velmor-run.exe > win-usage.stdout 2> nul'
  echo '>win-usage.rc echo %ERRORLEVEL%'
} | sed 's/$/\r/' > cases.bat
wine cmd /c cases.bat > /dev/null 2>&1

passed=0
failed=0
check() {  # check NAME LINUX_FILE WINDOWS_FILE
  if [ -e "$2" ] || [ -e "$3" ]; then
    if ! cmp -s <(tr -d '\r' < "$2" 2>/dev/null) <(tr -d '\r' < "$3" 2>/dev/null); then
      echo "windows: $1: $(basename "$3") differs from Linux" >&2
      return 1
    fi
  fi
  return 0
}
for ((i = 1; i <= n; i++)); do
  name=$(cat "case$i.name")
  ok=1
  check "$name" "linux$i.rc" "win$i.rc" || ok=0
  check "$name" "linux$i.stderr" "win$i.stderr" || ok=0
  check "$name" "linux$i.stdout" "win$i.stdout" || ok=0
  # A case that succeeds on Linux must have produced something to compare (but --info alone).
  if [ "$(cat "linux$i.rc")" = 0 ] && [ ! -s "linux$i.out" ] && [ ! -s "linux$i.stdout" ]; then
    echo "windows: $name: the Linux run produced nothing to compare" >&2
    ok=0
  fi
  if [ -e "linux$i.out" ] || [ -e "win$i.out" ]; then
    cmp -s "linux$i.out" "win$i.out" || { echo "windows: $name: output bytes differ" >&2; ok=0; }
  fi
  if [ $ok = 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
if check "usage" linux-usage.rc win-usage.rc; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
# YUV4MPEG through pipes, as a Windows user runs it with ffmpeg.exe: Linux's ffmpeg feeds the exe,
# whose stream goes on to ffmpeg again, and gives the Linux runner's bytes; a stream cut short
# fails with the Linux runner's message.
pipes() {
  local mix='a = Y4MSource("-")
MaskedMix(a, a.Velmor(mode=2), Velmor(a))'
  ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 12 \
    -f yuv4mpegpipe -pix_fmt yuv422p - > feed.y4m || return 1
  "$linux_run" -c y4m -e "$mix" -o - < feed.y4m > linux-pipe.y4m || return 1
  ffmpeg -v error -i feed.y4m -f yuv4mpegpipe -pix_fmt yuv422p - |
    wine velmor-run.exe --threads 2 -c y4m -e "$mix" -o - 2> win-pipe.stderr |
    tee win-pipe.y4m | ffmpeg -v error -i - -c:v ffv1 -y win-pipe.mkv || return 1
  cmp -s linux-pipe.y4m win-pipe.y4m || { echo "windows: the piped stream differs" >&2; return 1; }
  [ "$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 \
    win-pipe.mkv)" = 12 ] || { echo "windows: ffmpeg did not get 12 frames" >&2; return 1; }
  head -c 100000 feed.y4m | "$linux_run" -e "$mix" -o cut.out > /dev/null 2> linux-cut.stderr
  echo $? > linux-cut.rc
  head -c 100000 feed.y4m | wine velmor-run.exe -e "$mix" -o cut.out > /dev/null 2> win-cut.stderr
  echo $? > win-cut.rc
  check "a stream cut short" linux-cut.rc win-cut.rc && check "a stream cut short" \
    linux-cut.stderr win-cut.stderr && [ ! -e cut.out ]
}
if pipes; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
# One program: velmor-run.exe needs no DLL but the system's and the plug-in boundary.
for name in $(i686-w64-mingw32-objdump -p "$dist/velmor-run.exe" | awk '/DLL Name:/ {print tolower($3)}'); do
  case $name in kernel32.dll | msvcrt.dll | shell32.dll | ntdll.dll | velmor-boundary.dll) ;;
    *) echo "windows: velmor-run.exe imports $name" >&2; failed=$((failed + 1)) ;;
  esac
done
"$root/tests/windows/runner_unicode.sh" "$dist" "$linux_run" || failed=$((failed + 1))
echo "windows: the DLL exports _AvisynthPluginInit@4 only and imports system DLLs only;" \
  "$n scripts compared under Wine"
echo "windows: $passed passed, $failed failed"

# The same DLL in a host of Visual C++'s ABI that knows nothing of this project's host.
cd "$root" || fail "no $root"
foreign=0
tests/windows/foreign_host.sh build-windows-msvc "$linux_run" || foreign=1
[ "$failed" = 0 ] && [ "$foreign" = 0 ]
