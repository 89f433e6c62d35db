#!/usr/bin/env bash
# Installs what is missing, builds, fetches the real engine into its cache once, and runs every test
# inside the private test session. Extra arguments go to ctest (for example -R Gate).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_BUILD_DIR:-$here/build}

"$here/scripts/build.sh"
TG_ENGINE_DIR=$("$here/scripts/engine-cache.sh")
export TG_ENGINE_DIR
"$here/scripts/test-session.sh" ctest --test-dir "$build" --output-on-failure --schedule-random -j "$(nproc)" "$@"
