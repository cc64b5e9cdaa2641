#!/usr/bin/env bash
# Runs every collector fuzz target for longer than the test command does and
# reports executions and coverage.
#   bench/collector/fuzz.sh [seconds-per-target] [build-folder]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=${2:-build-fuzz}
cmake -S . -B "$build" -DBUILD_TESTING=ON -DSUITE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
for parser in stat diskstats meminfo swaps netdev procstat statm; do
    cmake --build "$build" -j4 --target "procsift_fuzz_$parser" >/dev/null
done
for parser in stat diskstats meminfo swaps netdev procstat statm; do
    work=$(mktemp -d)
    log=$(mktemp)
    status=ok
    "$build/bin/procsift_fuzz_$parser" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work" "collector/fuzz/corpus/$parser" >"$log" 2>&1 || status=FAILED
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    execs=$(echo "$last" | sed -n 's/^#\([0-9]*\).*/\1/p')
    cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    printf '%-10s %s  %10s executions  coverage %s edges, %s features\n' "$parser" "$status" "$execs" "$cov" "$ft"
    if [ "$status" != ok ]; then
        echo "  crash inputs kept in $work; log $log"
    else
        rm -rf "$work" "$log"
    fi
done
