#!/usr/bin/env bash
# Peak resident memory (/usr/bin/time -f %M) of every mode on single large
# files, to show that it does not grow with the file:
#   -c -0 and -c -6 of the file, -t and -d of both archives, -r of the -0
#   archive, each with OZARN_THREADS=1, 4 and unset (all cores).
# With BASE=/path/to/an/older/ozarn the same runs of that binary follow in
# the next column, with all threads only (skipped for files above
# BASE_MAX_MIB, default 2048, as a whole-file program needs about twice the
# file in memory).  THREADS="1 4 all" (the default) picks the settings.
#
# usage: scripts/bench_memory.sh [SCRATCH_DIR] [SIZE_MIB ...]   (default 256 2048)
# The files are zeros for -6 (lzlib at level 6 is slow on real data) and
# random bytes for -0; they and the archives are deleted at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-/tmp/ozarn-bench-memory}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 2048)
ozarn="$root/build/ozarn"
base=${BASE:-}
base_max=${BASE_MAX_MIB:-2048}
read -r -a thread_settings <<< "${THREADS:-1 4 all}"
[ -x "$ozarn" ] || { cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
                     cmake --build "$root/build" -j8 --target ozarn >/dev/null; }
command -v /usr/bin/time >/dev/null || { echo "missing: GNU time" >&2; exit 1; }

mkdir -p "$scratch"
cd "$scratch"
trap 'rm -rf "$scratch"/rnd "$scratch"/zero "$scratch"/*.ozarn "$scratch"/out "$scratch"/peak' EXIT

# Peak KiB of one run ("-" when it fails).
peak() {
  local threads=$1
  shift
  local env_args=(env -u OZARN_THREADS)
  [ "$threads" = all ] || env_args=(env OZARN_THREADS="$threads")
  if /usr/bin/time -o "$scratch/peak" -f %M "${env_args[@]}" "$@" >/dev/null 2>&1; then
    tail -1 "$scratch/peak"
  else
    echo -
  fi
}

row() {  # label threads command... (run by each binary, {} replaced by it)
  local label=$1 threads=$2
  shift 2
  local cmd=("$@") line
  line=$(printf '%-28s %-4s' "$label" "$threads")
  for bin in "$ozarn" ${base:+"$base"}; do
    if [ "$bin" = "$base" ] && { [ "$mib" -gt "$base_max" ] || [ "$threads" != all ]; }; then
      line+=$(printf ' %12s' -)
      continue
    fi
    rm -rf out
    line+=$(printf ' %12s' "$(peak "$threads" "${cmd[@]/\{\}/$bin}")")
  done
  echo "$line"
}

printf '%-28s %-4s %12s%s\n' "run (peak KiB)" thr "this" "${base:+ $(printf '%12s' base)}"
for mib in "${sizes[@]}"; do
  head -c $((mib * 1048576)) /dev/urandom > rnd
  head -c $((mib * 1048576)) /dev/zero > zero
  for threads in "${thread_settings[@]}"; do
    row "$mib MiB -c -0" "$threads" {} -c -0 -y rnd r.ozarn
    row "$mib MiB -c -6" "$threads" {} -c -6 -y zero z.ozarn
    row "$mib MiB -t of -0" "$threads" {} -t r.ozarn
    row "$mib MiB -t of -6" "$threads" {} -t z.ozarn
    row "$mib MiB -d of -0" "$threads" {} -d -y r.ozarn out
    row "$mib MiB -d of -6" "$threads" {} -d -y z.ozarn out
    row "$mib MiB -r of -0" "$threads" {} -r r.ozarn out
  done
  rm -f rnd zero r.ozarn z.ozarn
done
