#!/usr/bin/env python3
"""Draws the applet's icon (resource 101) and the About page's banner (158).

The results are kept in the tree so that a build needs nothing but windres.
Run from this folder after changing the drawing."""
import struct

NAVY = (0x7f, 0x3f, 0x1f)   # blue, green, red
GOLD = (0x20, 0xc0, 0xf0)
WHITE = (0xff, 0xff, 0xff)


def icon_pixel(x, y):
    if 6 <= x <= 25 and 8 <= y <= 23:
        if 10 <= x <= 21 and (12 <= y <= 14 or 17 <= y <= 19):
            return NAVY
        return GOLD
    return NAVY


def dib_rows(width, height, pixel):
    rows = b""
    for y in range(height - 1, -1, -1):  # bottom-up
        row = b"".join(bytes(pixel(x, y)) for x in range(width))
        row += b"\0" * ((4 - len(row) % 4) % 4)
        rows += row
    return rows


def write_icon(path):
    w = h = 32
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 24, 0, 0, 0, 0, 0, 0)
    xor = dib_rows(w, h, icon_pixel)
    mask = b"\0" * (4 * h)  # 32 bits a row, all opaque
    image = header + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w, h, 0, 0, 1, 24, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(directory + entry + image)


def banner_pixel(x, y):
    # A horizontal shade from navy to light blue with a gold rule below.
    if 34 <= y <= 36:
        return GOLD
    t = x / 299.0
    return tuple(int(a + (b - a) * t) for a, b in zip(NAVY, (0xe0, 0xa0, 0x7f)))


def write_bitmap(path):
    w, h = 300, 40
    pixels = dib_rows(w, h, banner_pixel)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(path, "wb") as f:
        f.write(head + info + pixels)


write_icon("kvncfg.ico")
write_bitmap("banner.bmp")
