"""The per-user install made by `cmake --install` from this build into a throw-away home: the installed
tree, the application launcher as desktops read it, the installed program in its roles (the window
started from the launcher, a second start, the gate, the command line) and the uninstall that takes the
installation away again."""

import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_session import BINARY, Session, free_port, wait_for  # noqa: E402

LAUNCHER = "share/applications/com.fennawick.tillgrove.desktop.desktop"
ICONS = [f"share/icons/hicolor/{n}x{n}/apps/tillgrove.png" for n in (16, 32, 48, 64, 128, 256)] + [
    "share/icons/hicolor/scalable/apps/tillgrove.svg"]


def window_pids(session, program):
    """The window applications running `program` in this session."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            # A program removed while it runs shows with a mark.
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe").removesuffix(" (deleted)") == program:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if ("DISPLAY=" + session.display).encode() in f.read().split(b"\0"):
                        found.append(int(entry))
        except OSError:
            continue
    return found


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.addCleanup(self.session.close)
        # A prefix with a blank: the launcher's Exec line has to quote it.
        self.prefix = os.path.join(self.session.home, ".local", "my apps")
        self.program = os.path.join(self.prefix, "lib", "tillgrove", "tillgrove")
        done = subprocess.run(["cmake", "--install", os.path.dirname(BINARY), "--prefix", self.prefix],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)

    def path(self, name):
        return os.path.join(self.prefix, name)

    def launch(self):
        """Starts the launcher as the desktop's menu does. What it starts inherits no pipe of the test's."""
        subprocess.run(["gio", "launch", self.path(LAUNCHER)], env=self.session.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=60)

    def test_the_installed_tree_and_its_launcher(self):
        rows = [
            ("the program", "lib/tillgrove/tillgrove", stat.S_IXUSR),
            ("the window module beside it", "lib/tillgrove/tillgrove-shell.so", 0),
            ("the launcher", LAUNCHER, 0),
        ] + [("the icon " + icon.split("/")[3], icon, 0) for icon in ICONS]
        for name, relative, mode in rows:
            with self.subTest(name):
                info = os.lstat(self.path(relative))
                self.assertTrue(stat.S_ISREG(info.st_mode), name)
                self.assertEqual(info.st_mode & mode, mode, name)
        self.assertEqual(os.readlink(self.path("bin/tillgrove")), "../lib/tillgrove/tillgrove")
        with open(self.path("share/icons/hicolor/48x48/apps/tillgrove.png"), "rb") as installed, \
                open(os.path.join(os.path.dirname(__file__), "..", "..", "resources", "icons", "tillgrove-48.png"),
                     "rb") as source:
            self.assertEqual(installed.read(), source.read())

        done = subprocess.run(["desktop-file-validate", self.path(LAUNCHER)], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        with open(self.path(LAUNCHER)) as f:
            entries = dict(line.split("=", 1) for line in f.read().splitlines()[1:])
        self.assertEqual(entries["Exec"], '"' + self.program + '"')
        self.assertEqual((entries["Name"], entries["Icon"], entries["Type"]), ("Tillgrove", "tillgrove", "Application"))

        # Installed again over a program an update has made a link into its version folder: the
        # install puts a file there and leaves the version as it was.
        version = os.path.join(self.prefix, "lib", "tillgrove", "tillgrove-versions", "0.9.0-abc")
        os.makedirs(version)
        with open(os.path.join(version, "tillgrove"), "w") as f:
            f.write("version 0.9.0")
        os.remove(self.program)
        os.symlink("tillgrove-versions/0.9.0-abc/tillgrove", self.program)
        done = subprocess.run(["cmake", "--install", os.path.dirname(BINARY), "--prefix", self.prefix],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(stat.S_ISREG(os.lstat(self.program).st_mode))
        with open(os.path.join(version, "tillgrove")) as f:
            self.assertEqual(f.read(), "version 0.9.0")

    def test_the_installed_program_plays_its_roles_and_its_uninstall_removes_it(self):
        session = self.session
        env = dict(session.env)
        env.pop("DISPLAY")
        command = self.path("bin/tillgrove")
        done = subprocess.run([command, "run"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (2, "Unknown service: \n"))

        # The launcher starts the window application from the installed folder, module included; a
        # second start shows the running window and ends.
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in window_pids(session, self.program)])
        self.launch()
        first = wait_for("the installed window application", lambda: window_pids(session, self.program))
        window = session.main_window()
        with open(f"/proc/{first[0]}/maps") as f:
            self.assertIn(self.path("lib/tillgrove/tillgrove-shell.so"), f.read())
        self.launch()
        wait_for("the second start to end", lambda: window_pids(session, self.program) == first)
        # A search of the windows fails while a window of an ending process (GDK's leader window) goes
        # under it: the list is read again until one search has completed.
        wait_for("a search of the windows", lambda: session.windows() != [])
        self.assertEqual(session.windows(), [window])

        session.start_keyring({"control-key": "a" * 64, "engine-password": "pw"})
        port = free_port()
        session.write_state({"gate_port": port})
        gate = session.start_gate(port, program=command)
        self.assertEqual(os.readlink(f"/proc/{gate.pid}/exe"), self.program)
        gate.kill()
        gate.wait()

        # The login items as the address step leaves them; their icon is the launcher's too.
        autostart = os.path.join(session.home, ".config", "autostart")
        os.makedirs(autostart)
        for name in ("tillgrove.desktop", "tillgrove-services.desktop"):
            with open(os.path.join(autostart, name), "w") as f:
                f.write(f'[Desktop Entry]\nType=Application\nName=Tillgrove\nExec="{self.program}"\nIcon=tillgrove\n')
        # Something of the user's own beside the installed program stays, and so does another program's
        # icon in the theme, each with the folders above it.
        with open(self.path("lib/tillgrove/notes.txt"), "w") as f:
            f.write("mine")
        with open(self.path("share/icons/hicolor/48x48/apps/other.png"), "w") as f:
            f.write("theirs")

        done = subprocess.run([command, "uninstall"], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "Removed the connector", "Removed the helper", "Removed the engine", "Removed the login item",
            "Deleted Tillgrove's folder", "Removed the app"])
        for relative in ["bin/tillgrove", "lib/tillgrove/tillgrove", "lib/tillgrove/tillgrove-shell.so", LAUNCHER,
                         *ICONS]:
            self.assertFalse(os.path.lexists(self.path(relative)), relative)
        # The folders the install made are gone where nothing else was left in them.
        left = sorted(os.path.relpath(os.path.join(folder, name), self.prefix)
                      for folder, folders, files in os.walk(self.prefix) for name in folders + files)
        self.assertEqual(left, ["lib", "lib/tillgrove", "lib/tillgrove/notes.txt", "share", "share/icons",
                                "share/icons/hicolor", "share/icons/hicolor/48x48", "share/icons/hicolor/48x48/apps",
                                "share/icons/hicolor/48x48/apps/other.png"])
        self.assertFalse(os.path.lexists(autostart))

        # The window application that ran meanwhile was ended first: nothing shows the set-up taken apart.
        self.assertEqual(window_pids(session, self.program), [])
        self.assertEqual(session.windows(), [])

if __name__ == "__main__":
    unittest.main()
