#!/usr/bin/python3
"""The minidump of an incident, opened in a debugger.

Usage: minidump_check.py WINE_WRAPPER DUMPING_EXAMPLE.exe PLAIN_EXAMPLE.exe

Runs each case of the crash example in a folder of its own under wine and
opens the minidump written beside bugreport.txt in lldb. Checks:
- the thread that lldb stops in (the exception's thread) has the id of the
  report's first thread section (the crashed thread);
- its registers equal the report's "cpu registers";
- its backtrace, read from the dump's stack memory, runs from the faulting
  procedure through the one that called it;
- the module list holds the program;
- the program without CreateMiniDump writes no dump.
The program's DWARF, in PROGRAM.exe.debug when the build moved it out of
the program, goes beside it and is handed to lldb.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

REGISTERS = ("eax", "ebx", "ecx", "edx", "esi", "edi", "eip", "esp", "ebp")


def report_facts(text):
    """The first report's crashed thread id and cpu registers."""
    tid, registers, in_registers = None, {}, False
    for line in text.splitlines():
        if tid is None:
            m = re.search(r"\(\$([0-9a-f]+)\):$", line) or re.match(r"thread \$([0-9a-f]+):$", line)
            if m:
                tid = int(m.group(1), 16)
        if line == "cpu registers:":
            in_registers = True
        elif in_registers:
            m = re.match(r"(\w+) = ([0-9a-f]{8})$", line)
            if not m:
                break
            registers[m.group(1)] = int(m.group(2), 16)
    return tid, registers


def lldb_facts(dump, debug_file):
    # lldb does not follow a PE image's .gnu_debuglink: the DWARF file that
    # the build moved beside the program is handed to it.
    symbols = ["-o", "target symbols add " + debug_file] if debug_file else []
    out = subprocess.run(["lldb", "--batch", "-c", dump] + symbols +
                         ["-o", "thread list", "-o", "register read", "-o", "image list", "-o", "bt"],
                         capture_output=True, text=True, timeout=120).stdout
    selected = re.search(r"^\* thread #\d+: tid = 0x([0-9a-f]+)", out, re.M)
    first = re.search(r"^[* ] thread #1: tid = 0x([0-9a-f]+)", out, re.M)
    registers = {name: int(value, 16) for name, value in re.findall(r"^\s+(\w+) = 0x([0-9a-f]{8})\b", out, re.M)}
    frames = re.findall(r"^\s+\*? ?frame #\d+: 0x[0-9a-f]+ \S+`(?:\(anonymous namespace\)::)?(\w+)", out, re.M)
    return (int(selected.group(1), 16) if selected else None, int(first.group(1), 16) if first else None,
            registers, frames, out)


def run_case(wine, program, word, folder):
    shutil.copy(program, folder)
    debug_file = None
    if os.path.exists(program + ".debug"):
        debug_file = shutil.copy(program + ".debug", folder)
    exe = os.path.join(folder, os.path.basename(program))
    subprocess.run([wine, exe, word], cwd=folder, capture_output=True, timeout=180)
    report = os.path.join(folder, "bugreport.txt")
    text = open(report, encoding="utf-8").read() if os.path.exists(report) else ""
    return text, os.path.join(folder, "bugreport.dmp"), debug_file


def main():
    wine, dumping, plain = (os.path.abspath(path) for path in sys.argv[1:4])
    if shutil.which("lldb") is None:
        print("lldb is missing (scripts/setup installs it)")
        return 1
    failures = []
    # word, program, whether a dump is due, the crashed thread's first frames
    cases = [("av-read", dumping, True, ["ReadNowhere", "main"]),
             ("av-in-thread", dumping, True, ["ReadNowhere", "FaultingThread"]),
             ("div0", dumping, True, ["DivideByZero", "main"]),
             ("av-read", plain, False, [])]
    for word, program, dump_due, calls in cases:
        name = f"{os.path.basename(program)} {word}"
        with tempfile.TemporaryDirectory(prefix="minidump-") as folder:
            text, dump, debug_file = run_case(wine, program, word, folder)
            if not text:
                failures.append(f"{name}: no bug report")
                continue
            if not dump_due:
                if os.path.exists(dump):
                    failures.append(f"{name}: a dump although CreateMiniDump is off")
                continue
            if not os.path.exists(dump):
                failures.append(f"{name}: no dump beside the bug report")
                continue
            if os.path.exists(dump + ".part"):
                failures.append(f"{name}: the dump's temporary file was left")
            with open(dump, "rb") as f:
                if f.read(4) != b"MDMP":
                    failures.append(f"{name}: not a minidump")
                    continue
            tid, report_registers = report_facts(text)
            selected, first, registers, frames, out = lldb_facts(dump, debug_file)
            problems = []
            if tid is None or selected != tid:
                problems.append(f"stopped in thread {selected}, the report's crashed thread is {tid}")
            if word == "av-read" and first != tid:
                problems.append(f"the first thread is {first}, not the crashed main thread {tid}")
            if frames[:2] != calls:
                problems.append(f"the backtrace begins {frames[:2]}, not {calls}")
            if set(report_registers) != set(REGISTERS):
                problems.append(f"the report's registers: {sorted(report_registers)}")
            for register in REGISTERS:
                if registers.get(register) != report_registers.get(register):
                    problems.append(f"{register}: dump {registers.get(register)!r}, "
                                    f"report {report_registers.get(register)!r}")
            if not re.search(r"^\[\s*\d+\]\s+0x[0-9a-f]+ .*" + re.escape(os.path.basename(program)) + r"\b",
                             out, re.M | re.I):
                problems.append("the program is not in the module list")
            if problems:
                failures.append(f"{name}: " + "; ".join(problems) + "\n" + out)
            else:
                print(f"{name}: thread ${tid:x}, eip {registers['eip']:08x}, "
                      f"{os.path.getsize(dump)} bytes")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
