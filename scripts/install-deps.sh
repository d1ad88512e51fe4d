#!/bin/sh
# Installs the Debian 12 packages the server, its tests and its benchmarks need.
# Idempotent: asks apt only for what is missing, and updates the package lists
# only when something is missing.
set -eu

PACKAGES="
cmake ninja-build g++ pkg-config git ccache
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
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "install-deps: installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
