#!/usr/bin/env bash
# Reach of -r: t + 1 flipped bits in one codeword of a one-file archive, at
# every correction level, stored (-0, 100 KB of random bytes) and
# compressed (-6, 300 KB of this project's sources), and with small pinned
# codes; how many are recovered at L1, and the time per repair.
# Usage: scripts/bench_reach.sh [seeds per case (default 20)]
#   OZARN_REACH_BUDGET=s   time budget per entry (default: the program's, 120 s)
#   OZARN_REACH_BIN=path   another ozarn to measure (an older build, for comparison)
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-20}
ozarn=${OZARN_REACH_BIN:-$PWD/build/ozarn}
[ -x "$ozarn" ] || scripts/build.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 100000 /dev/urandom >"$work/stored.bin"
cat src/*/*.cpp src/*/*.h >"$work/all.txt"
head -c 300000 "$work/all.txt" >"$work/text.txt"
budget=()
[ -n "${OZARN_REACH_BUDGET:-}" ] && budget=(--time-budget "$OZARN_REACH_BUDGET")

# flip ARCHIVE SEED: t + 1 distinct bits in one codeword (chosen by SEED) of
# the archive's only entry; prints the t.
flip() {
  python3 - "$1" "$2" <<'PY'
import random, sys
path, seed = sys.argv[1], int(sys.argv[2])
a = bytearray(open(path, 'rb').read())
pos = 16
plen = int.from_bytes(a[pos:pos + 2], 'little')
code = a[pos + 3] | (a[pos + 5] << 8)
payload = int.from_bytes(a[pos + 22:pos + 30], 'little')
blob = pos + 80 + plen
# Catalogue: ids in order of m = 7..22, t in 1, 2, 4, ... with 8·m·t <= 2^m - 1.
cid = 0
for m in range(7, 23):
    for t in (1, 2, 4, 8, 16, 32):
        if 8 * m * t <= 2 ** m - 1:
            cid += 1
            if cid == code:
                cm, ct = m, t
n = 2 ** cm - 1
pbits = cm * ct
p = (pbits + 7) // 8
k = (n - pbits) // 8
rng = random.Random(seed)
words = max(1, -(-payload // k))
i = rng.randrange(words)
length = min(k, payload - i * k)
start = blob + i * (k + p)
for bit in rng.sample(range(8 * length + pbits), ct + 1):
    a[start + bit // 8] ^= 0x80 >> (bit % 8)
open(path, 'wb').write(a)
print(ct)
PY
}

printf '%-18s %5s %9s %9s %10s %10s\n' "coding" "t" "at L1" "failed" "mean s" "max s"
run_case() {  # label, input, create options...
  local label=$1 input=$2
  shift 2
  rm -f "$work/case.ozarn"
  (cd "$work" && "$ozarn" -c "$@" "$input" case.ozarn >/dev/null)
  local ok=0 failed=0 t=0 total=0 max=0
  for s in $(seq 1 "$seeds"); do
    cp "$work/case.ozarn" "$work/bad.ozarn"
    t=$(flip "$work/bad.ozarn" "$s")
    rm -rf "$work/out"
    line=$("$ozarn" -r "${budget[@]}" "$work/bad.ozarn" "$work/out" 2>&1 | grep -E ': (RECOVERED|FAILED)' || true)
    secs=$(sed -E 's/.* (in|after) ([0-9.]+)s.*/\2/' <<<"$line")
    total=$(python3 -c "print($total + $secs)")
    max=$(python3 -c "print(max($max, $secs))")
    if grep -q 'RECOVERED at L1' <<<"$line" && cmp -s "$work/$input" "$work/out/$input"; then
      ok=$((ok + 1))
    else
      failed=$((failed + 1))
    fi
  done
  printf '%-18s %5s %6d/%-3d %9d %10.3f %10.3f\n' "$label" "$t" "$ok" "$seeds" "$failed" \
    "$(python3 -c "print($total / $seeds)")" "$max"
}
for e in 1 2 3 4 5 6 7; do
  run_case "-0 -e $e" stored.bin -0 -e "$e"
  run_case "-6 -e $e" text.txt -6 -e "$e"
done
for poly in 1 2 3 4 5 7 11 16 22; do
  run_case "-0 poly=$poly" stored.bin -0 "poly=$poly"
done
