#!/usr/bin/env bash
# The whole Cadmeter process as a user runs it, with libprocsift.so and
# libqxc.so (writing to /dev/null) and with libqxprom.so (one gzip scrape per
# sample), against the bare reads of the same /proc files, in one run, at 0,
# 1000 and 4000 extra idle processes (started and ended by pid by the
# benchmark program). CPU per steady pass from wait4 over a short and a long
# run. Then, when valgrind is there, where the instructions of a steady
# results pass go: the collector, the agent's record walk and formatting,
# and the communications library (and with libqxprom.so the scrapes).
#   bench/program/run.sh [build-folder [--no-build]]
# REPEATS (5), INTERVAL (200 ms), EXTRA ("0 1000 4000") and CALLGRIND_EXTRA
# (0) change the runs.
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
if [ "${2:-}" != --no-build ]; then
    cmake -S . -B "$build" -DSUITE_BENCH=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target program_bench Cadmeter procsift qxc qxprom >/dev/null
fi
bin=$(cd "$build/bin" && pwd)

for extra in ${EXTRA:-0 1000 4000}; do
    "$bin/program_bench" "$bin" --extra "$extra" --repeats "${REPEATS:-5}" --interval "${INTERVAL:-200}"
done

command -v valgrind >/dev/null || exit 0
work=$(mktemp -d "${TMPDIR:-/tmp}/program-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
samples=14 steady=4
"$bin/program_bench" "$bin" --extra "${CALLGRIND_EXTRA:-0}" --long $samples --interval 500 \
    --callgrind "$work/cg" 2>"$work/log"
sampled=$(sed -n 's/^sampled processes //p' "$work/log")

# Inclusive instructions of the first function matching $2 in profile $1.
inclusive() {
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
        grep -E "$2" | head -1 | sed -n 's/^ *\([0-9,]*\) .*/\1/p' | tr -d , | sed 's/^$/0/'
}
total() {
    callgrind_annotate "$1" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,
}
# The profiles of the last steady passes: every pass has one, dumped after
# it; the highest number is the rest of the run (the shutdown).
steady_profiles() {
    ls "$work/cg.$1".* 2>/dev/null | awk -F. '{print $NF "\t" $0}' | sort -n | cut -f2 | head -n -1 | tail -n $steady
}
per_pass() { # library, function pattern ('' for the whole): mean over the steady passes
    local sum=0 f v
    for f in $(steady_profiles "$1"); do
        if [ -z "$2" ]; then v=$(total "$f"); else v=$(inclusive "$f" "$2"); fi
        sum=$((sum + ${v:-0}))
    done
    echo $((sum / steady))
}
for lib in libqxc.so libqxprom.so; do
    [ -n "$(steady_profiles $lib)" ] || continue
    whole=$(per_pass $lib '')
    pass=$(per_pass $lib ':resultsPass \[')
    collector=$(per_pass $lib ':DC_CollectionGetResults \[')
    comms=$(per_pass $lib ':DC_SendMessage \[')
    follow=$(per_pass $lib 'driverFollow')
    echo "callgrind, Cadmeter with $lib, $sampled processes on the host, mean of the last $steady of $samples results passes:" >&2
    printf '  %-44s %12d instructions\n' "results pass and scrapes" "$whole" \
        "collector (DC_CollectionGetResults)" "$collector" \
        "agent record walk and formatting" "$((pass - collector - comms))" \
        "communications library (DC_SendMessage)" "$comms" \
        "  of which the driver's reading (driverFollow)" "$follow" \
        "scrapes (HTTP thread)" "$((whole - pass))" >&2
    if [ "$lib" = libqxprom.so ]; then
        printf '  %-44s %12d instructions\n' "  of which sample building (sampleMessage)" \
            "$(per_pass $lib 'sampleMessage')" >&2
    fi
    printf '  %-44s %12d instructions\n' "agent formatting per sampled process" \
        "$(( (pass - collector - comms) / sampled ))" >&2
done
