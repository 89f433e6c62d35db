#!/usr/bin/env bash
# Runs a command inside a private test session: its own D-Bus session bus, an unlocked
# gnome-keyring holding only the Secret Service (fed a throw-away password), and a throw-away HOME.
# DISPLAY is unset: a locked keyring with a display would open a password prompt and hang.
# Usage: scripts/test-session.sh COMMAND [ARG...]
set -euo pipefail

if [ -z "${TG_IN_TEST_SESSION:-}" ]; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/tg-session.XXXXXX")
    # A process the command left behind may still be writing under HOME (npm's cache); the
    # session's own status is what counts, so the clean-up never replaces it.
    trap 'rm -rf "$scratch" 2>/dev/null || { sleep 1; rm -rf "$scratch" || true; }' EXIT
    mkdir -p "$scratch/home" "$scratch/run"
    chmod 700 "$scratch/run"
    export HOME="$scratch/home"
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
    export XDG_RUNTIME_DIR="$scratch/run"
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    export TG_IN_TEST_SESSION=1
    status=0
    dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi

# Inside the private bus: start the keyring in the foreground, in the background of this shell, so
# it ends with the session.
printf 'throwaway-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$XDG_RUNTIME_DIR/keyring.out" 2>&1 &
keyring=$!
trap 'kill "$keyring" 2>/dev/null || true' EXIT
# A keyring that ends or never takes its name fails the session here, rather than every test that
# would later time out on it.
up=
for _ in $(seq 1 300); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
        up=1
        break
    fi
    kill -0 "$keyring" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$up" ]; then
    echo "test-session.sh: the keyring did not come up on the session bus: $(cat "$XDG_RUNTIME_DIR/keyring.out")" >&2
    exit 1
fi
"$@"
