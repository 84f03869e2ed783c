#!/usr/bin/env python3
"""Reads the mails that delivery_probe builds with Python's email parser.

The probe writes the DATA of a mail as the client sends it; this script
checks the wire rules (CR LF only, no line of a lone ".", line lengths),
takes the dot-stuffing off as a server does, and compares headers, encoded
words, the text part and every attachment (the ZIP one unzipped) with what
was put in.
"""
import email
import email.policy
import io
import os
import subprocess
import sys
import tempfile
import zipfile

probe = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


BODIES = {
    "latin": "first line\r\n.\r\n..two dots\nbare LF\r.cr only\r\n\n.",
    "wide": "\u041f\u0440\u0438\u0432\u0435\u0442\n.\n" + "\u0416\u0436 line \u2116 " * 200 + "\n.",
}
HEADS = {
    "latin": ("Support Team", "support@example.org", "Bug report: Stra\u00dfe / 100%", "report.zip"),
    "wide": ("\u0418\u0432\u0430\u043d \u041f.", "ivan@example.org", "\u041e\u0442\u0447\u0451\u0442: crash \u20ac",
             "\u0430\u0440\u0445\u0438\u0432.zip"),
}
MIME = {".txt": "text/plain", ".png": "image/png", ".zip": "application/zip"}


def lines_of(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


with tempfile.TemporaryDirectory() as tmp:
    files = {
        "notes.txt": b".starts with a dot\r\n.\r\nend\r\n",
        "blob.bin": bytes(range(256)),
        "empty.txt": b"",
        "Bild \u00e4.png": os.urandom(3000),
    }
    paths = []
    for name, data in files.items():
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)

    for mode in ("latin", "wide"):
        wire = subprocess.run([probe, "mail", mode] + paths, check=True, capture_output=True).stdout
        # Wire rules: CR LF only, no lone ".", lines within the SMTP limit.
        check(wire.count(b"\n") == wire.count(b"\r\n") and wire.count(b"\r") == wire.count(b"\r\n"),
              f"{mode}: bare CR or LF on the wire")
        raw_lines = wire.split(b"\r\n")
        check(b"." not in raw_lines[:-1], f"{mode}: a lone '.' line would end the data")
        check(max(len(l) for l in raw_lines) <= 998, f"{mode}: line over 998 bytes")
        data = b"\r\n".join(l[1:] if l.startswith(b".") else l for l in raw_lines)

        msg = email.message_from_bytes(data, policy=email.policy.default)
        name, addr, subject, zipname = HEADS[mode]
        to = msg["To"].addresses[0]
        check(to.display_name == name and to.addr_spec == addr, f"{mode}: To {to!r}")
        check(msg["From"].addresses[0].addr_spec == "reporter@example.com", f"{mode}: From")
        check(str(msg["Subject"]) == subject, f"{mode}: Subject {str(msg['Subject'])!r}")
        check(msg["Date"].datetime.year == 2026, f"{mode}: Date {msg['Date']}")
        check(msg["Message-ID"] == "<01dc6b2a3f4e5d6c@Faxor>", f"{mode}: Message-ID")
        check(msg.get_content_type() == "multipart/mixed", f"{mode}: content type")
        check(not msg.defects, f"{mode}: defects {msg.defects}")

        parts = list(msg.iter_parts())
        check(len(parts) == len(files) + 2, f"{mode}: {len(parts)} parts")
        text = parts[0]
        check(text.get_content_type() == "text/plain", f"{mode}: text part type")
        check(lines_of(text.get_content()).rstrip("\n") == lines_of(BODIES[mode]),
              f"{mode}: body {text.get_content()[:80]!r}")
        for part, (fname, fdata) in zip(parts[1:], files.items()):
            check(part.get_filename() == fname, f"{mode}: attachment name {part.get_filename()!r}")
            check(part.get_content_type() == MIME.get(os.path.splitext(fname)[1], "application/octet-stream"),
                  f"{mode}: {fname} type {part.get_content_type()}")
            check(part.get_payload(decode=True) == fdata, f"{mode}: {fname} content")
            check(not part.defects, f"{mode}: {fname} defects {part.defects}")
        zpart = parts[-1]
        check(zpart.get_filename() == zipname, f"{mode}: zip name {zpart.get_filename()!r}")
        with zipfile.ZipFile(io.BytesIO(zpart.get_payload(decode=True))) as z:
            check(z.testzip() is None, f"{mode}: zip damaged")
            check(sorted(z.namelist()) == sorted(files), f"{mode}: zip names {z.namelist()}")
            for fname, fdata in files.items():
                check(z.read(fname) == fdata, f"{mode}: zipped {fname}")

for f in failures:
    print("FAIL", f)
print(f"mime_check: {2 - len(set(f.split(':')[0] for f in failures))} of 2 mails as expected")
sys.exit(1 if failures else 0)
