#!/usr/bin/env bash
# What unfinished request heads cost the gate: its resident memory idle, with connections each holding
# an unfinished head of 60 KiB (first few enough to stay within the held budget, then far more than the
# budget and the connection ceiling allow), and a few seconds after they all closed.
# Usage: scripts/test-session.sh bench/held_heads.sh BUILD/tillgrove [FEW] [MANY]
# (the test session gives the gate a keyring of its own).
set -euo pipefail

binary=${1:?the tillgrove binary}
few=${2:-300}
many=${3:-4000}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh" tg-held

gate_port=$(free_port)
mkdir -p "$work/data"
printf '{"gate_port":%s,"engine_port":9}' "$gate_port" >"$work/data/state.json"
printf '{"paused":false,"signed_out":false,"keep_awake":false}' >"$work/data/gate.json"
bench_store_secret control-key bench-control-key
bench_store_secret engine-password bench-password
"$binary" run gate "$work/data" & pids+=($!)
gate_pid=$!
wait_port "$gate_port"

python3 - "$gate_pid" "$gate_port" "$few" "$many" <<'PY'
import resource, socket, sys, time

pid, port, few, many = (int(a) for a in sys.argv[1:5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def rss_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

head = b"GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nX-Held: " + b"h" * (60 * 1024)

def hold(count):
    held, peak = [], 0.0
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(head)
        except OSError:
            pass  # closed by the gate meanwhile
        held.append(s)
        if i % 100 == 0:
            peak = max(peak, rss_mib())
    for _ in range(10):
        peak = max(peak, rss_mib())
        time.sleep(0.1)
    return held, peak

def release(held):
    for s in held:
        s.close()
    time.sleep(3)
    return rss_mib()

idle = rss_mib()
held, with_few = hold(few)
after_few = release(held)
held, peak = hold(many)
after_many = release(held)
print(f"idle                          {idle:8.1f} MiB")
print(f"{few:5d} held heads              {with_few:8.1f} MiB  ({(with_few - idle) * 1024 / few:.1f} KiB per connection)")
print(f"after they closed             {after_few:8.1f} MiB")
print(f"{many:5d} held heads (peak)       {peak:8.1f} MiB  (+{peak - idle:.1f} MiB)")
print(f"3 s after they closed         {after_many:8.1f} MiB  (+{after_many - idle:.1f} MiB)")
PY
