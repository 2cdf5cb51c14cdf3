#!/bin/sh
# Cross-builds the Windows helper and its tests (build-win/) and runs them
# under wine through ctest. Debian 12, as root:
#   scripts/test-windows.sh
# The tests run in a network namespace of their own (loopback only): wine's
# sockets belong to the wine server, so the server is started in there too.
# One wine prefix is made per run (build-win/wine-prefix) and one wine
# server serves every test; both go away at the end, also on failure.
# Built without the streaming layer until its tests pass under wine.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-win"

if [ "${1:-}" != "--in-namespace" ]; then
  "$root/scripts/install-windows-deps.sh"
  launcher=""
  if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  fi
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DTAVRIN_BENCH=OFF -DTAVRIN_STREAMING=OFF $launcher >/dev/null
  cmake --build "$build" -j2
  exec unshare --net --fork /bin/sh "$root/scripts/test-windows.sh" --in-namespace
fi

ip link set lo up
# The binary tests run the helper only inside this namespace.
TAVRIN_PRIVATE_NETNS=$(readlink /proc/self/ns/net)
export TAVRIN_PRIVATE_NETNS
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# GDI draws on an X server: a private Xvfb, its display number chosen by
# the server itself.
displayfd="$build/xvfb.display"
rm -f "$displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$displayfd" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$displayfd" ] && break
  sleep 0.1
done
DISPLAY=":$(cat "$displayfd")"
export DISPLAY

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# The persistent server and the prefix's services must not hold the
# caller's output open (ctest would wait for them), hence /dev/null.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1
# A crashing test ends with its exit code instead of waiting in wine's
# debugger.
wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
  </dev/null >/dev/null 2>&1 || true
# The fixed log directory of the helper inside the prefix.
mkdir -p "$WINEPREFIX/drive_c/ProgramData"

cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure -j2 --timeout 600 ${CTEST_ARGS:-}
