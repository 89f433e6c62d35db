#!/usr/bin/env bash
# The web interface's browser tests, as ctest runs them:
#   web-test.sh build OUT        installs the npm packages when the lock file changed and builds into OUT/dist
#   web-test.sh run OUT FILE...  runs test files from web/tests against OUT/dist in Debian's Chromium,
#                                keeping screenshots in OUT/screenshots
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?build or run}
out=${2:?output folder}
shift 2
cd "$here/web"

case "$mode" in
build)
    "$here/scripts/web-deps.sh" "$here/web"
    npx vite build --logLevel warn --outDir "$out/dist" --emptyOutDir
    ;;
run)
    export TG_WEB_DIST="$out/dist" TG_WEB_ARTEFACTS="$out/screenshots"
    exec node --test --test-concurrency=1 "$@"
    ;;
*)
    echo "web-test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
