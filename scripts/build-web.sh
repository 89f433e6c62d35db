#!/usr/bin/env bash
# Builds the web interface into OUT: installs its npm packages when the lock file is newer than what is
# installed, then runs its build. Usage: build-web.sh WEB_DIR OUT
set -euo pipefail
web=$1
out=$2
"$(dirname "$0")/web-deps.sh" "$web"
cd "$web"
npm run build --silent -- --logLevel warn --outDir "$out" --emptyOutDir
