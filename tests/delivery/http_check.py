#!/usr/bin/env python3
"""HTTP upload against real servers, inside the namespace of netns-run.

A Python server keeps the raw multipart bodies (read back with Python's
email parser) and answers redirects, 401 with Basic, error statuses, an
endless body and a slow drip; PHP's built-in server runs a PHP upload
script to show what such a script receives. delivery_client.exe performs
the uploads through TWinHttp.Post. Also the trackers, the mailto command
and Simple MAPI through a stand-in mail program (mapi_test_provider.dll).
"""
import base64
import email
import email.policy
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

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


bodies = []
CREDENTIALS = "Basic " + base64.b64encode(b"uploader:p\xc3\xa4ss").decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"OK", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        path = self.path
        if path == "/basic" and self.headers.get("Authorization") != CREDENTIALS:
            return self.answer(401, b"who?", [("WWW-Authenticate", 'Basic realm="reports"')])
        bodies.append((path, dict(self.headers), body))
        if path in ("/upload", "/basic", "/upload-names"):
            return self.answer(200, b"stored &lt;ok&gt;")
        if path == "/redirect":
            return self.answer(302, b"", [("Location", "http://127.0.0.1:8080/thanks")])
        if path == "/redirect-program":
            return self.answer(302, b"", [("Location", "file:///c:/windows/system32/calc.exe")])
        if path == "/always401":
            return self.answer(401, b"", [("WWW-Authenticate", 'Basic realm="reports"')])
        if path == "/error":
            return self.answer(500, b"broken")
        if path == "/endless":
            self.send_response(200)
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(2000):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        self.answer(404, b"")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()

tmp = tempfile.mkdtemp()
docroot = os.path.join(tmp, "www")
os.makedirs(docroot)
with open(os.path.join(root, "tests/delivery/upload.php")) as src, open(os.path.join(docroot, "upload.php"), "w") as dst:
    dst.write(src.read())
record = os.path.join(tmp, "php.json")
php = subprocess.Popen(["php", "-S", "127.0.0.1:8081", "-t", docroot], env=dict(os.environ, UPLOAD_RECORD=record),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1)

files = {"bugreport.txt": b"report\r\n--not a boundary\r\n", "shot.png": os.urandom(70000), "empty.bin": b""}
paths = []
for name, data in files.items():
    p = os.path.join(tmp, name)
    with open(p, "wb") as f:
        f.write(data)
    paths.append(winpath(p))
missing = winpath(os.path.join(tmp, "missing.bin"))


def run(jobs, timeout=600):
    with tempfile.NamedTemporaryFile("w", suffix=".job", delete=False, encoding="utf-8") as f:
        for job in jobs:
            for k, v in job.items():
                for item in (v if isinstance(v, list) else [v]):
                    f.write(f"{k}={item}\n")
            f.write("\n")
        path = f.name
    out = subprocess.run([os.path.join(root, "scripts/wine"), client, winpath(path)], capture_output=True,
                         timeout=timeout, text=True, encoding="utf-8", errors="replace").stdout
    os.unlink(path)
    results = []
    for line in out.splitlines():
        if line.startswith("job="):
            fields = dict(p.split("=", 1) for p in line.split(" ") if "=" in p)
            results.append(fields)
    check(len(results) == len(jobs), f"{len(results)} results for {len(jobs)} jobs: {out!r}")
    return results + [{}] * (len(jobs) - len(results))


# No user proxy settings left from an earlier run: the sends below go direct.
CONNECTIONS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
subprocess.run([os.path.join(root, "scripts/wine"), "reg", "delete", CONNECTIONS, "/v", "DefaultConnectionSettings",
                "/f"], capture_output=True)

ODD_NAMES = ["n\\", 'say "hi" \\ "bye".txt']
FIELDS = ["version:1.2 \u00e4", "\u0438\u043c\u044f:\u20ac value", "empty:", "note:line1\\nline2"]
post = {"kind": "post", "port": "8080", "from": "Reporter <r@example.com>", "field": FIELDS,
        "attach": paths + [missing], "attachfield": ["report", "picture", "nothing", "missing"]}
jobs = [dict(post, url="http://127.0.0.1/upload"),
        dict(post, url="http://127.0.0.1/redirect"),
        dict(post, url="http://127.0.0.1/redirect-program", ignoreredirect="0"),
        dict(post, url="http://127.0.0.1/basic", user="uploader", password="p\u00e4ss"),
        dict(post, url="http://127.0.0.1/always401", user="uploader", password="p\u00e4ss"),
        dict(post, url="http://127.0.0.1/error"),
        dict(post, url="http://127.0.0.1/endless"),
        dict(post, url="http://127.0.0.1/drip"),
        dict(post, url="http://127.0.0.1/upload", attach=[missing], attachfield=["missing"]),
        dict(post, url="http://127.0.0.1/upload.php", port="8081"),
        # Names that end in a backslash or hold quotes keep their quoted
        # parameters whole.
        dict(post, url="http://127.0.0.1/upload-names", attach=paths[:2], attachfield=["report", "picture"],
             sendas=ODD_NAMES)]
r = run(jobs)
want = ["1", "1", "1", "1", "0", "0", "0", "0", "0", "1", "1"]
names = ["upload", "redirect", "redirect to a program", "basic", "repeated 401", "500", "endless body", "slow drip",
         "only unopenable files", "php", "odd names"]
for res, w, n in zip(r, want, names):
    print(f"upload {n}: ok={res.get('ok')} {res.get('ms')} ms")
    check(res.get("ok") == w, f"{n}: {res}")
    check(int(res.get("ms", "999999")) < 90000, f"{n} took {res.get('ms')} ms")

# The raw body of the plain upload.
up = [b for b in bodies if b[0] == "/upload"]
check(len(up) == 1, f"{len(up)} bodies at /upload (none for the upload without files)")
if up:
    _, headers, body = up[0]
    check(headers.get("From") == "Reporter <r@example.com>", f"From {headers.get('From')}")
    ctype = headers.get("Content-Type", "")
    msg = email.message_from_bytes(f"Content-Type: {ctype}\r\n\r\n".encode() + body, policy=email.policy.default)
    check(msg.get_content_type() == "multipart/form-data", f"type {ctype}")
    parts = list(msg.iter_parts())
    check(len(parts) == 3 + 3, f"{len(parts)} parts (empty field and unopenable file left out)")
    got = {}
    for p in parts:
        disp = p.get("Content-Disposition")
        got[disp.params.get("name")] = p
    check(got.get("version") is not None and got["version"].get_payload(decode=True) == "1.2 \u00e4".encode("latin-1"),
          "8-bit field")
    check(b'name="=?UTF-8?B?0LjQvNGP?="' in body, "non-Latin field name as an encoded word")
    wide = got.get("\u0438\u043c\u044f") or got.get("=?UTF-8?B?0LjQvNGP?=")
    check(wide is not None and wide["Content-Transfer-Encoding"] == "base64" and
          wide.get_payload(decode=True).decode() == "\u20ac value", "UTF-8 field as Base64")
    check(len(body) == int(headers.get("Content-Length", "-1")), "announced length")
    for field, (name, data) in zip(["report", "picture", "nothing"], files.items()):
        part = got.get(field)
        check(part is not None and part.get_filename() == name and part.get_payload(decode=True) == data,
              f"file {name}")
odd = [b for b in bodies if b[0] == "/upload-names"]
check(len(odd) == 1, f"{len(odd)} bodies at /upload-names")
if odd:
    _, headers, body = odd[0]
    msg = email.message_from_bytes(f"Content-Type: {headers.get('Content-Type', '')}\r\n\r\n".encode() + body,
                                   policy=email.policy.default)
    fileparts = [p for p in msg.iter_parts() if p.get_filename()]
    check([(p.get_filename(), p.get("Content-Disposition").params.get("name")) for p in fileparts] ==
          list(zip(ODD_NAMES, ["report", "picture"])), f"odd names {[p.get_filename() for p in fileparts]}")
    check(not any(p.defects for p in fileparts), f"odd names defects {[p.defects for p in fileparts]}")
basic = [b for b in bodies if b[0] == "/basic"]
check(len(basic) == 1 and basic[0][1].get("Authorization") == CREDENTIALS, "Basic credentials after the 401")

try:
    with open(record) as f:
        seen = json.load(f)
    check(seen["post"].get("version") == "1.2 \ufffd" or seen["post"].get("version") == "1.2 \u00e4",
          f"PHP field {seen['post'].get('version')!r}")
    check(seen["post"].get("note") == "line1\r\nline2", f"PHP note {seen['post'].get('note')!r}")
    for field, (name, data) in zip(["report", "picture", "nothing"], files.items()):
        f = seen["files"].get(field, {})
        check(f.get("name") == name and f.get("error") == 0 and base64.b64decode(f.get("data", "")) == data,
              f"PHP file {field}: {dict((k, v) for k, v in f.items() if k != 'data')}")
except (OSError, ValueError) as e:
    check(False, f"PHP record: {e}")

# The registered mailto command: the recorder program gets the URL.
mailto_record = os.path.join(tmp, "mailto.txt")
command = f'"{client}" record {winpath(mailto_record)} "%1"'
subprocess.run([os.path.join(root, "scripts/wine"), "reg", "add", r"HKCR\mailto\shell\open\command", "/ve", "/d",
                command, "/f"], capture_output=True, check=True)
r = run([{"kind": "mailto", "to": "Jo <jo@example.org>; b@example.org", "subject": "Crash - \u00e9t\u00e9",
          "body": "line 1\\nline 2"}])
check(r[0].get("ok") == "1", f"mailto handler started: {r[0]}")
for _ in range(50):
    if os.path.exists(mailto_record) and os.path.getsize(mailto_record) > 0:
        break
    time.sleep(0.2)
try:
    with open(mailto_record, encoding="utf-8") as f:
        seen = f.read()
except OSError:
    seen = ""
check(seen.endswith('"mailto:Jo%20%3Cjo@example.org%3E%2Cb@example.org?subject=Crash%20%2D%20%C3%A9t%C3%A9'
                    '&body=line%201%0D%0Aline%202"'), f"mailto command line {seen!r}")

# HTTPS: WinHTTP checks the server's certificate against a test CA made now
# and trusted in the prefix; a server of an unknown CA and one with a
# certificate for another name get nothing.
pki = TestPki(tmp)

pki.make_ca("httpca")
pki.make_ca("otherca")
https_servers = []
for port, name, host, ca in ((8443, "web", "localhost", "httpca"), (8444, "webother", "localhost", "otherca"),
                             (8445, "webname", "other.example.test", "httpca")):
    pki.make_leaf(name, host, ca)
    ctx = pki.context(name)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    srv.daemon_threads = True
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    https_servers.append(srv)
r = run([{"kind": "trust", "file": winpath(pki.der("httpca"))}])
check(r[0].get("ok") == "1", f"test CA trusted: {r[0]}")
before = len(bodies)
https = dict(post, url="https://localhost/upload", ssl="1", attach=paths[:2], attachfield=["report", "picture"])
r = run([dict(https, port="8443"), dict(https, port="8444"), dict(https, port="8445"),
         dict(https, port="8443", url="https://localhost/basic", user="uploader", password="p\u00e4ss")])
for res, want, what in zip(r, ["1", "0", "0", "1"], ["HTTPS upload", "HTTPS, unknown CA", "HTTPS, another name",
                                                     "HTTPS with Basic"]):
    print(f"{what}: {res}")
    check(res.get("ok") == want, f"{what}: {res}")
got = bodies[before:]
check([b[0] for b in got] == ["/upload", "/basic"], f"bodies over HTTPS {[b[0] for b in got]}")
if got:
    _, headers, body = got[0]
    msg = email.message_from_bytes(f"Content-Type: {headers.get('Content-Type')}\r\n\r\n".encode() + body,
                                   policy=email.policy.default)
    fileparts = [p for p in msg.iter_parts() if p.get_filename()]
    check([(p.get_filename(), p.get_payload(decode=True)) for p in fileparts] == list(files.items())[:2],
          "files over HTTPS")
check(len(got) > 1 and got[1][1].get("Authorization") == CREDENTIALS, "Basic credentials over HTTPS")
for srv in https_servers:
    srv.shutdown()

# Proxy discovery: a send that fails without a proxy looks for one once,
# first in the user's proxy settings (here 127.0.0.1:3128, a recording
# proxy), and sends again through it. (This wine takes a proxy only when
# the session is opened and ignores the request's proxy option, so the
# resend still goes direct here; the proxy found is checked.)
proxied = []


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        proxied.append(self.requestline)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")


proxy_server = http.server.ThreadingHTTPServer(("127.0.0.1", 3128), Proxy)
threading.Thread(target=proxy_server.serve_forever, daemon=True).start()
PROXY = b"127.0.0.1:3128"
settings = (0x46).to_bytes(4, "little") + (1).to_bytes(4, "little") + (3).to_bytes(4, "little") + \
    len(PROXY).to_bytes(4, "little") + PROXY + bytes(8)
subprocess.run([os.path.join(root, "scripts/wine"), "reg", "add", CONNECTIONS, "/v", "DefaultConnectionSettings",
                "/t", "REG_BINARY", "/d", settings.hex(), "/f"], capture_output=True, check=True)
r = run([dict(post, url="http://unresolvable.test/upload", port="80", attach=paths[0], attachfield="report"),
         dict(post, url="http://127.0.0.1/upload", port="8080", attach=paths[0], attachfield="report")])
print(f"proxy discovery: {r[0]} seen by the proxy: {proxied}")
check(r[0].get("proxy") == "127.0.0.1:3128" and int(r[0].get("ms", "99999")) < 30000,
      f"the user's proxy found after a failed send: {r[0]}")
check(r[0].get("ok") == "0" or proxied == ["POST http://unresolvable.test/upload HTTP/1.1"],
      f"success only through the proxy: {r[0]} {proxied}")
check(r[1].get("ok") == "1" and r[1].get("proxy") == "", f"a send that works looks for no proxy: {r[1]}")
subprocess.run([os.path.join(root, "scripts/wine"), "reg", "delete", CONNECTIONS, "/v", "DefaultConnectionSettings",
                "/f"], capture_output=True)
proxy_server.shutdown()
r = run([dict(post, url="http://unresolvable.test/upload", port="80", attach=paths[0], attachfield="report")])
print(f"proxy discovery without settings: {r[0]}")
check(r[0].get("ok") == "0" and r[0].get("proxy") == "" and int(r[0].get("ms", "99999")) < 30000,
      f"discovery without a proxy anywhere: {r[0]}")

# Simple MAPI through the system's mapi32.dll to a stand-in mail program
# registered as the default mail client: it records what it was handed and
# answers as told (0 sent, 1 the user cancelled, 2 failure, 14 unknown
# recipient).
provider = client.rsplit("\\", 1)[0] + "\\mapi_test_provider.dll"
for args in (["/ve", "/d", "FaxorTestMail"], None):
    key = r"HKLM\Software\Clients\Mail" + ("" if args else r"\FaxorTestMail")
    subprocess.run([os.path.join(root, "scripts/wine"), "reg", "add", key] +
                   (args or ["/v", "DLLPath", "/d", provider]) + ["/f"], capture_output=True, check=True)
wide_name = "\u0444\u0430\u0439\u043b.txt"
with open(os.path.join(tmp, wide_name), "wb") as f:
    f.write(b"outside the code page")
mapi_files = [paths[0], paths[1], winpath(os.path.join(tmp, wide_name))]
mapi_log = os.path.join(tmp, "mapi.log")
MAPI_CASES = [  # name, hidden, recipients, answer, result, flags
    ("compose window", "0", "Dev <dev@example.org>, ops@example.org", "0", "1", 9),
    ("hidden with a recipient", "1", "dev@example.org", "0", "1", 0),
    ("hidden without recipient", "1", "", "0", "1", 9),
    ("user cancelled", "0", "dev@example.org", "1", "2", 9),
    ("failure", "0", "dev@example.org", "2", "0", 9),
    ("unknown recipient", "1", "nobody", "14", "0", 0)]
mapi_jobs = [{"kind": "mapi", "log": winpath(mapi_log + str(i)), "answer": answer, "hidden": hidden, "to": to,
              "subject": "Crash in caf\u00e9", "body": "line 1\\nline 2", "attach": mapi_files,
              "sendas": ["report.txt", "shot.png", "w\u00e4de.txt"]}
             for i, (_, hidden, to, answer, _, _) in enumerate(MAPI_CASES)]
r = run(mapi_jobs)
for i, (res, (name, hidden, to, answer, result, flags)) in enumerate(zip(r, MAPI_CASES)):
    check(res.get("result") == result, f"MAPI {name}: {res}")
    try:
        with open(mapi_log + str(i), "rb") as f:
            seen = f.read().decode("cp1252")
    except OSError:
        seen = ""
    check(seen.count("call\n") == 1, f"MAPI {name}: the mail program called once: {seen!r}")
    lines = seen.split("\n")
    check(f"flags={flags}" in lines, f"MAPI {name}: flags {seen!r}")
    check("subject=Crash in caf\u00e9" in lines and "body=line 1\r" in lines and "line 2" in lines,
          f"MAPI {name}: subject and body {seen!r}")
    got_files = [l[5:].split("|") for l in lines if l.startswith("file=")]
    check([g[1:] for g in got_files] == [["report.txt", "exists"], ["shot.png", "exists"], ["w\u00e4de.txt", "exists"]],
          f"MAPI {name}: files {got_files}")
    check(got_files[:2] == [[paths[0], "report.txt", "exists"], [paths[1], "shot.png", "exists"]] and
          len(got_files) == 3 and "\u0444" not in got_files[2][0] and got_files[2][0].upper().startswith("Z:"),
          f"MAPI {name}: paths (a name outside the code page by its short form) {got_files}")
    recips = [l[6:] for l in lines if l.startswith("recip=")]
    want = {"Dev <dev@example.org>, ops@example.org": ["1|Dev |SMTP:dev@example.org",
                                                      "1|ops@example.org|SMTP:ops@example.org"],
            "": []}.get(to, [f"1|{to}|SMTP:{to}"])
    check(recips == want, f"MAPI {name}: recipients {recips}")

# BugZilla through XML-RPC (Python's xmlrpc.server as the tracker).
sys.path.insert(0, os.path.join(root, "tests/delivery"))
import bugzilla_stub  # noqa: E402

bz = bugzilla_stub.start(8082)
bz_job = {"kind": "bugzilla", "url": "http://127.0.0.1/", "port": "8082", "user": bugzilla_stub.USER,
          "password": bugzilla_stub.PASSWORD, "subject": "Crash <in> \u00fcberall & more",
          "body": "Stack:\\nline </string><evil/>", "project": "vontrell", "area": "delivery & mail",
          "version": "2.0", "os": "Windows XP", "crc": "$0a1b2c3d, $00000000, $ffffffff",
          "attach": [paths[0], paths[1], paths[2]]}
# The same crash reported twice: the second report finds the bug by its
# alias and goes there as a comment with its files.
r = run([bz_job, dict(bz_job, password="wrong", crc="$11111111, $2, $3"),
         dict(bz_job, body="second report", attach=[paths[1]])])
check(r[0].get("ok") == "1", f"BugZilla upload: {r[0]}")
check(r[1].get("ok") == "0", f"BugZilla with a wrong password: {r[1]}")
check(r[2].get("ok") == "1", f"BugZilla upload of the same crash: {r[2]}")
check(len(bugzilla_stub.bugs) == 1, f"{len(bugzilla_stub.bugs)} bugs filed")
check(bugzilla_stub.comments == [(101, "second report")], f"comments {bugzilla_stub.comments}")
if bugzilla_stub.bugs:
    bug = bugzilla_stub.bugs[0]
    check(bug.get("product") == "Vontrell" and bug.get("component") == "Delivery & Mail", f"mapped {bug}")
    check(bug.get("summary") == "Crash <in> \u00fcberall & more", f"summary {bug.get('summary')!r}")
    # XML reads CR LF as LF.
    check(bug.get("description") == "Stack:\nline </string><evil/>", f"description {bug.get('description')!r}")
    check(bug.get("op_sys") == "Other" and bug.get("priority") == "P2" and bug.get("severity") == "normal",
          f"fallbacks {bug}")
    alias = bug.get("alias", "")
    check(alias.startswith("0a1b2c3d-") and len(alias) <= bugzilla_stub.ALIAS_MAX, f"alias {alias!r}")
    check(bug.get("Bugzilla_login") == bugzilla_stub.USER, "Bug.create carries the login")
att = bugzilla_stub.attachments
check(len(att) == 3, f"{len(att)} attachments (the empty file is not attached)")
for a, (name, data) in zip(att, list(files.items())[:2] + list(files.items())[1:2]):
    check(a["file_name"] == name and a["data"] == data and a["ids"] == [101], f"attachment {a['file_name']}")
check(att and att[1]["content_type"] == "image/png", "attachment content type")
bz.shutdown()

# FogBugz through its query-string XML API.
import fogbugz_stub  # noqa: E402

fb = fogbugz_stub.start(8083)
fb_job = {"kind": "fogbugz", "url": "http://127.0.0.1/fb", "port": "8083", "user": fogbugz_stub.USER,
          "password": fogbugz_stub.PASSWORD, "subject": "Crash in \u00fcberall", "body": "details",
          "project": "vontrell", "area": "Delivery", "assign": "jo developer", "version": "2.0",
          "computer": "PC-7", "from": "user@example.com", "crc": "$0a1b2c3d, $00000000, $ffffffff",
          "attach": [paths[0], missing, paths[1]]}
# A filing answered with a redirect is followed to the case (and never
# opens a browser): filed, once.
r = run([fb_job, dict(fb_job, password="wrong"), dict(fb_job, subject="redirect to the case")])
check(r[0].get("ok") == "1", f"FogBugz upload: {r[0]}")
check(r[1].get("ok") == "0" and r[1].get("error", "").startswith("Incorrect"), f"FogBugz wrong password: {r[1]}")
check(r[2].get("ok") == "1", f"FogBugz filing answered with a redirect: {r[2]}")
check(fogbugz_stub.calls.count("view") == 1, f"redirect followed once: {fogbugz_stub.calls}")
check(len(fogbugz_stub.cases) == 2, f"{len(fogbugz_stub.cases)} cases filed")
if fogbugz_stub.cases:
    fields, fbfiles = fogbugz_stub.cases[0]
    check(fields.get("sProject") == "Vontrell" and fields.get("sArea") == "Not Spam", f"mapped {fields}")
    check(fields.get("sCategory") == "Bug" and fields.get("sPersonAssignedTo") == "Jo Developer", f"mapped {fields}")
    check(fields.get("sTitle") == "Crash in \u00fcberall" and fields.get("nFileCount") == "2", f"fields {fields}")
    check(fields.get("exception") == "access violation", "the report's own fields go along")
    check(fbfiles.get("File1") == ("bugreport.txt", files["bugreport.txt"]) and
          fbfiles.get("File2") == ("shot.png", files["shot.png"]), f"files {list(fbfiles)}")
check(fogbugz_stub.calls.count("logoff") >= 2, f"logged off: {fogbugz_stub.calls}")
fb.shutdown()

# Mantis through SOAP (PHP's SoapServer as the tracker).
mantis_root = os.path.join(tmp, "mantis")
os.makedirs(os.path.join(mantis_root, "api/soap"))
with open(os.path.join(root, "tests/delivery/mantisconnect.php")) as src, \
        open(os.path.join(mantis_root, "api/soap/mantisconnect.php"), "w") as dst:
    dst.write(src.read())
mantis_record = os.path.join(tmp, "mantis.jsonl")
mantis = subprocess.Popen(["php", "-S", "127.0.0.1:8084", "-t", mantis_root],
                          env=dict(os.environ, MANTIS_RECORD=mantis_record),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1)
# The title is a long message of several lines: Mantis takes a summary of
# one line and at most 128 characters.
mt_title = "Crash <here> & there\\n" + "and on " * 30 + "\\nlast line"
mt_summary = ("Crash <here> & there " + "and on " * 30)[:125].rstrip() + "..."
mt_job = {"kind": "bugzilla", "tracker": "mantis", "url": "http://127.0.0.1/", "port": "8084", "user": "reporter",
          "password": "m\u00e4ntis", "subject": mt_title, "body": "details", "project": "vontrell",
          "area": "delivery", "assign": "JO", "version": "9.9", "os": "Windows", "crc": "$1, $2, $3",
          "attach": [paths[0], paths[2], paths[1]]}
r = run([mt_job, dict(mt_job, password="wrong")])
check(r[0].get("ok") == "1", f"Mantis upload: {r[0]}")
check(r[1].get("ok") == "0", f"Mantis wrong password: {r[1]}")
try:
    with open(mantis_record) as f:
        seen = [json.loads(l) for l in f]
except OSError:
    seen = []
issues = [s["issue"] for s in seen if "issue" in s]
mt_att = [s["attachment"] for s in seen if "attachment" in s]
check(len(issues) == 1, f"{len(issues)} Mantis issues: {seen}")
if issues:
    issue = issues[0]
    check(issue.get("summary") == mt_summary and issue.get("category") == "Delivery", f"issue {issue}")
    check("version" not in issue, f"unknown version left out: {issue}")
    check(str(issue.get("project", {}).get("id")) == "1" and str(issue.get("handler", {}).get("id")) == "7",
          f"project and handler ids {issue}")
    check(str(issue.get("priority", {}).get("id")) == "30" and str(issue.get("severity", {}).get("id")) == "70",
          f"priority and severity ids {issue}")
check([str(s["users_access"]) for s in seen if "users_access" in s][:1] == ["55"], "users asked with developer access")
check(len(mt_att) == 2, f"{len(mt_att)} Mantis attachments (the empty file is not attached)")
for a, (name, data) in zip(mt_att, [list(files.items())[0], list(files.items())[1]]):
    content = a.get("content") or ""
    check(a.get("name") == name and str(a.get("issue")) == "42" and base64.b64decode(content) == data,
          f"Mantis attachment {a.get('name')}")
mantis.terminate()
mantis.wait()

# A tracker that answers every call just inside the client's wait for an
# answer (15 s) and has many projects (three calls each): the whole upload
# ends at its deadline.
crawl_calls = []


class Crawl(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        command = self.path.rsplit("/", 1)[-1]
        crawl_calls.append(command)
        time.sleep(13)
        if command == "mc_version":
            ret = "1.2.19"
        elif command == "mc_projects_get_user_accessible":
            ret = "".join(f"<item><id>{i}</id><name>P{i}</name></item>" for i in range(1, 301))
        else:
            ret = "<item><id>1</id><name>x</name></item>"
        body = ('<?xml version="1.0"?><SOAP-ENV:Envelope><SOAP-ENV:Body><ns1:r><return>' + ret +
                "</return></ns1:r></SOAP-ENV:Body></SOAP-ENV:Envelope>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


crawl = http.server.ThreadingHTTPServer(("127.0.0.1", 8085), Crawl)
threading.Thread(target=crawl.serve_forever, daemon=True).start()
r = run([dict(mt_job, port="8085", deadline="40000")])
print(f"crawling tracker: {r[0]} after calls {crawl_calls}")
check(r[0].get("ok") == "0", f"crawling tracker: {r[0]}")
# No call starts after the deadline; one under way may take its whole wait
# (15 s) under wine. Without the deadline it would be 900 calls.
check(int(r[0].get("ms", "999999")) < 40000 + 15000 + 3000,
      f"crawling tracker took {r[0].get('ms')} ms (deadline 40 s)")
check(3 <= len(crawl_calls) <= 4, f"calls to the crawling tracker: {crawl_calls}")
crawl.shutdown()

php.terminate()
php.wait()
server.shutdown()
print(f"http_check: {checks - len(failures)} of {checks} checks passed")
sys.exit(1 if failures else 0)
