#!/usr/bin/env python3
"""A crashed console program mails its complete report, inside netns-run.

faxor_example_mail.exe is the crash example with automatic sending: SMTP
through 127.0.0.1:2528 to dev@example.test, the subject
"[%exceptClass%] %exceptMsg%" and the body "message:", the message,
"report:" and the report, a line each. A copy of it (in a folder of its
own, where its bug report file goes) fails; aiosmtpd takes the mail. The
program must end as the pipeline ends a cannot-continue incident (exit code
1) after the mail went; the mail's body is the message and the whole report
as the console showed it, complete (no value "will be calculated soon" in
the body or any attachment); the subject carries the header's class and
message; the bug report file is attached. Two failures: av-read, and
throw-lines, whose message has several lines (some beginning with ".",
which the client must stuff for the server) and texts like "%date%" that
stay as written: the body has its lines, the subject is one line.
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

LINES_MESSAGE = ("Import failed at 50%date% in %userappdata%\n.\n.a line that begins with a dot\n"
                 "..and one with two\n%LF%end.")


def crash(word, header_message):
    """Runs the copy with the word; checks its exit, its mail and the mail's texts."""
    store.mails.clear()
    folder = tempfile.mkdtemp(prefix="crash-mail-")
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy(program, copy)
    # The screen is not needed (and not locked) here.
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    with tempfile.TemporaryFile() as sink:
        proc = subprocess.Popen([os.path.join(root, "scripts/wine"), copy, word], cwd=folder, env=env,
                                stdout=sink, stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=180)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        sink.seek(0)
        out = sink.read().decode("utf-8", "replace").replace("\r\n", "\n")
    print("%s: exit code %d, %d mail(s)" % (word, code, len(store.mails)), flush=True)
    check(code == 1, "%s: exit code %d (the pipeline closes the program with 1)" % (word, code))
    check("An error occurred in the application. [" in out, "%s: console text %r" % (word, out[:300]))
    check(len(store.mails) == 1, "%s: one mail, got %d" % (word, len(store.mails)))
    message = None
    if store.mails:
        sender, recipients, raw = store.mails[0]
        check(recipients == ["dev@example.test"], "recipients %r" % recipients)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body_part = msg.get_body(preferencelist=("plain",))
        body = body_part.get_content().replace("\r\n", "\n") if body_part else ""
        check(body.startswith("message:\n") and "\nreport:\n" in body, "%s: the body's parts %r" % (word, body[:200]))
        message, _, report = body[len("message:\n"):].partition("\nreport:\n")
        header = dict((l.split(":", 1)[0].strip(), l.split(":", 1)[1].strip()) for l in report.splitlines() if ":" in l)
        subject = str(msg["Subject"])
        check(header_message(header.get("exception message", "")),
              "%s: the report's message %r" % (word, header.get("exception message")))
        check(subject == "[%s] %s" % (header.get("exception class"), header.get("exception message")),
              "%s: subject with the header's class and message: %r" % (word, subject))
        for line in ("callstack crc", "main thread ($"):
            check(line in report, "%s: the report holds %r" % (word, line))
        check(PENDING not in body, "%s: the body's report is complete: %r" %
              (word, [l for l in body.splitlines() if PENDING in l]))
        check("%bugReport%" not in body and "%exceptMsg%" not in body, "%s: the placeholders are filled in" % word)
        # The report is the one the console showed (which follows the
        # console text and an empty line).
        shown = out.split("\n\n", 1)[1].strip() if "\n\n" in out else ""
        check(shown and report.strip() == shown,
              "%s: the body's report is the console's (%d and %d characters)" % (word, len(report.strip()), len(shown)))
        names = []
        for part in msg.iter_attachments():
            names.append(part.get_filename())
            data = part.get_content()
            if isinstance(data, bytes):
                data = data.decode("utf-8", "replace")
            check(PENDING not in data, "%s: attachment %s is complete" % (word, part.get_filename()))
        check("bugreport.txt" in names, "%s: the bug report file attached: %r" % (word, names))
    shutil.rmtree(folder, ignore_errors=True)
    return message


try:
    message = crash("av-read", lambda m: m.startswith("Access violation at address "))
    check(message is not None and message.startswith("Access violation at address "), "av-read: message %r" % message)
    # The header's message is one line; the body's has the lines, the ones
    # that begin with "." whole, and nothing in it filled in.
    one_line = " ".join(LINES_MESSAGE.split("\n"))
    message = crash("throw-lines", lambda m: m == one_line)
    check(message == LINES_MESSAGE, "throw-lines: the body's message %r" % message)
finally:
    ctl.stop()

print("crash_mail_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
