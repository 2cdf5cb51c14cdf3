#!/bin/sh
# Builds everything and runs every test. Fresh Debian 12 machine, as root:
#   scripts/test.sh               # release build in build/
#   scripts/test.sh --sanitize    # AddressSanitizer + UBSan build in build-asan/,
#                                 # with clang (the other compiler that must
#                                 # stay warning-free; benchmarks built too)
#   scripts/test.sh --tsan        # ThreadSanitizer build of the session-level
#                                 # tests (webrtc, helper, rtc_pc) in build-tsan/
set -eu
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"

build=build
flags=""
targets=""
labels=""
case "${1:-}" in
  --sanitize)
    build=build-asan
    flags="-DTAVRIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${CLANG_CC:-clang-14} -DCMAKE_CXX_COMPILER=${CLANG_CXX:-clang++-14}"
    ;;
  --tsan)
    # Where threads meet: sessions, the bridge and the peer connection.
    build=build-tsan
    flags="-DTAVRIN_TSAN=ON -DTAVRIN_BENCH=OFF"
    targets="--target webrtc_tests webrtc_manager_tests helper_tests helper_bridge_tests rtc_pc_tests"
    labels="^(webrtc|helper|rtc_pc)$"
    TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    export TSAN_OPTIONS
    ;;
esac
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja $flags >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j2 $targets
cd "$build"
if [ -n "$labels" ]; then
  # shellcheck disable=SC2086
  ctest --output-on-failure -j2 --timeout 900 -L "$labels" ${CTEST_ARGS:-}
else
  # shellcheck disable=SC2086
  ctest --output-on-failure -j2 --timeout 600 ${CTEST_ARGS:-}
fi
