#!/usr/bin/env bash
# --heal of a damaged archive beside -t of the intact one, with the time and
# peak memory /usr/bin/time -v reports, and the byte identity of the result.
#   1. With a record of 10%: 60 zeroed 4 KiB sectors and a 2 MiB run of
#      garbage, put back from the record (fewer damaged blocks than the
#      record has parity blocks).
#   2. Without a record: 300 flipped bits, put back by BCH.
# Usage: scripts/bench_heal.sh [MiB]   (the archive's size, default 1024; -0, so
# that making it takes seconds).  The heal includes committing the new archive
# to stable storage, as every rewritten archive is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
ozarn=$PWD/build/ozarn
mib=${1:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for i in $(seq 1 $((mib / 64))); do head -c $((64 << 20)) /dev/urandom >"$work/in/f$i.bin"; done
cd "$work"
"$ozarn" -c -0 --recovery 10 in a.ozarn | tail -1
cp a.ozarn orig.ozarn
cp a.ozarn.ozrec orig.ozarn.ozrec

measure() {  # label, command...
  local label=$1
  shift
  /usr/bin/time -v "$@" >/dev/null 2>time.txt || true
  printf '%-34s %8s s  %8s KiB peak  status %s\n' "$label" \
    "$(awk -F': ' '/Elapsed/ {print $2}' time.txt)" "$(awk -F': ' '/Maximum resident/ {print $2}' time.txt)" \
    "$(awk -F': ' '/Exit status/ {print $2}' time.txt)"
}
identical() { cmp -s "$1" orig.ozarn && echo "  healed archive identical to the original" || echo "  HEALED ARCHIVE DIFFERS"; }

measure "-t intact, with its record" "$ozarn" -t orig.ozarn
python3 - a.ozarn <<'PY'
import random, sys
random.seed(3)
with open(sys.argv[1], 'r+b') as f:
    size = f.seek(0, 2)
    for _ in range(60):
        f.seek(random.randrange(0, size - 4096) // 512 * 512)
        f.write(b'\0' * 4096)
    f.seek(size // 2)
    f.write(b'\xa5' * (2 << 20))
PY
measure "--heal, sectors lost (record)" "$ozarn" --heal a.ozarn
identical a.ozarn

rm orig.ozarn.ozrec a.ozarn.ozrec
cp orig.ozarn a.ozarn
measure "-t intact, no record" "$ozarn" -t orig.ozarn
python3 - a.ozarn <<'PY'
import random, sys
random.seed(5)
with open(sys.argv[1], 'r+b') as f:
    size = f.seek(0, 2)
    for _ in range(300):
        p = random.randrange(1000, size - 10)
        f.seek(p)
        b = f.read(1)
        f.seek(p)
        f.write(bytes([b[0] ^ 0x10]))
PY
measure "--heal, bits flipped (BCH)" "$ozarn" --heal a.ozarn
identical a.ozarn
