#!/usr/bin/python3
"""What the framework costs a program that carries it, in one run: the
shipped image and the debug file of the C program tally (examples/consumer)
with the framework, beside the same program built without it (the
framework's calls answered by bench/footprint_stubs.c); the share of the
symbol tables' container in the DWARF; and, through symbol_load_bench under
wine, the loaded tables' memory, their cold load and the lookup rate of
tally.exe and vontrell.exe.

Usage: footprint.py CONSUMER_BUILD CHECKOUT WINDOWS_BIN [WINE]

CONSUMER_BUILD holds tally.exe and tally.exe.debug as the consumer test
builds them (e.g. build/win/consumer/subdirectory/ledger);
WINDOWS_BIN holds vontrell.exe and symbol_load_bench.exe (build/win/bin).
"""
import os
import re
import subprocess
import sys

PREFIX = "i686-w64-mingw32-"


def run(command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


def dwarf_bytes(path):
    """The size of the DWARF sections of an image or debug file."""
    total = 0
    for line in run([PREFIX + "objdump", "-h", path]).splitlines():
        fields = line.split()
        if len(fields) > 2 and fields[1].startswith(".debug_"):
            total += int(fields[2], 16)
    return total


def build_plain(checkout, folder):
    """tally without the framework, compiled and split as the build does."""
    consumer = os.path.join(checkout, "examples", "consumer")
    plain = os.path.join(folder, "tally_plain.exe")
    run([PREFIX + "gcc-posix", "-O2", "-g", "-DNDEBUG", "-I", checkout,
         os.path.join(consumer, "tally.c"), os.path.join(consumer, "columns.c"),
         os.path.join(checkout, "bench", "footprint_stubs.c"), "-o", plain])
    run([PREFIX + "objcopy", "--only-keep-debug", plain, plain + ".debug"])
    run([PREFIX + "objcopy", "--strip-all", "--add-gnu-debuglink=" + plain + ".debug", plain])
    return plain


def mb(size):
    return f"{size / 1e6:.2f} MB"


def main():
    consumer, checkout, windows_bin = (os.path.abspath(a) for a in sys.argv[1:4])
    wine = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(checkout, "scripts", "wine")
    tally = os.path.join(consumer, "tally.exe")
    plain = build_plain(checkout, consumer)
    shipped, shipped_plain = os.path.getsize(tally), os.path.getsize(plain)
    debug, debug_plain = os.path.getsize(tally + ".debug"), os.path.getsize(plain + ".debug")
    print("| | without the framework | with it | added |")
    print("|---|---|---|---|")
    print(f"| tally.exe shipped | {mb(shipped_plain)} | {mb(shipped)} | {mb(shipped - shipped_plain)} |")
    print(f"| tally.exe.debug | {mb(debug_plain)} | {mb(debug)} | {mb(debug - debug_plain)} |")
    vontrell = os.path.join(windows_bin, "vontrell.exe")
    for image in (tally, vontrell):
        print(f"\n{os.path.basename(image)}: {mb(os.path.getsize(image))} shipped, "
              f"{mb(os.path.getsize(image + '.debug'))} debug file, DWARF {mb(dwarf_bytes(image + '.debug'))}")
        bench = os.path.join(windows_bin, "symbol_load_bench.exe")
        windows_path = "Z:" + image.replace("/", "\\")
        result = subprocess.run([wine, bench, windows_path], capture_output=True, text=True, timeout=600)
        print(result.stdout.rstrip())
        if result.returncode != 0:
            print(result.stderr.rstrip())


if __name__ == "__main__":
    main()
