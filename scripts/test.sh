#!/bin/sh
# Sets up the machine, builds talvex and runs every test: the normal build, then the unit and
# interop tests again under AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz target
# for a few seconds (longer runs: scripts/fuzz.sh SECONDS).
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh build
ctest --test-dir build --output-on-failure -j2 --timeout 600
./scripts/build.sh build-asan -DTALVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -L 'unit|interop'
./scripts/fuzz.sh 8
