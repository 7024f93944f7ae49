#!/usr/bin/env bash
# Reading speed and memory of ozarn, side by side with the reference tools:
#   1. ozarn -t / -d of a -6 archive of real text  vs  lzip -t / -d of the same tree as tar | lzip -6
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

# --- 2. one large stored entry -----------------------------------------------------------------
if [ ! -f big.bin ]; then
  head -c $((large_mib * 1048576)) /dev/urandom > big.bin
fi
[ -f big.ozarn ] || "$bin" -c -0 -e 4 -y big.bin big.ozarn | tail -n 1
hyperfine -N --warmup 1 --runs 5 --export-markdown stored.md \
  "$bin -t big.ozarn" \
  "sha256sum big.bin"

# --- 3. peak memory on the large entry ---------------------------------------------------------
# big-bad.ozarn: the first codeword of the blob gets 64 inverted bytes, far beyond t = 8.
if [ ! -f big-bad.ozarn ]; then
  cp big.ozarn big-bad.ozarn
  python3 - big-bad.ozarn <<'EOF'
import sys
with open(sys.argv[1], 'r+b') as f:
    head = f.read(16 + 80)
    path_len = int.from_bytes(head[16:18], 'little')
    at = 16 + 80 + path_len + 1000
    f.seek(at)
    chunk = bytearray(f.read(64))
    f.seek(at)
    f.write(bytes(b ^ 0xFF for b in chunk))
EOF
fi
peak() {  # peak resident set of a command, in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {printf "%.0f", $2 / 1024}'
}
payload_mib=$((large_mib))
echo "payload: ${payload_mib} MiB"
echo "peak RSS ozarn -t big.ozarn:          $(peak "$bin" -t big.ozarn) MiB"
rm -rf out-big
echo "peak RSS ozarn -d big.ozarn:          $(peak "$bin" -d big.ozarn out-big) MiB"
rm -rf out-big
echo "peak RSS ozarn -t big-bad.ozarn:      $(peak "$bin" -t big-bad.ozarn) MiB"
echo "peak RSS ozarn -d big-bad.ozarn:      $(peak "$bin" -d big-bad.ozarn out-big) MiB"
rm -rf out-big
cat test6.md extract6.md stored.md
