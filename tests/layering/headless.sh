#!/bin/bash
# Fails when a file of the given folders includes a Qt header or a header of the window
# (src/ui, src/platform/qt): the server core and its tests, the administration operations'
# tests among them, build and run in a tree made without the window.
# Usage: headless.sh <folder>...
set -euo pipefail
status=0
for dir in "$@"; do
    hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]|Qt[A-Za-z]*/|ui/|platform/qt/)' "$dir" \
           --include='*.h' --include='*.cpp' --include='*.inc' || true)
    if [ -n "$hits" ]; then
        echo "$dir must build without the window:"
        printf '%s\n' "$hits"
        status=1
    fi
done
exit $status
