#!/usr/bin/env bash
# Agent-side benchmarks: hash table vs std::unordered_map, the results
# pass's observations per second vs a plain snprintf loop, and the sent
# table's tree-pass work vs the same work on a HashTable. Each prints its
# ratio against the baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -DBUILD_TESTING=OFF -DSUITE_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j4 --target bench_hashtable bench_results bench_sent >/dev/null
build-bench/bin/bench_hashtable "${1:-1000}"
build-bench/bin/bench_results "${2:-30000}"
build-bench/bin/bench_sent "${3:-4000}"
