#!/bin/sh
# Builds the benchmarks (optimised, -DTALVEX_BENCH=ON) into build-bench/ and runs them: packet
# protection beside raw OpenSSL, then the handshake costs. Arguments go to both benchmark programs
# (e.g. --benchmark_filter=gcm or --benchmark_min_time=2). Numbers mean something only on an
# otherwise idle machine.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEX_BENCH=ON >/dev/null
cmake --build build-bench --target talvex_benchmarks
build-bench/bench/bench_cipher "$@"
build-bench/bench/bench_handshake "$@"
