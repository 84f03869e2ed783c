#!/usr/bin/env python3
"""A report object's SendBugReport against aiosmtpd, inside netns-run.

report_send_probe.exe (through scripts/wine) sends a report through
127.0.0.1:2526 with the bug report file attached (packed into a ZIP archive
or as it is) and "delete after sending" on; the mails are read with
Python's email parser. Cases: a send in the foreground (the file goes, the
attachment holds the old file's reports and the new one), a background
send during which another report is appended to the file (the file must
stay, with the appended report), and a server that refuses the mail (the
file stays).
"""
import email
import email.policy
import io
import os
import subprocess
import sys
import tempfile
import zipfile

from aiosmtpd.controller import Controller

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
probe = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class Store:
    def __init__(self):
        self.mails = []
        self.append_to = None
        self.refuse = False

    async def handle_DATA(self, server, session, envelope):
        if self.refuse:
            return "554 refused"
        self.mails.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        if self.append_to:
            with open(self.append_to, "ab") as f:
                f.write(b"\r\nappended while sending\r\n")
        return "250 OK"


store = Store()
ctl = Controller(store, hostname="127.0.0.1", port=2526)
ctl.start()
OLD = b"date/time          : 2026-01-01, 10:00:00\r\nexception message  : an older report\r\n"


def run(name, background, zipname, append=False, refuse=False):
    store.mails.clear()
    store.append_to = None
    store.refuse = refuse
    folder = tempfile.mkdtemp(prefix="report-send-")
    path = os.path.join(folder, "bugreport.txt")
    with open(path, "wb") as f:
        f.write(OLD)
    if append:
        store.append_to = path
    # No display: the failure message box must not wait for a user.
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    # Output through a file: wine's helper programs, started by the probe,
    # keep an inherited pipe open after the probe has ended.
    with tempfile.TemporaryFile() as sink:
        proc = subprocess.Popen([os.path.join(root, "scripts/wine"), probe, "2526", winpath(path),
                                 "1" if background else "0", zipname],
                                env=env, stdout=sink, stderr=subprocess.DEVNULL)
        try:
            proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        sink.seek(0)
        out = sink.read().decode("utf-8", "replace")
    line = next((l for l in out.splitlines() if l.startswith("sent=")), "")
    print(name, line, flush=True)
    return path, line


def attachment_text(mail, zipname):
    msg = email.message_from_bytes(mail[2], policy=email.policy.default)
    parts = [p for p in msg.iter_attachments()]
    if len(parts) != 1:
        return msg, None
    data = parts[0].get_content()
    if zipname:
        check(parts[0].get_filename() == zipname, "archive name " + str(parts[0].get_filename()))
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            check(z.namelist() == ["bugreport.txt"], "archive entries %r" % z.namelist())
            data = z.read("bugreport.txt")
    else:
        check(parts[0].get_filename() == "bugreport.txt", "attachment name " + str(parts[0].get_filename()))
    if isinstance(data, str):
        data = data.encode("utf-8")
    return msg, data


try:
    # Foreground, packed: delivered, the file goes.
    path, line = run("foreground", False, "report.zip")
    check(line == "sent=1 file=0", "foreground result " + line)
    check(len(store.mails) == 1, "foreground mails %d" % len(store.mails))
    if store.mails:
        mail = store.mails[0]
        check(mail[0] == "dev@example.test", "envelope sender " + mail[0])
        check("dev@example.test" in mail[1], "recipients %r" % mail[1])
        msg, data = attachment_text(mail, "report.zip")
        check(msg["From"] == "Faxor <dev@example.test>", "From " + str(msg["From"]))
        check(msg["Subject"] == "Report of Access violation at address 00401000.", "Subject " + str(msg["Subject"]))
        check(data is not None and b"an older report" in data and b"EAccessViolation" in data,
              "attached file %r" % (data[:200] if data else data))

    # Background, the file appended to while the mail is sent: it stays.
    path, line = run("background-appended", True, "", append=True)
    check(line == "sent=1 file=1", "background appended result " + line)
    check(len(store.mails) == 1, "background mails %d" % len(store.mails))
    if store.mails:
        _, data = attachment_text(store.mails[0], "")
        check(data is not None and b"EAccessViolation" in data, "background attachment")
    if os.path.exists(path):
        check(b"appended while sending" in open(path, "rb").read(), "appended report kept")

    # Background, unchanged: the file goes.
    path, line = run("background", True, "")
    check(line == "sent=1 file=0", "background result " + line)

    # A refused mail: not sent, the file stays.
    path, line = run("refused", False, "", refuse=True)
    check(line == "sent=0 file=1", "refused result " + line)
    if os.path.exists(path):
        check(open(path, "rb").read() == OLD, "refused: file unchanged")
finally:
    ctl.stop()

print("report_send_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
