#!/usr/bin/python3
"""The framework's screenshots against the X server's picture of the screen.

Usage: screenshot_check.py WINE_WRAPPER PROBE.exe OUTDIR

Starts the probe (tests/win/programs/screenshot_probe.cpp) under wine on the
run's display, waits until it has taken its screenshots, takes the root
window with xwd, lets the probe end, and checks:
- screen.bmp equals the X server's picture pixel by pixel outside the
  cursor's rectangle, and differs inside it (the cursor is drawn in);
- app.bmp is the bounding box of the probe's windows, each window's visible
  part as on the screen, everything else white;
- screen.png passes pngcheck and decodes to the palette mapping of the
  screenshot (tests/pictures/picture_check.py).
The pictures stay in OUTDIR for a person to look at.
"""
import os
import struct
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import picture_check  # noqa: E402


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, version, fmt, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if version != 7 or fmt != 2 or bits_per_pixel not in (24, 32):
        raise ValueError(f"unexpected xwd: version {version} format {fmt} bpp {bits_per_pixel}")
    at = header_size + ncolors * 12
    order = "little" if byte_order == 0 else "big"
    step = bits_per_pixel // 8

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    image = Image.new("RGB", (width, height))
    pixels = []
    for y in range(height):
        row = data[at + y * bytes_per_line: at + y * bytes_per_line + width * step]
        for x in range(width):
            v = int.from_bytes(row[x * step:(x + 1) * step], order)
            pixels.append(((v & red_mask) >> rs, (v & green_mask) >> gs, (v & blue_mask) >> bs))
    image.putdata(pixels)
    return image


def main():
    wine, probe, out = sys.argv[1:4]
    if not os.environ.get("DISPLAY"):
        print("no display: skipped")
        return 77
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    windows_out = subprocess.run(["winepath", "-w", out], capture_output=True, text=True).stdout.strip()
    process = subprocess.Popen([wine, probe, windows_out])
    ready = os.path.join(out, "ready")
    for _ in range(600):
        if os.path.exists(ready) or process.poll() is not None:
            break
        time.sleep(0.1)
    if not os.path.exists(ready):
        process.kill()
        print("the probe never got ready")
        return 1
    xwd_path = os.path.join(out, "x-server.xwd")
    subprocess.run(["xwd", "-root", "-silent", "-out", xwd_path], check=True)
    open(os.path.join(out, "done"), "w").close()
    if process.wait(timeout=60) != 0:
        print("the probe could not take or save its screenshots")
        return 1

    info = {}
    windows = []
    for line in open(os.path.join(out, "info.txt")):
        key, *values = line.split()
        if key == "window":
            windows.append(tuple(int(v) for v in values))
        else:
            info[key] = [int(v) for v in values]
    x_server = read_xwd(xwd_path)
    x_server.save(os.path.join(out, "x-server.png"))
    screen = Image.open(os.path.join(out, "screen.bmp")).convert("RGB")
    problems = []
    if screen.size != x_server.size:
        problems.append(f"screen {screen.size}, X server {x_server.size}")
    cx, cy, cw, ch = info["cursor"]
    ox, oy = info["origin"]
    # The cursor's image lies within its size around the position (the hot
    # spot is inside the image).
    cursor_box = (cx - ox - cw, cy - oy - ch, cx - ox + cw, cy - oy + ch)
    outside = inside = 0
    a, b = screen.load(), x_server.load()
    for y in range(min(screen.size[1], x_server.size[1])):
        for x in range(min(screen.size[0], x_server.size[0])):
            if a[x, y] == b[x, y]:
                continue
            if cursor_box[0] <= x < cursor_box[2] and cursor_box[1] <= y < cursor_box[3]:
                inside += 1
            else:
                outside += 1
    if outside:
        problems.append(f"{outside} pixels differ outside the cursor")
    if not inside:
        problems.append("no cursor drawn in the screenshot")

    app = Image.open(os.path.join(out, "app.bmp")).convert("RGB")
    left = min(w[0] for w in windows) - ox
    top = min(w[1] for w in windows) - oy
    right = max(w[2] for w in windows) - ox
    bottom = max(w[3] for w in windows) - oy
    if app.size != (right - left, bottom - top):
        problems.append(f"application screenshot {app.size}, windows' box {(right - left, bottom - top)}")
    else:
        p = app.load()
        wrong = 0
        for y in range(app.size[1]):
            for x in range(app.size[0]):
                sx, sy = x + left, y + top
                covered = any(w[0] - ox <= sx < w[2] - ox and w[1] - oy <= sy < w[3] - oy for w in windows)
                in_cursor = cursor_box[0] <= sx < cursor_box[2] and cursor_box[1] <= sy < cursor_box[3]
                want = b[sx, sy] if covered else (255, 255, 255)
                if p[x, y] != want and not in_cursor:
                    wrong += 1
        if wrong:
            problems.append(f"{wrong} pixels of the application screenshot are wrong")

    problem = picture_check.check(out, "screen")
    if problem:
        problems.append(f"screen.png: {problem}")
    for line in problems:
        print(line)
    if not problems:
        print(f"screenshots match the X server's picture ({screen.size[0]}x{screen.size[1]}, "
              f"{inside} cursor pixels); application {app.size[0]}x{app.size[1]}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
