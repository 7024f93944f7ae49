#!/usr/bin/env bash
# Builds ozarn and runs it on a real directory: archives it, lists, tests and
# extracts the archive, and compares the extracted tree with the original.
# Usage: scripts/demo.sh [DIRECTORY]   (default: /usr/include/gtest, else src/)
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== building into build/ (scripts/build.sh)"
log=$(mktemp)
scripts/build.sh >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
dir=${1:-/usr/include/gtest}
[ -d "$dir" ] || dir=src
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$(realpath "$dir")")
echo "== ozarn -c $dir $work/$name.ozarn"
build/ozarn -c "$dir" "$work/$name.ozarn" >"$work/create.txt"
tail -n 3 "$work/create.txt"
# Whole outputs go to files first: a pipe into head would end ozarn with
# SIGPIPE (status 141 under pipefail) on any sizeable tree.
echo "== ozarn -tr (first lines)"
build/ozarn -tr "$work/$name.ozarn" >"$work/tree.txt"
head -n 12 "$work/tree.txt"
echo "== ozarn -t"
build/ozarn -t "$work/$name.ozarn" >"$work/test.txt"
tail -n 3 "$work/test.txt"
echo "== ozarn -d"
build/ozarn -d "$work/$name.ozarn" "$work/out" >/dev/null
diff -r "$dir" "$work/out/$name" && echo "extracted tree is identical to $dir"
