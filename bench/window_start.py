"""Window start and memory: the time from the window process's exec to its page's first contentful
paint, median of rounds, with the steps on the way; and the resident memory of the idle window process
(alone and with its web processes) beside the gate's and the supervisor's.

The program reports the times itself: a test build started with --report-start prints one line once
the page has painted ("start-up ms after exec: module 40, display 95, ..., first paint 700"); the page
reports its paint through a message handler of its own. No driver is involved.

Usage: python3 bench/window_start.py BUILD/tillgrove [ROUNDS]"""

import os
import re
import selectors
import socket
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "shell"))
os.environ["TG_BINARY"] = os.path.abspath(sys.argv[1])
import window_session  # noqa: E402
from window_session import Session, free_port, wait_for  # noqa: E402

window_session.BINARY = os.environ["TG_BINARY"]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
REPORT = "start-up ms after exec:"


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    found = []
    for child in (int(p) for p in out.split()):
        found.append(child)
        found.extend(descendants(child))
    return found


def read_report(process, timeout=60):
    """The program's start-up line, as {step: ms after exec}."""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not selector.select(deadline - time.monotonic()):
            break
        line = process.stdout.readline()
        if not line:
            break
        if line.startswith(REPORT):
            steps = {}
            for part in line[len(REPORT):].split(","):
                name, ms = re.match(r"\s*(.*\S)\s+(-?\d+)$", part).groups()
                steps[name] = int(ms)
            return steps
    raise AssertionError("the window reported no start: it needs a test build (TG_AUTOMATION=ON) and a page "
                         "that paints")


def start_round(memory):
    """One start of the window over a fresh data folder, on a desktop of its own (X server, window
    manager, session bus). Gives the steps, the time the benchmark saw from its spawn to the report,
    the load average at the start and, with `memory`, the resident memory once idle."""
    session = Session(window_manager=True)
    try:
        load = load_average()
        spawned = time.monotonic()
        process = subprocess.Popen([window_session.BINARY, "--report-start"], env=session.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        session.children.append(process)
        steps = read_report(process)
        seen = (time.monotonic() - spawned) * 1000
        window = web = None
        if memory:
            time.sleep(5)
            window = rss_kib(process.pid)
            web = sum(rss_kib(p) for p in descendants(process.pid))
        return steps, seen, load, window, web
    finally:
        session.close()


def background_rss():
    session = Session(window_manager=False)
    env = dict(session.env)
    env.pop("DISPLAY")
    try:
        session.start_keyring({"control-key": "a" * 64, "engine-password": "pw"})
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
    # One start first, not counted, so that every counted one finds the program's files in the page
    # cache as a start after the login's does.
    start_round(memory=False)
    rounds = [start_round(memory=True) for _ in range(ROUNDS)]
    loads = [r[2] for r in rounds]
    print(f"window start, {ROUNDS} rounds, load average {min(loads):.1f}-{max(loads):.1f} "
          f"(ms after exec, median (min-max); exec known to 10 ms):")
    names = []
    for steps, *_ in rounds:
        names += [n for n in steps if n not in names]
    for name in names:
        values = [r[0][name] for r in rounds if name in r[0]]
        print(f"  {name + ':':<18} {statistics.median(values):6.0f} ({min(values)}-{max(values)})")
    seen = [r[1] for r in rounds]
    print(f"  {'report read:':<18} {statistics.median(seen):6.0f} ({min(seen):.0f}-{max(seen):.0f})"
          "  (the benchmark's clock, from its spawn)")
    print("resident memory once idle (median, MiB):")
    print(f"  window process:               {statistics.median(r[3] for r in rounds) / 1024:.1f}")
    print(f"  its web and network processes: {statistics.median(r[4] for r in rounds) / 1024:.1f}")
    gate, supervisor = background_rss()
    print(f"  gate:                         {gate / 1024:.1f}")
    print("  supervisor:                   " + (f"{supervisor / 1024:.1f}" if supervisor else "ended"))
    print(f"load average now: {load_average():.1f}")


if __name__ == "__main__":
    main()
