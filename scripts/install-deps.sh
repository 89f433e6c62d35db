#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and CI need. Safe to run again.
# Usage: install-deps.sh [program]: with "program", only what the program's build and run need.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config
    libboost1.81-dev libexpected-dev nlohmann-json3-dev
    libssl-dev libcurl4-openssl-dev libarchive-dev libsecret-1-dev libglib2.0-dev libicu-dev
    libqrcodegencpp-dev libsodium-dev
    # the window shell, and the GL drivers WebKitGTK needs at run time
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev libgl1-mesa-dri
)
[ "${1:-}" = program ] || packages+=(
    # tests, benchmarks, the format check and scripts/tidy.sh
    clang-format clang-tidy libgtest-dev libgmock-dev libbenchmark-dev
    # test session and real peers
    dbus dbus-bin gnome-keyring libsecret-tools libglib2.0-bin desktop-file-utils
    xvfb libgl1-mesa-dri fonts-dejavu-core
    openbox xdotool x11-utils imagemagick webkit2gtk-driver
    # a mount whose server hangs (tests/e2e/hung_fuse.cc)
    fuse3 libfuse3-dev
    zbar-tools librsvg2-bin
    curl ca-certificates python3 python3-websockets python3-gi faketime procps psmisc jq strace minisign
    tigervnc-standalone-server x11-utils xterm xdotool chromium iproute2 util-linux
    # fuzz targets (scripts/fuzz.sh)
    clang libclang-rt-14-dev
    # benchmarks
    nginx-light wrk websockify strace
)

missing=()
# Node.js may come from elsewhere with its own npm; only ask Debian when neither is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=sudo
    else
        SUDO=
    fi
    # Another install may hold the package lock for a while; wait for it instead of failing.
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi
