#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/write-page.sh replaces only its own marked block of a page: the text around it and other
# tools' marked sections stay byte for byte; a page without the block gets it at its end; a
# page whose markers do not pair is refused and left as it was.
# Usage: tests/bench/write_page_test.sh PATH/TO/write-page.sh
set -euo pipefail
write=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
check() {  # check NAME EXPECTED_FILE ACTUAL_FILE
  if ! cmp -s "$2" "$3"; then
    echo "FAILED: $1"
    diff "$2" "$3" || true
    failed=1
  fi
}

printf 'first run\nfigures 1\n' >"$dir/block1"
printf 'second run\n' >"$dir/block2"

# Markers present, with another tool's section after ours.
cat >"$dir/page" <<'PAGE'
# Performance

Hand-written text.

<!-- velmor-bench:begin -->
old figures
<!-- velmor-bench:end -->

<!-- other-tool:begin -->
other figures
<!-- other-tool:end -->
tail
PAGE
"$write" "$dir/page" "$dir/block1"
"$write" "$dir/page" "$dir/block2"
cat >"$dir/want" <<'PAGE'
# Performance

Hand-written text.

<!-- velmor-bench:begin -->
second run
<!-- velmor-bench:end -->

<!-- other-tool:begin -->
other figures
<!-- other-tool:end -->
tail
PAGE
check "replaces only its block, twice" "$dir/want" "$dir/page"

# No markers yet: the block goes at the end, and the next run replaces it there.
printf '# Performance\n\ntext\n' >"$dir/bare"
"$write" "$dir/bare" "$dir/block1"
"$write" "$dir/bare" "$dir/block2"
printf '# Performance\n\ntext\n\n<!-- velmor-bench:begin -->\nsecond run\n<!-- velmor-bench:end -->\n' \
  >"$dir/want"
check "appends its block to a page without one" "$dir/want" "$dir/bare"

# A begin marker without its end: refused, page untouched.
printf 'x\n<!-- velmor-bench:begin -->\ny\n' >"$dir/broken"
cp "$dir/broken" "$dir/want"
if "$write" "$dir/broken" "$dir/block1" 2>"$dir/err"; then
  echo "FAILED: an unpaired marker was accepted"
  failed=1
fi
grep -q "fix them by hand" "$dir/err" || { echo "FAILED: no message for unpaired markers"; failed=1; }
check "leaves a page with unpaired markers alone" "$dir/want" "$dir/broken"

[ "$failed" = 0 ] && echo "write-page: 3 cases passed"
exit "$failed"
