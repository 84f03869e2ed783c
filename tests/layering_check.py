#!/usr/bin/env python3
"""The framework's layers meet in one place (faxor/faxor_win.cpp).

The handling layer (faxor/handling) knows the layers above it only through
hook tables: it includes nothing of the exception box and the assistants
(faxor/ui), of delivery (faxor/delivery) or of the Windows side of the
report (faxor/report/*_win.h). Prints each offending include and fails.
"""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
upper = re.compile(r'^faxor/(ui|delivery)/|^faxor/report/[^/]*_win\.h$')

offences = []
handling = os.path.join(root, "faxor", "handling")
for name in sorted(os.listdir(handling)):
    if not name.endswith((".cpp", ".h")):
        continue
    with open(os.path.join(handling, name), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = include.match(line)
            if m and upper.search(m.group(1)):
                offences.append(f"faxor/handling/{name}:{number}: includes {m.group(1)}")

for offence in offences:
    print(offence)
print(f"{len(offences)} includes of upper layers in faxor/handling")
sys.exit(1 if offences else 0)
