#!/usr/bin/python3
"""A program of its own project embeds the framework as a user outside this
tree does, and its crashes are reported.

Usage: consumer_check.py subdirectory|package CHECKOUT WORK WINE_WRAPPER

Builds examples/consumer (the program "ledger") in a fresh folder under
WORK with the framework's toolchain file, in one of the two ways the README
gives:
- subdirectory: the project adds the checkout (add_subdirectory);
- package: the checkout alone is built with FAXOR_FRAMEWORK_ONLY, installed
  with cmake --install into WORK/prefix, and the project finds it there
  (find_package(Faxor), with the package's own toolchain file).
Its build must hold no target of the framework's tree beyond the framework's
libraries and host tools. Then runs the program under wine and checks:
- the framework runs in it, and it imports no DLL of the compiler's runtime;
- an access violation in the main thread: exit code 1, the program's error
  text, the crashed thread's first stack line naming the program's own
  procedure and source file, the report in the program's bug report file;
- an exception thrown in a std::thread: the thread ends, the program goes
  on (exit code 0), the UTF-8 message read from what() ends with a full
  stop, the first stack line names the throwing procedure and its file.
Compilers run through ccache when it is installed (or as the environment's
CMAKE_<LANG>_COMPILER_LAUNCHER says), so that later runs rebuild quickly.
"""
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
    common = ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"] + launcher_args()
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
    expected = {"ledger"} | ({"faxor_core", "faxor_win", "faxor_host_tools"} if way == "subdirectory" else set())
    check(targets == expected, f"the program's build has the targets {sorted(expected)}, not {sorted(targets)}")
    run(["cmake", "--build", consumer, "-j", jobs])
    return os.path.join(consumer, "ledger.exe")


def run_program(wine, program, word):
    folder = os.path.dirname(program)
    report = os.path.join(folder, "ledger_bugreport.txt")
    if os.path.exists(report):
        os.remove(report)
    result = subprocess.run([wine, program, word], cwd=folder, capture_output=True, timeout=180)
    out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    saved = open(report, encoding="utf-8").read() if os.path.exists(report) else ""
    return result.returncode, out, saved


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


def main():
    way, checkout, work, wine = sys.argv[1:5]
    checkout, work, wine = os.path.abspath(checkout), os.path.abspath(work), os.path.abspath(wine)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    program = build_consumer(way, checkout, work)

    imports = re.findall(r"DLL Name: (\S+)", run(["i686-w64-mingw32-objdump", "-p", program]))
    extra = sorted({name.lower() for name in imports} - ALLOWED_IMPORTS)
    check(not extra, f"ledger.exe imports only system DLLs, not {extra}")

    code, out, _ = run_program(wine, program, "status")
    check(code == 0 and "faxor: running" in out, f"status: the framework runs (exit code {code}):\n{out}")

    for c in CRASHES:
        code, out, saved = run_program(wine, program, c["word"])
        message, title, stack = crashed_thread(out)
        what = c["word"]
        check(code == c["exit"], f"{what}: exit code {c['exit']}, not {code}:\n{out}")
        check(out.startswith("ledger failed: " + c["error"]), f"{what}: the program's error text first:\n{out}")
        check(message is not None and re.fullmatch(c["message"], message),
              f"{what}: the message {c['message']!r}, not {message!r}")
        check(title is not None and title.startswith(c["thread"]), f"{what}: the crashed thread:\n{out}")
        first = stack[0] if stack else ""
        unit, procedure = c["first"]
        check(" ledger.exe " in first and f" {unit} " in first and first.endswith(procedure),
              f"{what}: the first stack line names {procedure} in {unit}: {first!r}\n{out}")
        unit, procedure = c["caller"]
        check(any(f" {unit} " in line and line.endswith(procedure) for line in stack[1:]),
              f"{what}: {procedure} in {unit} called it:\n{out}")
        for line in c["after"]:
            check(line in out, f"{what}: the program goes on ({line!r}):\n{out}")
        check(message is not None and "exception message : " + message in saved,
              f"{what}: the report is in ledger_bugreport.txt beside the program")

    if failures:
        sys.exit(f"{len(failures)} checks failed")
    print(f"consumer ({way}): all checks passed")


if __name__ == "__main__":
    main()
