"""The tray as a desktop panel sees it, against the real gate: the menu read over the bus follows the
setup state, the gate and the services; its items run their actions when clicked through the bus; a
phone asking to pair brings the hidden window forward with the request."""

import base64
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import ExitRecorder, PlatformService, Session, WebDriver, free_port, wait_for  # noqa: E402

KEY = "a" * 64
LABELS = {"engine": "com.fennawick.tillgrove.engine", "gate": "com.fennawick.tillgrove.gate",
          "connector": "com.fennawick.tillgrove.connector"}
MANIFEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "manifest.json")
HOST = "swift-otter.example"
PHONE_A = "0a1b2c3d4e5f6a7b"
PHONE_B = "1122334455667788"

ARTEFACTS = os.environ.get("TG_WINDOW_ARTEFACTS") or os.path.join(os.path.dirname(os.environ.get("TG_BINARY", ".")),
                                                                  "window-screenshots")
FIXED = ["Open setup", "Send diagnostics\u2026", "Check for updates", "---", "Quit Tillgrove"]


def menu(headline, services, phones, paused, awake):
    """The menu of a computer that is set up, as Session.tray_menu gives it."""
    lines = ["(" + headline + ")", "(" + HOST + ")", "---"]
    for label, running in services:
        lines.append(f"{label} \u00b7 {'running' if running else 'stopped'} \u2014 Restart")
    lines.append("---")
    for phone in phones:
        lines += [phone + " >", "  Remove this phone"]
    if not phones:
        lines.append("(No phone connected)")
    lines += ["---", ("[x] " if paused else "[ ] ") + "Pause remote access",
              ("[x] " if awake else "[ ] ") + "Keep awake on power", "---", "Run all checks"]
    return lines + FIXED


def running(engine=True, gate=True, connector=True):
    return [("Engine", engine), ("Helper", gate), ("Connector", connector)]


class TraySession(unittest.TestCase):
    """A set-up computer: installed parts of the built-in manifest's versions, a fresh supervisor status,
    two paired phones and the real gate; the panel runs before the window starts, where there is one."""

    PANEL = True
    # The GTK theme the window application draws its dialogs in; None for the default, light one.
    THEME = None

    def setUp(self):
        self.session = Session()
        self.addCleanup(self.session.close)
        if self.THEME:
            self.session.env["GTK_THEME"] = self.THEME
        self.session.start_keyring({"control-key": KEY, "engine-password": "pw"})
        if self.PANEL:
            self.session.start_panel()
        self.data = self.session.data
        self.port = free_port()
        self.session.write_state({"steps_done": ["sign-in", "install", "address"], "computer_id": "c-1",
                                  "hostname": HOST, "gate_port": self.port})
        self.install_parts()
        self.write_status()
        now = int(time.time())
        with open(os.path.join(self.data, "phones.json"), "w") as f:
            json.dump([{"id": PHONE_A, "name": "A", "key_sha256": "1" * 64, "added_at": now - 86400,
                        "last_seen": now - 7260},
                       {"id": PHONE_B, "name": "B", "key_sha256": "2" * 64, "added_at": now - 60}], f)
        self.gate = self.session.start_gate(self.port)

    def install_parts(self):
        with open(MANIFEST) as f:
            parts = json.load(f)["linux-x64"]
        programs = {"runtime/node/bin/node": parts["node"]["version"],
                    "connector/cloudflared": f"cloudflared version {parts['connector']['version']} (built)"}
        for path, answer in programs.items():
            full = os.path.join(self.data, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(f"#!/bin/sh\necho '{answer}'\n")
            os.chmod(full, 0o755)
        for part in ("engine", "viewer"):
            folder = os.path.join(self.data, "engine", "node_modules", parts[part]["name"])
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "package.json"), "w") as f:
                json.dump({"name": parts[part]["name"], "version": parts[part]["version"]}, f)

    def write_status(self, **running_now):
        """The supervisor's status, dated ahead so that it stays fresh for the whole test."""
        folder = os.path.join(self.data, "supervisor")
        os.makedirs(folder, exist_ok=True)
        flags = {LABELS[name]: running_now.get(name, True) for name in LABELS}
        with open(os.path.join(folder, "status.json.tmp"), "w") as f:
            json.dump({"updated": int(time.time()) + 86400, "running": flags}, f)
        os.replace(os.path.join(folder, "status.json.tmp"), os.path.join(folder, "status.json"))

    def control(self, method, path, body=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/__tillgrove/control/{path}", method=method,
                                         data=json.dumps(body).encode() if body is not None else None,
                                         headers={"x-tillgrove-control": KEY, "content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
            return json.loads(text) if text else None

    def wait_menu(self, what, expected):
        # The heartbeat refreshes every 5 s.
        try:
            return wait_for(what, lambda: self.session.tray_menu() == expected, timeout=20)
        except AssertionError:
            self.assertEqual(self.session.tray_menu(), expected, what)

    def click(self, text):
        """Clicks the first entry that reads `text`."""
        entries = self.session.tray_menu(ids=True)
        found = [item for label, item in entries if label == text]
        self.assertTrue(found, f"{text} in {entries}")
        self.session.panel_click(found[0])

    def icon(self):
        return os.path.basename(self.session.tray_property("IconName") or "")


class TrayMenuTest(TraySession):
    def test_the_menu_follows_the_gate_and_the_services(self):
        self.session.start()
        phones = ["A \u00b7 active 2 h ago", "B \u00b7 not used yet"]
        self.wait_menu("reachable", menu("\u25cf Reachable from your phone", running(), phones, False, True))
        self.assertEqual(self.session.tray_property("Title"), "Tillgrove: Reachable from your phone")
        self.assertEqual(self.icon(), "tray-0.png")

        # Two heartbeats with the same inputs leave the menu as it is; a change rebuilds it.
        self.assertEqual(self.session.menu_rebuilds(lambda: None, 11), 0)
        self.assertGreaterEqual(self.session.menu_rebuilds(
            lambda: self.control("PUT", "settings", {"paused": True, "signed_out": True}), 6), 1)
        self.wait_menu("paused", menu("\u25cf Paused \u00b7 phones can't connect", running(), phones, True, True))
        self.assertEqual(self.session.tray_property("Title"), "Tillgrove: Paused \u00b7 phones can't connect")
        self.assertEqual(self.icon(), "tray-1.png")

        self.control("PUT", "settings", {"paused": False})
        self.wait_menu("signed out", menu("\u25cf Signed out \u00b7 open Tillgrove", running(), phones, False, True))
        self.assertEqual(self.icon(), "tray-1.png")
        self.control("PUT", "settings", {"signed_out": False})

        self.write_status(engine=False)
        self.wait_menu("engine stopped", menu("\u25cf Needs attention \u00b7 Run all checks",
                                              running(engine=False), phones, False, True))

        self.write_status(gate=False)
        self.wait_menu("gate stopped", menu("\u25cf Not reachable", running(gate=False), phones, False, True))
        self.assertEqual(self.session.tray_property("Title"), "Tillgrove: Not reachable")
        self.assertEqual(self.icon(), "tray-2.png")

        # The gate's process ends: no status, so no phones and the switches' defaults.
        self.gate.kill()
        self.wait_menu("gate ended", menu("\u25cf Not reachable", running(gate=False), [], False, True))

    def test_a_part_at_another_version_needs_attention(self):
        with open(os.path.join(self.data, "runtime", "node", "bin", "node"), "w") as f:
            f.write("#!/bin/sh\necho v0.0.1\n")
        app = self.session.start()
        phones = ["A \u00b7 active 2 h ago", "B \u00b7 not used yet"]
        self.wait_menu("needs attention", menu("\u25cf Needs attention \u00b7 Run all checks", running(), phones,
                                               False, True))
        # Quit while the background tasks keep asking the gate: the process ends cleanly.
        self.click("Quit Tillgrove")
        self.assertEqual(app.wait(timeout=10), 0, app.stderr.read())

    def test_a_computer_not_set_up_keeps_the_first_tooltip(self):
        self.session.write_state({"steps_done": ["sign-in"]})
        self.session.start()
        expected = ["(Not set up yet)", "(No address yet)"] + FIXED
        wait_for("the menu", lambda: self.session.tray_menu() == expected)
        # Two heartbeats later nothing has changed on the tray.
        time.sleep(6)
        self.assertEqual(self.session.tray_menu(), expected)
        self.assertEqual(self.session.tray_property("Title"), "Tillgrove")
        self.assertEqual(self.icon(), "tray-3.png")

    def test_the_diagnostics_archive_hides_every_planted_secret(self):
        planted = {
            "platform-token": "ptok-Planted-Platform-7Q2",
            "agent-api-key": "sk-ant-api03-PlantedAgentKey_9x",
            "tunnel-token": "eyJhIjoiUGxhbnRlZFR1bm5lbCIsInQiOiJ4In0=",
            "engine-password": "Kx7Pq/2Lm9Vb4Nc8Zr1Ts6Wy3Hd5Fg0Ja",
            "control-key": KEY,
        }
        env = dict(self.session.env)
        env.pop("DISPLAY")
        for name, value in planted.items():
            # Replaces the value the session's keyring was started with.
            subprocess.run(["secret-tool", "store", "--label", name + ".com.fennawick.tillgrove.desktop", "service",
                            "com.fennawick.tillgrove.desktop", "username", name], input=value, text=True, env=env,
                           check=True, timeout=60)
        phone_key = "tgk_Pl4ntedPhoneKey-zz9_ok"
        engine_token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VySWQiOjEsInVzZXJuYW1lIjoiYSJ9.c2lnbmF0dXJl"
        logs = os.path.join(self.data, "logs")
        os.makedirs(logs, exist_ok=True)
        # The stored values also in the spellings other programs write them in: hex in either case,
        # base64 and base64url with and without padding, percent-encoded and JSON-escaped.
        password = planted["engine-password"]
        encoded = [password.encode().hex(), password.encode().hex().upper(),
                   base64.b64encode(planted["platform-token"].encode()).decode(),
                   base64.urlsafe_b64encode(planted["agent-api-key"].encode()).decode().rstrip("="),
                   "".join("%%%02x" % b for b in planted["platform-token"].encode()),
                   urllib.parse.quote(planted["tunnel-token"], safe=""),
                   password.replace("/", "\\/"), "\\u%04X" % ord(password[0]) + password[1:]]
        lines = {
            "gate.log": [f"gate: pairing allowed, key {phone_key}", f"control key {KEY} refused",
                         f"engine session: token {engine_token}"] + [f"spelled {text} here" for text in encoded],
            "engine.log": [f"login with password {planted['engine-password']}",
                           f"Authorization: Bearer {engine_token}", f"ANTHROPIC_API_KEY={planted['agent-api-key']}"],
            "connector.log": [f"tunnel run --token {planted['tunnel-token']}",
                              f"platform token {planted['platform-token']}"],
        }
        for name, text in lines.items():
            with open(os.path.join(logs, name), "w") as f:
                f.write("\n".join(text) + "\n")

        files = self.session.start_file_manager()
        self.session.start()
        self.wait_menu("reachable", menu("\u25cf Reachable from your phone", running(),
                                         ["A \u00b7 active 2 h ago", "B \u00b7 not used yet"], False, True))
        archive = self.save_diagnostics(self.session.home, "Diagnostics saved in your home folder", "home")

        # The archive is shown in the file manager.
        self.assertEqual(files.stdout.readline().strip(), "show file://" + archive)
        listing = self.session.run(["unzip", "-Z1", archive]).split()
        self.assertEqual(listing, ["versions.json", "state.json", "status.json", "logs/connector.log",
                                   "logs/engine.log", "logs/gate.log"])
        self.assertIn("logs/gate.log", self.session.run(["unzip", "-l", archive]))
        everything = self.session.run(["unzip", "-p", archive])
        for secret in [*planted.values(), phone_key, engine_token, *encoded]:
            self.assertNotIn(secret, everything)
        self.assertEqual(everything.count("[hidden]"), sum(len(text) for text in lines.values()))
        self.assertIn(HOST, everything)

        # With a Desktop folder the archive goes there, and the dialog says so.
        desktop = os.path.join(self.session.home, "Schreibtisch")
        os.makedirs(desktop)
        os.makedirs(os.path.join(self.session.home, ".config"), exist_ok=True)
        with open(os.path.join(self.session.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
        on_desktop = self.save_diagnostics(desktop, "Diagnostics saved on your Desktop", "desktop")
        self.assertEqual(files.stdout.readline().strip(), "show file://" + on_desktop)

    def save_diagnostics(self, folder, title, name):
        """Clicks "Send diagnostics…" and waits for the archive in `folder` and the dialog titled `title`,
        whose picture it keeps; answers the archive's path."""
        self.click("Send diagnostics\u2026")
        archive = wait_for("the archive", lambda: ([os.path.join(folder, entry) for entry in os.listdir(folder)
                                                    if entry.startswith("Tillgrove-diagnostics-")] or [None])[0])
        search = ["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"]
        dialog = wait_for("the dialog " + title, lambda: (self.session.run(search, check=False).split() or [None])[0])
        os.makedirs(ARTEFACTS, exist_ok=True)
        suffix = "dark" if self.THEME else "light"
        picture = os.path.join(ARTEFACTS, f"tray-diagnostics-{name}-{suffix}.png")

        def painted():
            # The dialog's first frame can come after it is mapped: a dialog with text on it has many
            # colours, an unpainted one has one.
            self.session.screenshot(dialog, picture)
            return int(self.session.run(["identify", "-format", "%k", picture])) >= 16

        wait_for("the dialog's first frame", painted)
        # On a loaded machine a key sent while the window manager still hands the focus over can be lost
        # (once in a whole run at a load of 20): Return is pressed again while the dialog stays.
        for _ in range(2):
            self.session.run(["xdotool", "windowactivate", "--sync", dialog, "key", "Return"])
            try:
                wait_for("the dialog to close", lambda: not self.session.run(search, check=False).split(),
                         timeout=20)
                return archive
            except AssertionError:
                pass
        self.session.run(["xdotool", "windowactivate", "--sync", dialog, "key", "Return"])
        wait_for("the dialog to close", lambda: not self.session.run(search, check=False).split())
        return archive


class TrayMenuDarkTest(TrayMenuTest):
    """The same menu with the dialogs in the dark theme."""

    THEME = "Adwaita:dark"


class TrayActionTest(TraySession):
    def setUp(self):
        super().setUp()
        self.driver = WebDriver(self.session)
        self.addCleanup(self.driver.close)
        self.phones = ["A \u00b7 active 2 h ago", "B \u00b7 not used yet"]
        self.wait_menu("reachable", menu("\u25cf Reachable from your phone", running(), self.phones, False, True))
        self.record_events()

    def record_events(self):
        """The page records the events it gets in window.__seen."""
        self.driver.run_async("""
            const done = arguments[arguments.length - 1];
            window.__seen = [];
            const bridge = window.__TILLGROVE__;
            const listen = (event) => bridge.invoke('plugin:event|listen', {event, target: {kind: 'Any'},
                handler: bridge.transformCallback((e) => window.__seen.push([e.event, e.payload]))});
            Promise.all([listen('open-checks'), listen('pairing-request')]).then(() => done(true));
        """)

    def seen(self):
        return self.driver.run_async("arguments[0](window.__seen)")

    def hide_window(self, released=False):
        """Closes the window; with `released`, waits until its page is gone with its web process."""
        window = self.session.main_window()
        self.session.close_window(window)
        wait_for("the window to hide", lambda: not self.session.windows(visible=True))
        if released:
            wait_for("the page released", lambda: not self.session.web_processes(self.driver.app_pid()))
        return window

    def test_switches_restarts_and_phones(self):
        self.click("[ ] Pause remote access")
        wait_for("the gate paused", lambda: self.control("GET", "status")["paused"])
        self.wait_menu("paused", menu("\u25cf Paused \u00b7 phones can't connect", running(), self.phones, True, True))
        self.click("[x] Pause remote access")
        wait_for("the gate resumed", lambda: not self.control("GET", "status")["paused"])

        self.click("[x] Keep awake on power")
        wait_for("keep awake off", lambda: not self.control("GET", "status")["keep_awake"])
        self.wait_menu("not kept awake",
                       menu("\u25cf Reachable from your phone", running(), self.phones, False, False))

        self.click("Helper \u00b7 running \u2014 Restart")
        request = os.path.join(self.data, "supervisor", "requests", "restart-" + LABELS["gate"])
        wait_for("the restart request", lambda: os.path.exists(request))

        self.click("  Remove this phone")  # the first one: phone A's
        wait_for("phone A removed", lambda: [p["id"] for p in self.control("GET", "status")["phones"]] == [PHONE_B])
        self.wait_menu("one phone left",
                       menu("\u25cf Reachable from your phone", running(), self.phones[1:], False, False))

    def shows(self, heading):
        """Whether the page's heading reads `heading` (a step's heading ends with its help button)."""
        return any(text.startswith(heading) for text in self.driver.texts("h1"))

    def test_open_checks_and_quit(self):
        # The page that shows gets the event.
        self.click("Run all checks")
        wait_for("open-checks", lambda: self.seen() == [["open-checks", None]])
        wait_for("the checks pane", lambda: self.shows("Run all checks"))

        pid = self.driver.app_pid()
        self.click("Quit Tillgrove")

        def ended():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().split(") ")[1].startswith("Z")
            except FileNotFoundError:
                return True
        wait_for("the window application to end", ended, timeout=10)
        # The gate it leaves behind still serves.
        self.assertIn("paused", self.control("GET", "status"))

    def test_each_road_builds_the_released_page_again(self):
        # The current step of this computer (signed in, installed, its address made) is the check; the
        # page viewed the sign-in step before it went, and the page built again shows what it viewed.
        current, viewed = "Check this computer", "Sign in"
        self.driver.click(".steps li.done button")
        wait_for(viewed, lambda: self.shows(viewed))
        roads = [
            ("the tray's open item", lambda: self.click("Open setup"), viewed),
            ("a second start", lambda: self.assertEqual(self.session.start().wait(timeout=60), 0), viewed),
            ("the tray's checks item, sent before the page listens", lambda: self.click("Run all checks"),
             "Run all checks"),
        ]
        for name, road, heading in roads:
            with self.subTest(name):
                window = self.hide_window(released=True)
                road()
                self.assertEqual(self.session.main_window(), window, name)
                self.driver.follow_page()
                wait_for(heading, lambda: self.shows(heading))
                self.assertEqual(len(self.session.web_processes(self.driver.app_pid())), 1, name)
        # The page built again listens: back on its current step, the checks item reaches it while it shows.
        self.driver.click(".steps li.now button")
        wait_for(current, lambda: self.shows(current))
        self.click("Run all checks")
        wait_for("the checks pane", lambda: self.shows("Run all checks"))

    def test_a_phone_asking_to_pair_brings_the_hidden_window_forward(self):
        window = self.hide_window(released=True)
        code = self.control("POST", "code")["code"]
        # The name is the phone's own choice: it is shown as text, never run.
        name = "<img src=x onerror=\"window.__ran=1\">\"');</script>"

        def phone(code, name):
            request = urllib.request.Request(f"http://127.0.0.1:{self.port}/__tillgrove/pair", method="POST",
                                             data=json.dumps({"code": code, "name": name}).encode(),
                                             headers={"content-type": "application/json"})
            try:
                urllib.request.urlopen(request, timeout=60).read()
            except OSError:
                pass
        threading.Thread(target=phone, args=(code, name), daemon=True).start()

        # The page is built again with the prompt.
        self.assertEqual(self.session.main_window(), window)
        self.driver.follow_page()
        prompt = "arguments[0](document.querySelector('[role=alertdialog]')?.innerText ?? '')"
        wait_for("the prompt", lambda: name in self.driver.run_async(prompt))
        self.assertIsNone(self.driver.run_async("arguments[0](window.__ran === undefined ? null : window.__ran)"))
        if os.environ.get("TG_SCREENSHOT_DIR"):
            time.sleep(1)  # painted
            self.session.screenshot(window, os.path.join(os.environ["TG_SCREENSHOT_DIR"], "pairing-prompt.png"))
        first = self.control("GET", "status")["pending"][0]
        self.control("POST", "pairing/" + first["id"], {"allow": False})

        # A page that shows gets the event itself, announced once while it stays pending.
        self.record_events()
        threading.Thread(target=phone, args=(self.control("POST", "code")["code"], "C"), daemon=True).start()
        seen = wait_for("the event", self.seen)
        pending = self.control("GET", "status")["pending"]
        self.assertEqual(seen, [["pairing-request", pending[0]]])
        self.assertEqual(self.driver.run_async("arguments[0](Object.keys(window.__seen[0][1]))"),
                         ["id", "name", "requested_at"])
        time.sleep(2.5)
        self.assertEqual(len(self.seen()), 1)
        self.control("POST", "pairing/" + pending[0]["id"], {"allow": False})


class HiddenPageCallTest(TraySession):
    """A call of the page still waiting for its answer keeps the page of a hidden window."""

    ANSWER_AFTER = 15  # seconds: longer than a hidden window keeps its page

    def setUp(self):
        super().setUp()
        self.platform = PlatformService(self.session, [
            {"method": "POST", "path": "/api/auth/code", "status": 204, "delay": self.ANSWER_AFTER}])
        self.driver = WebDriver(self.session)
        self.addCleanup(self.driver.close)

    def test_the_answer_reaches_the_page_and_the_page_goes_after_it(self):
        result = []
        script = """
            const done = arguments[arguments.length - 1];
            window.__TILLGROVE__.invoke('sign_in_send_code', {email: 'ann@example.com'}).then(
                (v) => done([true, v]), (e) => done([false, e]));
        """
        worker = threading.Thread(target=lambda: result.append(self.driver.run_async(script, timeout=120)))
        worker.start()
        wait_for("the call to reach the platform service", lambda: self.platform.requests("POST"))
        window = self.session.main_window()
        self.session.close_window(window)
        app = self.driver.app_pid()
        worker.join(120)
        self.assertEqual(result, [[True, None]])
        # Kept until the answer was in, and released some time after it.
        wait_for("the page released", lambda: not self.session.web_processes(app))


class NoTrayTest(TraySession):
    """A desktop whose panel shows no tray icons (Debian's GNOME): a closed window only hides, and a phone
    asking to pair brings it back with the request."""

    PANEL = False

    def test_a_phone_asking_to_pair_brings_the_closed_window_back_with_its_request(self):
        app = ExitRecorder(self.session)
        self.addCleanup(app.kill)
        driver = WebDriver(self.session, binary=app.program)
        self.addCleanup(driver.close)
        # No tray to reach: the page offers its own quit.
        wait_for("the page's own quit", lambda: "Quit Tillgrove" in driver.texts(".foot button"))
        window = self.session.main_window()
        self.session.close_window(window)
        wait_for("the page released", lambda: not self.session.web_processes(app.pid()))
        self.assertIsNone(app.code())

        def phone():
            request = urllib.request.Request(f"http://127.0.0.1:{self.port}/__tillgrove/pair", method="POST",
                                             data=json.dumps({"code": code, "name": "Ann's phone"}).encode(),
                                             headers={"content-type": "application/json"})
            try:
                urllib.request.urlopen(request, timeout=60).read()
            except OSError:
                pass
        code = self.control("POST", "code")["code"]
        threading.Thread(target=phone, daemon=True).start()

        self.assertEqual(self.session.main_window(), window)
        driver.follow_page()
        prompt = "arguments[0](document.querySelector('[role=alertdialog]')?.innerText ?? '')"
        wait_for("the prompt", lambda: "Ann's phone" in driver.run_async(prompt))
        pending = self.control("GET", "status")["pending"]
        self.assertEqual([p["name"] for p in pending], ["Ann's phone"])
        self.control("POST", "pairing/" + pending[0]["id"], {"allow": False})


if __name__ == "__main__":
    unittest.main()
