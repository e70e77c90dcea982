#!/usr/bin/env bash
# Many small entries under Wine: the updater's zip line on an archive of
# 70,000 small files, extracted into an empty directory and over the same
# files, beside tar x of the same files into the same file system, and the
# updater on an empty archive (what starting it costs). Prints a Markdown
# table of the best of three runs (RUNS=n: of n), then the run over the same
# files without and with all or nothing, interleaved: medians and fastest
# (PAIRS_ONLY=1: those alone).
# Usage: zip_small_entries_bench.sh BUILD_TREE [OTHER_EXE]: OTHER_EXE, an
# updater built from another commit, is timed beside the tree's own.
set -euo pipefail
build=$(cd "$1" && pwd)
exes=("$build/VelmorUpdater.exe")
names=("this tree's updater")
if [ -n "${2:-}" ]; then
  exes+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
  names+=("$2")
fi
work=$build/bench-zip-small
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
mkdir -p "$WINEPREFIX" "$work"
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true

if [ ! -f "$work/small.tar" ]; then
  echo "making 70,000 small files under $work ..."
  rm -rf "$work/src" "$work/small.zip" "$work/empty.zip" && mkdir -p "$work/src"
  python3 - "$work/src" <<'EOF'
import os, random, sys
root, rnd = sys.argv[1], random.Random(70000)
words = [b"update", b"velmor", b"file", b"value", b"return", b"\r\n", b"data", b"path", b"{", b"}"]
for i in range(70000):
    d = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(b" ".join(rnd.choice(words) for _ in range(rnd.randint(20, 300))))
EOF
  (cd "$work/src" && zip -q -r ../small.zip . && tar cf ../small.tar .)
  python3 -c "import zipfile, sys; zipfile.ZipFile(sys.argv[1], 'w').close()" "$work/empty.zip"
fi

windows() { local p=$1; echo "Z:${p//\//\\}"; }
out=$work/out

# EXE ARCHIVE: one zip line, run in $out, as the main program would start it;
# with WHOLE=1 the queue makes the run all or nothing.
updater() {
  cp "$2" "$out/update.zip.uTMP"
  printf '%s|2|zip\r\n' "$(windows "$out/update.zip")" >"$work/queue.txt"
  [ -z "${WHOLE:-}" ] || printf '*|6|allornothing\r\n' >>"$work/queue.txt"
  (cd "$out" && /usr/lib/wine/wine64 "$1" 'C:\nowhere\main.exe' 2 "$(windows "$work/queue.txt")" </dev/null)
}
untar() { tar xf "$work/small.tar" -C "$out"; }
fresh() { rm -rf "$out" && mkdir -p "$out"; }
filled() { [ -f "$out/d099/f69999.txt" ] || { fresh && untar; }; }

# PREPARE COMMAND...: the best wall time of three runs, each after PREPARE.
best() {
  local prepare=$1 result=
  shift
  for _ in $(seq "${RUNS:-3}"); do
    $prepare
    sync
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    result=$(awk -v a="$start" -v b="$end" -v r="$result" 'BEGIN { t = b - a; print (r == "" || t < r) ? t : r }')
  done
  [ -f "$out/d099/f69999.txt" ] || [ "$prepare" = fresh_empty ] || result="$result FAILED"
  echo "$result"
}
fresh_empty() { fresh; }
whole_updater() { WHOLE=1 updater "$@"; }

# Wall seconds of one run of COMMAND... after filled; "FAILED" when it left
# the files unextracted.
timed_over_files() {
  filled
  sync
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  # Over the same files only the archive's end tells: gone once extracted.
  [ ! -f "$out/update.zip.uTMP" ] && [ ! -f "$out/update.zip" ] || { echo FAILED; return; }
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

# EXE: the zip line over the same files without and with all or nothing,
# interleaved (the first of each pair alternates), RUNS pairs: the median
# and the fastest of each, and their ratios.
side_by_side() {
  local plain=() whole=()
  for i in $(seq "${RUNS:-3}"); do
    if [ $((i % 2)) = 1 ]; then
      plain+=("$(timed_over_files updater "$1" "$work/small.zip")")
      whole+=("$(timed_over_files whole_updater "$1" "$work/small.zip")")
    else
      whole+=("$(timed_over_files whole_updater "$1" "$work/small.zip")")
      plain+=("$(timed_over_files updater "$1" "$work/small.zip")")
    fi
  done
  printf '%s\n' "${plain[@]}" >"$work/plain.times"
  printf '%s\n' "${whole[@]}" >"$work/whole.times"
  python3 - "$work/plain.times" "$work/whole.times" <<'PY'
import statistics, sys
runs = [open(p).read().split() for p in sys.argv[1:]]
if any("FAILED" in r for r in runs):
    print("| FAILED | FAILED | FAILED |")
else:
    plain, whole = ([float(t) for t in r] for r in runs)
    mp, mw = statistics.median(plain), statistics.median(whole)
    print("| %.2f, %.2f | %.2f, %.2f | %.2f, %.2f |" % (mp, min(plain), mw, min(whole), mw / mp, min(whole) / min(plain)))
PY
}

if [ -z "${PAIRS_ONLY:-}" ]; then
  printf '\n| case | program | wall s (best of %s) |\n|---|---|---|\n' "${RUNS:-3}"
  printf '| 70,000 files, empty directory | tar x | %s |\n' "$(best fresh untar)"
  printf '| 70,000 files, over the same files | tar x | %s |\n' "$(best filled untar)"
  for i in "${!exes[@]}"; do
    exe=${exes[$i]} name=${names[$i]}
    printf '| an empty archive (start and end) | %s | %s |\n' "$name" "$(best fresh_empty updater "$exe" "$work/empty.zip")"
    printf '| 70,000 files, empty directory | %s | %s |\n' "$name" "$(best fresh updater "$exe" "$work/small.zip")"
    printf '| 70,000 files, over the same files | %s | %s |\n' "$name" "$(best filled updater "$exe" "$work/small.zip")"
    printf '| 70,000 files, over the same files, all or nothing | %s | %s |\n' "$name" "$(best filled whole_updater "$exe" "$work/small.zip")"
  done
fi

printf '\n70,000 files over the same files, without and with all or nothing, interleaved, %s pairs\n' "${RUNS:-3}"
printf '\n| program | plain s: median, fastest | all or nothing s: median, fastest | ratio: medians, fastest |\n|---|---|---|---|\n'
for i in "${!exes[@]}"; do
  printf '| %s %s\n' "${names[$i]}" "$(side_by_side "${exes[$i]}")"
done
