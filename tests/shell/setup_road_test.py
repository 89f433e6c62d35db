"""The setup road walked in the real window under Xvfb as a user walks it, through WebKitWebDriver, against
the real back end: the stand-in platform service, the real keyring, and (for the address and the phone)
the real supervisor, gate and engine with a stand-in connector. Every screen reached is kept as a
screenshot beside the binary, in light and dark."""

import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import (BINARY, ExitRecorder, PlatformService, Session, WebDriver, free_port,  # noqa: E402
                            listening, parts_versions, wait_for, write_program)

ARTEFACTS = os.environ.get("TG_WINDOW_ARTEFACTS") or os.path.join(os.path.dirname(BINARY or "."),
                                                                  "window-screenshots")
ENGINE_DIR = os.environ.get("TG_ENGINE_DIR", "")
EMAIL = "ann@example.org"
CREDENTIALS = ["platform-token", "tunnel-token", "engine-password", "control-key", "agent-api-key"]
EMPTY_STATE = {"email": None, "handle": None, "device_id": None, "steps_done": [], "projects_dir": None,
               "computer_id": None, "hostname": None, "engine_port": None, "gate_port": None}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def http(method, url, body=None, headers=None, timeout=150):
    """One request: (status, body text)."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        request.add_header("Content-Type", "application/json")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


class Road(unittest.TestCase):
    THEME = None

    def setUp(self):
        self.session = Session()
        self.driver = None
        if self.THEME:
            # WebKitGTK takes the page's colour scheme from the GTK theme.
            self.session.env["GTK_THEME"] = self.THEME

    def tearDown(self):
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        if self.driver:
            if failed:
                # What the window showed when the walk went wrong.
                try:
                    self.shot("failed-" + self._testMethodName)
                except AssertionError:
                    pass
            self.driver.close()
        self.session.close()

    def data(self, *names):
        return os.path.join(self.session.data, *names)

    def write_state(self, **fields):
        state = dict(EMPTY_STATE, **fields)
        self.session.write_state(state)
        return state

    def open_window(self):
        self.driver = WebDriver(self.session)
        wait_for("the rail", lambda: self.driver.texts(".steps li .title"), timeout=60)

    def shot(self, name):
        suffix = "dark" if self.THEME else "light"
        self.driver.screenshot(os.path.join(ARTEFACTS, f"road-{name}-{suffix}.png"))

    def viewing(self):
        """The title of the screen shown and its place, as the pane says them."""
        return self.driver.texts(".pane h1")[0].rstrip("?").strip(), self.driver.texts(".pane .count")[0]

    def wait_viewing(self, title, timeout=60):
        wait_for("the screen " + title, lambda: self.viewing()[0] == title, timeout=timeout)

    def centre_colour(self, css):
        """The colour WebKit paints at the centre of the first element `css`, as #RRGGBB."""
        x, y = self.driver.run_async("""
            const box = document.querySelector(arguments[0]).getBoundingClientRect();
            arguments[1]([Math.floor(box.left + box.width / 2), Math.floor(box.top + box.height / 2)]);
        """, css)
        path = os.path.join(self.session.scratch, "centre.png")
        self.driver.screenshot(path)
        return subprocess.run(["convert", path, "-alpha", "off", "-format", f"#%[hex:u.p{{{x},{y}}}]", "info:-"],
                              capture_output=True, text=True, check=True).stdout

    def answer_dialog(self, title, key):
        """Answers the native dialog titled `title` with a key, once it is on screen; keeps its picture."""
        # The title as a regular expression that matches only itself.
        pattern = "^" + "".join(c if c.isalnum() or c == " " else f"[{c}]" for c in title) + "$"
        search = ["xdotool", "search", "--onlyvisible", "--name", pattern]
        dialog = wait_for("the dialog " + title, lambda: (self.session.run(search, check=False).split() or [None])[0])
        # The dialog's first frame can come after it is mapped.
        time.sleep(0.5)
        os.makedirs(ARTEFACTS, exist_ok=True)
        suffix = "dark" if self.THEME else "light"
        self.session.screenshot(dialog, os.path.join(ARTEFACTS, "road-dialog-" + title.strip("?").lower().replace(
            " ", "-") + "-" + suffix + ".png"))
        self.session.run(["xdotool", "windowactivate", "--sync", dialog, "key", *key.split()])
        wait_for("the dialog to close", lambda: not self.session.run(search, check=False).split())


class SignInRoad(Road):
    """A new user signs in with the code the platform e-mailed, mistyping it once, checks this computer
    (offline first, then connected) and reaches the install screen."""

    def test_sign_in_check_and_reach_the_install(self):
        signed_in = {"token": "ptok-road", "device_id": "dev-road",
                     "user": {"id": 7, "email": EMAIL, "handle": "ann"}}
        platform = PlatformService(self.session, [
            {"method": "POST", "path": "/api/auth/code", "status": 204},
            {"method": "POST", "path": "/api/auth/verify", "times": 1, "status": 422,
             "json": {"error": "invalid_code", "message": "wrong code"}},
            {"method": "POST", "path": "/api/auth/verify", "json": signed_in},
            {"path": "/up", "status": 503},
        ])
        self.session.start_keyring({})
        self.open_window()
        self.assertEqual(self.viewing(), ("Sign in", "Step 1 of 9"))
        self.shot("sign-in-email")

        # From the empty e-mail field the first Tab lands on the form's button, on screen; it sends nothing.
        wait_for("the e-mail field's focus", lambda: (self.driver.focused() or [None])[0] == "INPUT")
        self.driver.press("\ue004")
        self.assertEqual(self.driver.focused(), ["BUTTON", "Email me a code", "solid", True])
        self.shot("sign-in-tab-from-empty-email")
        self.driver.press("\ue007")
        self.assertEqual(platform.requests("POST"), [], "an empty address is not sent")

        self.driver.type("input[type=email]", EMAIL)
        self.driver.click("form button[type=submit]")
        self.driver.wait_text(".field > span", "The code we sent to " + EMAIL)
        self.assertEqual(len(platform.requests("POST")), 1)
        sent = platform.requests()[0]
        self.assertEqual((sent["path"], json.loads(sent["body"])), ("/api/auth/code", {"email": EMAIL}))

        # Five digits are not a code: the button stays off and Enter sends nothing.
        self.driver.type("input.code", "12345\ue007")
        self.assertFalse(self.driver.enabled("form button[type=submit]"))
        self.assertEqual(len(platform.requests()), 1)
        self.driver.type("input.code", "9")
        self.shot("sign-in-code")
        self.driver.click("form button[type=submit]")
        self.driver.wait_text(".error", "That code isn't right. Check it and try again.")
        self.shot("sign-in-wrong-code")
        self.assertIsNone(self.session.secret("platform-token"))

        # A new code: the page says it went out and the keyboard stays in the code field.
        self.driver.click_button("Send a new code")
        self.driver.wait_text(".pane [role=status]", f"We sent a new code to {EMAIL}.")
        self.assertEqual([r["path"] for r in platform.requests("POST")].count("/api/auth/code"), 2)
        self.assertEqual(self.driver.texts(".pane .error"), [])
        focus = self.driver.focused()
        self.assertEqual((focus[0], self.driver.run_async(
            "arguments[0](document.activeElement.classList.contains('code'))")), ("INPUT", True))
        self.shot("sign-in-new-code-sent")

        self.driver.clear("input.code")
        self.driver.type("input.code", "123456")
        self.driver.click("form button[type=submit]")
        self.wait_viewing("Check this computer")
        self.assertEqual(self.viewing()[1], "Step 2 of 9")
        self.assertEqual(self.driver.texts(".foot .who"), ["Signed in as " + EMAIL])
        self.assertEqual(self.driver.classes(".steps li")[:2], ["done finished", "now viewing"])

        verifies = [r for r in platform.requests() if r["path"] == "/api/auth/verify"]
        self.assertEqual([json.loads(r["body"])["code"] for r in verifies], ["123459", "123456"])
        body = json.loads(verifies[1]["body"])
        self.assertEqual(body["email"], EMAIL)
        self.assertEqual((body["device"]["kind"], body["device"]["platform"]), ("computer", "linux"))
        self.assertTrue(body["device"]["name"])
        self.assertEqual(self.session.secret("platform-token"), "ptok-road")
        state = self.session.read_json("state.json")
        self.assertEqual({k: state[k] for k in ("email", "handle", "device_id", "steps_done")},
                         {"email": EMAIL, "handle": "ann", "device_id": "dev-road", "steps_done": ["sign-in"]})

        # The site can't be reached yet: the internet row says so and the road stops here.
        wait_for("the checks", lambda: len(self.driver.classes(".pane .checks li")) == 4, timeout=60)
        labels = ["Linux 5.3 or newer", "64-bit Intel or AMD chip", "3 GB free", "Internet"]
        rows = [text.split("\n") for text in self.driver.texts(".pane .checks li")]
        self.assertEqual([row[0] for row in rows], labels)
        self.assertEqual(self.driver.classes(".pane .checks li"), ["ok", "ok", "ok", "bad"])
        self.assertEqual(rows[0][1], "Linux kernel " + os.uname().release)
        self.assertRegex(rows[2][1], r"^\d+ GB free$")
        self.assertEqual(rows[3][1], "Can't reach Tillgrove. Check your internet connection.")
        self.assertFalse(self.driver.enabled(".pane .actions .primary"))
        self.assertEqual(self.session.read_json("state.json")["steps_done"], ["sign-in"])
        self.shot("check-offline")

        platform.set_rules([{"path": "/up", "status": 200}])
        self.driver.click_button("Check again")
        wait_for("every check met", lambda: self.driver.classes(".pane .checks li") == ["ok"] * 4, timeout=60)
        self.assertEqual(self.driver.texts(".pane .checks li")[3], "Internet\nConnected")
        self.assertEqual(self.session.read_json("state.json")["steps_done"], ["sign-in", "check"])
        self.shot("check")

        self.driver.click_button("Continue")
        self.wait_viewing("Install")
        self.assertEqual(self.viewing()[1], "Step 3 of 9")
        # This computer uses the system's git: no Git row.
        self.assertEqual(self.driver.texts(".pane .checks li"), ["Node runtime", "Connector", "Engine"])
        # The to-do icons are drawn at their designed size in WebKit too.
        self.assertEqual(self.driver.run_async("""arguments[0]([...document.querySelectorAll('.pane .checks .icon')]
            .map((i) => [i.dataset.icon, i.querySelector('svg').getBoundingClientRect().width]))"""), [["○", 14]] * 3)
        self.assertEqual(self.driver.texts(".pane .note"), [
            "Everything goes into this computer's data folder. No admin password, no Terminal. It takes a few minutes "
            "on the first run."])
        self.assertEqual(self.driver.texts(".pane .actions button"), ["Install"])
        self.shot("install")

        # The parts' publishers are out of reach here: the part under way fails, and its row says so, once.
        self.driver.click(".pane .actions .primary")
        wait_for("the install's failure", lambda: self.driver.classes(".pane .checks li")[0] == "bad", timeout=120)
        self.assertEqual(self.driver.texts(".pane .actions button"), ["Install"])
        rows = [text.split("\n") for text in self.driver.texts(".pane .checks li")]
        self.assertEqual(self.driver.classes(".pane .checks li"), ["bad", "todo", "todo"])
        self.assertEqual([row[0] for row in rows], ["Node runtime", "Connector", "Engine"])
        self.assertEqual(len(rows[0]), 2, "the row says why")
        self.assertEqual(self.driver.texts(".pane .error"), [])
        self.assertEqual(self.driver.elements(".pane .spin"), [], "nothing turns")
        self.shot("install-failed")


class SignInRoadDark(SignInRoad):
    THEME = "Adwaita:dark"


@unittest.skipUnless(ENGINE_DIR, "TG_ENGINE_DIR names no installed engine")
class AddressRoad(Road):
    """A signed-in computer with its parts installed gets its address (the real supervisor, gate and
    engine, a stand-in connector, the stand-in platform), is found reachable, and shows the phone code."""

    STAGES = ["Starting the engine", "Starting the helper", "Creating your address", "Starting the connector",
              "Testing from outside your network"]

    def set_up_installed_computer(self):
        parts = parts_versions()
        os.makedirs(self.data("runtime", "node", "bin"))
        os.symlink("/usr/bin/node", self.data("runtime", "node", "bin", "node"))
        os.makedirs(self.data("engine"))
        os.symlink(os.path.join(ENGINE_DIR, "node_modules"), self.data("engine", "node_modules"))
        self.connector_args = os.path.join(self.session.scratch, "connector.args")
        self.connector_token = os.path.join(self.session.scratch, "connector.token")
        write_program(self.data("connector", "cloudflared"),
                      f'[ "$1" = --version ] && {{ echo "cloudflared version {parts["connector"]["version"]}"; exit 0; }}\n'
                      f'printf "%s\\n" "$*" > {self.connector_args}\n'
                      f'printf %s "$TUNNEL_TOKEN" > {self.connector_token}\nexec sleep 600')
        projects = os.path.join(self.session.scratch, "projects")
        os.makedirs(projects)
        # Fixed ports, so walks running side by side never pick the same one.
        self.gate_port = free_port()
        self.write_state(email=EMAIL, handle="ann", device_id="d-7",
                         steps_done=["sign-in", "check", "install", "agent", "projects"], projects_dir=projects,
                         engine_port=free_port(), gate_port=self.gate_port)
        self.session.start_keyring({"platform-token": "ptok-7"})

    def record_stages(self):
        """Keeps every address-progress event the page's bridge delivers, in order."""
        self.assertIsInstance(self.driver.run_async("""
            const done = arguments[arguments.length - 1];
            const bridge = window.__TILLGROVE__;
            window.stagesSeen = [];
            const handler = bridge.transformCallback((event) => window.stagesSeen.push(event.payload));
            bridge.invoke('plugin:event|listen', {event: 'address-progress', target: {kind: 'Any'}, handler})
                .then(done, (e) => done(String(e)));
        """), int)

    def phone_asks(self, code, name):
        """A phone sending the code it scanned to the gate; its answer comes once the user decides."""
        pool = concurrent.futures.ThreadPoolExecutor(1)
        self.addCleanup(pool.shutdown)
        return pool.submit(http, "POST", f"http://127.0.0.1:{self.gate_port}/__tillgrove/pair",
                           {"code": code, "name": name})

    def code_shown(self):
        note = self.driver.wait_text(".pane .note", "Waiting for your phone…")[0]
        match = re.fullmatch(r"Code ([A-Z0-9]{4}-[A-Z0-9]{4}) · works once, for 10 more minutes", note)
        self.assertTrue(match, note)
        return match.group(1)

    def rail_open(self, title):
        self.driver.click_button(title)
        self.wait_viewing(title)

    def test_get_the_address_and_pair_a_phone(self):
        self.set_up_installed_computer()
        platform = PlatformService(self.session, [
            {"method": "POST", "path": "/api/computers", "status": 201,
             "json": {"id": "comp-7", "hostname": "desk-7.example.net", "tunnel_token": "tt-secret"}},
            {"method": "PATCH", "path": "/api/computers/comp-7", "status": 204},
            {"method": "GET", "path": "/api/computers/comp-7/probe", "json": {"reachable": True, "status": 200}},
            {"path": "/api/computers/comp-7/heartbeat", "status": 204},
        ])
        self.open_window()
        self.assertEqual(self.viewing(), ("Your address", "Step 6 of 9"))
        self.assertEqual(self.driver.classes(".pane .checks li"), ["todo"] * 5)
        self.shot("address")
        self.record_stages()

        self.driver.click_button("Get my address")
        # The engine takes seconds to answer: the stage that waits on it shows as working, its icon turning.
        wait_for("a stage at work", lambda: self.driver.run_async("""
            const icon = document.querySelector('.pane .checks li.wait .icon');
            arguments[0](icon !== null && icon.getAnimations().some((a) => a.playState === 'running'));
        """), timeout=60)
        self.assertIn("Working…", self.driver.texts(".pane .actions button"))
        self.shot("address-working")

        # Done, the window goes on by itself: the address brings up everything "Stay reachable" checks,
        # which then goes on to the phone.
        self.wait_viewing("Connect your phone", timeout=180)
        self.assertEqual(self.driver.run_async("arguments[0](window.stagesSeen)"), self.STAGES)
        state = self.session.read_json("state.json")
        self.assertEqual((state["computer_id"], state["hostname"]), ("comp-7", "desk-7.example.net"))
        self.assertEqual(state["steps_done"][-2:], ["address", "awake"])
        self.assertEqual(self.session.secret("tunnel-token"), "tt-secret")
        registered = platform.requests("POST")[0]
        self.assertEqual(registered["path"], "/api/computers")
        self.assertEqual(PlatformService.header(registered, "authorization"), "Bearer ptok-7")
        self.assertEqual(json.loads(registered["body"])["app_port"], self.gate_port)
        with open(self.connector_token) as f:
            self.assertEqual(f.read(), "tt-secret")

        code = self.code_shown()
        self.assertTrue(self.driver.elements(".pane .qr svg"))
        self.shot("phone")

        # A phone asks with the code. Its name is its own text: the prompt shows it as text, and "Don't
        # Allow" sends it away.
        hostile = '<img src=x onerror="window.hostile=1">'
        refused = self.phone_asks(code, hostile)
        self.driver.wait_text("#pair-title", f"Allow “{hostile}” to use this computer?")
        self.assertEqual(self.driver.elements("#pair-title img"), [])
        self.assertEqual(self.driver.texts("#pair-body"),
                         ["It will be able to run the coding agent and read and change your projects."])
        self.shot("pairing-prompt")
        self.driver.click_button("Don't Allow")
        self.assertEqual(refused.result(timeout=60)[0], 403)
        wait_for("the prompt to close", lambda: not self.driver.elements(".modal"))
        self.assertIsNone(self.driver.run_async("arguments[0](window.hostile ?? null)"))

        # The code worked once: the refusal brings a new one by itself, and "Show a new code" another, for
        # the next phone, which is allowed and reaches the engine.
        wait_for("a new code after the refusal", lambda: self.code_shown() != code)
        self.shot("phone-after-refusal")
        after_refusal = self.code_shown()
        self.driver.click_button("Show a new code")
        wait_for("a new code", lambda: self.code_shown() != after_refusal)
        second_code = self.code_shown()
        allowed = self.phone_asks(second_code, "Pixel")
        self.driver.wait_text("#pair-title", "Allow “Pixel” to use this computer?")
        self.driver.click_button("Allow")
        status, body = allowed.result(timeout=60)
        self.assertEqual(status, 200, body)
        key = json.loads(body)["key"]
        user = wait_for("the engine through the gate", lambda: (lambda answer: answer if answer[0] == 200 else None)(
            http("GET", f"http://127.0.0.1:{self.gate_port}/api/auth/user", headers={"Authorization": "Bearer " + key},
                 timeout=30)), timeout=90)
        self.assertIn("user", json.loads(user[1]))
        self.driver.wait_text(".pane .note", "Connected: Pixel. Scan the code again to add another phone.")
        # The code Pixel used is spent; the one shown now is for the next phone.
        wait_for("the next phone's code", lambda: re.search(r"Code (\S+) ·", " ".join(self.driver.texts(
            ".pane .note"))).group(1) != second_code)
        wait_for("the phone step", lambda: "phone" in self.session.read_json("state.json")["steps_done"])
        self.assertEqual([p["name"] for p in self.session.read_json("phones.json")], ["Pixel"])
        self.shot("phone-connected")
        # The phone step is both the current one and done: its dot is a ring around the surface colour.
        self.assertEqual(self.centre_colour(".steps li.now.finished .dot"),
                         "#141F1D" if self.THEME else "#FFFFFF")

        # Looking back: the address and what keeps it reachable.
        self.rail_open("Your address")
        self.assertEqual(self.driver.texts(".pane .address"), ["desk-7.example.net"])
        self.assertEqual(self.driver.classes(".pane .checks li"), ["ok"] * 5)
        self.assertIn("This computer is reachable from anywhere, and Tillgrove starts with it. Only phones you allow "
                      "can use it.", self.driver.texts(".pane .note"))
        self.assertEqual(self.driver.texts(".pane .actions button"), ["Check again"])
        self.shot("address-done")
        self.rail_open("Stay reachable")
        wait_for("the services' rows", lambda: self.driver.classes(".pane .checks li") == ["ok"] * 4)
        self.assertEqual(self.driver.texts(".pane .checks li"), ["Engine running", "Helper running",
                                                                 "Connector running", "Starts when you log in"])
        self.shot("awake")


class AddressRoadDark(AddressRoad):
    THEME = "Adwaita:dark"


class SetUpRoad(Road):
    """A set-up computer whose services run under the supervisor the window starts."""

    def set_up_computer(self):
        self.engine_port, self.gate_port = free_port(), free_port()
        self.state = self.write_state(
            email=EMAIL, handle="ann", device_id="d-9", computer_id="c-9", hostname="desk-9.example.net",
            steps_done=["sign-in", "check", "install", "agent", "projects", "address", "awake", "phone"],
            projects_dir=self.session.home, engine_port=self.engine_port, gate_port=self.gate_port)
        self.session.start_keyring({"platform-token": "ptok-9", "tunnel-token": "tt-9", "engine-password": "ep-9",
                                    "control-key": "ab" * 32, "agent-api-key": "sk-9"})
        # The engine's Node.js and the connector are stand-ins of the current versions that say who they
        # are; the gate is real.
        parts = parts_versions()
        for program, name, version in (("runtime/node/bin/node", "engine", parts["node"]["version"]),
                                       ("connector/cloudflared", "connector",
                                        "cloudflared version " + parts["connector"]["version"])):
            write_program(self.data(program), f'[ "$1" = --version ] && {{ echo "{version}"; exit 0; }}\n'
                          f"echo $$ > {self.session.scratch}/{name}.pid\nexec sleep 600")
        self.session.write_plan_and_packages(parts)
        for name, text in (("gate.json", "{}"), ("phones.json", "[]"), ("engine/auth.db", "db"),
                           ("engine/auth.db-journal", "journal")):
            os.makedirs(os.path.dirname(self.data(name)), exist_ok=True)
            with open(self.data(name), "w") as f:
                f.write(text)
        autostart = os.path.join(self.session.env["XDG_CONFIG_HOME"], "autostart")
        os.makedirs(autostart)
        for name in ("tillgrove.desktop", "tillgrove-services.desktop"):
            with open(os.path.join(autostart, name), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName=Tillgrove\nExec={BINARY} --background\n")
        self.autostart = autostart

    def files(self):
        return sorted(os.path.relpath(os.path.join(folder, name), self.session.data)
                      for folder, _, names in os.walk(self.session.data) for name in names
                      if not folder.startswith(self.data("logs")) and not folder.startswith(self.data("supervisor")))

    def pids(self):
        def read(name):
            with open(os.path.join(self.session.scratch, name + ".pid")) as f:
                return int(f.read())
        return [read("engine"), read("connector")]


class StartOverRoad(SetUpRoad):
    """Start over on a set-up computer whose services run under the supervisor the window started:
    "No" in the native dialog changes nothing; "Start over" takes the set-up apart and shows the first
    step, keeping the coding agent's key and the device's sign-in at the platform."""

    def test_no_changes_nothing_and_start_over_takes_the_set_up_apart(self):
        self.set_up_computer()
        platform = PlatformService(self.session, [
            {"method": "DELETE", "path": "/api/computers/c-9", "status": 204},
            {"path": "/api/computers/c-9/heartbeat", "status": 204},
        ])
        self.open_window()
        self.assertEqual(self.viewing(), ("Connect your phone", "Step 9 of 9"))
        # The window's heartbeat starts the supervisor, which starts the three services.
        wait_for("the services", lambda: listening(self.gate_port) and os.path.exists(
            os.path.join(self.session.scratch, "connector.pid")) and os.path.exists(
            os.path.join(self.session.scratch, "engine.pid")), timeout=60)
        services = self.pids()
        files = self.files()
        self.shot("before-start-over")

        # Return in the warning is its safe answer, "No".
        self.driver.click_button("Start over")
        self.answer_dialog("Start over?", "Return")
        time.sleep(1)
        self.assertEqual(self.files(), files)
        self.assertEqual(self.session.read_json("state.json"), self.state)
        self.assertEqual({name: self.session.secret(name) for name in CREDENTIALS},
                         {"platform-token": "ptok-9", "tunnel-token": "tt-9", "engine-password": "ep-9",
                          "control-key": "ab" * 32, "agent-api-key": "sk-9"})
        self.assertEqual(sorted(os.listdir(self.autostart)), ["tillgrove-services.desktop", "tillgrove.desktop"])
        self.assertEqual(platform.requests("DELETE"), [])
        self.assertTrue(all(alive(pid) for pid in services) and listening(self.gate_port))
        self.assertEqual(self.viewing()[0], "Connect your phone")

        self.driver.click_button("Start over")
        self.answer_dialog("Start over?", "shift+Tab Return")
        self.wait_viewing("Sign in")
        self.assertEqual(self.viewing()[1], "Step 1 of 9")
        self.assertEqual(self.driver.texts(".foot .who"), [])
        self.assertEqual(self.driver.texts("input[type=email]"), [""])

        deletions = platform.requests("DELETE")
        self.assertEqual([r["path"] for r in deletions], ["/api/computers/c-9"])
        self.assertEqual(PlatformService.header(deletions[0], "authorization"), "Bearer ptok-9")
        self.assertEqual(self.session.read_json("state.json"), EMPTY_STATE)
        left = self.files()
        for gone in ("gate.json", "phones.json", "engine/auth.db", "engine/auth.db-journal"):
            self.assertNotIn(gone, left)
        # The installed parts stay for the next set-up.
        self.assertIn("runtime/node/bin/node", left)
        self.assertEqual({name: self.session.secret(name) for name in CREDENTIALS},
                         {"platform-token": None, "tunnel-token": None, "engine-password": None,
                          "control-key": None, "agent-api-key": "sk-9"})
        # The login items are gone, and with them the folder they were the only files of.
        self.assertFalse(os.path.exists(self.autostart))
        wait_for("the services to end", lambda: not any(alive(pid) for pid in services), timeout=15)
        wait_for("the gate to close", lambda: not listening(self.gate_port), timeout=15)
        wait_for("the supervisor to end", lambda: not self.session.supervisor_pids(), timeout=15)
        self.shot("after-start-over")



class StartOverFromChecksRoad(SetUpRoad):
    """Start over from the checks pane of a set-up computer: the window lands on the sign-in with nothing
    of the old set-up on screen, and once signed in and checked again, the install step shows the parts
    that stayed installed as ready."""

    def test_start_over_from_the_checks_shows_the_sign_in_and_then_the_installed_parts(self):
        self.set_up_computer()
        signed_in = {"token": "ptok-again", "device_id": "d-10", "user": {"id": 7, "email": EMAIL, "handle": "ann"}}
        PlatformService(self.session, [
            {"method": "DELETE", "path": "/api/computers/c-9", "status": 204},
            {"path": "/api/computers/c-9/heartbeat", "status": 204},
            {"method": "POST", "path": "/api/auth/code", "status": 204},
            {"method": "POST", "path": "/api/auth/verify", "json": signed_in},
            {"path": "/up", "status": 200},
        ])
        self.open_window()
        wait_for("the services", lambda: listening(self.gate_port), timeout=60)
        self.driver.click_button("Run all checks")
        wait_for("the checks", lambda: len(self.driver.texts(".pane .findings li")) > 3, timeout=120)
        self.shot("checks-before-start-over")

        self.driver.click_button("Start over")
        self.answer_dialog("Start over?", "shift+Tab Return")
        # The checks pane has no step count: the heading alone says what shows.
        wait_for("the sign-in", lambda: (self.driver.texts(".pane h1") or [""])[0].rstrip("?").strip() == "Sign in",
                 timeout=60)
        self.assertEqual(self.viewing(), ("Sign in", "Step 1 of 9"))
        self.assertEqual(self.driver.elements(".pane .findings li"), [])
        self.assertNotIn("Check again", self.driver.texts(".pane button"))
        self.assertEqual(self.driver.texts(".foot .who"), [])
        self.assertNotIn("Run all checks", self.driver.texts(".foot button"))
        self.shot("start-over-from-checks")

        # Signed in and checked again, the parts that stayed are ready; the button still installs.
        self.driver.type("input[type=email]", EMAIL)
        self.driver.click("form button[type=submit]")
        self.driver.type("input.code", "123456")
        self.driver.click("form button[type=submit]")
        self.wait_viewing("Check this computer")
        wait_for("every check met", lambda: self.driver.classes(".pane .checks li") == ["ok"] * 4, timeout=60)
        self.driver.click_button("Continue")
        self.wait_viewing("Install")
        wait_for("the installed parts", lambda: self.driver.classes(".pane .checks li") == ["ok"] * 3, timeout=60)
        self.assertEqual(self.driver.texts(".pane .checks li"), ["Node runtime", "Connector", "Engine"])
        self.assertEqual(self.driver.texts(".pane .actions button"), ["Install"])
        self.shot("install-after-start-over")


class StartOverFromChecksRoadDark(StartOverFromChecksRoad):
    THEME = "Adwaita:dark"


class EngineFailureRoad(Road):
    """The engine can't be installed: npm's long error shows once, in the engine's row, cut to the line that
    names its code and its last lines, each on a line of its own; the Install button stays in sight below."""

    def test_the_engines_failure_shows_once_and_the_install_button_stays_in_sight(self):
        self.write_state(email=EMAIL, handle="ann", device_id="d-9", steps_done=["sign-in", "check"])
        self.session.start_keyring({"platform-token": "ptok-9"})
        # Node.js and the connector are in place at their versions; npm, run by that Node.js, fails with a
        # long report of its usual form, its code on the first line and long lines at its end.
        parts = parts_versions()
        log = "/root/.npm/_logs/2026-12-16T14_41_07_123Z-debug-0.log"
        code = "npm error code ERESOLVE"
        last = ("npm error A complete log of this run can be found in: " + log + " (and in " +
                (log + ".old, ") * 8 + ")")
        failure = "\n".join([
            code,
            "npm error ERESOLVE unable to resolve dependency tree",
            "npm error",
            "npm error While resolving: engine@undefined",
            *(f"npm error Found: peer-{n}@1.0.{n}" for n in range(12)),
            "npm error Fix the upstream dependency conflict, or retry",
            "npm error For a full report see: " + (self.session.data + "/engine/eresolve-report.txt, ") * 8,
            "npm error request to https://registry.npmjs.org/@cloudcli-ai%2fcloudcli failed while resolving "
            "@cloudcli-ai/cloudcli@" + parts["engine"]["version"] + " and @novnc/novnc@" + parts["viewer"]["version"],
            last,
        ])
        write_program(self.data("runtime/node/bin/node"),
                      f'[ "$1" = --version ] && {{ echo "{parts["node"]["version"]}"; exit 0; }}\n'
                      f"cat >&2 <<'EOF'\n{failure}\nEOF\nexit 1")
        write_program(self.data("connector/cloudflared"), f'echo "cloudflared version {parts["connector"]["version"]}"')
        self.open_window()
        self.wait_viewing("Install")
        self.driver.click(".pane .actions .primary")
        wait_for("the engine's failure", lambda: self.driver.classes(".pane .checks li") == ["ok", "ok", "bad"],
                 timeout=120)
        said = self.driver.texts(".pane .checks li")[2]
        # The code line leads, right after the sentence, and the last three follow: each begins a line of
        # its own on the screen, at the left edge of the row's text.
        lines = self.driver.run_async("""
            const detail = document.querySelector('.pane .checks li.bad .detail');
            const text = detail.firstChild;
            const left = detail.getBoundingClientRect().left;
            const range = document.createRange();
            const starts = [0];
            for (let i = 0; i < text.data.length; i++) {
                if (text.data[i] === '\\n') {
                    starts.push(i + 1);
                }
            }
            arguments[0](starts.map((start) => {
                range.setStart(text, start);
                range.setEnd(text, start + 1);
                // A character after a break may also have an empty box at the end of the line before.
                const boxes = range.getClientRects();
                return Math.abs(boxes[boxes.length - 1].left - left) < 1;
            }).concat([text.data]));
        """)
        self.assertEqual(lines[-1].split("\n"), ["Couldn't install the engine: " + code, *failure.split("\n")[-3:]])
        self.assertEqual(lines[-1].split("\n")[-1], last)
        self.assertEqual(lines[:-1], [True] * 4, lines[-1])
        # Said once: not again in an error line below the rows.
        self.assertEqual(self.driver.texts(".pane .error"), [])
        self.assertEqual(self.driver.run_async("arguments[0](document.body.innerText.split('npm error').length - 1)"),
                         said.count("npm error"))
        # The screen is taller than the pane, and the button is in sight, at the top and at the end.
        in_sight = """
            const button = document.querySelector('.pane .actions .primary');
            const box = button.getBoundingClientRect();
            const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
            arguments[0]([box.bottom <= innerHeight && hit === button, button.textContent.trim()]);
        """
        self.assertTrue(self.driver.run_async(
            "const p = document.querySelector('.pane'); arguments[0](p.scrollHeight > p.clientHeight)"))
        self.assertEqual(self.driver.run_async(in_sight), [True, "Install"])
        self.shot("engine-failed")
        self.driver.run_async("const p = document.querySelector('.pane'); p.scrollTo(0, p.scrollHeight); "
                              "requestAnimationFrame(() => arguments[0](true))")
        self.assertEqual(self.driver.run_async(in_sight), [True, "Install"])
        self.shot("engine-failed-end")


class EngineFailureRoadDark(EngineFailureRoad):
    THEME = "Adwaita:dark"


class UninstallRoad(SetUpRoad):
    """The window's uninstall on a set-up computer whose services run, with the platform service there and
    the engine's hundreds of thousands of files in the data folder: each line shows once its step has ended,
    nothing of the set-up shows meanwhile, the uninstall ends while those files are still being deleted,
    and once the removal dialog is answered the window application ends with 0, leaving nothing of the
    set-up behind."""

    # Names in the engine's packages: deleting that many takes seconds even on an idle disk, long enough for
    # the test to find the deleting process and hold it. Most are links to a hundred files, which are made
    # quickly.
    PACKAGE_FILES = 400_000

    def write_packages(self):
        modules = self.data("engine", "node_modules")
        shared = os.path.join(modules, "shared")
        os.makedirs(shared)
        for number in range(100):
            with open(os.path.join(shared, f"file-{number}.js"), "w") as f:
                f.write(f"module.exports = {number};\n" * 4)
        for package in range(self.PACKAGE_FILES // 100):
            folder = os.path.join(modules, f"package-{package}")
            os.makedirs(folder)
            for number in range(100):
                os.link(os.path.join(shared, f"file-{number}.js"), os.path.join(folder, f"file-{number}.js"))

    def deletions(self):
        """The folders beside the data folder that it was moved to for its deletion."""
        parent, name = os.path.split(self.session.data)
        return sorted(os.path.join(parent, entry) for entry in os.listdir(parent)
                      if re.fullmatch(re.escape(name) + r"\.deleting-[0-9a-f]{16}", entry))

    def hold_deletion(self, leftover):
        """Stops the process deleting the data folder moved aside (not `leftover`) as soon as it holds the
        folder open, so that nothing done meanwhile can wait on it; its process id is in the list returned
        once it is stopped. It goes on at `release()` or at the test's end."""
        held = []
        done = threading.Event()

        def holds_open(pid, folders):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                return False
            for fd in fds:
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if any(target == folder or target.startswith(folder + "/") for folder in folders):
                    # The window application's watch holds its data folder by an O_PATH descriptor, which
                    # follows the folder moved aside; only a descriptor opened to read it is the deletion's.
                    try:
                        with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                            flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
                    except (OSError, IndexError, ValueError, StopIteration):
                        continue
                    if not flags & os.O_PATH:
                        return True
            return False

        def watch():
            while not done.is_set():
                folders = [folder for folder in self.deletions() if folder != leftover]
                for pid in [int(entry) for entry in os.listdir("/proc") if entry.isdigit()] if folders else []:
                    if pid != os.getpid() and holds_open(pid, folders):
                        os.kill(pid, signal.SIGSTOP)
                        held.append(pid)
                        return
                time.sleep(0.005)

        thread = threading.Thread(target=watch, daemon=True)
        thread.start()

        def release():
            done.set()
            thread.join()
            for pid in held:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        self.addCleanup(release)
        return held, release

    def test_the_lines_come_as_their_steps_end_and_the_window_ends_after_the_dialog(self):
        self.set_up_computer()
        self.write_packages()
        # What an uninstall cut short (a power-off) left beside the data folder: it goes with this one.
        leftover = self.session.data + ".deleting-00112233445566ff"
        os.makedirs(os.path.join(leftover, "engine"))
        with open(os.path.join(leftover, "engine", "auth.db"), "w") as f:
            f.write("db")
        platform = PlatformService(self.session, [
            {"method": "DELETE", "path": "/api/computers/c-9", "status": 204},
            # The sign-out answers late: the lines of the steps before it show meanwhile.
            {"method": "DELETE", "path": "/api/devices/d-9", "status": 204, "delay": 3},
            {"path": "/api/computers/c-9/heartbeat", "status": 204},
        ])
        app = ExitRecorder(self.session)
        self.addCleanup(app.kill)
        self.driver = WebDriver(self.session, binary=app.program)
        wait_for("the rail", lambda: self.driver.texts(".steps li .title"), timeout=60)
        wait_for("the services", lambda: listening(self.gate_port) and os.path.exists(
            os.path.join(self.session.scratch, "connector.pid")) and os.path.exists(
            os.path.join(self.session.scratch, "engine.pid")), timeout=60)
        services = self.pids()
        held, release = self.hold_deletion(leftover)

        self.driver.click_button("Uninstall\u2026")
        self.answer_dialog("Uninstall Tillgrove?", "shift+Tab Return")
        wait_for("the sign-out", lambda: len(platform.requests("DELETE")) == 2, timeout=60)
        so_far = ["Removed the connector", "Removed the helper", "Removed the engine", "Removed the login item",
                  "Removed this computer's address", "Uninstalling\u2026"]
        # The line of the step that just ended is on its way to the page; the sign-out's answer is 3 s off.
        try:
            wait_for("the lines so far", lambda: self.driver.texts(".pane .report li") == so_far, timeout=2)
        except AssertionError:
            self.assertEqual(self.driver.texts(".pane .report li"), so_far)
        # Nothing of the set-up shows any more: no steps, no code to scan, no pairing prompt.
        self.assertEqual(self.viewing_title(), "Uninstalling Tillgrove")
        self.assertEqual(self.driver.texts(".steps li"), [])
        self.assertEqual(self.driver.texts(".foot"), [])
        self.assertEqual(self.driver.elements(".pane img"), [])
        self.shot("uninstalling")

        # The data folder is gone from its place at once, moved aside for a process of its own to delete:
        # with that process stopped the uninstall still ends.
        wait_for("the deletion of the folder moved aside", lambda: held, timeout=60)
        self.assertNotEqual(held[0], app.pid(), "the window application deletes the folder itself")
        search = ["xdotool", "search", "--onlyvisible", "--name", "^Tillgrove removed$"]
        wait_for("the removal dialog", lambda: self.session.run(search, check=False).split(), timeout=60)
        self.assertFalse(os.path.exists(self.session.data))
        self.assertEqual(len([folder for folder in self.deletions() if folder != leftover]), 1)
        self.assertEqual(self.driver.texts(".pane .report li"), [
            "Removed the connector", "Removed the helper", "Removed the engine", "Removed the login item",
            "Removed this computer's address", "Signed this computer out",
            "Deleting Tillgrove's folder in the background"])
        self.assertEqual(self.viewing_title(), "Tillgrove removed")
        self.shot("uninstalled")
        self.assertIsNone(app.code(), "the window stays until its dialog is answered")
        self.answer_dialog("Tillgrove removed", "Return")
        self.assertEqual(app.wait(), 0)

        self.assertEqual(self.session.windows(), [])
        self.assertFalse(os.path.exists(self.session.data))
        # The deletion goes on after the window application has ended, and takes the leftover with it.
        release()
        wait_for("the moved folders' deletion", lambda: self.deletions() == [], timeout=240)
        self.assertEqual({name: self.session.secret(name) for name in CREDENTIALS}, dict.fromkeys(CREDENTIALS))
        self.assertFalse(os.path.exists(self.autostart))
        self.assertFalse(any(alive(pid) for pid in services))
        self.assertFalse(listening(self.gate_port))
        self.assertEqual(self.session.supervisor_pids(), [])

    def viewing_title(self):
        return self.driver.texts(".pane h1")[0]


class UninstallRoadDark(UninstallRoad):
    THEME = "Adwaita:dark"


if __name__ == "__main__":
    unittest.main()
