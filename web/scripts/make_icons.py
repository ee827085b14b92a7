#!/usr/bin/env python3
"""Draws the interface's icons into web/public/ from one geometry.

The "ZK" mark is a few straight-edged polygons on a 100 x 100 grid. The SVG
files carry them as paths; the PNG files are rasterised here (scanline fill
with 16 sub-rows per pixel and exact horizontal coverage, so edges are
smooth) and written with zlib; favicon.ico packs PNG images of 16, 32 and
48 pixels. Only the standard library is used, and the output is the same
byte for byte on every run, so the committed files change only when this
script does.

    python3 web/scripts/make_icons.py [public-dir]
"""

import math
import os
import struct
import sys
import zlib

# The mark: a "Z" and a "K" side by side, their strokes 9 units thick.
Z = [(14, 26), (48, 26), (48, 35), (27, 65), (48, 65), (48, 74), (14, 74), (14, 65), (35, 35), (14, 35)]
K_STEM = [(54, 26), (63, 26), (63, 74), (54, 74)]
K_ARMS = [(63, 44), (73, 26), (84, 26), (71, 50), (86, 74), (75, 74), (63, 56)]
MARK = [Z, K_STEM, K_ARMS]

BLUE = (0x00, 0x86, 0xBD)  # the manifest's theme colour
ORANGE = (0xE8, 0x74, 0x1C)
DARK = (0x10, 0x11, 0x13)  # the page shell's theme colour
WHITE = (0xFF, 0xFF, 0xFF)

TILE_RADIUS = 22  # corner radius of the rounded tile, in grid units


def rounded_square(size, radius, steps=12):
    """The outline of a size x size square with rounded corners."""
    pts = []
    corners = [(size - radius, radius, -90), (size - radius, size - radius, 0),
               (radius, size - radius, 90), (radius, radius, 180)]
    for cx, cy, start in corners:
        for i in range(steps + 1):
            a = math.radians(start + 90 * i / steps)
            pts.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    return pts


def transform(polygon, scale, dx=0.0, dy=0.0):
    return [(x * scale + dx, y * scale + dy) for x, y in polygon]


def coverage(polygons, width, height, sub=16):
    """Per-pixel coverage (0..1) of the union of non-overlapping polygons.

    Each pixel row is cut into `sub` sub-rows; on each, the spans inside a
    polygon (even-odd crossings) add their exact horizontal extent to the
    pixels they cross.
    """
    cov = [[0.0] * width for _ in range(height)]
    edges = []
    for poly in polygons:
        n = len(poly)
        for i in range(n):
            (x0, y0), (x1, y1) = poly[i], poly[(i + 1) % n]
            if y0 != y1:
                edges.append((x0, y0, x1, y1))
    weight = 1.0 / sub
    for py in range(height):
        row = cov[py]
        for s in range(sub):
            y = py + (s + 0.5) / sub
            xs = []
            for x0, y0, x1, y1 in edges:
                if (y0 <= y < y1) or (y1 <= y < y0):
                    xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                a, b = max(a, 0.0), min(b, float(width))
                if b <= a:
                    continue
                ia, ib = int(a), min(int(b), width - 1)
                if ia == ib:
                    row[ia] += (b - a) * weight
                    continue
                row[ia] += (ia + 1 - a) * weight
                for x in range(ia + 1, ib):
                    row[x] += weight
                row[ib] += (b - ib) * weight
    return cov


def render(size, background, foreground, maskable=False):
    """RGBA rows of an icon: the mark on a rounded tile, or, maskable, on a
    full square with the mark inside the central safe circle."""
    scale = size / 100.0
    if maskable:
        tile = [(0, 0), (size, 0), (size, size), (0, size)]
        # A maskable icon may be cut to a circle of 80 % of its width: the
        # mark is shrunk to 62 % around the centre so its corners stay in.
        k = 0.62
        mark = [transform(p, scale * k, size * (1 - k) / 2, size * (1 - k) / 2) for p in MARK]
    else:
        tile = transform(rounded_square(100, TILE_RADIUS), scale)
        mark = [transform(p, scale) for p in MARK]
    tile_cov = coverage([tile], size, size)
    mark_cov = coverage(mark, size, size)
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            t = min(tile_cov[y][x], 1.0)
            m = min(mark_cov[y][x], 1.0)
            # The mark lies inside the tile: blend it over the tile colour,
            # the tile's own coverage is the pixel's opacity.
            rgb = [round(bg + (fg - bg) * m) for bg, fg in zip(background, foreground)]
            row += bytes(rgb) + bytes([round(255 * t)])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)  # filter "none" on every row
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    """An ICO file of (size, png bytes) entries, largest last."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


def svg_path(polygon):
    def num(v):
        return ("%.2f" % v).rstrip("0").rstrip(".")

    return "M" + " L".join("%s %s" % (num(x), num(y)) for x, y in polygon) + " Z"


def svg(background, foreground, size=None):
    """The mark on its rounded tile; `size` adds width and height in pixels
    (a logo shown by height with automatic width needs them)."""
    dims = ' width="%d" height="%d"' % (size, size) if size else ""
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100"%s role="img" aria-label="ZK">' % dims,
             '<rect width="100" height="100" rx="%d" fill="%s"/>' % (TILE_RADIUS, hex_colour(background)),
             '<path fill="%s" d="%s"/>' % (hex_colour(foreground), " ".join(svg_path(p) for p in MARK)),
             "</svg>"]
    return "\n".join(parts) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    public = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "public")
    img = os.path.join(public, "img")
    os.makedirs(img, exist_ok=True)

    def write(path, data):
        mode = "w" if isinstance(data, str) else "wb"
        with open(path, mode) as f:
            f.write(data)

    # Tab icons: the dark tile for light browser chrome, the light one for
    # dark chrome (the page swaps them by the colour scheme).
    write(os.path.join(img, "favicon-dark.svg"), svg(DARK, WHITE))
    write(os.path.join(img, "favicon-light.svg"), svg(WHITE, DARK))
    # The maker's logo: the application icon's tile in the theme colour.
    write(os.path.join(img, "zk.svg"), svg(BLUE, WHITE, size=64))

    for name, colour in (("", BLUE), ("-orange", ORANGE)):
        for size in (192, 512):
            write(os.path.join(img, "icon-%d%s.png" % (size, name)), png(render(size, colour, WHITE), size))
        write(os.path.join(img, "icon-512-maskable%s.png" % name),
              png(render(512, colour, WHITE, maskable=True), 512))

    write(os.path.join(public, "favicon.ico"),
          ico([(s, png(render(s, DARK, WHITE), s)) for s in (16, 32, 48)]))


if __name__ == "__main__":
    main()
