#!/bin/sh
# Makes the Wine prefix of the Windows tests: a fresh prefix, with the
# project's stand-ins of taskkill.exe and tasklist.exe in its system
# directory (Wine's own lack /T and print no process list).
#   wine-prefix.sh <prefix> <taskkill-standin.exe> <tasklist-standin.exe>
set -eu
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all
# A server of an earlier run (ctest --repeat) is ended before the next one.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
if [ ! -f "$prefix/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi
system32="$prefix/drive_c/windows/system32"
cp "$2" "$system32/taskkill.exe"
cp "$3" "$system32/tasklist.exe"
# Two test programs that start side by side in a cold prefix race to bring up
# its session, and the loser waits about five minutes in the loader. So the
# session comes up here, once: a server that outlives its clients by two
# minutes (the cleanup test ends it sooner) and one program that starts the
# prefix's services. Neither may hold on to CTest's output.
/usr/lib/wine/wineserver -p120 </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
echo "Wine prefix ready: $prefix"
