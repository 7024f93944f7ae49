#!/usr/bin/env bash
# Reading an archive restored from its record, beside -t of the intact one:
# time and peak memory (/usr/bin/time -v), the temporary space the restore
# takes, and -d of the damaged archive compared with the original files.
#   1. Scattered sectors: eight zeroed 4 KiB sectors in each of 1% of the
#      record's blocks.
#   2. One run: 1% of the archive zeroed in one piece.
# The temporary space is sampled while the command runs: every temporary
# file the process holds open in $TMPDIR (the store of restored blocks is
# unlinked from birth, so du alone never sees it) plus the files there.
# Usage: scripts/bench_record_restore.sh [MiB] [level]   (default 4096 and
# -0, so that making the archive takes seconds; the record is --recovery 10).
# OZARN=path runs another build of the program; OZARN_B=path runs a second
# build beside it on the same damage.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${OZARN:-}" ]; then scripts/build.sh >/dev/null; fi
ozarn=${OZARN:-$PWD/build/ozarn}
mib=${1:-4096}
level=${2:--0}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/ozarn-restore.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/tmp"
export TMPDIR=$work/tmp
for i in $(seq 1 $((mib / 256))); do head -c $((256 << 20)) /dev/urandom >"$work/in/f$i.bin"; done
cd "$work"
"$ozarn" -c "$level" --recovery 10 in orig.ozarn | tail -1
echo "archive $(stat -c %s orig.ozarn) bytes, record $(stat -c %s orig.ozarn.ozrec) bytes"

# The most temporary space a running process held, in bytes, into $1.
sample_temp() {  # out_file pid
  local out=$1 pid=$2 peak=0 now fd held
  while kill -0 "$pid" 2>/dev/null; do
    now=$(find "$TMPDIR" -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}')
    # Each file once, however many descriptors it has.
    held=$(for fd in /proc/"$pid"/fd/*; do
      case $(readlink "$fd" 2>/dev/null) in
        "$TMPDIR"/*) stat -L -c '%i %b %B' "$fd" 2>/dev/null ;;
      esac
    done | sort -u | awk '{s += $2 * $3} END {printf "%.0f\n", s}')
    now=$((now + held))
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  echo "$peak" >"$out"
}

# label, command...: elapsed seconds, peak memory, peak temporary space.
measure() {
  local label=$1
  shift
  sync
  /usr/bin/time -v "$@" >out.txt 2>time.txt &
  local tpid=$!
  local pid="" tries=0
  while [ -z "$pid" ] && [ $tries -lt 200 ] && kill -0 "$tpid" 2>/dev/null; do
    pid=$(pgrep -P "$tpid" | head -1 || true)
    tries=$((tries + 1))
    [ -z "$pid" ] && sleep 0.005
  done
  [ -n "$pid" ] && sample_temp temp.txt "$pid" || echo 0 >temp.txt
  wait "$tpid" || true
  local secs
  secs=$(awk -F': ' '/Elapsed/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' time.txt)
  printf '%-40s %8.2f s  %8s KiB peak  %10s B temp  status %s\n' "$label" "$secs" \
    "$(awk -F': ' '/Maximum resident/ {print $2}' time.txt)" "$(cat temp.txt)" \
    "$(awk -F': ' '/Exit status/ {print $2}' time.txt)"
  echo "$secs" >last_secs.txt
}

# The record's block size: the first packet is its header (48-byte packet
# head, then the fields; the block size 40 bytes into them).
block=$(od -An -t u4 -j 88 -N 4 orig.ozarn.ozrec | tr -d ' ')
echo "record block size $block bytes"

damage() {  # kind archive block: prints the damaged bytes
  python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
kind, path, block = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = os.path.getsize(path)
random.seed(11)
with open(path, 'r+b') as f:
    if kind == 'scatter':
        # Eight zeroed 4 KiB sectors in each of 1% of the record's blocks.
        blocks = (size + block - 1) // block
        hit = 0
        for b in random.sample(range(blocks), max(1, blocks // 100)):
            room = min(block, size - b * block) // 4096
            for s in random.sample(range(room), min(8, room)):
                f.seek(b * block + s * 4096)
                f.write(b'\0' * 4096)
                hit += 4096
        print(hit)
    else:
        n = size // 100
        f.seek(random.randrange(16, size - n))
        f.write(b'\0' * n)
        print(n)
PY
}

same_files() {  # dir
  if diff -r "$work/in" "$1/in" >/dev/null; then echo "  -d: every file identical to the original"; else echo "  -d: FILES DIFFER"; fi
}

# The restoring runs of one build: $1 the program, $2 its label.
restoring() {
  local prog=$1 tag=$2 kind=$3
  measure "-t restoring ($kind)$tag" "$prog" -t a.ozarn
  local secs temp blocks
  secs=$(cat last_secs.txt)
  temp=$(cat temp.txt)
  blocks=$(sed -n 's/.*: \([0-9]*\) damaged blocks.*/\1/p' out.txt | head -1)
  grep 'recovery record' out.txt || true
  awk -v a="$secs" -v b="$intact" -v c="$plain" -v t="$temp" -v d="$damaged" -v n="${blocks:-0}" -v B="$block" 'BEGIN {
    printf "  time %.2fx -t intact with record, %.2fx without (target <= 1.2x)\n", a / b, a / c
    printf "  temp %.2fx the damaged bytes, %.2fx the damaged blocks (%d x %d B) (target <= 2x)\n", t / d, t / (n * B), n, B }'
  rm -rf out
  measure "-d restoring ($kind)$tag" "$prog" -d a.ozarn out
  same_files out
  rm -rf out
}

mv orig.ozarn.ozrec keep.ozrec
measure "-t intact, no record" "$ozarn" -t orig.ozarn
plain=$(cat last_secs.txt)
mv keep.ozrec orig.ozarn.ozrec
measure "-t intact, with its record" "$ozarn" -t orig.ozarn
intact=$(cat last_secs.txt)
for kind in scatter run; do
  cp orig.ozarn a.ozarn
  cp orig.ozarn.ozrec a.ozarn.ozrec
  damaged=$(damage "$kind" a.ozarn "$block")
  echo "$kind: $damaged bytes damaged"
  restoring "$ozarn" "" "$kind"
  # OZARN_B=path: another build on the same damage, side by side.
  if [ -n "${OZARN_B:-}" ]; then restoring "$OZARN_B" " [B]" "$kind"; fi
  rm -f a.ozarn a.ozarn.ozrec
done
