#!/bin/sh
# Runs a Windows test program under Wine, in the prefix the test fixture made
# inside the build directory (WINEPREFIX is set by CTest for every test).
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
exec /usr/lib/wine/wine64 "$@"
