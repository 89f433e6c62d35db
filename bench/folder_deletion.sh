#!/usr/bin/env bash
# The data folder's deletion against `rm -rf` on a tree of small files in npm's packages: system calls
# per file (strace -c -f, once each) and the median time of the rounds, the deleters taking turns, each
# on a fresh tree made and synced just before. Given the bench program of the build before a change too,
# it is measured beside them.
# Usage: folder_deletion.sh BENCH [BENCH_BEFORE]   (environment: ROUNDS=5 FILES=100000)
set -euo pipefail
source "$(dirname "$0")/common.sh" tg-bench-deletion
bench=$1
before=${2:-}
rounds=${ROUNDS:-5}
files=${FILES:-100000}

names=("rm -rf" "ours")
commands=("rm -rf" "$bench delete")
if [ -n "$before" ]; then
    names+=("before")
    commands+=("$before delete")
fi
count=${#names[@]}

make_tree() { "$bench" make "$1" "$files"; }

echo "files: $files; folders: $(make_tree "$work/probe" && find "$work/probe" -type d | wc -l)"
rm -rf "$work/probe"

echo "system calls (strace -c -f):"
for ((i = 0; i < count; i++)); do
    make_tree "$work/tree"
    sync
    strace -c -f -o "$work/trace" ${commands[i]} "$work/tree"
    # The summary's last line: 100.00 seconds usecs/call calls [errors] total.
    calls=$(awk '$NF == "total" { print $4 }' "$work/trace")
    by_call=$(awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" && $4 > '"$files"' / 20 { printf "%s %.2f  ", $NF, $4 / '"$files"' }' "$work/trace")
    printf '  %-8s %.2f a file  (%s)\n' "${names[i]}" "$(awk "BEGIN { print $calls / $files }")" "$by_call"
done

declare -a times
for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < count; i++)); do
        make_tree "$work/tree-$i"
    done
    sync
    for ((k = 0; k < count; k++)); do
        i=$(((r + k) % count))
        start=$EPOCHREALTIME
        ${commands[i]} "$work/tree-$i"
        end=$EPOCHREALTIME
        times[i]+="$(awk "BEGIN { printf \"%.3f\", $end - $start }") "
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "time, median of $rounds rounds:"
rm_time=$(echo "${times[0]}" | median)
for ((i = 0; i < count; i++)); do
    t=$(echo "${times[i]}" | median)
    printf '  %-8s %.3f s  (%.2f of rm -rf)  rounds: %s\n' "${names[i]}" "$t" "$(awk "BEGIN { print $t / $rm_time }")" "${times[i]}"
done
