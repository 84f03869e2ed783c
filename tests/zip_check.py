#!/usr/bin/python3
"""Reads the archives that the Windows tests wrote with ZipFiles (see
tests/win/zip_test.cpp) with Python's zipfile and unzip -t: names in UTF-8,
contents and CRCs equal to the source files, times as the files' last
change in local time, attributes as the system gave them."""
import os
import subprocess
import sys
import time
import zipfile
import zlib

folder = sys.argv[1]
archives = []
with open(os.path.join(folder, "manifest.txt"), encoding="utf-8") as manifest:
    for line in manifest.read().splitlines():
        kind, *fields = line.split("\t")
        if kind == "archive":
            archives.append((fields[0], fields[1] == "present", []))
        else:
            archives[-1][2].append((fields[0], fields[1], int(fields[2])))
assert archives, "no archives in the manifest"

failures = 0
for name, present, entries in archives:
    path = os.path.join(folder, name)
    try:
        if not present:
            assert not os.path.exists(path), "archive left behind"
            continue
        with zipfile.ZipFile(path) as z:
            assert z.testzip() is None
            infos = z.infolist()
            assert [i.filename for i in infos] == [e[0] for e in entries], [i.filename for i in infos]
            for info, (entry, source, attributes) in zip(infos, entries):
                with open(os.path.join(folder, source), "rb") as f:
                    data = f.read()
                assert z.read(info) == data, entry
                assert info.CRC == zlib.crc32(data), entry
                assert info.flag_bits & 0x800 and info.compress_type == zipfile.ZIP_DEFLATED
                assert info.external_attr == attributes, (entry, info.external_attr, attributes)
                local = time.localtime(os.stat(os.path.join(folder, source)).st_mtime)
                expected = tuple(local[:5]) + (local[5] // 2 * 2,)
                assert info.date_time == expected == (2023, 7, 15, 13, 45, 36), (info.date_time, expected)
        result = subprocess.run(["unzip", "-tqq", path], capture_output=True)
        assert result.returncode == 0, result.stdout + result.stderr
        print(f"{name}: {len(entries)} entries ok")
    except AssertionError as e:
        failures += 1
        print(f"{name}: FAILED {e!r}")
sys.exit(1 if failures else 0)
