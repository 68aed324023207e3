#!/bin/sh
# Builds the benchmarks (optimised, -DTALVEX_BENCH=ON) into build-bench/ and runs them: packet
# protection beside raw OpenSSL, then the handshake costs. Each case runs five times, interleaved
# with the others, and the cipher table keeps each case's best run, so a busy machine disturbs the
# comparison less; read CPU times, not wall times. Arguments go to both benchmark programs after
# these defaults (e.g. --benchmark_filter=gcm or --benchmark_repetitions=1).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEX_BENCH=ON >/dev/null
cmake --build build-bench --target talvex_benchmarks
DEFAULTS="--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2"
# shellcheck disable=SC2086
build-bench/bench/bench_cipher $DEFAULTS "$@"
# shellcheck disable=SC2086
build-bench/bench/bench_handshake $DEFAULTS "$@"
