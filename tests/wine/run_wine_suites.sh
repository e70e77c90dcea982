#!/usr/bin/env bash
# Runs the Wine suites of several build trees side by side on one virtual
# display. One prefix, the first tree's own, is prepared here and copied for
# every test of every tree (each tree lists the prefixes of its tests in
# wine_prefixes.txt), so all of them run at once. Each copy gets a Wine
# server of its own, started with its desktop before any test and with their
# output away from the tests' pipes; its user desktop is a directory of its
# own, and its drive E: lies on another file system than C:.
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

# Named after the checkout, so checkouts side by side differ.
drive_base=/dev/shm/velmor-drive-e-$(pwd | md5sum | cut -c1-12)

boot() {
  WINEPREFIX=$1 /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
  WINEPREFIX=$1 DISPLAY=$display /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true
}

map_drive_e() {
  mkdir -p "$2" && ln -sfn "$2" "$1/dosdevices/e:"
}

# The template: booted by itself, so that its server ends on its own once
# the boot is done and has written the registry out before the copies.
template=$1/wineprefix
mkdir -p "$template"
WINEPREFIX=$template DISPLAY=$display /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true
WINEPREFIX=$template /usr/lib/wine/wineserver -w
desktop="$template/drive_c/users/$(id -un)/Desktop"
if [ -L "$desktop" ]; then rm "$desktop" && mkdir "$desktop"; fi
map_drive_e "$template" "$drive_base-$(basename "$1")"
# A link that a user could plant where the run writes: C:\planted\report.txt
# is a Unix symbolic link to the user's C:\planted\secret.txt.
mkdir -p "$template/drive_c/planted"
printf "the user's" >"$template/drive_c/planted/secret.txt"
ln -sfn secret.txt "$template/drive_c/planted/report.txt"

# The system's binaries, which nothing writes, are shared as hard links;
# the registry, the users' directories and the rest are copies.
copy_and_boot() {
  local prefix=$1 drive=$2
  rm -rf "$prefix" "$drive"
  mkdir -p "$prefix"
  tar -C "$template" --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/syswow64 \
    --exclude=./drive_c/windows/winsxs --exclude='./drive_c/users/*/Temp/*' -cf - . |
    tar -C "$prefix" -xf -
  cp -al "$template/drive_c/windows/system32" "$template/drive_c/windows/syswow64" \
    "$template/drive_c/windows/winsxs" "$prefix/drive_c/windows/"
  map_drive_e "$prefix" "$drive"
  boot "$prefix"
}
prefixes=()
booted=()
for tree in "$@"; do
  while read -r prefix; do
    [ -n "$prefix" ] || continue
    prefixes+=("$prefix")
    copy_and_boot "$prefix" "$drive_base-$(basename "$tree")-${prefix##*-}" &
    booted+=($!)
  done <"$tree/wine_prefixes.txt"
done
# Only the copies: a bare wait would wait for Xvfb too, for ever.
wait "${booted[@]}"

pids=()
for tree in "$@"; do
  DISPLAY=$display ctest --test-dir "$tree" --output-on-failure -j "$(grep -c . "$tree/wine_prefixes.txt")" \
    >"$tree/wine-suite.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  tree=${*:$((i + 1)):1}
  wait "${pids[$i]}" || status=1
  echo "== Wine suite of $tree"
  cat "$tree/wine-suite.log"
done
for prefix in "${prefixes[@]}"; do WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; done
kill "$xvfb" 2>/dev/null || true
exit $status
