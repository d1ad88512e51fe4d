#!/bin/bash
# Fails when a file includes a header of a room above its own. The rooms, lowest first:
# fax/format <- fax/imaging <- fax/protocol; common and coverpage sit below the server,
# and delivery and maintenance never reach into the server. Inside the server:
# server/core <- server/workers <- server/modems <- server/incoming <- server/outgoing
# <- server/runtime <- server/main.h (the composition root).
# Usage: includes.sh <src folder>
set -euo pipefail
src=$1
status=0

# forbid <folder below src> <include prefix>...
forbid() {
    local dir=$1
    shift
    [ -d "$src/$dir" ] || return 0
    local prefix hits
    for prefix in "$@"; do
        # A prefix naming a header stands for that file, any other for a folder.
        local pattern="$prefix/"
        [[ $prefix == *.h ]] && pattern="$prefix\""
        hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$pattern" "$src/$dir" \
               --include='*.h' --include='*.cpp' --include='*.inc' || true)
        if [ -n "$hits" ]; then
            echo "$dir must not include $prefix:"
            echo "$hits"
            status=1
        fi
    done
}

forbid delivery server
forbid maintenance server
forbid common server delivery maintenance
forbid coverpage server delivery maintenance
forbid fax/format fax/imaging fax/protocol
forbid fax/imaging fax/protocol
forbid server/core server/workers server/modems server/incoming server/outgoing server/runtime server/main.h
forbid server/workers server/modems server/incoming server/outgoing server/runtime server/main.h
forbid server/modems server/incoming server/outgoing server/runtime server/main.h
forbid server/incoming server/outgoing server/runtime server/main.h
forbid server/outgoing server/runtime server/main.h
forbid server/runtime server/main.h
# The administration owner sits above every other owner, under the composition root, and
# the window reaches the core through it alone.
for room in server/core server/workers server/modems server/incoming server/outgoing server/runtime; do
    forbid $room server/admin
done
forbid server/admin server/main.h
forbid ui server/main.h
exit $status
