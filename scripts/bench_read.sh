#!/usr/bin/env bash
# Reading speed and memory of ozarn, side by side with the reference tools:
#   1. ozarn -t / -d of a -6 archive of real text  vs  lzip -t / -d of the same tree as tar | lzip -6
#      (and -t of /usr/include alone, plain text without already-compressed files)
#   2. ozarn -t of a stored (-0, t = 8) archive of one large file  vs  sha256sum of the file
#   3. peak memory (/usr/bin/time -v) of ozarn -t / -d on that large entry, intact and with one
#      codeword damaged beyond repair
# Usage: scripts/bench_read.sh [WORKDIR [LARGE_MIB]]   (default: a fresh /tmp folder, 1024 MiB)
# Needs build/ozarn (scripts/build.sh), lzip, tar, hyperfine, python3 and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/ozarn
[ -x "$bin" ] || { echo "build first: scripts/build.sh" >&2; exit 1; }
work=${1:-$(mktemp -d /tmp/ozarn-bench-XXXXXX)}
large_mib=${2:-1024}
mkdir -p "$work"
cd "$work"
echo "working in $work"

# --- 1. real text: /usr/share/doc and /usr/include -------------------------------------------
if [ ! -d text ]; then
  mkdir text
  cp -a /usr/share/doc text/doc 2>/dev/null || true
  cp -a /usr/include text/include 2>/dev/null || true
  find text -type l -delete  # both tools would treat links differently; keep plain files
fi
echo "text tree: $(du -sh --apparent-size text | cut -f1), $(find text -type f | wc -l) files"
[ -f text.ozarn ] || "$bin" -c -6 -y text text.ozarn | tail -n 1
[ -f text.tar.lz ] || { tar -cf text.tar text && lzip -6 -f text.tar; }
ls -l text.ozarn text.tar.lz

hyperfine -N --warmup 1 --runs 7 --export-markdown test6.md \
  "$bin -t text.ozarn" \
  "lzip -t text.tar.lz"
hyperfine --warmup 1 --runs 7 --export-markdown extract6.md \
  --prepare 'rm -rf out-ozarn out.tar' \
  "$bin -d text.ozarn out-ozarn" \
  "lzip -d -k -c text.tar.lz > out.tar"
rm -rf out-ozarn out.tar

# --- 1b. plain text only (/usr/include, no already-compressed files) -------------------------
# One lzip member per file against one solid member: the per-file members hold about 2.5 times
# the compressed bytes, and decompression time follows them.
if [ ! -d inc ]; then mkdir inc && cp -a text/include inc/include; fi
[ -f inc.ozarn ] || "$bin" -c -6 -y inc inc.ozarn | tail -n 1
[ -f inc.tar.lz ] || { tar -cf inc.tar inc && lzip -6 -f inc.tar; }
ls -l inc.ozarn inc.tar.lz
hyperfine -N --warmup 1 --runs 7 --export-markdown test6-inc.md "$bin -t inc.ozarn" "lzip -t inc.tar.lz"

# --- 2. one large stored entry -----------------------------------------------------------------
if [ ! -f big.bin ]; then
  head -c $((large_mib * 1048576)) /dev/urandom > big.bin
fi
[ -f big.ozarn ] || "$bin" -c -0 -e 4 -y big.bin big.ozarn | tail -n 1
hyperfine -N --warmup 1 --runs 5 --export-markdown stored.md \
  "$bin -t big.ozarn" \
  "sha256sum big.bin"

# --- 3. peak memory on the large entry ---------------------------------------------------------
# big-bad.ozarn: 64 inverted bytes in the first codeword (the decoder gives up on it);
# big-bad9.ozarn: t + 1 = 9 flipped bits in codewords 0 and 1000 (the candidate search runs).
damage() {  # damage ARCHIVE MODE
  python3 - "$1" "$2" <<'EOF'
import sys
path, mode = sys.argv[1], sys.argv[2]
with open(path, 'r+b') as f:
    head = f.read(16 + 80)
    blob = 16 + 80 + int.from_bytes(head[16:18], 'little')
    if mode == 'bytes':
        spots = [(blob + 1000 + i, 0xFF) for i in range(64)]
    else:  # the m = 22, t = 8 code: codewords of 524265 data and 22 parity bytes
        spots = [(blob + cw * (524265 + 22) + 1000 + i * 4099, 0x10) for cw in (0, 1000) for i in range(9)]
    for at, mask in spots:
        f.seek(at); b = f.read(1)[0]; f.seek(at); f.write(bytes([b ^ mask]))
EOF
}
[ -f big-bad.ozarn ] || { cp big.ozarn big-bad.ozarn && damage big-bad.ozarn bytes; }
[ -f big-bad9.ozarn ] || { cp big.ozarn big-bad9.ozarn && damage big-bad9.ozarn bits; }
peak() {  # peak resident set of a command, in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {printf "%.0f", $2 / 1024}'
}
echo "payload: ${large_mib} MiB"
for a in big.ozarn big-bad.ozarn big-bad9.ozarn; do
  echo "peak RSS ozarn -t $a: $(peak "$bin" -t "$a") MiB"
  rm -rf out-big
  echo "peak RSS ozarn -d $a: $(peak "$bin" -d "$a" out-big) MiB"
  rm -rf out-big
done
cat test6.md extract6.md test6-inc.md stored.md
