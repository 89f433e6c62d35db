"""The layering check run on a copy of today's src/ with one file planted or rewritten per row: today's
tree passes, each broken rule fails with its one line, and the allowed edges pass."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers.py")
CORE_RULE = "core may include only base, platform and core"
SHELL_RULE = ("shell may include only base, platform, core and shell; of core only core/app_info.h, "
              "core/desktop.h, core/dispatcher.h and core/events.h")
SYSTEM_RULE = "system and desktop-library headers belong in src/platform/linux and src/shell only"
WINDOW_RULE = "window may include only base, platform, core, services and window"
HTTP_RULE = "in src/gate, http/ may include only http/"
RECORDS_RULE = "in src/gate, the top files may include only http/ and the top files"
ROUTES_RULE = "in src/gate, routes/ may include only http/, the top files and routes/"

# (name, file under src/ to write or None, its text, the one failure expected or None for a pass)
ROWS = [
    ("today's tree", None, "", None),
    ("core includes the window back end", "core/planted.cc", '#include "window/app.h"\n',
     f"src/core/planted.cc:1 includes window/app.h: {CORE_RULE}"),
    ("a header deep in a file", "core/planted.h", '#pragma once\n\n#include "core/json.h"\n# include "gate/gate.h"\n',
     f"src/core/planted.h:4 includes gate/gate.h: {CORE_RULE}"),
    ("services include the gate", "services/planted.cc", '#include "gate/phones.h"\n',
     "src/services/planted.cc:1 includes gate/phones.h: services may include only base, platform, core and "
     "services"),
    ("platform includes core", "platform/planted.h", '#include "core/state.h"\n',
     "src/platform/planted.h:1 includes core/state.h: platform may include only base and platform"),
    ("base includes platform", "base/planted.h", '#include "platform/files.h"\n',
     "src/base/planted.h:1 includes platform/files.h: base may include only base"),
    ("the window back end includes the shell", "window/planted.cc", '#include "shell/host.h"\n',
     f"src/window/planted.cc:1 includes shell/host.h: {WINDOW_RULE}"),
    ("the window back end includes the gate's server", "window/planted.cc", '#include "gate/routes/router.h"\n',
     f"src/window/planted.cc:1 includes gate/routes/router.h: {WINDOW_RULE}"),
    ("the window back end includes the gate's switches", "window/planted.cc", '#include "gate/settings.h"\n',
     f"src/window/planted.cc:1 includes gate/settings.h: {WINDOW_RULE}"),
    ("the gate includes the window back end", "gate/planted.cc", '#include "window/gate_client.h"\n',
     "src/gate/planted.cc:1 includes window/gate_client.h: gate may include only base, platform, core, "
     "services and gate"),
    ("the shell includes core's state", "shell/planted.cc", '#include "core/state.h"\n',
     f"src/shell/planted.cc:1 includes core/state.h: {SHELL_RULE}"),
    ("the gate includes a Linux form", "gate/planted.cc", '#include "platform/linux/spawn.h"\n',
     "src/gate/planted.cc:1 includes platform/linux/spawn.h: gate may include only base, platform, core, "
     "services and gate"),
    ("an include without its folder", "gate/planted.cc", '#include "answers.h"\n',
     'src/gate/planted.cc:1 includes "answers.h", which names no layer of src/'),
    ("a folder that is no layer", "tools/planted.cc", "int x;\n",
     "src/tools/planted.cc: src/tools is no layer; add it to Allowed in scripts/check-layers.py"),
    ("core asks for Linux", "core/planted.cc", "#ifdef __linux__\n#endif\n",
     "src/core/planted.cc:1 tests __linux__: only src/platform may ask which system it runs on"),
    ("the window back end asks for Linux another way", "window/planted.cc", "#if defined(__gnu_linux__)\n#endif\n",
     "src/window/planted.cc:1 tests __linux__: only src/platform may ask which system it runs on"),
    ("services include a POSIX header", "services/planted.cc", "#include <unistd.h>\n",
     f"src/services/planted.cc:1 includes <unistd.h>: {SYSTEM_RULE}"),
    ("the gate includes a socket header", "gate/planted.cc", "#include <sys/socket.h>\n",
     f"src/gate/planted.cc:1 includes <sys/socket.h>: {SYSTEM_RULE}"),
    ("the window back end includes GTK", "window/planted.cc", "#include <gtk/gtk.h>\n",
     f"src/window/planted.cc:1 includes <gtk/gtk.h>: {SYSTEM_RULE}"),
    ("core includes libsecret", "core/planted.cc", "#include <libsecret/secret.h>\n",
     f"src/core/planted.cc:1 includes <libsecret/secret.h>: {SYSTEM_RULE}"),
    ("platform's interfaces include GLib", "platform/planted.h", "#include <glib.h>\n",
     f"src/platform/planted.h:1 includes <glib.h>: {SYSTEM_RULE}"),
    ("the wire reads the gate's shared state", "gate/http/planted.cc", '#include "gate/gate_state.h"\n',
     f"src/gate/http/planted.cc:1 includes gate/gate_state.h: {HTTP_RULE}"),
    ("the wire calls the router", "gate/http/planted.h",
     '#include "gate/http/exchange.h"\n#include "gate/routes/router.h"\n',
     f"src/gate/http/planted.h:2 includes gate/routes/router.h: {HTTP_RULE}"),
    ("a record of the gate includes a route", "gate/planted.h", '#include "gate/routes/pairing.h"\n',
     f"src/gate/planted.h:1 includes gate/routes/pairing.h: {RECORDS_RULE}"),
    ("a record of the gate includes its start", "gate/planted.cc", '#include "gate/gate.h"\n',
     f"src/gate/planted.cc:1 includes gate/gate.h: {RECORDS_RULE}"),
    ("a route includes the gate's start", "gate/routes/planted.cc", '#include "gate/gate.h"\n',
     f"src/gate/routes/planted.cc:1 includes gate/gate.h: {ROUTES_RULE}"),
    ("a folder of the gate that is no part of it", "gate/tls/planted.cc", "int x;\n",
     "src/gate/tls/planted.cc: src/gate/tls is no part of the gate; add it to GateParts in scripts/check-layers.py"),
    ("an include of a folder of the gate that is no part of it", "gate/routes/planted.cc",
     '#include "gate/tls/session.h"\n', "src/gate/routes/planted.cc:1 includes gate/tls/session.h, which names no "
     "part of src/gate"),
    ("the gate includes services", "gate/planted.cc", '#include "services/labels.h"\n', None),
    ("the records of the gate include the wire", "gate/planted.h", '#include "gate/http/serving.h"\n', None),
    ("a route includes the wire, the records and another route", "gate/routes/planted.cc",
     '#include "gate/gate_state.h"\n#include "gate/http/exchange.h"\n#include "gate/routes/router.h"\n', None),
    ("the gate's start includes every part", "gate/gate.cc",
     '#include "gate/gate_state.h"\n#include "gate/http/serving.h"\n#include "gate/routes/router.h"\n', None),
    ("the shell includes a platform interface", "shell/planted.cc", '#include "platform/process.h"\n', None),
    ("the shell includes the dispatcher", "shell/planted.cc", '#include "core/dispatcher.h"\n', None),
    ("main includes a Linux form", "planted.cc", '#include "platform/linux/spawn.h"\n#include "roles.h"\n', None),
    ("a Linux form includes system headers", "platform/linux/planted.cc",
     "#include <sys/wait.h>\n#include <gio/gio.h>\n", None),
    ("platform asks for Linux", "platform/planted.cc", "#ifdef __linux__\n#endif\n", None),
    ("the shell includes GTK", "shell/planted.cc", "#include <gtk/gtk.h>\n#include <dlfcn.h>\n", None),
    ("libraries that are not the system's", "core/planted.cc",
     "#include <curl/curl.h>\n#include <openssl/evp.h>\n#include <unicode/utf8.h>\n#include <archive.h>\n", None),
    ("a generated include inside a string", "shell/planted_gen.cc", 'auto x = "#include \\"window/app.h\\"";\n', None),
]


def load_script():
    spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.script = load_script()
        cls.temp = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.temp.name)
        shutil.copytree(os.path.join(ROOT, "src"), cls.root / "src")

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def planted(self, file, text):
        """Writes `text` to src/`file` of the copy; gives what puts the copy back."""
        path = self.root / "src" / file
        before = path.read_bytes() if path.exists() else None
        made = [p for p in path.parents if not p.exists()]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")

        def restore():
            if before is None:
                path.unlink()
                for folder in made:
                    folder.rmdir()
            else:
                path.write_bytes(before)

        return restore

    def test_each_rule_fails_with_its_line_and_allowed_edges_pass(self):
        for name, file, text, expected in ROWS:
            with self.subTest(name):
                restore = self.planted(file, text) if file is not None else lambda: None
                try:
                    failures = self.script.check(self.root)
                finally:
                    restore()
                self.assertEqual(failures, [] if expected is None else [expected], name)

    def test_an_exception_passes_while_it_happens_and_fails_once_it_is_gone(self):
        real = self.script.Exceptions
        self.script.Exceptions = real | {("window/planted.cc", "fcntl.h")}
        try:
            for text, expected in [
                ("#include <fcntl.h>\n", []),
                ("#include <string>\n", ["src/window/planted.cc no longer includes <fcntl.h>: remove its row from "
                                         "Exceptions in scripts/check-layers.py"]),
            ]:
                restore = self.planted("window/planted.cc", text)
                try:
                    self.assertEqual(self.script.check(self.root), expected, text)
                finally:
                    restore()
        finally:
            self.script.Exceptions = real

    def test_the_command_line_fails_only_on_a_broken_rule(self):
        passed = subprocess.run([sys.executable, SCRIPT, str(self.root)], capture_output=True, text=True)
        self.assertEqual((passed.returncode, passed.stderr), (0, ""))
        restore = self.planted("core/planted.cc", '#include "window/app.h"\n')
        try:
            failed = subprocess.run([sys.executable, SCRIPT, str(self.root)], capture_output=True, text=True)
        finally:
            restore()
        self.assertEqual(failed.returncode, 1)
        self.assertIn(f"src/core/planted.cc:1 includes window/app.h: {CORE_RULE}\n", failed.stderr)


if __name__ == "__main__":
    unittest.main()
