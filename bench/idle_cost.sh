#!/usr/bin/env bash
# What the background roles cost while nothing happens: the real supervisor keeping three services
# (the real gate with a paired phone and keep-awake on, stand-ins for the engine and the connector
# that only sleep), the gate's heartbeat answered by the stand-in platform service, and the window
# role set up and hidden (started with --background on an X server of its own, no tray host), with
# the keyring daemon they read their credentials from. After a settling pause, each process is left
# alone for SECONDS and measured from /proc: CPU time per minute (user and system, all threads and
# the children it waited for), wake-ups per minute (context switches of all threads), then resident
# and proportional memory; a second window of STRACE_SECONDS under strace counts disk flushes per
# minute.
# Usage: [STRACE_SECONDS=60] [SETTLE=20] [WINDOW_BINARY=OTHER/tillgrove] scripts/test-session.sh
#   bench/idle_cost.sh BUILD/tillgrove [SECONDS]
# (the test session gives the roles a keyring of their own). WINDOW_BINARY runs the window role from
# another build (its module beside it), so that the gates of two builds meet the same window.
set -euo pipefail

binary=$(realpath "${1:?the tillgrove binary}")
window_binary=$(realpath "${WINDOW_BINARY:-$binary}")
seconds=${2:-300}
strace_seconds=${STRACE_SECONDS:-60}
settle=${SETTLE:-20}
here=$(cd "$(dirname "$0")/.." && pwd)

# A stop request ends the supervisor and the services it started.
bench_before_cleanup() {
    if [ -d "$work/data/supervisor" ]; then
        mkdir -p "$work/data/supervisor/requests"
        : >"$work/data/supervisor/requests/stop"
        sleep 3
    fi
}
# shellcheck source=bench/common.sh
source "$here/bench/common.sh" tg-idle

# The stand-in platform service answers every heartbeat with 204.
printf '{"rules":[{"path":"/api/computers/c-idle/heartbeat","status":204}]}' >"$work/platform.json"
python3 "$here/tests/fakes/platform_service.py" --script "$work/platform.json" --record "$work/platform.jsonl" \
    >"$work/platform.port" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/platform.port" ] && break; sleep 0.05; done
export TILLGROVE_API="http://127.0.0.1:$(head -1 "$work/platform.port")/api"
export TILLGROVE_DATA_DIR="$work/data"
unset TILLGROVE_LABEL_PREFIX

data="$work/data"
mkdir -p "$data/runtime/node/bin" "$data/connector" "$data/supervisor" "$data/logs"
gate_port=$(free_port)
printf '{"gate_port":%s,"engine_port":%s,"computer_id":"c-idle","steps_done":["sign-in","address"]}' \
    "$gate_port" "$(free_port)" >"$data/state.json"
bench_pair_phone "$data" idle-phone-key Phone 0123456789abcdef
printf '{"keep_awake": true}' >"$data/gate.json"
# Stand-ins that tell their version like the real programs and otherwise only sleep; the node stand-in
# asks this machine's node when there is one, so that a version probe costs what it costs in use.
printf '#!/bin/sh\n[ "$1" = --version ] && { command -v node >/dev/null && exec node --version; echo v22.0.0; exit 0; }\nexec sleep 1000000\n' \
    >"$data/runtime/node/bin/node"
printf '#!/bin/sh\n[ "$1" = --version ] && { echo "cloudflared version 2026.1.0"; exit 0; }\nexec sleep 1000000\n' \
    >"$data/connector/cloudflared"
chmod 755 "$data/runtime/node/bin/node" "$data/connector/cloudflared"
prefix=com.fennawick.tillgrove
printf '{"services":{' >"$data/supervisor/services.json"
first=1
for service in engine connector gate; do
    [ $first = 1 ] || printf ',' >>"$data/supervisor/services.json"
    first=0
    printf '"%s.%s":{"label":"%s.%s","service":"%s","program":["%s"],"log":"%s/logs/%s.log"}' \
        "$prefix" "$service" "$prefix" "$service" "$service" "$binary" "$data" "$service" \
        >>"$data/supervisor/services.json"
done
printf '}}' >>"$data/supervisor/services.json"
for name in control-key engine-password tunnel-token platform-token; do
    bench_store_secret "$name" "idle-$name"
done

"$binary" run supervisor "$data" </dev/null >"$work/supervisor.out" 2>&1 &
supervisor=$!
pids+=("$supervisor")
for _ in $(seq 1 200); do
    [ "$(grep -c ': true' "$data/supervisor/status.json" 2>/dev/null || true)" = 3 ] && break
    sleep 0.1
done
if [ "$(grep -c ': true' "$data/supervisor/status.json" 2>/dev/null || true)" != 3 ]; then
    echo "the services did not start:" >&2
    cat "$data/supervisor/status.json" "$data/logs/"*.log >&2 || true
    exit 1
fi
gate=""
for _ in $(seq 1 100); do
    gate=$(pgrep -P "$supervisor" -f "run gate" || true)
    [ -n "$gate" ] && break
    sleep 0.1
done
[ -n "$gate" ] || { echo "no gate process" >&2; exit 1; }
# The phone's key is checked once.
curl -s -o /dev/null --noproxy '*' -H 'x-tillgrove-key: idle-phone-key' "http://127.0.0.1:$gate_port/" || true

# The window role on an X server of its own. Nothing on the bus hosts a tray, and its update checks
# and the parts' publishers point at a closed port.
Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -1 "$work/display")"
closed=http://127.0.0.1:9
DISPLAY=$display NO_AT_BRIDGE=1 TILLGROVE_UPDATER_ENDPOINT="$closed/updates/{{target}}/{{arch}}/{{current_version}}" \
    TILLGROVE_NODE_DIST="$closed/dist/" TILLGROVE_RELEASES="$closed/releases/" \
    TILLGROVE_RELEASES_API="$closed/releases-api/" "$window_binary" --background </dev/null >"$work/window.out" 2>&1 &
window=$!
pids+=("$window")
# Up once its tray menu answers on the bus; set up, it keeps its window hidden.
menu() {
    gdbus call --session --dest com.fennawick.tillgrove.desktop \
        --object-path /org/ayatana/NotificationItem/tillgrove/Menu \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null
}
for _ in $(seq 1 300); do menu | grep -q 'Quit Tillgrove' && break; sleep 0.1; done
if ! menu | grep -q 'Quit Tillgrove' || ! kill -0 "$window" 2>/dev/null; then
    echo "the window role did not come up:" >&2
    cat "$work/window.out" >&2
    exit 1
fi
if [ -n "$(DISPLAY=$display xdotool search --onlyvisible --name '^Tillgrove Setup$' 2>/dev/null)" ]; then
    echo "the window role shows its window" >&2
    exit 1
fi
keyring=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | tr -dc '0-9 ' | awk '{print $NF}')
[ -n "$keyring" ] || { echo "no keyring daemon on the bus" >&2; exit 1; }
# Then every process is left alone.
sleep "$settle"
roles=(supervisor gate window keyring)

hz=$(getconf CLK_TCK)
# Its own threads and the children it has waited for (version probes), user and system.
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
memory() { awk '/^Rss:/ {r=$2} /^Pss:/ {p=$2} END {printf "%d/%d", r/1024, p/1024}' "/proc/$1/smaps_rollup"; }

# Per thread: "tid ticks switches run-us name", to show where the time goes (the name last: it may
# hold blanks). The run time is the scheduler's own count of the time on a CPU (schedstat, in ns),
# exact where the ticks are a sample of 10 ms.
threads() {
    for task in /proc/"$1"/task/*; do
        awk -v tid="${task##*/}" '{sub(/^.*\) /, ""); printf "%s %d ", tid, $12 + $13}' "$task/stat" 2>/dev/null ||
            continue
        awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {printf "%d ", n}' "$task/status" 2>/dev/null
        awk '{printf "%d ", $1 / 1000}' "$task/schedstat" 2>/dev/null
        printf '%s\n' "$(cat "$task/comm" 2>/dev/null)"
    done
}

# Wake-ups are counted per thread: a thread that ends takes its count out of the process's sum, so a
# sum read at both ends of the window went negative when a thread ended inside it. Each thread's count
# is looked at every second, and what a thread did in the window is its last count seen less its
# first (0 for a thread that began inside it); only a thread's last second before it ends is lost.
# COLUMN 3 is the wake-ups, 4 the run time in us.
since() {
    local column=$1
    shift
    awk -v c="$column" 'FNR == 1 {file++} file == 1 {first[$1] = $c; next} {last[$1] = $c}
        END {for (t in last) {d = last[t] - first[t]; if (d > 0) n += d}; print n + 0}' "$@"
}
declare -A cpu0
for role in "${roles[@]}"; do
    pid=${!role}
    cpu0[$role]=$(cpu_ticks "$pid")
    threads "$pid" >"$work/threads0.$role"
done
load0=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s.%N)
end=$((SECONDS + seconds))
while [ "$SECONDS" -lt "$end" ]; do
    sleep 1
    for role in "${roles[@]}"; do
        threads "${!role}" >"$work/seen.$role.$SECONDS"
    done
done
declare -A cpu_pct run_pct wakeups cpu1
for role in "${roles[@]}"; do
    cpu1[$role]=$(cpu_ticks "${!role}")
    threads "${!role}" >"$work/threads1.$role"
done
# The window as it really was: the samples make it a little longer than asked.
seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
for role in "${roles[@]}"; do
    pid=${!role}
    ticks=$(( ${cpu1[$role]} - ${cpu0[$role]} ))
    cpu_pct[$role]=$(awk -v t="$ticks" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.4f", 100 * t / hz / s}')
    # The samples in the order they were taken, so that each thread's last one wins.
    mapfile -t seen < <(ls -v "$work"/seen."$role".* 2>/dev/null)
    wakeups[$role]=$(awk -v n="$(since 3 "$work/threads0.$role" "${seen[@]}" "$work/threads1.$role")" \
        -v s="$seconds" 'BEGIN {printf "%.1f", 60 * n / s}')
    run_pct[$role]=$(awk -v n="$(since 4 "$work/threads0.$role" "${seen[@]}" "$work/threads1.$role")" \
        -v s="$seconds" 'BEGIN {printf "%.4f", n / 1e4 / s}')
done

declare -A flushes
tracers=()
for role in "${roles[@]}"; do
    pid=${!role}
    strace -f -c -e trace=fsync,fdatasync,sync,syncfs,sync_file_range -o "$work/strace.$role" -p "$pid" &
    tracers+=($!)
    pids+=($!)
done
sleep "$strace_seconds"
# strace writes its summary when interrupted.
for tracer in "${tracers[@]}"; do kill -INT "$tracer" 2>/dev/null || true; done
for tracer in "${tracers[@]}"; do wait "$tracer" 2>/dev/null || true; done
for role in "${roles[@]}"; do
    calls=$(awk '$NF ~ /^(fsync|fdatasync|sync|syncfs|sync_file_range)$/ {n += $4} END {print n + 0}' "$work/strace.$role" 2>/dev/null || echo 0)
    flushes[$role]=$(awk -v n="$calls" -v s="$strace_seconds" 'BEGIN {printf "%.1f", 60 * n / s}')
done

total=$(awk -v a="${cpu_pct[supervisor]}" -v b="${cpu_pct[gate]}" -v c="${cpu_pct[window]}" -v d="${cpu_pct[keyring]}" \
    'BEGIN {printf "%.4f", a + b + c + d}')
echo "idle for ${seconds}s (flushes over ${strace_seconds}s under strace); CPU in % of one core"
echo "(CPU from the clock ticks, with the children waited for; run from the scheduler's count, own threads)"
echo "load average before: $load0; after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-11s %10s %10s %14s %14s %14s\n' role "CPU %" "run %" "wake-ups/min" "flushes/min" "RSS/PSS MB"
for role in "${roles[@]}"; do
    pid=${!role}
    printf '%-11s %10s %10s %14s %14s %14s\n' "$role" "${cpu_pct[$role]}" "${run_pct[$role]}" "${wakeups[$role]}" \
        "${flushes[$role]}" "$(memory "$pid")"
done
printf '%-11s %10s\n' total "$total"
echo "threads that used CPU or woke up during the idle window (ticks of 1/${hz} s, wake-ups, run ms):"
for role in "${roles[@]}"; do
    awk -v role="$role" 'NR == FNR {t[$1] = $2; w[$1] = $3; r[$1] = $4; next}
        {name = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", name); dt = $2 - t[$1]; dw = $3 - w[$1]; dr = $4 - r[$1]
         if (dt > 0 || dw > 0) printf "  %-10s %-16s %5d %6d %8.1f\n", role, name, dt, dw, dr / 1000}' \
        "$work/threads0.$role" "$work/threads1.$role"
done
