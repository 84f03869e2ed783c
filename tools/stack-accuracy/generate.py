#!/usr/bin/env python3
"""Makes a test program for the stack-walk accuracy measurement.

A seeded random call graph of functions in three units compiled three ways
(frame pointers at -O2, no frame pointers at -O2, -O0); each function has a
few outgoing calls of different kinds: direct, through a function pointer,
virtual (through a class whose Run method is a frame of its own), through a
callback of msvcrt's qsort (Sorted -> qsort -> Compare), tail calls, and
direct and mutual recursion arising from the random edges. Some functions
carry large uninitialised locals, and every thread first runs a deep call
that returns (stale return addresses below the live frames). Every thread
walks a random path to a known depth and waits there; the program then
walks each waiting thread with dbghelp's StackWalk64 and with a plain
frame-pointer walk, and faults in its main thread, so that the framework
writes its report. The ground truth (function, line per frame, innermost
first) goes to truth.txt; compare.py compares the three walks with it.

  generate.py --seed N --out DIR [--threads T] [--functions F]
"""
import argparse
import os
import random

CLASSES = ("fp", "nofp", "o0")
KINDS = ("direct", "pointer", "virtual", "callback", "tail")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True)
    ap.add_argument("--threads", type=int, default=40)
    ap.add_argument("--functions", type=int, default=36)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    n = args.functions
    cls = [CLASSES[i % 3] for i in range(n)]
    big = [rnd.random() < 0.3 for _ in range(n)]
    # Outgoing edges: 2 to 4 per function, (kind, target). Self edges give
    # direct recursion; cycles between functions give mutual recursion.
    edges = []
    for i in range(n):
        e = []
        for _ in range(rnd.randint(2, 4)):
            kind = rnd.choice(KINDS)
            target = i if rnd.random() < 0.12 else rnd.randrange(n)
            e.append((kind, target))
        edges.append(e)

    units = {c: [] for c in CLASSES}
    line_of = {}  # (function, edge index or "leaf") -> line
    virt_line = {}  # function -> line of the call inside its V class's Run
    header = ['#include "accuracy_common.h"', ""] + [f"int F{i}(Ctx& c);" for i in range(n)] + [""]
    for c in CLASSES:
        units[c] = list(header)
    for i in range(n):
        u = units[cls[i]]
        u.append(f"NOINLINE int F{i}(Ctx& c) {{")
        if big[i]:
            u.append("  volatile char room[3000];  // uninitialised: stale values of earlier calls stay")
            u.append("  room[2999] = 0;")
        u.append("  const int e = c.Next();")
        u.append("  if (e < 0) {")
        line_of[(i, "leaf")] = len(u) + 1
        u.append("    c.Wait();")
        u.append("    return 1;")
        u.append("  }")
        u.append("  switch (e) {")
        for k, (kind, t) in enumerate(edges[i]):
            if kind == "direct":
                stmt = f"return F{t}(c) + 1;"
            elif kind == "pointer":
                stmt = f"return c.fn[{t}](c) + 2;"
            elif kind == "virtual":
                stmt = f"return c.obj[{t}]->Run(c) + 3;"
            elif kind == "callback":
                stmt = f"return Sorted(c, {t}) + 4;"
            else:  # tail
                stmt = f"return F{t}(c);"
            u.append(f"    case {k}:")
            line_of[(i, k)] = len(u) + 1
            u.append(f"      {stmt}")
        u.append("  }")
        u.append("  return 0;")
        u.append("}")
        u.append("")
    # V classes: one per function, its Run calls the function.
    main = ['#include "accuracy_common.h"', "#include <windows.h>", "#include <dbghelp.h>", "",
            "#include <cstdio>", "#include <cstdlib>", "#include <vector>", ""]
    main += [f"int F{i}(Ctx& c);" for i in range(n)]
    main.append("")
    for i in range(n):
        main.append(f"struct V{i} : Base {{")
        main.append("  NOINLINE int Run(Ctx& c) override {")
        virt_line[i] = len(main) + 1
        main.append(f"    return F{i}(c) + 5;")
        main.append("  }")
        main.append("};")
    main.append("")
    main.append("thread_local Ctx* sortCtx = nullptr;")
    main.append("thread_local int sortTarget = 0;")
    main.append("NOINLINE int Compare(const void* a, const void* b) {")
    cmp_line = len(main) + 1
    main.append("  const int r = sortCtx->fn[sortTarget](*sortCtx);")
    main.append("  return (*static_cast<const int*>(a) - *static_cast<const int*>(b)) + (r & 0);")
    main.append("}")
    main.append("NOINLINE int Sorted(Ctx& c, int target) {")
    main.append("  int two[2] = {2, 1};")
    main.append("  sortCtx = &c;")
    main.append("  sortTarget = target;")
    sorted_line = len(main) + 1
    main.append("  std::qsort(two, 2, sizeof(int), Compare);")
    main.append("  return two[0];")
    main.append("}")
    main.append("")
    main.append(f"int (*const kFunctions[{n}])(Ctx&) = {{" + ", ".join(f"F{i}" for i in range(n)) + "};")
    main.append("Base* MakeObject(int i) {")
    main.append("  switch (i) {")
    for i in range(n):
        main.append(f"    case {i}: return new V{i};")
    main.append("  }")
    main.append("  return nullptr;")
    main.append("}")

    # Paths: random walks along the edges, depth 5 to 40 levels.
    paths = []
    for t in range(args.threads):
        depth = rnd.randint(5, 40)
        start = rnd.randrange(n)
        path = []
        f = start
        for _ in range(depth):
            k = rnd.randrange(len(edges[f]))
            path.append(k)
            f = edges[f][k][1]
        paths.append((start, path))
    main.append(f"const int kThreads = {args.threads};")
    main.append("const int kStarts[] = {" + ", ".join(str(s) for s, _ in paths) + "};")
    for t, (_, path) in enumerate(paths):
        main.append(f"const int kPath{t}[] = {{" + ", ".join(str(k) for k in path) + ", -1};")
    main.append("const int* const kPaths[] = {" + ", ".join(f"kPath{t}" for t in range(len(paths))) + "};")
    driver = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "driver.inc")).read().split("\n")
    base = len(main)
    thread_line = base + 1 + next(k for k, l in enumerate(driver) if "kFunctions[kStarts" in l)
    wait_line = base + 1 + next(k for k, l in enumerate(driver) if "WaitForSingleObject(never" in l)
    main += driver
    with open(os.path.join(args.out, "accuracy_main.cpp"), "w") as f:
        f.write("\n".join(main) + "\n")
    for c in CLASSES:
        with open(os.path.join(args.out, f"accuracy_{c}.cpp"), "w") as f:
            f.write("\n".join(units[c]) + "\n")
    with open(os.path.join(args.out, "accuracy_common.h"), "w") as f:
        f.write(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "accuracy_common.h")).read())

    # The truth: per thread, innermost first: name, unit, line, class of the
    # frame's function, kind of the call it makes, optional (a tail-calling
    # frame may be gone from the real stack).
    with open(os.path.join(args.out, "truth.txt"), "w") as out:
        out.write("# thread frame: name unit line class kind optional (innermost first)\n")
        for t, (start, path) in enumerate(paths):
            frames = [("ThreadMain", "accuracy_main.cpp", thread_line, "main", "pointer", 0)]
            f = start
            for k in path:
                kind, target = edges[f][k]
                frames.append((f"F{f}", f"accuracy_{cls[f]}.cpp", line_of[(f, k)], cls[f], kind,
                               1 if kind == "tail" else 0))
                if kind == "virtual":
                    frames.append((f"V{target}::Run", "accuracy_main.cpp", virt_line[target], "main", "direct", 0))
                elif kind == "callback":
                    frames.append(("Sorted", "accuracy_main.cpp", sorted_line, "main", "system", 0))
                    frames.append(("Compare", "accuracy_main.cpp", cmp_line, "main", "pointer", 0))
                f = target
            frames.append((f"F{f}", f"accuracy_{cls[f]}.cpp", line_of[(f, "leaf")], cls[f], "leaf", 0))
            frames.append(("Ctx::Wait", "accuracy_main.cpp", wait_line, "main", "system", 0))
            frames.reverse()  # innermost first
            for fr in frames:
                out.write(f"{t} " + " ".join(str(x) for x in fr) + "\n")


if __name__ == "__main__":
    main()
