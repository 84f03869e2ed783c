#!/usr/bin/env python3
"""Makes a test program for the stack-walk accuracy measurement.

A seeded random call graph of functions in three units compiled three ways
(frame pointers at -O2, no frame pointers at -O2, -O0) and of a DLL without
symbols (-O2, no frame pointers, no debug information, stripped; half of
its functions exported). Each function has a few outgoing calls of
different kinds:

  direct, pointer   a direct call, a call through a function pointer
  virtual           through a class whose Run method is a frame of its own
  tail              a tail call (the caller's frame may be gone)
  inline            a chain of always_inline functions whose innermost one
                    makes a direct call: inlined frames inside one physical
                    frame
  dll               into the DLL through its import; the DLL's functions
                    call each other and back into the program through the
                    function pointers (kind pointer, class dll)
  qsort             a callback of msvcrt's qsort (Sorted -> qsort -> Compare)
  enum              a callback of EnumThreadWindows on a window the thread
                    made (Enumerated -> user32 -> EnumProc)
  timer             a timer-queue callback: the walk goes on in a thread of
                    the system's pool (TimerCallback) while its own thread
                    waits in Timed: one walk, two stacks

Direct and mutual recursion arise from the random edges. Some functions
carry large uninitialised locals, and every thread first runs a deep call
that returns (stale return addresses below the live frames).

Every walk ends in a wait at a known depth, in a function of a chosen
class: Sleep, WaitForSingleObject, GetMessage (the thread has a message
queue) or EnterCriticalSection (on a section the main thread holds), called
in the function itself, from frame-pointer code, from code without frame
pointers or from the DLL; or Ctx::Wait in the main unit (as the first
version of this program did). The program then walks each waiting stack
with dbghelp's StackWalk64 and with a plain frame-pointer walk, and faults
in its main thread, so that the framework writes its report (run.py
compares them, and wine's debugger, with the truth).

The ground truth goes to truth.txt: per stack its thread class, then its
frames innermost first (function, unit, line of the call, class of the
function, kind of the call it makes, optional, inlined). Physical frames
are counted as before; an inlined frame (inlined 1) stands right before
(inside) the physical frame that holds it and is counted apart. Frames of
the DLL have line 0 (no walk can know its lines). A frame that makes a tail
call is optional (it may be gone from the real stack).

  generate.py --seed N --out DIR [--threads T] [--functions F]
"""
import argparse
import os
import random

CLASSES = ("fp", "nofp", "o0")
KIND_WEIGHTS = {"direct": 3, "pointer": 2, "virtual": 1.5, "qsort": 1, "tail": 1, "dll": 1.5, "enum": 1,
                "timer": 0.25, "inline": 1.5}
DLL_KIND_WEIGHTS = {"direct": 1, "pointer": 1.2}
# The waits a walk ends in: the name in the truth, the constant, the call.
WAITS = (
    ("Sleep", "kWaitSleep", "Sleep(INFINITE);"),
    ("WaitForSingleObject", "kWaitSingle", "WaitForSingleObject(c.never, INFINITE);"),
    ("GetMessage", "kWaitMessage", "while (GetMessageW(&message, nullptr, 0, 0) > 0) {}"),
    ("EnterCriticalSection", "kWaitSection", "EnterCriticalSection(static_cast<CRITICAL_SECTION*>(c.section));"),
)
WAIT_CONSTANT = {name: const for name, const, _ in WAITS}
WAIT_CONSTANT["Ctx::Wait"] = "kWaitEvent"
# (wait, class of the function that waits), round robin over the threads.
COMBOS = [(w, c) for w, _, _ in WAITS for c in ("fp", "nofp", "dll")] + [("Ctx::Wait", c) for c in CLASSES]


def pick(rnd, weights):
    return rnd.choices(list(weights), weights=list(weights.values()))[0]


def emit_leaf(u, with_event):
    """The wait at the end of a walk, by c.wait; the line of each wait."""
    lines = {}
    u.append("  if (e < 0) {")
    u.append("    switch (c.wait) {")
    for name, const, call in WAITS:
        u.append(f"      case {const}: {{")
        if name == "GetMessage":
            u.append("        MSG message;")
        u.append("        SetEvent(c.ready[c.stack]);")
        lines[name] = len(u) + 1
        u.append(f"        {call}")
        u.append("        return 1;")
        u.append("      }")
    if with_event:
        u.append("      default:")
        lines["Ctx::Wait"] = len(u) + 1
        u.append("        c.Wait();")
        u.append("        return 1;")
    u.append("    }")
    u.append("    return 1;")
    u.append("  }")
    return lines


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
    m = max(4, n // 4)  # functions of the DLL
    exported = list(range((m + 1) // 2))
    cls = [CLASSES[i % 3] for i in range(n)]
    big = [rnd.random() < 0.3 for _ in range(n)]
    dbig = [rnd.random() < 0.3 for _ in range(m)]
    # Outgoing edges: 2 to 4 per function, (kind, (F or D, index), inline
    # depth). Self edges give direct recursion; cycles give mutual recursion.
    edges = []
    for i in range(n):
        e = []
        for _ in range(rnd.randint(2, 4)):
            kind = pick(rnd, KIND_WEIGHTS)
            if kind == "dll":
                target = ("D", rnd.choice(exported))
            else:
                target = ("F", i if rnd.random() < 0.12 else rnd.randrange(n))
            e.append((kind, target, rnd.randint(2, 4) if kind == "inline" else 0))
        edges.append(e)
    dedges = []
    for j in range(m):
        e = []
        for _ in range(rnd.randint(2, 3)):
            kind = pick(rnd, DLL_KIND_WEIGHTS)
            target = ("D", rnd.randrange(m)) if kind == "direct" else ("F", rnd.randrange(n))
            e.append((kind, target, 0))
        dedges.append(e)

    def inline_name(i, k, d):
        return f"I{i}_{k}_{d}"

    decls = [f"int F{i}(Ctx& c);" for i in range(n)]
    decls += [f"__declspec(dllimport) int D{j}(Ctx& c);" for j in exported]
    header = ['#include "accuracy_common.h"', "#include <windows.h>", ""] + decls + [""]
    units = {c: list(header) for c in CLASSES}
    line_of = {}  # (function, edge index) -> line of the call
    leaf_line = {}  # function -> {wait: line}
    inline_lines = {}  # (function, edge index) -> [line of each inlined function's call], outermost first
    for i in range(n):
        u = units[cls[i]]
        # The inline chains of the function's inline edges, innermost first
        # in the source (each calls the next one's callee).
        for k, (kind, (_, t), depth) in enumerate(edges[i]):
            if kind != "inline":
                continue
            ls = [0] * depth
            for d in range(depth - 1, -1, -1):
                u.append(f"static INLINE_ALWAYS int {inline_name(i, k, d)}(Ctx& c) {{")
                ls[d] = len(u) + 1
                if d == depth - 1:
                    u.append(f"  return F{t}(c) + {k + 1};")
                else:
                    u.append(f"  return {inline_name(i, k, d + 1)}(c) * {d + 2};")
                u.append("}")
            inline_lines[(i, k)] = ls
        u.append(f"NOINLINE int F{i}(Ctx& c) {{")
        if big[i]:
            u.append("  volatile char room[3000];  // uninitialised: stale values of earlier calls stay")
            u.append("  room[2999] = 0;")
        u.append("  const int e = c.Next();")
        leaf_line[("F", i)] = emit_leaf(u, True)
        u.append("  switch (e) {")
        for k, (kind, (_, t), depth) in enumerate(edges[i]):
            # What each case adds after its call differs: the compiler cannot
            # merge two calls into one (whose line would be one case's).
            o = 16 * (k + 1)
            stmt = {
                "direct": f"return F{t}(c) + {o + 1};",
                "pointer": f"return c.fn[{t}](c) + {o + 2};",
                "virtual": f"return c.obj[{t}]->Run(c) + {o + 3};",
                "qsort": f"return Sorted(c, {t}) + {o + 4};",
                "tail": f"return F{t}(c);",
                "dll": f"return D{t}(c) + {o + 6};",
                "enum": f"return Enumerated(c, {t}) + {o + 7};",
                "timer": f"return Timed(c, {t}) + {o + 8};",
                "inline": f"return {inline_name(i, k, 0)}(c) + {o + 9};",
            }[kind]
            u.append(f"    case {k}:")
            line_of[(("F", i), k)] = len(u) + 1
            u.append(f"      {stmt}")
        u.append("  }")
        u.append("  return 0;")
        u.append("}")
        u.append("")

    # The DLL: exported and internal functions, no debug information.
    dll = ['#include "accuracy_common.h"', "#include <windows.h>", ""]
    for j in range(m):
        dll.append(("__declspec(dllexport) int " if j in exported else "static int ") + f"D{j}(Ctx& c);")
    dll.append("")
    for j in range(m):
        dll.append(("__declspec(dllexport) NOINLINE int " if j in exported else "static NOINLINE int ")
                   + f"D{j}(Ctx& c) {{")
        if dbig[j]:
            dll.append("  volatile char room[2000];")
            dll.append("  room[1999] = 0;")
        dll.append("  const int e = c.Next();")
        emit_leaf(dll, False)
        dll.append("  switch (e) {")
        for k, (kind, (_, t), _) in enumerate(dedges[j]):
            o = 16 * (k + 1)
            stmt = f"return D{t}(c) + {o + 1};" if kind == "direct" else f"return c.fn[{t}](c) + {o + 2};"
            dll.append(f"    case {k}:")
            dll.append(f"      {stmt}")
        dll.append("  }")
        dll.append("  return 0;")
        dll.append("}")
        dll.append("")

    # The main unit: the V classes (one per function, its Run calls the
    # function) and the helpers around system code that calls back.
    main = ['#include "accuracy_common.h"', "#include <windows.h>", "#include <dbghelp.h>", "",
            "#include <cstdio>", "#include <cstdlib>", "#include <cstring>", "#include <vector>", ""]
    main += decls
    main.append("")
    virt_line = {}
    for i in range(n):
        main.append(f"struct V{i} : Base {{")
        main.append("  NOINLINE int Run(Ctx& c) override {")
        virt_line[i] = len(main) + 1
        main.append(f"    return F{i}(c) + 5;")
        main.append("  }")
        main.append("};")
    main.append("")
    helper = {}  # name -> line of its call

    def add(name, text):
        at = len(main)
        main.extend(text)
        helper[name] = at + 1 + next(k for k, l in enumerate(text) if "// the call" in l)

    main.append("volatile int gSink = 0;")
    main.append("thread_local Ctx* sortCtx = nullptr;")
    main.append("thread_local int sortTarget = 0;")
    add("Compare", [
        "NOINLINE int Compare(const void* a, const void* b) {",
        "  const int r = sortCtx->fn[sortTarget](*sortCtx);  // the call",
        "  return (*static_cast<const int*>(a) - *static_cast<const int*>(b)) + (r & 0);",
        "}"])
    add("Sorted", [
        "NOINLINE int Sorted(Ctx& c, int target) {",
        "  int two[2] = {2, 1};",
        "  sortCtx = &c;",
        "  sortTarget = target;",
        "  std::qsort(two, 2, sizeof(int), Compare);  // the call",
        "  return two[0];",
        "}"])
    main.append("struct EnumState {")
    main.append("  Ctx* c;")
    main.append("  int target;")
    main.append("  int result;")
    main.append("};")
    add("EnumProc", [
        "NOINLINE BOOL CALLBACK EnumProc(HWND, LPARAM parameter) {",
        "  EnumState& s = *reinterpret_cast<EnumState*>(parameter);",
        "  s.result = s.c->fn[s.target](*s.c);  // the call",
        "  return FALSE;",
        "}"])
    main.append("thread_local HWND enumWindow = nullptr;")
    main.append("// One thread at a time makes its window: this wine's X11 side corrupts its heap now and then when")
    main.append("// dozens of threads make their first windows at once.")
    main.append("SRWLOCK windowLock = SRWLOCK_INIT;")
    add("Enumerated", [
        "NOINLINE int Enumerated(Ctx& c, int target) {",
        "  if (!enumWindow) {",
        "    AcquireSRWLockExclusive(&windowLock);",
        "    enumWindow = CreateWindowExW(0, L\"STATIC\", L\"\", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);",
        "    ReleaseSRWLockExclusive(&windowLock);",
        "  }",
        "  EnumState s{&c, target, 0};",
        "  EnumThreadWindows(GetCurrentThreadId(), EnumProc, reinterpret_cast<LPARAM>(&s));  // the call",
        "  return s.result;",
        "}"])
    add("TimerCallback", [
        "NOINLINE void CALLBACK TimerCallback(void* parameter, BOOLEAN) {",
        "  Ctx& c = *static_cast<Ctx*>(parameter);",
        "  c.stack = 1;",
        "  c.tid[1] = GetCurrentThreadId();",
        "  c.thread[1] = OpenThread(THREAD_ALL_ACCESS, FALSE, c.tid[1]);",
        "  gSink = c.fn[c.timerTarget](c);  // the call",
        "}"])
    add("Timed", [
        "NOINLINE int Timed(Ctx& c, int target) {",
        "  const int s = c.stack;",
        "  c.timerTarget = target;",
        "  HANDLE timer = nullptr;",
        "  CreateTimerQueueTimer(&timer, nullptr, TimerCallback, &c, 0, 0, WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION);",
        "  SetEvent(c.ready[s]);",
        "  WaitForSingleObject(c.never, INFINITE);  // the call",
        "  return 0;",
        "}"])
    main.append("")
    main.append(f"int (*const kFunctions[{n}])(Ctx&) = {{" + ", ".join(f"F{i}" for i in range(n)) + "};")
    main.append(f"int (*const kDllFunction)(Ctx&) = D{exported[0]};")
    main.append("Base* MakeObject(int i) {")
    main.append("  switch (i) {")
    for i in range(n):
        main.append(f"    case {i}: return new V{i};")
    main.append("  }")
    main.append("  return nullptr;")
    main.append("}")

    def class_of(f):
        return "dll" if f[0] == "D" else cls[f[1]]

    def out_edges(f):
        return dedges[f[1]] if f[0] == "D" else edges[f[1]]

    # Walks: random along the edges, 5 to 40 levels, ending in a function of
    # the thread's class, with at most one timer edge.
    walks = []
    for t in range(args.threads):
        wait, want = COMBOS[t % len(COMBOS)]
        for _ in range(100000):
            depth = rnd.randint(5, 40)
            start = ("F", rnd.randrange(n))
            path, f, timers = [], start, 0
            for _ in range(depth):
                k = rnd.randrange(len(out_edges(f)))
                path.append(k)
                timers += out_edges(f)[k][0] == "timer"
                f = out_edges(f)[k][1]
            if class_of(f) == want and timers <= 1:
                break
        else:
            raise SystemExit(f"generate.py: no walk ends in {want}")
        walks.append((start, path, wait, timers))
    main.append(f"const int kThreads = {args.threads};")
    main.append("const int kStarts[] = {" + ", ".join(str(s[1]) for s, _, _, _ in walks) + "};")
    main.append("const int kWaits[] = {" + ", ".join(WAIT_CONSTANT[w] for _, _, w, _ in walks) + "};")
    main.append("const int kStacks[] = {" + ", ".join(str(1 + timers) for _, _, _, timers in walks) + "};")
    for t, (_, path, _, _) in enumerate(walks):
        main.append(f"const int kPath{t}[] = {{" + ", ".join(str(k) for k in path) + ", -1};")
    main.append("const int* const kPaths[] = {" + ", ".join(f"kPath{t}" for t in range(len(walks))) + "};")
    here = os.path.dirname(os.path.abspath(__file__))
    driver = open(os.path.join(here, "driver.inc")).read().split("\n")
    base = len(main)
    thread_line = base + 1 + next(k for k, l in enumerate(driver) if "kFunctions[kStarts" in l)
    wait_line = base + 1 + next(k for k, l in enumerate(driver) if "WaitForSingleObject(never" in l)
    main += driver
    with open(os.path.join(args.out, "accuracy_main.cpp"), "w") as f:
        f.write("\n".join(main) + "\n")
    for c in CLASSES:
        with open(os.path.join(args.out, f"accuracy_{c}.cpp"), "w") as f:
            f.write("\n".join(units[c]) + "\n")
    with open(os.path.join(args.out, "accuracy_dll.cpp"), "w") as f:
        f.write("\n".join(dll) + "\n")
    with open(os.path.join(args.out, "accuracy_common.h"), "w") as f:
        f.write(open(os.path.join(here, "accuracy_common.h")).read())

    # The truth, built outermost first and written innermost first.
    def frame(name, unit, line, fcls, kind, optional=0, inlined=0):
        return (name, unit, line, fcls, kind, optional, inlined)

    with open(os.path.join(args.out, "truth.txt"), "w") as out:
        out.write("# stack ID THREAD-CLASS\n")
        out.write("# ID name unit line class kind optional inlined (innermost first)\n")
        for t, (start, path, wait, timers) in enumerate(walks):
            stacks = [[frame("ThreadMain", "accuracy_main.cpp", thread_line, "main", "pointer")]]
            f = start
            for k in path:
                kind, target, depth = out_edges(f)[k]
                fc = class_of(f)
                if f[0] == "D":
                    stacks[-1].append(frame(f"D{f[1]}", "accuracy_dll.cpp", 0, "dll", kind))
                else:
                    unit = f"accuracy_{fc}.cpp"
                    stacks[-1].append(frame(f"F{f[1]}", unit, line_of[(f, k)], fc, kind, 1 if kind == "tail" else 0))
                    if kind == "virtual":
                        stacks[-1].append(frame(f"V{target[1]}::Run", "accuracy_main.cpp", virt_line[target[1]],
                                                "main", "direct"))
                    elif kind == "qsort":
                        stacks[-1].append(frame("Sorted", "accuracy_main.cpp", helper["Sorted"], "main", "system"))
                        stacks[-1].append(frame("Compare", "accuracy_main.cpp", helper["Compare"], "main", "pointer"))
                    elif kind == "enum":
                        stacks[-1].append(frame("Enumerated", "accuracy_main.cpp", helper["Enumerated"], "main",
                                                "system"))
                        stacks[-1].append(frame("EnumProc", "accuracy_main.cpp", helper["EnumProc"], "main",
                                                "pointer"))
                    elif kind == "timer":
                        stacks[-1].append(frame("Timed", "accuracy_main.cpp", helper["Timed"], "main", "system"))
                        stacks.append([frame("TimerCallback", "accuracy_main.cpp", helper["TimerCallback"], "main",
                                             "pointer")])
                    elif kind == "inline":
                        for d, ln in enumerate(inline_lines[(f[1], k)]):
                            stacks[-1].append(frame(inline_name(f[1], k, d), unit, ln, fc, "inline", 0, 1))
                f = target
            fc = class_of(f)
            if f[0] == "D":
                stacks[-1].append(frame(f"D{f[1]}", "accuracy_dll.cpp", 0, "dll", wait))
            else:
                stacks[-1].append(frame(f"F{f[1]}", f"accuracy_{fc}.cpp", leaf_line[f][wait], fc,
                                        "leaf" if wait == "Ctx::Wait" else wait))
                if wait == "Ctx::Wait":
                    stacks[-1].append(frame("Ctx::Wait", "accuracy_main.cpp", wait_line, "main", "system"))
            for s, frames in enumerate(stacks):
                sid = f"{t}" if s == 0 else f"{t}.{s}"
                if s < len(stacks) - 1:
                    label = "timer origin"
                elif s > 0:
                    label = "timer thread"
                else:
                    label = f"{wait} from {fc}"
                out.write(f"stack {sid} {label}\n")
                for fr in reversed(frames):  # innermost first
                    out.write(f"{sid} " + " ".join(str(x) for x in fr) + "\n")


if __name__ == "__main__":
    main()
