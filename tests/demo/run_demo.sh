#!/usr/bin/env bash
# A real update finishing under Wine, every claim checked: the demo
# application stages its update and writes its queue with the queue writer,
# the checker explains the queue, and the updater, started with the command
# line that the writer made, waits for the running application, points its
# desktop shortcut at itself, puts the staged files in place, runs an
# installer hidden and waits for it, kills a running tool and replaces it,
# sweeps a left-over staged file, points the shortcut back, starts the
# application again and gives its report the result line "result: ok". Each claim is
# checked as it is printed; the demo ends with exit code 1 and the list of
# the claims that were false.
set -euo pipefail
build=$(cd "${1:-build/windows}" && pwd)
# No menu builder: a saved shortcut must not become a desktop entry of the home.
export WINEPREFIX="$build/wineprefix-demo" WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
wine=/usr/lib/wine/wine64
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
echo "Preparing the Wine prefix (the first time takes about 20 seconds)..."
$wine wineboot -i >/dev/null 2>&1 </dev/null || true
# Wine links the user's desktop to the home directory; the demo gets its own.
desktop="$WINEPREFIX/drive_c/users/$(id -un)/Desktop"
if [ -L "$desktop" ]; then rm "$desktop" && mkdir "$desktop"; fi

false_claims=()
# claim WHAT FOUND EXPECTED: prints the claim and whether it holds.
claim() {
  if [ "$2" = "$3" ]; then
    echo "   ok     $1: $2"
  else
    echo "   FALSE  $1: expected $3, found $2"
    false_claims+=("$1")
  fi
}
windows_path() { $wine winepath.exe -w "$1" 2>/dev/null </dev/null | tr -d '\r'; }
unix_path() { $wine winepath.exe -u "$1" 2>/dev/null </dev/null | tr -d '\r'; }
first_line() { sed -n "${2:-1}p" "$1" 2>/dev/null | tr -d '\r'; }
is_running() {  # PID: alive and not a zombie
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

root="$WINEPREFIX/drive_c/VelmorDemo"
app="$root/App"
downloads="$root/Downloads"
rm -rf "$root"
mkdir -p "$app/plugins" "$downloads/plugins"
win_root='C:\VelmorDemo'
win_app="$win_root\\App"
updater_win=$(windows_path "$build/VelmorUpdater.exe")
temp_win=$($wine cmd.exe /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')
queue_win="$temp_win\\VelmorQueue.txt"
queue=$(unix_path "$queue_win")
link_win="$($wine cmd.exe /c echo %USERPROFILE% 2>/dev/null </dev/null | tr -d '\r')\Desktop\Demo App.lnk"
show_link() {  # target, arguments, description in link.txt
  $wine "$build/link_tool.exe" show "$link_win" "$win_root\\link.txt" </dev/null >/dev/null 2>&1 || true
}

# Version 1 installed; version 2 downloaded, as the application fetched it.
cp "$build/standin_main.exe" "$app/DemoApp.exe"
printf 'engine version 1' > "$app/engine.dll"
cp "$build/standin_main.exe" "$app/plugins/helper.exe"
printf '3000' > "$app/setup.exe.ms"
{ cat "$build/standin_main.exe"; printf '\r\nDemoApp version 2'; } > "$downloads/DemoApp.exe"
printf 'engine version 2' > "$downloads/engine.dll"
cp "$build/standin_installer.exe" "$downloads/setup.exe"
printf 'helper version 2' > "$downloads/plugins/helper.exe"
printf 'read me, version 2' > "$app/readme.txt.uTMP"
$wine "$build/link_tool.exe" create "$link_win" "$win_app\\DemoApp.exe" "--from-shortcut" "Demo App" </dev/null >/dev/null 2>&1

echo
echo "== Set up in $win_app"
echo "   DemoApp.exe (version 1) running, its desktop shortcut Demo App.lnk"
echo "   engine.dll (version 1), plugins\\helper.exe running"
echo "   readme.txt.uTMP left over from an earlier update, named by no queue line"
echo "   downloaded into $win_root\\Downloads: DemoApp.exe, engine.dll, setup.exe (an installer that"
echo "   takes 3 s) and plugins\\helper.exe, version 2"

echo
echo "== The application stages the downloads and writes its queue with the writer"
rm -f "$queue" "$root/start.txt"
( cd "$app" && $wine "$build/demo_update.exe" write "$win_root\\Downloads" "$win_app" "$queue_win" \
    "$win_root\\start.txt" </dev/null >/dev/null 2>&1 ) || true
if [ ! -s "$root/start.txt" ]; then
  echo "   the writer refused: $(cat "$root/start.txt.error" 2>/dev/null || echo 'it did not run')"
  exit 1
fi
arguments=$(first_line "$root/start.txt")
claim "staged next to their destinations" \
  "$(cd "$app" && find . -name '*.uTMP' | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')" \
  "DemoApp.exe.uTMP engine.dll.uTMP plugins/helper.exe.uTMP readme.txt.uTMP setup.exe.uTMP "
echo "   $queue_win:"
sed 's/^/     /' "$queue" | tr -d '\r'
echo "   the updater's arguments, as the writer makes them: $arguments"
echo "   its working directory, as the writer's StartUpdater gives it: $(first_line "$root/start.txt" 2)"

echo
echo "== velmor-queue explain, before anything runs"
set +e
$wine "$build/velmor-queue.exe" explain "$queue_win" --args "$arguments" \
  --workdir "$(first_line "$root/start.txt" 2)" </dev/null 2>/dev/null |
  tr -d '\r' > "$root/explain.txt"
checker_exit=${PIPESTATUS[0]}
set -e
sed 's/^/   /' "$root/explain.txt"
claim "the checker finds nothing to warn of (exit code)" "$checker_exit" 0

( cd "$app" && exec $wine "$win_app\\DemoApp.exe" --first-start </dev/null >/dev/null 2>&1 ) &
( cd "$app/plugins" && exec $wine "$win_app\\plugins\\helper.exe" </dev/null >/dev/null 2>&1 ) &
helper_pid=$!
for _ in $(seq 100); do
  [ -s "$app/DemoApp.exe.log" ] && [ -s "$app/plugins/helper.exe.log" ] && break
  sleep 0.1
done

echo
echo "== Starting $updater_win $arguments"
( $wine "$build/demo_update.exe" start "$updater_win" "$win_root\\start.txt" \
    </dev/null >/dev/null 2>&1; echo $? > "$root/updater.exit" ) &
sleep 2
claim "after 2 s the updater still waits for the running DemoApp.exe" \
  "$([ -e "$root/updater.exit" ] && echo ended || echo waiting)" waiting
claim "DemoApp.exe is not touched while it runs" \
  "$(cmp -s "$app/DemoApp.exe" "$build/standin_main.exe" && echo version 1 || echo changed)" "version 1"
echo "   DemoApp.exe exits now"
touch "$app/DemoApp.exe.stop"
for _ in $(seq 200); do [ -s "$app/setup.exe.log" ] && break; sleep 0.1; done
show_link
claim "while the installer runs, Demo App.lnk points at" "$(first_line "$root/link.txt")" "$updater_win"
for _ in $(seq 300); do [ -e "$root/updater.exit" ] && break; sleep 0.1; done
claim "the installer had finished when the updater ended (it was waited for)" \
  "$(first_line "$app/setup.exe.log" 2)" done
claim "the updater's exit code" "$(cat "$root/updater.exit" 2>/dev/null || echo none)" 0
for _ in $(seq 50); do [ "$(wc -l < "$app/DemoApp.exe.log")" -ge 2 ] && break; sleep 0.1; done

echo
echo "== Found afterwards"
claim "DemoApp.exe now ends with" "$(tail -c 17 "$app/DemoApp.exe" | tr -d '\r\n')" "DemoApp version 2"
claim "engine.dll" "$(cat "$app/engine.dll")" "engine version 2"
claim "setup.exe is the downloaded installer" \
  "$(cmp -s "$app/setup.exe" "$downloads/setup.exe" && echo yes || echo no)" yes
claim "setup.exe ran with" "$(first_line "$app/setup.exe.log")" "\"$win_app\\setup.exe\" \"$win_app\\DemoApp.exe\""
claim "setup.exe ran hidden (show command)" "$(first_line "$app/setup.exe.show")" 0
claim "plugins\\helper.exe" "$(cat "$app/plugins/helper.exe")" "helper version 2"
claim "the running helper.exe was killed first (never told to stop)" \
  "$(is_running "$helper_pid" && echo running || echo gone)$([ -e "$app/plugins/helper.exe.stop" ] && echo ', stopped')" \
  gone
claim "readme.txt, named by no line, swept into place" "$(cat "$app/readme.txt" 2>/dev/null)" \
  "read me, version 2"
claim "staged files left" "$(cd "$app" && find . -iname '*.utmp' | wc -l)" 0
show_link
claim "Demo App.lnk points again at" "$(first_line "$root/link.txt")" "$win_app\\DemoApp.exe"
claim "Demo App.lnk keeps its arguments and description" \
  "$(first_line "$root/link.txt" 2), $(first_line "$root/link.txt" 3)" "--from-shortcut, Demo App"
claim "DemoApp.exe was started again with" "$(first_line "$app/DemoApp.exe.log" 2)" \
  "\"$win_app\\DemoApp.exe\" --updated --from demo"
for _ in $(seq 50); do grep -q '^result: ' "$root/update-report.txt" 2>/dev/null && break; sleep 0.1; done
claim "the run report's result line" "$(grep '^result: ' "$root/update-report.txt" 2>/dev/null | tr -d '\r')" "result: ok"
claim "the relaunch is the one the checker announced" "$(first_line "$app/DemoApp.exe.log" 2)" \
  "$(sed -n 's/^ *- starts the main program, shown normally: //p' "$root/explain.txt")"
touch "$app/DemoApp.exe.stop"
rm -f "$queue"
echo
echo "== The run report, $win_root\\update-report.txt"
tr -d '\r' < "$root/update-report.txt" 2>/dev/null | sed 's/^/   /'

echo
if [ ${#false_claims[@]} -gt 0 ]; then
  echo "make demo: ${#false_claims[@]} claim(s) false:"
  printf '  %s\n' "${false_claims[@]}"
  exit 1
fi
echo "make demo: every claim above was checked and holds"
