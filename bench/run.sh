#!/bin/sh
# Builds the benchmarks optimised (no sanitizers) and runs them, or only those named:
#   bench/run.sh                 every benchmark
#   bench/run.sh mh_bench db_bench
# Each prints its ratio against the reference it measures (bare queue, raw SQLite,
# libtiff, efix, tiffcp/tiff2pdf, efax).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${KV_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_UI=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [ $# -eq 0 ]; then
    set -- $(cd "$BUILD/bench" && ls)
fi
for b in "$@"; do
    echo "== $b"
    "$BUILD/bench/$b"
done
