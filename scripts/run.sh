#!/usr/bin/env bash
# Installs the Debian packages the program needs, builds the program as a release (no test targets,
# no test switches) into build-release/ (or $TG_RELEASE_DIR), installs it for this user under ~/.local
# (or $TG_PREFIX) and starts the installed program with the given arguments. Run again, it rebuilds
# what changed and installs again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_RELEASE_DIR:-$here/build-release}
prefix=${TG_PREFIX:-$HOME/.local}

"$here/scripts/install-deps.sh" program >&2
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTG_BUILD_TESTS=OFF ${TG_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" >&2
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
case ":$PATH:" in
*":$prefix/bin:"*) ;;
*) echo "The tillgrove command is in $prefix/bin, which is not on your PATH yet: on Debian it is from your next login." >&2 ;;
esac
exec "$prefix/lib/tillgrove/tillgrove" "$@"
