#!/usr/bin/env python3
"""The inlined procedures that faxor-symbols keeps, against llvm-symbolizer
--inlining: for each address, the same number of frames, and each inlined
frame (innermost first) with the same procedure, file and line; the
outermost frame's line is the call of the outermost inlined procedure.

  tests/inline_frames_check.py TOOL EXE [COUNT] [MIN-DEPTH]

Every code address of EXE when COUNT is 0 (a small fixture), else COUNT
random ones. The tables are those EXE carries, else made from its DWARF;
llvm-symbolizer reads EXE.debug when the build moved the DWARF there. Fails as well when no address lies MIN-DEPTH (default 1)
inlined levels deep: the check would then prove nothing.

Names: llvm-symbolizer gives the linkage name of an inlined procedure
(compared demangled, as scripts/symbols-agreement spells it) or, without
one, its bare name, which the table's name (scopes in front) must end
with."""
import importlib.machinery, importlib.util, os, random, re, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader(
    'symbols_agreement', os.path.join(HERE, '..', 'scripts', 'symbols-agreement'))
_spec = importlib.util.spec_from_loader('symbols_agreement', _loader)
agreement = importlib.util.module_from_spec(_spec)
_loader.exec_module(agreement)


def ours_frames(tool, exe, base, addrs):
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([tool, '--lookup', agreement.tables_of(tool, exe, tmp), '--base', '%x' % base,
                              '--inlining'],
                             input='\n'.join('%x' % a for a in addrs), capture_output=True,
                             text=True, check=True).stdout
    blocks = []
    for block in out.split('\n\n'):
        frames = []
        for line in block.strip('\n').split('\n'):
            if not line:
                continue
            parts = line.split(' ')
            frames.append((parts[1], ' '.join(parts[2:-1]), int(parts[-1])))
        if frames:
            blocks.append(frames)
    return blocks


def peer_frames(exe, addrs):
    out = subprocess.run(['llvm-symbolizer', '--obj=' + agreement.dwarf_file(exe), '--inlining', '--no-demangle'],
                         input='\n'.join('0x%x' % a for a in addrs), capture_output=True,
                         text=True, check=True).stdout
    blocks = []
    for block in out.split('\n\n'):
        lines = [l for l in block.strip('\n').split('\n') if l]
        if not lines:
            continue
        frames = []
        for name, loc in zip(lines[0::2], lines[1::2]):
            m = re.match(r'(.*):(\d+):(\d+)$', loc)
            frames.append((name, os.path.basename(m.group(1)) if m else '??', int(m.group(2)) if m else 0))
        blocks.append(frames)
    return blocks


def main():
    tool, exe = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    min_depth = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    base, secs = agreement.sections(exe)
    va, vsize, _ = secs[0]
    lo, hi = base + va, base + va + vsize
    if count:
        rng = random.Random(1)
        addrs = [rng.randrange(lo, hi) for _ in range(count)]
    else:
        addrs = list(range(lo, hi))
    ours = ours_frames(tool, exe, lo, addrs)
    peers = peer_frames(exe, addrs)
    assert len(ours) == len(peers) == len(addrs), (len(ours), len(peers), len(addrs))
    mangled = sorted({f[0] for p in peers for f in p[:-1] if f[0].startswith('_Z')})
    demangled = subprocess.run(['llvm-cxxfilt'], input='\n'.join(mangled), capture_output=True,
                               text=True, check=True).stdout.splitlines()
    demangle = dict(zip(mangled, demangled))

    def same_name(name, peer):
        if peer in demangle:
            full = demangle[peer]
            # Names the demangler cannot read stay mangled on both sides.
            want = peer if full == peer else agreement.proc_spelling(full)
            return name == want or (len(name.encode()) > 250 and want.startswith(name))
        # A bare name, its scopes written with '.', without the @n of
        # stdcall names (the table's name has its scopes in front; a name
        # cut at 255 bytes may end in them).
        want = re.sub(r'@\d+$', '', peer).replace('::', '.')
        return name == want or name.endswith('.' + want) or len(name.encode()) > 250

    failures, deepest, inlined = [], 0, 0
    for a, mine, peer in zip(addrs, ours, peers):
        deepest = max(deepest, len(peer) - 1)
        inlined += len(peer) > 1
        problems = []
        if len(mine) != len(peer):
            problems.append('%d frames, llvm-symbolizer %d' % (len(mine), len(peer)))
        for k, (m, p) in enumerate(zip(mine[:-1], peer[:-1])):
            unit, name, line = m
            if not name.startswith('[inlined] '):
                problems.append('frame %d not marked inlined: %s' % (k, name))
                continue
            name = name[len('[inlined] '):]
            if not same_name(name, p[0]):
                problems.append('frame %d: %s, llvm-symbolizer %s' % (k, name, p[0]))
            if (unit, line) != (p[1], p[2]) and not (line == 0 and p[2] == 0):
                problems.append('frame %d: %s:%d, llvm-symbolizer %s:%d' % (k, unit, line, p[1], p[2]))
        # The outermost procedure's line: the call of the outermost inlined one.
        if mine and peer and len(peer) > 1 and (mine[-1][0], mine[-1][2]) != (peer[-1][1], peer[-1][2]):
            problems.append('outermost %s:%d, llvm-symbolizer %s:%d' % (mine[-1][0], mine[-1][2], peer[-1][1], peer[-1][2]))
        if problems:
            failures.append('%x: %s' % (a, '; '.join(problems)))
    for f in failures[:30]:
        print(f)
    print('%s: %d addresses, %d in inlined code, up to %d levels deep; %d disagree'
          % (os.path.basename(exe), len(addrs), inlined, deepest, len(failures)))
    if deepest < min_depth:
        print('no address %d levels deep' % min_depth)
        return 1
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
