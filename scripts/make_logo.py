#!/usr/bin/env python3
"""Draws the page's logo, frontend/vantrel-logo.png (1024 x 1024 RGBA).

Plain Python (zlib only): a rounded indigo-to-blue tile with a white prompt
chevron and a gold cursor bar. Edges are anti-aliased from signed distances.
Run from anywhere: python3 scripts/make_logo.py
"""
import math
import os
import struct
import zlib

SIZE = 1024


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def sd_round_rect(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - r


def sd_capsule(px, py, ax, ay, bx, by, r):
    pax, pay = px - ax, py - ay
    bax, bay = bx - ax, by - ay
    h = clamp((pax * bax + pay * bay) / (bax * bax + bay * bay))
    return math.hypot(pax - bax * h, pay - bay * h) - r


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


INDIGO = (0x0B, 0x35, 0x58)
BLUE = (0x00, 0x6B, 0xFF)
WHITE = (0xF8, 0xFB, 0xFF)
GOLD = (0xFF, 0xA6, 0x00)


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    tile = clamp(0.5 - sd_round_rect(px, py, 512, 512, 448, 448, 210))
    if tile <= 0.0:
        return (0, 0, 0, 0)
    t = clamp((px + py) / (2 * SIZE) * 1.1 - 0.05) * 0.62
    col = mix(INDIGO, BLUE, t)
    chevron = clamp(0.5 - min(sd_capsule(px, py, 312, 336, 512, 512, 54),
                              sd_capsule(px, py, 512, 512, 312, 688, 54)))
    col = mix(col, WHITE, chevron)
    cursor = clamp(0.5 - sd_round_rect(px, py, 668, 664, 112, 42, 30))
    col = mix(col, GOLD, cursor)
    return (col[0], col[1], col[2], 255 * tile)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            row += bytes((int(r + 0.5), int(g + 0.5), int(b + 0.5), int(a + 0.5)))
        rows.append(bytes(row))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontend", "vantrel-logo.png")
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))
    print(os.path.normpath(out))


if __name__ == "__main__":
    main()
