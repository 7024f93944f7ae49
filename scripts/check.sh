#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))  # the machine may be shared
ctest --test-dir build --output-on-failure -j"$jobs"
