#!/usr/bin/env python3
"""Writes the hand-made lens archives of the archive tests.

Usage: maketar.py KIND OUT

The results are committed in testdata/lensdb/KIND.tar.bz2 (the bombs
compress to a few kilobytes); run this again only to change them.

Python's own tarfile and bz2 modules make them, so that member types the
GNU tar command does not write on request (old-style regular files, device
members, names with "../") can be tested. Kinds:

  mixed        every kind of member; five lenses must come out of it
  broken-only  only damaged .xml members, a directory and a text file
  empty-doc    one .xml member with a root element and no lens
  bomb-one     one skipped member of 300 MiB of zeros
  bomb-many    twenty .xml members of 14 MiB of spaces each
"""

import bz2
import io
import sys
import tarfile


def lens_doc(maker, model, pad=0):
    body = (
        '<lensdatabase version="1"><lens><maker>%s</maker><model>%s</model>'
        "<cropfactor>1</cropfactor><calibration>"
        '<distortion model="poly3" focal="50" k1="0.01"/></calibration></lens>'
        "</lensdatabase>" % (maker, model)
    ).encode()
    if pad:
        body += b" " * (pad - len(body))
    return body


class Zeros(io.RawIOBase):
    """n bytes of one value, without holding them."""

    def __init__(self, n, byte=b"\0"):
        self.left = n
        self.byte = byte

    def readable(self):
        return True

    def readinto(self, b):
        k = min(len(b), self.left)
        b[:k] = self.byte * k
        self.left -= k
        return k


def add(tar, name, kind=tarfile.REGTYPE, data=b"", linkname="", size=None, fileobj=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    info.mode = 0o644
    if kind in (tarfile.REGTYPE, tarfile.AREGTYPE):
        info.size = len(data) if size is None else size
        tar.addfile(info, fileobj or io.BytesIO(data))
    else:
        tar.addfile(info)


MIB = 1 << 20


def mixed(tar):
    add(tar, "./version_1/", tarfile.DIRTYPE)
    add(tar, "./version_1/a.xml", data=lens_doc("A", "Lens A 50mm"))
    add(tar, "./version_1/B.XML", data=lens_doc("B", "Lens B 50mm"))
    add(tar, "old/", tarfile.AREGTYPE)  # old-style type with a "/": a directory
    add(tar, "old.xml", tarfile.AREGTYPE, data=lens_doc("C", "Lens C 50mm"))
    add(tar, "link.xml", tarfile.SYMTYPE, linkname="version_1/a.xml")
    add(tar, "hard.xml", tarfile.LNKTYPE, linkname="./version_1/a.xml")
    add(tar, "dev.xml", tarfile.CHRTYPE)
    add(tar, "fifo.xml", tarfile.FIFOTYPE)
    add(tar, "../../etc/evil.xml", data=lens_doc("D", "Lens D 50mm"))
    add(tar, "notes.txt", data=lens_doc("T", "Text 50mm"))
    add(tar, "broken.xml", data=b"<lensdatabase><lens><model>Broken")
    add(tar, "over.xml", data=lens_doc("O", "Over 50mm", 16 * MIB + 1))
    add(tar, "edge.xml", data=lens_doc("E", "Edge 50mm", 16 * MIB))


def broken_only(tar):
    add(tar, "version_1/", tarfile.DIRTYPE)
    add(tar, "version_1/one.xml", data=b"<lensdatabase>")
    add(tar, "version_1/two.XML", data=b"not xml at all")
    add(tar, "version_1/lenses.txt", data=lens_doc("T", "Text 50mm"))


def empty_doc(tar):
    add(tar, "empty.xml", data=b'<lensdatabase version="1"><mount><name>X</name></mount></lensdatabase>')


def bomb_one(tar):
    add(tar, "zeros.bin", size=300 * MIB, fileobj=Zeros(300 * MIB))


def bomb_many(tar):
    for i in range(20):
        add(tar, "part%02d.xml" % i, size=14 * MIB, fileobj=Zeros(14 * MIB, b" "))


def main():
    kind, out = sys.argv[1], sys.argv[2]
    build = {
        "mixed": mixed,
        "broken-only": broken_only,
        "empty-doc": empty_doc,
        "bomb-one": bomb_one,
        "bomb-many": bomb_many,
    }[kind]
    with tarfile.open(out, "w:bz2", format=tarfile.GNU_FORMAT, compresslevel=1) as tar:
        build(tar)


if __name__ == "__main__":
    main()
