#!/usr/bin/python3
"""Checks the framework's PNG files against their BMP sources.

For every NAME.png in the folder: pngcheck -v must find no errors, Python's
PIL must decode it as a palette image of the source's size, and every
decoded pixel must be what the palette mapping makes of the source pixel
(NAME.bmp, also read by PIL): for 8-bit images the nearest palette entry by
the sum of absolute channel differences, decided once per 5-bit cell by the
first pixel (top row first) that falls into it; for 4-bit images the grey
level nearest to (77 red + 151 green + 28 blue) / 256.
"""
import os
import subprocess
import sys

from PIL import Image

GREYS = [0, 28, 52, 73, 92, 109, 125, 140, 155, 170, 185, 199, 213, 227, 241, 255]


def nearest_grey(v):
    return min(range(16), key=lambda k: (abs(GREYS[k] - v), k))


def check(folder, name):
    png_path = os.path.join(folder, name + ".png")
    bmp_path = os.path.join(folder, name + ".bmp")
    run = subprocess.run(["pngcheck", "-v", png_path], capture_output=True, text=True)
    if run.returncode != 0 or "No errors detected" not in run.stdout:
        return f"pngcheck: {run.stdout}{run.stderr}"
    png = Image.open(png_path)
    png.load()
    source = Image.open(bmp_path).convert("RGB")
    if png.mode != "P" or png.size != source.size:
        return f"mode {png.mode} size {png.size}, source {source.size}"
    bits = png.info.get("bits") or (8 if len(png.getpalette()) >= 768 else 4)
    raw = png.getpalette()
    palette = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
    indexes = list(png.getdata())
    pixels = list(source.getdata())
    cache = {}
    grey_png = len(palette) <= 16 or all(palette[k] == (g, g, g) for k, g in enumerate(GREYS))
    for n, ((r, g, b), got) in enumerate(zip(pixels, indexes)):
        if grey_png:
            want = nearest_grey((77 * r + 151 * g + 28 * b) // 256)
            if palette[got][0] != GREYS[want]:
                return f"pixel {n}: grey {palette[got]} for {(r, g, b)}, want level {GREYS[want]}"
            continue
        cell = (b // 8) * 1024 + (g // 8) * 32 + r // 8
        if cell not in cache:
            cache[cell] = min(range(256), key=lambda k: (abs(palette[k][0] - r) + abs(palette[k][1] - g)
                                                          + abs(palette[k][2] - b), k))
        if got != cache[cell]:
            return f"pixel {n}: index {got} for {(r, g, b)}, want {cache[cell]}"
    kind = "grey" if grey_png else "colour"
    print(f"{name}: {png.size[0]}x{png.size[1]} {kind}, {os.path.getsize(png_path)} bytes, pixels match")
    return None


def main():
    folder = sys.argv[1]
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".png"))
    if not names:
        print("no pictures in", folder)
        return 1
    failed = 0
    for name in names:
        problem = check(folder, name)
        if problem:
            print(f"{name}: {problem}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
