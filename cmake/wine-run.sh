#!/bin/sh
# Runs a Windows test program under Wine, in the prefix the test fixture made
# inside the build directory (WINEPREFIX is set by CTest for every test).
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Our stand-ins in the system directory, not Wine's built-in tools. Wine's
# own zlib1.dll stays: Wine's user32 (and so ole32, which the restart through
# the desktop shell loads) needs it. That the exe leans on no zlib1.dll, which
# Windows does not have, is BinaryCheck.pe's: it imports KnownDLLs only.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-taskkill.exe,tasklist.exe=n}"
exec /usr/lib/wine/wine64 "$@"
