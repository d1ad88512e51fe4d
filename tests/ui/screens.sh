#!/bin/bash
# The pictures of the interface that the ui cases write (see ui_support.h).
#   screens.sh prepare DIR: an empty folder DIR for a new run.
#   screens.sh check DIR: fails unless the cases listed what they opened in DIR/windows
#   (an empty list: no window) and every window listed has its picture there, a readable PNG.
set -euo pipefail
action=$1
dir=$2

if [ "$action" = prepare ]; then
    rm -rf -- "$dir"
    mkdir -p -- "$dir/windows"
    exit 0
fi

shopt -s nullglob
pictures=("$dir"/*.png)
status=0
lists=("$dir"/windows/*.txt)
if [ ${#lists[@]} -eq 0 ]; then
    echo "$dir/windows holds no list: the ui cases have not run or did not say which windows they opened"
    exit 1
fi
for list in "${lists[@]}"; do
    test=$(basename "$list" .txt)
    while IFS= read -r line; do
        picture=${line%%$'\t'*}
        window=${line#*$'\t'}
        if [ -z "$picture" ]; then
            echo "$test opened $window and wrote no picture of it"
            status=1
        elif [ ! -f "$dir/$picture.png" ]; then
            echo "$test: the picture $picture.png of $window is missing"
            status=1
        elif [ "$(head -c 8 "$dir/$picture.png" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
            echo "$test: $picture.png of $window is not a PNG"
            status=1
        fi
    done <"$list"
done
[ $status -eq 0 ] && echo "${#lists[@]} cases ran; ${#pictures[@]} pictures; every window they opened is pictured"
exit $status
