#!/usr/bin/env python3
"""Runs the stack-walk accuracy program under wine and compares the call
stacks of the framework's report, of dbghelp's StackWalk64 and of a plain
frame-pointer walk with the generator's ground truth (truth.txt).

  run.py --exe build/win/bin/stack_accuracy_case.exe --truth build/win/stack_accuracy/truth.txt

Frames are compared for the program's own functions only (system DLL
frames and the framework's thread wrappers are left out of both sides; a
frame of Dirty, the earlier deep call, is always spurious), by function, in order (longest common
subsequence); "line right" is the share of found frames whose line (of the
call) is the truth's too (a return address is looked up less one). A frame of a function that makes a tail call may be missing
from the real stack: it counts neither way. Metrics: recall (truth frames
found), precision (walk frames that are truth frames), exact chains, top
frame right, spurious frames per thread, and the walk time.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def norm_name(name):
    name = name.split(" [clone")[0]
    depth = 0
    for i, ch in enumerate(name):  # cut the parameter list
        if ch == "(" and depth == 0 and i > 0:
            return name[:i]
    return name


def demangle(names):
    # addr2line gives the COFF names without their leading underscore (and
    # stdcall ones with "@n"): put it back and let c++filt read them.
    raw = [re.sub(r"@\d+$", "", n) for n in names]
    raw = ["_" + n if n.startswith("Z") else n for n in raw]
    out = subprocess.run(["c++filt"], input="\n".join(raw) + "\n", capture_output=True, text=True).stdout
    return out.split("\n")[:len(names)]


def symbolize(exe, addresses):
    if not addresses:
        return {}
    uniq = sorted(set(addresses))
    out = subprocess.run(["i686-w64-mingw32-addr2line", "-f", "-e", exe] + ["%x" % a for a in uniq],
                         capture_output=True, text=True).stdout.split("\n")
    funcs = demangle([out[2 * i] for i in range(len(uniq))])
    result = {}
    for i, a in enumerate(uniq):
        func, loc = funcs[i], out[2 * i + 1]
        file, _, line = loc.rpartition(":")
        line = re.match(r"\d+", line)
        result[a] = (norm_name(func), os.path.basename(file), int(line.group(0)) if line else 0)
    return result


def lcs(truth, walk):
    n, m = len(truth), len(walk)
    dp = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n - 1, -1, -1):
        for j in range(m - 1, -1, -1):
            if truth[i][0] == walk[j][0]:
                dp[i][j] = dp[i + 1][j + 1] + 1
            else:
                dp[i][j] = max(dp[i + 1][j], dp[i][j + 1])
    pairs, i, j = [], 0, 0
    while i < n and j < m:
        if truth[i][0] == walk[j][0] and dp[i][j] == dp[i + 1][j + 1] + 1:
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
                if [f[0] for f in frames[i:i + length]] == [f[0] for f in frames[i + length:i + 2 * length]]:
                    del frames[i + length:i + 2 * length]
                    changed = True
                    break
            if changed:
                break
    return frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--truth", required=True)
    args = ap.parse_args()
    truth = collections.defaultdict(list)
    classes = {}
    for line in open(args.truth):
        if line.startswith("#"):
            continue
        t, name, unit, ln, cls, kind, optional = line.split()
        truth[int(t)].append((name, int(ln), cls, kind, optional == "1", unit))
        classes[name] = cls

    work = tempfile.mkdtemp(prefix="stack-accuracy-", dir=os.path.join(ROOT, "build"))
    exe = os.path.join(work, os.path.basename(args.exe))
    shutil.copy(args.exe, exe)
    # The DWARF of a stripped build lies beside it: dbghelp in the program
    # finds it there through the image's .gnu_debuglink, addr2line reads it.
    dwarf = args.exe + ".debug" if os.path.exists(args.exe + ".debug") else args.exe
    if dwarf != args.exe:
        shutil.copy(dwarf, work)
    winexe = subprocess.run(["winepath", "-w", exe], capture_output=True, text=True).stdout.strip()
    start = time.time()
    proc = subprocess.Popen([os.path.join(ROOT, "scripts", "wine"), winexe], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, errors="replace")
    out, fault_seen = [], None
    for line in proc.stdout:
        out.append(line)
        if line.startswith("fault at "):
            fault_seen = time.time()
    proc.wait()
    end = time.time()
    report = open(os.path.join(work, "bugreport.txt"), encoding="utf-8", errors="replace").read()
    shutil.rmtree(work, ignore_errors=True)

    base = size = 0
    tids, walks = {}, {"StackWalk64": {}, "frame pointers": {}}
    times = collections.defaultdict(list)
    for line in out:
        f = line.split()
        if f[:1] == ["image"] and len(f) == 3:
            base, size = int(f[1], 16), int(f[2], 16)
        elif f[:1] == ["thread"] and len(f) == 3 and f[1].isdigit():
            tids[int(f[2], 16)] = int(f[1])
        elif f[:1] == ["walk"] and len(f) >= 4:
            method = "StackWalk64" if f[1] == "stackwalk" else "frame pointers"
            addrs = [int(a, 16) for a in f[4:]]
            # the first is the instruction pointer, the others return addresses
            walks[method][int(f[2])] = [addrs[0]] + [a - 1 for a in addrs[1:]]
            times[method].append(float(f[3]))
    # The framework's sections: "... $tid...:" titles, stack lines first.
    fw = {}
    lines = report.splitlines()
    for i, title in enumerate(lines):
        m = re.search(r"\$([0-9a-f]+)\)?:", title)
        if not m or not title.rstrip().endswith(":") and "<" not in title:
            continue
        tid = int(m.group(1), 16)
        if tid not in tids:
            continue
        addrs = []
        for l in lines[i + 1:]:
            if not l or l.startswith(">>"):
                break
            if re.match(r"[0-9a-f]{8} ", l):
                addrs.append(int(l[:8], 16))
        fw[tids[tid]] = addrs
    walks = {"framework": fw, **walks}

    everything = [a for w in walks.values() for s in w.values() for a in s if base <= a < base + size]
    names = symbolize(dwarf, everything)

    # The program's own functions; frames of the framework's thread wrappers
    # and the runtime inside the image are no part of the comparison.
    generated = re.compile(r"^(F\d+|V\d+::Run|Sorted|Compare|ThreadMain|Ctx::Wait|Dirty)$")

    def own(seq):
        return [(names[a][0], names[a][2]) for a in seq
                if base <= a < base + size and a in names and generated.match(names[a][0])]

    rows = []
    per_class, per_kind = {}, {}
    for method, stacks in walks.items():
        req = found = reported = correct = spurious = exact = top = n = 0
        line_ok = line_total = 0
        cls_hit, cls_all = collections.Counter(), collections.Counter()
        kind_hit, kind_all = collections.Counter(), collections.Counter()
        wcls_all, wcls_ok = collections.Counter(), collections.Counter()
        for t, tr in truth.items():
            n += 1
            walk = [(fn, ln) for fn, ln in own(stacks.get(t, []))]
            pairs = lcs(tr, walk)
            matched_t = {i for i, _ in pairs}
            matched_w = {j for _, j in pairs}
            for i, fr in enumerate(tr):
                if fr[4]:
                    continue
                req += 1
                cls_all[fr[2]] += 1
                kind_all[fr[3]] += 1
                if i in matched_t:
                    found += 1
                    cls_hit[fr[2]] += 1
                    kind_hit[fr[3]] += 1
            optional_hits = sum(1 for i, _ in pairs if tr[i][4])
            reported += len(walk) - optional_hits
            correct += len(pairs) - optional_hits
            spurious += len(walk) - len(pairs)
            for j, w in enumerate(walk):
                c = classes.get(w[0], "main")
                if j in matched_w and tr[[p[0] for p in pairs if p[1] == j][0]][4]:
                    continue
                wcls_all[c] += 1
                wcls_ok[c] += j in matched_w
            required = [fr[0] for fr in tr if not fr[4]]
            kept = [w for j, w in enumerate(walk) if not (j in matched_w and tr[[p[0] for p in pairs if p[1] == j][0]][4])]
            exact += [w[0] for w in kept] == required
            top += bool(walk) and walk[0][0] == tr[0][0]
            for i, j in pairs:
                if not tr[i][4]:
                    line_total += 1
                    line_ok += walk[j][1] == tr[i][1]
        # recall against the truth with recursion repeats kept once
        f_found = f_req = 0
        for t, tr in truth.items():
            folded = [fr for fr in fold_repeats(tr)]
            walk = [(fn, ln) for fn, ln in own(stacks.get(t, []))]
            pairs = lcs(folded, walk)
            f_req += sum(1 for fr in folded if not fr[4])
            f_found += sum(1 for i, _ in pairs if not folded[i][4])
        t_us = sorted(times[method])[len(times[method]) // 2] if times[method] else None
        rows.append((method, found / max(req, 1), correct / max(reported, 1), exact / max(n, 1), top / max(n, 1),
                     spurious / max(n, 1), t_us, line_ok / max(line_total, 1), f_found / max(f_req, 1)))
        per_class[method] = {c: (cls_hit[c] / cls_all[c], wcls_ok[c] / max(wcls_all[c], 1)) for c in cls_all}
        per_kind[method] = {k: kind_hit[k] / kind_all[k] for k in kind_all}

    print(f"{len(truth)} threads, {sum(len(v) for v in truth.values())} truth frames; "
          f"framework report: {end - (fault_seen or start):.2f} s from the fault to the process end (wall, under wine)")
    print()
    print("| walk | recall | recall, repeats once | precision | exact chains | top frame | spurious/thread "
          "| line right | walk time (median) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for m, r, p, e, tp, s, t_us, lr, fr in rows:
        tt = "-" if t_us is None else f"{t_us:.0f} us"
        print(f"| {m} | {r:.1%} | {fr:.1%} | {p:.1%} | {e:.1%} | {tp:.1%} | {s:.2f} | {lr:.1%} | {tt} |")
    print()
    cls_names = sorted({c for v in per_class.values() for c in v})
    print("| recall / precision by function class | " + " | ".join(cls_names) + " |")
    print("|---|" + "---|" * len(cls_names))
    for m in per_class:
        print(f"| {m} | " + " | ".join(f"{per_class[m][c][0]:.0%} / {per_class[m][c][1]:.0%}" if c in per_class[m] else "-"
                                      for c in cls_names) + " |")
    print()
    kinds = sorted({k for v in per_kind.values() for k in v})
    print("| recall by the call the frame makes | " + " | ".join(kinds) + " |")
    print("|---|" + "---|" * len(kinds))
    for m in per_kind:
        print(f"| {m} | " + " | ".join(f"{per_kind[m][k]:.0%}" if k in per_kind[m] else "-" for k in kinds) + " |")


if __name__ == "__main__":
    sys.exit(main())
