#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer into build-fuzz/ and runs each of them for a bounded
# time (the first argument, in seconds; 20 by default), two at a time. Fails when a target finds a
# crash, a sanitizer report, a broken invariant, a leak or an input slower than 25 seconds; the
# target's log and the input that did it are then under build-fuzz/fuzz-runs/.
# Each run starts from the generated seed corpus (fuzz/make_corpus.cpp) and the checked-in inputs
# under fuzz/corpus/<target>/; what it discovers stays in build-fuzz/corpus/ for the next run.
# The compiler is clang++-19 unless FUZZ_CXX names another clang (it must have C++23's
# std::expected with libstdc++, which clang 14 lacks).
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-20}"
CXX_FOR_FUZZ="${FUZZ_CXX:-clang++-19}"
BUILD=build-fuzz

if ! command -v "$CXX_FOR_FUZZ" >/dev/null 2>&1; then
  echo "fuzz.sh: $CXX_FOR_FUZZ not found (Debian packages clang-19 and libclang-rt-19-dev)" >&2
  exit 1
fi

# libFuzzer wants instrumentation more than optimisation: -O1 keeps the build short and the
# reports readable.
CCACHE_BASEDIR="$(pwd)"
CCACHE_NOHASHDIR=true
export CCACHE_BASEDIR CCACHE_NOHASHDIR
LAUNCHER=""
command -v ccache >/dev/null 2>&1 && LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FOR_FUZZ" -DTALVEX_FUZZ=ON $LAUNCHER \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only" >/dev/null
cmake --build "$BUILD" --target talvex_fuzzers

TARGETS="server_session client_session server_transport client_transport packet_decoder private_key public_key
  authorized_key seed config kex_init connection_messages agent_reply"
# Reports name functions and lines when a symbolizer is at hand.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null 2>&1; then
    ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
    export ASAN_SYMBOLIZER_PATH
    break
  fi
done

RUNS="$BUILD/fuzz-runs"
rm -rf "$RUNS"
mkdir -p "$RUNS"
"$BUILD/fuzz/fuzz_make_corpus" "$BUILD/corpus"

run_one() {
  target="$1"
  mkdir -p "$BUILD/corpus/$target" "$RUNS/$target"
  checked_in=""
  [ -d "fuzz/corpus/$target" ] && checked_in="fuzz/corpus/$target"
  # shellcheck disable=SC2086
  if "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$RUNS/$target/" "$BUILD/corpus/$target" $checked_in \
    >"$RUNS/$target/log" 2>&1; then
    echo "fuzz $target: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$RUNS/$target/log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $target: FAILED, see $RUNS/$target/" >&2
    tail -n 40 "$RUNS/$target/log" >&2
    return 1
  fi
}

# Two at a time; every target runs even after one fails, and the script fails if any did.
status=0
set -- $TARGETS
while [ $# -gt 0 ]; do
  first="$1"
  shift
  if [ $# -gt 0 ]; then
    second="$1"
    shift
    run_one "$first" &
    pid=$!
    run_one "$second" || status=1
    wait "$pid" || status=1
  else
    run_one "$first" || status=1
  fi
done
exit "$status"
