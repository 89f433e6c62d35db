#!/usr/bin/env bash
# Checks the web interface with eslint and prettier, changing nothing: any finding, warnings included,
# fails. Uses the npm packages the web build installs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/web-deps.sh" "$here/web"
cd "$here/web"
npm run --silent lint
