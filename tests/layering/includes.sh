#!/bin/bash
# Fails when a file includes a header of a room it must not reach. The rooms, lowest first:
# platform; storage and fax each over platform alone, common over storage; coverpage over
# those; mail over storage; delivery and maintenance over coverpage and mail, apart from
# each other; the server over all of them; the window (ui) over the server; the program
# (app) on top, included by nobody. Inside fax: format <- imaging <- protocol. Inside the server: core <- workers <-
# modems <- incoming <- outgoing <- runtime <- main.h (the composition root).
# Usage: includes.sh <src folder>
set -euo pipefail
src=$1
status=0

rooms=(platform storage common fax coverpage mail server delivery maintenance ui app)

# forbid <folder below src> <include prefix>...
forbid() {
    local dir=$1
    shift
    [ -d "$src/$dir" ] || return 0
    local prefix hits hit
    for prefix in "$@"; do
        # A prefix naming a header stands for that file, any other for a folder.
        local pattern="$prefix/"
        [[ $prefix == *.h ]] && pattern="$prefix\""
        hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$pattern" "$src/$dir" \
               --include='*.h' --include='*.cpp' --include='*.inc' || true)
        if [ -n "$hits" ]; then
            echo "$dir must not include $prefix:"
            printf '%s\n' "$hits"
            status=1
        fi
    done
}

# only <room> <rooms it may include besides itself>...: every other room is refused.
only() {
    local dir=$1
    shift
    local room refused=()
    for room in "${rooms[@]}"; do
        [[ $room == "$dir" || " $* " == *" $room "* ]] || refused+=("$room")
    done
    forbid "$dir" "${refused[@]}"
}

only platform
only storage platform
only common platform storage
only fax platform
only coverpage platform storage common fax
only mail platform storage
only delivery platform storage common fax coverpage mail
only maintenance platform storage common fax coverpage mail
only server platform storage common fax coverpage mail delivery maintenance
only ui platform storage common fax coverpage mail server delivery maintenance
only app platform storage common fax coverpage mail server delivery maintenance ui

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
