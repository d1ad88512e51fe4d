#!/bin/bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer (once; the build folder is
# kept between runs) and runs each target for a few seconds on its seed corpus. New
# inputs go to a scratch folder, never into the source tree.
set -euo pipefail
src=$1
build=$2
seconds=${FUZZ_SECONDS:-5}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$src/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER=clang++ >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for exe in "$build"/fuzz_*; do
    [ -x "$exe" ] || continue
    name=$(basename "$exe")
    mkdir -p "$work/$name"
    seeds=()
    [ -d "$src/fuzz/corpus/$name" ] && seeds=("$src/fuzz/corpus/$name")
    echo "== $name"
    if ! (cd "$work" && "$exe" -max_total_time="$seconds" -runs=500000 -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 "$work/$name" "${seeds[@]}" 2>&1 | tail -15); then
        status=1
    fi
    # A crash leaves its input in the working folder.
    if ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* >/dev/null 2>&1; then
        echo "$name found a failing input"
        status=1
    fi
done
exit $status
