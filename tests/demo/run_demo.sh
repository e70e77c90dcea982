#!/usr/bin/env bash
# A real update finishing under Wine: a running demo application is waited
# for, its desktop shortcut is pointed at the updater while the update runs,
# its staged files are put in place, an installer runs hidden and is waited
# for, a running tool is killed and replaced, a left-over staged file is
# swept, the shortcut points at the application again, and the application
# is started again with its relaunch arguments.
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

root="$WINEPREFIX/drive_c/VelmorDemo"
app="$root/App"
rm -rf "$root"
mkdir -p "$app/plugins"
win_app='C:\VelmorDemo\App'
temp_win=$($wine cmd.exe /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')
link_win="$($wine cmd.exe /c echo %USERPROFILE% 2>/dev/null </dev/null | tr -d '\r')\Desktop\Demo App.lnk"
show_link() {
  $wine "$build/link_tool.exe" show "$link_win" 'C:\VelmorDemo\link.txt' </dev/null >/dev/null 2>&1
  sed -n 1p "$root/link.txt" | tr -d '\r'
}
queue=$($wine winepath.exe -u "$temp_win\\VelmorQueue.txt" 2>/dev/null </dev/null | tr -d "\r")

cp "$build/standin_main.exe" "$app/DemoApp.exe"
{ cat "$build/standin_main.exe"; printf '\r\nDemoApp version 2'; } > "$app/DemoApp.exe.uTMP"
printf 'engine version 1' > "$app/engine.dll"
printf 'engine version 2' > "$app/engine.dll.uTMP"
cp "$build/standin_installer.exe" "$app/setup.exe.uTMP"
printf '3000' > "$app/setup.exe.ms"
cp "$build/standin_main.exe" "$app/plugins/helper.exe"
printf 'helper version 2' > "$app/plugins/helper.exe.uTMP"
printf 'read me, version 2' > "$app/readme.txt.uTMP"
printf '%s\r\n' \
  "$win_app\\DemoApp.exe|0|mainexe|keeplink|restart" \
  "$win_app\\engine.dll" \
  "$win_app\\setup.exe|2|nodelete" \
  "$win_app\\plugins\\helper.exe|3|killexe" > "$queue"

echo
echo "== Set up in $win_app"
echo "   DemoApp.exe running, DemoApp.exe.uTMP staged (version 2)"
echo "   engine.dll (version 1) with engine.dll.uTMP staged (version 2)"
echo "   setup.exe.uTMP staged: an installer that takes 3 s"
echo "   plugins\\helper.exe running, plugins\\helper.exe.uTMP staged"
echo "   readme.txt.uTMP left over, named by no queue line"
$wine "$build/link_tool.exe" create "$link_win" "$win_app\\DemoApp.exe" "--from-shortcut" "Demo App" </dev/null >/dev/null 2>&1
echo "   desktop shortcut Demo App.lnk -> $(show_link)"
echo "== Queue $temp_win\\VelmorQueue.txt"
sed 's/^/   /' "$queue" | tr -d '\r'

( cd "$app" && $wine "$win_app\\DemoApp.exe" --first-start </dev/null >/dev/null 2>&1 & )
( cd "$app/plugins" && $wine "$win_app\\plugins\\helper.exe" </dev/null >/dev/null 2>&1 & )
for _ in $(seq 100); do [ -s "$app/DemoApp.exe.log" ] && [ -s "$app/plugins/helper.exe.log" ] && break; sleep 0.1; done

echo
echo "== Starting: VelmorUpdater.exe $win_app\\DemoApp.exe +--updated --from demo 0"
( cd "$app" && $wine "$build/VelmorUpdater.exe" "$win_app\\DemoApp.exe" +--updated --from demo 0 </dev/null >/dev/null 2>&1; echo $? > "$root/updater.exit" ) &
sleep 2
if [ -e "$root/updater.exit" ]; then echo "   the updater did not wait for DemoApp.exe"; exit 1; fi
echo "   after 2 s the updater is still waiting for DemoApp.exe; now DemoApp.exe exits"
touch "$app/DemoApp.exe.stop"
sleep 1.5
echo "   while the installer runs, Demo App.lnk -> $(show_link)"
for _ in $(seq 300); do [ -e "$root/updater.exit" ] && break; sleep 0.1; done
echo "   the updater ended with exit code $(cat "$root/updater.exit" 2>/dev/null || echo '?')"
for _ in $(seq 50); do [ "$(wc -l < "$app/DemoApp.exe.log")" -ge 2 ] && break; sleep 0.1; done

echo
echo "== Found afterwards"
tail -c 17 "$app/DemoApp.exe" | tr -d '\r\n' | sed 's/^/   DemoApp.exe now ends with: /'; echo
echo "   engine.dll: $(cat "$app/engine.dll")"
echo "   setup.exe ran hidden (show command $(head -1 "$app/setup.exe.show")) with:"
head -1 "$app/setup.exe.log" | sed 's/^/     /'
echo "     and was waited for until it logged: $(tail -1 "$app/setup.exe.log")"
echo "   plugins\\helper.exe: $(cat "$app/plugins/helper.exe") (the running one was killed first)"
echo "   readme.txt (swept): $(cat "$app/readme.txt")"
echo "   staged files left: $(cd "$app" && find . -iname '*.utmp' | wc -l)"
echo "   Demo App.lnk -> $(show_link), arguments $(sed -n 2p "$root/link.txt" | tr -d '\r'), description $(sed -n 3p "$root/link.txt" | tr -d '\r')"
echo "   DemoApp.exe was started again with:"
sed -n 2p "$app/DemoApp.exe.log" | sed 's/^/     /'
rm -f "$queue"
