#!/usr/bin/env python3
"""Writes icon.ico: the program's window icon (resource 23).

The picture: the green outline of the room box the headset shows, seen at
a slant, with an orange controller sphere in front of it, on a dark rounded
square. Five sizes: 16, 32, 48 and 64 pixels as 32-bit bitmaps (which the
X11 window also reads), 256 pixels as PNG. Drawn with 4 x 4 samples per
pixel. Deterministic: running it again gives the same bytes.

Usage: make_icon.py [output path]
"""

import math
import os
import struct
import sys
import zlib

SIZES = [16, 32, 48, 64, 256]
PNG_SIZES = {256}
SAMPLES = 4  # per axis

BACKGROUND = (0x1B, 0x22, 0x33)
ROOM = (0x3D, 0xDC, 0x84)
SPHERE = (0xFF, 0x9A, 0x3C)

# In units of the icon's side, y downwards.
CORNER_RADIUS = 0.2
FRONT = ((0.17, 0.36), (0.60, 0.79))  # the box's near face: top left, bottom right
DEPTH = (0.20, -0.20)  # where the far face lies from the near one
SPHERE_CENTRE = (0.64, 0.64)
SPHERE_RADIUS = 0.19
LIGHT = (-0.5, -0.6, 0.62)  # towards the upper left, out of the picture


def box_edges():
    (x0, y0), (x1, y1) = FRONT
    near = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    far = [(x + DEPTH[0], y + DEPTH[1]) for x, y in near]
    edges = []
    for i in range(4):
        edges.append((near[i], near[(i + 1) % 4]))
        edges.append((far[i], far[(i + 1) % 4]))
        edges.append((near[i], far[i]))
    return edges


EDGES = box_edges()


def segment_distance(p, a, b):
    ax, ay = a
    bx, by = b
    px, py = p
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_rounded_square(x, y):
    r = CORNER_RADIUS
    cx = min(max(x, r), 1.0 - r)
    cy = min(max(y, r), 1.0 - r)
    return 0.0 <= x <= 1.0 and 0.0 <= y <= 1.0 and math.hypot(x - cx, y - cy) <= r


def sphere_colour(x, y):
    """The shaded sphere's colour at (x, y), or None outside it."""
    dx = (x - SPHERE_CENTRE[0]) / SPHERE_RADIUS
    dy = (y - SPHERE_CENTRE[1]) / SPHERE_RADIUS
    d2 = dx * dx + dy * dy
    if d2 > 1.0:
        return None
    nz = math.sqrt(1.0 - d2)
    length = math.sqrt(sum(c * c for c in LIGHT))
    lx, ly, lz = (c / length for c in LIGHT)
    diffuse = max(0.0, dx * lx + dy * ly + nz * lz)
    # Half-vector towards a viewer straight in front.
    hx, hy, hz = lx, ly, lz + 1.0
    hl = math.sqrt(hx * hx + hy * hy + hz * hz)
    specular = max(0.0, (dx * hx + dy * hy + nz * hz) / hl) ** 24
    shade = 0.35 + 0.65 * diffuse
    return tuple(min(255.0, c * shade + 255.0 * 0.55 * specular) for c in SPHERE)


def sample_colour(x, y, line_width):
    """RGBA (floats 0-255) of one sample."""
    if not inside_rounded_square(x, y):
        return (0.0, 0.0, 0.0, 0.0)
    colour = sphere_colour(x, y)
    if colour is not None:
        return colour + (255.0,)
    for a, b in EDGES:
        if segment_distance((x, y), a, b) <= line_width / 2.0:
            return tuple(float(c) for c in ROOM) + (255.0,)
    return tuple(float(c) for c in BACKGROUND) + (255.0,)


def render(size):
    """Rows of RGBA byte tuples, top row first."""
    # Lines at least about a pixel wide, so the box survives at 16 pixels.
    line_width = max(0.045, 1.3 / size)
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            total = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    r, g, b, a = sample_colour(x, y, line_width)
                    # Colour weighted by coverage, so edges do not darken.
                    total[0] += r * a
                    total[1] += g * a
                    total[2] += b * a
                    total[3] += a
            alpha = total[3] / (SAMPLES * SAMPLES)
            if total[3] == 0.0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(c / total[3])) for c in total[:3]) + (int(round(alpha)),))
        rows.append(row)
    return rows


def bitmap_entry(rows):
    """A 32-bit BMP picture for an icon file: header, BGRA rows bottom-up, mask."""
    size = len(rows)
    mask_row_bytes = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4 + mask_row_bytes * size,
                         0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row_bytes)
        for x, (r, g, b, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png_entry(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for pixel in row:
            raw += bytes(pixel)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def icon_file():
    pictures = []
    for size in SIZES:
        rows = render(size)
        pictures.append((size, png_entry(rows) if size in PNG_SIZES else bitmap_entry(rows)))
    out = struct.pack("<HHH", 0, 1, len(pictures))
    offset = 6 + 16 * len(pictures)
    for size, data in pictures:
        side = size if size < 256 else 0  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in pictures:
        out += data
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.ico")
    with open(path, "wb") as f:
        f.write(icon_file())


if __name__ == "__main__":
    main()
