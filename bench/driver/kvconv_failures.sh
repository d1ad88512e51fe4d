#!/bin/sh
# Each kvconv command given something it cannot convert exits 1 with a line on stderr that
# names the command and why it failed, so a benchmark that stops on it says what broke.
# Argument: the kvconv program.
set -u
kvconv=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'a letter, not a fax file\n' >"$dir/letter.txt"
cp "$dir/letter.txt" "$dir/letter.apf"
cp "$dir/letter.txt" "$dir/letter.tif"
status=0
# expect <reason> <command> <arguments...>: the run fails and its message gives the reason.
expect() {
    reason=$1
    shift
    "$kvconv" "$@" >"$dir/out" 2>"$dir/err"
    rc=$?
    if [ "$rc" -ne 1 ] || ! grep -q "^kvconv $1: .*$reason" "$dir/err"; then
        echo "FAIL: kvconv $* exited $rc, stderr: $(cat "$dir/err")"
        status=1
    fi
}
expect "File not found" text2fax "$dir/missing.txt" "$dir/out.apf" 66 normal
expect "Path not found" text2fax "$dir/letter.txt" "$dir/no/such/folder/out.apf" 66 normal
expect "not an APF file" apf2tiff "$dir/letter.apf" "$dir/out.tif"
expect "File not found" apf2tiff "$dir/missing.apf" "$dir/out.tif"
expect "Unsupported graphics file format" tiff2fax "$dir/letter.tif" "$dir/out.apf"
expect "File not found" tiff2fax "$dir/missing.tif" "$dir/out.apf"
expect "Unsupported graphics file format" fax2pdf "$dir/letter.tif" "$dir/out.pdf"
expect "File not found" fax2pdf "$dir/missing.tif" "$dir/out.pdf"
exit $status
