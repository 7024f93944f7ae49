#!/usr/bin/env bash
# Builds the repair benchmark and runs it: the trial cost with and without
# CRC combination, a full Chase-1 sweep of one m = 22 codeword, and the
# recovery of a 64 MiB stored entry (t = 8) at L1 and L3.
# Usage: scripts/bench_repair.sh [benchmark filter]   (default: all)
#   OZARN_BENCH_CODE=id     use another code than id 80 (m = 22, t = 8)
#   OZARN_BENCH_BUDGET=s    time budget per entry for the recoveries (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/bench/repair_bench --benchmark_filter="${1:-.}"
