#!/usr/bin/env bash
# Builds the program and the whole test suite with sanitizers and runs every
# test there; any sanitizer report makes the test (and so this script) fail.
#   scripts/check_sanitize.sh          AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
#   scripts/check_sanitize.sh thread   ThreadSanitizer (data races, lock order), in build-tsan/
#   scripts/check_sanitize.sh MODE REGEX   only the tests whose names match REGEX (ctest -R)
# JOBS sets the parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}  # the machine may be shared
case "${1:-address}" in
  address)
    dir=build-asan option=OZARN_SANITIZE
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} ;;
  thread)
    dir=build-tsan option=OZARN_TSAN
    # Tests fork children that start workers of their own (a forked child has
    # none of its parent's threads): allowed, and checked like the rest.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0} ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 1 ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -D"$option"=ON -DOZARN_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure -j"$jobs" ${2:+-R "$2"}
