#!/bin/sh
# Builds everything and runs every test. Fresh Debian 12 machine, as root:
#   scripts/test.sh               # release build in build/
#   scripts/test.sh --sanitize    # AddressSanitizer + UBSan build in build-asan/
set -eu
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"

build=build
flags=""
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags="-DTAVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_BENCH=OFF"
fi
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja $flags >/dev/null
cmake --build "$build" -j2
cd "$build"
ctest --output-on-failure -j2 --timeout 600 ${CTEST_ARGS:-}
