#!/bin/sh
# Disk space of an extracted sparse image beside the original's: a 4 GiB
# file holding 1 MiB of data in 16 scattered pieces, archived and extracted.
# Usage: scripts/sparse_figure.sh [path/to/ozarn] [level]
set -eu
ozarn=${1:-build/ozarn}
level=${2:--6}
work=$(mktemp -d "${TMPDIR:-/tmp}/ozarn-sparse.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/in"
img="$work/in/disk.img"
truncate -s 4G "$img"
i=0
while [ $i -lt 16 ]; do
  head -c 65536 /dev/urandom | dd of="$img" bs=65536 seek=$((i * 4093 + 7)) conv=notrunc status=none
  i=$((i + 1))
done
truncate -s 4G "$img"
"$ozarn" -c "$level" -y "$work/in" "$work/a.ozarn" >/dev/null
"$ozarn" -d "$work/a.ozarn" "$work/out" >/dev/null
cmp "$img" "$work/out/in/disk.img"
orig=$(du -k "$img" | cut -f1)
copy=$(du -k "$work/out/in/disk.img" | cut -f1)
echo "size $(stat -c %s "$img") bytes; original ${orig} KiB on disk, extracted ${copy} KiB, archive $(du -k "$work/a.ozarn" | cut -f1) KiB"
echo "extra: $((copy - orig)) KiB (limit 2048 KiB)"
[ $((copy - orig)) -le 2048 ]
