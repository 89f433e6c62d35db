#!/usr/bin/env bash
# Pins the parts manifest: for every download of every platform whose sha256 is "unpinned", reads the
# digest its publisher publishes for that exact file (the same look-up the installer makes) and writes
# it into the manifest, so a release embeds the digests. Needs the internet; honours the proxy
# variables. Either every unpinned digest is pinned or the manifest is left as it was.
#
#   scripts/pin-manifest.sh [MANIFEST]      (default: resources/manifest.json)
#
# Each look-up is made by curl with one time limit for the whole answer, TILLGROVE_PIN_TIME_LIMIT
# seconds (30 when unset). TILLGROVE_NODE_DIST, TILLGROVE_RELEASES and TILLGROVE_RELEASES_API replace
# the publishers' addresses (as in test builds of the program), so the script can be tried against
# loopback stand-ins.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
manifest=${1:-$here/resources/manifest.json}

exec python3 - "$manifest" <<'PY'
import json
import os
import re
import subprocess
import sys
import tempfile

LIMIT = 4 << 20
TIME_LIMIT = os.environ.get("TILLGROVE_PIN_TIME_LIMIT") or "30"
HEX = re.compile(r"[0-9a-fA-F]{64}")
SEGMENT = re.compile(r"[!-~]+")


def base(variable, default):
    value = os.environ.get(variable) or default
    return value if value.endswith("/") else value + "/"


NODE_DIST = base("TILLGROVE_NODE_DIST", "https://nodejs.org/dist/")
RELEASES = base("TILLGROVE_RELEASES", "https://github.com/")
RELEASES_API = base("TILLGROVE_RELEASES_API", "https://api.github.com/")


class Failure(Exception):
    pass


class Unreadable(Exception):
    pass


def segments_below(url, prefix):
    if not url.startswith(prefix):
        return None
    parts = url[len(prefix):].split("/")
    for part in parts:
        if part in ("", ".", "..") or not SEGMENT.fullmatch(part) or any(c in part for c in "?#%\\"):
            return None
    return parts


def source(url):
    parts = segments_below(url, NODE_DIST)
    if parts and len(parts) == 2:
        return "list", NODE_DIST + parts[0] + "/SHASUMS256.txt", parts[1]
    parts = segments_below(url, RELEASES)
    if parts and len(parts) == 6 and parts[2:4] == ["releases", "download"]:
        return ("record", RELEASES_API + "repos/%s/%s/releases/tags/%s" % (parts[0], parts[1], parts[4]),
                parts[5])
    raise Failure("no known publisher serves " + url)


def loopback(url):
    return re.match(r"http://(127\.0\.0\.1|localhost|\[::1\])[:/]", url) is not None


def last_head(text):
    """The status and the fields of the last head curl wrote: those before it were 1xx answers."""
    blocks = [b for b in re.split(r"\r?\n\r?\n", text) if b.strip()]
    if not blocks:
        return None, {}
    lines = blocks[-1].splitlines()
    status = lines[0].split()
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return (int(status[1]) if len(status) > 1 and status[1].isdigit() else None), fields


def fetch(url, accept):
    if not url.startswith("https://") and not loopback(url):
        raise Failure(url + " is not an https address")
    with tempfile.TemporaryDirectory() as folder:
        head_file = os.path.join(folder, "head")
        # No redirect is followed: a digest is only taken from the publisher's own address.
        command = ["curl", "--silent", "--show-error", "--max-time", TIME_LIMIT, "--dump-header", head_file,
                   "--user-agent", "Tillgrove pin-manifest", "--header", "Accept: " + accept, "--", url]
        try:
            curl = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            raise Failure("curl could not be started: %s" % e)
        body = curl.stdout.read(LIMIT + 1)
        if len(body) > LIMIT:
            curl.kill()
            curl.wait()
            raise Failure("%s is larger than %d bytes" % (url, LIMIT))
        error = curl.stderr.read().decode("utf-8", errors="replace").strip()
        code = curl.wait()
        try:
            with open(head_file, encoding="latin-1") as f:
                status, fields = last_head(f.read())
        except OSError:
            status, fields = None, {}
    if code == 28:
        raise Failure("%s did not answer in full within %s s" % (url, TIME_LIMIT))
    if code == 18:
        # curl ends so when the answer stops short of the length its head announced.
        raise Failure("%s was cut short: %d of %s bytes arrived" % (url, len(body), fields.get("content-length",
                                                                                                "the announced")))
    if code != 0:
        raise Failure("%s: %s" % (url, error or "curl ended with %d" % code))
    if status is not None and 300 <= status < 400:
        raise Failure("%s redirects to %s" % (url, fields.get("location", "another address")))
    if status is None or not 200 <= status < 300:
        raise Failure("%s answered %s" % (url, status))
    return body.decode("utf-8", errors="replace")


def digest_in_list(text, name):
    found, lines = None, 0
    for line in text.split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        space = line.find(" ")
        if space < 0:
            continue
        after = line[space:]
        rest = after.lstrip(" *")
        if not rest or rest != name:
            continue
        lines += 1
        digest = line[:space]
        found = digest if after[: len(after) - len(rest)] == "  " and HEX.fullmatch(digest) else None
    return found if lines == 1 else None


def digest_in_release(text, name):
    def refuse_repeats(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("repeated key")
        return dict(pairs)

    try:
        record = json.loads(text, object_pairs_hook=refuse_repeats)
    except RecursionError:
        raise Unreadable("it is nested too deeply")
    except ValueError as e:
        raise Unreadable(str(e))
    if not isinstance(record, dict) or not isinstance(record.get("assets"), list):
        return None
    matches = [a for a in record["assets"] if isinstance(a, dict) and a.get("name") == name]
    if len(matches) != 1:
        return None
    digest = matches[0].get("digest")
    if not isinstance(digest, str) or not digest.startswith("sha256:") or not HEX.fullmatch(digest[7:]):
        return None
    return digest[7:]


def published_digest(url):
    kind, where, name = source(url)
    if kind == "list":
        digest = digest_in_list(fetch(where, "text/plain"), name)
    else:
        try:
            digest = digest_in_release(fetch(where, "application/vnd.github+json"), name)
        except Unreadable as e:
            raise Failure("%s is not a release record that can be read: %s" % (where, e))
    if digest is None:
        raise Failure("%s holds no digest for %s" % (where, name))
    return digest.lower()


def main(path):
    pinned = 0
    try:
        try:
            with open(path, encoding="utf-8") as f:
                manifest = json.load(f)
        except RecursionError:
            raise Failure("%s can't be read: it is nested too deeply" % path)
        except (OSError, ValueError) as e:
            raise Failure("%s can't be read: %s" % (path, e))
        if not isinstance(manifest, dict) or not all(isinstance(parts, dict) for parts in manifest.values()):
            raise Failure("%s is not a manifest: an object of platforms, each an object of parts" % path)
        for platform, parts in manifest.items():
            for part, download in parts.items():
                if isinstance(download, dict) and download.get("sha256") == "unpinned":
                    download["sha256"] = published_digest(download["url"])
                    print("%s %s: %s" % (platform, part, download["sha256"]))
                    pinned += 1
    except Failure as e:
        print("Nothing was pinned: %s" % e, file=sys.stderr)
        return 1
    text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)
    print("Pinned %d download%s in %s" % (pinned, "" if pinned == 1 else "s", path))
    return 0


sys.exit(main(sys.argv[1]))
PY
