#!/usr/bin/env bash
# Fails on product code that clang-format (with .clang-format) would change,
# naming each such file. With --fix it formats them in place instead.
# Usage: check_format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(find app services platform tools include -name '*.h' -o -name '*.cpp' | sort)
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
status=0
for file in "${files[@]}"; do
  if ! clang-format "$file" | cmp -s - "$file"; then
    echo "not formatted: $file (tools/check_format.sh --fix)" >&2
    status=1
  fi
done
exit $status
