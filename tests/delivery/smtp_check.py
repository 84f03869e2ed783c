#!/usr/bin/env python3
"""Mail delivery against real servers, inside the namespace of netns-run.

Servers, all on loopback: a DNS server made with dnslib on 127.0.0.1:53
(good MX answers and broken ones), aiosmtpd on 127.0.0.1:2525 (AUTH LOGIN
allowed in clear) and on 127.0.0.2:25 (the mail exchanger of direct
delivery), and hostile servers that stall, drip, flood or answer junk.
delivery_client.exe (run through scripts/wine) performs the jobs; the
mails the servers received are read with Python's email parser.
"""
import asyncio
import email
import email.policy
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword
from dnslib import A, CNAME, DNSRecord, MX, NS, QTYPE, RCODE, RR
from test_pki import TestPki

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
client = sys.argv[1]
failures = []
checks = 0


def check(cond, what):
    global checks
    checks += 1
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


# ---- DNS --------------------------------------------------------------------------
ZONE_MX = {"example.test": "mx.example.test", "sub.example.test": "mx.example.test"}
ZONE_A = {"mx.example.test": "127.0.0.2", "mail.example.test": "127.0.0.1", "ns1.tld.test": "127.0.0.5",
          "ns.referral.test": "127.0.0.6", "root.deep.test": "127.0.0.3", "ns.crawl.test": "127.0.0.10"}
dns_log = []


def dns_answer(data):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).rstrip(".").lower()
    dns_log.append((name, q.q.qtype))
    r = q.reply()
    labels = name.split(".")
    if "silent" in labels:
        return None
    if "slow" in labels:
        # Nothing found, told just inside the client's 5-second wait.
        return SLOW, r.pack()
    if name.startswith("cname."):
        r.add_answer(RR(q.q.qname, QTYPE.CNAME, rdata=CNAME("alias.example.test")))
        r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX("mx.example.test", 5)))
        return r.pack()
    if name.startswith("wrongid."):
        r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX("evil.example.test", 5)))
        r.header.id = (q.header.id + 1) & 0xFFFF
        return r.pack()
    if name.startswith("loop."):
        r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX("evil.example.test", 5)))
        p = bytearray(r.pack())
        at = p.rfind(b"\x04evil")
        p[at:at + 2] = bytes([0xC0 | at >> 8, at & 0xFF])
        return bytes(p)
    if name.startswith("trunc."):
        r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX("evil.example.test", 5)))
        return r.pack()[:-6]
    if name.startswith("servfail."):
        r.header.rcode = RCODE.SERVFAIL
        return r.pack()
    if q.q.qtype == QTYPE.MX and name in ZONE_MX:
        r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX(ZONE_MX[name], 10), ttl=60))
    elif q.q.qtype == QTYPE.A and name in ZONE_A:
        r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A(ZONE_A[name]), ttl=60))
    elif name not in ZONE_MX and name not in ZONE_A:
        r.header.rcode = RCODE.NXDOMAIN
    return r.pack()


# Answers given this many seconds late: just inside the client's wait.
SLOW = 4.5


# Referrals when no DNS server is configured: a root (127.0.0.3) sends
# referral.test down to a top-level server (ns1.tld.test, 127.0.0.5), which
# refers to the domain's own server (ns.referral.test, 127.0.0.6) that
# answers NS and MX; a second root (127.0.0.4) never answers. deep.test is
# referred by the root to itself without end; noauth.test gets an empty
# answer. A crawling root (127.0.0.10) refers every question to itself by
# name, each time just inside the client's wait; another (127.0.0.11)
# refers to name servers whose addresses the system never finds.
referral_log = []


def referral_answer(server, data):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).rstrip(".").lower()
    referral_log.append((server, name, q.q.qtype))
    r = q.reply()
    if server == "127.0.0.4":
        return None
    if server == "127.0.0.10":
        r.add_auth(RR(q.q.qname, QTYPE.NS, rdata=NS("ns.crawl.test")))
        return SLOW, r.pack()
    if server == "127.0.0.11":
        for i in range(4):
            r.add_auth(RR(q.q.qname, QTYPE.NS, rdata=NS(f"ns{i}.silent.test")))
        return r.pack()
    if server == "127.0.0.3" and q.q.qtype == QTYPE.NS:
        if name.endswith("referral.test"):
            r.add_auth(RR(q.q.qname, QTYPE.NS, rdata=NS("ns1.tld.test")))
        elif name == "deep.test":
            r.add_auth(RR("deep.test", QTYPE.NS, rdata=NS("root.deep.test")))
    elif server == "127.0.0.5" and q.q.qtype == QTYPE.NS and name.endswith("referral.test"):
        r.add_auth(RR(q.q.qname, QTYPE.NS, rdata=NS("ns.referral.test")))
    elif server == "127.0.0.6" and name in ("referral.test", "y.referral.test"):
        if q.q.qtype == QTYPE.NS:
            r.add_answer(RR(q.q.qname, QTYPE.NS, rdata=NS("ns.referral.test")))
        elif q.q.qtype == QTYPE.MX:
            r.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX("mx.referral.test", 10)))
    return r.pack()


def dns_server(sock, answer=None):
    while True:
        try:
            data, addr = sock.recvfrom(512)
        except OSError:
            return
        try:
            out = answer(data) if answer else dns_answer(data)
        except Exception as e:  # noqa: BLE001 - a broken question is dropped
            print("dns:", e)
            out = None
        if isinstance(out, tuple):
            threading.Timer(out[0], sock.sendto, (out[1], addr)).start()
        elif out:
            sock.sendto(out, addr)


dns_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns_sock.bind(("127.0.0.1", 53))
threading.Thread(target=dns_server, args=(dns_sock,), daemon=True).start()
for address in ("127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.10", "127.0.0.11"):
    ref_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ref_sock.bind((address, 53))
    threading.Thread(target=dns_server, args=(ref_sock, lambda d, a=address: referral_answer(a, d)),
                     daemon=True).start()


# ---- SMTP servers -----------------------------------------------------------------
class Store:
    def __init__(self):
        self.mails = []

    async def handle_DATA(self, server, session, envelope):
        self.mails.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content,
                           getattr(session, "authenticated", False)))
        return "250 OK"


logins = []


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        logins.append((mechanism, auth_data.login, auth_data.password))
        ok = auth_data.login == "reporter".encode() and auth_data.password == "s\u00e9cret".encode()
        return AuthResult(success=ok, handled=False)
    return AuthResult(success=False, handled=False)


plain = Store()
plain_ctl = Controller(plain, hostname="127.0.0.1", port=2525, authenticator=authenticator,
                       auth_require_tls=False, data_size_limit=64 * 1024 * 1024)
plain_ctl.start()
mx = Store()
mx_ctl = Controller(mx, hostname="127.0.0.2", port=25)
mx_ctl.start()


# ---- Hostile servers ------------------------------------------------------------------
def serve(port, behaviour):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4)

    def loop():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(c,), daemon=True).start()

    def handle(c):
        c.settimeout(60)
        try:
            behaviour(c)
        except OSError:
            pass
        finally:
            time.sleep(0.5)
            c.close()

    threading.Thread(target=loop, daemon=True).start()


def read_line(c):
    data = b""
    while not data.endswith(b"\r\n"):
        b = c.recv(1)
        if not b:
            raise OSError("closed")
        data += b
    return data


def stall(c):
    time.sleep(40)


def greet_then_stall(c):
    c.sendall(b"220 hello\r\n")
    time.sleep(40)


def stall_mid_reply(c):
    c.sendall(b"220 hello\r\n")
    read_line(c)
    c.sendall(b"250-first line\r\n250-sec")
    time.sleep(40)


def endless_line(c):
    c.sendall(b"220 ")
    chunk = b"x" * 65536
    for _ in range(160):  # 10 MiB without a line end
        c.sendall(chunk)


def endless_continuation(c):
    c.sendall(b"220 hello\r\n")
    read_line(c)
    for _ in range(200000):
        c.sendall(b"250-more\r\n")


def drip(c):
    for b in b"220-slow\r\n" * 100:
        c.sendall(bytes([b]))
        time.sleep(0.5)


def junk(c):
    c.sendall(b"\x00\xffjunk\r\n")
    time.sleep(5)


def stop_reading(c):
    c.sendall(b"220 hello\r\n")
    for reply in (b"250 ok\r\n", b"250 ok\r\n", b"250 ok\r\n", b"354 go on\r\n"):
        read_line(c)
        c.sendall(reply)
    time.sleep(40)  # never reads the data


def no_starttls(c):
    c.sendall(b"220 hello\r\n")
    while True:
        line = read_line(c)
        if line.upper().startswith(b"EHLO"):
            c.sendall(b"250-strip\r\n250 AUTH LOGIN\r\n")
        elif line.upper().startswith(b"AUTH"):
            hostile_auth.append(line)
            c.sendall(b"334 VXNlcm5hbWU6\r\n")
        elif line.upper().startswith(b"QUIT"):
            c.sendall(b"221 bye\r\n")
            return
        else:
            hostile_auth.append(line)
            c.sendall(b"250 ok\r\n")


def garbage_after_starttls(c):
    c.sendall(b"220 hello\r\n")
    read_line(c)
    c.sendall(b"250-x\r\n250 STARTTLS\r\n")
    read_line(c)
    c.sendall(b"220 go ahead\r\n250 injected in clear\r\n" + os.urandom(3000))
    time.sleep(10)


hostile_auth = []
HOSTILE = {2601: stall, 2602: greet_then_stall, 2603: stall_mid_reply, 2604: endless_line,
           2605: endless_continuation, 2606: drip, 2607: junk, 2608: stop_reading, 2609: no_starttls,
           2610: garbage_after_starttls}
for port, behaviour in HOSTILE.items():
    serve(port, behaviour)


# ---- Jobs ------------------------------------------------------------------------------
def run(jobs, timeout=300):
    with tempfile.NamedTemporaryFile("w", suffix=".job", delete=False, encoding="utf-8") as f:
        for job in jobs:
            for k, v in job.items():
                for item in (v if isinstance(v, list) else [v]):
                    f.write(f"{k}={item}\n")
            f.write("\n")
        path = f.name
    try:
        out = subprocess.run([os.path.join(root, "scripts/wine"), client, winpath(path)], capture_output=True,
                             timeout=timeout, text=True, encoding="utf-8", errors="replace").stdout
    finally:
        os.unlink(path)
    results = []
    for line in out.splitlines():
        if not line.startswith("job="):
            continue
        fields = {}
        for part in line.split(" "):
            if "=" in part and part.split("=", 1)[0] in ("job", "ok", "ms", "error", "result"):
                key, value = part.split("=", 1)
                fields[key] = value
                last = key
            elif part:
                fields[last] += " " + part
        results.append(fields)
    check(len(results) == len(jobs), f"{len(results)} results for {len(jobs)} jobs: {out!r}")
    return results + [{}] * (len(jobs) - len(results))


tmp = tempfile.mkdtemp()
files = {"notes.txt": b".dot line\r\n.\r\nend", "blob.bin": os.urandom(100000), "empty.bin": b"",
         "Bild \u00e4.png": os.urandom(3000)}
paths = []
for name, data in files.items():
    p = os.path.join(tmp, name)
    with open(p, "wb") as f:
        f.write(data)
    paths.append(winpath(p))
big = os.path.join(tmp, "big.bin")
with open(big, "wb") as f:
    f.write(os.urandom(24 * 1024 * 1024))

BODY = "Line one\\n.\\n..two\\nend with dot\\n."
base = {"kind": "smtp", "server": "127.0.0.1", "port": "2525", "from": "Reporter <reporter@example.com>",
        "subject": "Fehlerbericht: \u00dcberlauf \u20ac", "body": BODY}

# 1. Plain delivery with attachments, two recipients, one display name in Cyrillic.
r = run([dict(base, to="\u0418\u0432\u0430\u043d <ivan@example.org>; second@example.org", attach=paths),
         dict(base, user="reporter", password="s\u00e9cret", to="auth@example.org"),
         dict(base, user="reporter", password="wrong", to="x@example.org"),
         dict(base, to="short@example.org", attach=paths[1], short="100")])
check(r[0].get("ok") == "1", f"plain delivery: {r[0]}")
check(r[1].get("ok") == "1", f"AUTH LOGIN: {r[1]}")
check(r[2].get("ok") == "0" and r[2].get("error", "").startswith("Authentication failed (535"),
      f"wrong password: {r[2]}")
check(r[3].get("ok") == "0", f"unreadable attachment: {r[3]}")
check(len(plain.mails) == 2, f"{len(plain.mails)} mails received (the shortened one must not be accepted)")
check(("LOGIN", b"reporter", "s\u00e9cret".encode()) in logins, f"logins {logins}")
if plain.mails:
    frm, rcpts, content, _ = plain.mails[0]
    check(frm == "reporter@example.com" and rcpts == ["ivan@example.org", "second@example.org"],
          f"envelope {frm} {rcpts}")
    msg = email.message_from_bytes(content, policy=email.policy.default)
    to = msg["To"].addresses[0]
    check(to.display_name == "\u0418\u0432\u0430\u043d" and to.addr_spec == "ivan@example.org", f"To {to!r}")
    check(str(msg["Subject"]) == "Fehlerbericht: \u00dcberlauf \u20ac", f"Subject {msg['Subject']}")
    parts = list(msg.iter_parts())
    check(len(parts) == 1 + len(files), f"{len(parts)} parts")
    body = parts[0].get_content().replace("\r\n", "\n")
    check(body.rstrip("\n") == "Line one\n.\n..two\nend with dot\n.", f"body {body!r}")
    for part, (name, data) in zip(parts[1:], files.items()):
        check(part.get_filename() == name and part.get_payload(decode=True) == data, f"attachment {name}")
if len(plain.mails) > 1:
    check(plain.mails[1][1] == ["auth@example.org"], f"second mail {plain.mails[1][1]}")

# Line limits (RFC 5322/5321, which aiosmtpd enforces with "500 Line too
# long"): a subject of 700 Cyrillic letters, a body with a 5,000-character
# line, Cyrillic and Latin; attachment names that end in a backslash or hold
# quotes, and a long Cyrillic one. Each arrives and decodes back exactly.
long_subject = "Report of " + "".join(chr(0x410 + i % 32) for i in range(700))
long_bodies = ["head\n" + "x" * 5000 + "\n.\nend  ", "\u0416" * 3000 + "\n" + "\u00e9" * 5000 + "\n."]
odd_names = ["n\\", 'say "hi".txt', "\u0444" * 150 + ".txt"]
before = len(plain.mails)
r = run([dict(base, to="lines@example.org", subject=long_subject, body=b.replace("\n", "\\n"),
              attach=paths[:3], sendas=odd_names) for b in long_bodies])
for i, res in enumerate(r):
    check(res.get("ok") == "1", f"long lines {i}: {res}")
check(len(plain.mails) == before + 2, f"{len(plain.mails) - before} mails with long lines received")
for i, (_, _, content, _) in enumerate(plain.mails[before:]):
    check(max(len(l) for l in content.split(b"\r\n")) <= 998, f"long lines {i}: a line over 998 octets")
    msg = email.message_from_bytes(content, policy=email.policy.default)
    check(str(msg["Subject"]) == long_subject, f"long subject {i}: {str(msg['Subject'])[:60]!r}")
    check(not msg.defects, f"long lines {i}: defects {msg.defects}")
    parts = list(msg.iter_parts())
    text = parts[0].get_content().replace("\r\n", "\n")
    check(text.rstrip("\n") == long_bodies[i].rstrip("\n"), f"long body {i}: {text[:40]!r}...{text[-40:]!r}")
    for part, name, data in zip(parts[1:], odd_names, list(files.values())[:3]):
        check(part.get_filename() == name and part.get_payload(decode=True) == data,
              f"attachment name {name[:20]!r}: {part.get_filename()!r}")
        check(not part.defects, f"attachment {name[:20]!r} defects {part.defects}")

# 2. The mail exchanger lookup and direct delivery.
r = run([{"kind": "mx", "to": "a@example.test"},
         {"kind": "mx", "to": "Jo <jo@x.sub.example.test>"},
         {"kind": "mx", "to": "a@cname.test"},
         {"kind": "mx", "to": "a@loop.test"},
         {"kind": "mx", "to": "a@trunc.test"},
         {"kind": "mx", "to": "a@servfail.test"},
         {"kind": "mx", "to": "a@wrongid.test"},
         {"kind": "mx", "to": "a@silent.test"},
         {"kind": "direct", "from": "reporter@example.com", "to": "postmaster@example.test", "subject": "direct",
          "body": "via MX", "attach": paths[0]}])
expect = ["mx.example.test", "mx.example.test", "mx.example.test", "", "", "", "", "", None]
for res, want, what in zip(r, expect, ["plain", "four labels", "CNAME first", "loop", "truncated",
                                       "SERVFAIL", "wrong id", "no answer", "direct"]):
    if want is not None:
        check(res.get("result", "?") == want, f"mx {what}: {res}")
        check(int(res.get("ms", "99999")) < 12000, f"mx {what} took {res.get('ms')} ms")
check(("x.sub.example.test", QTYPE.MX) in dns_log and ("sub.example.test", QTYPE.MX) in dns_log,
      "four-label domain asked, then its last three labels")
check(r[8].get("ok") == "1", f"direct delivery: {r[8]}")

# Older systems (here wine telling the client it runs on NT 4.0) keep the
# name servers in the registry: DhcpNameServer first, else NameServer.
def wine_reg(*args):
    subprocess.run([os.path.join(root, "scripts/wine"), "reg", *args], capture_output=True)


TCPIP = r"HKLM\System\CurrentControlSet\Services\Tcpip\Parameters"
APP = r"HKCU\Software\Wine\AppDefaults\delivery_client.exe"
wine_reg("add", APP, "/v", "Version", "/d", "nt40", "/f")
wine_reg("add", TCPIP, "/v", "NameServer", "/d", "127.0.0.9 127.0.0.8", "/f")
wine_reg("add", TCPIP, "/v", "DhcpNameServer", "/d", "", "/f")
r1 = run([{"kind": "dnsservers"}])
wine_reg("add", TCPIP, "/v", "DhcpNameServer", "/d", "127.0.0.1, 127.0.0.7", "/f")
r2 = run([{"kind": "dnsservers"}, {"kind": "mx", "to": "a@example.test"}])
wine_reg("delete", APP, "/f")
wine_reg("delete", TCPIP, "/v", "NameServer", "/f")
wine_reg("delete", TCPIP, "/v", "DhcpNameServer", "/f")
r3 = run([{"kind": "dnsservers"}])
check(r1[0].get("result") == "127.0.0.9,127.0.0.8", f"NT 4.0: NameServer split at blanks {r1[0]}")
check(r2[0].get("result") == "127.0.0.1,127.0.0.7", f"NT 4.0: DhcpNameServer first, split at commas {r2[0]}")
check(r2[1].get("result") == "mx.example.test", f"NT 4.0: the lookup through the registry's server {r2[1]}")
check(r3[0].get("result") == "127.0.0.1", f"newer systems: the network parameters {r3[0]}")

# Without a DNS server: the referrals from the root servers.
roots = "127.0.0.3,127.0.0.4"
r = run([{"kind": "mx", "to": "a@referral.test", "roots": roots},
         {"kind": "mx", "to": "a@x.y.referral.test", "roots": roots},
         {"kind": "mx", "to": "a@deep.test", "roots": roots},
         {"kind": "mx", "to": "a@noauth.test", "roots": roots}])
for res, want, what in zip(r, ["mx.referral.test", "mx.referral.test", "", ""],
                           ["referrals", "four labels", "endless referrals", "no referral"]):
    print(f"root referral {what}: {res}")
    check(res.get("result", "?") == want, f"root referral {what}: {res}")
    check(int(res.get("ms", "99999")) < 12000, f"root referral {what} took {res.get('ms')} ms")
asked = [(s, n, t) for s, n, t in referral_log if n.endswith("referral.test")]
check(("127.0.0.3", "referral.test", QTYPE.NS) in asked and ("127.0.0.5", "referral.test", QTYPE.NS) in asked and
      ("127.0.0.6", "referral.test", QTYPE.MX) in asked, f"the referral chain asked {asked}")
check(asked.index(("127.0.0.6", "x.y.referral.test", QTYPE.MX)) < asked.index(("127.0.0.6", "y.referral.test", QTYPE.MX))
      if ("127.0.0.6", "x.y.referral.test", QTYPE.MX) in asked and ("127.0.0.6", "y.referral.test", QTYPE.MX) in asked
      else False, f"the whole domain asked first, then its last three labels {asked}")
deep = [e for e in referral_log if e[1] == "deep.test" and e[2] == QTYPE.NS and e[0] == "127.0.0.3"]
check(len(deep) == 11, f"endless referrals followed {len(deep)} times (the roots, then ten rounds)")
check(len(mx.mails) == 1 and mx.mails[0][1] == ["postmaster@example.test"], f"mails at the exchanger {mx.mails}")

# The lookup keeps within the send's deadline: DNS servers that never
# answer or answer just inside each wait, and name servers whose addresses
# never come, end a direct send or a lookup at the deadline. (Without it:
# two MX questions of 5 s, eleven NS rounds of 4.5 s, four system lookups of
# about 2 s each.)
late = [("direct, DNS server silent", {"kind": "direct", "to": "postmaster@w.x.silent.test"}, 3000),
        ("direct, DNS server just in time", {"kind": "direct", "to": "postmaster@w.x.slow.test"}, 3000),
        ("referrals just in time", {"kind": "mx", "to": "a@crawl.test", "roots": "127.0.0.10"}, 8000),
        ("name servers not found", {"kind": "mx", "to": "a@far.test", "roots": "127.0.0.11"}, 3000)]
before = len(referral_log)
r = run([dict(job, deadline=str(ms), **({"from": "reporter@example.com", "subject": "late", "body": "x"}
                                        if job["kind"] == "direct" else {})) for _, job, ms in late])
for (what, job, ms), res in zip(late, r):
    print(f"lookup deadline {what}: {res} (deadline {ms} ms)")
    check(res.get("ok", "0") == "0" and res.get("result", "") == "", f"lookup deadline {what}: {res}")
    check(ms - 100 <= int(res.get("ms", "0")) < ms + 1000, f"lookup deadline {what}: {res.get('ms')} ms for {ms} ms")
crawled = [e for e in referral_log[before:] if e[0] == "127.0.0.10"]
check(len(crawled) == 2, f"questions to the crawling root within 8 s: {crawled}")

# 3. Hostile servers: bounded time, no crash, the error text.
hostile = [(2601, "HELO failed ()", {}), (2602, "HELO failed ()", {}), (2603, "HELO failed (250-first line)", {}),
           (2604, "HELO failed (", {}), (2605, "HELO failed (", {}), (2606, "HELO failed (", {}),
           (2607, "HELO failed (", {}), (2608, "", {"attach": winpath(big)}),
           (2609, "TLS failed", {"tls": "1", "user": "reporter", "password": "s\u00e9cret"}),
           (2610, "TLS failed", {"tls": "1"})]
r = run([dict(base, port=str(port), to="x@example.org", **extra) for port, _, extra in hostile], timeout=600)
for (port, text, _), res in zip(hostile, r):
    print(f"hostile {HOSTILE[port].__name__}: ok={res.get('ok')} {res.get('ms')} ms error={res.get('error')!r}")
    check(res.get("ok") == "0", f"hostile {HOSTILE[port].__name__}: {res}")
    check(res.get("error", "").startswith(text), f"hostile {HOSTILE[port].__name__} error {res.get('error')!r}")
    check(int(res.get("ms", "999999")) < 40000, f"hostile {HOSTILE[port].__name__} took {res.get('ms')} ms")
check(not any(l.upper().startswith(b"AUTH") or b"cmVwb3J0ZXI" in l for l in hostile_auth),
      f"credentials sent without TLS: {hostile_auth}")

# 4. TLS: a test CA trusted in the prefix; STARTTLS with AUTH LOGIN to a good
# server, and servers that must be refused: self-signed, wrong name, a leaf
# of an unknown CA (its chain not sent), a leaf of the trusted CA issued for
# client authentication only.
pki = TestPki(tmp)
context = pki.context
pki.make_ca("ca")
pki.make_ca("otherca")
pki.make_leaf("good", "mail.example.test", "ca")
pki.make_leaf("selfsigned", "mail.example.test")
pki.make_leaf("wrongname", "other.example.test", "ca")
pki.make_leaf("unknownca", "mail.example.test", "otherca")
pki.make_leaf("clientonly", "mail.example.test", "ca", usage="clientAuth")
r = run([{"kind": "trust", "file": winpath(pki.der("ca"))}])
check(r[0].get("ok") == "1", f"test CA trusted: {r[0]}")

tls_stores, tls_logins, controllers = {}, {}, []


def auth_for(server_key):
    """The authenticator of one server, noting every logon it receives."""
    def auth(server, session, envelope, mechanism, auth_data):
        tls_logins.setdefault(server_key, []).append(auth_data)
        return authenticator(server, session, envelope, mechanism, auth_data)
    return auth


for port, name in ((2587, "good"), (2588, "selfsigned"), (2589, "wrongname"), (2590, "unknownca"),
                   (2591, "clientonly")):
    store = Store()
    tls_stores[port] = store

    ctl = Controller(store, hostname="127.0.0.1", port=port, tls_context=context(name), require_starttls=True,
                     authenticator=auth_for(port), auth_require_tls=True)
    ctl.start()
    controllers.append(ctl)
tls_base = dict(base, server="mail.example.test", tls="1", user="reporter", password="s\u00e9cret",
                to="tls@example.org", attach=paths[1])
r = run([dict(tls_base, port=str(p)) for p in (2587, 2588, 2589, 2590, 2591)])
check(r[0].get("ok") == "1", f"STARTTLS with AUTH LOGIN: {r[0]}")
check(len(tls_stores[2587].mails) == 1 and tls_stores[2587].mails[0][3], "mail over TLS, authenticated")
if tls_stores[2587].mails:
    msg = email.message_from_bytes(tls_stores[2587].mails[0][2], policy=email.policy.default)
    parts = list(msg.iter_parts())
    check(len(parts) == 2 and parts[1].get_payload(decode=True) == files["blob.bin"], "attachment over TLS")
for res, port, what in zip(r[1:], (2588, 2589, 2590, 2591),
                           ("self-signed", "wrong name", "unknown CA", "issued for clients only")):
    check(res.get("ok") == "0" and res.get("error") == "TLS failed", f"{what}: {res}")
    check(port not in tls_logins and not tls_stores[port].mails, f"{what}: credentials or mail went out")

# Implicit TLS: with ssl and port 0 the session goes to port 465 and speaks
# TLS from the first byte; a server whose certificate does not check out
# (another CA, another name) is refused before anything is sent.
implicit = {}
for address, name in (("127.0.0.1", "good"), ("127.0.0.7", "unknownca")):
    store = Store()
    implicit[address] = store

    # (aiosmtpd's AUTH-needs-TLS rule knows STARTTLS only.)
    ctl = Controller(store, hostname=address, port=465, ssl_context=context(name), authenticator=auth_for(address),
                     auth_require_tls=False)
    ctl.start()
    controllers.append(ctl)
r = run([dict(tls_base, tls="0", ssl="1", port="0"),
         dict(tls_base, tls="0", ssl="1", port="0", server="127.0.0.7")])
check(r[0].get("ok") == "1", f"implicit TLS on 465: {r[0]}")
check(len(implicit["127.0.0.1"].mails) == 1 and implicit["127.0.0.1"].mails[0][3] and
      tls_logins.get("127.0.0.1"), "mail over implicit TLS, authenticated")
if implicit["127.0.0.1"].mails:
    msg = email.message_from_bytes(implicit["127.0.0.1"].mails[0][2], policy=email.policy.default)
    parts = list(msg.iter_parts())
    check(len(parts) == 2 and parts[1].get_payload(decode=True) == files["blob.bin"], "attachment over implicit TLS")
check(r[1].get("ok") == "0" and r[1].get("error") == "SSL failed" and "127.0.0.7" not in tls_logins and
      not implicit["127.0.0.7"].mails, f"implicit TLS to an unverifiable server: {r[1]}")
for ctl in controllers:
    ctl.stop()

plain_ctl.stop()
mx_ctl.stop()
print(f"smtp_check: {checks - len(failures)} of {checks} checks passed")
sys.exit(1 if failures else 0)
