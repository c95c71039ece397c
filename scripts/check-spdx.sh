#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails, listing them, when a tracked source file (C/C++, CMake, shell, Python) lacks the licence
# line at its top: the first line, or the second after a shebang.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=0
while IFS= read -r -d '' file; do
  case "$file" in
    *.c | *.cpp | *.h | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh | *.py | msvc/include/* | .ci/run) ;;
    *) continue ;;
  esac
  [ -f "$file" ] || continue
  if ! head -n 2 "$file" | grep -Eq '^(//|#) SPDX-License-Identifier: MIT$'; then
    echo "no SPDX-License-Identifier line: $file"
    missing=1
  fi
done < <(git ls-files -z)
if [ "$missing" -ne 0 ]; then
  echo "every source file starts with '// SPDX-License-Identifier: MIT' (C/C++) or" \
    "'# SPDX-License-Identifier: MIT' (CMake, shell, Python; after any shebang line)" >&2
  exit 1
fi
