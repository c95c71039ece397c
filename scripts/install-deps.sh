#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build, the tests and the demo need, where they are missing.
# Usage: scripts/install-deps.sh [base|all]   (all adds the Windows and aarch64 cross toolchains,
# Wine and qemu-user)
set -euo pipefail

want=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev pkg-config
      libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev ffmpeg)
# The GStreamer elements, and the GStreamer tools and elements their tests run.
want+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
       gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
# The batch test's one-node cluster: Slurm's daemons and tools, and MUNGE, its authentication.
want+=(slurm-wlm munge)
if [ "${1:-base}" = all ]; then
  # locales: the sources localedef needs for the code pages the Wine tests run under.
  want+=(g++-mingw-w64-i686 wine wine32 locales)
  # Velmor.dll in the MSVC C++ ABI: clang, lld-link, llvm-dlltool, llvm-ar.
  want+=(lld llvm)
  # The aarch64 build and its tests under qemu-aarch64 (scripts/test-aarch64.sh).
  want+=(g++-aarch64-linux-gnu qemu-user)
fi
# Real footage nobody here made (vtest.avi, Megamind.avi): the footage tests, the Windows and
# aarch64 comparisons and the demo's second half read it; without it those tests skip.
want+=(opencv-doc)
# The sanitized run and the fuzzers (clang's sanitizer and libFuzzer runtimes), and memcheck.
want+=(libclang-rt-14-dev valgrind)
# The Debian package: dpkg-shlibdeps for its dependencies, strings to check the installed files.
want+=(dpkg-dev binutils)

missing=()
for pkg in "${want[@]}"; do
  arch_pkg=$pkg
  [ "$pkg" = wine32 ] && arch_pkg=wine32:i386
  if ! dpkg-query -W -f='${Status}' "$arch_pkg" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$arch_pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo=sudo; else
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
fi
for pkg in "${missing[@]}"; do
  case $pkg in *:i386) $sudo dpkg --add-architecture i386 ;; esac
done
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
