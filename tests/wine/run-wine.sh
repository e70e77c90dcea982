#!/bin/sh
# Runs a Windows test binary under Wine with the build tree's own prefix.
: "${VELMOR_WINEPREFIX:?set by the test runner}"
export WINEPREFIX="$VELMOR_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 "$@"
