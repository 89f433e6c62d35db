#!/usr/bin/env bash
# Builds the web interface into OUT: installs its npm packages when the lock file is newer than what is
# installed, then runs its build. Usage: build-web.sh WEB_DIR OUT
set -euo pipefail
web=$1
out=$2
cd "$web"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
npm run build --silent -- --logLevel warn --outDir "$out" --emptyOutDir
