#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. With --asan the tests run in a second build
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
opts=()
if [ "${1:-}" = "--asan" ]; then
  dir=build-asan
  opts=(-DQOV_SANITIZE=ON -DQOV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  # The tests that bound a process's growth under a flood measure resident memory; the sanitizer's default
  # quarantine keeps 256 MB of freed blocks resident, so it is kept small here.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:quarantine_size_mb=16}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
[ "${QOV_SKIP_INSTALL:-}" = 1 ] || bash scripts/install-deps.sh
bash scripts/build.sh "$dir" "${opts[@]}"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
