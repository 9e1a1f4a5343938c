#!/usr/bin/env python3
"""Draws the stylesheet's small images (the drop-down and step arrows, the tick of a ticked box)
into data/ui/gui/images as PNG, at 1x and 2x. Plain Python: the strokes are rasterised with 4x4
supersampling, so the files can be made again anywhere without an image library.
  scripts/make_style_images.py [OUT_DIR]"""
import math
import os
import struct
import sys
import zlib

import re

# The colours come from the palette, as every other colour of the tray does.
PALETTE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "gui", "style", "palette.h")


def palette_colour(name):
    text = open(PALETTE, encoding="utf-8").read()
    m = re.search(r'\b%s = "#([0-9a-fA-F]{6})"' % name, text)
    if not m:
        sys.exit("palette.h has no %s" % name)
    return tuple(int(m.group(1)[i:i + 2], 16) for i in (0, 2, 4))


SECONDARY = palette_colour("TEXT_SECONDARY")
MUTED = palette_colour("TEXT_MUTED")
WHITE = palette_colour("TEXT_PRIMARY")


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def draw(w, h, points, width, colour, scale):
    """A polyline through points (in 1x units) of the given stroke width, at the given scale."""
    W, H = w * scale, h * scale
    pts = [(x * scale, y * scale) for x, y in points]
    half = width * scale / 2
    rows = []
    n = 4
    for y in range(H):
        row = bytearray([0])  # filter type 0
        for x in range(W):
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    px, py = x + (sx + 0.5) / n, y + (sy + 0.5) / n
                    if any(seg_dist(px, py, *pts[i], *pts[i + 1]) <= half for i in range(len(pts) - 1)):
                        hits += 1
            row += bytes(colour) + bytes([round(255 * hits / (n * n))])
        rows.append(bytes(row))
    return png(W, H, b"".join(rows))


def png(w, h, raw):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


IMAGES = {
    # name: (width, height, polyline, stroke width, colour)
    "arrow_down": (10, 6, [(1, 1), (5, 5), (9, 1)], 1.6, SECONDARY),
    "arrow_down_disabled": (10, 6, [(1, 1), (5, 5), (9, 1)], 1.6, MUTED),
    "arrow_up": (10, 6, [(1, 5), (5, 1), (9, 5)], 1.6, SECONDARY),
    "arrow_up_disabled": (10, 6, [(1, 5), (5, 1), (9, 5)], 1.6, MUTED),
    "tick": (12, 12, [(2.2, 6.4), (5, 9.2), (10, 3)], 2.0, WHITE),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "ui", "gui", "images")
    os.makedirs(out, exist_ok=True)
    for name, (w, h, pts, width, colour) in IMAGES.items():
        for scale, suffix in ((1, ""), (2, "@2x")):
            with open(os.path.join(out, f"{name}{suffix}.png"), "wb") as f:
                f.write(draw(w, h, pts, width, colour, scale))


if __name__ == "__main__":
    main()
