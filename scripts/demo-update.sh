#!/bin/sh
# The main job, live: builds quarry-helper for Linux and Windows, then
# updates a demo installation from a demo portable archive, with the Linux
# build and (under Wine) the Windows build, and shows what changed.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target quarry-helper
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release --target quarry-helper quarry-test-child

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/release/quarry-2.0/resources" "$demo/tmp"

# The release as it will be downloaded: one top folder, a new program, new
# data and a "client" that notes its restart.
printf 'quarry 2.0\n' > "$demo/release/quarry-2.0/VERSION"
printf 'rules v2\n' > "$demo/release/quarry-2.0/resources/rules.db"
cat > "$demo/release/quarry-2.0/quarry-client" <<'SH'
#!/bin/sh
echo "client restarted in $(pwd) with $# arguments" > restarted.txt
SH
chmod +x "$demo/release/quarry-2.0/quarry-client"
(cd "$demo/release" && zip -qr "$demo/portable.zip" quarry-2.0)

show() {
  echo "--- $1"
  (cd "$2" && find . -type f | sort | while read -r f; do
    case "$f" in
      *.exe) printf '%-28s %s\n' "$f" "(a Windows program)" ;;
      *) printf '%-28s %s\n' "$f" "$(head -c 60 "$f" | tr '\n' ' ')" ;;
    esac
  done)
}

install_old() {
  rm -rf "$1"
  mkdir -p "$1/resources"
  printf 'quarry 1.0\n' > "$1/VERSION"
  printf 'rules v1\n' > "$1/resources/rules.db"
  printf 'my settings\n' > "$1/settings.json"
}

echo
echo "=== Linux: build/linux-release/quarry-helper"
install_old "$demo/linux-install"
show "installation before" "$demo/linux-install"
set -- --quarry-update --pid 0 --archive "$demo/portable.zip" --target "$demo/linux-install" --restart quarry-client
echo "\$ quarry-helper $*"
code=0
TMPDIR="$demo/tmp" build/linux-release/quarry-helper "$@" || code=$?
echo "exit code: $code"
sleep 1
show "installation after" "$demo/linux-install"

echo
echo "=== Windows: build/windows-release/quarry-helper.exe under Wine"
export WINEPREFIX="$demo/wine-prefix" WINEDEBUG=-all
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
install_old "$demo/windows-install"
# The Windows release's client: the test child, which notes its restart.
cp build/windows-release/quarry-test-child.exe "$demo/release/quarry-2.0/quarry-client.exe"
(cd "$demo/release" && zip -qr "$demo/portable-windows.zip" quarry-2.0)
show "installation before" "$demo/windows-install"
echo "\$ quarry-helper.exe --quarry-update --pid 0 --archive Z:$demo/portable-windows.zip --target Z:$demo/windows-install --restart quarry-client.exe"
code=0
/usr/lib/wine/wine64 build/windows-release/quarry-helper.exe --quarry-update --pid 0 \
  --archive "Z:$demo/portable-windows.zip" --target "Z:$demo/windows-install" --restart quarry-client.exe || code=$?
echo "exit code: $code"
# The restarted client writes its note whole, then alive.txt.
for _ in $(seq 100); do [ -f "$demo/windows-install/alive.txt" ] && break; sleep 0.1; done
show "installation after" "$demo/windows-install"
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
