#!/usr/bin/env bash
# Salvage figure and scan speed.
#  1. The salvage benchmark program: the resynchronising header scan over
#     random, text-like and zeroed data (bytes per second).
#  2. Recovery from a real archive of text files under damage models (flipped
#     bits, zeroed blocks, inserted and deleted bytes, a cut tail), by
#     -r of this build and, when given, of another program (OZARN_BASE, e.g.
#     the previous release), each written file compared with its original:
#     files recovered byte for byte, files lost, wrong files (must be 0).
# Usage: scripts/bench_salvage.sh [source dir ...]   (default: /usr/include /usr/share)
#   OZARN_BASE=path       a second program to compare with
#   OZARN_FILES=n         number of files taken (default 6460)
#   OZARN_SEEDS=n         seeds per damage model (default 2)
#   OZARN_BUDGET=s        repair time budget per entry (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/bench/salvage_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=(/usr/include /usr/share)
find "${sources[@]}" -type f -size +1k -size -24k \( -name '*.h' -o -name '*.hpp' -o -name '*.txt' -o -name '*.py' \
  -o -name '*.xml' -o -name '*.html' -o -name '*.pl' -o -name '*.pm' -o -name '*.rb' \) 2>/dev/null |
  sort -u >"$work/found" || true
head -"${OZARN_FILES:-6460}" "$work/found" >"$work/list"
mkdir "$work/tree"
tar cf - -T "$work/list" 2>/dev/null | (cd "$work/tree" && tar xf -)
(cd "$work" && "$OLDPWD/build/ozarn" -c tree clean.ozarn >/dev/null)
python3 - "$work" "$PWD/build/ozarn" "${OZARN_BASE:-}" "${OZARN_SEEDS:-2}" "${OZARN_BUDGET:-2}" <<'PY'
import os, random, shutil, subprocess, sys, time
work, new, base, seeds, budget = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
clean = open(os.path.join(work, 'clean.ozarn'), 'rb').read()
tree = os.path.join(work, 'tree')
originals = {}
for d, _, files in os.walk(tree):
    for f in files:
        p = os.path.join(d, f)
        originals[os.path.relpath(p, work)] = open(p, 'rb').read()
print(f'archive: {len(clean)} bytes, {len(originals)} files, {sum(map(len, originals.values()))} bytes of data')

def uniform(rate):
    def apply(b, rng):
        n = max(1, round(len(b) * 8 * rate))
        for bit in rng.sample(range(16 * 8, len(b) * 8), n):
            b[bit // 8] ^= 1 << (bit % 8)
        return f'{n} bits'
    return apply

def zeroed_blocks(count, size):
    def apply(b, rng):
        for _ in range(count):
            at = rng.randrange(16, len(b) - size)
            b[at:at + size] = bytes(size)
        return f'{count} x {size} B'
    return apply

def garbage(count, size):
    def apply(b, rng):
        for _ in range(count):
            at = rng.randrange(16, len(b))
            b[at:at] = rng.randbytes(size)
        return f'{count} x {size} B inserted'
    return apply

def deleted(count, size):
    def apply(b, rng):
        for _ in range(count):
            at = rng.randrange(16, len(b) - size)
            del b[at:at + size]
        return f'{count} x {size} B deleted'
    return apply

def cut(b, rng):
    del b[len(b) - rng.randrange(2, 5000):]
    return 'tail cut'

models = [('uniform 1e-5', uniform(1e-5)), ('uniform 3e-5', uniform(3e-5)),
          ('4 KiB zeroed x 10', zeroed_blocks(10, 4096)), ('garbage inserted x 10', garbage(10, 1000)),
          ('bytes deleted x 10', deleted(10, 100)), ('tail cut', cut)]

by_content = {}
for rel, data in originals.items():
    by_content.setdefault(data, set()).add(rel)

# Files at their own path with their own bytes; files whose bytes are those of
# an original under another name (a flipped path bit, which nothing can see);
# anything else is wrong.
def score(out):
    good = renamed = wrong = 0
    for d, _, files in os.walk(out):
        for f in files:
            p = os.path.join(d, f)
            rel = os.path.relpath(p, out)
            data = open(p, 'rb').read()
            if originals.get(rel) == data:
                good += 1
            elif data in by_content:
                renamed += 1
            else:
                wrong += 1
    return good, renamed, wrong

programs = [('this build', new)] + ([('base', base)] if base else [])
print(f'{"damage model":24} {"seed":>4} {"damage":>22} {"program":>10} {"recovered":>9} {"lost":>6} {"renamed":>7} '
      f'{"wrong":>5} {"status":>6} {"seconds":>8}')
for name, apply in models:
    for seed in range(seeds):
        rng = random.Random(1000 * seed + len(name))
        damaged = bytearray(clean)
        what = apply(damaged, rng)
        path = os.path.join(work, 'damaged.ozarn')
        open(path, 'wb').write(damaged)
        for label, prog in programs:
            out = os.path.join(work, 'out')
            shutil.rmtree(out, ignore_errors=True)
            t0 = time.monotonic()
            r = subprocess.run([prog, '-r', '--time-budget', budget, path, out], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            secs = time.monotonic() - t0
            good, renamed, wrong = score(out) if os.path.isdir(out) else (0, 0, 0)
            print(f'{name:24} {seed:>4} {what:>22} {label:>10} {good:>9} {len(originals) - good:>6} {renamed:>7} '
                  f'{wrong:>5} {r.returncode:>6} {secs:>8.1f}', flush=True)
PY
