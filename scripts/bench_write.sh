#!/usr/bin/env bash
# Whole-command comparisons for archive creation, side by side in one run:
#   1. ozarn -c -6 of a directory of real text   vs  tar cf - DIR | lzip -6
#   2. ozarn -c -0 (stored, t = 8) of a large file vs  sha256sum of the file
#   3. peak memory of ozarn -c on the large file (/usr/bin/time -v)
#
# usage: scripts/bench_write.sh [SCRATCH_DIR] [LARGE_FILE_MIB]
# Needs hyperfine, lzip, tar, GNU time; builds build/ozarn when missing.
# The text tree is a copy of /usr/share/doc and /usr/include (relative links
# that point out of the copy are reported and skipped); the large file is
# random (so -6 stores it too).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/ozarn-bench-write}
mib=${2:-1024}
ozarn="$root/build/ozarn"
runs=${RUNS:-3}

[ -x "$ozarn" ] || { cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
                     cmake --build "$root/build" -j8 --target ozarn >/dev/null; }
for tool in hyperfine lzip tar sha256sum /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

mkdir -p "$scratch"
cd "$scratch"
if [ ! -d text ]; then
  mkdir text
  cp -r /usr/share/doc text/ 2>/dev/null || true
  cp -r /usr/include text/
fi
[ -f large.bin ] || head -c $((mib * 1048576)) /dev/urandom > large.bin
echo "text tree: $(du -sh text | cut -f1), $(find text -type f | wc -l) files; large file: ${mib} MiB"

echo
echo "== 1. compression level 6 of the text tree"
hyperfine --runs "$runs" --warmup 1 \
  -n 'tar | lzip -6' "tar cf - text | lzip -6 > text.tar.lz" \
  -n 'ozarn -c -6' "$ozarn -c -6 -y text text.ozarn >/dev/null 2>&1"
echo "CPU seconds (user + system) of one run each:"
/usr/bin/time -f '  tar | lzip -6: %U user %S sys %e wall' sh -c 'tar cf - text | lzip -6 > text.tar.lz'
/usr/bin/time -f '  ozarn -c -6:   %U user %S sys %e wall' sh -c "exec $ozarn -c -6 -y text text.ozarn >/dev/null 2>&1"
echo "single core (taskset -c 0):"
/usr/bin/time -f '  tar | lzip -6: %e wall' taskset -c 0 sh -c 'tar cf - text | lzip -6 > text.tar.lz'
/usr/bin/time -f '  ozarn -c -6:   %e wall' taskset -c 0 sh -c "exec $ozarn -c -6 -y text text.ozarn >/dev/null 2>&1"

echo
echo "== 2. stored (-0, t = 8) large file against sha256sum"
hyperfine --runs "$runs" --warmup 1 \
  -n 'sha256sum' "sha256sum large.bin" \
  -n 'ozarn -c -0' "$ozarn -c -0 -y large.bin large.ozarn > /dev/null"

echo
echo "== 3. peak memory of -c on the large file (file size $((mib * 1024)) KiB)"
for level in 0 6; do
  /usr/bin/time -f "  -$level: %M KiB peak, %e s" "$ozarn" -c -$level -y large.bin large.ozarn > /dev/null
done
rm -f large.ozarn text.ozarn text.tar.lz
