"""Updates of the real window application under Xvfb, from a loopback update server, with releases
signed by Debian's minisign: the tray's check, the offer, "Later", "Restart" and refused releases."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import BINARY, Session, wait_for  # noqa: E402

MODULE = os.path.join(os.path.dirname(BINARY), "tillgrove-shell.so")
# The built program's version, as the build passes it; the offered release is the next minor version.
VERSION = os.environ["TG_VERSION"]
MAJOR, MINOR = (int(part) for part in VERSION.split(".")[:2])
NEWER = "{}.{}.0".format(MAJOR, MINOR + 1)
# A release before the built one.
OLDER = "{}.{}.0".format(MAJOR, MINOR - 1) if MINOR > 0 else "{}.0.0".format(MAJOR - 1)


class UpdateServer:
    """Answers the check with `offer` (None: 204) and serves `release` at /release; records every path."""

    def __init__(self):
        self.offer = None
        self.release = b""
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                if self.path == "/release":
                    body, status, kind = server.release, 200, "application/gzip"
                elif server.offer is None:
                    self.send_response(204)
                    self.end_headers()
                    return
                else:
                    body, status, kind = json.dumps(server.offer).encode(), 200, "application/json"
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Keys:
    def __init__(self, folder):
        os.makedirs(folder)
        self.public = os.path.join(folder, "key.pub")
        self.secret = os.path.join(folder, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public, "-s", self.secret], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)

    def setting(self):
        with open(self.public, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, path, comment):
        signature = path + ".minisig"
        if os.path.exists(signature):
            os.remove(signature)
        subprocess.run(["minisign", "-S", "-s", self.secret, "-x", signature, "-t", comment, "-m", path],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        with open(signature) as f:
            return f.read()


def processes_running_from(folder):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe").startswith(folder + "/"):
                found.append(int(pid))
        except OSError:
            pass
    return found


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.addCleanup(self.session.close)
        scratch = self.session.scratch
        # The installed program: the build's executable and module, copied to a folder of their own.
        self.install = os.path.join(scratch, "install")
        os.makedirs(self.install)
        self.program = os.path.join(self.install, "tillgrove")
        shutil.copy(BINARY, self.program)
        shutil.copy(MODULE, os.path.join(self.install, "tillgrove-shell.so"))
        self.addCleanup(self.end_installed_processes)

        self.keys = Keys(os.path.join(scratch, "keys"))
        self.other_keys = Keys(os.path.join(scratch, "other-keys"))
        self.server = UpdateServer()
        self.addCleanup(self.server.close)
        self.session.env.update({
            "TILLGROVE_UPDATER_ENDPOINT":
                f"http://127.0.0.1:{self.server.port}/api/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
            "TILLGROVE_UPDATER_PUBKEY": self.keys.setting(),
        })

        # The release: the same build, packed as a release archive.
        self.release = os.path.join(scratch, "release.tar.gz")
        with tarfile.open(self.release, "w:gz") as tar:
            tar.add(BINARY, arcname="tillgrove")
            tar.add(MODULE, arcname="tillgrove-shell.so")
        with open(self.release, "rb") as f:
            self.server.release = f.read()

    def end_installed_processes(self):
        # The updated window is started detached, outside the session's children.
        for pid in processes_running_from(self.install):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def offer(self, version, signature):
        self.server.offer = {"version": version, "url": f"http://127.0.0.1:{self.server.port}/release",
                             "signature": signature}

    def start_app(self):
        app = subprocess.Popen([self.program], env=self.session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        self.session.children.append(app)
        wait_for("the tray", lambda: "Check for updates" in self.session.tray_layout().values())
        return app

    def dialog(self, title):
        return wait_for("the dialog " + title, lambda: (self.session.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"], check=False).split() or [None])[0])

    def answer(self, title, key):
        dialog = self.dialog(title)

        def closed():
            return dialog not in self.session.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"], check=False).split()

        # On a busy machine a key sent as the dialog maps can reach it before its button has the
        # focus, and is lost: the same dialog gets it again while it stays open.
        for _ in range(4):
            try:
                self.session.run(["xdotool", "windowactivate", "--sync", dialog, "key", key], check=False,
                                 timeout=15)
            except subprocess.TimeoutExpired:
                pass  # it closed before the activation: the wait below sees it
            try:
                wait_for("the dialog to close", closed, timeout=15)
                return
            except AssertionError:
                continue
        raise AssertionError("timed out waiting for the dialog " + title + " to close")

    def test_a_check_from_the_tray_says_up_to_date_or_why_it_failed(self):
        app = self.start_app()
        self.session.tray_click("Check for updates")
        self.answer("Check for updates", "Return")
        self.assertEqual(self.server.requests, ["/api/updates/linux/" + os.uname().machine + "/" + VERSION])
        self.server.offer = {"version": NEWER}
        self.session.tray_click("Check for updates")
        self.answer("Check for updates", "Return")
        self.assertIsNone(app.poll())

    def test_later_downloads_nothing_and_restart_installs_and_starts_the_new_version(self):
        # A supervisor of the installed program keeps a stand-in service running.
        supervisor_folder = os.path.join(self.session.data, "supervisor")
        os.makedirs(supervisor_folder)
        with open(os.path.join(supervisor_folder, "services.json"), "w") as f:
            json.dump({"services": {"t.gate": {"label": "t.gate", "service": "gate", "program": ["sleep", "600"],
                                               "log": os.path.join(self.session.data, "gate.log")}}}, f)
        env = dict(self.session.env)
        env.pop("DISPLAY")
        supervisor = subprocess.Popen([self.program, "run", "supervisor", self.session.data], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session.children.append(supervisor)

        self.offer(NEWER, self.keys.sign(self.release, "timestamp:1\tfile:release.tar.gz\tversion:" + NEWER))
        app = self.start_app()
        self.session.tray_click("Check for updates")
        self.answer("Update Tillgrove", "Escape")
        time.sleep(1)
        self.assertNotIn("/release", self.server.requests)
        self.assertIsNone(app.poll())

        self.session.tray_click("Check for updates")
        self.answer("Update Tillgrove", "Return")
        self.assertEqual(app.wait(timeout=120), 0, app.stderr.read())
        self.assertEqual(self.server.requests.count("/release"), 1)

        # The stable path now leads into the new version, which is the release's program.
        self.assertTrue(os.path.islink(self.program))
        target = os.readlink(self.program)
        self.assertTrue(target.startswith("tillgrove-versions/" + NEWER + "-"), target)
        self.assertEqual(sha256(self.program), sha256(BINARY))
        version_folder = os.path.join(self.install, os.path.dirname(target))
        new = wait_for("the new version's window", lambda: processes_running_from(version_folder), timeout=60)
        self.assertEqual(len(new), 1)
        wait_for("the new version's tray", lambda: "Check for updates" in self.session.tray_layout().values())
        # The supervisor was left running the old program.
        self.assertIsNone(supervisor.poll())

    def test_refused_releases_keep_the_old_version_running(self):
        rows = [
            ("signed with another key", self.other_keys.sign(self.release, "version:" + NEWER), self.server.release),
            ("a truncated download", self.keys.sign(self.release, "version:" + NEWER),
             self.server.release[: len(self.server.release) // 2]),
            ("an older release under a newer version", self.keys.sign(self.release, "version:" + OLDER),
             self.server.release),
        ]
        app = self.start_app()
        for name, signature, served in rows:
            with self.subTest(name):
                self.offer(NEWER, signature)
                self.server.release = served
                self.session.tray_click("Check for updates")
                self.answer("Update Tillgrove", "Return")
                self.answer("Update failed", "Return")
                self.assertIsNone(app.poll(), name)
                self.assertFalse(os.path.islink(self.program), name)
                self.assertEqual(sha256(self.program), sha256(BINARY), name)


if __name__ == "__main__":
    unittest.main()
