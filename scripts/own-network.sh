#!/usr/bin/env bash
# Runs a command in a network namespace of its own that holds only the loopback interface, up: there it
# can take Tillgrove's fixed ports on 127.0.0.1 (3101, 3110, 3111) whatever holds them on this machine,
# an installed Tillgrove included. A user namespace comes with it, so no root is needed; it maps the
# user to the same id, so the session bus and the keyring still accept the command. Fails when the
# system allows no such namespace.
# Usage: scripts/own-network.sh COMMAND [ARG...]
set -euo pipefail
exec unshare --map-current-user --keep-caps --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
