#!/usr/bin/env bash
# Runs every libFuzzer target of the suite (built with AddressSanitizer and
# UndefinedBehaviorSanitizer) in parallel, each from its seed corpus into a
# work folder of its own under a fresh one, until it has made the wanted
# number of executions or the time limit has passed, then prints a table of
# executions, coverage and findings.
#
#   bench/fuzz.sh [-h] [-j jobs] [-n executions] [seconds] [target...]
#
#   seconds     time limit per target (default: none, each runs to the count)
#   -n          executions per target (default 1000000)
#   -j          targets run at once (default: half the processors)
#   -h          print these options and end
#   target...   only these (names as in <build>/fuzz-targets.txt)
#
# The build folder is $BUILD (default build-fuzz). A finding (crash, leak,
# timeout, memory limit, undefined behaviour) ends its target's run; its input
# is kept in the work folder and replays alone: <program> <file>. The exit
# status is 1 when anything was found; a target stopped by the time limit
# short of the count says so in the table.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$((($(nproc) + 1) / 2))
runs=1000000
usage() { sed -n '8,14s/^# \{0,1\}//p' "$0"; }
while getopts hj:n: opt; do
    case $opt in
    h) usage; exit 0 ;;
    j) jobs=$OPTARG ;;
    n) runs=$OPTARG ;;
    *) usage >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
limit=
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    limit=$1
    shift
fi
only=("$@")

build=${BUILD:-build-fuzz}
cmake -S . -B "$build" -DBUILD_TESTING=ON -DSUITE_FUZZ=ON -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null

# name, program, seed corpus, options: one line per target.
names=() programs=() corpora=() options=()
while IFS=$'\t' read -r name program corpus opts; do
    [ -n "$name" ] || continue
    if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then
        continue
    fi
    names+=("$name") programs+=("$program") corpora+=("$corpus") options+=("$opts")
done <"$build/fuzz-targets.txt"
if [ ${#names[@]} -eq 0 ]; then
    echo "no such fuzz target: ${only[*]}" >&2
    exit 2
fi
cmake --build "$build" -j "$((jobs < 6 ? jobs : 6))" --target "${names[@]}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/suite-fuzz.XXXXXX")
# Stops the fuzzers this script started, by their process ids.
stop() {
    for f in "$work"/*/pid; do
        [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null
    done
    wait
}
trap 'stop; exit 130' INT TERM

# Any report of either sanitizer ends the run with the input kept.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run() {
    local i=$1 dir=$work/${names[$1]}
    local -a opts
    read -ra opts <<<"${options[$i]}"
    mkdir -p "$dir/corpus" "$dir/findings"
    local status=0
    "${programs[$i]}" -runs="$runs" ${limit:+-max_total_time="$limit"} -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/findings/" "${opts[@]}" "$dir/corpus" "${corpora[$i]}" \
        >"$dir/log" 2>&1 &
    echo $! >"$dir/pid"
    wait $! || status=$?
    echo "$status" >"$dir/status"
}

start=$(date +%s)
for i in "${!names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run "$i" &
done
wait || true
trap - INT TERM
elapsed=$(($(date +%s) - start))

failed=0
printf '%-30s %12s %10s %8s %9s %8s  %s\n' target executions "exec/s" edges features findings result
for name in "${names[@]}"; do
    dir=$work/$name
    log=$dir/log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    [ -n "$execs" ] || execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    edges=$(echo "$cov" | awk '{print $2}')
    features=$(echo "$cov" | awk '{print $4}')
    findings=$(find "$dir/findings" -type f | wc -l)
    status=$(cat "$dir/status")
    if [ "$findings" -gt 0 ] || [ "$status" != 0 ]; then
        result=FINDING
        failed=1
    elif [ "${execs:-0}" -lt "$runs" ]; then
        result="time limit"
    else
        result=ok
    fi
    printf '%-30s %12s %10s %8s %9s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${edges:-?}" \
        "${features:-?}" "$findings" "$result"
done
echo "wall time ${elapsed}s, $jobs at once"
if [ "$failed" = 0 ]; then
    rm -rf "$work"
else
    echo "logs and findings kept in $work; replay one with: <program> <finding file>"
    for name in "${names[@]}"; do
        for f in "$work/$name"/findings/*; do
            [ -e "$f" ] && echo "  $build/bin/$name $f"
        done
    done
fi
exit "$failed"
