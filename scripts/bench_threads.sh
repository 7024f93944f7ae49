#!/usr/bin/env bash
# Whole-command comparisons for the use of all cores, side by side in one run:
#   1. -c -6 of a text tree of thousands of files  vs  tar | plzip -6 (same thread count)
#      and, on one thread, vs tar | lzip -6
#   2. -t and -d of that archive  vs  lzip -t / lzip -dc | tar x  and plzip -t / plzip -dc | tar x
#   3. -c -6 of one large text file  vs  plzip -6;  -t and -d of it vs lzip and plzip
#   4. byte identity: archives, stdout, stderr and statuses of the large file
#      with OZARN_THREADS = 1, 2, 4 and all (-c, -t, -d)
#
# usage: scripts/bench_threads.sh [SCRATCH_DIR] [LARGE_FILE_MIB]
# Needs hyperfine, lzip, plzip, tar; builds build/ozarn when missing.  The
# tree is a copy of /usr/include; the large file is that text repeated
# (each copy further back than any dictionary reaches).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/ozarn-bench-threads}
mib=${2:-1024}
ozarn="$root/build/ozarn"
runs=${RUNS:-3}
n=$(nproc)
# With plzip installed, "lzip" may be plzip under another name.
lzip=$(command -v lzip.lzip || command -v lzip)

[ -x "$ozarn" ] || { cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
                     cmake --build "$root/build" -j8 --target ozarn >/dev/null; }
for tool in hyperfine lzip plzip tar cmp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

mkdir -p "$scratch"
cd "$scratch"
[ -d text ] || { mkdir text && cp -rL /usr/include text/ 2>/dev/null || true; }
if [ ! -f large.txt ]; then
  find text -type f -print0 | sort -z | xargs -0 cat > one.txt
  while [ "$(stat -c %s large.txt 2>/dev/null || echo 0)" -lt $((mib * 1048576)) ]; do cat one.txt >> large.txt; done
  truncate -s $((mib * 1048576)) large.txt
  rm one.txt
fi
echo "text tree: $(du -sh text | cut -f1), $(find text -type f | wc -l) files; large file: ${mib} MiB; $n threads"
clean='rm -rf out && mkdir out'

echo
echo "== 1. -c -6 of the text tree"
hyperfine --runs "$runs" --warmup 1 \
  -n "tar | plzip -6 -n $n" "tar cf - text | plzip -6 -n $n > text.tar.lz" \
  -n "ozarn -c -6 ($n threads)" "OZARN_THREADS=$n $ozarn -c -6 -y text text.ozarn >/dev/null 2>&1"
hyperfine --runs 1 \
  -n 'tar | lzip -6' "tar cf - text | $lzip -6 > text1.tar.lz" \
  -n 'ozarn -c -6 (1 thread)' "OZARN_THREADS=1 $ozarn -c -6 -y text text1.ozarn >/dev/null 2>&1"

echo
echo "== 2. -t and -d of the tree's archives"
hyperfine --runs "$runs" --warmup 1 \
  -n 'lzip -t' "$lzip -t text.tar.lz" \
  -n "plzip -t -n $n" "plzip -t -n $n text.tar.lz" \
  -n "ozarn -t ($n threads)" "OZARN_THREADS=$n $ozarn -t text.ozarn >/dev/null" \
  -n 'ozarn -t (1 thread)' "OZARN_THREADS=1 $ozarn -t text.ozarn >/dev/null"
hyperfine --runs "$runs" --warmup 1 --prepare "$clean" \
  -n 'lzip -dc | tar x' "$lzip -dc text.tar.lz | tar xf - -C out" \
  -n "plzip -dc -n $n | tar x" "plzip -dc -n $n text.tar.lz | tar xf - -C out" \
  -n "ozarn -d ($n threads)" "OZARN_THREADS=$n $ozarn -d text.ozarn out >/dev/null" \
  -n 'ozarn -d (1 thread)' "OZARN_THREADS=1 $ozarn -d text.ozarn out >/dev/null"

echo
echo "== 3. -c -6, -t and -d of the ${mib} MiB text file"
hyperfine --runs 1 \
  -n "plzip -6 -n $n" "plzip -6 -n $n -c large.txt > large.txt.lz" \
  -n "ozarn -c -6 ($n threads)" "OZARN_THREADS=$n $ozarn -c -6 -y large.txt large.ozarn >/dev/null"
echo "sizes: plzip $(stat -c %s large.txt.lz), ozarn $(stat -c %s large.ozarn)"
hyperfine --runs "$runs" --warmup 1 \
  -n 'lzip -t' "$lzip -t large.txt.lz" \
  -n "plzip -t -n $n" "plzip -t -n $n large.txt.lz" \
  -n "ozarn -t ($n threads)" "OZARN_THREADS=$n $ozarn -t large.ozarn >/dev/null" \
  -n 'ozarn -t (1 thread)' "OZARN_THREADS=1 $ozarn -t large.ozarn >/dev/null"
hyperfine --runs "$runs" --warmup 1 --prepare "$clean" \
  -n 'lzip -d' "$lzip -dc large.txt.lz > out/large.txt" \
  -n "plzip -d -n $n" "plzip -dc -n $n large.txt.lz > out/large.txt" \
  -n "ozarn -d ($n threads)" "OZARN_THREADS=$n $ozarn -d large.ozarn out >/dev/null" \
  -n 'ozarn -d (1 thread)' "OZARN_THREADS=1 $ozarn -d large.ozarn out >/dev/null"

echo
id_mib=${ID_MIB:-160}
head -c $((id_mib * 1048576)) large.txt > id.txt
echo "== 4. byte identity across thread counts (${id_mib} MiB of the large file: -c, -t, -d)"
for t in 1 2 4 "$n"; do
  rm -rf "id$t" && mkdir "id$t"
  (cd "id$t" && { /usr/bin/time -f "%e" -o c.time env OZARN_THREADS=$t "$ozarn" -c -6 ../id.txt a.ozarn >c.out 2>c.err; echo $? >c.rc
                   OZARN_THREADS=$t "$ozarn" -t a.ozarn >t.out 2>t.err; echo $? >t.rc
                   OZARN_THREADS=$t "$ozarn" -d a.ozarn x >d.out 2>d.err; echo $? >d.rc; })
done
for t in 2 4 "$n"; do
  same=yes
  for f in a.ozarn c.out c.err c.rc t.out t.err t.rc d.out d.err d.rc x/id.txt; do
    cmp -s "id1/$f" "id$t/$f" || { same="no ($f differs)"; break; }
  done
  echo "  OZARN_THREADS=$t against 1: $same"
done
for f in a.ozarn c.out c.err c.rc t.out t.err t.rc d.out d.err d.rc x/id.txt; do
  [ -f "id1/$f" ] || echo "  missing: $f"
done
echo "  -c wall seconds: 1 thread $(cat id1/c.time), $n threads $(cat "id$n/c.time")"
cmp -s id1/x/id.txt id.txt && echo "  extracted file equals the input"
rm -rf id1 id2 id4 "id$n" out id.txt
