#!/usr/bin/env bash
# Installs what is missing, builds, fetches the real engine into its cache once, and runs every test
# inside the private test session, then the fuzz targets for a bounded time. Extra arguments go to
# ctest (for example -R Gate) and leave the fuzz targets out.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_BUILD_DIR:-$here/build}

"$here/scripts/build.sh"
TG_ENGINE_DIR=$("$here/scripts/engine-cache.sh")
export TG_ENGINE_DIR
"$here/scripts/test-session.sh" ctest --test-dir "$build" --output-on-failure --schedule-random -j "$(nproc)" "$@"
if [ $# -eq 0 ]; then
    "$here/scripts/fuzz.sh"
fi
