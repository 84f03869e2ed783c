#!/usr/bin/env python3
"""Automatic sends that are still going when the program ends, inside netns-run.

pipeline_probe.exe (through scripts/wine) mails an incident's report to a
server on 127.0.0.1:
- exit-send bg|fg: a continuable incident of a worker thread, after which
  the console program ends at once. Whether the send runs in the background
  (SendInBackgr on) or not, the whole mail arrives and the program ends
  normally (exit code 0) once it went: the exit waits for sends in progress.
- the same and a cannot-continue incident (send) against a server that
  answers every command just inside the client's wait for a reply (7 s),
  with a send deadline of DEADLINE ms: the program ends (exit code 0, resp.
  1 as the pipeline closes it) soon after the deadline, not when the server
  lets go.
"""
import asyncio
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slow_smtp import slow_session  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
probe = sys.argv[1]
SLOW, STALL = 2528, 2529
DELAYS = {SLOW: 1.0, STALL: 6.0}
DEADLINE = 12000
failures = []
sessions = {SLOW: [], STALL: []}


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


def server(port):
    def new_log():
        log = {"commands": [], "mails": []}
        sessions[port].append(log)
        return log

    return slow_session(DELAYS[port], "test.example", new_log)


loop = asyncio.new_event_loop()


def serve():
    asyncio.set_event_loop(loop)
    for port in (SLOW, STALL):
        loop.run_until_complete(asyncio.start_server(server(port), "127.0.0.1", port))
    loop.run_forever()


threading.Thread(target=serve, daemon=True).start()
time.sleep(0.5)


def run(*args):
    start = time.monotonic()
    with tempfile.TemporaryFile() as sink:
        proc = subprocess.Popen([os.path.join(root, "scripts/wine"), probe, *map(str, args)], stdout=sink,
                                stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=240)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        sink.seek(0)
        out = sink.read().decode("utf-8", "replace")
    elapsed = time.monotonic() - start
    print(f"{' '.join(map(str, args))}: exit code {code} after {elapsed:.1f} s", flush=True)
    return code, elapsed, out


for how in ("bg", "fg"):
    before = len(sessions[SLOW])
    code, elapsed, out = run("exit-send", SLOW, how)
    new = sessions[SLOW][before:]
    commands = [c for s in new for c in s["commands"]]
    mails = [m for s in new for m in s["mails"]]
    check(code == 0 and "end" in out, f"{how}: the program goes on and ends normally: {code} {out[-200:]!r}")
    check(commands == ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"], f"{how}: the whole conversation: {commands}")
    check(len(mails) == 1 and b"The report of a crash." in mails[0], f"{how}: one whole mail: {mails[:1]}")

# A server that takes its time over every reply: the exit and the pipeline
# wait as long as the deadline, no longer.
for args, want in ((("exit-send", STALL, "bg", DEADLINE), 0), (("send", STALL, DEADLINE), 1)):
    before = len(sessions[STALL])
    code, elapsed, out = run(*args)
    check(code == want, f"{args[0]} to a crawling server: exit code {code}")
    check(len(sessions[STALL]) > before, f"{args[0]}: the send reached the server")
    check(DEADLINE / 1000 - 1 < elapsed < DEADLINE / 1000 + 15,
          f"{args[0]}: ended after {elapsed:.1f} s, deadline {DEADLINE / 1000} s")
    check(not any(m for s in sessions[STALL][before:] for m in s["mails"]), f"{args[0]}: a mail got through")

loop.call_soon_threadsafe(loop.stop)
print("exit_send_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
