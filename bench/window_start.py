"""Window start and memory: the time from the window process's start to its page's load and first
contentful paint, median of rounds, and the resident memory of the idle window process (alone and with
its web processes) beside the gate's and the supervisor's.

Usage: python3 bench/window_start.py BUILD/tillgrove [ROUNDS]"""

import os
import socket
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "shell"))
os.environ["TG_BINARY"] = os.path.abspath(sys.argv[1])
import window_session  # noqa: E402
from window_session import Session, WebDriver, free_port, wait_for  # noqa: E402

window_session.BINARY = os.environ["TG_BINARY"]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
TICKS = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no boot time")


def started_at(pid):
    """The process's start as unix seconds (clock-tick resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return boot_time() + int(fields[19]) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def descendants(pid):
    found = []
    for child in children(pid):
        found.append(child)
        found.extend(descendants(child))
    return found


PAGE_TIMES = """
    const done = arguments[arguments.length - 1];
    const read = () => {
        const nav = performance.getEntriesByType('navigation')[0];
        if (!nav || nav.loadEventEnd === 0) { setTimeout(read, 20); return; }
        const paint = performance.getEntriesByName('first-contentful-paint')[0];
        done([performance.timeOrigin, nav.loadEventEnd, paint ? paint.startTime : null]);
    };
    read();
"""


def start_round():
    session = Session(window_manager=False)
    try:
        driver = WebDriver(session)
        pid = driver.app_pid()
        origin, load_end, paint = driver.run_async(PAGE_TIMES)
        start = started_at(pid)
        load = (origin + load_end) / 1000 - start
        first_paint = (origin + paint) / 1000 - start if paint is not None else None
        navigation = origin / 1000 - start
        time.sleep(5)
        window = rss_kib(pid)
        web = sum(rss_kib(p) for p in descendants(pid))
        driver.close()
        return load, first_paint, window, web, navigation
    finally:
        session.close()


def background_rss():
    session = Session(window_manager=False)
    env = dict(session.env)
    env.pop("DISPLAY")
    try:
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        session.children.append(keyring)
        keyring.stdin.write(b"throwaway")
        keyring.stdin.close()
        wait_for("the keyring", lambda: "true" in session.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"], check=False))
        for name, secret in (("control-key", "a" * 64), ("engine-password", "pw")):
            subprocess.run(["secret-tool", "store", "--label", name, "service", "com.fennawick.tillgrove.desktop",
                            "username", name], input=secret, text=True, env=env, check=True)
        port = free_port()
        session.write_state({"gate_port": port})
        gate = subprocess.Popen([window_session.BINARY, "run", "gate", session.data], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.children.append(gate)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return True
            except OSError:
                return False
        wait_for("the gate", listening)
        supervisor = subprocess.Popen([window_session.BINARY, "run", "supervisor", session.data], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.children.append(supervisor)
        time.sleep(5)
        return rss_kib(gate.pid), (rss_kib(supervisor.pid) if supervisor.poll() is None else None)
    finally:
        session.close()


def main():
    rounds = [start_round() for _ in range(ROUNDS)]
    loads = [r[0] for r in rounds]
    paints = [r[1] for r in rounds if r[1] is not None]
    print(f"window start, {ROUNDS} rounds (from the process's start, 10 ms resolution):")
    print(f"  page loaded:             median {statistics.median(loads) * 1000:.0f} ms"
          f" (min {min(loads) * 1000:.0f}, max {max(loads) * 1000:.0f})")
    # Everything before the page's navigation starts: the program's start-up, the window, WebKit's
    # web process and, under the driver, its automation session.
    print(f"  navigation started:      median {statistics.median(r[4] for r in rounds) * 1000:.0f} ms")
    if paints:
        print(f"  first contentful paint:  median {statistics.median(paints) * 1000:.0f} ms")
    else:
        print("  first contentful paint:  none (the page drew no content)")
    print("resident memory once idle (median, MiB):")
    print(f"  window process:               {statistics.median(r[2] for r in rounds) / 1024:.1f}")
    print(f"  its web and network processes: {statistics.median(r[3] for r in rounds) / 1024:.1f}")
    gate, supervisor = background_rss()
    print(f"  gate:                         {gate / 1024:.1f}")
    print("  supervisor:                   " + (f"{supervisor / 1024:.1f}" if supervisor else "ended"))


if __name__ == "__main__":
    main()
