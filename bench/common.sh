# What the benchmark scripts share; sourced, never run. Sets `work` (a scratch folder removed at exit,
# with every process in `pids` killed first; a script may define bench_before_cleanup to run before
# that) and gives the helpers below.
# Usage: source "$(dirname "$0")/common.sh" PREFIX

work=$(mktemp -d "${TMPDIR:-/tmp}/${1:-tg-bench}.XXXXXX")
pids=()
bench_cleanup() {
    if declare -F bench_before_cleanup >/dev/null; then bench_before_cleanup; fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap bench_cleanup EXIT

# A port on 127.0.0.1 that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits up to ten seconds for something to accept connections on 127.0.0.1:PORT.
wait_port() {
    for _ in $(seq 1 200); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "nothing listens on $1" >&2
    return 1
}

# A new phone key in the gate's form: "tgk_" and 43 characters of URL-safe base64.
new_phone_key() { echo "tgk_$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n' | head -c 43)"; }

# Writes DATA/phones.json holding one phone paired with KEY: bench_pair_phone DATA KEY [NAME] [ID]
bench_pair_phone() {
    printf '[{"id":"%s","name":"%s","key_sha256":"%s","added_at":1,"last_seen":null}]' "${4:-0011223344556677}" \
        "${3:-bench}" "$(printf %s "$2" | sha256sum | cut -d' ' -f1)" >"$1/phones.json"
}

# Stores a credential in the session's keyring as the program does: bench_store_secret NAME VALUE
bench_store_secret() {
    printf %s "$2" | secret-tool store --label="$1" service com.fennawick.tillgrove.desktop username "$1"
}
