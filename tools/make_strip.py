#!/usr/bin/env python3
"""Draws docs/strip.png for the README: the demonstration pair on top, and
below it the pair mixed at 0, 25, 50, 75 and 100 by the built library.

    tools/make_strip.py BUILD_DIR [OUT.png]

BUILD_DIR holds kolmu-host, kolmu-samples and the library (e.g. build/release).
PNG is only the documentation's format; the library itself never writes it.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

GAP = 6
PERCENTS = (0, 25, 50, 75, 100)


def read_bmp24(path):
    data = open(path, "rb").read()
    width, height = struct.unpack_from("<ii", data, 18)
    row = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(abs(height)):
        at = 54 + row * (abs(height) - 1 - y if height > 0 else y)
        line = bytearray()
        for x in range(width):
            b, g, r = data[at + 3 * x : at + 3 * x + 3]
            line += bytes((r, g, b))
        rows.append(line)
    return width, abs(height), rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    open(path, "wb").write(png)


def main():
    build = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "docs/strip.png")
    with tempfile.TemporaryDirectory() as work:
        run = lambda *args: subprocess.run(args, cwd=work, check=True, stdout=subprocess.DEVNULL)
        run(os.path.join(build, "kolmu-samples"), "day.bmp", "night.bmp")
        images = []
        for p in PERCENTS:
            run(os.path.join(build, "kolmu-host"), "day.bmp", "night.bmp", str(p))
            images.append(read_bmp24(os.path.join(work, "kolmu.bmp")))
        day = read_bmp24(os.path.join(work, "day.bmp"))
        night = read_bmp24(os.path.join(work, "night.bmp"))
    w, h, _ = day
    total_w = len(PERCENTS) * w + (len(PERCENTS) - 1) * GAP
    white = bytes((255, 255, 255))
    canvas = [bytearray(white * total_w) for _ in range(2 * h + GAP)]
    def place(image, x0, y0):
        for y, line in enumerate(image[2]):
            canvas[y0 + y][3 * x0 : 3 * (x0 + w)] = line
    # The pair sits above the two ends of the row it makes.
    place(day, 0, 0)
    place(night, total_w - w, 0)
    for i, image in enumerate(images):
        place(image, i * (w + GAP), h + GAP)
    write_png(out, total_w, 2 * h + GAP, canvas)


if __name__ == "__main__":
    main()
