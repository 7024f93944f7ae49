#!/usr/bin/env bash
# Growth with the number of entries, for the work that is done once per
# entry against all the others: -d of archives of 10k, 40k and 160k empty
# directories (their modes and times are set at the end) against -t of the
# same archives, and -a of 10k and 40k new files to an archive of as many
# (every new path matched against the stored ones).  Linear work shows as
# times that grow 4x for 4x the entries; each line also gives the time per
# entry.
#
# usage: scripts/bench_scale.sh [SCRATCH_DIR] [OZARN...]
# With more than one ozarn (say the build of main and this one), each case
# runs with each, side by side.  Default: build/ozarn.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/ozarn-bench-scale}
shift || true
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$root/build/ozarn")
for i in "${!programs[@]}"; do programs[i]=$(realpath "${programs[i]}"); done
dir_counts=${DIR_COUNTS:-"10000 40000 160000"}
file_counts=${FILE_COUNTS:-"10000 40000"}

mkdir -p "$scratch"
cd "$scratch"

# Seconds taken by a command (output discarded; it must succeed).
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# make_tree dirs|files TOP N: N empty directories or N small files below
# TOP/, 100 to a folder.
make_tree() {
  local kind=$1 top=$2 n=$3
  rm -rf "$top" && mkdir "$top"
  (cd "$top" && python3 -c "
import os, sys
kind, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    group = 'g%04d' % (i // 100)
    if kind == 'dirs':
        os.makedirs('%s/d%06d' % (group, i), exist_ok=True)
    else:
        os.makedirs(group, exist_ok=True)
        with open('%s/f%06d' % (group, i), 'w') as f:
            f.write('file %d\\n' % i)" "$kind" "$n")
}

export OZARN_THREADS=${OZARN_THREADS:-4}
printf '%-10s %-9s %-40s %9s %12s\n' case entries program seconds us/entry
for n in $dir_counts; do
  make_tree dirs "dirs$n" "$n"
  "${programs[0]}" -c -y "dirs$n" "dirs$n.ozarn" >/dev/null
  entries=$(( n + n / 100 + 1 ))
  for p in "${programs[@]}"; do
    rm -rf out
    d=$(seconds "$p" -d "dirs$n.ozarn" out)
    t=$(seconds "$p" -t "dirs$n.ozarn")
    printf '%-10s %-9s %-40s %9.2f %12.1f\n' "-d dirs" "$entries" "$p" "$d" "$(echo "$d * 1000000 / $entries" | bc -l)"
    printf '%-10s %-9s %-40s %9.2f %12.1f\n' "-t dirs" "$entries" "$p" "$t" "$(echo "$t * 1000000 / $entries" | bc -l)"
  done
  rm -rf out "dirs$n" "dirs$n.ozarn"
done
for n in $file_counts; do
  make_tree files "old$n" "$n"
  make_tree files "new$n" "$n"
  "${programs[0]}" -c -y "old$n" "base$n.ozarn" >/dev/null
  for p in "${programs[@]}"; do
    cp "base$n.ozarn" "a$n.ozarn"
    a=$(seconds "$p" -a "a$n.ozarn" "new$n")
    printf '%-10s %-9s %-40s %9.2f %12.1f\n' "-a files" "$n+$n" "$p" "$a" "$(echo "$a * 1000000 / $n" | bc -l)"
  done
  rm -rf "old$n" "new$n" "base$n.ozarn" "a$n.ozarn"
done
