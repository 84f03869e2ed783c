#!/usr/bin/env python3
"""Sending a mail with a 1 MiB attachment to a local aiosmtpd server:
TSmtp (delivery_client.exe under wine) against Python's smtplib, in the
same run and to the same server, plain and with STARTTLS and AUTH LOGIN
(a test CA made now, trusted in the prefix and by smtplib). Run it in the
test namespace:

  scripts/build win
  tests/delivery/netns-run /usr/bin/python3 bench/win/smtp_send_bench.py \
      'Z:\\path\\to\\build\\win\\bin\\delivery_client.exe'

Each side sends ROUNDS mails per kind; the median per mail is printed. The
client's time is what it measures itself around the session (connection,
greeting, TLS, logon, mail; wine's start-up is not counted).
"""
import os
import smtplib
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ROUNDS = 15
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
client = sys.argv[1]
tmp = tempfile.mkdtemp()


class Sink:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        Sink.count += 1
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"bench" and auth_data.password == b"secret"
    return AuthResult(success=ok)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=tmp)


# The test CA and the server's certificate for "localhost" (the namespace's
# hosts file names it).
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Faxor bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
with open(os.path.join(tmp, "leaf.ext"), "w") as f:
    f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem",
        "-days", "2", "-extfile", "leaf.ext")
openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_tls.load_cert_chain(os.path.join(tmp, "leaf.pem"), os.path.join(tmp, "leaf.key"))

plain = Controller(Sink(), hostname="127.0.0.1", port=2525, data_size_limit=64 * 1024 * 1024)
plain.start()
secure = Controller(Sink(), hostname="127.0.0.1", port=2587, data_size_limit=64 * 1024 * 1024,
                    tls_context=server_tls, require_starttls=True, authenticator=authenticator,
                    auth_require_tls=True)
secure.start()
path = os.path.join(tmp, "attachment.bin")
data = os.urandom(1024 * 1024)
with open(path, "wb") as f:
    f.write(data)


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def client_run(jobs):
    with tempfile.NamedTemporaryFile("w", suffix=".job", delete=False) as f:
        f.write(jobs)
    out = subprocess.run([os.path.join(root, "scripts/wine"), client, winpath(f.name)],
                         capture_output=True, text=True).stdout
    os.unlink(f.name)
    return out


client_run(f"kind=trust\nfile={winpath(os.path.join(tmp, 'ca.der'))}\n\n")
KINDS = {"plain": "server=127.0.0.1\nport=2525\n",
         "STARTTLS+AUTH": "server=localhost\nport=2587\ntls=1\nuser=bench\npassword=secret\n"}
client_tls = ssl.create_default_context(cafile=os.path.join(tmp, "ca.pem"))

for kind, settings in KINDS.items():
    job = "".join(f"kind=smtp\n{settings}from=r@example.com\nto=s@example.org\nsubject=bench\n"
                  f"body=report text\nattach={winpath(path)}\n\n" for _ in range(ROUNDS))
    out = client_run(job)
    ours = [int(p.split("=")[1]) for line in out.splitlines() for p in line.split() if p.startswith("ms=")]
    oks = sum(" ok=1 " in line for line in out.splitlines())

    theirs = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        msg = EmailMessage()
        msg["From"], msg["To"], msg["Subject"] = "r@example.com", "s@example.org", "bench"
        msg.set_content("report text")
        msg.add_attachment(data, maintype="application", subtype="octet-stream", filename="attachment.bin")
        if kind == "plain":
            with smtplib.SMTP("127.0.0.1", 2525) as s:
                s.send_message(msg)
        else:
            with smtplib.SMTP("localhost", 2587) as s:
                s.starttls(context=client_tls)
                s.login("bench", "secret")
                s.send_message(msg)
        theirs.append((time.perf_counter() - start) * 1000)
    print(f"{kind}:")
    print(f"  TSmtp:   {oks}/{ROUNDS} sent, median {statistics.median(ours) if ours else -1:.0f} ms per mail "
          f"(1 MiB attachment)")
    print(f"  smtplib: {ROUNDS}/{ROUNDS} sent, median {statistics.median(theirs):.0f} ms per mail")

plain.stop()
secure.stop()
