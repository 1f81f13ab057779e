#!/usr/bin/env bash
# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then every test.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
norva_install_deps

jobs=$(nproc)
# Most tests wait on paced frames more than they compute: three at a time per core keep the cores busy (at most 16,
# for the memory of the sanitized processes).
test_jobs=$((jobs * 3 < 16 ? jobs * 3 : 16))
cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON -DNORVA_WERROR=ON >/dev/null
cmake --build build/debug -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export NORVA_PLATFORM=sim
cd build/debug
ctest --output-on-failure -j"$test_jobs" "$@"
