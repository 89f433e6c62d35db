#!/usr/bin/env bash
# Fresh requests under floods of strangers past the gate's cap, this build beside another: each gate runs
# under a 2,048-descriptor limit, and for each flood kind (silent, one byte, a partial head then silence, a
# slow drip of a byte a second) 3 x 500 connections are kept open, each reopened as the gate closes it;
# after a few seconds, fresh looks 1 s apart (one try of 3 s each) at health, the control API and a paired
# phone's request, and phones whose heads come in three pieces 300 ms apart.
# Usage: BEFORE=OTHER/tillgrove [LOOKS=10] scripts/test-session.sh bench/floods.sh BUILD/tillgrove
# (the test session gives the gates a keyring of their own).
set -euo pipefail

binary=${1:?the tillgrove binary}
before_binary=${BEFORE:?BEFORE names the tillgrove binary of the other build}
looks=${LOOKS:-10}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh" tg-floods

control_key=bench-control-key-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
phone_key=$(new_phone_key)
bench_store_secret control-key "$control_key"
bench_store_secret engine-password bench-password

# The engine stands in as Node's own HTTP server with its defaults.
engine_port_file="$work/engine.port"
node -e '
const http = require("http");
const server = http.createServer((q, a) => {
    q.resume();
    q.on("end", () => {
        a.writeHead(200, { "Content-Type": "application/json" });
        a.end(q.url === "/api/auth/login" ? "{\"token\":\"bench-token\"}" : "{}");
    });
});
server.listen(0, "127.0.0.1", () => require("fs").writeFileSync(process.argv[1], String(server.address().port)));
' "$engine_port_file" & pids+=($!)
for _ in $(seq 1 100); do [ -s "$engine_port_file" ] && break; sleep 0.05; done
engine_port=$(cat "$engine_port_file")

start_gate() { # NAME BINARY -> prints its port
    local port
    port=$(free_port)
    mkdir -p "$work/$1"
    printf '{"gate_port":%s,"engine_port":%s}' "$port" "$engine_port" >"$work/$1/state.json"
    bench_pair_phone "$work/$1" "$phone_key"
    prlimit --nofile=2048:2048 "$2" run gate "$work/$1" >"$work/$1.err" 2>&1 &
    pids+=($!)
    wait_port "$port" >&2
    echo "$port"
}
this_port=$(start_gate this "$binary")
before_port=$(start_gate before "$before_binary")

python3 - "$this_port" "$before_port" "$control_key" "$phone_key" "$looks" <<'PY'
import resource, selectors, socket, sys, threading, time

this_port, before_port = int(sys.argv[1]), int(sys.argv[2])
control, phone, looks = sys.argv[3], sys.argv[4], int(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

KINDS = [
    ("silent", b"", False),
    ("one byte", b"G", False),
    ("partial head, then silence", b"GET /api/projects HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n", False),
    ("slow drip (a byte a second)", b"G", True),
]
HEALTH = b"GET /__tillgrove/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
CONTROL = (f"GET /__tillgrove/control/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           f"x-tillgrove-control: {control}\r\n\r\n").encode()
PHONE = f"GET /api/projects HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-tillgrove-key: {phone}\r\n\r\n".encode()
PIECES = [b"GET /api/projects HTTP/1.1\r\n", b"Host: x\r\nAccept: application/json\r\n",
          f"Connection: close\r\nx-tillgrove-key: {phone}\r\n\r\n".encode()]

class Flood:
    """`count` connections from `threads` threads, each sending `first`, reopened once the gate closes it."""
    def __init__(self, port, first, drip, threads=3, count=500):
        self.stop = False
        self.opened = 0
        self.threads = [threading.Thread(target=self.run, args=(port, first, drip, count)) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def open(self, port, first, sel):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return None
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [first, False])
        self.opened += 1
        return s

    def run(self, port, first, drip, count):
        sel = selectors.DefaultSelector()
        held = set()
        last_drip = time.monotonic()
        while not self.stop:
            while len(held) < count:
                s = self.open(port, first, sel)
                if s is None:
                    time.sleep(0.01)
                    break
                held.add(s)
            for key, events in sel.select(0.05):
                s, data = key.fileobj, key.data
                if events & selectors.EVENT_WRITE and not data[1]:
                    data[1] = True
                    try:
                        if data[0]:
                            s.send(data[0])
                    except OSError:
                        pass
                    sel.modify(s, selectors.EVENT_READ, data)
                    continue
                try:
                    gone = s.recv(4096) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    sel.unregister(s)
                    s.close()
                    held.discard(s)
            if drip and time.monotonic() - last_drip >= 1:
                last_drip = time.monotonic()
                for s in list(held):
                    try:
                        s.send(b"E")
                    except OSError:
                        pass
        for s in held:
            s.close()

    def end(self):
        self.stop = True
        for t in self.threads:
            t.join()

def look(port, pieces, limit=3.0, pause=0.0):
    """The status of one try: the request sent (in pieces `pause` apart), the answer's head within `limit`."""
    until = time.monotonic() + limit
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=limit)
        for i, piece in enumerate(pieces):
            if i > 0:
                time.sleep(pause)
            s.sendall(piece)
        got = b""
        while b"\r\n\r\n" not in got:
            s.settimeout(max(0.01, until - time.monotonic()))
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
        s.close()
        return int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        return 0

def slow_phones(port, phones=4, each=5):
    answered = [0]
    def one():
        for _ in range(each):
            if look(port, PIECES, 10.0, 0.3) == 200:
                answered[0] += 1
    threads = [threading.Thread(target=one) for _ in range(phones)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answered[0], phones * each

rows = []
for name, first, drip in KINDS:
    for which, port in (("this", this_port), ("before", before_port)):
        flood = Flood(port, first, drip)
        time.sleep(4)
        failed = {"health": 0, "control API": 0, "phone": 0}
        for _ in range(looks):
            time.sleep(1)
            failed["health"] += look(port, [HEALTH]) != 200
            failed["control API"] += look(port, [CONTROL]) != 200
            failed["phone"] += look(port, [PHONE]) != 200
        slow, tried = slow_phones(port)
        opened = flood.opened
        flood.end()
        rows.append((name, which, failed, slow, tried, opened))
        print(f"{name:30} {which:6} failed of {looks}: health {failed['health']}, control API {failed['control API']}, "
              f"phone {failed['phone']}; slow-head phones {slow} of {tried}; flood opened {opened}", flush=True)
        time.sleep(2)
PY
