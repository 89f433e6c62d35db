#!/usr/bin/env bash
# Installs the real engine and the screen viewer once per machine into a cache folder outside the
# checkout, keyed by version, and prints the folder. The install takes minutes, so a finished one
# is marked and reused.
set -euo pipefail

ENGINE_VERSION=${ENGINE_VERSION:-1.37.3}
VIEWER_VERSION=${VIEWER_VERSION:-1.7.0}
cache_root=${TILLGROVE_TEST_CACHE:-/var/cache/tillgrove-test}
dir="$cache_root/engine-$ENGINE_VERSION-novnc-$VIEWER_VERSION"

mkdir -p "$cache_root"
# Two test runs on one machine share the cache: the second waits for the first's install.
exec 9>"$cache_root/.lock"
flock 9
if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    npm install --prefix "$dir" --omit=dev --no-audit --no-fund --loglevel=error \
        "@cloudcli-ai/cloudcli@$ENGINE_VERSION" "@novnc/novnc@$VIEWER_VERSION" >&2
    touch "$dir/.complete"
fi
echo "$dir"
