#!/usr/bin/env python3
"""Runs the stack-walk accuracy programs under wine and compares the call
stacks of the framework's report, of dbghelp's StackWalk64, of a plain
frame-pointer walk and of wine's debugger with the generator's ground truth.

The full measurement (8 seeds; builds the programs it lacks; a minute or
two per seed on two cores):

  tools/stack-accuracy/run.py --build build/win --seeds 1-8

One program already built (as the test does, seed 1):

  tools/stack-accuracy/run.py --exe build/win/bin/stack_accuracy_case_1.exe \\
      --truth build/win/stack_accuracy/1/truth.txt [--check] [--no-winedbg]

Each program runs twice: with the framework on (its report; StackWalk64 and
the frame-pointer walk are the program's own, made while its threads wait),
and with the framework off in a copy whose settings say Enabled False, under
wine's debugger: the program says its process id and waits, winedbg
attaches, lets it fault and prints "bt" of every waiting thread. Each walk
of the C suite that ends in a throw then runs alone ("throw ID", the
framework on; --no-throws leaves them out): the report's stack of the
uncaught throw is compared with the truth (the other walks do not see a
throw). The walks of the C suite are counted apart from the others and
published in tables of their own, so the others' figures stay comparable
with those of programs without the suite.

Frames are compared for the program's own functions and the DLL's (system
DLL frames, the runtime and the framework's thread wrappers are left out of
both sides; a frame of Dirty, the earlier deep call, is always spurious), by
function, in order (longest common subsequence). Addresses are named by
addr2line (the physical function: the outermost of an inline chain) and,
in the DLL, by the symbols of its unstripped link; return addresses are
looked up less one. "line right" is the share of found frames whose line
(of the call) is the truth's too (frames of the DLL have none). A frame of
a function that makes a tail call may be missing from the real stack: it
counts neither way. Recall "repeats once" compares with the truth whose
immediately repeated blocks (recursion) are kept once, as a walk that
folds recursion shows them. Precision by call kind: a spurious frame counts
against the kind of the next found frame outwards (the call whose stack
area it lies in). "line shown, every call" is the share of the truth's
frames (repeats once, frames with a line) that the walk shows with the
truth's unit and line in its own text: every frame's address is a return
address (the innermost one's too: the thread waits in a call, or throws),
and the line must be that of the call (the report's unit and line columns,
winedbg's "[file:line]"; StackWalk64 and the frame-pointer walk show no
lines). The framework's misses (frames it lacks or adds, lines it shows
wrong) are listed after the tables, per stack.

Inlined frames are counted apart (the physical frames' figures are the
same as without them): one counts as found when the walk shows its function
at the physical frame that holds it (the walk's lines with that frame's
address name it), also against the truth with repeats once; StackWalk64
and the frame-pointer walk name nothing.

--check (the test) fails when a stack of the truth was not walked, when a
walk answered nothing for a stack, when the report's figures (frames with
repeats once, precision, inlined frames with repeats once; in the C suite
frames with repeats once, precision and lines shown, the throws' stacks
included) fall below the floors, when a throw was not reported, when
StackWalk64 or winedbg found less than half the frames, or when winedbg
named the program's frames without its DWARF.
"""
import argparse
import bisect
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = "i686-w64-mingw32-"
METHODS = ("framework", "StackWalk64", "frame pointers", "winedbg")
NAMED = {"framework", "winedbg"}  # walks that show function names (inlined frames)
# The floors of --check: the framework's recall with repeats once, its
# precision, and its inlined frames shown (repeats once).
FLOORS = {"recall once": 0.95, "precision": 0.97, "inlined once": 0.9}
# The same for the C suite: recall with repeats once, precision, and the
# lines shown at every call.
C_FLOORS = {"recall once": 0.95, "precision": 0.97, "line shown": 0.95}
PROGRAM_SECONDS = 300
# winedbg's "bt" of some 60 threads takes a minute or more on a loaded machine.
DEBUGGER_SECONDS = 240
GENERATED = re.compile(r"^(F\d+|D\d+|V\d+::Run|Sorted|Compare|Enumerated|EnumProc|Timed|TimerCallback|ThreadMain|"
                       r"Ctx::Wait|Dirty|G\d+|C\d+|CInterpret|COpNest|COpCall|COpRun|CtxWait|ThreadMainC)$")
# The suites of stacks, each measured and published apart: the first
# program's walks ("base") and the C suite ("c").
SUITES = ("base", "c")


class Frame:
    def __init__(self, name, unit, line, cls, kind, optional):
        self.name, self.unit, self.line, self.cls, self.kind, self.optional = name, unit, line, cls, kind, optional
        self.inlines = []  # names of the frames inlined into this one, innermost first


def parse_truth(path, suites=None, throws=None):
    """{stack id: (thread class, [physical Frame], innermost first)}; fills
    suites {stack id: suite} and throws (the ids of stacks that end in a
    throw) when given."""
    stacks = {}
    pending = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        f = line.split()
        if f[0] == "stack":
            stacks[f[1]] = (" ".join(f[2:]), [])
            if suites is not None:
                suites[f[1]] = "base"
            continue
        if f[0] == "suite":
            if suites is not None:
                suites[f[1]] = f[2]
            continue
        if f[0] == "throw":
            if throws is not None:
                throws.add(f[1])
            continue
        sid, name, unit, ln, cls, kind, optional, inlined = f
        if inlined == "1":
            pending.append(name)
            continue
        fr = Frame(name, unit, int(ln), cls, kind, optional == "1")
        fr.inlines, pending = pending, []
        stacks[sid][1].append(fr)
    return stacks


def norm_name(name):
    name = name.split(" [clone")[0]
    for i, ch in enumerate(name):  # cut the parameter list
        if ch == "(" and i > 0:
            return name[:i]
    return name


def demangle(names):
    # addr2line gives the COFF names without their leading underscore (and
    # stdcall ones with "@n"): put it back and let c++filt read them.
    raw = [re.sub(r"@\d+$", "", n) for n in names]
    raw = ["_" + n if n.startswith("Z") else n for n in raw]
    out = subprocess.run(["c++filt"], input="\n".join(raw) + "\n", capture_output=True, text=True).stdout
    return out.split("\n")[:len(names)]


def exe_names(exe, addresses):
    """{address: (function, line)} through addr2line; of an inline chain the
    outermost (physical) function with the line of its call."""
    if not addresses:
        return {}
    uniq = sorted(set(addresses))
    out = subprocess.run([TOOLS + "addr2line", "-a", "-f", "-i", "-e", exe] + ["%x" % a for a in uniq],
                         capture_output=True, text=True).stdout.split("\n")
    entries, current = {}, None
    i = 0
    while i < len(out):
        line = out[i]
        if re.fullmatch(r"0x[0-9a-f]+", line):
            current = int(line, 16)
            entries[current] = []
            i += 1
        elif current is not None and i + 1 < len(out):
            entries[current].append((line, out[i + 1]))
            i += 2
        else:
            i += 1
    last = {a: e[-1] for a, e in entries.items() if e}
    funcs = demangle([last[a][0] for a in last])
    result = {}
    for (a, (_, loc)), func in zip(last.items(), funcs):
        m = re.search(r":(\d+)", loc)
        result[a] = (norm_name(func), int(m.group(1)) if m else 0)
    return result


def dll_table(symbols):
    """The DLL's functions from its unstripped link: sorted [(rva, name)]."""
    base = 0
    for line in subprocess.run([TOOLS + "objdump", "-p", symbols], capture_output=True, text=True).stdout.split("\n"):
        if line.startswith("ImageBase"):
            base = int(line.split()[1], 16)
    rows = []
    for line in subprocess.run([TOOLS + "nm", "-n", "--defined-only", symbols], capture_output=True,
                               text=True).stdout.split("\n"):
        f = line.split()
        if len(f) == 3 and f[1] in "tT":
            rows.append((int(f[0], 16) - base, f[2][1:] if f[2].startswith("_") else f[2]))
    names = demangle([n for _, n in rows])
    return [(rva, norm_name(n)) for (rva, _), n in zip(rows, names)]


class Modules:
    """The program's image and its DLL in one run, and their names."""

    def __init__(self, exe, dll_symbols):
        self.exe, self.dll_symbols = exe, dll_symbols
        self.image = self.dll = None  # (base, size)

    def parse(self, line):
        f = line.split()
        if f[:1] == ["image"] and len(f) >= 3:
            self.image = (int(f[1], 16), int(f[2], 16))
        elif f[:1] == ["module"] and len(f) >= 3:
            self.dll = (int(f[1], 16), int(f[2], 16))

    def names(self, addresses):
        result = {}
        if self.image:
            base, size = self.image
            result.update(exe_names(self.exe, [a for a in addresses if base <= a < base + size]))
        if self.dll and self.dll_symbols:
            base, size = self.dll
            table = dll_table(self.dll_symbols)
            rvas = [r for r, _ in table]
            for a in addresses:
                if base <= a < base + size:
                    k = bisect.bisect_right(rvas, a - base) - 1
                    if k >= 0:
                        result[a] = (table[k][1], 0)
        return result


def imports(exe):
    out = subprocess.run([TOOLS + "objdump", "-p", exe], capture_output=True, text=True).stdout
    return re.findall(r"DLL Name: (\S+)", out)


def debuglink(exe):
    """The file that .gnu_debuglink names, when the executable has one."""
    with tempfile.TemporaryDirectory() as tmp:
        section, copy = os.path.join(tmp, "link"), os.path.join(tmp, "copy")
        subprocess.run([TOOLS + "objcopy", "--dump-section", f".gnu_debuglink={section}", exe, copy],
                       capture_output=True)
        if not os.path.exists(section):
            return None
        data = open(section, "rb").read()
    return data.split(b"\0")[0].decode() or None


def winpath(path):
    return subprocess.run(["winepath", "-w", path], capture_output=True, text=True).stdout.strip()


def switched_off(data):
    """The executable with its settings' Enabled True (value type 9) made
    False (8): the framework stays out of the way."""
    pattern = b"\x07Enabled\x09"
    at = data.find(pattern)
    if at < 0:
        raise SystemExit("run.py: no Enabled setting in the executable")
    data = bytearray(data)
    data[at + len(pattern) - 1] = 8
    return bytes(data)


class Run:
    """One run of the program: its output lines and walks."""

    def __init__(self):
        self.stacks, self.missing, self.notes = {}, [], []
        self.walks = collections.defaultdict(dict)  # method -> stack id -> [(lookup address, raw, text)]
        self.times = collections.defaultdict(list)
        self.fault_seen = None

    def take(self, line, modules):
        modules.parse(line)
        f = line.split()
        if f[:1] == ["stack"] and len(f) == 3:
            self.stacks[f[1]] = int(f[2], 16)
        elif f[:1] in (["missing"], ["moving"]) and len(f) == 2:
            self.missing.append(f"{f[1]} ({f[0]})")
        elif f[:1] == ["walk"] and len(f) >= 4:
            method = "StackWalk64" if f[1] == "stackwalk" else "frame pointers"
            addrs = [int(a, 16) for a in f[4:]]
            # the first is the instruction pointer, the others return addresses
            self.walks[method][f[2]] = [(a - (k > 0), a, "") for k, a in enumerate(addrs)]
            self.times[method].append((f[2], float(f[3])))
        elif line.startswith("fault at "):
            self.fault_seen = time.time()


class Watchdog:
    """Ends a run of the program that takes longer than PROGRAM_SECONDS (a
    note says so)."""

    def __init__(self, proc, run, exe):
        self.proc, self.run, self.exe = proc, run, exe
        self.timer = threading.Timer(PROGRAM_SECONDS, self.fire)

    def fire(self):
        self.run.notes.append(f"{os.path.basename(self.exe)}: stopped after {PROGRAM_SECONDS} s")
        self.proc.kill()

    def __enter__(self):
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()


def prepare(exe, work, off=False):
    """A copy of the program (and what it needs) in work; its path."""
    target = os.path.join(work, os.path.basename(exe))
    data = open(exe, "rb").read()
    open(target, "wb").write(switched_off(data) if off else data)
    folder = os.path.dirname(os.path.abspath(exe))
    for name in imports(exe):
        if os.path.exists(os.path.join(folder, name)):
            shutil.copy(os.path.join(folder, name), work)
    link = debuglink(exe)
    if link and os.path.exists(os.path.join(folder, link)):
        shutil.copy(os.path.join(folder, link), work)
    return target


def keep_file(keep, name, text):
    """With --keep: the text as the file name in that folder."""
    if keep:
        os.makedirs(keep, exist_ok=True)
        open(os.path.join(keep, name), "w").write(text)


def run_framework(exe, modules, arguments=(), keep=None):
    """The program with the framework on (given the arguments: "throw ID"
    runs the walk ID alone, which ends in a throw): its walks and the
    report's."""
    work = tempfile.mkdtemp(prefix="stack-accuracy-", dir=os.path.join(ROOT, "build"))
    try:
        copy = prepare(exe, work)
        run = Run()
        start = time.time()
        proc = subprocess.Popen([os.path.join(ROOT, "scripts", "wine"), winpath(copy)] + list(arguments),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
        output = []
        with Watchdog(proc, run, exe):
            for line in proc.stdout:
                output.append(line)
                run.take(line, modules)
            proc.wait()
        run.seconds = time.time() - (run.fault_seen or start)
        path = os.path.join(work, "bugreport.txt")
        report = open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""
        name = os.path.splitext(os.path.basename(exe))[0] + "".join("-" + a for a in arguments)
        keep_file(keep, name + ".txt", report)
        keep_file(keep, name + ".out", "".join(output))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # The framework's sections: "... $tid...:" titles, stack lines first;
    # lines of one address (an inline chain shown at its frame) are one frame.
    by_tid = {tid: sid for sid, tid in run.stacks.items()}
    lines = report.splitlines()
    for i, title in enumerate(lines):
        m = re.search(r"\$([0-9a-f]+)\)?:", title)
        if not m or not title.rstrip().endswith(":") and "<" not in title:
            continue
        sid = by_tid.get(int(m.group(1), 16))
        if sid is None:
            continue
        frames = []
        for l in lines[i + 1:]:
            if not l or l.startswith(">>"):
                break
            if re.match(r"[0-9a-f]{8} ", l):
                a = int(l[:8], 16)
                if frames and frames[-1][1] == a:
                    frames[-1] = (a, a, frames[-1][2] + "\n" + l)
                else:
                    frames.append((a, a, l))
            elif frames:  # a line of the frame above without an address
                frames[-1] = (frames[-1][0], frames[-1][1], frames[-1][2] + "\n" + l)
        run.walks["framework"][sid] = frames
    return run


def run_winedbg(exe, modules, keep=None):
    """The program with the framework off under wine's debugger: its "bt" of
    every waiting thread."""
    work = tempfile.mkdtemp(prefix="stack-accuracy-dbg-", dir=os.path.join(ROOT, "build"))
    wine = os.path.join(ROOT, "scripts", "wine")
    debugger, dbg_out = None, []
    try:
        copy = prepare(exe, work, off=True)
        run = Run()
        proc = subprocess.Popen([wine, winpath(copy), "wait-debugger"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, errors="replace")
        with Watchdog(proc, run, exe):
            for line in proc.stdout:
                run.take(line, modules)
                f = line.split()
                if f[:1] == ["attach"] and len(f) == 2 and debugger is None:
                    commands = os.path.join(work, "winedbg.txt")
                    with open(commands, "w") as c:
                        c.write("cont\n")
                        for tid in run.stacks.values():  # "bt" of a thread says no id: print it first
                            c.write(f"print 0x{tid:x}\nbt 0x{tid:x}\n")
                        c.write("quit\n")
                    debugger = subprocess.Popen([wine, "winedbg", "--file", winpath(commands), f[1]],
                                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                                errors="replace")
                    reader = threading.Thread(target=lambda: dbg_out.extend(debugger.stdout))
                    reader.start()
            proc.wait()
        if debugger:
            try:
                debugger.wait(timeout=DEBUGGER_SECONDS)
            except subprocess.TimeoutExpired:
                debugger.kill()
            reader.join()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    keep_file(keep, os.path.splitext(os.path.basename(exe))[0] + "-winedbg.txt", "".join(dbg_out))
    by_tid = {tid: sid for sid, tid in run.stacks.items()}
    walks, current = {}, None
    for line in dbg_out:
        m = re.fullmatch(r"0x([0-9a-f]+)\s*", line)
        if m:
            current = by_tid.get(int(m.group(1), 16))
            if current is not None:
                walks[current] = []
            continue
        m = re.match(r"\s*(?:=>)?\s*(\d+) 0x([0-9a-f]+) ", line)
        if m and current is not None:
            a = int(m.group(2), 16)
            frames = walks[current]
            if frames and frames[-1][1] == a:  # an inlined frame: same address
                frames[-1] = (frames[-1][0], a, frames[-1][2] + "\n" + line)
            else:
                frames.append((a - (int(m.group(1)) > 0), a, line))
    return walks, "".join(dbg_out), run.notes


def lcs(truth, walk):
    """The most frames matched by function, in order; among those, the most
    with the truth's line too (a recursion's copies differ in their lines)."""
    n, m = len(truth), len(walk)
    dp = [[0] * (m + 1) for _ in range(n + 1)]

    def score(i, j):
        return 1000 + (truth[i].line == walk[j][1]) if truth[i].name == walk[j][0] else 0

    for i in range(n - 1, -1, -1):
        for j in range(m - 1, -1, -1):
            s = score(i, j)
            dp[i][j] = max(dp[i + 1][j], dp[i][j + 1], dp[i + 1][j + 1] + s if s else 0)
    pairs, i, j = [], 0, 0
    while i < n and j < m:
        s = score(i, j)
        if s and dp[i][j] == dp[i + 1][j + 1] + s:
            pairs.append((i, j))
            i, j = i + 1, j + 1
        elif dp[i + 1][j] >= dp[i][j + 1]:
            i += 1
        else:
            j += 1
    return pairs


def fold_repeats(frames):
    """The truth with immediately repeated blocks of a recursion kept once
    (what a walk that removes recursion repeats can show at best)."""
    frames = list(frames)
    changed = True
    while changed:
        changed = False
        for length in range(1, len(frames) // 2 + 1):
            for i in range(0, len(frames) - 2 * length + 1):
                if [f.name for f in frames[i:i + length]] == [f.name for f in frames[i + length:i + 2 * length]]:
                    del frames[i + length:i + 2 * length]
                    changed = True
                    break
            if changed:
                break
    return frames


def inlined_shown(fr, matched, walk):
    """How many of the frames inlined into fr the walk names at the frame it
    matched fr with (matched: its index, or none)."""
    text = walk[matched[0]][2] if matched else ""
    return sum(1 for name in fr.inlines if re.search(r"\b%s\b" % re.escape(name), text))


def shown_line(text):
    """(unit, line) that a walk shows for a frame in its own text: the
    report's "unit line +n" columns, winedbg's "[file:line]"; of an inline
    chain shown at one address, its last line (the physical frame)."""
    last = text.strip().split("\n")[-1] if text else ""
    m = re.search(r"\s(\S+\.(?:c|cc|cpp|h|inc))\s+(\d+)\s+\+\d+\s", last) or re.search(r"\[([^\]\s]+):(\d+)\]", last)
    return (re.split(r"[\\/]", m.group(1))[-1], int(m.group(2))) if m else None


def compare(acc, method, label, tr, walk, classes, misses=None):
    """Adds one stack's comparison to acc[method][group]: "all", ("thread",
    class), ("class", function class), ("kind", call kind)."""
    groups = lambda *extra: [acc[method]["all"], acc[method][("thread", label)]] + [acc[method][g] for g in extra]
    pairs = lcs(tr, walk)
    of_walk = {j: i for i, j in pairs}
    for g in groups():
        g["n"] += 1
    # recall, line right, inlined frames
    for i, fr in enumerate(tr):
        if fr.optional:
            continue
        matched = [j for ii, j in pairs if ii == i]
        for g in groups(("class", fr.cls), ("kind", fr.kind)):
            g["req"] += 1
            g["found"] += bool(matched)
            if matched and fr.line > 0:
                g["line total"] += 1
                g["line ok"] += walk[matched[0]][1] == fr.line
        if fr.inlines:
            hits = inlined_shown(fr, matched, walk)
            for g in groups(("class", fr.cls), ("kind", "inlined")):
                g["inlined"] += len(fr.inlines)
                g["inlined found"] += hits
    folded = fold_repeats(tr)
    fpairs = lcs(folded, walk)
    found_once = {i for i, _ in fpairs}
    for i, fr in enumerate(folded):
        if not fr.optional:
            for g in groups(("class", fr.cls), ("kind", fr.kind)):
                g["req once"] += 1
                g["found once"] += i in found_once
            if i not in found_once and misses is not None:
                misses.append(f"missing {fr.name} ({fr.cls}, {fr.kind}) {fr.unit}:{fr.line}")
        # The line the walk shows at every frame (a return address: the
        # line of its call), for the walks that show lines.
        if not fr.optional and fr.line > 0 and method in NAMED:
            matched = [j for ii, j in fpairs if ii == i]
            shown = shown_line(walk[matched[0]][2]) if matched else None
            for g in groups(("class", fr.cls), ("kind", fr.kind)):
                g["shown total"] += 1
                g["shown ok"] += shown == (fr.unit, fr.line)
            if matched and shown != (fr.unit, fr.line) and misses is not None:
                misses.append(f"line of {fr.name} ({fr.cls}, {fr.kind}): shown "
                              f"{'%s:%d' % shown if shown else 'none'}, truth {fr.unit}:{fr.line}")
        if fr.inlines and not fr.optional:
            hits = inlined_shown(fr, [j for ii, j in fpairs if ii == i], walk)
            for g in groups(("class", fr.cls), ("kind", "inlined")):
                g["inlined once"] += len(fr.inlines)
                g["inlined once found"] += hits
    # precision: each walk frame not matched to an optional one
    for j, w in enumerate(walk):
        if j in of_walk and tr[of_walk[j]].optional:
            continue
        if j in of_walk:
            kind = tr[of_walk[j]].kind
        else:
            outer = [of_walk[k] for k in range(j + 1, len(walk)) if k in of_walk]
            kind = tr[outer[0]].kind if outer else tr[-1].kind
        for g in groups(("class", classes.get(w[0], "main")), ("kind", kind)):
            g["reported"] += 1
            g["correct"] += j in of_walk
        if j not in of_walk and misses is not None:
            misses.append(f"spurious {w[0]}:{w[1]} (below the call of kind {kind})")
    kept = [w[0] for j, w in enumerate(walk) if not (j in of_walk and tr[of_walk[j]].optional)]
    for g in groups():
        g["spurious"] += len(walk) - len(pairs)
        g["exact"] += kept == [fr.name for fr in tr if not fr.optional]
        g["top"] += bool(walk) and walk[0][0] == tr[0].name


def show(sid, label, tr, walks):
    """The truth of one stack beside each walk's frames."""
    print(f"== stack {sid} ({label})")
    for method, stacks in walks.items():
        walk = stacks.get(sid, [])
        print(f"-- {method}: " + " ".join(f"{n}:{ln}" for n, ln, _ in walk))
    print("-- truth: " + " ".join(f"{fr.name}:{fr.line}{'?' if fr.optional else ''}" for fr in tr))


def measure(exe, truth_path, accs, facts, winedbg=True, shown=(), throws=True, keep=None):
    """Runs one program and adds its stacks to accs[suite] (and facts)."""
    suites, throw_ids = {}, set()
    truth = parse_truth(truth_path, suites, throw_ids)
    if not throws:
        truth = {sid: t for sid, t in truth.items() if sid not in throw_ids}
    classes = {fr.name: fr.cls for _, frames in truth.values() for fr in frames}
    folder = os.path.dirname(os.path.abspath(exe))
    dlls = [n for n in imports(exe) if n.startswith("accuracy_dll")]
    symbols = os.path.join(folder, os.path.splitext(dlls[0])[0] + ".symbols") if dlls else None
    modules = Modules(exe, symbols if symbols and os.path.exists(symbols) else None)
    run = run_framework(exe, modules, keep=keep)
    walks = dict(run.walks)
    facts["report seconds"].append(run.seconds)
    facts["notes"] += run.notes
    facts["notes"] += [f"{os.path.basename(exe)}: stack {m} not walked (left out)" for m in run.missing]
    # Each walk that ends in a throw in a run of its own: the report's stack
    # of the throw (the other walks' tools do not see a throw).
    thrown = {}
    for sid in sorted(throw_ids & set(truth), key=float):
        trun = run_framework(exe, modules, ("throw", sid), keep=keep)
        facts["notes"] += trun.notes
        if sid not in trun.stacks:
            facts["notes"].append(f"{os.path.basename(exe)}: throw {sid} did not run")
            continue
        thrown[sid] = trun.stacks[sid]
        if sid in trun.walks["framework"]:
            walks.setdefault("framework", {})[sid] = trun.walks["framework"][sid]
        else:
            facts["notes"].append(f"{os.path.basename(exe)}: no report of the throw {sid}")
    names = {}

    def named(stacks, mods):
        everything = [a for s in stacks.values() for a, _, _ in s]
        names.update(mods.names([a for a in everything if a not in names]))
        out = {}
        for sid, frames in stacks.items():
            out[sid] = [(names[a][0], names[a][1], text) for a, _, text in frames
                        if a in names and GENERATED.match(names[a][0])]
        return out

    for method in ("framework", "StackWalk64", "frame pointers"):
        walks[method] = named(walks.get(method, {}), modules)
    for method, t in run.times.items():
        for sid, micros in t:
            if sid in suites:
                facts.setdefault(("times", suites[sid], method), []).append(micros)
    if winedbg:
        modules_dbg = Modules(exe, modules.dll_symbols)
        names.clear()
        dbg_walks, dbg_text, notes = run_winedbg(exe, modules_dbg, keep)
        facts["notes"] += notes
        walks["winedbg"] = named(dbg_walks, modules_dbg)
        # winedbg names the program's frames from its DWARF (the image's or
        # the file its .gnu_debuglink names): "F3+0x1c(c=...) [unit.cpp:12]"
        texts = [text for frames in walks["winedbg"].values() for _, line, text in frames if line > 0]
        facts["winedbg frames"] += len(texts)
        facts["winedbg named"] += sum(1 for text in texts if re.search(r"\.(?:c|cpp):\d+\]", text))
        if len(dbg_walks) < len(run.stacks):
            log = os.path.join(ROOT, "build", f"stack-accuracy-winedbg-{os.path.basename(exe)}.log")
            open(log, "w").write(dbg_text)
            facts["notes"].append(f"{os.path.basename(exe)}: winedbg's output in {log}")
    for sid, (_, frames) in truth.items():
        suite = suites[sid]
        facts[suite, "stacks"] += 1
        facts[suite, "frames"] += len(frames)
        facts[suite, "inlined"] += sum(len(fr.inlines) for fr in frames)
        facts[suite, "throws"] += sid in throw_ids
    for method, stacks in walks.items():
        lost = [sid for sid in run.stacks if sid in truth and sid not in stacks]
        if lost:
            facts["notes"].append(f"{os.path.basename(exe)}: {method} answered nothing for {len(lost)} of "
                                    f"{len(run.stacks)} stacks")
    for sid, (label, tr) in truth.items():
        if sid not in run.stacks and sid not in thrown:
            continue
        if sid in shown:
            show(sid, label, tr, walks)
        for method in METHODS:
            # (a throw is walked by the report alone)
            if method not in walks or sid in thrown and method != "framework":
                continue
            misses = [] if method == "framework" else None
            compare(accs[suites[sid]], method, label, tr, walks[method].get(sid, []), classes, misses)
            if misses:
                facts["misses"].append((suites[sid], f"{os.path.basename(exe)} stack {sid} ({label})", misses))


def ratio(g, a, b):
    return g[a] / g[b] if g[b] else None


def pct(v, digits=1):
    return "-" if v is None else f"{v:.{digits}%}"


def tables(acc, facts, suite, title, cell_fields):
    """The tables of one suite: the summary, by function class, by thread
    class, by kind of call, inlined frames (when the suite has any)."""
    methods = [m for m in METHODS if m in acc]
    if not methods:
        return
    print(title)
    print()
    print("| walk | recall | recall, repeats once | precision | exact chains | top frame | spurious/thread "
          "| line right | line shown, every call | walk time (median) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for m in methods:
        g = acc[m]["all"]
        t = sorted(facts.get(("times", suite, m), []))
        tt = f"{t[len(t) // 2]:.0f} us" if t else "-"
        print(f"| {m} | {pct(ratio(g, 'found', 'req'))} | {pct(ratio(g, 'found once', 'req once'))} "
              f"| {pct(ratio(g, 'correct', 'reported'))} | {pct(ratio(g, 'exact', 'n'))} | {pct(ratio(g, 'top', 'n'))} "
              f"| {g['spurious'] / max(g['n'], 1):.2f} | {pct(ratio(g, 'line ok', 'line total'))} "
              f"| {pct(ratio(g, 'shown ok', 'shown total'))} | {tt} |")
    fields = {"recall once": ("found once", "req once"), "precision": ("correct", "reported"),
              "line right": ("line ok", "line total"), "line shown": ("shown ok", "shown total"),
              "recall": ("found", "req")}

    def cell(g, names):
        return " / ".join(pct(ratio(g, *fields[n]), 0) for n in names)

    print()
    cls_names = sorted({k[1] for m in methods for k in acc[m] if k[0] == "class"})
    if suite == "base":
        print("| recall, every repeat counted / precision by function class | " + " | ".join(cls_names) + " |")
        class_fields = ("recall", "precision")
    else:
        print("| function class: " + " / ".join(cell_fields) + " | " + " | ".join(cls_names) + " |")
        class_fields = cell_fields
    print("|---|" + "---|" * len(cls_names))
    for m in methods:
        print(f"| {m} | " + " | ".join(cell(acc[m][("class", c)], class_fields) for c in cls_names) + " |")
    for what, head in (("thread", "thread class"), ("kind", "call the frame makes")):
        keys = sorted({k[1] for m in methods for k in acc[m] if k[0] == what and acc[m][k]["req"]})
        print()
        print(f"| {head} (frames) | " + " | ".join(methods) + " |")
        print("|---|" + "---|" * len(methods))
        for k in keys:
            cells = [cell(acc[m][(what, k)], cell_fields) if acc[m][(what, k)]["req"] else "-" for m in methods]
            print(f"| {k} ({acc[methods[0]][(what, k)]['req']}) | " + " | ".join(cells) + " |")
    print("(cells: " + " / ".join({"recall once": "recall with repeats once"}.get(n, n) for n in cell_fields) + ")")
    g = {m: acc[m][("kind", "inlined")] for m in methods}
    if g[methods[0]]["inlined"]:
        print()
        print("| inlined frames shown at their frame | " + " | ".join(methods) + " |")
        print("|---|" + "---|" * len(methods))
        for head, a, b in (("all", "inlined found", "inlined"), ("repeats once", "inlined once found", "inlined once")):
            print(f"| {head} ({g[methods[0]][b]}) | "
                  + " | ".join(pct(ratio(g[m], a, b)) if m in NAMED else "-" for m in methods) + " |")


def report(accs, facts, seeds, misses=20):
    secs = sorted(facts["report seconds"])
    print(f"{facts['base', 'stacks']} stacks, {facts['base', 'frames']} truth frames (+{facts['base', 'inlined']} "
          f"inlined), seeds {','.join(str(s) for s in seeds) or '-'}; framework report: "
          f"{secs[len(secs) // 2]:.2f} s from the fault to the process end (wall, under wine, median); C suite: "
          f"{facts['c', 'stacks']} stacks ({facts['c', 'throws']} end in a throw), {facts['c', 'frames']} truth frames")
    for m in facts["notes"]:
        print(f"note: {m}")
    print()
    tables(accs["base"], facts, "base", "The program's walks:", ("recall once", "precision", "line right", "line shown"))
    print()
    tables(accs["c"], facts, "c", "The C suite (C code compiled as C, -O2 without frame pointers, DWARF 5; the "
           "interpreter's table calls; split cold parts; uncaught throws):",
           ("recall once", "precision", "line right", "line shown"))
    shown = 0
    for suite, where, lines in facts["misses"]:
        if shown >= misses:
            print(f"(and {len(facts['misses']) - shown} more stacks with misses; --misses N shows more)")
            break
        if shown == 0:
            print()
            print("The framework's misses (stack: what it lacks or adds, and lines it shows wrong):")
        shown += 1
        print(f"- {suite}: {where}: " + "; ".join(lines))


def check(accs, facts):
    problems = list(facts["notes"])
    acc = accs["base"]
    frames, inlined = acc["framework"]["all"], acc["framework"][("kind", "inlined")]
    for what, g, a, b in (("recall once", frames, "found once", "req once"),
                          ("precision", frames, "correct", "reported"),
                          ("inlined once", inlined, "inlined once found", "inlined once")):
        v = ratio(g, a, b) or 0
        if v < FLOORS[what]:
            problems.append(f"framework {what} {v:.1%} below {FLOORS[what]:.0%}")
    c = accs["c"]["framework"]["all"]
    if c["req once"]:
        for what, a, b in (("recall once", "found once", "req once"), ("precision", "correct", "reported"),
                           ("line shown", "shown ok", "shown total")):
            v = ratio(c, a, b) or 0
            if v < C_FLOORS[what]:
                problems.append(f"framework, C suite: {what} {v:.1%} below {C_FLOORS[what]:.0%}")
    for m in ("StackWalk64", "winedbg"):
        if m in acc and (ratio(acc[m]["all"], "found", "req") or 0) < 0.5:
            problems.append(f"{m}: recall {pct(ratio(acc[m]['all'], 'found', 'req'))} (did it answer?)")
    if "winedbg" in acc and facts["winedbg named"] < facts["winedbg frames"] / 2:
        problems.append(f"winedbg named {facts['winedbg named']} of the program's {facts['winedbg frames']} frames "
                        "(no DWARF?)")
    for p in problems:
        print("check:", p, file=sys.stderr)
    return not problems


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        seeds += list(range(int(a), int(b or a) + 1))
    return seeds


def build(build_dir, seeds):
    cache = open(os.path.join(build_dir, "CMakeCache.txt")).read()
    m = re.search(r"^STACK_ACCURACY_SEEDS:\w+=(.*)$", cache, re.M)
    have = set(m.group(1).split(";")) if m else set()
    if not {str(s) for s in seeds} <= have | {"1"}:
        wanted = sorted(have | {str(s) for s in seeds}, key=int)
        subprocess.run(["cmake", f"-DSTACK_ACCURACY_SEEDS={';'.join(wanted)}", build_dir], check=True,
                       stdout=subprocess.DEVNULL)
    targets = [f"stack_accuracy_case_{s}" for s in seeds]
    if os.path.realpath(build_dir) == os.path.realpath(os.path.join(ROOT, "build", "win")):
        # the project's own Windows build: through its build script
        subprocess.run([os.path.join(ROOT, "scripts", "build"), "win"] + targets, check=True, stdout=subprocess.DEVNULL)
    else:
        subprocess.run(["cmake", "--build", build_dir, "-j2", "--target"] + targets, check=True,
                       stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe")
    ap.add_argument("--truth")
    ap.add_argument("--seeds", help="e.g. 1-8 or 1,3,5: the programs of these seeds")
    ap.add_argument("--build", help="the build folder (builds the seeds' programs first)")
    ap.add_argument("--no-winedbg", action="store_true", help="leave out the run under wine's debugger")
    ap.add_argument("--check", action="store_true", help="fail below the floors (the test)")
    ap.add_argument("--no-throws", action="store_true",
                    help="leave out the C suite's walks that end in a throw (a run of the program each)")
    ap.add_argument("--misses", type=int, default=20, metavar="N",
                    help="list the framework's misses of up to N stacks (default 20)")
    ap.add_argument("--keep", metavar="DIR", help="keep each run's report, output and winedbg's output in DIR")
    ap.add_argument("--show", action="append", default=[], metavar="ID",
                    help="print the truth and the walks of a stack (its id in truth.txt)")
    args = ap.parse_args()
    programs = []
    if args.seeds:
        seeds = parse_seeds(args.seeds)
        build_dir = args.build or os.path.join(ROOT, "build", "win")
        if args.build:
            build(build_dir, seeds)
        programs = [(os.path.join(build_dir, "bin", f"stack_accuracy_case_{s}.exe"),
                     os.path.join(build_dir, "stack_accuracy", str(s), "truth.txt")) for s in seeds]
    elif args.exe and args.truth:
        seeds = [int(m.group(1)) for m in [re.search(r"_(\d+)\.exe$", args.exe)] if m]
        programs = [(args.exe, args.truth)]
    else:
        ap.error("give --seeds or --exe and --truth")
    accs = {suite: collections.defaultdict(lambda: collections.defaultdict(collections.Counter)) for suite in SUITES}
    facts = collections.defaultdict(int)
    for key in ("report seconds", "notes", "misses"):
        facts[key] = []
    for exe, truth in programs:
        measure(exe, truth, accs, facts, winedbg=not args.no_winedbg, shown=args.show, throws=not args.no_throws,
                keep=args.keep)
    report(accs, facts, seeds, args.misses)
    if args.check and not check(accs, facts):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
