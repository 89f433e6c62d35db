#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with the given arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_BUILD_DIR:-$here/build}
"$here/scripts/build.sh" >&2
exec "$build/tillgrove" "$@"
