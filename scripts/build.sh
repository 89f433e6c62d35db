#!/usr/bin/env bash
# Installs what is missing and builds into build/ (or $TG_BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_BUILD_DIR:-$here/build}

"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TG_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
