#!/usr/bin/env python3
"""faxor-symbols --lookup at the edges: addresses at and past the end of
code name nothing (no label of the end of the code section), words that are
not hexadecimal addresses get an error line (and the answer 1) while the
others are still answered. The tables EXE carries answer as those made
from its DWARF. When the build moved the DWARF into EXE.debug, the tool
reads it there through the link, and refuses a copy of EXE whose debug
file is missing or is another file.

  tests/symbols_lookup_check.py TOOL EXE"""
import os, random, shutil, struct, subprocess, sys, tempfile

def code_range(path):
    data = open(path, 'rb').read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    opt_size = struct.unpack_from('<H', data, pe + 20)[0]
    opt = pe + 24
    image_base = struct.unpack_from('<I', data, opt + 28)[0]
    at = opt + opt_size
    vsize, va = struct.unpack_from('<II', data, at + 8)
    return image_base + va, image_base + va + vsize

def main():
    tool, exe = sys.argv[1], sys.argv[2]
    lo, hi = code_range(exe)
    with tempfile.TemporaryDirectory() as tmp:
        container = os.path.join(tmp, 'c.zel')
        subprocess.run([tool, exe, '-o', container], check=True)
        # The entry point is named; then the end of code and beyond; then bad words.
        entry = subprocess.run([tool, '--lookup', container, '--base', '%x' % lo],
                               input='%x\n' % (lo + 0x10), capture_output=True, text=True)
        words = ['%x' % hi, '%x' % (hi + 0x40), '0x%x' % (hi + 0x1000), 'ffffffff',
                 'zz', '12g4', '123456789', '0x', '%x' % (lo + 0x10)]
        run = subprocess.run([tool, '--lookup', container, '--base', '%x' % lo],
                             input='\n'.join(words) + '\n', capture_output=True, text=True)
    failures = []
    if entry.returncode != 0 or entry.stdout.split()[2] == '??':
        failures.append('the start of code is not named: %r' % entry.stdout)
    lines = run.stdout.splitlines()
    if run.returncode != 1:
        failures.append('answer %d, not 1, for bad words (stderr %r)' % (run.returncode, run.stderr))
    if len(lines) != len(words):
        failures.append('%d answers for %d words: %r' % (len(lines), len(words), lines))
    for word, line in zip(words, lines):
        parts = line.split(' ')
        if parts[0] != word:
            failures.append('answer %r for %r' % (line, word))
        elif word in ('zz', '12g4', '123456789', '0x'):
            if parts[1] != 'error:':
                failures.append('no error line for %r: %r' % (word, line))
        elif word == words[-1]:
            if line != entry.stdout.strip():
                failures.append('after bad words %r is answered %r, alone %r' % (word, line, entry.stdout))
        elif parts[1:] != ['??', '??', '0']:
            failures.append('past the end of code %r is named: %r' % (word, line))
    # The carried tables (from the start of code) against those made now.
    sample = ['%x' % a for a in random.Random(1).sample(range(lo, hi), 500)]
    with tempfile.TemporaryDirectory() as tmp:
        container = os.path.join(tmp, 'c.zel')
        subprocess.run([tool, exe, '-o', container], check=True)
        made = subprocess.run([tool, '--lookup', container, '--base', '%x' % lo],
                              input='\n'.join(sample), capture_output=True, text=True).stdout
    carried = subprocess.run([tool, '--lookup', exe], input='\n'.join(sample), capture_output=True, text=True)
    if carried.returncode != 0 or carried.stdout != made:
        failures.append('the tables %s carries answer otherwise than those made from its DWARF: %r' %
                        (exe, carried.stderr or carried.stdout[:300]))
    if os.path.exists(exe + '.debug'):
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, os.path.basename(exe))
            shutil.copy(exe, copy)
            for case, debug, said in (('missing', None, 'is missing'),
                                      ('another file', b'not the debug information', 'is not its debug')):
                if debug:
                    open(copy + '.debug', 'wb').write(debug)
                run = subprocess.run([tool, copy, '-o', os.path.join(tmp, 'c.zel')], capture_output=True,
                                     text=True)
                if run.returncode == 0 or said not in run.stderr:
                    failures.append('a copy whose debug file is %s: answer %d, %r' % (case, run.returncode, run.stderr))
    for f in failures:
        print(f)
    print('%s: %d words at the edges, %d failures' % (os.path.basename(exe), len(words), len(failures)))
    return 1 if failures else 0

if __name__ == '__main__':
    sys.exit(main())
