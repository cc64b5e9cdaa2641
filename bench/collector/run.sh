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
# no and with 4000 extra idle processes, in one run: read while it runs, after
# the walk and a few samples (the end of the run), and its peak (VmHWM). The
# sleepers are this script's children, ended by pid; so is the agent.
# Other users' processes come and go on a shared machine: the count of
# processes on the host at the reading is printed too, and the figures per
# extra process divide by the difference of the two counts.
agent_memory() { # prints "<VmRSS kB> <VmHWM kB> <processes>"
    QXC_INTERVAL=1000 QXC_SAMPLES=0 QXC_OUTPUT=/dev/null \
        "$build/bin/Cadmeter" "$build/bin/libprocsift.so" "$build/bin/libqxc.so" >/dev/null 2>&1 &
    local agent=$! status
    sleep "${MEMORY_SECONDS:-25}"
    status="$(awk '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2} END {print r, h}' "/proc/$agent/status") $(ls /proc | grep -c '^[0-9]')"
    kill -TERM "$agent"
    wait "$agent" 2>/dev/null || true
    echo "$status"
}
read -r rss0 hwm0 procs0 <<<"$(agent_memory)"
sleepers=()
trap 'kill "${sleepers[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 4000); do
    sleep 3600 &
    sleepers+=($!)
done
read -r rss4 hwm4 procs4 <<<"$(agent_memory)"
kill "${sleepers[@]}" 2>/dev/null
wait 2>/dev/null || true
sleepers=()
trap - EXIT
echo "Cadmeter with libprocsift and libqxc, every counter wanted, interval 1 s:" >&2
echo "  +0 processes:    resident ${rss0} kB, peak ${hwm0} kB (${procs0} processes on the host)" >&2
echo "  +4000 processes: resident ${rss4} kB, peak ${hwm4} kB (${procs4} processes on the host)" >&2
extra=$((procs4 - procs0))
echo "  per extra process: resident $(( (rss4 - rss0) * 1024 / extra )) bytes, peak $(( (hwm4 - hwm0) * 1024 / extra )) bytes" >&2
