#!/usr/bin/python3
"""A program's settings texts read back whole in the code page it runs in.

Usage: settings_code_page_check.py WINE_WRAPPER settings_text_probe.exe

The probe's settings resource holds texts that an 8-bit code page cannot
hold whole (tests/win/programs/settings_text_probe.txt); it prints the
code page wine gave it and the texts as the framework reads them back.
It runs in the Japanese locale, whose double-byte code page (932) makes a
text's 8-bit form as long as its wide form, and in a plain one (1252).
"""
import os
import subprocess
import sys
import tempfile

wine, probe = sys.argv[1], sys.argv[2]
EXPECTED = [
    "MailSubj=4e2d 4e2d 141",  # two ideographs and a letter 932 lacks
    "MailBody=4e2d 4e2d 416 416",  # all in 932
    "TitleBar=65e5 672c 8a9e 306e 30c6 30b9 30c8",
]
failures = []
for locale, acp in (("ja_JP.UTF-8", "932"), ("C.UTF-8", "1252")):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    env["LC_ALL"] = locale
    # Output through a file: a wine server the run starts keeps pipes open.
    with tempfile.TemporaryFile() as sink:
        subprocess.run([wine, probe], env=env, stdout=sink, stderr=subprocess.DEVNULL, timeout=120)
        sink.seek(0)
        out = sink.read().decode("utf-8", "replace")
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    print(locale, lines, flush=True)
    if lines[:1] != ["acp=" + acp]:
        failures.append("%s: code page %r (is the locale generated? scripts/setup makes it)" % (locale, lines[:1]))
    elif lines[1:] != EXPECTED:
        failures.append("%s: texts %r" % (locale, lines[1:]))
for f in failures:
    print("FAIL", f)
print("settings_code_page_check:", "FAIL %d" % len(failures) if failures else "ok")
sys.exit(1 if failures else 0)
