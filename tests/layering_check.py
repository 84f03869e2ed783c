#!/usr/bin/env python3
"""The framework's layers meet in one place (faxor/faxor_win.cpp).

The handling layer (faxor/handling) knows the layers above it only through
hook tables: it includes nothing of the exception box and the assistants
(faxor/ui), of delivery (faxor/delivery) or of the Windows side of the
report (faxor/report/*_win.h), neither directly nor through the headers it
includes. Prints each offending include with the chain that leads to it and
fails.
"""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
upper = re.compile(r'^faxor/(ui|delivery)/|^faxor/report/[^/]*_win\.h$')

includes_of = {}


def includes(path):
    """The project headers that path includes, in order."""
    if path not in includes_of:
        found = []
        full = os.path.join(root, path)
        if os.path.isfile(full):
            with open(full, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = include.match(line)
                    if m and os.path.isfile(os.path.join(root, m.group(1))):
                        found.append((number, m.group(1)))
        includes_of[path] = found
    return includes_of[path]


offences = []
handling = os.path.join(root, "faxor", "handling")
for name in sorted(os.listdir(handling)):
    if not name.endswith((".cpp", ".h")):
        continue
    start = f"faxor/handling/{name}"
    seen = {start}
    pending = [(start, [])]
    while pending:
        path, chain = pending.pop(0)
        for number, header in includes(path):
            if header in seen:
                continue
            seen.add(header)
            via = chain + [f"{path}:{number}"]
            if upper.search(header):
                offences.append(f"{via[0]}: includes {header}" + (f" (through {' -> '.join(via[1:])})" if len(via) > 1 else ""))
            else:
                pending.append((header, via))

for offence in offences:
    print(offence)
print(f"{len(offences)} includes of upper layers in faxor/handling")
sys.exit(1 if offences else 0)
