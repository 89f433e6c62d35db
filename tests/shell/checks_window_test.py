"""The setup checks' fixes called through the page's bridge in the real window under Xvfb, on a set-up
computer whose services run under the supervisor the window started: the real gate, stand-ins for the
engine and the connector, the stand-in platform service and the real keyring. Each fix that acts here
ends with its check passing; a restart request that can't be written stops the fix early."""

import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import (BINARY, PREFIX, PlatformService, Session, WebDriver, free_port, listening,  # noqa: E402
                            parts_versions, wait_for, write_program)

ARTEFACTS = os.environ.get("TG_WINDOW_ARTEFACTS") or os.path.join(os.path.dirname(BINARY or "."),
                                                                  "window-screenshots")



class ChecksFixWindowTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.driver = None
        self.scratch = self.session.scratch
        self.engine_port, self.gate_port = free_ports(2)
        self.session.write_state({
            "email": "ann@example.org", "handle": "ann", "device_id": "d-1",
            "steps_done": ["sign-in", "check", "install", "agent", "projects", "address", "awake", "phone"],
            "projects_dir": self.session.home, "computer_id": "c-1", "hostname": "desk-1.example.net",
            "engine_port": self.engine_port, "gate_port": self.gate_port})
        self.session.start_keyring({"platform-token": "ptok-1", "tunnel-token": "tt-1", "engine-password": "ep-1",
                                    "control-key": "cd" * 32})
        self.platform = PlatformService(self.session, [
            {"path": "/up", "status": 200},
            {"path": "/api/computers/c-1/probe", "json": {"status": 200, "reachable": True}},
            {"path": "/api/computers/c-1/heartbeat", "status": 204},
        ])
        # Every part at the manifest's version, so the parts fix has nothing to fetch. The engine's
        # Node.js stands in for the engine: it fails at once while "engine-broken" exists, else it
        # records each start and stays up; so does the connector.
        parts = parts_versions()
        self.broken = os.path.join(self.scratch, "engine-broken")
        write_program(self.data("runtime/node/bin/node"),
                      f'[ "$1" = --version ] && {{ echo "{parts["node"]["version"]}"; exit 0; }}\n'
                      f"[ -e {self.broken} ] && exit 1\n"
                      f"echo $$ >> {self.scratch}/engine.pids\nexec sleep 600")
        write_program(self.data("connector/cloudflared"),
                      f'[ "$1" = --version ] && {{ echo "cloudflared version {parts["connector"]["version"]}"; exit 0; }}\n'
                      f"echo $$ >> {self.scratch}/connector.pids\nexec sleep 600")
        self.session.write_plan_and_packages(parts)
        with open(self.data("gate.json"), "w") as f:
            json.dump({"paused": False, "signed_out": False, "keep_awake": True}, f)

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.session.close()

    def data(self, *names):
        return os.path.join(self.session.data, *names)

    def pids(self, name):
        try:
            with open(os.path.join(self.scratch, name + ".pids")) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def gate_pids(self):
        return self.session.role_pids("gate")

    def invoke(self, command, args=None, timeout=60):
        return self.driver.invoke(command, args, timeout=timeout)

    def checks(self):
        """checks_all through the bridge: "detail | fix" by id."""
        ok, rows = self.invoke("checks_all", timeout=120)
        self.assertTrue(ok, rows)
        self.assertEqual(len(rows), 11)
        return {row["id"]: f"{row['detail']} | {row['fix']}" for row in rows}

    def wait_check(self, check_id, expected, timeout=60):
        seen = {}

        def passed():
            seen.update(self.checks())
            return seen[check_id] == expected
        try:
            wait_for(f"the check {check_id} to read {expected!r}", passed, timeout=timeout, step=0.5)
        except AssertionError:
            raise AssertionError(f"the check {check_id} reads {seen.get(check_id)!r}, not {expected!r}")

    def test_fixes_through_the_bridge_end_with_their_checks_passing(self):
        open(self.broken, "w").close()
        self.driver = WebDriver(self.session)
        wait_for("the page's bridge", lambda: self.driver.run_async("arguments[0](!!window.__TILLGROVE__)"))
        # The window's heartbeat starts the supervisor, which starts the gate and the connector; the
        # engine fails at every start.
        wait_for("the gate and the connector", lambda: self.gate_pids() and self.pids("connector"), timeout=90)
        self.wait_check("gate", "Running | None")
        self.wait_check("connector", "Running | None")
        # The supervisor counts a child as running from its start until it reaps it on the next pass; in
        # between, the engine waits out its back-off.
        self.wait_check("engine", "Stopped | Restart")

        # The parts are current and the computer has an address, so the parts fix asks for three
        # restarts; the engine's request can't be written (a folder holds its name), which ends the fix
        # with the system's text before the gate's and the connector's are asked for.
        requests = self.data("supervisor", "requests")
        blocked = os.path.join(requests, f"restart-{PREFIX}.engine")
        os.makedirs(blocked)
        gate, connector = self.gate_pids(), self.pids("connector")
        self.assertEqual(self.invoke("checks_fix", {"id": "parts"}), [False, "Is a directory"])
        # Two supervisor passes later neither service was restarted.
        time.sleep(5)
        self.assertEqual((self.gate_pids(), self.pids("connector")), (gate, connector))
        self.assertEqual(sorted(os.listdir(requests)), [f"restart-{PREFIX}.engine"])
        shutil.rmtree(blocked)

        # The engine's fault is gone; the fix asks the supervisor to restart it, and its check passes.
        os.remove(self.broken)
        self.assertEqual(self.invoke("checks_fix", {"id": "engine"}), [True, {"open_step": None}])
        self.wait_check("engine", "Running | None")
        # The supervisor counts the engine as running from its start; the stand-in records itself a
        # moment later, once the program has set up and started it.
        wait_for("the engine's one process", lambda: len(self.pids("engine")) == 1, timeout=30)

        # Restarts of a running service: a new process each time, and the check passes again.
        rows = [
            ("gate", lambda: self.gate_pids(), "gate"),
            ("connector", lambda: self.pids("connector")[-1:], "connector"),
            ("address", lambda: self.pids("connector")[-1:], "connector"),
        ]
        for fix, running, check in rows:
            with self.subTest(fix):
                before = running()
                self.assertEqual(self.invoke("checks_fix", {"id": fix}), [True, {"open_step": None}])
                wait_for(f"a new {check} after the {fix} fix", lambda: running() and running() != before,
                         timeout=60)
                self.wait_check(check, "Running | None")

        # Keep-awake turned off at the real gate (listening again after its restart), then the fix turns
        # it on again.
        wait_for("the gate to listen", lambda: listening(self.gate_port), timeout=60)
        self.assertEqual(self.invoke("awake_set", {"on": False}), [True, None])
        self.assertEqual(self.checks()["awake"], "Off | Turn on")
        self.assertEqual(self.invoke("checks_fix", {"id": "awake"}), [True, {"open_step": None}])
        self.assertEqual(self.checks()["awake"], "On | None")
        with open(self.data("gate.json")) as f:
            self.assertTrue(json.load(f)["keep_awake"])

        # The fixes the user makes in a setup step name the step; an id without a fix is refused.
        for fix, answer in (("phones", [True, {"open_step": "phone"}]),
                            ("account", [True, {"open_step": "sign-in"}]),
                            ("projects", [True, {"open_step": "projects"}]),
                            ("Engine", [False, "There's nothing to fix there."]),
                            ("mac", [False, "There's nothing to fix there."])):
            with self.subTest(fix):
                self.assertEqual(self.invoke("checks_fix", {"id": fix}), answer)

    def test_the_pane_brings_its_only_failure_into_view(self):
        # Everything passes but the address, the eighth row, which falls below the fold of a window at its
        # smallest.
        self.platform.set_rules([
            {"path": "/up", "status": 200},
            {"path": "/api/computers/c-1/probe", "json": {"status": 530, "reachable": False}},
            {"path": "/api/computers/c-1/heartbeat", "status": 204},
        ])
        write_program(os.path.join(self.session.home, ".local", "bin", "claude"), "exit 0")
        with open(self.data("phones.json"), "w") as f:
            json.dump([{"id": "0a1b2c3d4e5f6a7b", "name": "A", "key_sha256": "1" * 64,
                        "added_at": int(time.time()) - 60}], f)
        self.driver = WebDriver(self.session)
        wait_for("the gate, the engine and the connector",
                 lambda: self.gate_pids() and self.pids("engine") and self.pids("connector"), timeout=90)
        self.session.run(["xdotool", "windowsize", "--sync", self.session.main_window(), "820", "560"])
        self.driver.click_button("Run all checks")

        def only_the_address_fails():
            if self.driver.texts(".pane .actions .primary") == ["Check again"]:
                if self.driver.texts(".findings li.bad")[:1] == [
                        "Your address\nDoesn't answer from outside your network\nRestart connector"] and \
                        self.driver.classes(".findings li").count("ok") == 10:
                    return True
                self.driver.click_button("Check again")
            return False
        try:
            wait_for("every check but the address", only_the_address_fails, timeout=120, step=1)
        except AssertionError:
            raise AssertionError(f"the rows read {self.driver.texts('.findings li')}") from None
        self.assertEqual(self.driver.texts(".findings li")[7].split("\n")[0], "Your address")
        in_view = """
            const row = document.querySelector('.findings li.bad').getBoundingClientRect();
            const pane = document.querySelector('.pane').getBoundingClientRect();
            const actions = document.querySelector('.pane .actions').getBoundingClientRect();
            arguments[0]([row.top >= pane.top && row.bottom <= actions.top,
                          document.querySelector('.pane').scrollTop > 0]);"""
        self.assertEqual(self.driver.run_async(in_view), [True, True])
        self.driver.screenshot(os.path.join(ARTEFACTS, "checks-failure-in-view.png"))


def free_ports(count):
    """`count` different ports on 127.0.0.1 that were free a moment ago (window_session.free_port)."""
    ports = []
    while len(ports) < count:
        port = free_port()
        if port not in ports:
            ports.append(port)
    return ports


if __name__ == "__main__":
    unittest.main()
