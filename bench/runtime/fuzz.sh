#!/usr/bin/env bash
# Runs the runtime's fuzz targets (event rendering, shell strings and the
# environment cache) for longer than the test command does and reports
# executions and coverage of each.
# usage: bench/runtime/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-120}
build=build-fuzz
cmake -S . -B "$build" -DBUILD_TESTING=ON -DSUITE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j4 --target evrec_render_fuzz runtime_shell_fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {
    local name=$1 corpus=$2
    mkdir -p "$work/$name"
    "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$work/$name" "$corpus" \
        >"$work/$name.log" 2>&1 || { tail -n 40 "$work/$name.log"; return 1; }
    local done
    done=$(grep -E '^#[0-9]+.*DONE' "$work/$name.log" | tail -n 1)
    printf '%-20s %s\n' "$name" "$done"
}
run evrec_render_fuzz support/evrec/fuzz/corpus
run runtime_shell_fuzz framework/QXServerConfig/fuzz/runtime/corpus
