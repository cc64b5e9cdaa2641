#!/usr/bin/env bash
# Collector cost against the bare kernel reads, on this host and with 1000
# and 4000 extra idle processes (spawned and reaped by the benchmark itself),
# then user-space instructions per sampled process under callgrind.
# Then the real agent's resident memory with no and 4000 extra processes.
#   bench/collector/run.sh [build-folder [--no-build]]
# --no-build measures the folder's programs as they are (figures of an older
# build beside the current one).
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
if [ "${2:-}" != --no-build ]; then
    cmake -S . -B "$build" -DSUITE_BENCH=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target procsift_bench Cadmeter procsift qxc >/dev/null
fi
bench="$build/bin/procsift_bench"

# "Unable to open file" lines for processes that end during the run go to
# standard output; the figures go to standard error.
for extra in 0 1000 4000; do
    "$bench" --extra "$extra" --rounds 15 >/dev/null
done

if command -v valgrind >/dev/null; then
    out=$(mktemp)
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='resultsPass' \
        "$bench" --extra 1000 --rounds 0 --passes 3 2>/dev/null >/dev/null || true
    sampled=$("$bench" --extra 1000 --rounds 0 --passes 1 2>&1 >/dev/null | sed -n 's/.*sampled processes \([0-9]*\).*/\1/p')
    total=$(callgrind_annotate "$out" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
    inclusive() {
        callgrind_annotate --inclusive=yes "$out" 2>/dev/null | grep "$1" | head -1 | sed -n 's/^ *\([0-9,]*\) .*/\1/p' | tr -d ,
    }
    # The agent's part: the results pass less the collector's call and the
    # benchmark's own stand-in for the communications library.
    procs=$(inclusive 'getProcessesResults')
    fmt=$(( $(inclusive 'resultsPass') - $(inclusive 'DC_CollectionGetResults') - $(inclusive 'countingSend') ))
    echo "callgrind, 3 formatted passes with ${sampled} sampled processes:" >&2
    echo "  whole pass with formatting: $((total / 3 / sampled)) instructions per sampled process" >&2
    echo "  process collector alone:    $((procs / 3 / sampled)) instructions per sampled process" >&2
    echo "  agent formatting alone:     $((fmt / 3 / sampled)) instructions per sampled process" >&2
    rm -f "$out"
fi

# Resident memory of the real agent, every counter wanted, interval 1 s, with
# no and with 4000 extra idle processes, in a process namespace of its own
# (bench/agent/memory.sh).
bench/agent/memory.sh "$build" >&2
