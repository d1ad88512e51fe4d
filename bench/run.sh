#!/bin/sh
# Builds the benchmarks optimised (no sanitizers) and runs them, or only those named:
#   bench/run.sh                 every benchmark
#   bench/run.sh mh_bench db_bench
# Each prints the median ratio of alternating runs against the reference it measures
# (bare queue, raw SQLite, libtiff, efix, tiffcp/tiff2pdf, efax). KV_BENCH_BUILD_DIR
# names the build folder (default build-bench).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${KV_BENCH_BUILD_DIR:-build-bench}
if [ $# -eq 0 ]; then
    # Every benchmark program: one per source file here.
    set -- $(for f in bench/*.cpp; do basename "$f" .cpp; done)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_UI=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "$@"
status=0
for b in "$@"; do
    echo "== $b"
    "$BUILD/bench/$b" || { echo "== $b failed"; status=1; }
done
exit $status
