"""The page's bridge in the real window, driven through WebKitWebDriver: commands, permissions, the
opener's scope, events, dialogs, the app origin and the embedded files as the page receives them."""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import Session, WebDriver, wait_for  # noqa: E402

DIST = os.environ.get("TG_WEB_DIST", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session()
        # The desktop's handler for web links is a recorder: it writes the URL it was given.
        cls.opened = os.path.join(cls.session.scratch, "opened.txt")
        apps = os.path.join(cls.session.home, ".local", "share", "applications")
        os.makedirs(apps)
        recorder = os.path.join(cls.session.scratch, "record-url")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s' \"$1\" >> {cls.opened}\n")
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder +
                    " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/file;\n")
        config = os.path.join(cls.session.home, ".config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                    "x-scheme-handler/file=recorder.desktop\n")
        # The platform service stand-in takes its time over a sign-in code: a slow command.
        script = os.path.join(cls.session.scratch, "platform.json")
        with open(script, "w") as f:
            json.dump({"rules": [{"method": "POST", "path": "/api/auth/code", "delay": 3, "status": 204}]}, f)
        cls.platform_record = os.path.join(cls.session.scratch, "platform.jsonl")
        platform = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests", "fakes", "platform_service.py"), "--script", script,
             "--record", cls.platform_record], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.session.children.append(platform)
        cls.session.env["TILLGROVE_API"] = "http://127.0.0.1:%d/api" % int(platform.stdout.readline())
        cls.install_current_parts(cls.session.data)
        cls.driver = WebDriver(cls.session)
        wait_for("the page's bridge", lambda: cls.driver.run_async(
            "arguments[0](!!window.__TILLGROVE__)"))

    @staticmethod
    def install_current_parts(data):
        """Every part at the built-in manifest's version, so that an install has nothing to fetch."""
        with open(os.path.join(SOURCE, "resources", "manifest.json")) as f:
            parts = json.load(f)["linux-x64"]
        programs = {
            os.path.join(data, "runtime", "node", "bin", "node"): parts["node"]["version"],
            os.path.join(data, "connector", "cloudflared"): "cloudflared version " + parts["connector"]["version"],
        }
        for path, answer in programs.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho '{answer}'\n")
            os.chmod(path, 0o755)
        for package in (parts["engine"], parts["viewer"]):
            folder = os.path.join(data, "engine", "node_modules", package["name"])
            os.makedirs(folder)
            with open(os.path.join(folder, "package.json"), "w") as f:
                json.dump({"name": package["name"], "version": package["version"]}, f)

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.session.close()

    def test_commands_and_plugin_calls_answer_as_the_page_expects(self):
        rows = [
            ("the system", "system_os", {}, [True, "linux"]),
            ("no argument object at all", "system_os", None, [True, "linux"]),
            ("an unknown command", "no_such", {}, [False, "Command no_such not found"]),
            ("a changed case is unknown", "System_os", {}, [False, "Command System_os not found"]),
            ("a trailing blank is unknown", "system_os ", {}, [False, "Command system_os  not found"]),
            ("the updater is not granted", "plugin:updater|check", {},
             [False, "Command plugin:updater|check not allowed by ACL"]),
            ("nor is the process plugin", "plugin:process|exit", {"code": 3},
             [False, "Command plugin:process|exit not allowed by ACL"]),
            ("nor closing the window", "plugin:window|close", {},
             [False, "Command plugin:window|close not allowed by ACL"]),
            ("a granted command this shell does not serve", "plugin:path|join", {},
             [False, "Command plugin:path|join not found"]),
            ("a file URL is outside the opener's scope", "plugin:opener|open_url", {"url": "file:///etc/passwd"},
             [False, "Not allowed to open url file:///etc/passwd"]),
            ("a script URL too", "plugin:opener|open_url", {"url": "javascript:alert(1)"},
             [False, "Not allowed to open url javascript:alert(1)"]),
            ("a listener without its handler", "plugin:event|listen", {"event": "x"},
             [False, "command plugin:event|listen missing required key handler"]),
            ("a dialog without its text", "plugin:dialog|message", {"title": "t"},
             [False, "command plugin:dialog|message missing required key message"]),
        ]
        for name, command, args, expected in rows:
            with self.subTest(name):
                self.assertEqual(self.driver.invoke(command, args), expected, name)
        # The refused exit left the program running.
        os.kill(self.driver.app_pid(), 0)
        time.sleep(0.3)
        self.assertFalse(os.path.exists(self.opened), "a refused URL reached the desktop's handler")

    def test_an_allowed_url_reaches_the_desktops_handler(self):
        self.assertEqual(self.driver.invoke("plugin:opener|open_url", {"url": "https://example.invalid/x"}),
                         [True, None])
        wait_for("the handler", lambda: os.path.exists(self.opened) and read(self.opened))
        self.assertEqual(read(self.opened), "https://example.invalid/x")
        os.remove(self.opened)

    def test_events_reach_listeners_until_they_unlisten(self):
        script = """
            const done = arguments[arguments.length - 1];
            const bridge = window.__TILLGROVE__;
            const seen = [];
            const handler = bridge.transformCallback((event) => seen.push(event));
            const listen = (name) => bridge.invoke('plugin:event|listen', {event: name, target: {kind: 'Any'}, handler});
            const emit = (name, payload) => bridge.invoke('plugin:event|emit', {event: name, payload});
            (async () => {
                const id = await listen('install-progress');
                await listen('other');
                await emit('install-progress', {line: 'one \\u2028 <b>two</b>'});
                await emit('unrelated', 1);
                await bridge.invoke('plugin:event|unlisten', {event: 'install-progress', eventId: id});
                bridge.unregisterListener('install-progress', id);
                await emit('install-progress', {line: 'after'});
                await new Promise((r) => setTimeout(r, 200));
                done([id, seen]);
            })().catch((e) => done(['failed', String(e)]));
        """
        event_id, seen = self.driver.run_async(script)
        self.assertIsInstance(event_id, int)
        self.assertEqual(seen, [{"event": "install-progress", "id": event_id,
                                 "payload": {"line": "one \u2028 <b>two</b>"}}])

    def test_a_quick_command_answers_while_a_slow_one_runs(self):
        script = """
            const done = arguments[arguments.length - 1];
            const bridge = window.__TILLGROVE__;
            const order = [];
            const slow = bridge.invoke('sign_in_send_code', {email: 'someone@example.com'}).then(
                () => order.push('sign_in_send_code'), (e) => order.push('sign_in_send_code failed: ' + e));
            (async () => {
                // The slow call is on its way to the platform service by then.
                await new Promise((r) => setTimeout(r, 500));
                order.push('system_os ' + await bridge.invoke('system_os'));
                order.push('state_get ' + typeof await bridge.invoke('state_get'));
                await slow;
                done(order);
            })().catch((e) => done(['failed', String(e)]));
        """
        self.assertEqual(self.driver.run_async(script),
                         ["system_os linux", "state_get object", "sign_in_send_code"])
        with open(self.platform_record) as f:
            requests = [json.loads(line) for line in f]
        self.assertEqual([(r["method"], r["path"], json.loads(r["body"])) for r in requests],
                         [("POST", "/api/auth/code", {"email": "someone@example.com"})])

    def test_an_event_emitted_by_the_back_end_reaches_the_page_with_its_keys_in_order(self):
        # With every part current an install only reports each part ready.
        script = """
            const done = arguments[arguments.length - 1];
            const bridge = window.__TILLGROVE__;
            const seen = [];
            const handler = bridge.transformCallback((event) => seen.push([event.event, Object.keys(event.payload),
                                                                            event.payload]));
            (async () => {
                const id = await bridge.invoke('plugin:event|listen',
                                               {event: 'install-progress', target: {kind: 'Any'}, handler});
                const answer = await bridge.invoke('parts_install');
                await new Promise((r) => setTimeout(r, 300));
                await bridge.invoke('plugin:event|unlisten', {event: 'install-progress', eventId: id});
                bridge.unregisterListener('install-progress', id);
                done([answer, seen]);
            })().catch((e) => done(['failed', String(e)]));
        """
        answer, seen = self.driver.run_async(script)
        self.assertIsNone(answer)
        self.assertEqual(seen, [
            ["install-progress", ["part", "message"], {"part": "node", "message": "Node ready"}],
            ["install-progress", ["part", "message"], {"part": "connector", "message": "Connector ready"}],
            ["install-progress", ["part", "message"], {"part": "engine", "message": "Engine ready"}],
        ])

    def answer_dialog(self, title, keys):
        dialog = wait_for("the dialog", lambda: (self.session.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"], check=False).split() or [None])[0])
        self.session.screenshot(dialog, os.path.join(self.session.scratch, "dialog.png"))
        self.session.run(["xdotool", "windowactivate", "--sync", dialog, "key", *keys.split()])

    def test_a_message_dialog_answers_the_chosen_label(self):
        start_over = {"OkCancelCustom": ["Start over", "No"]}
        rows = [
            ("Return takes an information's first button", "info", start_over, "Return", "Start over"),
            ("Return takes a warning's last button, which changes nothing", "warning", start_over, "Return", "No"),
            ("a warning's first button chosen on purpose", "warning", start_over, "shift+Tab Return", "Start over"),
            ("closed with Escape", "warning", start_over, "Escape", "No"),
            ("yes, no, cancel closed", "warning", {"YesNoCancelCustom": ["Keep", "Drop", "Wait"]}, "Escape", "Wait"),
            ("plain yes", "info", "YesNo", "Return", "Yes"),
        ]
        for index, (name, kind, buttons, keys, label) in enumerate(rows):
            with self.subTest(name):
                title = f"Question {index}"
                # The text holds markup and printf conversions: shown as text, they change nothing.
                script = """
                    const done = arguments[arguments.length - 1];
                    window.__TILLGROVE__.invoke('plugin:dialog|message',
                        {message: '<b>Start over?</b> %s%n%s%n', title: arguments[0], kind: arguments[2],
                         buttons: arguments[1]})
                        .then((v) => done([true, v]), (e) => done([false, e]));
                """
                result = {}
                worker = threading.Thread(target=lambda: result.setdefault("v", self.driver.run_async(
                    script, title, buttons, kind, timeout=60)))
                worker.start()
                self.answer_dialog(title, keys)
                worker.join(60)
                self.assertEqual(result.get("v"), [True, label], name)

    def test_the_folder_picker_answers_the_chosen_folder_or_null(self):
        projects = os.path.join(self.session.scratch, "projects")
        os.makedirs(os.path.join(projects, "mine"), exist_ok=True)
        script = """
            const done = arguments[arguments.length - 1];
            window.__TILLGROVE__.invoke('plugin:dialog|open', {options: {directory: true, defaultPath: arguments[0]}})
                .then((v) => done([true, v]), (e) => done([false, e]));
        """
        rows = [
            ("a folder typed and chosen", ["ctrl+l", os.path.join(projects, "mine") + "/", "Return"],
             [True, os.path.join(projects, "mine")]),
            ("cancelled", ["Escape"], [True, None]),
        ]
        for name, keys, expected in rows:
            with self.subTest(name):
                result = {}
                worker = threading.Thread(target=lambda: result.setdefault("v", self.driver.run_async(
                    script, projects, timeout=60)))
                worker.start()
                dialog = wait_for("the picker", lambda: (self.session.run(
                    ["xdotool", "search", "--onlyvisible", "--name", "^Choose a folder$"], check=False).split()
                    or [None])[0])
                self.session.run(["xdotool", "windowactivate", "--sync", dialog])
                for key in keys:
                    if key.startswith("/"):
                        self.session.run(["xdotool", "type", "--delay", "20", key])
                    else:
                        self.session.run(["xdotool", "key", key])
                worker.join(60)
                self.assertEqual(result.get("v"), expected, name)

    def test_only_the_apps_own_pages_load(self):
        script = """
            const done = arguments[arguments.length - 1];
            location.href = 'https://example.invalid/';
            setTimeout(() => done(location.href), 500);
        """
        self.assertEqual(self.driver.run_async(script), "tillgrove://localhost/")
        url = self.driver.request("GET", f"/session/{self.driver.id}/url")
        self.assertTrue(url.startswith("tillgrove://localhost/"), url)

    def test_the_page_receives_every_embedded_file_unchanged(self):
        script = """
            const done = arguments[arguments.length - 1];
            Promise.all(arguments[0].map(async (path) => {
                const body = await (await fetch(path)).arrayBuffer();
                const digest = await crypto.subtle.digest('SHA-256', body);
                return [path, body.byteLength, [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('')];
            })).then(done, (e) => done(String(e)));
        """
        expected = []
        for folder, _, files in os.walk(DIST):
            for name in files:
                full = os.path.join(folder, name)
                data = read(full, "rb")
                expected.append(["/" + os.path.relpath(full, DIST), len(data), hashlib.sha256(data).hexdigest()])
        self.assertTrue(expected)
        self.assertEqual(self.driver.run_async(script, [e[0] for e in expected]), expected)
        # Any other path answers the page itself.
        index = read(os.path.join(DIST, "index.html"), "rb")
        fallback = self.driver.run_async(script, ["/no/such/screen"])
        self.assertEqual(fallback[0][1:], [len(index), hashlib.sha256(index).hexdigest()])


if __name__ == "__main__":
    unittest.main()
