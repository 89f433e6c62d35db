"""A private desktop for one window test: its own X server (Xvfb), window manager (openbox) and
session bus, a throw-away data folder and runtime folder, and helpers that look at the window from
outside (xdotool, xprop, ImageMagick) and at the tray through its menu on the bus (dbusmenu)."""

import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

BINARY = os.environ.get("TG_BINARY", "")
PLATFORM_SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "platform_service.py")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
BUS_NAME = "com.fennawick.tillgrove.desktop"
MENU_PATH = "/org/ayatana/NotificationItem/tillgrove/Menu"
TITLE = "^Tillgrove Setup$"
STATUS_NOTIFIER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "status_notifier.py")
PREFIX = "com.fennawick.tillgrove"
MANIFEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "manifest.json")


def wait_for(what, check, timeout=60.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)



def write_program(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


class ExitRecorder:
    """A program that runs this one with its arguments, noting its process id and, once it has ended, its
    exit code: for a window started by WebKitWebDriver, whose child it is. `kill` ends a window left
    running."""

    def __init__(self, session):
        folder = tempfile.mkdtemp(prefix="recorded.", dir=session.scratch)
        self.program = os.path.join(folder, "tillgrove")
        self._pid = os.path.join(folder, "pid")
        self._code = os.path.join(folder, "code")
        write_program(self.program, f'"{BINARY}" "$@" &\necho $! > "{self._pid}"\nwait $!\n'
                                    f'echo $? > "{self._code}.new"\nmv "{self._code}.new" "{self._code}"')

    def pid(self):
        return int(wait_for("the window's start", lambda: os.path.exists(self._pid) and open(self._pid).read()))

    def code(self):
        """The exit code, or None while the window application runs."""
        if not os.path.exists(self._code):
            return None
        with open(self._code) as f:
            return int(f.read())

    def wait(self, timeout=60):
        wait_for("the window application to end", lambda: self.code() is not None, timeout=timeout)
        return self.code()

    def kill(self):
        if os.path.exists(self._pid) and self.code() is None:
            try:
                os.kill(self.pid(), signal.SIGKILL)
            except ProcessLookupError:
                pass


def parts_versions():
    """The parts' tested versions for this system, from the manifest."""
    with open(MANIFEST) as f:
        return json.load(f)["linux-x64"]


def listening(port):
    """Whether something accepts connections on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False

def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago, for a program that can only be told its port (the
    gate): drawn below the ephemeral range, where no outgoing connection of a parallel test takes it before
    the program binds it (as tests/support/child_process.cc draws them)."""
    draw = random.SystemRandom()
    for _ in range(200):
        port = draw.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below the ephemeral range")


def listening_port(pid):
    """The port on 127.0.0.1 that the process `pid` listens on, or None while it listens on none."""
    try:
        sockets = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return None
    for row in rows:
        local, state, inode = row[1], row[3], row[9]
        if state == "0A" and local.startswith("0100007F:") and f"socket:[{inode}]" in sockets:
            return int(local.split(":")[1], 16)
    return None


class Session:
    def __init__(self, window_manager=True):
        self.scratch = tempfile.mkdtemp(prefix="tg-window.")
        self.data = os.path.join(self.scratch, "data")
        self.runtime = os.path.join(self.scratch, "run")
        self.home = os.path.join(self.scratch, "home")
        for folder in (self.data, self.runtime, self.home):
            os.makedirs(folder, mode=0o700)
        self.children = []
        # The peers the desktop can't do without: (name, process, file of what it said).
        self.desktop = []
        try:
            self._start_desktop(window_manager)
        except BaseException:
            self.close()
            raise

    def _start_desktop(self, window_manager):
        read, write = os.pipe()
        # -noreset: the server stays as it is when its last client leaves, so a client that comes and
        # goes before the window manager connects can't make the manager's connection fail in a reset.
        self.xvfb = self._start_peer("Xvfb", ["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0",
                                              "1280x800x24", "-nolisten", "tcp"], pass_fds=(write,))
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                os.close(read)
                self.check_desktop()
                raise AssertionError("Xvfb did not say its display")
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        bus = self._start_peer("the bus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE)
        self.bus = bus.stdout.readline().decode().strip()
        if not self.bus:
            self.check_desktop()
            raise AssertionError("the bus did not say its address")
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "TILLGROVE_DATA_DIR": self.data,
            "XDG_RUNTIME_DIR": self.runtime,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            # Nothing reaches the real platform service, release endpoint or parts' publishers from a test:
            # a window that finds its parts outdated repairs them at start, and on a machine that can
            # reach them that would replace the parts a test planted while it uses them.
            "TILLGROVE_API": "http://127.0.0.1:9/api",
            "TILLGROVE_UPDATER_ENDPOINT": "http://127.0.0.1:9/api/updates/{{target}}/{{arch}}/{{current_version}}",
            "TILLGROVE_NODE_DIST": "http://127.0.0.1:9/dist/",
            "TILLGROVE_RELEASES": "http://127.0.0.1:9/releases/",
            "TILLGROVE_RELEASES_API": "http://127.0.0.1:9/releases-api/",
            "NO_AT_BRIDGE": "1",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        if window_manager:
            self._start_peer("openbox", ["openbox", "--sm-disable"], env=self.env)
            # xprop names the property also when it is absent ("not found."): only a window id in it
            # says a manager has taken the screen (and run() fails at once should openbox end instead).
            wait_for("the window manager", lambda: re.search(r"window id # 0x[0-9a-f]+", self.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)))

    def _start_peer(self, name, argv, **options):
        log = os.path.join(self.scratch, re.sub(r"\W+", "-", name) + ".log")
        with open(log, "wb") as said:
            options.setdefault("stdout", said)
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=said, **options)
        self.children.append(process)
        self.desktop.append((name, process, log))
        return process

    def check_desktop(self):
        """Fails, naming it, when a peer of the desktop (Xvfb, the bus, openbox) has ended: whatever
        waits on the desktop then would only time out."""
        for name, process, log in self.desktop:
            if process.poll() is not None:
                with open(log, errors="replace") as f:
                    said = f.read().strip()[-2000:]
                raise AssertionError(f"{name} ended with status {process.returncode}: {said or '(it said nothing)'}")

    def close(self):
        self.stop_supervisor()
        for child in reversed(self.children):
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                if stream is not None:
                    stream.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    # The window starts the supervisor detached, so it is no child of the test: a stop request ends it
    # and the services with it; one that does not stop is killed by its process id.
    def stop_supervisor(self):
        folder = os.path.join(self.data, "supervisor")
        if not os.path.isdir(folder):
            return
        try:
            os.makedirs(os.path.join(folder, "requests"), exist_ok=True)
            open(os.path.join(folder, "requests", "stop"), "w").close()
        except OSError:
            pass
        try:
            wait_for("the supervisor to stop", lambda: not self.supervisor_pids(), timeout=15)
        except AssertionError:
            for pid in self.supervisor_pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def role_pids(self, role):
        """The processes running this program's `role` ("supervisor", "gate"...) on this data folder."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv[1:4] == [b"run", role.encode(), self.data.encode()]:
                pids.append(int(entry))
        return pids

    def supervisor_pids(self):
        return self.role_pids("supervisor")

    def write_plan_and_packages(self, parts):
        """The engine's and the viewer's package files at their tested versions, and the supervisor's
        plan of the engine, the connector and the gate, each run by this program."""
        for part in ("engine", "viewer"):
            package = os.path.join(self.data, "engine", "node_modules", parts[part]["name"], "package.json")
            os.makedirs(os.path.dirname(package))
            with open(package, "w") as f:
                json.dump({"name": parts[part]["name"], "version": parts[part]["version"]}, f)
        services = {}
        for service in ("engine", "connector", "gate"):
            label = f"{PREFIX}.{service}"
            services[label] = {"label": label, "service": service, "program": [BINARY],
                               "log": os.path.join(self.data, "logs", service + ".log")}
        os.makedirs(os.path.join(self.data, "supervisor"))
        with open(os.path.join(self.data, "supervisor", "services.json"), "w") as f:
            json.dump({"services": services}, f)

    def secret(self, name):
        """The credential `name` as the keyring holds it, or None."""
        env = dict(self.env)
        env.pop("DISPLAY")
        done = subprocess.run(["secret-tool", "lookup", "service", BUS_NAME, "username", name],
                              env=env, capture_output=True, text=True, timeout=60)
        return done.stdout if done.returncode == 0 else None

    def read_json(self, name):
        with open(os.path.join(self.data, name)) as f:
            return json.load(f)

    def run(self, argv, check=True, timeout=60):
        self.check_desktop()
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"{argv} failed: {done.stderr}")
        return done.stdout

    def start_keyring(self, credentials):
        """An unlocked keyring on this session's bus holding `credentials` (name -> secret)."""
        env = dict(self.env)
        env.pop("DISPLAY")
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.children.append(keyring)
        keyring.stdin.write(b"throwaway-test-password")
        keyring.stdin.close()
        wait_for("the keyring", lambda: "true" in self.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"], check=False))
        for name, secret in credentials.items():
            subprocess.run(["secret-tool", "store", "--label", name + ".com.fennawick.tillgrove.desktop",
                            "service", "com.fennawick.tillgrove.desktop", "username", name],
                           input=secret, text=True, env=env, check=True, timeout=60)

    def start_gate(self, port, program=BINARY):
        """The real gate on `port` over this session's data folder; waits until it listens."""
        env = dict(self.env)
        env.pop("DISPLAY")
        gate = subprocess.Popen([program, "run", "gate", self.data], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.children.append(gate)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return True
            except OSError:
                if gate.poll() is not None:
                    raise AssertionError("the gate ended: " + gate.stderr.read())
                return False
        wait_for("the gate", listening)
        return gate

    def start_panel(self, host=True):
        """A StatusNotifier watcher on this session's bus, as a desktop panel runs it; tray items register
        with it, and with `host` a panel that shows them is there. Run by Debian's python3, which has
        GObject introspection."""
        watcher = subprocess.Popen(["/usr/bin/python3", STATUS_NOTIFIER, "watch"] + ([] if host else ["--no-host"]),
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        self.children.append(watcher)
        if watcher.stdout.readline().strip() != "ready":
            raise AssertionError("the StatusNotifier watcher did not start")
        self.panel = watcher

    def start_file_manager(self):
        """A file manager's D-Bus service on this session's bus; its output says "show URI" for each item
        it was asked to show."""
        manager = subprocess.Popen(["/usr/bin/python3", STATUS_NOTIFIER, "files"], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.children.append(manager)
        if manager.stdout.readline().strip() != "ready":
            raise AssertionError("the file manager did not start")
        return manager

    def panel_line(self, wanted):
        """Reads the panel's output up to the line `wanted`; notes the first item that registered on the way."""
        while True:
            line = self.panel.stdout.readline()
            if not line:
                raise AssertionError("the panel ended before saying " + wanted)
            words = line.split()
            if words[:1] == ["item"] and not hasattr(self, "panel_items"):
                self.panel_items = (words[1], words[2])
            if line.strip() == wanted or (wanted == "item" and words[:1] == ["item"]):
                return

    def panel_item(self):
        """The bus name and object path of the first item that registered with the panel."""
        if not hasattr(self, "panel_items"):
            self.panel_line("item")
        return self.panel_items

    def follow_panel(self):
        """From now on collects what the panel says, as (time.monotonic(), line) pairs in `panel_said`; the
        panel's other readers are not to be used afterwards."""
        self.panel_said = []

        def read():
            for line in self.panel.stdout:
                self.panel_said.append((time.monotonic(), line.strip()))
        threading.Thread(target=read, daemon=True).start()

    def set_tray_host(self, present):
        """Makes a host come to the panel or leave it, and waits until the window application has its
        answer in hand: the watcher has sent it, and a call to the window that comes after it on the bus
        has been served by the window's main loop."""
        self.panel.stdin.write("host\n" if present else "no host\n")
        self.panel.stdin.flush()
        self.panel_line("host on" if present else "host off")
        self.panel_line(f"asked {present}")
        self.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", "/com/fennawick/tillgrove/desktop",
                  "--method", "com.fennawick.tillgrove.Window.Show"])

    def tray_menu(self, ids=False):
        """The tray's menu as the panel reads it, one text per entry: "---" for a separator, "(text)" for
        a disabled item, "[x] text" or "[ ] text" for a check item, "text >" for a submenu followed by
        its entries indented by two blanks. With `ids`, (text, menu item id) pairs."""
        name, path = self.panel_item()
        out = self.run(["/usr/bin/python3", STATUS_NOTIFIER, "layout", name, path], check=False)
        if not out.strip():
            return []

        def lines(entry, indent):
            found = []
            for child in entry["children"]:
                if child["type"] == "separator":
                    text = "---"
                elif child["toggle-type"] == "checkmark":
                    text = ("[x] " if child["toggle-state"] == 1 else "[ ] ") + child["label"]
                else:
                    text = child["label"]
                if not child["enabled"]:
                    text = "(" + text + ")"
                if child["children"]:
                    text += " >"
                found.append((indent + text, child["id"]) if ids else indent + text)
                found += lines(child, indent + "  ")
            return found
        return lines(json.loads(out)["root"], "")

    def panel_click(self, item_id):
        """Clicks the menu entry `item_id` as the panel does, through dbusmenu Event."""
        bus, path = self.panel_item()
        self.run(["gdbus", "call", "--session", "--dest", bus, "--object-path", path + "/Menu", "--method",
                  "com.canonical.dbusmenu.Event", "--", str(item_id), "clicked", '<"">', "0"])

    def menu_rebuilds(self, action, seconds):
        """Runs `action`, then counts the dbusmenu LayoutUpdated signals of the tray's menu for `seconds`."""
        bus, path = self.panel_item()
        monitor = subprocess.Popen(["gdbus", "monitor", "--session", "--dest", bus, "--object-path", path + "/Menu"],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            # The monitor prints one line once it listens.
            monitor.stdout.readline()
            action()
            time.sleep(seconds)
        finally:
            monitor.terminate()
        out = monitor.communicate(timeout=10)[0]
        return out.count("com.canonical.dbusmenu.LayoutUpdated")

    def tray_property(self, name):
        bus, path = self.panel_item()
        out = self.run(["gdbus", "call", "--session", "--dest", bus, "--object-path", path, "--method",
                        "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name], check=False)
        match = re.search(r"<(?:'(.*)'|\"(.*)\")>", out)
        return (match.group(1) or match.group(2)) if match else None

    def tray_title(self):
        out = self.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path",
                        "/org/ayatana/NotificationItem/tillgrove", "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierItem", "Title"], check=False)
        match = re.search(r"<(?:'(.*)'|\"(.*)\")>", out)
        return (match.group(1) or match.group(2)) if match else None

    def web_processes(self, app):
        """WebKit's web processes of the window application `app` (its process id)."""
        found = []
        for child in self.run(["pgrep", "-P", str(app)], check=False).split():
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):
                        found.append(int(child))
            except OSError:
                pass
        return found

    def write_state(self, state):
        with open(os.path.join(self.data, "state.json"), "w") as f:
            json.dump(state, f)

    def start(self, *args, env=None):
        process = subprocess.Popen([BINARY, *args], env=env or self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.children.append(process)
        return process

    # The window "main", by its title.
    def windows(self, visible=False):
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", TITLE]
        out = self.run(argv, check=False)
        return [w for w in out.split() if w]

    def main_window(self, visible=True):
        return wait_for("the window", lambda: (self.windows(visible) or [None])[0])

    def geometry(self, window):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", window])
        return dict(line.split("=", 1) for line in out.split())

    def minimum_size(self, window):
        out = self.run(["xprop", "-id", window, "WM_NORMAL_HINTS"])
        match = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def screenshot(self, window, path):
        self.run(["import", "-window", window, path])

    def close_window(self, window, attempts=6):
        """Closes the window with the window manager's Alt+F4 and waits until it is hidden. On a loaded
        machine the key press can arrive before the focus has moved, so it is pressed again while the
        window still shows."""
        def hidden():
            # A search can miss a window while others come and go, so hidden means missed three times.
            for _ in range(3):
                if window in self.windows(visible=True):
                    return False
                time.sleep(0.2)
            return True

        for _ in range(attempts):
            if hidden():
                return
            try:
                self.run(["xdotool", "windowactivate", "--sync", window, "key", "alt+F4"], check=False, timeout=15)
            except subprocess.TimeoutExpired:
                pass  # it was hidden before the activation: the check above ends the loop
            try:
                wait_for("the window to hide", hidden, timeout=15)
                return
            except AssertionError:
                continue
        raise AssertionError("timed out waiting for the window to hide")

    # The tray's menu as the bus shows it: the items' labels by id.
    def tray_layout(self):
        out = self.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", MENU_PATH,
                        "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"], check=False)
        # gdbus quotes a text that holds an apostrophe with double quotes.
        found = re.findall(r"\((\d+), \{[^}]*?'label': <(?:'([^']*)'|\"([^\"]*)\")>", out)
        return {int(i): single or double for i, single, double in found}

    def tray_click(self, label, before=None):
        """Clicks the tray's item `label`; `before` runs once the item is found, right before the click."""
        items = wait_for("the tray item " + label, lambda: {v: k for k, v in self.tray_layout().items()}.get(label))
        if before:
            before()
        self.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", MENU_PATH, "--method",
                  "com.canonical.dbusmenu.Event", "--", str(items), "clicked", '<"">', "0"])


class PlatformService:
    """The stand-in platform service (tests/fakes/platform_service.py) for one session, answering `rules`
    and recording every request; the session's programs reach it through TILLGROVE_API."""

    def __init__(self, session, rules):
        self.script = os.path.join(session.scratch, "platform-script.json")
        self.record = os.path.join(session.scratch, "platform-record.jsonl")
        self.set_rules(rules)
        self.process = subprocess.Popen(["python3", PLATFORM_SERVICE, "--script", self.script, "--record", self.record],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        session.children.append(self.process)
        port = self.process.stdout.readline().strip()
        if not port:
            raise AssertionError("the stand-in platform service did not start")
        self.origin = "http://127.0.0.1:" + port
        session.env["TILLGROVE_API"] = self.origin + "/api"

    def set_rules(self, rules):
        # Renamed over the old script, so the service never reads half a file.
        with open(self.script + ".new", "w") as f:
            json.dump({"rules": rules}, f)
        os.replace(self.script + ".new", self.script)

    def requests(self, method=None):
        try:
            with open(self.record) as f:
                found = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [r for r in found if method is None or r["method"] == method]

    @staticmethod
    def header(request, name):
        return next((v for n, v in request["headers"] if n.lower() == name), None)


class WebDriver:
    """WebKitWebDriver driving the real window: the program is started by the driver with --automation."""

    def __init__(self, session, args=(), binary=BINARY):
        self.session = session
        # The driver binds a free port itself and does not say which: its socket does.
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=0"], env=session.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.children.append(self.driver)
        self.port = wait_for("the driver's port", lambda: listening_port(self.driver.pid))
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for("the driver", self._up)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", *args]}}}}
        answer = self.request("POST", "/session", caps, timeout=60)
        self.id = answer["sessionId"]
        self.request("POST", f"/session/{self.id}/url", {"url": "tillgrove://localhost/"})
        self.handle = self.request("GET", f"/session/{self.id}/window")
        # As a user, a test acts once the window shows: its page is moved into it once it has painted.
        session.main_window()

    def _up(self):
        try:
            urllib.request.urlopen(self.base + "/status", timeout=1).read()
            return True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read()).get("value")
        except urllib.error.HTTPError as error:
            raise AssertionError(f"{method} {path}: {error.read().decode()}")

    def run_async(self, script, *args, timeout=30):
        return self.request("POST", f"/session/{self.id}/execute/async",
                            {"script": script, "args": list(args)}, timeout=timeout)

    # Calls the page's bridge: [true, answer] or [false, error] as the page saw them.
    def invoke(self, command, args=None, timeout=30):
        script = """
            const done = arguments[arguments.length - 1];
            window.__TILLGROVE__.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1]).then(
                (value) => done([true, value]),
                (error) => done([false, typeof error === 'string' ? error : 'not a string: ' + String(error)]));
        """
        return self.run_async(script, command, args, timeout=timeout)

    def _again_while_stale(self, step):
        # WebKitWebDriver answers "stale element reference" when a found node leaves the page before its handle
        # is made or used, and does nothing else; the page is then still changing, so the step is taken again.
        for attempt in range(20):
            try:
                return step()
            except AssertionError as error:
                if '"stale element reference"' not in str(error) or attempt == 19:
                    raise
                time.sleep(0.05)

    def _find(self, using, value):
        return self._again_while_stale(lambda: [e[ELEMENT] for e in self.request(
            "POST", f"/session/{self.id}/elements", {"using": using, "value": value})])

    # Finds the first element matching `css` and acts on it, finding it again if it was drawn anew meanwhile.
    def _on_element(self, css, method, action, body=None):
        return self._again_while_stale(
            lambda: self.request(method, f"/session/{self.id}/element/{self.element(css)}/{action}", body))

    # The page, by CSS selector.
    def elements(self, css):
        return self._find("css selector", css)

    def element(self, css, timeout=30):
        return wait_for(css, lambda: (self.elements(css) or [None])[0], timeout=timeout)

    # Read in one step, so a screen that draws itself again meanwhile gives no stale element.
    def texts(self, css):
        return self.run_async(
            "arguments[1]([...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim()))", css)

    def classes(self, css):
        return self.run_async(
            "arguments[1]([...document.querySelectorAll(arguments[0])].map((e) => e.className))", css)

    def wait_text(self, css, text, timeout=30):
        """Waits until an element matching `css` reads `text`; gives every text of `css` then."""
        wait_for(f"{text!r} in {css}", lambda: text in self.texts(css), timeout=timeout)
        return self.texts(css)

    def click(self, css):
        self._on_element(css, "POST", "click", {})

    def click_button(self, label):
        """Clicks the button that reads `label`."""
        quote = '"' if "'" in label else "'"
        xpath = f"//button[normalize-space()={quote}{label}{quote}]"

        def press():
            found = wait_for("the button " + label, lambda: self._find("xpath", xpath), timeout=30)
            self.request("POST", f"/session/{self.id}/element/{found[0]}/click", {})
        self._again_while_stale(press)

    def type(self, css, text):
        self._on_element(css, "POST", "value", {"text": text})

    def clear(self, css):
        self._on_element(css, "POST", "clear", {})

    def enabled(self, css):
        return self._on_element(css, "GET", "enabled")

    def press(self, *keys):
        """Presses `keys` together where the focus is (WebDriver key values such as "\ue008" Shift and
        "\ue004" Tab), then releases them."""
        actions = [{"type": "keyDown", "value": key} for key in keys]
        actions += [{"type": "keyUp", "value": key} for key in reversed(keys)]
        self.request("POST", f"/session/{self.id}/actions", {"actions": [
            {"type": "key", "id": "keys", "actions": actions}]})

    def focused(self):
        """The focused element as [tag, text, outline style, on screen]; None when the page has no focus
        in it. On screen: its box lies inside the window and it is not transparent."""
        return self.run_async("""
            const e = document.activeElement;
            if (!e || e === document.body) { arguments[0](null); return; }
            const box = e.getBoundingClientRect();
            const style = getComputedStyle(e);
            arguments[0]([e.tagName, e.textContent.replace(/\\s+/g, ' ').trim(), style.outlineStyle,
                          box.width > 0 && box.height > 0 && box.top >= 0 && box.left >= 0 &&
                          box.bottom <= innerHeight && box.right <= innerWidth && style.visibility !== 'hidden' &&
                          Number(style.opacity) > 0]);""")

    def screenshot(self, path):
        """The page as WebKit paints it, once its fonts are in and two frames have been drawn: a capture
        taken sooner can come before the first paint."""
        try:
            self.run_async("""
                const done = arguments[arguments.length - 1];
                document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
            """)
        except TimeoutError:
            # The page drew no frame: what the X server shows of the window says whether it froze blank.
            shown = os.path.splitext(path)[0] + "-x11.png"
            windows = self.session.windows(visible=True)
            if windows:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                self.session.screenshot(windows[0], shown)
            raise AssertionError(f"the page drew no frame in 30 s; the window as X shows it: "
                                 f"{shown if windows else 'not shown'}") from None
        picture = self.request("GET", f"/session/{self.id}/screenshot")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(picture))
        # A page with text on it has many colours; an unpainted frame has one.
        colours = int(subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True,
                                     check=True).stdout)
        if colours < 16:
            raise AssertionError(f"{path} is an empty frame ({colours} colours)")

    def app_pid(self):
        out = subprocess.run(["pgrep", "-P", str(self.driver.pid)], capture_output=True, text=True).stdout
        return int(out.split()[0])

    def follow_page(self):
        """Drives the window's page anew once it has been built again (the one the driver drove is
        gone with its web process)."""
        handle = wait_for("the new page", lambda: next(
            (h for h in self.request("GET", f"/session/{self.id}/window/handles") if h != self.handle), None))
        self.request("POST", f"/session/{self.id}/window", {"handle": handle})
        self.handle = handle

    def close(self):
        # The window hides instead of closing, so the program is ended by its process id.
        try:
            pid = self.app_pid()
            os.kill(pid, signal.SIGKILL)
        except (IndexError, ValueError, ProcessLookupError):
            pass
