#!/usr/bin/env python3
"""A minimal VNC viewer for measuring: full-screen raw framebuffer updates, and the round trip of one
small message each way, over raw TCP or over a WebSocket bridge.

Usage: screen_bridge.py tcp PORT | ws PORT PATH [HEADER:VALUE]   (prints one JSON line)
Env: UPDATES (full updates per measurement), TRIPS (small round trips).
"""

import base64
import json
import os
import socket
import statistics
import struct
import sys
import time


class TcpStream:
    """Reads the socket in large pieces, as a browser does, so that a message's framing costs no call
    of its own and the bridges are compared rather than this viewer's reads."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray(1 << 20)
        self.view = memoryview(self.buf)
        self.start = 0
        self.end = 0

    def _fill(self):
        if self.start == self.end:
            self.start = self.end = 0
        elif self.end == len(self.buf):
            left = self.end - self.start
            self.buf[:left] = self.buf[self.start:self.end]
            self.start, self.end = 0, left
        k = self.sock.recv_into(self.view[self.end:])
        if k == 0:
            raise EOFError("the server closed")
        self.end += k

    def read(self, n):
        out = bytearray()
        while len(out) < n:
            if self.start == self.end:
                self._fill()
            take = min(n - len(out), self.end - self.start)
            out += self.view[self.start:self.start + take]
            self.start += take
        return bytes(out)

    def skip(self, n):
        while n > 0:
            if self.start == self.end:
                self._fill()
            take = min(n, self.end - self.start)
            self.start += take
            n -= take

    def write(self, data):
        self.sock.sendall(data)


class WsStream:
    """RFB bytes carried in WebSocket binary messages; the client's frames are masked."""

    def __init__(self, sock, port, path, headers):
        self.raw = TcpStream(sock)
        self.left = 0
        key = base64.b64encode(os.urandom(16)).decode()
        extra = "".join(f"{h}\r\n" for h in headers)
        sock.sendall(
            (
                f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                f"Sec-WebSocket-Protocol: binary\r\n{extra}\r\n"
            ).encode()
        )
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += self.raw.read(1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("no upgrade: " + head.decode(errors="replace"))

    def _next_frame(self):
        b0, b1 = self.raw.read(2)
        opcode = b0 & 0x0F
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self.raw.read(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self.raw.read(8))
        if opcode == 8:
            raise EOFError("the bridge closed")
        if opcode not in (0, 1, 2):
            self.raw.skip(n)
            return
        self.left = n

    def read(self, n):
        out = b""
        while len(out) < n:
            while self.left == 0:
                self._next_frame()
            take = min(n - len(out), self.left)
            out += self.raw.read(take)
            self.left -= take
        return out

    def skip(self, n):
        while n > 0:
            while self.left == 0:
                self._next_frame()
            take = min(n, self.left)
            self.raw.skip(take)
            self.left -= take
            n -= take

    def write(self, data):
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x82, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x82, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x82, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.raw.write(head + mask + masked)


def handshake(stream):
    version = stream.read(12)
    if not version.startswith(b"RFB "):
        raise RuntimeError(f"not a VNC server: {version!r}")
    stream.write(b"RFB 003.008\n")
    (count,) = stream.read(1)
    types = stream.read(count)
    if 1 not in types:
        raise RuntimeError(f"no security type None: {list(types)}")
    stream.write(b"\x01")
    (result,) = struct.unpack("!I", stream.read(4))
    if result != 0:
        raise RuntimeError("security refused")
    stream.write(b"\x01")  # shared
    width, height = struct.unpack("!HH", stream.read(4))
    pixel_format = stream.read(16)
    (name_length,) = struct.unpack("!I", stream.read(4))
    stream.read(name_length)
    bits = pixel_format[0]
    # Raw encoding only.
    stream.write(struct.pack("!BBHi", 2, 0, 1, 0))
    return width, height, bits // 8


def update(stream, x, y, w, h, bytes_per_pixel):
    """Asks for a non-incremental update of the area and reads it; returns the bytes it took."""
    stream.write(struct.pack("!BBHHHH", 3, 0, x, y, w, h))
    total = 0
    while True:
        (kind,) = stream.read(1)
        if kind == 0:
            break
        if kind == 2:  # bell
            continue
        if kind == 3:  # cut text
            stream.read(3)
            (n,) = struct.unpack("!I", stream.read(4))
            stream.skip(n)
            continue
        raise RuntimeError(f"unexpected server message {kind}")
    stream.read(1)
    (rects,) = struct.unpack("!H", stream.read(2))
    total += 4
    for _ in range(rects):
        rx, ry, rw, rh, encoding = struct.unpack("!HHHHi", stream.read(12))
        total += 12
        if encoding != 0:
            raise RuntimeError(f"unexpected encoding {encoding}")
        n = rw * rh * bytes_per_pixel
        stream.skip(n)
        total += n
    return total


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    if mode == "tcp":
        stream = TcpStream(sock)
    else:
        stream = WsStream(sock, port, sys.argv[3], sys.argv[4:])
    width, height, bpp = handshake(stream)
    updates = int(os.environ.get("UPDATES", "40"))
    trips = int(os.environ.get("TRIPS", "400"))

    update(stream, 0, 0, width, height, bpp)  # warm-up
    started = time.perf_counter()
    moved = 0
    for _ in range(updates):
        moved += update(stream, 0, 0, width, height, bpp)
    seconds = time.perf_counter() - started

    round_trips = []
    for _ in range(trips):
        t = time.perf_counter()
        update(stream, 0, 0, 1, 1, bpp)
        round_trips.append(time.perf_counter() - t)
    print(
        json.dumps(
            {
                "mb_per_s": moved / seconds / 1e6,
                "update_ms": seconds / updates * 1e3,
                "round_trip_us": statistics.median(round_trips) * 1e6,
            }
        )
    )


if __name__ == "__main__":
    main()
