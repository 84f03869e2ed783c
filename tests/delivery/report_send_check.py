#!/usr/bin/env python3
"""A report object's SendBugReport against aiosmtpd, inside netns-run.

report_send_probe.exe (through scripts/wine) sends a report through
127.0.0.1:2526 with the bug report file attached (packed into a ZIP archive
or as it is) and "delete after sending" on; the mails are read with
Python's email parser. Cases: a send in the foreground (the file goes, the
attachment holds the old file's reports and the new one), a background
send during which another report is appended to the file (the file must
stay, with the appended report), and a server that refuses the mail (the
file stays). Then the sending window and the failure box as the probe's
watcher saw them (title, step text, owner, the owner disabled), and the
transports after a refused mail: Simple MAPI through a stand-in mail
program (answering sent, cancelled or failed) and the registered mailto
command (a recorder program). Also the attachments' seams: a ZIP group
that cannot be written (the file stays), the files of another send held
open in the temporary folder (each send has its own), additional
attachments named relative to the program (never the current folder's
file of that name; missing ones left out, also for MAPI), and an HTTP
upload (an archive's field is its own name; the sending window shows its
step texts).
"""
import asyncio
import email
import email.policy
import http.server
import io
import os
import subprocess
import sys
import tempfile
import threading
import time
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
        self.delay = 0
        self.folders = ""

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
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


def run(name, background, zipname, append=False, refuse=False, options="", delay=0, env_extra=None):
    store.mails.clear()
    store.append_to = None
    store.refuse = refuse
    store.delay = delay
    folder = tempfile.mkdtemp(prefix="report-send-")
    path = os.path.join(folder, "bugreport.txt")
    with open(path, "wb") as f:
        f.write(OLD)
    if append:
        store.append_to = path
    # No display: the failure message box must not wait for a user.
    # The watcher answers the box; windows need the screen then.
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY" or "watch" in options}
    env.update(env_extra or {})
    # Output through a file: wine's helper programs, started by the probe,
    # keep an inherited pipe open after the probe has ended.
    with tempfile.TemporaryFile() as sink:
        proc = subprocess.Popen([os.path.join(root, "scripts/wine"), probe, "2526", winpath(path),
                                 "1" if background else "0", zipname] + ([options] if options else []),
                                env=env, stdout=sink, stderr=subprocess.DEVNULL)
        try:
            proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        sink.seek(0)
        out = sink.read().decode("utf-8", "replace")
    line = next((l for l in out.splitlines() if l.startswith("sent=")), "")
    store.folders = next((l for l in out.splitlines() if l.startswith("sendfolders=")), "")
    print(name, line, store.folders, flush=True)
    if options:
        seen = [l for l in out.splitlines() if l.startswith(("window=", "after="))]
        print("\n".join("  " + l for l in seen), flush=True)
        return path, line, seen
    return path, line


class Uploads(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    bodies = []

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Uploads.bodies.append((self.headers.get("Content-Type", ""), body))
        time.sleep(1)  # long enough for the watcher to see the sending window
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")


uploads = http.server.ThreadingHTTPServer(("127.0.0.1", 8088), Uploads)
threading.Thread(target=uploads.serve_forever, daemon=True).start()


def upload_parts():
    """The file parts of the last upload: (field name, file name, bytes)."""
    ctype, body = Uploads.bodies[-1]
    msg = email.message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body,
                                   policy=email.policy.default)
    return [(p.get_param("name", header="content-disposition"), p.get_filename(), p.get_payload(decode=True))
            for p in msg.iter_parts() if p.get_filename()]


def mail_attachments(mail):
    msg = email.message_from_bytes(mail[2], policy=email.policy.default)
    return {p.get_filename(): p.get_content() for p in msg.iter_attachments()}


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

    # The archive of the bug report file cannot be written: the mail goes
    # without it, so the file stays.
    path, line = run("zip dropped", False, "bad*name.zip")
    check(line == "sent=1 file=1", "zip dropped result " + line)
    check(len(store.mails) == 1 and not mail_attachments(store.mails[0]), "zip dropped: no attachment")
    if os.path.exists(path):
        check(open(path, "rb").read() == OLD, "zip dropped: file unchanged")

    # Another send of this program holds its files (fixed names of the
    # temporary folder): this send has its own and goes as usual.
    path, line, _ = run("held by another send", False, "report.zip", options="held")
    check(line == "sent=1 file=0", "held result " + line)
    check(store.folders == "sendfolders=0", "send folder left behind: " + store.folders)
    if store.mails:
        _, data = attachment_text(store.mails[0], "report.zip")
        check(data is not None and b"an older report" in data and b"EAccessViolation" in data,
              "held: the attached file %r" % (data[:200] if data else data))

    # Additional attachments named relative to the program: the file beside
    # it, not the current folder's; a missing one is left out.
    bin_folder = probe.rsplit("\\", 1)[0][2:].replace("\\", "/")
    beside = os.path.join(bin_folder, "faxor_extra_attach.log")
    current = tempfile.mkdtemp(prefix="report-cwd-")
    with open(beside, "wb") as f:
        f.write(b"beside the program")
    with open(os.path.join(current, "faxor_extra_attach.log"), "wb") as f:
        f.write(b"of the current folder")
    cwd = os.getcwd()
    os.chdir(current)
    try:
        path, line, _ = run("relative attachment", False, "",
                            options="attach=faxor_extra_attach.log;faxor_missing_attach.log")
    finally:
        os.chdir(cwd)
    check(line == "sent=1 file=0", "relative attachment result " + line)
    if store.mails:
        parts = mail_attachments(store.mails[0])
        extra = parts.get("faxor_extra_attach.log")
        if isinstance(extra, str):
            extra = extra.encode()
        check(sorted(parts) == ["bugreport.txt", "faxor_extra_attach.log"] and extra == b"beside the program",
              "relative attachment: %r" % {k: (v[:40] if v else v) for k, v in parts.items()})

    # An HTTP upload: the archive's field is the archive's name.
    Uploads.bodies.clear()
    path, line, _ = run("http upload", False, "report.zip", options="http=8088,attach=faxor_extra_attach.log!")
    check(line == "sent=1 file=0", "http upload result " + line)
    if Uploads.bodies:
        parts = upload_parts()
        check([(p[0], p[1]) for p in parts] == [("report.zip", "report.zip"), ("extra.zip", "extra.zip")],
              "upload file parts %r" % [(p[0], p[1]) for p in parts])
    else:
        check(False, "http upload: nothing posted")

    # Fields of the settings whose values hold "=", and a file that holds
    # the upload's usual boundary: every part arrives whole.
    tricky = (b"a log that quotes an upload:\r\n--FaxorPart_5d9e3c71a8b4.7f20e1\r\n"
              b"Content-Disposition: form-data; name=\"x\"\r\n\r\n--FaxorPart_5d9e3c71a8b4.7f20e1_1--\r\nend")
    with open(os.path.join(bin_folder, "faxor_boundary_attach.log"), "wb") as f:
        f.write(tricky)
    Uploads.bodies.clear()
    path, line, _ = run("http upload of tricky parts", False, "",
                        options="http=8088,addfields,attach=faxor_boundary_attach.log")
    check(line == "sent=1 file=0", "tricky upload result " + line)
    if Uploads.bodies:
        ctype, body = Uploads.bodies[-1]
        msg = email.message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body,
                                       policy=email.policy.default)
        fields = {p.get_param("name", header="content-disposition"): p.get_payload(decode=True)
                  for p in msg.iter_parts() if not p.get_filename()}
        files = {p.get_filename(): p.get_payload(decode=True) for p in msg.iter_parts() if p.get_filename()}
        check(fields.get("url") == b"http://x.test/?a=b&c=d" and fields.get("plain") == b"1",
              "the settings' fields %r" % fields)
        check(files.get("faxor_boundary_attach.log") == tricky,
              "the file that holds the boundary, whole: %r" % {k: len(v or b"") for k, v in files.items()})
        check(sorted(files) == ["bugreport.txt", "faxor_boundary_attach.log"], "upload files %r" % sorted(files))
    else:
        check(False, "tricky upload: nothing posted")

    if not os.environ.get("DISPLAY"):
        print("no screen: the window checks are left out", flush=True)
    else:
        # The sending window: titled, with the step texts, owned by the window
        # the send started from, which stays disabled meanwhile; gone after.
        SENDING = "window=prgrAlertWndClass|Sending bug report...|"
        path, line, seen = run("window", False, "", options="watch,parent", delay=1)
        check(line == "sent=1 file=0", "window result " + line)
        windows = [l for l in seen if l.startswith(SENDING)]
        check(windows and all(l.endswith("|owner=1|enabled=0") for l in windows), "sending window owned %r" % seen)
        steps = {l.split("|")[2] for l in windows}
        check("Finalizing..." in steps, "step texts %r" % steps)
        check("after=0" in seen and "after=parent enabled 1" in seen, "sending window closed %r" % seen)
        # In the background: no owner; the window still goes away.
        path, line, seen = run("window background", True, "", options="watch,parent", delay=1)
        check(line == "sent=1 file=0", "background window result " + line)
        windows = [l for l in seen if l.startswith(SENDING)]
        check(windows and all("|owner=0|" in l for l in windows), "background sending window without owner %r" % seen)
        check("after=0" in seen, "background sending window closed %r" % seen)
        # An upload shows its step texts too.
        path, line, seen = run("http window", False, "", options="watch,http=8088")
        check(line == "sent=1 file=0", "http window result " + line)
        windows = [l for l in seen if l.startswith(SENDING)]
        steps = [l.split("|")[2] for l in windows]
        # (the server answers after a second: the last step is seen for sure)
        check(windows and all(steps) and "Finalizing..." in steps,
              "upload step texts %r" % seen)
        # A refused mail: the failure box, owned by the window.
        path, line, seen = run("failure box", False, "", refuse=True, options="watch,parent")
        check(line == "sent=0 file=1", "failure box result " + line)
        boxes = [l for l in seen if l.startswith("window=#32770|")]
        check(boxes and all(l.split("|")[2] == "Sorry, sending the bug report didn't work." and "|owner=1|" in l
                            for l in boxes), "failure box %r" % seen)

    # After a refused mail: MAPI, then the mailto command.
    client = probe.rsplit("\\", 1)[0]
    tmp = tempfile.mkdtemp(prefix="report-mapi-")
    mailto_record = os.path.join(tmp, "mailto.txt")
    for key, args in ((r"HKLM\Software\Clients\Mail", ["/ve", "/d", "FaxorTestMail"]),
                      (r"HKLM\Software\Clients\Mail\FaxorTestMail",
                       ["/v", "DLLPath", "/d", client + "\\mapi_test_provider.dll"]),
                      (r"HKCR\mailto\shell\open\command",
                       ["/ve", "/d", f'"{client}\\delivery_client.exe" record {winpath(mailto_record)} "%1"'])):
        subprocess.run([os.path.join(root, "scripts/wine"), "reg", "add", key] + args + ["/f"],
                       capture_output=True, check=True)

    def mapi_run(name, answer, options):
        log = os.path.join(tmp, name + ".log")
        if os.path.exists(mailto_record):
            os.unlink(mailto_record)
        path, line, seen = run(name, False, "", refuse=True, options=options + ",watch",
                               env_extra={"FAXOR_TEST_MAPI_LOG": winpath(log), "FAXOR_TEST_MAPI_ANSWER": answer})
        for _ in range(50 if "mailto" in options else 0):
            if os.path.exists(mailto_record) and os.path.getsize(mailto_record) > 0:
                break
            time.sleep(0.1)
        mapi = open(log, encoding="cp1252").read() if os.path.exists(log) else ""
        mailto = open(mailto_record, encoding="utf-8").read() if os.path.exists(mailto_record) else ""
        return line, mapi, mailto, [l for l in seen if l.startswith("window=#32770|")]

    line, mapi, mailto, boxes = mapi_run("mapi sent", "0", "mapi,mailto")
    check(line == "sent=1 file=0", "MAPI sent: result " + line)
    check(mapi.count("call\n") == 1 and "\nflags=9\n" in mapi and "|bugreport.txt|exists\n" in mapi,
          "MAPI sent: the mail program got the report %r" % mapi)
    check("\nrecip=1|dev@example.test|SMTP:dev@example.test\n" in mapi and
          "\nrecip=1| second@example.test|SMTP: second@example.test\n" not in mapi and
          "\nsubject=Report of Access violation at address 00401000.\n" in mapi, "MAPI sent: mail %r" % mapi)
    check(mailto == "" and not boxes, "MAPI sent: nothing further tried")
    # The mail program gets the additional attachment beside the program
    # and never the missing one.
    line, mapi, mailto, boxes = mapi_run("mapi attachments", "0",
                                         "mapi,attach=faxor_extra_attach.log;faxor_missing_attach.log")
    check(line == "sent=1 file=0", "MAPI attachments: result " + line)
    check("|faxor_extra_attach.log|exists\n" in mapi and "faxor_missing_attach" not in mapi,
          "MAPI attachments %r" % mapi)
    line, mapi, mailto, boxes = mapi_run("mapi cancelled", "1", "mapi,mailto")
    check(line == "sent=0 file=1", "MAPI cancelled: result " + line)
    check(mapi.count("call\n") == 1 and mailto == "" and not boxes,
          "MAPI cancelled: no mailto, no failure box (%r %r)" % (mailto, boxes))
    line, mapi, mailto, boxes = mapi_run("mapi failed", "2", "mapi,mailto")
    check(line == "sent=1 file=1", "MAPI failed: mailto's result, the file kept: " + line)
    check(mapi.count("call\n") == 1 and "mailto:dev@example.test" in mailto and "EAccessViolation" in mailto
          and not boxes, "MAPI failed: the mailto command with the report as body %r" % mailto[:300])
finally:
    ctl.stop()
    uploads.shutdown()
    if os.path.exists(os.path.join(probe.rsplit("\\", 1)[0][2:].replace("\\", "/"), "faxor_extra_attach.log")):
        os.unlink(os.path.join(probe.rsplit("\\", 1)[0][2:].replace("\\", "/"), "faxor_extra_attach.log"))

print("report_send_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
