#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One run of the end-to-end tests under valgrind memcheck (the normal build in build/), the
# velmor-run processes they start included, with canary-guarded, poisoned frames. Exits non-zero
# on any memcheck error, definite leak or failed test.
# Usage: tests/run_valgrind.sh [gtest filter]   (default: scripts, velmor-run and lifetimes)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

# Killed runs and death tests end processes on purpose, before memcheck can sum them up; the
# sanitized run covers them.
filter=${1:-VelmorRunTest.*:ScriptTest.*:Lifetimes.*:*WriteFailureTest.*:Cases/GuardedOutputsTest.*Mixed*}
logs=build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
status=0
VELMOR_GUARD=canary VELMOR_POISON=0xA5 \
  valgrind --tool=memcheck --error-exitcode=1 --trace-children=yes \
  --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --log-file="$logs/memcheck.%p.log" \
  build/tests/velmor_tests --gtest_filter="$filter:-*DeathTest*" --gtest_brief=1 || status=$?

# A child (velmor-run) with errors need not fail the parent test: read every log.
bad=$(grep -L "ERROR SUMMARY: 0 errors" "$logs"/memcheck.*.log || true)
if [ -n "$bad" ]; then
  echo "memcheck found errors:" >&2
  for log in $bad; do
    echo "--- $log" >&2
    cat "$log" >&2
  done
  status=1
fi
echo "valgrind: $(ls "$logs" | wc -l) processes checked, exit $status"
exit $status
