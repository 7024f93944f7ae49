#!/usr/bin/env bash
# Salvage time against archive size, for the damage that once made it
# quadratic: archives of N small files whose entry headers each need a
# one-bit correction and whose blobs then fail (-r --level 0), N = 500 and
# 2,000, with intact headers beside them; and an archive of entries whose
# blobs are random bytes under valid headers (every search spends its whole
# budget), with and without --total-budget.  Each row is timed side by side
# for this build and, when given, another program (OZARN_BASE), and every
# run is checked to write no file.
# Usage: scripts/bench_salvage_scale.sh
#   OZARN_BASE=path   a second program to compare with (e.g. the build of main)
#   OZARN_SIZES="500 2000"   entry counts
#   OZARN_RANDOM=20   entries with random blobs
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$PWD/build/ozarn" "${OZARN_BASE:-}" "${OZARN_SIZES:-500 2000}" "${OZARN_RANDOM:-20}" <<'PY'
import os, random, shutil, subprocess, sys, time
work, new, base, sizes, nrandom = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(), int(sys.argv[5])
programs = [('this build', new)] + ([('base', base)] if base else [])

def make(n, name, size):
    tree = os.path.join(work, name)
    os.makedirs(tree)
    rng = random.Random(n)
    for i in range(n):
        open(os.path.join(tree, f'f{i:05}'), 'wb').write(rng.randbytes(size))
    subprocess.run([new, '-c', name, name + '.ozarn'], cwd=work, check=True, stdout=subprocess.DEVNULL)
    return bytearray(open(os.path.join(work, name + '.ozarn'), 'rb').read())

def entries(image):
    p = 16
    while True:
        length = int.from_bytes(image[p:p + 2], 'little')
        if length == 0:
            return
        stored = int.from_bytes(image[p + 14:p + 22], 'little')
        yield p, p + 80 + length, stored
        p += 80 + length + stored

def run(label, prog, image, args):
    path = os.path.join(work, 'damaged.ozarn')
    open(path, 'wb').write(image)
    out = os.path.join(work, 'out')
    shutil.rmtree(out, ignore_errors=True)
    t0 = time.monotonic()
    r = subprocess.run([prog, '-r'] + args + [path, out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    secs = time.monotonic() - t0
    files = sum(len(f) for _, _, f in os.walk(out)) if os.path.isdir(out) else 0
    return secs, r.returncode, files

print(f'{"archive":52} {"program":>10} {"seconds":>8} {"status":>6} {"files":>6}')
for n in sizes:
    n = int(n)
    clean = make(n, f'tree{n}', 300)
    failing = bytearray(clean)
    rng = random.Random(7)
    for header, blob, stored in entries(clean):
        if stored == 0:
            continue
        for bit in rng.sample(range(stored * 8), 40):  # far beyond t = 8 in its codeword
            failing[blob + bit // 8] ^= 1 << (bit % 8)
    flipped = bytearray(failing)
    for header, blob, stored in entries(clean):
        flipped[header + 30] ^= 0x04  # one bit of the digest: the header's CRC-32 names it
    for what, image in ((f'{n} entries, blobs fail, headers intact', failing),
                        (f'{n} entries, blobs fail, one bit in every header', flipped)):
        for label, prog in programs:
            secs, status, files = run(label, prog, image, ['--level', '0'])
            print(f'{what:52} {label:>10} {secs:>8.2f} {status:>6} {files:>6}', flush=True)

clean = make(nrandom, 'random', 3000)
noise = bytearray(clean)
rng = random.Random(9)
for header, blob, stored in entries(clean):
    if stored:
        noise[blob:blob + stored] = rng.randbytes(stored)
for args in (['--time-budget', '10'], ['--time-budget', '10', '--total-budget', '5']):
    for label, prog in programs:
        if label == 'base' and '--total-budget' in args:
            continue
        secs, status, files = run(label, prog, noise, args)
        print(f'{f"{nrandom} random blobs, " + " ".join(args):52} {label:>10} {secs:>8.2f} {status:>6} {files:>6}',
              flush=True)
PY
