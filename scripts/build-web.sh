#!/usr/bin/env bash
# Builds the web interface in the given folder into its dist/: installs its packages when the lock
# file is newer than what is installed, then runs its build.
set -euo pipefail
web=$1
cd "$web"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
npm run build --silent
