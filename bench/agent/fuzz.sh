#!/usr/bin/env bash
# Runs the agent-side fuzz targets (record walk and formatting; hash table
# against std::unordered_map) for longer than the test command does and
# reports executions and coverage. Usage: bench/agent/fuzz.sh [seconds each]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-120}
cmake -S . -B build-fuzz -DBUILD_TESTING=ON -DSUITE_FUZZ=ON -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j4 --target agent_records_fuzz hashtable_fuzz >/dev/null
for target in agent_records_fuzz:agent/fuzz/corpus hashtable_fuzz:common/fuzz/corpus; do
    name=${target%%:*}
    corpus=${target#*:}
    work=$(mktemp -d "/tmp/$name.XXXXXX")
    log="$work/log"
    if build-fuzz/bin/"$name" -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus" >"$log" 2>&1; then
        result=ok
    else
        result="FAILED (see $log)"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
    echo "$name: $result, $runs runs ($rate/s), $cov, corpus grown to $(ls "$work" | wc -l) files"
done
