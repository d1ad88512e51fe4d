#!/bin/sh
# Builds the benchmarks optimised (no sanitizers) and runs them, or only those named:
#   bench/run.sh                 every benchmark but the call benchmarks
#   bench/run.sh mh_bench db_bench
#   bench/run.sh session_bench modems_bench
# The call benchmarks (session_bench, modems_bench) run fax calls in real time on the
# modem emulator, for many minutes: they run only when named.
# Each prints the median ratio of alternating runs against the reference it measures
# (bare queue, raw SQLite, libtiff, efix, tiffcp/tiff2pdf, efax). KV_BENCH_BUILD_DIR
# names the build folder (default build-bench).
# Without arguments it took 8 min 11 s on 8 cores shared with other builds (load 13-19),
# the build already done.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${KV_BENCH_BUILD_DIR:-build-bench}
if [ $# -eq 0 ]; then
    # Every benchmark program (one per source file here) but the call benchmarks.
    set -- $(for f in bench/*.cpp; do
        b=$(basename "$f" .cpp)
        case $b in session_bench|modems_bench) ;; *) echo "$b" ;; esac
    done)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_UI=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "$@"
status=0
for b in "$@"; do
    echo "== $b"
    "$BUILD/bench/$b" || { echo "== $b failed"; status=1; }
done
exit $status
