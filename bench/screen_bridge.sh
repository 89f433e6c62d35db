#!/usr/bin/env bash
# The screen bridge's throughput and latency against websockify and raw TCP, on one real VNC server
# (Xtigervnc on 127.0.0.1:5900): full-screen raw framebuffer updates in MB/s, and the round trip of one
# small message each way. The three paths take turns, round after round; medians are printed.
# Usage: [ROUNDS=5] [UPDATES=40] scripts/test-session.sh bench/screen_bridge.sh BUILD/tillgrove
# (the test session gives the gate a keyring of its own). Port 5900 must be free, or the system must
# allow a network namespace of our own (unshare -n), which is then used.
set -euo pipefail

binary=$(realpath "${1:?the tillgrove binary}")
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TG_BENCH_IN_NAMESPACE:-}" ] && unshare -n true 2>/dev/null; then
    export TG_BENCH_IN_NAMESPACE=1
    exec unshare -n bash -c 'ip link set lo up && TG_IN_TEST_SESSION= exec "$@"' sh \
        "$here/../scripts/test-session.sh" "$0" "$binary"
fi

rounds=${ROUNDS:-5}
# shellcheck source=bench/common.sh
source "$here/common.sh" tg-bench-screen

Xtigervnc -displayfd 3 -rfbport 5900 -interface 127.0.0.1 -localhost -SecurityTypes None \
    -geometry "${GEOMETRY:-1920x1080}" -depth 24 -AlwaysShared 3>"$work/display" >"$work/vnc.log" 2>&1 &
pids+=($!)
wait_port 5900

ws_port=$(free_port)
websockify 127.0.0.1:"$ws_port" 127.0.0.1:5900 >"$work/websockify.log" 2>&1 &
pids+=($!)

gate_port=$(free_port)
key=$(new_phone_key)
mkdir -p "$work/data/engine"
printf '{"gate_port":%s,"engine_port":%s}' "$gate_port" "$(free_port)" >"$work/data/state.json"
bench_pair_phone "$work/data" "$key" Bench
for name in control-key engine-password; do
    bench_store_secret "$name" "$(head -c 32 /dev/urandom | base64)"
done
"$binary" run gate "$work/data" >"$work/gate.log" 2>&1 &
pids+=($!)
wait_port "$ws_port"
wait_port "$gate_port"

for round in $(seq 1 "$rounds"); do
    python3 "$here/screen_bridge.py" tcp 5900 | sed "s/^/tcp $round /" >>"$work/results"
    python3 "$here/screen_bridge.py" ws "$ws_port" / | sed "s/^/websockify $round /" >>"$work/results"
    python3 "$here/screen_bridge.py" ws "$gate_port" /__screen/websockify "x-tillgrove-key: $key" |
        sed "s/^/gate $round /" >>"$work/results"
done

python3 - "$work/results" <<'PY'
import json, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    path, _, data = line.split(" ", 2)
    rows.setdefault(path, []).append(json.loads(data))
def med(path, key):
    return statistics.median(r[key] for r in rows[path])
print(f"{'path':<12}{'MB/s':>10}{'x raw TCP':>11}{'ms/update':>11}{'round trip us':>15}{'added us':>10}")
for path in ("tcp", "websockify", "gate"):
    mb = med(path, "mb_per_s")
    rt = med(path, "round_trip_us")
    print(f"{path:<12}{mb:>10.1f}{mb / med('tcp', 'mb_per_s'):>11.2f}{med(path, 'update_ms'):>11.2f}"
          f"{rt:>15.0f}{rt - med('tcp', 'round_trip_us'):>10.0f}")
print(f"rounds: {len(rows['tcp'])}; gate / websockify throughput: "
      f"{med('gate', 'mb_per_s') / med('websockify', 'mb_per_s'):.2f}")
PY
