#!/usr/bin/env python3
"""Fails when a file under src/ breaks the layering of docs/architecture.md.

Command line:
    check-layers.py [ROOT]      ROOT is the repository (default: the one holding this script)

Three rules, each failure printed as one line naming the file, what it includes and the rule:
  - an include of our own ("folder/file.h") goes only down the layers of Allowed, and inside src/gate
    only down its parts (GateParts);
  - `__linux__` (and its spellings) appears only under src/platform;
  - system, GLib, GTK, WebKit, libsecret and AppIndicator headers appear only in src/platform/linux and
    src/shell, apart from the rows of Exceptions.
Exit code 0 when every file keeps the rules, 1 otherwise.
"""

import pathlib
import re
import sys

# The layers from the bottom up and what each may include besides itself. A layer is the first folder
# under src/, except platform/linux; the files at the top of src/ (main.cc, roles.*) are "main".
Allowed = {
    "base": [],
    "platform": ["base"],
    "platform/linux": ["base", "platform"],
    "core": ["base", "platform"],
    "services": ["base", "platform", "core"],
    "gate": ["base", "platform", "core", "services"],
    "window": ["base", "platform", "core", "services"],
    "shell": ["base", "platform", "core"],
    "main": ["base", "platform", "platform/linux", "core", "services", "gate", "window", "shell"],
}

# Where a layer may use only some headers of a lower one: the shell sees core's interfaces to the
# window back end and nothing else of it.
Only = {
    ("shell", "core"): ["core/app_info.h", "core/desktop.h", "core/dispatcher.h", "core/events.h"],
}

# Inside src/gate, its parts from the bottom up and what each may include of the gate besides itself:
# the wire in http/, the gate's records at its top (shared state, phones, settings, pairing codes, live
# connections, keep-awake, heartbeat...), the routes in routes/, and the start that wires them together.
GateParts = {
    "http/": [],
    "the top files": ["http/"],
    "routes/": ["http/", "the top files"],
    "gate.h and gate.cc": ["http/", "the top files", "routes/"],
}
GateStart = {"gate.h", "gate.cc"}

# Headers of the operating system and of the desktop libraries.
SystemHeader = re.compile(
    r"(sys|linux|asm|bits|netinet|arpa|net)/.*"
    r"|(unistd|fcntl|poll|pwd|grp|dlfcn|spawn|signal|dirent|termios|pthread|sched|syslog|ifaddrs|netdb"
    r"|semaphore|libgen|glob|fnmatch|wordexp|mntent|paths|utmp)\.h"
    r"|(glib|gio|gobject|gtk|gdk|gdk-pixbuf|webkit2|webkit|jsc|libsecret|libayatana-appindicator"
    r"|libappindicator|cairo|pango)(-[0-9.]+)?([/.].*)?"
)
SystemPlaces = ["platform/linux", "shell"]

# Files outside SystemPlaces that still include a system header, with the header; a row that no longer
# matches fails the check, so the list only shrinks.
Exceptions: set[tuple[str, str]] = set()

Script = "scripts/check-layers.py"
Include = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')
LinuxMacro = re.compile(r"\b__(gnu_)?linux(__)?\b")
Sources = {".h", ".cc", ".hpp", ".cpp"}


def layer_of_file(relative):
    parts = relative.parts
    if len(parts) == 1:
        return "main"
    if parts[:2] == ("platform", "linux"):
        return "platform/linux"
    return parts[0]


def layer_of_include(name, top_files):
    if "/" not in name:
        return "main" if name in top_files else None
    if name.startswith("platform/linux/"):
        return "platform/linux"
    first = name.split("/", 1)[0]
    return first if first in Allowed else None


def gate_part(within):
    """The part of src/gate a path below it (a tuple of names) belongs to, or None."""
    if len(within) == 1:
        return "gate.h and gate.cc" if within[0] in GateStart else "the top files"
    folder = within[0] + "/"
    return folder if folder in GateParts else None


def listing(names):
    names = list(names)
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def include_rule(layer):
    return f"{layer} may include only {listing(Allowed[layer] + [layer])}" + "".join(
        f"; of {lower} only {listing(headers)}" for (user, lower), headers in Only.items() if user == layer
    )


def gate_include_failure(where, part, name):
    """The failure of an include of the gate from a file of its part `part`, or None."""
    target = gate_part(tuple(name.split("/")[1:]))
    if target is None:
        return f"{where} includes {name}, which names no part of src/gate"
    if target != part and target not in GateParts[part]:
        return f"{where} includes {name}: in src/gate, {part} may include only {listing(GateParts[part] + [part])}"
    return None


def check(root):
    src = root / "src"
    files = sorted(p for p in src.rglob("*") if p.suffix in Sources and p.is_file())
    top_files = {p.name for p in files if p.parent == src}
    failures = []
    seen_exceptions = set()
    for path in files:
        relative = path.relative_to(src)
        shown = f"src/{relative.as_posix()}"
        layer = layer_of_file(relative)
        if layer not in Allowed:
            failures.append(f"{shown}: src/{relative.parts[0]} is no layer; add it to Allowed in {Script}")
            continue
        part = gate_part(relative.parts[1:]) if layer == "gate" else None
        if layer == "gate" and part is None:
            failures.append(
                f"{shown}: src/gate/{relative.parts[1]} is no part of the gate; add it to GateParts in {Script}"
            )
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            if LinuxMacro.search(line) and relative.parts[0] != "platform":
                failures.append(f"{shown}:{number} tests __linux__: only src/platform may ask which system it runs on")
            match = Include.match(line)
            if not match:
                continue
            quote, name = match.groups()
            if quote == "<":
                if SystemHeader.fullmatch(name) and layer not in SystemPlaces:
                    if (relative.as_posix(), name) in Exceptions:
                        seen_exceptions.add((relative.as_posix(), name))
                    else:
                        failures.append(
                            f"{shown}:{number} includes <{name}>: system and desktop-library headers belong "
                            f"in src/platform/linux and src/shell only"
                        )
                continue
            target = layer_of_include(name, top_files)
            if target is None:
                failures.append(f'{shown}:{number} includes "{name}", which names no layer of src/')
            elif target != layer and (
                target not in Allowed[layer] or name not in Only.get((layer, target), [name])
            ):
                failures.append(f"{shown}:{number} includes {name}: {include_rule(layer)}")
            elif target == layer == "gate" and (failure := gate_include_failure(f"{shown}:{number}", part, name)):
                failures.append(failure)
    for file, name in sorted(Exceptions - seen_exceptions):
        failures.append(
            f"src/{file} no longer includes <{name}>: remove its row from Exceptions in {Script}"
        )
    return failures


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    failures = check(root)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print("The layering differs from docs/architecture.md; see the lines above", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
