#!/usr/bin/python3
"""Writes the H8 decoder-oracle cases: every first word with a zero tail,
then every second-word first byte, with a set of second bytes, under each
prefix and multi-word form. Each case is 16 bytes, padded with zero bytes
(NOP), so that objdump resynchronises at every case."""
import sys

STRIDE = 16
PREFIXES = [0x0100, 0x0110, 0x0120, 0x0130, 0x0140, 0x0141, 0x01C0, 0x01D0, 0x01E0, 0x01F0,
            0x7B5C, 0x7BD4, 0x7C10, 0x7D10, 0x7E40, 0x7F40, 0x7810]
SECOND = [0x00, 0x04, 0x08, 0x0C, 0x10, 0x12, 0x20, 0x28, 0x2C, 0x70, 0x71, 0x78, 0x80, 0x88, 0x8F,
          0xA0, 0xA8, 0xF0, 0xF8, 0x24, 0x87]


def main(path):
    out = bytearray()
    for w in range(0x10000):
        out += bytes([w >> 8, w & 0xFF]) + bytes(STRIDE - 2)
    for p in PREFIXES:
        for hi in range(256):
            for lo in SECOND:
                out += bytes([p >> 8, p & 0xFF, hi, lo]) + bytes(STRIDE - 4)
    # 01 00 78 / 01 40 78: the (d:24,ERs) forms with their third word.
    for p in (0x0100, 0x0140):
        for hi in range(256):
            for lo in SECOND:
                out += bytes([p >> 8, p & 0xFF, 0x78, 0x10, hi, lo]) + bytes(STRIDE - 6)
    # The canonical MOV.L (d:24,ERs) forms: loads 78 s0 6B 2d, stores
    # 78 (8|d)0 6B As.
    for r in range(8):
        for k in range(8):
            out += bytes([0x01, 0x00, 0x78, r << 4, 0x6B, 0x20 | k]) + bytes(STRIDE - 6)
            out += bytes([0x01, 0x00, 0x78, 0x80 | (r << 4), 0x6B, 0xA0 | k]) + bytes(STRIDE - 6)
    # The canonical LDC/STC (d:24,ERs) forms for every register.
    for p in (0x0140, 0x0141):
        for r in range(8):
            for third in (0x6B20, 0x6BA0):
                out += bytes([p >> 8, p & 0xFF, 0x78, r << 4, third >> 8, third & 0xFF]) + bytes(STRIDE - 6)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
