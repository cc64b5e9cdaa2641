#!/usr/bin/env bash
# Builds and runs the service-log benchmark (optimised build of its own).
# usage: bench/runtime/run.sh [events]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -DBUILD_TESTING=OFF -DSUITE_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j4 --target runtime_log_bench >/dev/null
exec build-bench/bin/runtime_log_bench "${1:-100000}"
