#!/bin/sh
# Runs a Windows test program under Wine, in the prefix the test fixture made
# inside the build directory (WINEPREFIX is set by CTest for every test).
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Our stand-ins in the system directory, not Wine's built-in tools; and no
# zlib1.dll from Wine, which Windows does not have either: nothing may lean on it.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-taskkill.exe,tasklist.exe=n;zlib1=d}"
exec /usr/lib/wine/wine64 "$@"
