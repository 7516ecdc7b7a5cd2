#!/usr/bin/env python3
"""Writes the launcher icons under data/icons/hicolor from the window icon.

The PNGs (16 to 256 pixels) are the window icon, src/shell/icon/vantrel-icon.png,
scaled down by area averaging, so a launcher, a task switcher and the running
window all show the same picture. The scalable SVG draws the same shapes that
scripts/make-icon.py paints into the window icon; change both together.
Plain Python (zlib only). Run from anywhere: python3 scripts/make-desktop-icons.py
"""
import os
import struct
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SOURCE = os.path.join(ROOT, "src", "shell", "icon", "vantrel-icon.png")
OUT = os.path.join(ROOT, "data", "icons", "hicolor")
NAME = "vantrel-terminal"
SIZES = (16, 24, 32, 48, 64, 128, 256)

# The shapes of scripts/make-icon.py in its 1024 x 1024 frame: a rounded tile,
# a chevron drawn as a thick stroke with round ends, and an underscore bar.
SVG = """<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
  <rect x="64" y="64" width="896" height="896" rx="180" ry="180" fill="#1e293b"/>
  <polyline points="280,340 470,512 280,684" fill="none" stroke="#2dd4bf" stroke-width="88"
            stroke-linecap="round" stroke-linejoin="round"/>
  <rect x="540" y="640" width="220" height="72" fill="#e2e8f0"/>
</svg>
"""


def read_png_rgba(path):
    """Decodes an 8-bit RGBA, non-interlaced PNG into (width, height, rows of bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("%s: not a PNG file" % path)
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise SystemExit("%s: expected 8-bit RGBA without interlacing" % path)
    raw = zlib.decompress(b"".join(idat))
    stride, bpp = width * 4, 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 0xFF
        elif kind != 0:
            raise SystemExit("%s: unknown row filter %d" % (path, kind))
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def write_png(path, size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))


def weights(src, dst):
    """For each output cell, the input cells it covers and by how much."""
    scale = src / dst
    out = []
    for o in range(dst):
        lo, hi = o * scale, (o + 1) * scale
        cells = []
        for i in range(int(lo), min(src, int(hi) + 1)):
            w = min(hi, i + 1) - max(lo, i)
            if w > 1e-9:
                cells.append((i, w))
        out.append(cells)
    return out


def scale_down(width, height, rows, size):
    """Area-averages to size x size. Colours are weighted by alpha, so the
    transparent corners do not darken or tint the tile's rounded edge."""
    wx, wy = weights(width, size), weights(height, size)
    # Horizontal pass on premultiplied values: per input row, size x 4 sums.
    across = []
    for line in rows:
        out = []
        for cells in wx:
            r = g = b = a = 0.0
            for i, w in cells:
                p = i * 4
                al = line[p + 3] * w
                r += line[p] * al
                g += line[p + 1] * al
                b += line[p + 2] * al
                a += al
            out.append((r, g, b, a))
        across.append(out)
    area = (width / size) * (height / size)
    result = []
    for cells in wy:
        line = bytearray()
        for x in range(size):
            r = g = b = a = 0.0
            for y, w in cells:
                pr, pg, pb, pa = across[y][x]
                r += pr * w
                g += pg * w
                b += pb * w
                a += pa * w
            if a <= 0.0:
                line += b"\x00\x00\x00\x00"
                continue
            line += bytes((min(255, int(r / a + 0.5)), min(255, int(g / a + 0.5)),
                           min(255, int(b / a + 0.5)), min(255, int(a / area + 0.5))))
        result.append(line)
    return result


def main():
    width, height, rows = read_png_rgba(SOURCE)
    for size in SIZES:
        folder = os.path.join(OUT, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, NAME + ".png")
        write_png(path, size, scale_down(width, height, rows, size))
        print(os.path.relpath(path, ROOT))
    folder = os.path.join(OUT, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, NAME + ".svg")
    with open(path, "w") as f:
        f.write(SVG)
    print(os.path.relpath(path, ROOT))


if __name__ == "__main__":
    main()
