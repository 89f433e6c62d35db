#!/usr/bin/env bash
# The gate's proxy overhead against nginx as a reverse proxy, on one fast static upstream, loopback
# only. Runs wrk against the upstream directly, through nginx and through the gate (with a phone key),
# and prints requests per second and p50/p99 latency with ratios.
# Usage: [ROUNDS=3] [NEW_CONNECTIONS=1] [BEFORE=OTHER/tillgrove] \
#            scripts/test-session.sh bench/gate_proxy.sh BUILD/tillgrove [SECONDS] [CONNECTIONS]
# (the test session gives the gate a keyring of its own). NEW_CONNECTIONS=1 sends every request on a
# connection of its own (`Connection: close`), so that accepting a connection is what is measured.
# BEFORE runs a second gate from another build beside the first, taking its turn in every round as
# the path "before", so that the two builds are measured under the same load.
set -euo pipefail

binary=${1:?the tillgrove binary}
seconds=${2:-10}
connections=${3:-64}
threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-3}
before_binary=${BEFORE:-}
close_header=()
if [ "${NEW_CONNECTIONS:-0}" = 1 ]; then close_header=(-H "Connection: close"); fi

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh" tg-bench

upstream_port=$(free_port)
nginx_port=$(free_port)
gate_port=$(free_port)
before_port=$(free_port)
body=$(head -c 512 /dev/zero | tr '\0' 'x')

# The upstream stands in for the engine: a static answer, and a sign-in answer for the gate.
cat >"$work/upstream.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/upstream.pid;
error_log $work/upstream.err;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$upstream_port;
        location = /api/auth/login { default_type application/json; return 200 '{"token":"bench-token"}'; }
        location / { default_type text/plain; return 200 '$body'; }
    }
}
CONF
cat >"$work/proxy.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/proxy.pid;
error_log $work/proxy.err;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    upstream engine { server 127.0.0.1:$upstream_port; keepalive 256; }
    server {
        listen 127.0.0.1:$nginx_port;
        location / {
            proxy_pass http://engine;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }
    }
}
CONF
nginx -c "$work/upstream.conf" -p "$work" & pids+=($!)
upstream_pid=$!
nginx -c "$work/proxy.conf" -p "$work" & pids+=($!)
nginx_pid=$!

mkdir -p "$work/data"
key=$(new_phone_key)
printf '{"gate_port":%s,"engine_port":%s}' "$gate_port" "$upstream_port" >"$work/data/state.json"
bench_pair_phone "$work/data" "$key"
printf '{"paused":false,"signed_out":false,"keep_awake":false}' >"$work/data/gate.json"
bench_store_secret control-key bench-control-key
bench_store_secret engine-password bench-password
"$binary" run gate "$work/data" & pids+=($!)
gate_pid=$!
ports=("$upstream_port" "$nginx_port" "$gate_port")
if [ -n "$before_binary" ]; then
    mkdir -p "$work/before"
    printf '{"gate_port":%s,"engine_port":%s}' "$before_port" "$upstream_port" >"$work/before/state.json"
    bench_pair_phone "$work/before" "$key"
    cp "$work/data/gate.json" "$work/before/gate.json"
    "$before_binary" run gate "$work/before" & pids+=($!)
    before_pid=$!
    ports+=("$before_port")
fi

for port in "${ports[@]}"; do wait_port "$port"; done
# Warm up every path (and the gates' sign-in) before measuring.
for port in "${ports[@]}"; do
    curl -sf -o /dev/null -H "x-tillgrove-key: $key" "http://127.0.0.1:$port/static"
done

# CPU time (user + system, in clock ticks) of a process and its children that are still running.
cpu_ticks() {
    local total=0 pid
    for pid in "$1" $(pgrep -P "$1"); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo "$total"
}

# wrk's --latency report: "Requests/sec:", then percentiles "50%" and "99%" in us/ms/s. Also the CPU time
# the serving process (the upstream directly, else the proxy) spent per request.
measure() {
    local name=$1 port=$2 pid=$3
    shift 3
    local out before after
    before=$(cpu_ticks "$pid")
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "${close_header[@]}" "$@" \
        "http://127.0.0.1:$port/static")
    after=$(cpu_ticks "$pid")
    local errors
    errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}')
    [ -z "$errors" ] || echo "$name: $errors" >&2
    local rps p50 p99
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p50=$(echo "$out" | awk '$1=="50%" {print $2}')
    p99=$(echo "$out" | awk '$1=="99%" {print $2}')
    local cpu
    cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="$rps" -v s="$seconds" \
        'BEGIN { print t / hz * 1000000 / (r * s) }')
    echo "$name $rps $(to_us "$p50") $(to_us "$p99") $cpu"
}
to_us() {
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n }'
}

# The machine's speed drifts over a run (other guests, frequency), so the three paths take turns, round
# after round, and each figure is the median of its rounds.
: >"$work/rows"
for round in $(seq 1 "$rounds"); do
    {
        measure direct "$upstream_port" "$upstream_pid"
        measure nginx "$nginx_port" "$nginx_pid"
        measure gate "$gate_port" "$gate_pid" -H "x-tillgrove-key: $key"
        if [ -n "$before_binary" ]; then measure before "$before_port" "$before_pid" -H "x-tillgrove-key: $key"; fi
    } | sed "s/^/$round /" >>"$work/rows"
done

echo "wrk: $threads threads, $connections connections, ${seconds}s per run, $rounds rounds, $(nproc) CPUs," \
    "${#body}-byte answers$([ ${#close_header[@]} -eq 0 ] || echo ", a new connection per request")," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
awk -v before="${before_binary:+1}" '
    { rps[$2, $1] = $3; p50[$2, $1] = $4; p99[$2, $1] = $5; cpu[$2, $1] = $6; n = $1 > n ? $1 : n }
    function median(values, count,    i, j, t, sorted) {
        for (i = 1; i <= count; i++) sorted[i] = values[i]
        for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
        return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
    }
    function column(table, path,    i, values) {
        for (i = 1; i <= n; i++) values[i] = table[path, i]
        return median(values, n)
    }
    END {
        printf "%-8s %12s %10s %10s %14s   (medians of %d rounds)\n", "path", "req/s", "p50_us", "p99_us", "cpu_us/request", n
        count = split(before ? "direct nginx gate before" : "direct nginx gate", paths, " ")
        for (k = 1; k <= count; k++)
            printf "%-8s %12.0f %10.0f %10.0f %14.1f\n", paths[k], column(rps, paths[k]), column(p50, paths[k]), column(p99, paths[k]), column(cpu, paths[k])
        printf "gate/nginx throughput by round:"
        for (i = 1; i <= n; i++) { ratio[i] = rps["gate", i] / rps["nginx", i]; printf " %.2f", ratio[i] }
        printf "\n"
        for (i = 1; i <= n; i++) {
            added[i] = (p50["gate", i] - p50["direct", i]) / (p50["nginx", i] - p50["direct", i])
            tail[i] = p99["gate", i] / p99["nginx", i]
        }
        printf "gate/nginx throughput:        %.2f (median)\n", median(ratio, n)
        printf "added p50 latency gate/nginx: %.2f (median; gate +%.0f us, nginx +%.0f us over direct)\n", median(added, n),
            column(p50, "gate") - column(p50, "direct"), column(p50, "nginx") - column(p50, "direct")
        # The direct path alone saturates the machine and its p99 is often the largest of the three, so
        # p99 values are compared as they are.
        printf "p99 latency gate/nginx:       %.2f (median)\n", median(tail, n)
        if (before) {
            printf "gate/before throughput by round:"
            for (i = 1; i <= n; i++) { against[i] = rps["gate", i] / rps["before", i]; printf " %.2f", against[i] }
            printf "\n"
            for (i = 1; i <= n; i++) { cost[i] = cpu["gate", i] / cpu["before", i]; mine[i] = rps["before", i] / rps["nginx", i] }
            printf "gate/before throughput:       %.2f (median); before/nginx %.2f (median)\n", median(against, n), median(mine, n)
            printf "gate/before CPU per request:  %.2f (median)\n", median(cost, n)
        }
    }' "$work/rows"
