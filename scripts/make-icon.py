#!/usr/bin/env python3
"""Draws the 1024x1024 window icon (a terminal prompt on a navy tile)."""
import struct, sys, zlib

W = H = 1024
BG = (15, 23, 42)
TILE = (30, 41, 59)
ACCENT = (45, 212, 191)
TEXT = (226, 232, 240)

def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / float(dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5

rows = []
for y in range(H):
    row = bytearray([0])
    for x in range(W):
        a = 0
        c = BG
        if inside_round_rect(x, y, 64, 64, 960, 960, 180):
            a = 255
            c = TILE
            # chevron ">"
            if min(dist_to_segment(x, y, 280, 340, 470, 512), dist_to_segment(x, y, 470, 512, 280, 684)) <= 44:
                c = ACCENT
            # underscore "_"
            elif 540 <= x <= 760 and 640 <= y <= 712:
                c = TEXT
        row += bytes((c[0], c[1], c[2], a))
    rows.append(bytes(row))

def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
