#!/bin/sh
# Runs a Windows test program under Wine, in the prefix the test fixture made
# inside the build directory (WINEPREFIX is set by CTest for every test).
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Our stand-ins in the system directory, not Wine's built-in tools.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-taskkill.exe,tasklist.exe=n}"
exec /usr/lib/wine/wine64 "$@"
