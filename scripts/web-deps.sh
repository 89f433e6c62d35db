#!/usr/bin/env bash
# Installs the web interface's npm packages (package-lock.json, development tools included) when the lock
# file is newer than what is installed. Usage: web-deps.sh WEB_DIR
set -euo pipefail
cd "$1"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
