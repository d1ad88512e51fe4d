#!/bin/sh
# Installs the Debian 12 packages the server, its tests and its benchmarks need.
# Idempotent: asks apt only for what is missing, and updates the package lists
# only when something is missing.
#
# Several test peers (cups-daemon, dovecot-pop3d, mgetty-fax and what they pull in, such as
# cron and logrotate's timer) are packaged as system services, sockets or timers that Debian
# enables and starts on installation. The tests start private instances of their own, so
# every service, socket and timer this script's installation enabled is stopped and
# disabled again; those that were enabled before are left as they were.
#
#   scripts/install-deps.sh          install what is missing
#   scripts/install-deps.sh --check  only say what is missing (exit 1 when something is)
set -eu

PACKAGES="
cmake ninja-build g++ pkg-config git ccache
ca-certificates
libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev
zlib1g-dev libtiff-dev libjpeg-dev libssl-dev
libsqlite3-dev sqlite3 libzip-dev libcurl4-openssl-dev libgmime-3.0-dev
libcairo2-dev libpango1.0-dev fonts-dejavu-core fonts-liberation
libcups2-dev libacl1-dev
qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgl-dev libxkbcommon-dev
libspandsp-dev efax mgetty-fax socat
python3 python3-aiosmtpd dovecot-pop3d python3-pyftpdlib python3-openssl
poppler-utils libtiff-tools qpdf cups-daemon
dbus-daemon
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ "${1:-}" = "--check" ]; then
    if [ -n "$missing" ]; then
        echo "install-deps: missing Debian packages:$missing (scripts/install-deps.sh installs them)" >&2
        exit 1
    fi
    exit 0
fi

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

# What is enabled to start by itself: the systemd units linked into a target (services,
# sockets, paths, timers), and the System V services where systemd does not run. Compared
# before and after the installation, so that only what this installation enabled is undone.
enabled_units() {
    find /etc/systemd/system -path '*.wants/*' -type l 2>/dev/null | sed 's|.*/||' | sort -u
    return 0
}
present_scripts() {
    # Services start in the multi-user run levels; what runs once at boot (run level S:
    # procps, x11-common) is not one.
    for f in /etc/init.d/*; do
        [ -f "$f" ] && grep -qE '^# Default-Start:.*[2-5]' "$f" && echo "${f##*/}"
    done
    return 0
}
units_before=$(enabled_units)
scripts_before=$(present_scripts)

echo "install-deps: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing

# What this installation enabled (a peer's daemon, or a timer or socket that a package it
# pulled in brought) is stopped and disabled again.
new_units=$(enabled_units | grep -vxF -e "$units_before" -e "" || true)
new_scripts=$(present_scripts | grep -vxF -e "$scripts_before" -e "" || true)
systemd_running=false
[ -d /run/systemd/system ] && systemd_running=true
for u in $new_units; do
    echo "install-deps: stopping and disabling $u (enabled by this installation; the tests start what they need themselves)"
    if $systemd_running; then
        $SUDO systemctl disable --now "$u" >/dev/null 2>&1 || true
    elif command -v systemctl >/dev/null 2>&1; then
        $SUDO systemctl disable "$u" >/dev/null 2>&1 || true
    else
        # No systemd here: the package made its links all the same.
        $SUDO find /etc/systemd/system -path "*.wants/$u" -type l -delete 2>/dev/null || true
    fi
done
for s in $new_scripts; do
    # A script that stands beside its systemd unit was handled above.
    if ! echo "$new_units" | grep -qxF "$s.service"; then
        echo "install-deps: stopping and disabling $s (enabled by this installation; the tests start what they need themselves)"
    fi
    if ! $systemd_running; then
        $SUDO "/etc/init.d/$s" stop >/dev/null 2>&1 || true
    fi
    $SUDO update-rc.d "$s" disable >/dev/null 2>&1 || true
done
