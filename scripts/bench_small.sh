#!/usr/bin/env bash
# Per-entry costs on one thread, side by side in one run: -t and -d of an
# archive of many small text files (100 B to 8 KiB, taken from /usr/include)
# against lzip -t / lzip -dc | tar x of their tar.lz, and lzip -t of a
# multi-member .lz made of exactly the archive's members (its payloads
# concatenated): what decoding one member per file costs by itself, with
# no archive around it.
#
# usage: scripts/bench_small.sh [SCRATCH_DIR] [FILES]
# Needs hyperfine, lzip, tar, python3; builds build/ozarn when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/ozarn-bench-small}
files=${2:-5000}
ozarn="$root/build/ozarn"
runs=${RUNS:-10}
# With plzip installed, "lzip" may be plzip under another name.
lzip=$(command -v lzip.lzip || command -v lzip)

[ -x "$ozarn" ] || { cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
                     cmake --build "$root/build" -j8 --target ozarn >/dev/null; }
for tool in hyperfine lzip tar python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

mkdir -p "$scratch"
cd "$scratch"
if [ ! -d small ]; then
  mkdir small
  (cd /usr/include && find -L . -type f -size +99c -size -8193c | sort | head -n "$files" |
     tar cf - -h -T - 2>/dev/null) | tar xf - -C small
fi
export OZARN_THREADS=1
"$ozarn" -c -6 -y small small.ozarn >/dev/null
"$ozarn" -c -6 -e 0 -y small small-e0.ozarn >/dev/null
tar cf - small | "$lzip" -6 > small.tar.lz
# The members of the archive without parity (the same members: parity is
# added after compression), one after the other.
python3 - small-e0.ozarn members.lz <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = open(sys.argv[2], 'wb')
pos = 16
while True:
    path_len = struct.unpack_from('<H', data, pos)[0]
    if path_len == 0:
        break
    level, flags = data[pos + 2], data[pos + 4]
    stored = struct.unpack_from('<Q', data, pos + 14)[0]
    blob = pos + 80 + path_len
    if not flags & 0x02 and level != 0:
        out.write(data[blob:blob + stored])
    pos = blob + stored
EOF
"$lzip" -t members.lz
echo "$(find small -type f | wc -l) files, $(du -sh small | cut -f1); tar.lz $(stat -c %s small.tar.lz) B," \
     "archive $(stat -c %s small.ozarn) B, members $(stat -c %s members.lz) B; one thread"

echo
echo "== -t"
hyperfine -N --runs "$runs" --warmup 2 \
  -n 'lzip -t (tar.lz)' "$lzip -t small.tar.lz" \
  -n 'lzip -t (the members)' "$lzip -t members.lz" \
  -n 'ozarn -t' "$ozarn -t small.ozarn"
echo
echo "== -d"
hyperfine --runs "$runs" --warmup 2 --prepare 'rm -rf out && mkdir out' \
  -n 'lzip -dc | tar x' "$lzip -dc small.tar.lz | tar xf - -C out" \
  -n 'ozarn -d' "$ozarn -d small.ozarn out >/dev/null"
rm -rf out
