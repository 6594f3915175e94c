#!/usr/bin/env python3
"""Writes the seed tars of the archive walk fuzz target (and manifest seeds).

Usage: walk_seeds.py OUT_WALK_DIR OUT_MANIFEST_DIR
Small roll archives in pax, GNU and ustar layout, plus broken ones: a member
before the manifest, an unnamed member, a wrong checksum, an unsafe path.
"""
import hashlib
import io
import json
import os
import sys
import tarfile


def entry(path, data, codec="store"):
    return {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "codec": codec, "stored": len(data)}


def manifest(files):
    return json.dumps({"format": "korvanel-roll-archive", "version": 1,
                       "created": "2024-05-01T10:00:00.5Z", "rollId": "20240501-a",
                       "roll": {"id": "20240501-a"}, "files": files}, indent=1).encode()


def tar(members, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def main():
    walk, man = sys.argv[1], sys.argv[2]
    a, b = b"hello", b"raw bytes " * 20
    files = [entry("a.txt", a), entry("raw/001.CR3", b)]
    good = [("README.txt", b"readme"), ("manifest.json", manifest(files)),
            ("files/a.txt.store", a), ("files/raw/001.CR3.store", b)]
    seeds = {
        "pax.tar": tar(good),
        "gnu.tar": tar(good, tarfile.GNU_FORMAT),
        "ustar.tar": tar(good, tarfile.USTAR_FORMAT),
        "before.tar": tar([good[2], good[1]]),
        "unnamed.tar": tar([good[1], ("files/x.store", b"x")]),
        "damaged.tar": tar([good[1], ("files/a.txt.store", b"HELLO"), good[3]]),
        "unsafe.tar": tar([("manifest.json", manifest([entry("../x", a)])), ("files/../x.store", a)]),
        "empty-files.tar": tar([("manifest.json", manifest([]))]),
    }
    for name, data in seeds.items():
        with open(os.path.join(walk, name), "wb") as f:
            f.write(data)
    for name, data in {"good.json": manifest(files), "empty.json": manifest([]),
                       "v2.json": manifest(files).replace(b'"version": 1', b'"version": 2')}.items():
        with open(os.path.join(man, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
