#!/usr/bin/env python3
"""A crashed console program mails its report to a slow server, inside netns-run.

pipeline_probe.exe (through scripts/wine) has a cannot-continue incident
whose report is mailed automatically (SMTP through 127.0.0.1:2527, in the
background, hidden) with the crashed thread's stall limit at 2 s. The
server answers every command only after DELAY seconds, just inside the
client's own wait for a reply (7 s): the program must wait for the whole
mail and end as the pipeline ends it (exit code 1), not be cut off by the
stall limit in the middle of the conversation.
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
PORT = 2527
DELAY = 6.0  # the client waits up to 7 s for each reply
failures = []
commands = []
mails = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


session = slow_session(DELAY, "slow.example.test", lambda: {"commands": commands, "mails": mails})


loop = asyncio.new_event_loop()


def serve():
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(asyncio.start_server(session, "127.0.0.1", PORT))
    loop.run_forever()
    server.close()


threading.Thread(target=serve, daemon=True).start()
time.sleep(0.5)

start = time.monotonic()
with tempfile.TemporaryFile() as sink:
    proc = subprocess.Popen([os.path.join(root, "scripts/wine"), probe, "send", str(PORT)],
                            stdout=sink, stderr=subprocess.DEVNULL)
    try:
        code = proc.wait(timeout=240)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    sink.seek(0)
    out = sink.read().decode("utf-8", "replace")
elapsed = time.monotonic() - start
loop.call_soon_threadsafe(loop.stop)

print("exit code %d after %.1f s; commands %s" % (code, elapsed, " ".join(commands)), flush=True)
check(code == 1, "exit code %d (the pipeline closes the program with 1)" % code)
check(commands == ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"], "the whole conversation: %r" % commands)
check(len(mails) == 1 and b"Report=20of=20Access=20violation" in mails[0] and b"The report of a crash." in mails[0],
      "one mail of the incident: %r" % mails[:1])
# Seven replies at DELAY each: the program lived through all of them.
check(elapsed >= 7 * DELAY, "ended after %.1f s, before the mail was through" % elapsed)
check("An error occurred" in out, "the console text before the send: %r" % out[:200])

print("slow_send_check:", "FAIL %d" % len(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)
