#!/bin/sh
# Runs a Windows test binary under Wine with the build tree's own prefix.
# The prefix belongs to this one test: once the binary has ended its Wine
# server goes too, with any program a test left behind, so that nothing left
# over holds the test's output open.
: "${VELMOR_WINEPREFIX:?set by the test runner}"
export WINEPREFIX="$VELMOR_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
/usr/lib/wine/wine64 "$@"
status=$?
/usr/lib/wine/wineserver -k >/dev/null 2>&1
exit $status
