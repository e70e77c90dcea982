#!/usr/bin/env bash
# Runs the Wine suites of several build trees side by side, each in the
# prefix of its own tree, on one virtual display. Every prefix is prepared
# here, before any test: its server and desktop start with their output away
# from the tests' pipes, its user desktop is a directory of its own, and its
# drive E: lies on another file system than C:.
# Usage: run_wine_suites.sh DISPLAY TREE...
set -uo pipefail
display=$1
shift
trees=()
for tree in "$@"; do trees+=("$(cd "$tree" && pwd)"); done  # Wine wants absolute prefixes
set -- "${trees[@]}"
export WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
xvfb=$!
for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

prepare() {
  local prefix=$1/wineprefix
  # Named after the checkout and the tree, so checkouts side by side differ.
  local drive=/dev/shm/velmor-drive-e-$(pwd | md5sum | cut -c1-12)-$(basename "$1")
  mkdir -p "$prefix"
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
  WINEPREFIX=$prefix DISPLAY=$display /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true
  local desktop="$prefix/drive_c/users/$(id -un)/Desktop"
  if [ -L "$desktop" ]; then rm "$desktop" && mkdir "$desktop"; fi
  mkdir -p "$drive" && ln -sfn "$drive" "$prefix/dosdevices/e:"
}
# Only the preparations: a bare wait would wait for Xvfb too, for ever.
prepared=()
for tree in "$@"; do
  prepare "$tree" &
  prepared+=($!)
done
wait "${prepared[@]}"

pids=()
for tree in "$@"; do
  DISPLAY=$display ctest --test-dir "$tree" --output-on-failure >"$tree/wine-suite.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  tree=${*:$((i + 1)):1}
  wait "${pids[$i]}" || status=1
  echo "== Wine suite of $tree"
  cat "$tree/wine-suite.log"
done
for tree in "$@"; do WINEPREFIX=$tree/wineprefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; done
kill "$xvfb" 2>/dev/null || true
exit $status
