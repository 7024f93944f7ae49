#!/usr/bin/env bash
# Configures and builds into build/ (the program is build/ozarn).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))  # the machine may be shared
cmake --build build -j"$jobs"
