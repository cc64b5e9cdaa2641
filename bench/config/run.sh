#!/usr/bin/env bash
# Longer runs for the configuration reader:
#   1. the reader against a bare SAX parse on a generated 10 000-element
#      document (ratio of medians, same run);
#   2. each fuzz target of the reader with libFuzzer (bench/fuzz.sh) for
#      FUZZ_SECONDS (default 60) or a million executions, reporting
#      executions, coverage and findings;
#   3. service start and stop through serviceconfig-check under valgrind
#      memcheck, reporting errors and leaks;
#   4. the cost of hostile configurations (entity expansion, plug-in
#      requirements) through serviceconfig-check, in a Release build and
#      under AddressSanitizer, against the shipped example in the same run.
# Usage: bench/config/run.sh [bench|fuzz|valgrind|cost]...   (default: all four)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(bench fuzz valgrind cost)

for step in "${steps[@]}"; do
case $step in
bench)
    echo "== configuration reader benchmark"
    cmake -S . -B build-bench -DSUITE_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-bench -j4 --target config_reader_bench >/dev/null
    build-bench/bin/config_reader_bench "${BENCH_ROUNDS:-21}"
    ;;
fuzz)
    echo "== fuzzing the configuration reader (${seconds}s per target)"
    bench/fuzz.sh "$seconds" qvioconf_config_reader_fuzz qvioconf_datachannel_fuzz
    ;;
valgrind)
    echo "== service start and stop under valgrind memcheck"
    cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
    cmake --build build -j4 --target serviceconfig-check >/dev/null
    work=$(mktemp -d /tmp/serviceconfig-valgrind-XXXXXX)
    cp -r tools/serviceconfig-check/tests/fixtures/sample "$work/sample"
    SERVICECONFIG_SAMPLE=$work/sample valgrind --leak-check=full --errors-for-leak-kinds=definite \
        --track-origins=yes --error-exitcode=99 build/bin/serviceconfig-check -a 127.0.0.1 -a 10.1.2.3 \
        "$work/sample" >"$work/out" 2>"$work/valgrind.log" || {
        echo "valgrind reported errors (log in $work/valgrind.log)"; tail -40 "$work/valgrind.log"; exit 1; }
    grep -E 'ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|still reachable:' "$work/valgrind.log" \
        | sed 's/^==[0-9]*== */  /'
    echo "  (possibly lost / still reachable: the XML platform's static tables, which the service"
    echo "   never terminates, and the configuration model, which lives as long as the process)"
    rm -rf "$work"
    ;;
cost)
    echo "== hostile configurations through serviceconfig-check (Release build)"
    cmake -S . -B build-bench -DSUITE_BENCH=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-bench -j4 --target config_cost_bench serviceconfig-check >/dev/null
    build-bench/bin/config_cost_bench build-bench/bin/serviceconfig-check framework/QXServerConfig/example
    echo "== the same under AddressSanitizer + UndefinedBehaviorSanitizer"
    cmake -S . -B build-bench-asan -DSUITE_BENCH=ON -DBUILD_TESTING=ON -DSUITE_SANITIZE=ON >/dev/null
    cmake --build build-bench-asan -j4 --target config_cost_bench serviceconfig-check >/dev/null
    ASAN_OPTIONS=detect_leaks=0 build-bench-asan/bin/config_cost_bench build-bench-asan/bin/serviceconfig-check \
        framework/QXServerConfig/example
    ;;
*)
    echo "unknown step: $step" >&2
    exit 2
    ;;
esac
done
