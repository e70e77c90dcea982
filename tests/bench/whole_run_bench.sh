#!/usr/bin/env bash
# The whole-run benchmark under Wine, in the Windows tree's own prefix: finds
# that prefix's Wine server, so the driver can read its CPU time, and runs
# the driver. Usage: whole_run_bench.sh BUILD_TREE [REPLACEMENTS RUNS WAITS WAIT_SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true
# The server works in a directory named after the prefix's device and inode.
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server=""
for pid in $(pgrep wineserver); do
  case $(readlink "/proc/$pid/cwd") in */"$server_dir") server=$pid ;; esac
done
/usr/lib/wine/wine64 "$build/whole_run_bench.exe" "${2:-5000}" "${3:-5}" "${4:-5}" "${5:-10}" $server </dev/null
