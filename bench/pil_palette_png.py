#!/usr/bin/python3
"""PIL's palette PNG of a picture, for the PNG benchmark.

Usage: pil_palette_png.py PICTURE.bmp LEVEL
Prints: the PNG's size in bytes, the seconds for quantize and save
together, and the seconds of quantize alone (best of three each).
"""
import io
import sys
import time

from PIL import Image


def main():
    source = Image.open(sys.argv[1]).convert("RGB")
    level = int(sys.argv[2])
    best = best_q = None
    size = 0
    for _ in range(3):
        start = time.perf_counter()
        palette = source.quantize(256)
        middle = time.perf_counter()
        out = io.BytesIO()
        palette.save(out, "PNG", compress_level=level)
        end = time.perf_counter()
        size = out.tell()
        best = end - start if best is None else min(best, end - start)
        best_q = middle - start if best_q is None else min(best_q, middle - start)
    print(size, best, best_q)


if __name__ == "__main__":
    main()
