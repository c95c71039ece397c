#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmor-run.exe as a Windows user meets it, under Wine: non-ASCII names of scripts, clips,
# outputs and the install folder under the ANSI code pages 1252, 1251 and 932; nothing left
# behind by a failed, ended (TerminateProcess) or interrupted (Ctrl-C) run; device names in any
# spelling; error messages with the system's reason; where plug-ins are looked for.
# Usage: tests/windows/runner_unicode.sh DIST_DIR LINUX_RUNNER   (scripts/test-windows.sh runs it)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$(cd "$1" && pwd)
linux_run=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")

fail() { echo "windows-names: FAILED: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/velmor-wine-names.XXXXXX)
trap 'WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || fail "wineboot could not make a prefix"
wineserver -p 60 >/dev/null 2>&1

# Wine takes the ANSI code page from the locale (LC_ALL), and needs that locale to exist; a
# private locale folder holds the three, so nothing on the machine changes.
export LOCPATH=$work/locales
mkdir -p "$LOCPATH"
for locale in C de_DE ru_RU ja_JP; do
  localedef -i "$locale" -f UTF-8 "$LOCPATH/$locale.UTF-8" 2>/dev/null ||
    fail "localedef cannot make $locale.UTF-8 (the locales package has the sources)"
done

# The helpers: the code page probe, and DLLs for the plug-in loading cases.
gcc=i686-w64-mingw32-gcc
tools=$work/tools
mkdir -p "$tools"
(
  cd "$tools" &&
    $gcc -O2 "$here/code_page.c" -o code_page.exe &&
    $gcc -O2 -shared -DPROBE_DEPENDENCY "$here/dll_probe.c" -o probe_dep.dll \
      -Wl,--out-implib,libprobe_dep.a &&
    $gcc -O2 -shared "$here/dll_probe.c" "$here/dll_probe.def" -o probe.dll -L. -lprobe_dep &&
    i686-w64-mingw32-dlltool -d "$here/probe_absent.def" -l libabsent.a &&
    $gcc -O2 -shared "$here/dll_probe.c" "$here/dll_probe.def" -o probe_absent.dll libabsent.a &&
    $gcc -O2 "$here/hold_file.c" -o hold_file.exe
) || fail "building the helper programs failed"

passed=0
failed=0
note() {  # note OK NAME [WHY]: counts one case
  if [ "$1" = 1 ]; then passed=$((passed + 1)); else
    failed=$((failed + 1))
    echo "windows-names: $2: ${3:-failed}" >&2
  fi
}

cases=$work/cases
mkdir -p "$cases"
cd "$cases" || fail "no case folder"
cp "$dist"/* .
"$linux_run" -e 'SceneSource(64, 48, "YUY2", 6)' -o a.yuy2 || fail "making a.yuy2"
"$linux_run" -e 'RawSource("a.yuy2", 64, 48, "YUY2").Velmor(mode=2)' -o mask.yuy2 ||
  fail "making mask.yuy2"
"$linux_run" -e 'SceneSource(64, 48, "RGB32", 6)' -o near.yuy2 || fail "making near.yuy2"

# run LOCALE ARGS...: the runner ($runner, else velmor-run.exe here) under that locale (C is
# code page 1252 with English messages); its stdout, stderr and exit code go to out, err and rc.
# Wine itself now and then loses its server connection as a program starts ("wine client error:0:
# recvmsg: Connection reset by peer"), before any of the program runs: such a start is made once
# more.
wine_lost_its_server() { grep -q '^wine client error:' "$@" 2> /dev/null; }
run() {
  local locale=$1
  shift
  for _ in 1 2; do
    LC_ALL=$locale.UTF-8 timeout 120 wine "${runner:-velmor-run.exe}" "$@" > out 2> err
    echo $? > rc
    wine_lost_its_server err || break
  done
}
leftovers() { find . -name '.*velmor-*' | head -3; }

# --- Names under three code pages -----------------------------------------------------------
# Each name is used for a script, the clip it reads and the output it writes; "ä" is in 1252
# only, Cyrillic in 1251 only, Japanese in 932 only, and the last name in none of them.
names=("Ergebnis_ä" "клип_мир" "clip_動き" "Jürgen_Привет_動き")
for entry in de_DE:1252 ru_RU:1251 ja_JP:932; do
  locale=${entry%%:*}
  page=${entry#*:}
  got=$(LC_ALL=$locale.UTF-8 wine "$tools/code_page.exe" | tr -d '\r')
  [ "$got" = "$page" ] || fail "$locale gives code page '$got' under this Wine, not $page"
  for name in "${names[@]}"; do
    what="code page $page, '$name'"
    cp a.yuy2 "$name.yuy2"
    # A near match of the output's name that must stay untouched ("ä" falls back to "a").
    cp near.yuy2 "Ergebnis_a.yuy2"
    printf 'clip = RawSource("%s.yuy2", 64, 48, "YUY2")\r\nclip.Velmor(mode=2)\r\n' "$name" \
      > "$name.avs"
    run "$locale" "$name.avs" -o "out_$name.yuy2"
    ok=1
    [ "$(cat rc)" = 0 ] || { ok=0; note 0 "$what" "exit $(cat rc): $(cat err)"; }
    [ $ok = 1 ] && { cmp -s "out_$name.yuy2" mask.yuy2 || { ok=0; note 0 "$what" "output bytes differ"; }; }
    [ $ok = 1 ] && { cmp -s Ergebnis_a.yuy2 near.yuy2 || { ok=0; note 0 "$what" "a near match was written"; }; }
    [ $ok = 1 ] && note 1 "$what"
    # One message, in UTF-8, naming the clip as written.
    # The reason is the system's, in the locale's language: "File not found (error 2)" in English.
    run "$locale" -e "RawSource(\"нет_$name.yuy2\", 64, 48, \"YUY2\")" -o x.yuy2
    expected=$(tr -d '\r' < err)
    [ "$(cat rc)" = 1 ] && [ "${expected#"velmor-run: RawSource: cannot open 'нет_$name.yuy2': "}" != "$expected" ] &&
      [ "${expected%" (error 2) (line 1)"}" != "$expected" ]
    note $((! $?)) "$what, message" "got: $(cat err)"
    # The same line written to a console (a pseudo-terminal, which Wine gives a console).
    shown=$(LC_ALL=$locale.UTF-8 script -qec "stty cols 400; wine velmor-run.exe -e \
      'RawSource(\"нет_$name.yuy2\", 64, 48, \"YUY2\")' -o x.yuy2" /dev/null |
      sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r\n')
    [ "$shown" = "$expected" ]
    note $((! $?)) "$what, message on a console" "shown: $shown"
    rm -f "$name.yuy2" "$name.avs" "out_$name.yuy2"
  done
  # Installed in a folder whose name no code page holds, run from another folder.
  inst="$WINEPREFIX/drive_c/users/Jürgen/Велмор 動き"
  mkdir -p "$inst"
  cp "$dist"/* "$inst/"
  runner='C:\users\Jürgen\Велмор 動き\velmor-run.exe' run "$locale" -e \
    'RawSource("a.yuy2", 64, 48, "YUY2").Velmor(mode=2)' -o installed.yuy2
  [ "$(cat rc)" = 0 ] && cmp -s installed.yuy2 mask.yuy2
  note $((! $?)) "code page $page, install folder" "$(cat err)"
  rm -rf "$inst" installed.yuy2
done

# --- Device names: written in place, nothing created ----------------------------------------
big='SceneSource(640, 480, "YUY2", 60)'
for device in nul NUL nUl NUL: nul: nul.yuy2 NUL.txt 'sub\nul' '\\.\NUL' '\\.\nul'; do
  run C -e "$big" -o "$device"
  [ "$(cat rc)" = 0 ] && [ -z "$(leftovers)" ] && [ ! -e "$device" ] && [ ! -e sub ]
  note $((! $?)) "-o $device" "exit $(cat rc), left: $(leftovers) $(cat err)"
done

# The console, which a pseudo-terminal gives the program.
for device in con CON: Con.yuy2; do
  for _ in 1 2; do
    shown=$(LC_ALL=C.UTF-8 script -qec "wine velmor-run.exe -e 'SceneSource(8, 2, \"YUY2\", 1)' \
      -o $device; echo \" exit \$?\"" /dev/null | tr -d '\r')
    wine_lost_its_server <<< "$shown" || break
  done
  [[ $shown == *" exit 0" ]] && [ -z "$(leftovers)" ] && [ ! -e "$device" ]
  note $((! $?)) "-o $device" "$(tail -c 200 <<< "$shown")"
done
run C -e 'RawSource("a.yuy2", 64, 48, "YUY2").Velmor(mode=2)' -o -
[ "$(cat rc)" = 0 ] && cmp -s out mask.yuy2
note $((! $?)) "-o -" "exit $(cat rc): $(cat err)"

# --- Nothing left behind, the existing output untouched -------------------------------------
# Long enough to be ended mid-run (2 GB), short enough that a runner that ignores the ending
# cannot fill the disk.
long_run='SceneSource(1920, 1080, "YUY2", 500)'
wait_for_temporary() {
  for _ in $(seq 1 120); do
    [ -n "$(leftovers)" ] && return 0
    sleep 0.25
  done
  return 1
}
for ending in TerminateProcess Ctrl-C; do
  cp near.yuy2 kept.yuy2
  LC_ALL=C.UTF-8 timeout 60 wine velmor-run.exe --threads 1 -e "$long_run" -o kept.yuy2 2> err &
  pid=$!
  wait_for_temporary || { kill -9 $pid; fail "$ending: no temporary file appeared"; }
  if [ $ending = TerminateProcess ]; then
    wine taskkill /F /IM velmor-run.exe > /dev/null 2>&1
  else
    kill -INT $pid  # Wine hands SIGINT to the program as CTRL_C_EVENT
  fi
  wait $pid
  status=$?
  sleep 1  # the server closes the ended process's handles
  ok=1
  [ -z "$(leftovers)" ] || { ok=0; note 0 "$ending" "left $(leftovers)"; }
  [ $ok = 1 ] && { cmp -s kept.yuy2 near.yuy2 || { ok=0; note 0 "$ending" "the output changed"; }; }
  # STATUS_CONTROL_C_EXIT, 0xC000013A, of which a Unix parent sees the low byte.
  if [ $ok = 1 ] && [ $ending = Ctrl-C ] && [ $status != $((0xC000013A & 0xFF)) ]; then
    ok=0
    note 0 "$ending" "exit status $status, not STATUS_CONTROL_C_EXIT"
  fi
  [ $ok = 1 ] && note 1 "$ending"
done

# --- Errors: the system's reason, before rendering, nothing left ----------------------------
short_run='SceneSource(640, 480, "YUY2", 100)'  # 60 MB, should a check come only at the end
long=$(printf 'folder_%.0s' $(seq 1 14))  # 98 characters
mkdir -p folder.yuy2
cp near.yuy2 readonly.yuy2
wine attrib +r readonly.yuy2 > /dev/null 2>&1
# NAME | OUTPUT | what stderr must hold
while IFS='|' read -r what output expected; do
  run C -e "$short_run" -o "$output"
  [ "$(cat rc)" = 1 ] && grep -qF -- "$expected" err && [ -z "$(leftovers)" ]
  note $((! $?)) "$what" "exit $(cat rc): $(cat err)"
done << 'EOF'
missing folder|nofolder\x.yuy2|velmor-run: cannot write 'nofolder\x.yuy2': Path not found (error 3)
a folder|folder.yuy2|velmor-run: cannot write 'folder.yuy2': it is a folder
a read-only file|readonly.yuy2|velmor-run: cannot replace 'readonly.yuy2': Access denied (error 5); the file is read-only
EOF
cmp -s readonly.yuy2 near.yuy2
note $((! $?)) "a read-only file stays as it was"
wine attrib -r readonly.yuy2 > /dev/null 2>&1
# A target another program holds open without sharing it for deletion fails before rendering.
cp near.yuy2 held.yuy2
printf '%s\r\n' "$short_run" > held.avs
LC_ALL=C.UTF-8 timeout 120 wine "$tools/hold_file.exe" held.yuy2 \
  "velmor-run.exe held.avs -o held.yuy2 2> err" > /dev/null 2>&1
[ "$(tr -d '\r' < err)" = "velmor-run: cannot replace 'held.yuy2': it is in use by another program: Sharing violation (error 32)" ] &&
  cmp -s held.yuy2 near.yuy2 && [ -z "$(leftovers)" ]
note $((! $?)) "a target held open by another program" "$(cat err)"

# RawSource's errors read as the Linux runner's.
: > empty.yuy2
head -c 1000 a.yuy2 > short.yuy2
for clip in folder.yuy2 empty.yuy2 short.yuy2; do
  script="RawSource(\"$clip\", 64, 48, \"YUY2\")"
  "$linux_run" -e "$script" -o x.yuy2 2> linux.err
  run C -e "$script" -o x.yuy2
  [ "$(cat rc)" = 1 ] && cmp -s <(tr -d '\r' < err) linux.err
  note $((! $?)) "RawSource: '${clip:0:20}'" "$(cat err) / Linux: $(cat linux.err)"
done

# A clip that is not there: the system's reason, as for outputs.
while IFS='|' read -r clip expected; do
  run C -e "RawSource(\"$clip\", 64, 48, \"YUY2\")" -o x.yuy2
  [ "$(cat rc)" = 1 ] && [ "$(tr -d '\r' < err)" = "$expected" ]
  note $((! $?)) "RawSource: '${clip:0:20}'" "$(cat err)"
done << END
nothing_ä.yuy2|velmor-run: RawSource: cannot open 'nothing_ä.yuy2': File not found (error 2) (line 1)
$long/none.yuy2|velmor-run: RawSource: cannot open '$long/none.yuy2': Path not found (error 3) (line 1)
END
run C missing.avs -o x.yuy2
[ "$(cat rc)" = 1 ] &&
  [ "$(tr -d '\r' < err)" = "velmor-run: cannot read script 'missing.avs': File not found (error 2)" ]
note $((! $?)) "a script that is not there" "$(cat err)"

# Writing over the script's own input gives what the Linux runner gives.
cp a.yuy2 same.yuy2
run C -e 'RawSource("same.yuy2", 64, 48, "YUY2").Velmor(mode=2)' -o same.yuy2
[ "$(cat rc)" = 0 ] && cmp -s same.yuy2 mask.yuy2 && [ -z "$(leftovers)" ]
note $((! $?)) "writing over the input" "exit $(cat rc): $(cat err)"

# Paths past 260 characters: the script, its clip and the output.
deep="$long/$long/$long/ä_動き"
mkdir -p "$deep"
win_deep=${deep//\//\\}
cp a.yuy2 "$deep/clip.yuy2"
printf 'RawSource("%s", 64, 48, "YUY2").Velmor(mode=2)\r\n' "$win_deep\\clip.yuy2" > "$deep/s.avs"
run ja_JP "$win_deep\\s.avs" -o "$win_deep\\out.yuy2"
[ "$(cat rc)" = 0 ] && cmp -s "$deep/out.yuy2" mask.yuy2 && [ -z "$(leftovers)" ]
note $((! $?)) "a path of ${#deep} characters" "exit $(cat rc): $(cat err)"

# --- Plug-ins: looked for only where the runner says; load errors in words ------------------
mkdir -p dep absent alone
cp "$tools/probe.dll" "$tools/probe_dep.dll" dep/
cp "$tools/probe_absent.dll" absent/
cp Velmor.dll wide.dll
# The same DLL marked as built for x86-64.
pe=$(od -An -tu4 -j60 -N4 wide.dll | tr -d ' ')
printf '\x64\x86' | dd of=wide.dll bs=1 seek=$((pe + 4)) conv=notrunc 2>/dev/null
cp README.txt notadll.dll
# NAME | --plugin | what stderr must hold
while IFS='|' read -r what plugin expected; do
  run C --plugin "$plugin" -e 'SceneSource(64, 48, "YUY2", 6)' -o x.yuy2
  [ "$(cat rc)" = 1 ] && grep -qF -- "$expected" err
  note $((! $?)) "plug-in: $what" "exit $(cat rc): $(cat err)"
done << 'EOF'
no such file|Z:\nothere\Velmor.dll|LoadPlugin: cannot load 'Z:\nothere\Velmor.dll': Module not found (error 126); there is no such file
not a DLL|notadll.dll|(error 193); the file is not a Windows DLL
a 64-bit DLL|wide.dll|(error 193); it is a 64-bit DLL, and this runner is 32-bit
a missing dependency|absent\probe_absent.dll|(error 126); it needs velmor_absent.dll, found neither beside it nor on the DLL search path
EOF
# A plug-in in another folder finds the DLLs beside it (LOAD_WITH_ALTERED_SEARCH_PATH).
run C --plugin 'dep\probe.dll' -e 'SceneSource(64, 48, "YUY2", 6)' -o x.yuy2
note $((! $(cat rc))) "plug-in: its dependency beside it" "$(cat err)"
# VELMOR_PLUGIN, else beside the runner, and no build folder baked in.
cp "$dist"/* alone/ && rm alone/Velmor.dll  # the runner and what it needs, but no plug-in
VELMOR_PLUGIN='dep\probe.dll' run C -e 'SceneSource(64, 48, "YUY2", 6)' -o x.yuy2
note $((! $(cat rc))) "VELMOR_PLUGIN" "$(cat err)"
VELMOR_PLUGIN='dep\none.dll' run C -e 'SceneSource(64, 48, "YUY2", 6)' -o x.yuy2
[ "$(cat rc)" = 1 ] && grep -qF "VELMOR_PLUGIN names 'dep\none.dll', which is not a file" err
note $((! $?)) "VELMOR_PLUGIN naming no file" "$(cat err)"
run C -e 'RawSource("a.yuy2", 64, 48, "YUY2").Velmor(mode=2)' -o x.yuy2
cmp -s x.yuy2 mask.yuy2
note $((! $?)) "Velmor.dll beside the runner" "$(cat err)"
runner='alone\velmor-run.exe' run C -e 'SceneSource(64, 48, "YUY2", 6)' -o x.yuy2
grep -qF "cannot find the Velmor plug-in (looked for Z:${cases//\//\\}\\alone\\Velmor.dll)" err
note $((! $?)) "a runner without Velmor.dll" "$(cat err)"
! grep -qaF "build-windows" velmor-run.exe
note $((! $?)) "no build folder in velmor-run.exe"

# --- Scripts as Notepad saves them, under each code page ------------------------------------
# UTF-8 with a byte-order mark, "Unicode" (UTF-16 LE) and UTF-16 BE with theirs, and CR-only
# line ends; each names a clip outside the ASCII range.
cp a.yuy2 "clip_動き.yuy2"
text='clip = RawSource("clip_動き.yuy2", 64, 48, "YUY2")\r\nclip.Velmor(mode=2)\r\n'
printf "\xef\xbb\xbf$text" > enc_utf8_bom.avs
{ printf '\xff\xfe'; printf "$text" | iconv -f UTF-8 -t UTF-16LE; } > enc_utf16le.avs
{ printf '\xfe\xff'; printf "$text" | iconv -f UTF-8 -t UTF-16BE; } > enc_utf16be.avs
printf "$text" | tr -d '\n' > enc_cr_only.avs
for locale in de_DE ru_RU ja_JP; do
  for encoding in utf8_bom utf16le utf16be cr_only; do
    run "$locale" "enc_$encoding.avs" -o enc_out.yuy2
    [ "$(cat rc)" = 0 ] && cmp -s enc_out.yuy2 mask.yuy2
    note $((! $?)) "$locale, a script saved as $encoding" "exit $(cat rc): $(cat err)"
    rm -f enc_out.yuy2
  done
done

# --- README.txt's first run, typed into cmd as it stands there ------------------------------
mkdir -p first
cp "$dist"/* first/
{
  echo '@echo off'
  sed -n '/^A first run/,/^SceneSource() is/p' README.txt | tr -d '\r' | grep '^    velmor-run.exe' |
    sed 's/^    //'
  echo 'echo done %ERRORLEVEL%'
} | sed 's/$/\r/' > first/first.bat
(cd first && LC_ALL=C.UTF-8 wine cmd /c first.bat > out 2> err)
[ "$(grep -c velmor-run first/first.bat)" = 2 ] && grep -q '^frames: 60' first/out &&
  grep -q '^done 0' first/out && [ "$(stat -c %s first/mask.yuy2 2>/dev/null)" = 9216000 ]
note $((! $?)) "README.txt's first run" "$(cat first/out first/err)"

# --- The 32-bit address space, and what the build has ---------------------------------------
headers=$(i686-w64-mingw32-objdump -p velmor-run.exe)
grep -q "large address aware" <<< "$headers"
note $((! $?)) "velmor-run.exe is large-address-aware"
# Frames of 512 MB at 4 threads: the memory budget takes as many workers as it holds.
run C --threads 4 -e 'SceneSource(16000, 8000, "RGB32", 4)' -o nul
[ "$(cat rc)" = 0 ]
note $((! $?)) "512 MB frames at 4 threads within the memory budget" "$(cat err)"
run C --threads 4 -e 'SceneSource(16000, 16000, "RGB32", 4)' -o nul
[ "$(cat rc)" = 1 ] && grep -qF "does not fit in the memory budget of 768 MB, which holds nothing (--memory MB" err
note $((! $?)) "a frame past the memory budget" "$(cat err)"
run C --help
[ "$(cat rc)" = 0 ] && ! head -1 out | grep -q -- "--preview" &&
  grep -qF "raw frames and YUV4MPEG only" out
note $((! $?)) "--help" "$(cat out)"
# cmd's quoting, as the runner receives it: single quotes kept, and "" given as one quote.
run C --info -e "'SceneSource()'"
[ "$(cat rc)" = 1 ] && grep -qF "(cmd passes single quotes on as they are: write -e \"...\"" err
note $((! $?)) "a hint for a script in single quotes" "$(cat err)"
run C --info -e 'RawSource("a.yuy2, 64, 48, "YUY2")'
[ "$(cat rc)" = 1 ] && grep -qF 'is written \", not "")' err
note $((! $?)) "a hint for cmd's \"\"" "$(cat err)"
run C /?
[ "$(cat rc)" = 0 ] && head -1 out | grep -qF "usage: velmor-run"
note $((! $?)) "/? prints the help" "$(cat out)"

echo "windows-names: $passed passed, $failed failed"
[ "$failed" = 0 ]
