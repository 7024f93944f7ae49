#!/usr/bin/env bash
# What it costs to have the files of -d on disk when the run ends: -d of
# an archive of 2,000 small files (200 B to 4 KiB of text, in 20
# directories) alone, against -d followed by one flush of the file system
# (sync -f, what syncfs does) and against a flush of each file (sync on
# every file), side by side in one run.  The program itself does not
# flush new files (see "How files are written" in the README).
#
# usage: scripts/bench_durable.sh [SCRATCH_DIR]
# Needs hyperfine, python3, coreutils' sync; builds build/ozarn when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/ozarn-bench-durable}
ozarn="$root/build/ozarn"
runs=${RUNS:-15}

[ -x "$ozarn" ] || { cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
                     cmake --build "$root/build" -j8 --target ozarn >/dev/null; }
for tool in hyperfine python3 sync; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

mkdir -p "$scratch"
cd "$scratch"
if [ ! -f small.ozarn ]; then
  rm -rf src && mkdir src
  python3 - <<'PY'
import os, random
random.seed(5)
for d in range(20):
    os.makedirs(f'src/d{d:02}', exist_ok=True)
    for i in range(100):
        n = random.randint(200, 4000)
        with open(f'src/d{d:02}/f{i:03}.txt', 'w') as f:
            f.write(''.join(random.choice('abcdefgh \n') for _ in range(n)))
PY
  "$ozarn" -c -y src small.ozarn >/dev/null
fi
rm -rf out
hyperfine -N --runs "$runs" --warmup 1 --prepare "rm -rf $scratch/out" \
  "$ozarn -d -y $scratch/small.ozarn $scratch/out" \
  "sh -c '$ozarn -d -y $scratch/small.ozarn $scratch/out >/dev/null && sync -f $scratch/out'" \
  "sh -c '$ozarn -d -y $scratch/small.ozarn $scratch/out >/dev/null && find $scratch/out -type f -exec sync {} +'"
