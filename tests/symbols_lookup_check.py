#!/usr/bin/env python3
"""faxor-symbols --lookup at the edges: addresses at and past the end of
code name nothing (no label of the end of the code section), words that are
not hexadecimal addresses get an error line (and the answer 1) while the
others are still answered.

  tests/symbols_lookup_check.py TOOL EXE"""
import os, struct, subprocess, sys, tempfile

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
    for f in failures:
        print(f)
    print('%s: %d words at the edges, %d failures' % (os.path.basename(exe), len(words), len(failures)))
    return 1 if failures else 0

if __name__ == '__main__':
    sys.exit(main())
