#!/bin/sh
# Makes the Wine prefix of the Windows tests: a fresh prefix, with the
# project's stand-ins of taskkill.exe and tasklist.exe in its system
# directory (Wine's own lack /T and print no process list).
#   wine-prefix.sh <prefix> <taskkill-standin.exe> <tasklist-standin.exe>
set -eu
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all
if [ ! -f "$prefix/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi
system32="$prefix/drive_c/windows/system32"
cp "$2" "$system32/taskkill.exe"
cp "$3" "$system32/tasklist.exe"
echo "Wine prefix ready: $prefix"
