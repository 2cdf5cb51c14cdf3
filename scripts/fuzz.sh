#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan, in
# build-fuzz/) and runs one target or all of them for a given time each.
#
#   scripts/fuzz.sh [-t SECONDS] [all | TARGET...]
#
# Targets: see fuzz/CMakeLists.txt (ipc_message, sdp_answer, ...). Each run
# starts from the seed corpus in fuzz/corpus/TARGET and keeps what it finds
# in build-fuzz/corpus/TARGET; a crash leaves its input in
# build-fuzz/artifacts/ and fails the script. The last line per target is
# libFuzzer's final status (executions, exec/s, coverage).
set -eu
cd "$(dirname "$0")/.."

seconds=60
while getopts t: opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    *) echo "usage: $0 [-t SECONDS] [all | TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] && set -- all

CLANG_CC="${CLANG_CC:-clang-14}"
CLANG_CXX="${CLANG_CXX:-clang++-14}"
LAUNCHER=""
if command -v ccache >/dev/null 2>&1; then LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"; fi

# shellcheck disable=SC2086
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CLANG_CC" -DCMAKE_CXX_COMPILER="$CLANG_CXX" $LAUNCHER \
  -DTAVRIN_FUZZ=ON -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF >/dev/null

if [ "$1" = all ]; then
  cmake --build build-fuzz -j"${FUZZ_BUILD_JOBS:-2}" --target fuzz_all
  set -- $(sed -n 's/^tavrin_add_fuzzer(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt)
else
  for t in "$@"; do
    cmake --build build-fuzz -j"${FUZZ_BUILD_JOBS:-2}" --target "fuzz_$t"
  done
fi

mkdir -p build-fuzz/artifacts
status=0
for t in "$@"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/fuzz_$t.log"
  echo "== $t: ${seconds}s"
  # -timeout: one input running longer than this is a hang and fails the run
  # (libFuzzer's default waits 20 minutes).
  if ! "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/artifacts/${t}-" -max_len=65536 \
        "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "FAILED: $t (see $log and build-fuzz/artifacts/)" >&2
    tail -40 "$log" >&2
    status=1
    continue
  fi
  # The last status line has the coverage; the final stats the rate.
  grep -E '^#[0-9]+' "$log" | tail -1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' '
  echo
done
exit $status
