#!/bin/sh
# Cross-builds the Windows helper and its tests (build-win/) and runs them
# under wine through ctest. Debian 12, as root:
#   scripts/test-windows.sh
# The tests run in a network namespace of their own (loopback only): wine's
# sockets belong to the wine server, so the server is started in there too.
# One wine prefix is booted per run (build-win/wine-prefix-template) and
# copied: build-win/wine-prefix with one wine server for the unit and binary
# tests, and one per end-to-end scenario (label interop_win: the helper .exe
# and our stack under wine against Chromium, each in network namespaces of
# its own). The servers go away at the end, also on failure.
# The streaming layer is built (its libraries are cross-built and cached by
# scripts/build-windows-deps.sh), with its unit tests and the interop_win
# scenarios; TAVRIN_WINDOWS_STREAMING=OFF builds the helper without it
# (start_session refused), a quicker check of the rest.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-win"

if [ "${1:-}" != "--in-namespace" ]; then
  TAVRIN_WINDOWS_LIBS="${TAVRIN_WINDOWS_STREAMING:-ON}" "$root/scripts/install-windows-deps.sh"
  launcher=""
  if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  fi
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DTAVRIN_BENCH=OFF -DTAVRIN_STREAMING="${TAVRIN_WINDOWS_STREAMING:-ON}" $launcher >/dev/null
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
  WINEPREFIX="$build/wine-prefix-template" wineserver -k >/dev/null 2>&1 || true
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

# One prefix is booted per run (tens of seconds) and copied wherever one is
# needed (seconds): for the unit and binary tests here, and for each
# end-to-end scenario, whose Windows program needs a prefix and a server of
# its own in its own network namespace (tests/interop_win/wineprefix.py).
# The copies take the display that is there when their server starts, so
# Xvfb comes first.
template="$build/wine-prefix-template"
rm -rf "$template" "$WINEPREFIX"
mkdir -p "$template"
# The prefix's services must not hold the caller's output open (ctest would
# wait for them), hence /dev/null.
WINEPREFIX="$template" wine wineboot -i </dev/null >/dev/null 2>&1
# A crashing test ends with its exit code instead of waiting in wine's
# debugger.
WINEPREFIX="$template" wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
  </dev/null >/dev/null 2>&1 || true
# The server writes the registry out when it ends: wait for that before
# anything copies the prefix.
WINEPREFIX="$template" wineserver -w
TAVRIN_WINE_PREFIX_TEMPLATE="$template"
export TAVRIN_WINE_PREFIX_TEMPLATE
cp -a --reflink=auto "$template" "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
# The first program of a fresh copy starts the prefix's services; a test
# that came first was seen to hang at its exit meanwhile.
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# The fixed log directory of the helper inside the prefix.
mkdir -p "$WINEPREFIX/drive_c/ProgramData"

cd "$build"
# A test that hangs under wine is run once more (seen rarely with a unit
# test executable that had finished its cases, on a loaded machine); one
# that fails is not.
# shellcheck disable=SC2086
ctest --output-on-failure -j2 --timeout 600 --repeat after-timeout:2 ${CTEST_ARGS:-}
