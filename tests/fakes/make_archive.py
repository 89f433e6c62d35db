#!/usr/bin/env python3
"""Writes a test archive from a description, for tests of the unpacker and the installer.

Command line:
    make_archive.py SPEC.json OUTPUT

SPEC.json: {"format": "tar.gz" | "tar.bz2" | "zip", "entries": [ENTRY, ...]}
An ENTRY has "name" and optionally:
    "type":   "file" (the default), "dir", "symlink", "hardlink", "chardev", "fifo"
    "data":   a file's text, or "zeros": a file of that many zero bytes
    "file":   a file's bytes taken from this path
    "target": where a symlink or hard link points
    "mode":   permission bits (default 0o644 for files, 0o755 for folders)
    "declared_size": in a zip, the uncompressed size its headers claim instead of the true one
Entries are written in the order given and under exactly the names given.
"""

import io
import json
import struct
import sys
import tarfile
import time
import zipfile


def data_of(entry):
    if "file" in entry:
        with open(entry["file"], "rb") as f:
            return f.read()
    if "zeros" in entry:
        return bytes(int(entry["zeros"]))
    return entry.get("data", "").encode("utf-8")


def write_tar(spec, output, mode):
    kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
             "hardlink": tarfile.LNKTYPE, "chardev": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}
    with tarfile.open(output, mode, format=tarfile.PAX_FORMAT) as tar:
        for entry in spec["entries"]:
            kind = entry.get("type", "file")
            info = tarfile.TarInfo(entry["name"])
            info.type = kinds[kind]
            info.mtime = entry.get("mtime", int(time.time()))
            info.mode = entry.get("mode", 0o755 if kind == "dir" else 0o644)
            if kind in ("symlink", "hardlink"):
                info.linkname = entry["target"]
            if kind == "chardev":
                info.devmajor, info.devminor = 1, 3
            if kind == "file":
                data = data_of(entry)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)


def write_zip(spec, output):
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in spec["entries"]:
            if entry.get("type", "file") == "dir":
                z.writestr(zipfile.ZipInfo(entry["name"]), b"")
            else:
                z.writestr(entry["name"], data_of(entry))
    claims = {e["name"]: e["declared_size"] for e in spec["entries"] if "declared_size" in e}
    if claims:
        declare_sizes(output, claims)


def declare_sizes(output, claims):
    """Writes the claimed uncompressed sizes into the local headers and the central directory."""
    with open(output, "rb") as f:
        data = bytearray(f.read())
    end = data.rfind(b"PK\x05\x06")
    count = struct.unpack_from("<H", data, end + 10)[0]
    at = struct.unpack_from("<I", data, end + 16)[0]
    for _ in range(count):
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, at + 28)
        local = struct.unpack_from("<I", data, at + 42)[0]
        name = data[at + 46:at + 46 + name_length].decode()
        if name in claims:
            struct.pack_into("<I", data, at + 24, claims[name])
            struct.pack_into("<I", data, local + 22, claims[name])
        at += 46 + name_length + extra_length + comment_length
    with open(output, "wb") as f:
        f.write(data)


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    fmt = spec.get("format", "tar.gz")
    if fmt == "zip":
        write_zip(spec, sys.argv[2])
    else:
        write_tar(spec, sys.argv[2], {"tar.gz": "w:gz", "tar.bz2": "w:bz2"}[fmt])


if __name__ == "__main__":
    main()
