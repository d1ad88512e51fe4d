#!/bin/sh
# Shows whether a fresh Debian 12 machine passes the project's two commands: builds a
# minimal Debian 12 root (debootstrap's minbase, nothing more: no certificates, no
# compiler), clones this checkout's branch into /root/korvel inside it, runs ./run.sh and
# then ./test.sh there as root through chroot, and reports every process they left
# running. The mounts it makes are taken down again however it ends.
#
#   scripts/fresh-root-check.sh ROOT
#
# ROOT is a new folder outside any repository (about 15 GB free: packages, both builds and
# the compiler cache). Needs root and the Debian package debootstrap; apt inside the root
# uses this machine's Debian sources and name servers. Logs: ROOT.logs/.
#   KV_JOBS=4             build jobs inside the root (default: every core)
#   KV_FRESH_BRANCH=name  the branch to clone (default: the checked-out one)
#   KV_FRESH_REUSE=1      take ROOT as it is when debootstrap already made it (to look
#                         again; a root the scripts ran in before is no fresh machine)
#   KV_FRESH_CCACHE=DIR   lend this machine's compiler cache DIR to the builds inside (same
#                         compilers: the same objects, only sooner; the first build of a
#                         truly fresh machine is then not what is timed)
set -eu

[ $# -eq 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-root-check: needs root (debootstrap, mount, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh-root-check: needs the Debian package debootstrap" >&2; exit 2; }

REPO=$(cd "$(dirname "$0")/.." && pwd)
BRANCH=${KV_FRESH_BRANCH:-$(git -C "$REPO" rev-parse --abbrev-ref HEAD)}
mkdir -p "$1"
ROOT=$(cd "$1" && pwd)
LOGS="$ROOT.logs"
case "$ROOT/" in
"$REPO"/*) echo "fresh-root-check: $ROOT is inside the repository" >&2; exit 2 ;;
/) echo "fresh-root-check: refusing /" >&2; exit 2 ;;
esac
case "$REPO/" in
"$ROOT"/*) echo "fresh-root-check: $ROOT holds the repository" >&2; exit 2 ;;
esac
if git -C "$ROOT" rev-parse --show-toplevel >/dev/null 2>&1; then
    echo "fresh-root-check: $ROOT is inside a git repository" >&2
    exit 2
fi

# Mount points under ROOT, deepest first.
mounts_under_root() {
    awk -v r="$ROOT" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}
# Processes whose root folder is ROOT: whatever runs inside it.
processes_in_root() {
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ] && echo "${p#/proc/}"
    done
    return 0
}
unmount_all() {
    for m in $(mounts_under_root); do
        umount "$m" 2>/dev/null || umount -l "$m" || true
    done
}
# Each process as its id and command line.
describe() {
    for pid in "$@"; do
        printf '   %s %s\n' "$pid" "$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null || echo '(ended meanwhile)')"
    done
}
LEFT=""
cleanup() {
    # What is still running inside is noted first, then ended by its id, so that the
    # mounts can go.
    pids=$(processes_in_root)
    LEFT=$(describe $pids)
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
    unmount_all
}

if [ -n "$(mounts_under_root)" ]; then
    echo "fresh-root-check: something is mounted under $ROOT; unmount it first" >&2
    exit 2
fi
mkdir -p "$LOGS"
if [ "${KV_FRESH_REUSE:-0}" = 1 ] && [ -x "$ROOT/usr/bin/apt-get" ]; then
    echo "== taking the root in $ROOT as it is"
else
    echo "== a minimal Debian 12 root in $ROOT (log: $LOGS/debootstrap.log)"
    rm -rf --one-file-system "$ROOT"
    mkdir -p "$ROOT"
    debootstrap --variant=minbase bookworm "$ROOT" http://deb.debian.org/debian > "$LOGS/debootstrap.log" 2>&1 ||
        { tail -20 "$LOGS/debootstrap.log"; echo "== debootstrap failed"; exit 1; }
fi

# apt inside reaches Debian's archive as this machine does.
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1 || [ -s /etc/apt/sources.list ]; then
    rm -f "$ROOT/etc/apt/sources.list"
    [ -s /etc/apt/sources.list ] && cp /etc/apt/sources.list "$ROOT/etc/apt/sources.list"
    for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        # Only Debian's own archive: others need keys that a fresh machine does not have.
        grep -q "debian.org" "$f" && cp "$f" "$ROOT/etc/apt/sources.list.d/"
    done
fi
[ -s "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$ROOT/etc/hosts"

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for m in proc sys dev dev/pts dev/shm; do
    mkdir -p "$ROOT/$m"
    mount --bind "/$m" "$ROOT/$m"
done
CACHE_ENV=""
if [ -n "${KV_FRESH_CCACHE:-}" ]; then
    mkdir -p "$ROOT/root/.cache/ccache"
    mount --bind "$KV_FRESH_CCACHE" "$ROOT/root/.cache/ccache"
    # Objects are shared across folders, and the cache keeps the size it was given here.
    CACHE_ENV="CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=$(ccache -k max_size 2>/dev/null || echo 20G)"
fi

echo "== cloning branch $BRANCH into /root/korvel"
rm -rf "$ROOT/root/korvel"
git clone -q --branch "$BRANCH" "$REPO" "$ROOT/root/korvel"

inside() {
    # shellcheck disable=SC2086
    chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb KV_JOBS="${KV_JOBS:-}" $CACHE_ENV \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        sh -c "cd /root/korvel && $1" < /dev/null
}
[ -n "${KV_JOBS:-}" ] || KV_JOBS=$(nproc)

echo "== scripts/install-deps.sh --check on the fresh root"
inside "scripts/install-deps.sh --check" 2>&1 | tee "$LOGS/check.log" | sed 's/^/   /' || true

RUN=0
echo "== ./run.sh (log: $LOGS/run.log)"
inside ./run.sh > "$LOGS/run.log" 2>&1 || RUN=$?
tail -5 "$LOGS/run.log"
AFTER_RUN=$(describe $(processes_in_root))

TEST=0
echo "== ./test.sh (log: $LOGS/test.log)"
inside ./test.sh > "$LOGS/test.log" 2>&1 || TEST=$?
grep -E "tests passed|tests failed|^The following tests|\\(Failed\\)|\\(SEGFAULT\\)|\\(Timeout\\)|Not Run|\\(Skipped\\)|Disabled" \
    "$LOGS/test.log" | tail -40 || true
# ctest's own log holds every test's whole output, the passed ones' too.
CTEST_LOG="$ROOT/root/korvel/build-test/Testing/Temporary/LastTest.log"
[ -f "$CTEST_LOG" ] && cp "$CTEST_LOG" "$LOGS/LastTest.log"
SKIPPED=$(cat "$LOGS/test.log" "$CTEST_LOG" 2>/dev/null | grep -E "\\(Skipped\\)|\\[  SKIPPED \\] [A-Za-z]" | sort -u | tee "$LOGS/skipped.txt" | wc -l)

STATUS=0
echo "== run.sh exit $RUN, test.sh exit $TEST, skipped lines $SKIPPED"
[ "$RUN" -eq 0 ] && [ "$TEST" -eq 0 ] && [ "$SKIPPED" -eq 0 ] || STATUS=1
cleanup
trap - EXIT
if [ -n "$AFTER_RUN" ]; then
    echo "== processes left running after run.sh:"
    echo "$AFTER_RUN"
    STATUS=1
fi
if [ -n "$LEFT" ]; then
    echo "== processes left running after test.sh (ended now):"
    echo "$LEFT"
    STATUS=1
fi
[ -z "$AFTER_RUN$LEFT" ] && echo "== no process was left running"
[ "$SKIPPED" -eq 0 ] || { echo "== skipped:"; cat "$LOGS/skipped.txt"; }
exit $STATUS
