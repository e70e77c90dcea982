#!/usr/bin/env bash
# Fails when product code includes upwards. The layers, lowest first:
# platform, services, app, tools; a file may include its own layer and the
# ones below it, never tests/. The one exception is the executable's entry
# point, which binds the real platform to the program.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

rank() {
  case "$1" in
    platform) echo 0 ;;
    services) echo 1 ;;
    app) echo 2 ;;
    tools) echo 3 ;;
    *) echo 99 ;;  # tests/ and anything unknown: never included by the product
  esac
}

status=0
while IFS= read -r file; do
  [ "$file" = platform/win32/entry.cpp ] && continue
  own=$(rank "${file%%/*}")
  while IFS=: read -r line included; do
    top=${included%%/*}
    [ "$top" = "$included" ] && continue  # no folder: a header of the system
    [ "$top" = velmor ] && continue       # the public header under include/
    if [ "$(rank "$top")" -gt "$own" ]; then
      echo "$file:$line: includes $included from above its layer" >&2
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
done < <(find platform services app tools -name '*.h' -o -name '*.cpp' | sort)
exit $status
