#!/usr/bin/env bash
# Runs the remote-screen page's browser tests: installs the locked test tools once, then runs them in a
# network namespace of their own when the system allows one, so that the VNC server takes the
# product's port 5900 without meeting anything else on the machine (ctest also keeps the other tests
# that use the port apart from this one).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
session="$here/../../../scripts/test-session.sh"
if [ -z "${TG_ENGINE_DIR:-}" ]; then
    echo "TG_ENGINE_DIR is not set (scripts/test.sh sets it)"
    exit 77
fi
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
tests=(node --test --test-concurrency=1 screen_page.test.mjs)
if unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && TG_IN_TEST_SESSION= exec "$@"' sh "$session" "${tests[@]}"
fi
# A session of its own either way: the tests store the gate's credentials in its keyring.
TG_IN_TEST_SESSION= exec "$session" "${tests[@]}"
