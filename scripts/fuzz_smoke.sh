#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) into build-fuzz/ and runs each one briefly: first over its seeds
# (fuzz/corpus/<name>/) and the inputs of past findings (fuzz/regressions/<name>/),
# then mutating them.  A crash, a sanitizer report, a leak, an input slower than
# the timeout or an allocation above the limit fails the script.
#
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_PARALLEL targets run at once (default: half the cores, at least 2, at most 6)
#   FUZZ_TARGETS  names to run (default: all), e.g. "container rs"
#   FUZZ_KEEP     directory that keeps the grown corpora and artifacts (default: a temporary one)
# With --build it only builds the targets (and the seed maker).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# clang with the libFuzzer runtime.
need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
dpkg-query -W -f='${Status}' libclang-rt-dev 2>/dev/null | grep -q 'install ok installed' || need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${need[@]}" ||
      { apt-get update && apt-get install -y --no-install-recommends "${need[@]}"; }
  else
    echo "missing packages; run: sudo apt-get install -y ${need[*]}" >&2
    exit 1
  fi
fi
scripts/setup.sh

jobs=${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}  # the machine may be shared
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DOZARN_FUZZ=ON -DOZARN_TESTS=OFF -DOZARN_BENCH=OFF >/dev/null
cmake --build build-fuzz --target ozarn_fuzzers make_seeds -j"$jobs"
[ "${1:-}" = "--build" ] && exit 0

seconds=${FUZZ_SECONDS:-20}
parallel=${FUZZ_PARALLEL:-$(( $(nproc) / 2 ))}
[ "$parallel" -ge 2 ] || parallel=2
[ "$parallel" -le 6 ] || parallel=6
if [ -n "${FUZZ_KEEP:-}" ]; then work=$FUZZ_KEEP; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  for n in $FUZZ_TARGETS; do targets+=("$n"); done
else
  for exe in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

# Memory in MiB that one allocation may take: far above what an input of
# at most 64 KiB may make the program allocate.
malloc_limit=512

run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local seeds=()
  for d in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do [ -d "$d" ] && seeds+=("$d"); done
  local dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  "$root/build-fuzz/fuzz/fuzz_$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb="$malloc_limit" -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1
}

pids=() names=() failed=0
for name in "${targets[@]}"; do
  [ -x "build-fuzz/fuzz/fuzz_$name" ] || { echo "no fuzz target fuzz_$name" >&2; failed=1; continue; }
  run_one "$name" & pids+=($!) names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
done
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz_$name: ok ($runs runs in ${seconds}s)"
  else
    echo "fuzz_$name: FAILED (log and artifacts in $work/$name when FUZZ_KEEP is set)"
    grep -E 'ERROR|runtime error|check failed|SUMMARY|Test unit written|Base64' "$work/$name/log" | head -n 20 || true
    failed=1
  fi
done
exit $failed
