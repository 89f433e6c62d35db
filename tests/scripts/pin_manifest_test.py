"""scripts/pin-manifest.sh against a loopback publisher that misbehaves in one look-up per row: the
script ends within its time limit, says why in one line without a trace, and pins nothing, also when
an earlier download of the manifest was looked up well."""

import hashlib
import json
import os
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "pin-manifest.sh")
TIME_LIMIT = 2
# Time for the script to start and end around its look-ups; far below what a dripping answer could
# keep it running.
GRACE = 10

NODE_FILE = "node-v9.9.9-linux-x64.tar.gz"
NODE_DIGEST = hashlib.sha256(b"node").hexdigest()
CONNECTOR_DIGEST = hashlib.sha256(b"connector").hexdigest()
LIST = ("%s  node-v9.9.9-headers.tar.gz\n%s  %s\n%s  node-v9.9.9-win-x64.zip\n"
        % ("1" * 64, NODE_DIGEST, NODE_FILE, "2" * 64)).encode()
RECORD = json.dumps({"tag_name": "2026.1.0", "assets": [{"name": "cloudflared-linux-amd64",
                                                         "digest": "sha256:" + CONNECTOR_DIGEST}]}).encode()
LIST_PATH = "/dist/v9.9.9/SHASUMS256.txt"
RECORD_PATH = "/api/repos/cloudflare/cloudflared/releases/tags/2026.1.0"


def whole(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body)


class Publisher(socketserver.ThreadingTCPServer):
    """Answers each path as `answers` says: bytes sent whole, or a callable that writes to the socket."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, answers):
        self.answers = answers
        self.asked = []
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def origin(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            more = self.request.recv(4096)
            if not more:
                return
            head += more
        path = head.split(b" ")[1].decode()
        self.server.asked.append(path)
        answer = self.server.answers.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        try:
            if callable(answer):
                answer(self.request)
            else:
                self.request.sendall(answer)
        except OSError:
            pass  # the script hung up


def drip(sock):
    """A head that announces a body, then one byte of it now and then, for as long as anyone listens."""
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(LIST) + 100))
    for byte in LIST + b"x" * 100:
        sock.sendall(bytes([byte]))
        time.sleep(0.3)


def endless_continue(sock):
    while True:
        sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        time.sleep(0.3)


def cut_short(sock):
    # The body stops right after the line with the file's digest.
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(LIST))
    sock.sendall(LIST[:LIST.index(NODE_FILE.encode()) + len(NODE_FILE) + 1])
    sock.shutdown(socket.SHUT_WR)


# (name, the answers that differ from a well-behaved publisher, the line the script ends with)
ROWS = [
    ("a list that drips", {LIST_PATH: drip},
     "Nothing was pinned: {origin}%s did not answer in full within %d s" % (LIST_PATH, TIME_LIMIT)),
    ("a record that drips", {RECORD_PATH: drip},
     "Nothing was pinned: {origin}%s did not answer in full within %d s" % (RECORD_PATH, TIME_LIMIT)),
    ("endless 100 Continue answers", {RECORD_PATH: endless_continue},
     "Nothing was pinned: {origin}%s did not answer in full within %d s" % (RECORD_PATH, TIME_LIMIT)),
    ("a list cut short after the file's line", {LIST_PATH: cut_short},
     "Nothing was pinned: {origin}%s was cut short: %d of %d bytes arrived"
     % (LIST_PATH, LIST.index(NODE_FILE.encode()) + len(NODE_FILE) + 1, len(LIST))),
    ("a record nested too deeply", {RECORD_PATH: whole(b"[" * 100000 + b"]" * 100000)},
     "Nothing was pinned: {origin}%s is not a release record that can be read: it is nested too deeply"
     % RECORD_PATH),
]


class PinManifestTest(unittest.TestCase):
    def run_script(self, answers):
        """Runs the script on a manifest with both downloads unpinned; gives its exit code, its output,
        the manifest's text before and after and what the publisher was asked."""
        publisher = Publisher({LIST_PATH: whole(LIST), RECORD_PATH: whole(RECORD), **answers})
        self.addCleanup(publisher.server_close)
        self.addCleanup(publisher.shutdown)
        origin = publisher.origin()
        manifest = {"linux-x64": {
            "node": {"version": "v9.9.9", "url": origin + "/dist/v9.9.9/" + NODE_FILE, "sha256": "unpinned"},
            "connector": {"version": "2026.1.0", "kind": "exe", "sha256": "unpinned",
                          "url": origin + "/releases/cloudflare/cloudflared/releases/download/2026.1.0/"
                                          "cloudflared-linux-amd64"}}}
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "manifest.json")
        before = json.dumps(manifest, indent=2) + "\n"
        with open(path, "w") as f:
            f.write(before)
        env = dict(os.environ, TILLGROVE_NODE_DIST=origin + "/dist/", TILLGROVE_RELEASES=origin + "/releases/",
                   TILLGROVE_RELEASES_API=origin + "/api/", TILLGROVE_PIN_TIME_LIMIT=str(TIME_LIMIT))
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(name, None)
        script = subprocess.Popen(["bash", SCRIPT, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=env)
        try:
            output, _ = script.communicate(timeout=TIME_LIMIT + GRACE)
        except subprocess.TimeoutExpired:
            script.kill()
            output, _ = script.communicate()
            self.fail("still running after %d s: %s" % (TIME_LIMIT + GRACE, output))
        with open(path) as f:
            after = f.read()
        return script.returncode, output, before, after, publisher.asked, origin

    def test_a_publisher_that_answers_well_is_pinned(self):
        code, output, _, after, _, origin = self.run_script({})
        self.assertEqual(code, 0, output)
        pinned = json.loads(after)["linux-x64"]
        self.assertEqual((pinned["node"]["sha256"], pinned["connector"]["sha256"]), (NODE_DIGEST, CONNECTOR_DIGEST))

    def test_a_misbehaving_publisher_pins_nothing(self):
        for name, answers, last_line in ROWS:
            with self.subTest(name):
                code, output, before, after, asked, origin = self.run_script(answers)
                self.assertEqual(code, 1, output)
                self.assertEqual(output.splitlines()[-1], last_line.format(origin=origin))
                self.assertNotIn("Traceback", output)
                self.assertEqual(after, before)
                self.assertEqual(asked, [LIST_PATH] if LIST_PATH in answers else [LIST_PATH, RECORD_PATH])

    def test_a_manifest_that_cant_be_read_says_so(self):
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "manifest.json")
        for name, text, reason in [
            ("nested too deeply", "[" * 100000 + "]" * 100000, "it is nested too deeply"),
            ("not an object of platforms", '{"linux-x64": []}',
             None),
        ]:
            with self.subTest(name):
                with open(path, "w") as f:
                    f.write(text)
                done = subprocess.run(["bash", SCRIPT, path], capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                expected = ("Nothing was pinned: %s can't be read: %s" % (path, reason) if reason else
                            "Nothing was pinned: %s is not a manifest: an object of platforms, each an object of "
                            "parts" % path)
                self.assertEqual(done.stderr.strip(), expected)
                with open(path) as f:
                    self.assertEqual(f.read(), text)


if __name__ == "__main__":
    unittest.main()
