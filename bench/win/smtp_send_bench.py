#!/usr/bin/env python3
"""Sending a mail with a 1 MiB attachment to a local aiosmtpd server:
TSmtp (delivery_client.exe under wine) against Python's smtplib, in the
same run and to the same server. Run it in the test namespace:

  scripts/build win
  tests/delivery/netns-run /usr/bin/python3 bench/win/smtp_send_bench.py \
      'Z:\\path\\to\\build\\win\\bin\\delivery_client.exe'

Each side sends ROUNDS mails; the median per mail is printed. The client's
time is what it measures itself around the session (wine's start-up is
not counted).
"""
import os
import smtplib
import statistics
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage

from aiosmtpd.controller import Controller

ROUNDS = 15
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
client = sys.argv[1]


class Sink:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        Sink.count += 1
        return "250 OK"


ctl = Controller(Sink(), hostname="127.0.0.1", port=2525, data_size_limit=64 * 1024 * 1024)
ctl.start()
tmp = tempfile.mkdtemp()
path = os.path.join(tmp, "attachment.bin")
data = os.urandom(1024 * 1024)
with open(path, "wb") as f:
    f.write(data)

job = "".join(
    f"kind=smtp\nserver=127.0.0.1\nport=2525\nfrom=r@example.com\nto=s@example.org\nsubject=bench\n"
    f"body=report text\nattach=Z:{path.replace('/', chr(92))}\n\n" for _ in range(ROUNDS))
with tempfile.NamedTemporaryFile("w", suffix=".job", delete=False) as f:
    f.write(job)
out = subprocess.run([os.path.join(root, "scripts/wine"), client, "Z:" + f.name.replace("/", "\\")],
                     capture_output=True, text=True).stdout
ours = [int(p.split("=")[1]) for line in out.splitlines() for p in line.split() if p.startswith("ms=")]
oks = sum(" ok=1 " in line for line in out.splitlines())

theirs = []
for _ in range(ROUNDS):
    start = time.perf_counter()
    msg = EmailMessage()
    msg["From"], msg["To"], msg["Subject"] = "r@example.com", "s@example.org", "bench"
    msg.set_content("report text")
    msg.add_attachment(data, maintype="application", subtype="octet-stream", filename="attachment.bin")
    with smtplib.SMTP("127.0.0.1", 2525) as s:
        s.send_message(msg)
    theirs.append((time.perf_counter() - start) * 1000)

ctl.stop()
print(f"TSmtp:   {oks}/{ROUNDS} sent, median {statistics.median(ours):.0f} ms per mail (1 MiB attachment)")
print(f"smtplib: {ROUNDS}/{ROUNDS} sent, median {statistics.median(theirs):.0f} ms per mail")
