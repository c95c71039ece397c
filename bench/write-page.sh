#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts a block of Markdown into a page between the markers <!-- velmor-bench:begin --> and
# <!-- velmor-bench:end -->, replacing what was between them and leaving the rest of the page
# (other tools' marked sections included) as it was; a page without the markers gets the block
# at its end. Usage: bench/write-page.sh PAGE BLOCK_FILE
set -euo pipefail
page=$1
block=$2
begin='<!-- velmor-bench:begin -->'
end='<!-- velmor-bench:end -->'
[ -f "$page" ] || printf '# Performance\n' >"$page"
begins=$(grep -cxF "$begin" "$page" || true)
ends=$(grep -cxF "$end" "$page" || true)
if [ "$begins" != "$ends" ] || [ "$begins" -gt 1 ]; then
  echo "write-page: $page has $begins '$begin' and $ends '$end' lines; fix them by hand" >&2
  exit 1
fi
new=$(mktemp "$page.XXXXXX")
trap 'rm -f "$new"' EXIT
if [ "$begins" = 1 ]; then
  awk -v begin="$begin" -v end="$end" -v block="$block" '
    $0 == begin { print; while ((getline line < block) > 0) print line; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping { print }
  ' "$page" >"$new"
else
  { cat "$page"; printf '\n%s\n' "$begin"; cat "$block"; printf '%s\n' "$end"; } >"$new"
fi
chmod --reference="$page" "$new" 2>/dev/null || true
mv "$new" "$page"
trap - EXIT
