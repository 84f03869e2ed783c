#!/usr/bin/python3
"""A program of its own project embeds the framework as a user outside this
tree does, and its crashes are reported.

Usage: consumer_check.py subdirectory|package CHECKOUT WORK WINE_WRAPPER

Builds examples/consumer (the C++11 program "ledger", built without
UNICODE, and the C program "tally") in a fresh folder under
WORK with the framework's toolchain file, in one of the two ways the README
gives:
- subdirectory: the project adds the checkout (add_subdirectory);
- package: the checkout alone is built with FAXOR_FRAMEWORK_ONLY, installed
  with cmake --install into WORK/prefix, and the project finds it there
  (find_package(Faxor), with the package's own toolchain file).
Its build must hold no target of the framework's tree beyond the framework's
libraries and host tools, and the compile lines of its own sources none of
the framework's options (definitions, language level, frame pointers, DWARF
version). Then runs the programs under wine and checks:
- the framework runs in them, and they import no DLL of the compiler's runtime;
- FAXOR_OFF=1 in the environment switches the framework off;
- an access violation in the main thread: exit code 1, the program's error
  text, the crashed thread's first stack line naming the program's own
  procedure and source file, the report in the program's bug report file;
- an exception thrown in a std::thread: the thread ends, the program goes
  on (exit code 0), the UTF-8 message read from what() ends with a full
  stop, the first stack line names the throwing procedure and its file;
- tally (C): its handler, registered through faxor/faxor_c.h, hears of an
  access violation before the report; as a filter with the report sent to
  standard error its standard output holds only its data; the report of the
  process as it is now comes back to it.
Compilers run through ccache when it is installed (or as the environment's
CMAKE_<LANG>_COMPILER_LAUNCHER says), so that later runs rebuild quickly.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

ALLOWED_IMPORTS = {"advapi32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",
                   "kernel32.dll", "msvcrt.dll", "ole32.dll", "shell32.dll", "user32.dll",
                   "version.dll", "ws2_32.dll"}

# The program's crashes: the command, its exit code, the start of the error
# text (ExceptMsg), the report's message as a pattern, the crashed thread's
# title, the unit and procedure of the first stack line and of a caller, and
# lines the program prints when it goes on.
CRASHES = [
    {"word": "sum-nowhere", "exit": 1, "error": "[ZelException] Access violation at address $",
     "message": r"Access violation at address \$[0-9a-f]+ in module 'ledger\.exe'\. Read of address \$0\.",
     "thread": "main thread ($", "first": ("ledger.cpp", " Ledger.SumColumn"), "caller": ("main.cpp", " main"),
     "after": []},
    # A std::thread's exception: its what() is UTF-8, the message ends with
    # one full stop; the thread ends and the program goes on.
    {"word": "import-in-thread", "exit": 0, "error": "[std::runtime_error] Zeile 2 ist unvollständig: «salary;».",
     "message": re.escape("Zeile 2 ist unvollständig: «salary;»."),
     "thread": "thread $", "first": ("importer.cpp", ".ParseLine"), "caller": ("importer.cpp", " ImportEntries"),
     "after": ["importer joined", "ledger done"]},
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def run(command, **options):
    started = time.monotonic()
    print("+", " ".join(command), flush=True)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **options)
    print(f"  ({time.monotonic() - started:.0f} s)", flush=True)
    if result.returncode != 0:
        print(result.stdout)
        sys.exit(f"failed with exit code {result.returncode}: {' '.join(command)}")
    return result.stdout


def launcher_args():
    args = []
    ccache = shutil.which("ccache")
    for language in ("C", "CXX"):
        variable = f"CMAKE_{language}_COMPILER_LAUNCHER"
        if not os.environ.get(variable) and ccache:
            args.append(f"-D{variable}={ccache}")
    return args


def build_consumer(way, checkout, work):
    jobs = str(os.cpu_count() or 2)
    common = ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"] + launcher_args()
    consumer = os.path.join(work, "ledger")
    source = os.path.join(checkout, "examples", "consumer")
    if way == "subdirectory":
        run(["cmake", "-S", source, "-B", consumer, *common,
             f"-DCMAKE_TOOLCHAIN_FILE={checkout}/cmake/toolchain-i686-mingw.cmake",
             f"-DFAXOR_SOURCE_DIR={checkout}"])
    else:
        framework, prefix = os.path.join(work, "framework"), os.path.join(work, "prefix")
        run(["cmake", "-S", checkout, "-B", framework, *common,
             f"-DCMAKE_TOOLCHAIN_FILE={checkout}/cmake/toolchain-i686-mingw.cmake",
             "-DFAXOR_FRAMEWORK_ONLY=ON"])
        run(["cmake", "--build", framework, "-j", jobs])
        run(["cmake", "--install", framework, "--prefix", prefix])
        run(["cmake", "-S", source, "-B", consumer, *common,
             f"-DCMAKE_TOOLCHAIN_FILE={prefix}/share/faxor/cmake/toolchain-i686-mingw.cmake",
             f"-DFaxor_DIR={prefix}/lib/cmake/Faxor"])
    # The program's build holds the framework's libraries and host tools
    # and nothing else of the framework's tree (no tool, tests or examples).
    listed = run(["cmake", "--build", consumer, "--target", "help"])
    targets = {name for name in re.findall(r"^\.\.\. ([\w-]+)$", listed, re.M)
               if name not in ("all", "clean", "depend", "edit_cache", "rebuild_cache", "install",
                               "install/local", "install/strip", "list_install_components")}
    expected = {"ledger", "tally"} | ({"faxor_core", "faxor_win", "faxor_host_tools"} if way == "subdirectory" else set())
    check(targets == expected, f"the program's build has the targets {sorted(expected)}, not {sorted(targets)}")
    run(["cmake", "--build", consumer, "-j", jobs])
    check_compile_lines(os.path.join(consumer, "compile_commands.json"), source)
    return consumer


# Options of the framework's own compile lines that must never reach a
# program's sources.
FOREIGN_OPTIONS = re.compile(r"(?<!\S)(-D_?UNICODE|-D_WIN32_WINNT(=\S*)?|-DWIN32_LEAN_AND_MEAN|-DNOMINMAX|"
                             r"-std=(c|gnu)\+\+2\S*|-gdwarf-\S+|-fno-omit-frame-pointer)(?!\S)")


def check_compile_lines(database, source):
    entries = json.load(open(database))
    own = [e for e in entries if os.path.dirname(os.path.abspath(e["file"])) == source]
    check(sorted(os.path.basename(e["file"]) for e in own) ==
          ["columns.c", "importer.cpp", "ledger.cpp", "main.cpp", "tally.c"],
          f"the program's own sources are compiled: {[e['file'] for e in own]}")
    for e in own:
        line = e.get("command") or " ".join(e.get("arguments", []))
        # Response files hold the include folders only; read them too.
        for name in re.findall(r"@(\S+\.rsp)", line):
            with open(os.path.join(e["directory"], name)) as f:
                line += " " + f.read()
        foreign = [m.group(0) for m in FOREIGN_OPTIONS.finditer(line)]
        check(not foreign, f"{os.path.basename(e['file'])} is compiled with the framework's {foreign}: {line}")
        if e["file"].endswith(".cpp"):
            check("-std=c++11" in line, f"{os.path.basename(e['file'])} keeps the program's C++11: {line}")


def run_program(wine, program, word, stdin=b"", env=None):
    """Runs the program with one command: exit code, standard output,
    standard error and the program's bug report file (its text or "")."""
    folder = os.path.dirname(program)
    name = os.path.splitext(os.path.basename(program))[0]
    report = os.path.join(folder, f"{name}_bugreport.txt")
    if os.path.exists(report):
        os.remove(report)
    result = subprocess.run([wine, program, word], cwd=folder, input=stdin, capture_output=True, timeout=180,
                            env=dict(os.environ, **(env or {})))
    out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    err = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
    saved = open(report, encoding="utf-8").read() if os.path.exists(report) else ""
    return result.returncode, out, err, saved


def crashed_thread(out):
    """The message line's text and the crashed thread's title and stack lines."""
    lines = out.split("\n")
    at = next((i for i, line in enumerate(lines) if line.startswith("exception message : ")), None)
    if at is None or at + 3 > len(lines):
        return None, None, []
    stack = []
    for line in lines[at + 3:]:
        if not line:
            break
        stack.append(line)
    return lines[at][len("exception message : "):], lines[at + 2], stack


def check_crash(c, program, code, out, saved):
    message, title, stack = crashed_thread(out)
    what = c["word"]
    name = os.path.splitext(os.path.basename(program))[0]
    check(code == c["exit"], f"{what}: exit code {c['exit']}, not {code}:\n{out}")
    check(out.startswith(f"{name} failed: " + c["error"]),
          f"{what}: the program's error text first:\n{out}")
    check(message is not None and re.fullmatch(c["message"], message),
          f"{what}: the message {c['message']!r}, not {message!r}")
    check(title is not None and title.startswith(c["thread"]), f"{what}: the crashed thread:\n{out}")
    first = stack[0] if stack else ""
    unit, procedure = c["first"]
    check(f" {name}.exe " in first and f" {unit} " in first and first.endswith(procedure),
          f"{what}: the first stack line names {procedure} in {unit}: {first!r}\n{out}")
    unit, procedure = c["caller"]
    check(any(f" {unit} " in line and line.endswith(procedure) for line in stack[1:]),
          f"{what}: {procedure} in {unit} called it:\n{out}")
    for line in c["after"]:
        check(line in out, f"{what}: the program goes on ({line!r}):\n{out}")
    check(message is not None and "exception message : " + message in saved,
          f"{what}: the report is in {name}_bugreport.txt beside the program")


# tally's access violation, seen by its handler first.
TALLY_CRASH = {"word": "sum-nowhere", "exit": 1, "error": "[ZelException] Access violation at address $",
               "before": "tally's handler: ZelException: Access violation at address $",
               "message": r"Access violation at address \$[0-9a-f]+ in module 'tally\.exe'\. Read of address \$0\.",
               "thread": "main thread ($", "first": ("columns.c", " SumColumn"), "caller": ("tally.c", " main"),
               "after": []}


def check_tally(wine, tally):
    code, out, _, _ = run_program(wine, tally, "status")
    check(code == 0 and "faxor: running" in out, f"tally status: the framework runs (exit code {code}):\n{out}")
    code, out, _, _ = run_program(wine, tally, "status", env={"FAXOR_OFF": "1"})
    check(code == 0 and "faxor: off" in out, f"tally status with FAXOR_OFF=1: the framework is off:\n{out}")

    code, out, _, saved = run_program(wine, tally, "sum-nowhere")
    first_line = out.split("\n", 1)[0]
    check(first_line.startswith(TALLY_CRASH["before"]), f"sum-nowhere: the handler's line first:\n{out}")
    # The report follows the handler's line.
    check_crash(TALLY_CRASH, tally, code, out.split("\n", 1)[1] if "\n" in out else "", saved)

    # A filter: its data on standard output, the framework's text on
    # standard error.
    code, out, err, saved = run_program(wine, tally, "filter", stdin=b"1\n2\nnowhere\n4\n")
    check(code == 1, f"filter: exit code 1, not {code}")
    check(out == "1\n3\n", f"filter: standard output holds only the sums: {out!r}")
    message, _, stack = crashed_thread(err)
    check(err.startswith("tally failed: [ZelException] Access violation") and message is not None and stack and
          stack[0].endswith(" SumColumn"), f"filter: the error text and report on standard error:\n{err}")
    check(message is not None and "exception message : " + message in saved,
          "filter: the report is saved as well")

    code, out, _, saved = run_program(wine, tally, "state")
    size = re.search(r"state report: (\d+) bytes", out)
    check(code == 0 and size is not None and int(size.group(1)) > 1000,
          f"state: a report of the process comes back (exit code {code}):\n{out}")
    check(re.search(r"^first line: \S", out, re.M) is not None, f"state: the report's first line:\n{out}")
    check(saved == "", "state: a report on demand is not saved")


def main():
    way, checkout, work, wine = sys.argv[1:5]
    checkout, work, wine = os.path.abspath(checkout), os.path.abspath(work), os.path.abspath(wine)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    folder = build_consumer(way, checkout, work)
    program, tally = os.path.join(folder, "ledger.exe"), os.path.join(folder, "tally.exe")

    for built in (program, tally):
        imports = re.findall(r"DLL Name: (\S+)", run(["i686-w64-mingw32-objdump", "-p", built]))
        extra = sorted({name.lower() for name in imports} - ALLOWED_IMPORTS)
        check(not extra, f"{os.path.basename(built)} imports only system DLLs, not {extra}")

    code, out, _, _ = run_program(wine, program, "status")
    check(code == 0 and "faxor: running" in out and "ledger at ledger.exe" in out,
          f"status: the framework runs, the 8-bit call answers (exit code {code}):\n{out}")

    for c in CRASHES:
        code, out, _, saved = run_program(wine, program, c["word"])
        check_crash(c, program, code, out, saved)

    check_tally(wine, tally)

    if failures:
        sys.exit(f"{len(failures)} checks failed")
    print(f"consumer ({way}): all checks passed")


if __name__ == "__main__":
    main()
