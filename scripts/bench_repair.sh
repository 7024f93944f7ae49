#!/usr/bin/env bash
# Repair timings.
#  1. The repair benchmark program: the trial cost with and without CRC
#     combination, a full Chase-1 sweep of one m = 22 codeword, and the
#     recovery of a 64 MiB stored entry (t = 8) at L1 and L3.
#  2. With hyperfine installed, the whole command with 1 and 8 threads: ozarn -r on an archive of
#     one 64 MiB random file with 9 bits flipped in one codeword.
# Usage: scripts/bench_repair.sh [benchmark filter]   (default: all)
#   OZARN_BENCH_CODE=id     use another code than id 80 (m = 22, t = 8) in part 1
#   OZARN_BENCH_BUDGET=s    time budget per entry for the recoveries (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/bench/repair_bench --benchmark_filter="${1:-.}"

command -v hyperfine >/dev/null || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((64 << 20)) /dev/urandom >"$work/big.bin"
(cd "$work" && "$OLDPWD/build/ozarn" -c big.bin big.ozarn >/dev/null)
# Entry header 80 bytes + path "big.bin"; flip 9 bits spread over codeword 40
# (k = 524265 data bytes, 22 parity bytes per codeword at m = 22, t = 8):
# early (the first at byte 1000, found after few Chase-1 trials) or late (all
# in the last 60000 data bytes, so that the sweep runs through most of it).
for place in early late; do
  cp "$work/big.ozarn" "$work/$place.ozarn"
  python3 - "$work/$place.ozarn" "$place" <<'PY'
import sys
path, place = sys.argv[1], sys.argv[2]
with open(path, 'r+b') as f:
    base = 16 + 80 + len('big.bin') + 40 * (524265 + 22)
    for i in range(9):
        off = base + (1000 + i * 50000 if place == 'early' else 524265 - 60000 + i * 6000)
        f.seek(off)
        b = f.read(1)[0] ^ 0x10
        f.seek(off)
        f.write(bytes([b]))
PY
done
# One thread against eight, side by side.
for place in early late; do
  hyperfine --runs 3 --prepare "rm -rf $work/out" \
    -n "$place, 1 thread" "OZARN_THREADS=1 build/ozarn -r $work/$place.ozarn $work/out" \
    -n "$place, 8 threads" "OZARN_THREADS=8 build/ozarn -r $work/$place.ozarn $work/out"
  rm -rf "$work/out"
  build/ozarn -r "$work/$place.ozarn" "$work/out"
  cmp "$work/big.bin" "$work/out/big.bin" && echo "recovered file is identical"
done
