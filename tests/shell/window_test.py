"""The real window application under Xvfb: its window, start-up, tray, single instance and start-up
failures, and that the background roles load none of the window libraries."""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import (BINARY, ExitRecorder, Session, WebDriver, free_port, parts_versions,  # noqa: E402
                            wait_for, write_program)

# Screenshots go beside the binary, in the build folder.
SCREENSHOTS = os.environ.get("TG_WINDOW_ARTEFACTS") or os.path.join(os.path.dirname(BINARY or "."),
                                                                    "window-screenshots")
WINDOW_LIBRARIES = ("libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator", "libgdk-3")


def read(path):
    with open(path) as f:
        return f.read()


def alive(process):
    return process.poll() is None


def running(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def programs_on(data):
    """The processes of this program that run with `data` as their data folder: the window application and
    whatever of this program it started (a supervisor, a deletion)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe").removesuffix(" (deleted)") == BINARY:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if ("TILLGROVE_DATA_DIR=" + data).encode() in f.read().split(b"\0") and running(entry):
                        found.append(int(entry))
        except OSError:
            continue
    return found


SET_UP = {"email": "ann@example.org", "handle": "ann", "device_id": "d-1",
          "steps_done": ["sign-in", "check", "install", "agent", "projects", "address", "awake", "phone"],
          "computer_id": "c-1", "hostname": "desk-1.example.net"}


def webkit_parts(pid):
    """What of WebKit runs for the process: its memory monitor's thread, and its web and network
    processes among the children."""
    parts = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            if read(f"/proc/{pid}/task/{task}/comm").strip() == "PressureMonitor":
                parts.add("memory monitor")
            children = read(f"/proc/{pid}/task/{task}/children").split()
        except OSError:
            continue
        for child in children:
            try:
                name = read(f"/proc/{child}/comm").strip()
            except OSError:
                continue
            if name.startswith("WebKit"):
                parts.add(name)
    return parts


class WindowTest(unittest.TestCase):
    window_manager = True

    def setUp(self):
        self.session = Session(window_manager=self.window_manager)
        self.addCleanup(self.session.close)

    def plan_supervisor_stand_in(self, body):
        """Plans a service run by a stand-in program, which the heartbeat then starts as the supervisor:
        a shell script of `body`, where {started} names the file it writes to. Gives that file."""
        started = os.path.join(self.session.scratch, "started")
        program = os.path.join(self.session.scratch, "stand-in")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n" + body.format(started=started) + "\n")
        os.chmod(program, 0o755)
        os.makedirs(os.path.join(self.session.data, "supervisor"))
        plan = {"services": {"t.gate": {"label": "t.gate", "service": "gate", "program": [program, "run", "gate"],
                                        "log": os.path.join(self.session.data, "gate.log")}}}
        with open(os.path.join(self.session.data, "supervisor", "services.json"), "w") as f:
            json.dump(plan, f)
        return started

    def test_close_hides_the_window_and_the_tray_brings_it_back_and_quits(self):
        self.session.start_panel()
        app = self.session.start()
        window = self.session.main_window()
        self.session.close_window(window)
        wait_for("the window to hide", lambda: not self.session.windows(visible=True))
        time.sleep(0.5)
        self.assertTrue(alive(app), app.stderr.read() if not alive(app) else "")

        self.session.tray_click("Open setup")
        self.assertEqual(self.session.main_window(), window)

        self.session.tray_click("Quit Tillgrove")
        self.assertEqual(app.wait(timeout=60), 0)

    def quit_offered(self, driver):
        """Whether the page offers its own "Quit Tillgrove"."""
        return "Quit Tillgrove" in driver.texts(".foot button")

    def test_without_a_tray_host_closing_hides_the_window_and_its_quit_ends_only_the_window_application(self):
        # The planned program stands in for the supervisor: it notes its process and stays up.
        started = self.plan_supervisor_stand_in("echo $$ >> {started}\nexec sleep 300")
        self.addCleanup(lambda: subprocess.run(["kill", "-KILL", *read(started).split()], capture_output=True)
                        if os.path.exists(started) else None)
        rows = [("no panel at all", None, None), ("a panel that shows no tray, dark", False, "Adwaita:dark")]
        for name, host, theme in rows:
            with self.subTest(name):
                if host is not None:
                    self.session.start_panel(host=host)
                self.session.env.pop("GTK_THEME", None)
                if theme:
                    self.session.env["GTK_THEME"] = theme
                app = ExitRecorder(self.session)
                self.addCleanup(app.kill)
                driver = WebDriver(self.session, binary=app.program)
                self.addCleanup(driver.close)
                wait_for("the page's own quit", lambda: self.quit_offered(driver))
                driver.screenshot(os.path.join(SCREENSHOTS, f"no-tray-quit-{'dark' if theme else 'light'}.png"))
                supervisor = int(wait_for("the supervisor's start", lambda: os.path.exists(started) and read(started))
                                 .split()[0])

                # Closed, the window hides; the window application goes on, its page released meanwhile.
                window = self.session.main_window()
                self.session.close_window(window)
                wait_for("the page released", lambda: not self.session.web_processes(app.pid()))
                self.assertIsNone(app.code(), name)

                # Started again from the launcher, it shows the same window, which still offers its quit.
                self.assertEqual(self.session.start().wait(timeout=60), 0, name)
                self.assertEqual(self.session.main_window(), window, name)
                driver.follow_page()
                wait_for("the page's own quit", lambda: self.quit_offered(driver))
                # Pressed from the page a moment after the call: the window application ends on it, and a
                # click of the driver's own would lose its answer with it. On a loaded machine the answer may
                # still be on its way when the program ends; the program's own exit is what is checked.
                try:
                    driver.run_async("""
                        const quit = [...document.querySelectorAll('.foot button')]
                            .find((b) => b.textContent.trim() === 'Quit Tillgrove');
                        setTimeout(() => quit.click(), 500);
                        arguments[0](true);
                    """)
                except AssertionError:
                    pass
                self.assertEqual(app.wait(), 0, name)
                self.assertEqual(self.session.windows(), [], name)
                os.kill(supervisor, 0)

    def test_the_pages_quit_follows_the_tray_host_as_it_comes_and_goes(self):
        driver = WebDriver(self.session)
        self.addCleanup(driver.close)
        wait_for("the page's own quit", lambda: self.quit_offered(driver))
        roads = [
            ("a panel that shows the tray starts", lambda: self.session.start_panel(host=True), False),
            ("its host leaves", lambda: self.session.set_tray_host(False), True),
            ("its host comes back", lambda: self.session.set_tray_host(True), False),
            ("the panel ends", lambda: (self.session.panel.kill(), self.session.panel.wait()), True),
        ]
        for name, road, offered in roads:
            with self.subTest(name):
                road()
                wait_for(name, lambda: self.quit_offered(driver) == offered, timeout=30)

    def test_background_start_hides_the_window_only_once_the_address_is_done(self):
        rows = [
            ("background with the address done", ["--background"], ["sign-in", "address"], False),
            ("background before the address", ["--background"], ["sign-in"], True),
            ("no flag with the address done", [], ["address"], True),
            ("a flag that only looks alike", ["--background=1"], ["address"], True),
        ]
        for name, args, steps, visible in rows:
            with self.subTest(name):
                self.session.write_state({"steps_done": steps})
                app = self.session.start(*args)
                # The tray is made in the same start-up step that decides the window's visibility; a
                # window to be seen shows once its page has painted.
                wait_for("the tray", lambda: "Quit Tillgrove" in self.session.tray_layout().values())
                if visible:
                    wait_for("the window", lambda: self.session.windows(visible=True), timeout=60)
                    self.assertIn("memory monitor", webkit_parts(app.pid), name)
                else:
                    time.sleep(0.5)
                    self.assertEqual(self.session.windows(visible=True), [], name)
                    # Hidden, it builds no page: none of WebKit's processes, nor its memory monitor
                    # polling all day, run before the window first shows.
                    self.assertEqual(webkit_parts(app.pid), set(), name)
                self.assertTrue(alive(app), name)
                self.session.tray_click("Quit Tillgrove")
                self.assertEqual(app.wait(timeout=60), 0, name)

    def test_the_tray_starts_with_the_not_set_up_menu(self):
        self.session.write_state({"steps_done": ["sign-in"]})
        self.session.start()
        layout = wait_for("the tray", self.session.tray_layout)
        self.assertEqual(list(layout.values()), ["Not set up yet", "No address yet", "Open setup",
                                                 "Send diagnostics\u2026", "Check for updates", "Quit Tillgrove"])

    def test_tray_images_are_four_dots_on_a_transparent_ground(self):
        self.session.start()
        wait_for("the tray", self.session.tray_layout)
        colours = {0: (61, 192, 181), 1: (245, 165, 36), 2: (229, 72, 77), 3: (138, 150, 147)}
        for level, rgb in colours.items():
            path = os.path.join(self.session.runtime, "tillgrove", f"tray-{level}.png")
            size = self.session.run(["identify", "-format", "%w %h %[channels]", path])
            self.assertEqual(size.split()[:2], ["44", "44"], path)
            self.assertIn("a", size.split()[2], path)
            pixel = lambda x, y: self.session.run(
                ["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)] %[fx:int(255*p{{{x},{y}}}.g)] "
                 f"%[fx:int(255*p{{{x},{y}}}.b)] %[fx:int(255*p{{{x},{y}}}.a)]", "info:"]).split()
            # Beside the letter in the middle: the level's colour, opaque.
            r, g, b, a = (int(v) for v in pixel(10, 22))
            self.assertLessEqual(max(abs(r - rgb[0]), abs(g - rgb[1]), abs(b - rgb[2])), 2, (level, r, g, b))
            self.assertEqual(a, 255)
            self.assertEqual(pixel(0, 0)[3], "0", path)

    def test_a_second_start_shows_the_running_window_and_ends(self):
        self.session.start_panel()
        first = self.session.start()
        window = self.session.main_window()
        self.session.close_window(window)
        wait_for("the window to hide", lambda: not self.session.windows(visible=True))

        second = self.session.start()
        self.assertEqual(second.wait(timeout=60), 0)
        self.assertEqual(self.session.main_window(), window)
        self.assertTrue(alive(first))

    def follow_quit(self, quit, ended, pids):
        """Quits with `quit` and follows what the user sees and what runs: the seconds from the quit until
        the window has left the screen, until the panel heard the tray's icon go (its item gone passive),
        and until the process has ended (`ended`). The programs `pids` names must have ended with it.
        `quit` is given a function to call right before its click; the time counts from there."""
        clicked = []
        quit(lambda: clicked.append(time.monotonic()))
        start = clicked[0]
        off_screen = None
        while time.monotonic() - start < 30 and not ended():
            # Counted to the end of the look that no longer sees it: the window left before then.
            if off_screen is None and not self.session.windows(visible=True):
                off_screen = time.monotonic() - start
            time.sleep(0.02)
        gone = time.monotonic() - start
        if off_screen is None and not self.session.windows(visible=True):
            off_screen = gone
        passive = next((at - start for at, line in self.session.panel_said if line == "status Passive"), None)
        self.assertIsNotNone(off_screen, "the window stays on screen")
        self.assertIsNotNone(passive, "the panel still shows the tray's icon")
        self.assertLessEqual(off_screen, 1.0, "the window left the screen")
        self.assertLessEqual(passive, 1.0, "the tray's icon went")
        # The version probes' limit.
        self.assertLessEqual(gone, 5.0, "the process ended")
        for pid in read(pids).split():
            self.assertFalse(running(int(pid)), f"the stand-in {pid} still runs")

    def test_the_trays_quit_takes_the_window_and_icon_away_at_once_while_version_probes_hang(self):
        # Every program whose version the window probes hangs past the probes' limit of 5 s: three one after
        # the other held the process 15 s.
        probes = os.path.join(self.session.scratch, "probes")
        for program in ("runtime/node/bin/node", "connector/cloudflared", "git/cmd/git.exe"):
            write_program(os.path.join(self.session.data, program), f"echo $$ >> {probes}\nexec sleep 60")
        self.session.start_panel()
        app = self.session.start()
        self.session.main_window()
        self.session.panel_item()
        self.session.follow_panel()
        wait_for("a hanging probe", lambda: os.path.exists(probes) and read(probes).strip())
        self.follow_quit(lambda before: self.session.tray_click("Quit Tillgrove", before), lambda: app.poll() is not None,
                         probes)
        self.assertEqual(app.wait(), 0)

    def test_the_pages_quit_takes_the_window_and_icon_away_at_once_while_npm_installs_the_engine(self):
        # The parts installed but the engine: the install step's npm hangs as long as it is let run.
        parts = parts_versions()
        npm = os.path.join(self.session.scratch, "npm")
        write_program(os.path.join(self.session.data, "runtime/node/bin/node"),
                      f'[ "$1" = --version ] && {{ echo "{parts["node"]["version"]}"; exit 0; }}\n'
                      f"echo $$ >> {npm}\nexec sleep 600")
        write_program(os.path.join(self.session.data, "connector/cloudflared"),
                      f'echo "cloudflared version {parts["connector"]["version"]}"')
        self.session.write_state({"steps_done": ["sign-in", "check"]})
        # A panel that shows no tray: the page offers its own quit.
        self.session.start_panel(host=False)
        app = ExitRecorder(self.session)
        self.addCleanup(app.kill)
        driver = WebDriver(self.session, binary=app.program)
        self.addCleanup(driver.close)
        self.session.panel_item()
        self.session.follow_panel()
        wait_for("the page's own quit", lambda: self.quit_offered(driver))
        driver.click(".pane .actions .primary")
        wait_for("npm's run", lambda: os.path.exists(npm) and read(npm).strip(), timeout=60)
        # Pressed from the page a moment after the call: the window application ends on it, and a click
        # of the driver's own would lose its answer with it.
        press = """
            const quit = [...document.querySelectorAll('.foot button')]
                .find((b) => b.textContent.trim() === 'Quit Tillgrove');
            setTimeout(() => quit.click(), 50);
            arguments[0](true);
        """
        self.follow_quit(lambda before: (before(), driver.run_async(press)), lambda: app.code() is not None, npm)
        self.assertEqual(app.code(), 0)

    def test_a_window_destroyed_from_outside_ends_the_application_and_a_start_shows_a_new_one(self):
        # As another client destroying the window does: the application is asked to end, and ends as at a Quit.
        rows = [("light, destroyed while it shows", None, False),
                ("dark, destroyed while closed, its page gone", "Adwaita:dark", True)]
        for name, theme, closed in rows:
            with self.subTest(name):
                session = Session()
                self.addCleanup(session.close)
                session.start_panel()
                if theme:
                    session.env["GTK_THEME"] = theme
                app = session.start()
                window = session.main_window()
                wait_for("the tray", lambda: "Quit Tillgrove" in session.tray_layout().values())
                if closed:
                    session.close_window(window)
                    wait_for("the page's release", lambda: not session.web_processes(app.pid))
                # What it printed before (a library's complaint at a loaded start) is not the destruction's.
                os.set_blocking(app.stderr.fileno(), False)
                try:
                    while os.read(app.stderr.fileno(), 1 << 16):
                        pass
                except BlockingIOError:
                    pass
                os.set_blocking(app.stderr.fileno(), True)
                session.run(["xdotool", "windowclose", window])
                self.assertEqual(app.wait(timeout=30), 0, name)
                self.assertEqual(session.windows(), [], name)
                self.assertEqual(session.tray_layout(), {}, name)
                said = app.stderr.read()
                # GTK itself warns as it reads that the window's X window has gone; no fault may follow.
                self.assertIn("unexpectedly destroyed", said, name)
                for fault in ("CRITICAL", "invalid unclassed pointer", "invalid (NULL) pointer", "X Window System error",
                              "Gdk-Message"):
                    self.assertNotIn(fault, said, name)

                # The next start shows a new window with its page painted, and goes on as any other.
                app = session.start()
                again = session.main_window()
                shot = os.path.join(SCREENSHOTS, f"window-destroyed-next-start-{'dark' if theme else 'light'}.png")
                os.makedirs(SCREENSHOTS, exist_ok=True)

                def painted():
                    session.screenshot(again, shot)
                    return int(session.run(["identify", "-format", "%k", shot])) >= 16
                wait_for("the page in the new window", painted, timeout=30)
                session.tray_click("Quit Tillgrove")
                self.assertEqual(app.wait(timeout=60), 0, name)

    def test_an_uninstall_from_a_terminal_ends_the_running_window_application(self):
        # A set-up computer as the window shows it: every step ticked, signed in, its address known.
        self.session.write_state(dict(SET_UP, gate_port=free_port()))
        self.session.start_keyring({"platform-token": "ptok-1"})
        self.session.start_panel()
        app = self.session.start()
        self.session.main_window()
        wait_for("the tray", lambda: "Quit Tillgrove" in self.session.tray_layout().values())
        # A terminal of the same user: its session bus, no display.
        terminal = dict(self.session.env)
        terminal.pop("DISPLAY")
        start = time.monotonic()
        done = subprocess.run([BINARY, "uninstall"], env=terminal, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Deleted Tillgrove's folder", done.stdout.splitlines())
        self.assertEqual(app.wait(timeout=max(0.0, 20 - (time.monotonic() - start))), 0)
        self.assertEqual(self.session.windows(), [])
        self.assertFalse(os.path.exists(self.session.data))
        # Nothing of the window application is left to write to the folder again.
        wait_for("every process of this program on the folder to end", lambda: not programs_on(self.session.data))
        self.assertFalse(os.path.exists(self.session.data))

    def uninstall_beside_a_window_application_on_a_bus_of_its_own(self, on_its_bus, within):
        """Starts the window application from a terminal without a session bus, as `dbus-run-session --
        tillgrove`, runs `tillgrove uninstall` on that bus or on the desktop's (where no window application
        answers), and checks that the application ended with 0 within `within` seconds of the uninstall's end."""
        address = os.path.join(self.session.scratch, "bus-address")
        own_bus = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", f'echo "$DBUS_SESSION_BUS_ADDRESS" > {address}; exec "$0"', BINARY],
            env=self.session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session.children.append(own_bus)
        wait_for("the bus's address", lambda: os.path.exists(address) and read(address).strip())
        self.session.main_window()
        terminal = dict(self.session.env, **({"DBUS_SESSION_BUS_ADDRESS": read(address).strip()} if on_its_bus else {}))
        terminal.pop("DISPLAY")
        done = subprocess.run([BINARY, "uninstall"], env=terminal, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Deleted Tillgrove's folder", done.stdout.splitlines())
        self.assertEqual(own_bus.wait(timeout=within), 0)
        self.assertEqual(self.session.windows(), [])
        self.assertFalse(os.path.exists(self.session.data))

    def test_an_uninstall_goes_on_when_the_window_applications_bus_ends_with_it(self):
        # The bus the uninstall reaches the window application on ends with the application.
        self.uninstall_beside_a_window_application_on_a_bus_of_its_own(on_its_bus=True, within=20)

    def test_an_uninstall_that_cant_reach_the_window_application_still_ends_it(self):
        # A set-up computer: the window application finds its folder gone and ends as at a Quit.
        self.session.write_state(dict(SET_UP, gate_port=free_port()))
        self.uninstall_beside_a_window_application_on_a_bus_of_its_own(on_its_bus=False, within=30)

    def test_a_data_folder_taken_from_under_a_hidden_window_application_ends_it(self):
        rows = [("deleted", shutil.rmtree),
                ("moved aside", lambda data: os.rename(data, data + ".aside")),
                ("deleted and made again", lambda data: (shutil.rmtree(data), os.makedirs(data)))]
        for name, take in rows:
            with self.subTest(name):
                os.makedirs(self.session.data, exist_ok=True)
                self.session.write_state(SET_UP)
                app = self.session.start("--background")
                wait_for("the tray", lambda: "Quit Tillgrove" in self.session.tray_layout().values())
                self.assertEqual(self.session.windows(visible=True), [], name)
                take(self.session.data)
                self.assertEqual(app.wait(timeout=30), 0, name)
                self.assertEqual(self.session.tray_layout(), {}, name)
                shutil.rmtree(self.session.data + ".aside", ignore_errors=True)

    def test_a_start_over_from_the_window_leaves_it_running(self):
        self.session.write_state(SET_UP)
        self.session.start_keyring({"platform-token": "ptok-1"})
        app = ExitRecorder(self.session)
        self.addCleanup(app.kill)
        driver = WebDriver(self.session, binary=app.program)
        self.addCleanup(driver.close)
        # As the page calls it once the user has confirmed.
        self.assertEqual(driver.invoke("start_over", timeout=60), [True, None])
        self.assertEqual(self.session.read_json("state.json")["steps_done"], [])
        # The folder watch looks every 2 s: several looks go by and the window application stays.
        time.sleep(6)
        self.assertIsNone(app.code())
        self.assertEqual(len(self.session.windows(visible=True)), 1)

    def test_the_heartbeat_starts_a_supervisor_while_services_are_planned(self):
        # The planned program stands in for the supervisor: it records how it was started.
        started = self.plan_supervisor_stand_in('echo "$@" >> {started}')
        self.session.start()
        first = wait_for("the supervisor's start", lambda: os.path.exists(started) and read(started))
        self.assertEqual(first, f"run supervisor {self.session.data}\n")
        # No status file appears, so every cycle tries again.
        wait_for("a second start", lambda: read(started).count("\n") >= 2, timeout=30)

    def test_a_start_deletes_the_folder_an_uninstall_cut_short_left(self):
        # An uninstall moves the data folder aside before deleting it; a power-off left this one.
        leftover = self.session.data + ".deleting-00112233445566ff"
        os.makedirs(os.path.join(leftover, "engine", "node_modules", "a"))
        with open(os.path.join(leftover, "engine", "node_modules", "a", "index.js"), "w") as f:
            f.write("x")
        # Named near it, or a link: someone else's.
        others = [self.session.data + ".deleting-0011", self.session.data + ".deleting-aaaaaaaaaaaaaaaa"]
        os.makedirs(others[0])
        outside = os.path.join(self.session.scratch, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("mine")
        os.symlink(outside, others[1])

        self.session.start()
        self.session.main_window()
        wait_for("the leftover's deletion", lambda: not os.path.exists(leftover), timeout=30)
        self.assertTrue(all(os.path.lexists(other) for other in others))
        self.assertEqual(read(os.path.join(outside, "keep.txt")), "mine")

    def test_a_test_build_reports_its_start_once_the_page_has_painted(self):
        # The window-start benchmark reads this line: every step once, each at its time after exec.
        app = self.session.start("--report-start")
        line = app.stdout.readline()
        self.assertTrue(line.startswith("start-up ms after exec: "), line)
        steps = {}
        for part in line.split(": ", 1)[1].split(","):
            name, ms = part.strip().rsplit(" ", 1)
            self.assertNotIn(name, steps, line)
            steps[name] = int(ms)
        # The main thread's own steps come in its order, then the page's from the main loop. The window
        # is shown only once its page has painted, so its first frame is never empty; a page that takes
        # longer than 15 s after the set-up (a machine at a load of 50) has its window shown without it.
        main_thread = ["module", "own set-up", "display", "bus", "page requested", "set up"]
        page = ["page committed", "page loaded", "first paint"]
        shown = ["window shown", "window mapped"]
        if steps["window shown"] - steps["set up"] < 15000:
            in_order = main_thread + page + shown
            self.assertEqual(list(steps), in_order, line)
        else:
            # Shown without its page: the page's steps may come anywhere after the set-up.
            self.assertEqual(sorted(steps), sorted(main_thread + page + shown), line)
            in_order = main_thread + shown
        times = [steps[name] for name in in_order]
        self.assertEqual(times, sorted(times), line)
        self.assertGreater(steps["module"], 0, line)
        self.assertEqual(self.session.windows(visible=True), [self.session.main_window()])
        # The page moved into the window keeps what it painted off screen: the mapped window shows it
        # at its first draw, which a loaded machine may make a moment after the map.
        shot = os.path.join(self.session.scratch, "mapped.png")

        def colours():
            self.session.screenshot(self.session.main_window(), shot)
            return int(self.session.run(["identify", "-format", "%k", shot]))
        try:
            wait_for("the page in the mapped window", lambda: colours() >= 16, timeout=5)
        except AssertionError:
            self.assertGreaterEqual(colours(), 16, line)

    def test_start_up_failures_end_with_101_and_say_why(self):
        moved = os.path.join(self.session.scratch, "alone")
        os.makedirs(moved)
        lone = os.path.join(moved, "tillgrove")
        shutil.copy(BINARY, lone)
        no_display = dict(self.session.env)
        no_display.pop("DISPLAY")
        absent = next(f":{n}" for n in range(900, 1000) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        gone_display = dict(self.session.env, DISPLAY=absent)
        services = (". The background services run without one: " + BINARY + " run supervisor " +
                    self.session.data + "\n")
        rows = [
            ("module missing beside the program", [lone], self.session.env,
             "error while running Tillgrove: the window module " + os.path.join(moved, "tillgrove-shell.so") +
             " could not be loaded ("),
            ("no display", [BINARY], no_display, "error while running Tillgrove: the setup window needs a graphical "
             "session, and there is none here (DISPLAY is not set)" + services),
            ("a display that is not there", [BINARY], gone_display, "error while running Tillgrove: the setup window "
             f"needs a graphical session, and the display \"{absent}\" could not be opened" + services),
        ]
        for name, argv, env, text in rows:
            with self.subTest(name):
                done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 101, name)
                self.assertTrue(done.stderr.startswith(text), (name, done.stderr))


class BareDisplayTest(unittest.TestCase):
    """Without a window manager the window's own placement shows: centred, at its size."""

    def setUp(self):
        self.session = Session(window_manager=False)
        self.addCleanup(self.session.close)

    def test_window_opens_centred_at_its_size_with_its_minimum(self):
        self.session.start()
        window = self.session.main_window()
        geometry = self.session.geometry(window)
        self.assertEqual((int(geometry["WIDTH"]), int(geometry["HEIGHT"])), (920, 620))
        self.assertEqual((int(geometry["X"]), int(geometry["Y"])), ((1280 - 920) // 2, (800 - 620) // 2))
        self.assertEqual(self.session.minimum_size(window), (820, 560))


    def test_the_window_carries_the_programs_icon_at_every_size(self):
        self.session.start()
        window = self.session.main_window()
        out = self.session.run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"])
        values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
        icons = {}
        while values:
            width, height = values[0], values[1]
            icons[(width, height)] = values[2:2 + width * height]
            values = values[2 + width * height:]
        self.assertEqual(sorted(icons), [(n, n) for n in (16, 32, 48, 64, 128, 256)])
        for (size, _), pixels in icons.items():
            with self.subTest(size=size):
                corner, centre = pixels[0], pixels[(size // 2) * size + size // 2]
                self.assertEqual(corner >> 24, 0, "the corner is transparent")
                self.assertEqual(centre >> 24, 255, "the centre is opaque")
                self.assertGreater(min((centre >> 16) & 255, (centre >> 8) & 255, centre & 255), 200,
                                   "the centre is the white tree")


class BackgroundRolesTest(unittest.TestCase):
    """The gate and the program itself never load the window libraries: only the window role's module does."""

    def test_the_program_links_no_window_library(self):
        out = subprocess.run(["ldd", BINARY], capture_output=True, text=True, check=True).stdout
        for library in WINDOW_LIBRARIES:
            self.assertNotIn(library, out)
        module = os.path.join(os.path.dirname(BINARY), "tillgrove-shell.so")
        out = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
        self.assertIn("libwebkit2gtk-4.1", out)

    def test_a_running_gate_maps_no_window_library(self):
        session = Session(window_manager=False)
        self.addCleanup(session.close)
        session.start_keyring({"control-key": "a" * 64, "engine-password": "pw"})
        port = free_port()
        session.write_state({"gate_port": port})
        gate = session.start_gate(port)
        with open(f"/proc/{gate.pid}/maps") as maps:
            text = maps.read()
        self.assertIn("tillgrove", text)
        for library in WINDOW_LIBRARIES + ("tillgrove-shell",):
            self.assertNotIn(library, text)

if __name__ == "__main__":
    unittest.main()
