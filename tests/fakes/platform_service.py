#!/usr/bin/env python3
"""Stand-in for the platform service (and a recording HTTP proxy) on loopback, for tests only.

Command line:
    platform_service.py --script SCRIPT.json --record RECORD.jsonl [--port N] [--host 127.0.0.1] [--tls DIR]

It listens on HOST:PORT (port 0, the default, picks a free one), prints the port it got as one line
on standard output, and serves HTTP/1.1 with persistent connections until it is killed or its
parent process ends. With --tls it serves https instead, with a throw-away self-signed certificate for
localhost and 127.0.0.1 that it makes in DIR at start, which no client trusts unless told to.

Script (SCRIPT.json), read again whenever the file changes, so a test can replace it (write a new
file and rename it over the old one) between requests:
    {"rules": [RULE, ...]}
Each request takes the first rule that matches and still has uses left; without one it gets
404 {"error":"not_found","message":"no scripted answer"}. A RULE has:
    "method":  match only this method (any when missing)
    "path":    match only this request target without its query (any when missing); a proxied
               request's target is the whole URL ("http://host/path")
    "times":   how many requests the rule answers (unlimited when missing)
    "status":  the status (200 when missing)
    "headers": {"name": "value"} added to the answer
    "json":    a JSON body (content-type application/json), or
    "body":    a text body, or "body_hex": body bytes in hex (for bytes that are not UTF-8), or
    "file":    the path of a file whose bytes are the body, or
    "fill":    a body of this many bytes "x", sent piece by piece without ever being held whole
    "unannounced": true sends no content-length: the body ends when the connection closes
    "delay":   seconds to wait before sending anything
    "stall":   seconds to wait after the head and the first "sent_bytes" bytes of the body (0 when
               missing) have gone out; the connection then closes without the rest
    "close":   true closes the connection without any answer, or after "partial": these bytes of
               an answer head (latin-1)
A rule's uses start again whenever the script file changes.

Record (RECORD.jsonl): one JSON object per line, per request, written and flushed before the
answer goes out:
    {"method": "POST", "target": "/api/auth/code?x=1", "path": "/api/auth/code",
     "peer": "127.0.0.1:51234" (the client's end of the connection),
     "headers": [["Host", "127.0.0.1:4000"], ["accept", "application/json"], ...],
     "head": "<the raw request head, latin-1>", "body": "<text, invalid UTF-8 replaced>",
     "body_base64": "<exact body bytes>", "at": <arrival, seconds since 1970 as a float>}
With --tls, a connection whose handshake fails is recorded too, with empty method, target and path:
    {"method": "", "target": "", "path": "", "peer": "...", "tls_error": "<why>", "at": ...}
"""

import argparse
import base64
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

HEAD_LIMIT = 64 * 1024


class Script:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.rules = []
        self.used = []

    def _reload(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.stamp:
            return
        self.stamp = stamp
        rules = []
        if stamp is not None:
            with open(self.path, "rb") as f:
                text = f.read()
            if text.strip():
                rules = json.loads(text).get("rules", [])
        self.rules = rules
        self.used = [0] * len(rules)

    def answer_for(self, method, path):
        with self.lock:
            self._reload()
            for i, rule in enumerate(self.rules):
                if "method" in rule and rule["method"] != method:
                    continue
                if "path" in rule and rule["path"] != path:
                    continue
                times = rule.get("times")
                if times is not None and self.used[i] >= times:
                    continue
                self.used[i] += 1
                return rule
        return {"status": 404, "json": {"error": "not_found", "message": "no scripted answer"}}


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8")

    def write(self, entry):
        with self.lock:
            self.file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.file.flush()


REASONS = {200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request", 401: "Unauthorized",
           404: "Not Found", 409: "Conflict", 422: "Unprocessable Entity", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.buffer = b""

    def _read_more(self):
        data = self.request.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buffer += data

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > HEAD_LIMIT:
                raise ConnectionError("head too long")
            self._read_more()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head

    def _read_exact(self, n):
        while len(self.buffer) < n:
            self._read_more()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _read_chunked(self):
        body = b""
        while True:
            while b"\r\n" not in self.buffer:
                self._read_more()
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            if size == 0:
                while b"\r\n" not in self.buffer:
                    self._read_more()
                # Trailers are not used by any client here; the blank line ends the body.
                _, self.buffer = self.buffer.split(b"\r\n", 1)
                return body
            body += self._read_exact(size)
            self._read_exact(2)

    def handle(self):
        if self.server.tls is not None:
            try:
                self.request = self.server.tls.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.server.recorder.write({"method": "", "target": "", "path": "",
                                            "peer": "%s:%d" % self.client_address[:2],
                                            "tls_error": str(error), "at": time.time()})
                return
        try:
            while self._serve_one():
                pass
        except (ConnectionError, OSError):
            pass

    def _serve_one(self):
        head = self._read_head()
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip(" \t")])
        lower = {n.lower(): v for n, v in headers}
        if lower.get("transfer-encoding", "").lower() == "chunked":
            body = self._read_chunked()
        else:
            body = self._read_exact(int(lower.get("content-length", "0") or "0"))
        path = target.split("?", 1)[0]
        self.server.recorder.write({
            "method": method,
            "target": target,
            "peer": "%s:%d" % self.client_address[:2],
            "path": path,
            "headers": headers,
            "head": head.decode("latin-1"),
            "body": body.decode("utf-8", errors="replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
            "at": time.time(),
        })
        rule = self.server.script.answer_for(method, path)
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("close"):
            if "partial" in rule:
                self.request.sendall(rule["partial"].encode("latin-1"))
            return False
        status = int(rule.get("status", 200))
        extra = dict(rule.get("headers", {}))
        if "json" in rule:
            payload = json.dumps(rule["json"], ensure_ascii=False).encode("utf-8")
            extra.setdefault("content-type", "application/json")
        elif "body_hex" in rule:
            payload = bytes.fromhex(rule["body_hex"])
        elif "file" in rule:
            with open(rule["file"], "rb") as f:
                payload = f.read()
        else:
            payload = rule.get("body", "").encode("utf-8")
        fill = int(rule.get("fill", 0))
        unannounced = bool(rule.get("unannounced"))
        keep = lower.get("connection", "").lower() != "close" and version == "HTTP/1.1" and not unannounced
        out = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        for name, value in extra.items():
            out += "%s: %s\r\n" % (name, value)
        if status != 204 and status >= 200 and not unannounced:
            out += "content-length: %d\r\n" % (fill or len(payload))
        if not keep:
            out += "connection: close\r\n"
        out += "\r\n"
        if "stall" in rule:
            sent = int(rule.get("sent_bytes", 0))
            self.request.sendall(out.encode("latin-1") + payload[:sent])
            time.sleep(float(rule["stall"]))
            return False
        if fill:
            self.request.sendall(out.encode("latin-1"))
            piece = b"x" * 65536
            while fill > 0:
                self.request.sendall(piece[:fill])
                fill -= len(piece)
            return keep
        self.request.sendall(out.encode("latin-1") + (payload if status != 204 else b""))
        return keep


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 128
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="Stand-in platform service for tests.")
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls")
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    Server.address_family = family
    server = Server((args.host, args.port), Handler)
    server.script = Script(args.script)
    server.recorder = Recorder(args.record)
    server.tls = None
    if args.tls:
        cert, key = os.path.join(args.tls, "cert.pem"), os.path.join(args.tls, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert,
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(cert, key)
    print(server.server_address[1], flush=True)

    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
