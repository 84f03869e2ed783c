#!/usr/bin/env python3
"""A windowed program's crash mailed with its screenshot, inside netns-run.

faxor_box_example_automail.exe (through scripts/wine) faults in its main thread;
its settings show nothing and mail the report at once through an SMTP
server on 127.0.0.1:2531 with a screenshot of the program's own windows in
16 greys (ScrShotDepth 4, ScrShotAppOnly). The mail must carry the report
and "screenshot.png": a PNG of bit depth 4 with a 16-entry grey palette, the
size of the example's one window (360 x 200), mostly its white client area.
faxor_box_example_automail_noshot.exe has ScrShotDepth 0: its mail has no
screenshot. Both write a minidump (CreateMiniDump) that the mail carries
as "minidump.dmp", the second packed alone into "crash.zip" (MiniDumpZip)
beside the plain report. Both end as the pipeline ends a fault of the main
thread (exit code 1). Needs the screen (DISPLAY).
"""
import email
import email.policy
import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

from aiosmtpd.controller import Controller

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
bin_dir = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


class Store:
    def __init__(self):
        self.mails = []

    async def handle_DATA(self, server, session, envelope):
        self.mails.append(envelope.original_content)
        return "250 OK"


def png_facts(data):
    """(width, height, bit depth, colour type, palette, pixel indexes)."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature")
    at, chunks = 8, {}
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        check(zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0],
              "CRC of chunk %r" % kind)
        chunks.setdefault(kind, b"")
        chunks[kind] += body
        at += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    palette = [tuple(chunks[b"PLTE"][i:i + 3]) for i in range(0, len(chunks[b"PLTE"]), 3)]
    raw = zlib.decompress(chunks[b"IDAT"])
    row = 1 + (width * depth + 7) // 8
    indexes = []
    for y in range(height):
        line = raw[y * row + 1:(y + 1) * row]
        for x in range(width):
            byte = line[x * depth // 8]
            if depth == 4:
                byte = byte >> 4 if x % 2 == 0 else byte & 15
            indexes.append(byte)
    return width, height, depth, colour, palette, indexes


def run(program):
    store.mails.clear()
    folder = tempfile.mkdtemp(prefix="screenshot-mail-")
    with tempfile.TemporaryFile() as sink:
        proc = subprocess.Popen([os.path.join(root, "scripts/wine"), bin_dir + "\\" + program, "av-read"],
                                cwd=folder, stdout=sink, stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
    print(program, "exit code", code, "mails", len(store.mails), flush=True)
    check(code == 1, "%s: exit code %d" % (program, code))
    check(len(store.mails) == 1, "%s: %d mails" % (program, len(store.mails)))
    if not store.mails:
        return {}
    msg = email.message_from_bytes(store.mails[0], policy=email.policy.default)
    return {p.get_filename(): p.get_content() for p in msg.iter_attachments()}


if not os.environ.get("DISPLAY"):
    print("no DISPLAY: skipped", flush=True)
    sys.exit(77)

store = Store()
ctl = Controller(store, hostname="127.0.0.1", port=2531)
ctl.start()
try:
    parts = run("faxor_box_example_automail.exe")
    print("attachments:", sorted(parts), flush=True)
    check("bugreport.txt" in parts, "the report is attached")
    check("screenshot.png" in parts, "the screenshot is attached")
    if "screenshot.png" in parts:
        width, height, depth, colour, palette, indexes = png_facts(parts["screenshot.png"])
        print("screenshot %dx%d, bit depth %d, %d palette entries" % (width, height, depth, len(palette)),
              flush=True)
        check((width, height) == (360, 200), "the program's window alone: %dx%d" % (width, height))
        check(depth == 4 and colour == 3, "16 greys: bit depth %d, colour type %d" % (depth, colour))
        check(len(palette) == 16 and all(r == g == b for r, g, b in palette), "a grey palette")
        white = sum(1 for i in indexes if i == 15)
        check(white > len(indexes) // 2, "mostly the white client area (%d of %d)" % (white, len(indexes)))
        with open(os.path.join(tempfile.gettempdir(), "box-example-screenshot.png"), "wb") as f:
            f.write(parts["screenshot.png"])
    check(parts.get("minidump.dmp", b"")[:4] == b"MDMP", "the minidump is attached")
    parts = run("faxor_box_example_automail_noshot.exe")
    print("attachments without screenshots:", sorted(parts), flush=True)
    check("bugreport.txt" in parts and "screenshot.png" not in parts, "depth 0: no screenshot %r" % sorted(parts))
    check("minidump.dmp" not in parts and "crash.zip" in parts, "the minidump zipped: %r" % sorted(parts))
    if "crash.zip" in parts:
        with zipfile.ZipFile(io.BytesIO(parts["crash.zip"])) as archive:
            check(archive.namelist() == ["minidump.dmp"], "crash.zip holds %r" % archive.namelist())
            if archive.namelist() == ["minidump.dmp"]:
                check(archive.read("minidump.dmp")[:4] == b"MDMP", "the zipped minidump")
finally:
    ctl.stop()

print("screenshot_mail_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
