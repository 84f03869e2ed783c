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

C code (a suite of its own, drawn with a random generator of its own, so
that the walks above are the same as without it): functions C0.. in
accuracy_c.c, compiled as C programs usually are (-O2, no frame pointers,
DWARF 5, -fexceptions), and C++ functions G0.. appended to the three C++
units, calling each other:

  into-c            a C++ function calls a C function
  callback          a C function calls a C++ function through a table of
                    function pointers
  dispatch          a C function runs a small interpreter (CInterpret): a
                    loop that calls each operation's handler through a
                    table (handler = kHandlers[op]; handler(...)); its
                    "nest" operation runs the interpreter one level deeper
                    (COpNest), its "call" and "run" operations call back
                    into the program (COpCall: a C++ function, COpRun: a C
                    function) through a table: 1 to 3 interpreter levels
                    (in the truth: CInterpret's frames make a call of kind
                    handler-table, COpNest's of kind nest, COpCall's and
                    COpRun's of kind callback)
  cold              the call to the next level lies on a path that calls a
                    cold function (CtxNote) and is unlikely: GCC places it in
                    the function's split part (NAME.cold), at -O2 in C and
                    in C++ with and without frame pointers
  direct            a direct call among C or among C++ functions
  pointer           a C++ function calls a C++ function through the table

Its walks start in a thread of their own (ThreadMainC) and pass at least
one C function. Most end in a wait, in a C function (the four waits, and
Ctx::Wait through CtxWait in the main unit) or in a C++ one; some end in an
uncaught C++ throw in a C++ function (a "throw" walk): the program runs one
such walk alone when given "throw ID", and the framework reports the stack
of the throw.

The ground truth goes to truth.txt: per stack its thread class, then its
frames innermost first (function, unit, line of the call, class of the
function, kind of the call it makes, optional, inlined). Physical frames
are counted as before; an inlined frame (inlined 1) stands right before
(inside) the physical frame that holds it and is counted apart. Frames of
the DLL have line 0 (no walk can know its lines). A frame that makes a tail
call is optional (it may be gone from the real stack). A stack of the C
suite is followed by "suite ID c", one that ends in a throw by "throw ID".

  generate.py --seed N --out DIR [--threads T] [--functions F]
              [--c-functions N] [--c-threads T] [--c-throws T]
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


# The C suite: kinds of call of its C++ functions (G) and of its C
# functions (C), and the thread classes of its walks (wait, class of the
# function that waits), round robin; its throw walks end in these classes.
G_KIND_WEIGHTS = {"into-c": 3, "direct": 1, "pointer": 1, "cold": 1}
C_KIND_WEIGHTS = {"direct": 1.5, "callback": 2, "dispatch": 2.5, "cold": 1.5}
C_COMBOS = [(w, "c") for w in ("Sleep", "WaitForSingleObject", "GetMessage", "EnterCriticalSection", "Ctx::Wait")] + [
    ("Sleep", "fp"), ("EnterCriticalSection", "nofp"), ("Ctx::Wait", "o0")]
THROW_CLASSES = ("fp", "nofp", "o0")
# The interpreter's operations (their handlers' table in accuracy_c.c).
OP_END, OP_ADD, OP_NEST, OP_CALL, OP_RUN = range(5)


def pick(rnd, weights):
    return rnd.choices(list(weights), weights=list(weights.values()))[0]


def emit_waits(u, selector, ready, call_of, extra, end_return):
    """The end of a walk: a switch on selector over the waits (each made
    ready first, its call given by call_of(name, call)), then the extra
    cases (label, name, statement, whether it returns); the line of each."""
    lines = {}
    u.append("  if (e < 0) {")
    u.append(f"    switch ({selector}) {{")
    for name, const, call in WAITS:
        u.append(f"      case {const}: {{")
        if name == "GetMessage":
            u.append("        MSG message;")
        u.append(f"        {ready}")
        lines[name] = len(u) + 1
        u.append(f"        {call_of(name, call)}")
        u.append("        return 1;")
        u.append("      }")
    for label, name, statement, returns in extra:
        u.append(f"      {label}:")
        lines[name] = len(u) + 1
        u.append(f"        {statement}")
        if returns:
            u.append("        return 1;")
    u.append("    }")
    if end_return:
        u.append("    return 1;")
    u.append("  }")
    return lines


def emit_leaf(u, with_event):
    """The wait at the end of a walk, by c.wait; the line of each wait."""
    extra = [("default", "Ctx::Wait", "c.Wait();", True)] if with_event else []
    return emit_waits(u, "c.wait", "SetEvent(c.ready[c.stack]);", lambda name, call: call, extra, True)


def emit_g_leaf(u):
    """The end of a walk in a C++ function of the C suite (c is a pointer):
    a wait, Ctx::Wait or a throw; the line of each."""
    extra = [("case kWaitThrow", "throw", "throw Thrown{c->level};", False),
             ("default", "Ctx::Wait", "c->Wait();", True)]
    return emit_waits(u, "c->wait", "SetEvent(c->ready[c->stack]);", lambda name, call: call.replace("c.", "c->"),
                      extra, False)


def emit_c_leaf(u):
    """The end of a walk in a C function: a wait, or Ctx::Wait through the
    main unit's CtxWait; the line of each."""
    calls = {"Sleep": "Sleep(INFINITE);",
             "WaitForSingleObject": "WaitForSingleObject(CtxNever(c), INFINITE);",
             "GetMessage": "while (GetMessageW(&message, NULL, 0, 0) > 0) {}",
             "EnterCriticalSection": "EnterCriticalSection((CRITICAL_SECTION*)CtxSection(c));"}
    return emit_waits(u, "CtxWaitKind(c)", "CtxReady(c);", lambda name, call: calls[name],
                      [("default", "Ctx::Wait", "CtxWait(c);", True)], False)


def emit_cold_call(u, k, call):
    """Case k's call on an unlikely path (GCC moves it to the function's
    split part); the line of the call."""
    u.append(f"  if (__builtin_expect(e == {k}, 0)) {{")
    u.append("    CtxNote(c);")
    u.append(f"    return {call} + {16 * (k + 1) + 4};")
    u.append("  }")
    return len(u) - 1


def c_suite(args, units, main):
    """The C suite: the C unit (returned), the C++ functions G appended to
    the C++ units, their tables and walks appended to the main unit; its own
    random generator, so the rest of the program stays as without it.
    Returns the C unit's text and a function that gives a walk's truth
    (frames outermost first) from the driver's lines."""
    rnd = random.Random(args.seed * 1000003 + 7)
    ng = nc = args.c_functions
    gcls = [CLASSES[i % 3] for i in range(ng)]
    gedges = []
    for i in range(ng):
        e = []
        for _ in range(rnd.randint(2, 4)):
            kind = pick(rnd, G_KIND_WEIGHTS)
            if kind == "cold" and gcls[i] == "o0":
                kind = "direct"  # -O0 splits nothing
            if kind == "into-c":
                target = ("C", rnd.randrange(nc))
            elif kind == "cold":
                target = ("C", rnd.randrange(nc)) if rnd.random() < 0.5 else ("G", rnd.randrange(ng))
            else:
                target = ("G", i if rnd.random() < 0.12 else rnd.randrange(ng))
            e.append((kind, target, 0))
        gedges.append(e)
    cedges = []
    for j in range(nc):
        e = []
        for _ in range(rnd.randint(2, 4)):
            kind = pick(rnd, C_KIND_WEIGHTS)
            levels = 0
            if kind == "direct":
                target = ("C", j if rnd.random() < 0.12 else rnd.randrange(nc))
            elif kind == "callback":
                target = ("G", rnd.randrange(ng))
            elif kind == "dispatch":
                target = ("G", rnd.randrange(ng)) if rnd.random() < 0.7 else ("C", rnd.randrange(nc))
                levels = rnd.randint(1, 3)
            else:
                target = ("C", rnd.randrange(nc)) if rnd.random() < 0.5 else ("G", rnd.randrange(ng))
            e.append((kind, target, levels))
        cedges.append(e)

    # The C unit: the interpreter, its programs, the C functions.
    cu = ["/* C code of a stack-walk accuracy program (tools/stack-accuracy/generate.py),",
          "   built as C programs usually are: -O2, no frame pointers, DWARF 5,",
          "   -fexceptions (a C++ throw may pass its frames). */",
          '#include "accuracy_common.h"', "#include <windows.h>", ""]
    cu += [f"int C{j}(struct Ctx* c);" for j in range(nc)]
    cu += ["",
           "/* A small interpreter: operation, argument, ...; operation 0 ends a",
           "   program. Its handlers are called through a table. */",
           "typedef struct Machine Machine;",
           "typedef int (*Handler)(Machine* m, int argument);",
           "struct Machine {",
           "  struct Ctx* c;",
           "  int accumulator;",
           "  int depth;",
           "};",
           f"enum {{ kOpEnd = {OP_END}, kOpAdd = {OP_ADD}, kOpNest = {OP_NEST}, kOpCall = {OP_CALL}, "
           f"kOpRun = {OP_RUN} }};",
           "static int CInterpret(Machine* m, const int* code);", ""]
    programs = []  # (name, [ints])
    first_program = {}  # (j, k) -> name of the program its dispatch runs
    for j in range(nc):
        for k, (kind, (tt, t), levels) in enumerate(cedges[j]):
            if kind != "dispatch":
                continue
            p = len(programs)
            first_program[(j, k)] = f"kP{p}"
            for d in range(levels):
                if d < levels - 1:
                    code = ["kOpAdd", str(d + 1), "kOpNest", str(p + d + 1), "kOpEnd", "0"]
                else:
                    code = ["kOpAdd", "3", "kOpCall" if tt == "G" else "kOpRun", str(t), "kOpEnd", "0"]
                programs.append((f"kP{p + d}", code))
    for name, code in programs:
        cu.append(f"static const int {name}[] = {{" + ", ".join(code) + "};")
    cu.append("static const int* const kPrograms[] = {" + "".join(f"{name}, " for name, _ in programs) + "0};")
    cu.append("")
    marks = {}

    def mark(what, text):
        marks[what] = len(cu) + 1
        cu.append(text)

    cu += ["NOINLINE static int COpAdd(Machine* m, int argument) {",
           "  m->accumulator += argument;",
           "  return 0;",
           "}",
           "NOINLINE static int COpNest(Machine* m, int argument) {",
           "  Machine inner = {m->c, m->accumulator, m->depth + 1};"]
    mark("nest", "  const int result = CInterpret(&inner, kPrograms[argument]);")
    cu += ["  m->accumulator += inner.accumulator;",
           "  return result;",
           "}",
           "NOINLINE static int COpCall(Machine* m, int argument) {"]
    mark("call", "  const int result = kGFunctions[argument](m->c);")
    cu += ["  m->accumulator ^= result;",
           "  return result & 1;",
           "}",
           "NOINLINE static int COpRun(Machine* m, int argument) {"]
    mark("run", "  const int result = kCFunctions[argument](m->c);")
    cu += ["  m->accumulator -= result;",
           "  return result & 2;",
           "}",
           "static const Handler kHandlers[8] = {0, COpAdd, COpNest, COpCall, COpRun, COpAdd, COpAdd, COpAdd};",
           "/* (Enough values live across the handler's call that the compiler keeps",
           "   one in the frame-pointer register.) */",
           "NOINLINE static int CInterpret(Machine* m, const int* code) {",
           "  int status = 0, steps = 0, sum = 0, product = 1, last = 0, mix = 7;",
           "  for (const int* pc = code; *pc != kOpEnd; pc += 2) {",
           "    const Handler handler = kHandlers[*pc & 7];"]
    mark("handler", "    const int result = handler(m, pc[1]);")
    cu += ["    status += result;",
           "    steps += 1;",
           "    sum += pc[1] * steps;",
           "    product = product * 3 + result;",
           "    last = result ^ sum;",
           "    mix = (mix << 1) ^ product ^ steps;",
           "  }",
           "  return status + m->accumulator + steps + sum + product + last + mix;",
           "}",
           ""]
    line_of, leaf_line = {}, {}  # (("C"|"G", i), k) -> line of the call; ("C"|"G", i) -> {wait: line}
    for j in range(nc):
        f = ("C", j)
        cu.append(f"NOINLINE int C{j}(struct Ctx* c) {{")
        cu.append("  const int e = CtxNext(c);")
        leaf_line[f] = emit_c_leaf(cu)
        for k, (kind, (tt, t), _) in enumerate(cedges[j]):
            if kind == "cold":  # an unlikely path that calls a cold function: the split part
                line_of[(f, k)] = emit_cold_call(cu, k, f"C{t}(c)" if tt == "C" else f"kGFunctions[{t}](c)")
        cu.append("  switch (e) {")
        for k, (kind, (tt, t), _) in enumerate(cedges[j]):
            o = 16 * (k + 1)
            if kind == "direct":
                cu.append(f"    case {k}:")
                line_of[(f, k)] = len(cu) + 1
                cu.append(f"      return C{t}(c) + {o + 1};")
            elif kind == "callback":
                cu.append(f"    case {k}:")
                line_of[(f, k)] = len(cu) + 1
                cu.append(f"      return kGFunctions[{t}](c) + {o + 2};")
            elif kind == "dispatch":
                cu.append(f"    case {k}: {{")
                cu.append(f"      Machine m = {{c, {k}, 0}};")
                line_of[(f, k)] = len(cu) + 1
                cu.append(f"      return CInterpret(&m, {first_program[(j, k)]}) + {o + 3};")
                cu.append("    }")
        cu.append("  }")
        cu.append("  return 0;")
        cu.append("}")
        cu.append("")

    # The C++ functions, appended to their units (the units' earlier
    # functions keep their code and lines).
    decls = (["extern \"C\" {"] + [f"int C{j}(Ctx* c);" for j in range(nc)] + ["}"]
             + [f"int G{i}(Ctx* c);" for i in range(ng)])
    for c in CLASSES:
        units[c] += ["// ---- The C suite's C++ functions (they call the C code of accuracy_c.c) ----"] + decls + [""]
    for i in range(ng):
        f, u = ("G", i), units[gcls[i]]
        u.append(f"NOINLINE int G{i}(Ctx* c) {{")
        u.append("  const int e = c->Next();")
        leaf_line[f] = emit_g_leaf(u)
        for k, (kind, (tt, t), _) in enumerate(gedges[i]):
            if kind == "cold":
                line_of[(f, k)] = emit_cold_call(u, k, f"C{t}(c)" if tt == "C" else f"G{t}(c)")
        u.append("  switch (e) {")
        for k, (kind, (tt, t), _) in enumerate(gedges[i]):
            o = 16 * (k + 1)
            stmt = {"into-c": f"return C{t}(c) + {o + 1};",
                    "direct": f"return G{t}(c) + {o + 2};",
                    "pointer": f"return kGFunctions[{t}](c) + {o + 3};"}.get(kind)
            if stmt:
                u.append(f"    case {k}:")
                line_of[(f, k)] = len(u) + 1
                u.append(f"      {stmt}")
        u.append("  }")
        u.append("  return 0;")
        u.append("}")
        u.append("")

    def class_of(f):
        return "c" if f[0] == "C" else gcls[f[1]]

    def out_edges(f):
        return cedges[f[1]] if f[0] == "C" else gedges[f[1]]

    # Walks: 5 to 30 levels from a C++ function, through at least one C
    # function (two for a throw), ending in a function of the wanted class.
    specs = ([C_COMBOS[t % len(C_COMBOS)] for t in range(args.c_threads)]
             + [("throw", THROW_CLASSES[t % len(THROW_CLASSES)]) for t in range(args.c_throws)])
    walks = []
    for wait, want in specs:
        for _ in range(100000):
            depth = rnd.randint(5, 30)
            start = ("G", rnd.randrange(ng))
            path, f, through = [], start, 0
            for _ in range(depth):
                k = rnd.randrange(len(out_edges(f)))
                path.append(k)
                f = out_edges(f)[k][1]
                through += f[0] == "C"
            if class_of(f) == want and through >= (2 if wait == "throw" else 1):
                break
        else:
            raise SystemExit(f"generate.py: no walk of the C suite ends in {want}")
        walks.append((start, path, wait))

    main.append("")
    main.append("// ---- The C suite: C code (accuracy_c.c) and the C++ functions around it ----")
    main += decls
    main.append(f"extern \"C\" int (*const kGFunctions[{ng}])(Ctx*) = {{" + ", ".join(f"G{i}" for i in range(ng)) + "};")
    main.append(f"extern \"C\" int (*const kCFunctions[{nc}])(Ctx*) = {{" + ", ".join(f"C{j}" for j in range(nc))
                + "};")
    main.append(f"const int kCThreads = {len(walks)};")
    # (each list ends in a spare element: the suite may have no walk)
    main.append("const int kCStarts[] = {" + "".join(f"{s[1]}, " for s, _, _ in walks) + "0};")
    main.append("const int kCWaits[] = {" + "".join(f"{WAIT_CONSTANT.get(w, 'kWaitThrow')}, " for _, _, w in walks)
                + "0};")
    for t, (_, path, _) in enumerate(walks):
        main.append(f"const int kCPath{t}[] = {{" + ", ".join(str(k) for k in path) + ", -1};")
    main.append("const int* const kCPaths[] = {" + "".join(f"kCPath{t}, " for t in range(len(walks))) + "nullptr};")

    def truth(walk, lines):
        """(label, frames outermost first) of a walk; lines: the driver's."""
        start, path, wait = walk
        frames = [("ThreadMainC", "accuracy_main.cpp", lines["ThreadMainC"], "main", "pointer", 0, 0)]
        f = start
        for k in path:
            kind, target, levels = out_edges(f)[k]
            if f[0] == "G":
                frames.append((f"G{f[1]}", f"accuracy_{gcls[f[1]]}.cpp", line_of[(f, k)], gcls[f[1]], kind, 0, 0))
            else:
                frames.append((f"C{f[1]}", "accuracy_c.c", line_of[(f, k)], "c", kind, 0, 0))
                for d in range(levels):  # the interpreter's levels of a dispatch
                    frames.append(("CInterpret", "accuracy_c.c", marks["handler"], "c", "handler-table", 0, 0))
                    if d < levels - 1:
                        frames.append(("COpNest", "accuracy_c.c", marks["nest"], "c", "nest", 0, 0))
                    elif target[0] == "G":
                        frames.append(("COpCall", "accuracy_c.c", marks["call"], "c", "callback", 0, 0))
                    else:
                        frames.append(("COpRun", "accuracy_c.c", marks["run"], "c", "callback", 0, 0))
            f = target
        fc = class_of(f)
        unit = "accuracy_c.c" if f[0] == "C" else f"accuracy_{fc}.cpp"
        frames.append((f"{f[0]}{f[1]}", unit, leaf_line[f][wait], fc, "leaf" if wait == "Ctx::Wait" else wait, 0, 0))
        if wait == "Ctx::Wait":
            if f[0] == "C":
                frames.append(("CtxWait", "accuracy_main.cpp", lines["CtxWait"], "main", "direct", 0, 0))
            frames.append(("Ctx::Wait", "accuracy_main.cpp", lines["Ctx::Wait"], "main", "system", 0, 0))
        label = f"{wait} from {fc}" + ("" if fc == "c" else " over c")
        return label, frames

    return "\n".join(cu) + "\n", walks, truth


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True)
    ap.add_argument("--threads", type=int, default=40)
    ap.add_argument("--functions", type=int, default=36)
    ap.add_argument("--c-functions", type=int, default=12, help="C functions, and C++ ones, of the C suite")
    ap.add_argument("--c-threads", type=int, default=16, help="walks of the C suite that end in a wait")
    ap.add_argument("--c-throws", type=int, default=6, help="walks of the C suite that end in a throw")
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
    c_unit, c_walks, c_truth = c_suite(args, units, main)
    here = os.path.dirname(os.path.abspath(__file__))
    driver = open(os.path.join(here, "driver.inc")).read().split("\n")
    base = len(main)

    def driver_line(text):
        return base + 1 + next(k for k, l in enumerate(driver) if text in l)

    thread_line = driver_line("kFunctions[kStarts")
    wait_line = driver_line("WaitForSingleObject(never")
    c_lines = {"ThreadMainC": driver_line("kGFunctions[kCStarts"), "CtxWait": driver_line("c->Wait();"),
               "Ctx::Wait": wait_line}
    main += driver
    with open(os.path.join(args.out, "accuracy_main.cpp"), "w") as f:
        f.write("\n".join(main) + "\n")
    for c in CLASSES:
        with open(os.path.join(args.out, f"accuracy_{c}.cpp"), "w") as f:
            f.write("\n".join(units[c]) + "\n")
    with open(os.path.join(args.out, "accuracy_dll.cpp"), "w") as f:
        f.write("\n".join(dll) + "\n")
    with open(os.path.join(args.out, "accuracy_c.c"), "w") as f:
        f.write(c_unit)
    with open(os.path.join(args.out, "accuracy_common.h"), "w") as f:
        f.write(open(os.path.join(here, "accuracy_common.h")).read())

    # The truth, built outermost first and written innermost first.
    def frame(name, unit, line, fcls, kind, optional=0, inlined=0):
        return (name, unit, line, fcls, kind, optional, inlined)

    with open(os.path.join(args.out, "truth.txt"), "w") as out:
        out.write("# stack ID THREAD-CLASS\n")
        out.write("# ID name unit line class kind optional inlined (innermost first)\n")
        out.write("# suite ID c: a stack of the C suite; throw ID: it ends in a throw (the run \"throw ID\")\n")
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
        # The C suite's walks, numbered on from the walks above.
        for i, walk in enumerate(c_walks):
            sid = str(args.threads + i)
            label, frames = c_truth(walk, c_lines)
            out.write(f"stack {sid} {label}\n")
            out.write(f"suite {sid} c\n")
            if walk[2] == "throw":
                out.write(f"throw {sid}\n")
            for fr in reversed(frames):
                out.write(f"{sid} " + " ".join(str(x) for x in fr) + "\n")


if __name__ == "__main__":
    main()
