#!/usr/bin/env bash
# Regenerates the seed corpora of the fuzz targets in fuzz/corpus/<target>/
# from archives that build/ozarn writes of small real files of this project
# (at several compression and BCH levels), and from the examples of the
# program's own help text.  Run it after a change of the archive format or of
# an input layout of a target; the seeds are kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/build.sh >/dev/null
scripts/fuzz_smoke.sh --build >/dev/null
ozarn=$root/build/ozarn

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/sub" "$work/empty" "$work/archives"
cp scripts/check.sh scripts/build.sh "$work/tree/"
cp .ci/run "$work/tree/sub/run"
head -c 1500 src/format/container.h >"$work/tree/sub/container.h"
: >"$work/tree/sub/empty"
printf 'x' >"$work/one"

cd "$work"
"$ozarn" -c tree archives/tree-e4.ozarn >/dev/null
"$ozarn" -c -e 0 tree archives/tree-e0.ozarn >/dev/null
"$ozarn" -c -e 1 tree archives/tree-e1.ozarn >/dev/null
"$ozarn" -c -e 6 -9 tree archives/tree-e6.ozarn >/dev/null
"$ozarn" -c -0 tree archives/tree-stored.ozarn >/dev/null
"$ozarn" -c poly=003a one archives/one-poly.ozarn >/dev/null
"$ozarn" -c empty archives/empty.ozarn >/dev/null

# The recovery record seeds belong to the archive in fuzz/record_archive.h
# and are kept as they are.
[ -d "$root/fuzz/corpus/record" ] && mv "$root/fuzz/corpus/record" "$work/record-seeds"
rm -rf "$root/fuzz/corpus"
mkdir -p "$root/fuzz/corpus"
[ -d "$work/record-seeds" ] && mv "$work/record-seeds" "$root/fuzz/corpus/record"
"$root/build-fuzz/fuzz/make_seeds" "$root/fuzz/corpus" archives/*.ozarn

# Option scan: the example command lines of the help text, each as
# OZARN_GPU, OZARN_GPU_DEVICE (both unset: "-") and the arguments, split by
# zero bytes.
mkdir -p "$root/fuzz/corpus/options"
n=0
"$ozarn" -h | sed -n 's/^  ozarn \(-[^ ].*\)$/\1/p' | sed 's/  .*//' | while read -r line; do
  n=$((n + 1))
  { printf -- '-\0-'; for w in $line; do printf '\0%s' "$w"; done; } >"$root/fuzz/corpus/options/help-$n"
done
printf 'gpu\0001\0-t\0--gpu-list' >"$root/fuzz/corpus/options/env-gpu"
printf -- '-\0-\0-r\0a.ozarn\0--level=2\0--time-budget\0000.5\0--entry\0a/b' >"$root/fuzz/corpus/options/repair"

# Selection: a date and the stored paths of an archive as selectors (the
# fields are cut at backslashes; the numbers come from the tail).
mkdir -p "$root/fuzz/corpus/select"
paths=$("$ozarn" -l archives/tree-e4.ozarn 2>/dev/null | awk 'NR > 1 && index($1, "/") {print $1}' | head -n 4 || true)
[ -n "$paths" ] || paths=$(cd "$work" && find tree | head -n 4)
i=0
for d in 2024-02-29 "2024-01-05T10:00:00" "1970-01-01 00:00:00" 9999-12-31; do
  i=$((i + 1))
  { printf '%s' "$d"; for p in $paths; do printf '\\ %s' "$p"; done; head -c 40 /dev/zero; printf '\001'; } \
    >"$root/fuzz/corpus/select/seed-$i"
done
# Format recognition (ozarn-packgauge scan): small files made by the real
# tools, several members or streams where a format allows them.
rec=$root/fuzz/corpus/recognise
mkdir -p "$rec"
(
  cd "$work"
  head -c 3000 tree/check.sh >small
  printf 'x' >tiny
  cp archives/tree-e1.ozarn "$rec/ozarn-e1"
  cp archives/empty.ozarn "$rec/ozarn-empty"
  gzip -9 -n -c small >"$rec/gzip"
  xz -c small >"$rec/xz" && xz -0 -C crc64 -c tiny >>"$rec/xz"
  xz -c tiny >"$rec/xz-two" && printf '\0\0\0\0' >>"$rec/xz-two" && xz -c tiny >>"$rec/xz-two"
  lzip -c small >"$rec/lzip" && lzip -c tiny >"$rec/lzip-two" && lzip -c tiny >>"$rec/lzip-two"
  zstd -q -c small >"$rec/zstd" && zstd -q -c <tiny >"$rec/zstd-pipe" && cat "$rec/zstd" >>"$rec/zstd-pipe"
  bzip2 -c tiny >"$rec/bzip2"
  TZ=UTC touch -d 2024-01-01 small tiny
  zip -q -X "$rec/zip.zip" small tiny && mv "$rec/zip.zip" "$rec/zip"
  zip -q -X -fz "$rec/zip64.zip" tiny && mv "$rec/zip64.zip" "$rec/zip64"
)
cd "$root"
du -sh fuzz/corpus/* | sed 's/^/  /'
