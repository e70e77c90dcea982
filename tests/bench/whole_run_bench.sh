#!/usr/bin/env bash
# The whole-run benchmark under Wine, in the Windows tree's own prefix: finds
# that prefix's Wine server, so the driver can read its CPU time, and runs
# the driver, which also extracts a 200 MiB archive (made here on the first
# run) with and without the progress window. The window needs a display:
# without DISPLAY, an Xvfb on DISPLAY_NUM (default :86) serves the run.
# Usage: whole_run_bench.sh BUILD_TREE [REPLACEMENTS RUNS WAITS WAIT_SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
xvfb=""
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=${DISPLAY_NUM:-:86}
  Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
  xvfb=$!
  for _ in $(seq 100); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
fi
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
# Xvfb has no window manager, and Wine waits up to a second for one each
# time it takes down a window that a manager would frame: the updater's
# windows go unmanaged here, so that the figures are the window's own cost.
x11_key='HKCU\Software\Wine\AppDefaults\VelmorUpdater.exe\X11 Driver'
trap '/usr/lib/wine/wine64 reg delete "$x11_key" /f >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; [ -z "$xvfb" ] || kill "$xvfb"' EXIT
/usr/lib/wine/wine64 reg add "$x11_key" /v Managed /d N /f >/dev/null 2>&1
archive=$build/bench-whole-run/mixed.zip
if [ ! -f "$archive" ]; then
  echo "making a 200 MiB archive at $archive ..."
  mkdir -p "$(dirname "$archive")"
  # Files of 1 KiB to 8 MiB, text-like and random in turn, in a few directories.
  python3 - "$archive" <<'EOF'
import random, sys, zipfile
rnd, total, i = random.Random(200), 0, 0
words = [b"update", b"velmor", b"file", b"value", b"return", b"\r\n", b"data", b"path"]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    while total < 200 << 20:
        size = 1 << (10 + rnd.randrange(14))
        if i % 2:
            data = rnd.randbytes(size)
        else:
            data = b" ".join(rnd.choice(words) for _ in range(size // 6))[:size]
        archive.writestr("d%02d/f%05d.bin" % (i % 20, i), data)
        total, i = total + len(data), i + 1
EOF
fi
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true
# The server works in a directory named after the prefix's device and inode.
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server=""
for pid in $(pgrep wineserver); do
  case $(readlink "/proc/$pid/cwd") in */"$server_dir") server=$pid ;; esac
done
/usr/lib/wine/wine64 "$build/whole_run_bench.exe" "${2:-5000}" "${3:-5}" "${4:-5}" "${5:-10}" \
  "${server:-0}" "Z:$archive" </dev/null
