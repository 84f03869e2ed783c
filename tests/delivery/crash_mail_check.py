#!/usr/bin/env python3
"""A crashed console program mails its complete report, inside netns-run.

faxor_example_mail.exe is the crash example with automatic sending: SMTP
through 127.0.0.1:2528 to dev@example.test, the subject
"[%exceptClass%] %exceptMsg%" and the body "%bugReport%". A copy of it (in a
folder of its own, where its bug report file goes) reads address 0
(av-read); aiosmtpd takes the mail. The program must end as the pipeline
ends a cannot-continue incident (exit code 1) after the mail went; the
mail's body is the whole report as the console showed it, complete (no
value "will be calculated soon" in the body or any attachment); the subject
carries the header's class and message; the bug report file is attached.
"""
import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile

from aiosmtpd.controller import Controller

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
program = sys.argv[1]
PORT = 2528
PENDING = "will be calculated soon"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


class Store:
    def __init__(self):
        self.mails = []

    async def handle_DATA(self, server, session, envelope):
        self.mails.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return "250 OK"


store = Store()
ctl = Controller(store, hostname="127.0.0.1", port=PORT)
ctl.start()
try:
    folder = tempfile.mkdtemp(prefix="crash-mail-")
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy(program, copy)
    # The screen is not needed (and not locked) here.
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    with tempfile.TemporaryFile() as sink:
        proc = subprocess.Popen([os.path.join(root, "scripts/wine"), copy, "av-read"], cwd=folder, env=env,
                                stdout=sink, stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=180)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        sink.seek(0)
        out = sink.read().decode("utf-8", "replace").replace("\r\n", "\n")
    print("exit code %d, %d mail(s)" % (code, len(store.mails)), flush=True)
    check(code == 1, "exit code %d (the pipeline closes the program with 1)" % code)
    check("An error occurred in the application. [" in out and "Access violation at address" in out,
          "console text %r" % out[:300])
    check(len(store.mails) == 1, "one mail, got %d" % len(store.mails))
    if store.mails:
        sender, recipients, raw = store.mails[0]
        check(recipients == ["dev@example.test"], "recipients %r" % recipients)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body_part = msg.get_body(preferencelist=("plain",))
        body = body_part.get_content().replace("\r\n", "\n") if body_part else ""
        header = dict((l.split(":", 1)[0].strip(), l.split(":", 1)[1].strip()) for l in body.splitlines() if ":" in l)
        subject = str(msg["Subject"])
        check(header.get("exception message", "").startswith("Access violation at address "),
              "the report's message %r" % header.get("exception message"))
        check(subject == "[%s] %s" % (header.get("exception class"), header.get("exception message")),
              "subject with the header's class and message: %r" % subject)
        for line in ("callstack crc", "main thread ($"):
            check(line in body, "the body holds %r" % line)
        check(PENDING not in body, "the body's report is complete: %r" %
              [l for l in body.splitlines() if PENDING in l])
        check("%bugReport%" not in body, "the placeholder is filled in")
        # The body is the report the console showed (which follows the
        # console text and an empty line).
        shown = out.split("\n\n", 1)[1].strip() if "\n\n" in out else ""
        check(shown and body.strip() == shown,
              "the body is the console's report (%d and %d characters)" % (len(body.strip()), len(shown)))
        names = []
        for part in msg.iter_attachments():
            names.append(part.get_filename())
            data = part.get_content()
            if isinstance(data, bytes):
                data = data.decode("utf-8", "replace")
            check(PENDING not in data, "attachment %s is complete" % part.get_filename())
        check("bugreport.txt" in names, "the bug report file attached: %r" % names)
    shutil.rmtree(folder, ignore_errors=True)
finally:
    ctl.stop()

print("crash_mail_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
