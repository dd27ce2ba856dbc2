#!/usr/bin/env bash
# Configures and builds into the given folder; further arguments go to CMake's configure step.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}; shift || true
cmake -S "$src" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
