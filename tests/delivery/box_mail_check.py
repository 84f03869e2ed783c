#!/usr/bin/env python3
"""A person sends the windowed example's report from its box, inside netns-run.

faxor_box_example_mail.exe is the windowed example set up to mail through
127.0.0.1:2529 to dev@example.test, subject "[%exceptClass%] %exceptMsg%",
body "details: %errorDetails%", the bug report file attached (copied) and
deleted after a successful send. A copy of it runs in a folder of its own
that already holds a bug report file with an older report. The driver
(box_mail_driver.exe) makes it read address 0, presses "send bug report"
with the mouse, types a name, an e-mail address and two lines of details,
accepts the screenshot form, and, once the mail is here and the send is
over, presses "close application".

Checked: the mail's body holds the two typed lines; the sender is the
contact form's; the attached bug report holds the older report and the new
one with the contact fields and the typed details; the original file is
gone; the program ends with 1 (closed).
"""
import ctypes
import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile

from aiosmtpd.controller import Controller

# The screenshot form and the screenshot attachment are checked too.
CHECK_SCREENSHOT = True

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
driver = sys.argv[1]
program = sys.argv[2]
PORT = 2529
OLD = b"date/time          : 2026-01-01, 10:00:00\r\nexception message  : an older report\r\n"
DETAILS = "clicked the tool bar\r\nthen it crashed"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class Store:
    def __init__(self, signal):
        self.mails = []
        self.signal = signal

    async def handle_DATA(self, server, session, envelope):
        self.mails.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        with open(self.signal, "w") as f:
            f.write("mail\n")
        return "250 OK"


def screen_answers():
    """The X server named by DISPLAY takes a connection."""
    if not os.environ.get("DISPLAY"):
        return False
    try:
        x11 = ctypes.CDLL("libX11.so.6")
    except OSError:
        return True  # no way to ask here: wine finds out
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    x11.XCloseDisplay(display)
    return True


if not screen_answers():
    print("box_mail_check: no screen, skipped", flush=True)
    sys.exit(77)

folder = tempfile.mkdtemp(prefix="box-mail-")
signal = os.path.join(folder, "mail-arrived")
copy = os.path.join(folder, os.path.basename(program))
shutil.copy(program, copy)
original = os.path.join(folder, "bugreport.txt")
with open(original, "wb") as f:
    f.write(OLD)

store = Store(signal)
ctl = Controller(store, hostname="127.0.0.1", port=PORT)
ctl.start()
try:
    with tempfile.TemporaryFile() as sink:
        proc = subprocess.Popen([os.path.join(root, "scripts/wine"), driver, winpath(copy), winpath(folder),
                                 winpath(signal)], stdout=sink, stderr=subprocess.DEVNULL)
        try:
            proc.wait(timeout=240)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        sink.seek(0)
        out = sink.read().decode("utf-8", "replace").split()
    print("driver:", " ".join(out), flush=True)
    steps = dict(item.split("=", 1) for item in out if "=" in item)
    check("failed" not in steps, "the driver got through: failed at %s" % steps.get("failed"))
    check(steps.get("mail") == "1", "the mail arrived while the box was up")
    check(steps.get("exit") == "1", "the program closed with 1: %r" % steps.get("exit"))
    check(len(store.mails) == 1, "one mail, got %d" % len(store.mails))
    if store.mails:
        sender, recipients, raw = store.mails[0]
        check(sender == "jane@example.org", "envelope sender from the contact form: %r" % sender)
        check(recipients == ["dev@example.test"], "recipients %r" % recipients)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        check("Jane Doe" in str(msg["From"]), "From %r" % str(msg["From"]))
        subject = str(msg["Subject"])
        check(subject.startswith("[") and "] Access violation at address " in subject, "subject %r" % subject)
        body_part = msg.get_body(preferencelist=("plain",))
        body = body_part.get_content() if body_part else ""
        check(body.replace("\r\n", "\n").strip() == "details: " + DETAILS.replace("\r\n", "\n"),
              "the body with the typed details: %r" % body)
        attachments = {}
        for part in msg.iter_attachments():
            attachments[(part.get_filename() or "").lower()] = part.get_content()
        report = attachments.get("bugreport.txt", b"")
        if isinstance(report, str):
            report = report.encode("utf-8")
        report = report.decode("utf-8", "replace").replace("\r\n", "\n")
        check("an older report" in report, "the attached file holds the older report")
        check("Access violation at address" in report, "and the new one")
        for text in ("contact name", "Jane Doe", "contact email", "jane@example.org", "error details",
                     DETAILS.replace("\r\n", "\n")):
            check(text in report, "the attached report holds %r" % text)
        if CHECK_SCREENSHOT:
            shot = attachments.get("screenshot.png", b"")
            check(steps.get("screenshot-form") == "1", "the screenshot form was shown")
            check(isinstance(shot, bytes) and shot.startswith(b"\x89PNG\r\n\x1a\n"),
                  "screenShot.png attached (%r)" % sorted(attachments))
            # ScrShotDepth = 8: 256 colours, a palette of 8-bit indices.
            if isinstance(shot, bytes) and len(shot) > 25:
                check(shot[24] == 8 and shot[25] == 3, "the screenshot at the configured depth (bit depth %d, colour type %d)" % (shot[24], shot[25]))
    check(not os.path.exists(original), "the original bug report file is deleted after the send")
finally:
    ctl.stop()
    shutil.rmtree(folder, ignore_errors=True)

print("box_mail_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
