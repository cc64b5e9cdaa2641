#!/usr/bin/env bash
# Long run: Cadmeter with the Linux collector and the communications library,
# every counter wanted, the tree asked for again every few samples so new
# processes are described, while short-lived processes start and end around
# it. Reports the agent's resident memory after warm-up, at the middle and at
# the end, and how often an ended process was named by an "Unable to open
# file" line: a process that has ended is to be forgotten, with everything
# the agent, the collector and the communications library held for it.
#
#   bench/agent/longrun.sh [samples] [new processes per second]
#       DC_WAITTIME 0, tree every 50 samples, processes living 0.3 s.
#   bench/agent/longrun.sh --churn [build-folder [--no-build]]
#       20 new processes a second, each living 1 s; interval 100 ms, tree
#       every 5 samples, 60 s; compares the resident memory at the end with
#       that after 15 s.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-run
if [ "${1:-}" = --churn ]; then
    mode=churn
    build=${2:-build-run}
    samples=0 rate=20 life=1 interval=100 refresh=5 seconds=60
    [ "${3:-}" = --no-build ] && skipBuild=1
else
    mode=long
    samples=${1:-100000}
    rate=${2:-5}
    life=0.3 interval=0 refresh=50 seconds=0
fi
if [ -z "${skipBuild:-}" ]; then
    cmake -S . -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target Cadmeter procsift qxc >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cadmeter-longrun.XXXXXX")
cd "$build/bin"
# The messages go through a pipe that only counts the processes described,
# one "10040_<pid>" node each (the whole output would be many gigabytes).
mkfifo "$work/messages"
grep -o '<Descriptor parent="10050" id="10040_[0-9]*"' <"$work/messages" | wc -l >"$work/described" &
counter=$!
QXC_INTERVAL=$interval QXC_SAMPLES=$samples QXC_COUNTERS=all QXC_TREE_REFRESH=$refresh \
    QXC_OUTPUT="$work/messages" QXC_MESSAGE_LOG="$work/lengths" \
    ./Cadmeter libprocsift.so libqxc.so >"$work/agent.out" 2>"$work/agent.err" &
agent=$!

# Processes that come and go.
churn() {
    while kill -0 "$agent" 2>/dev/null; do
        for ((i = 0; i < rate; i++)); do
            sleep "$life" &
        done
        sleep 1
    done
}
churn &
churner=$!

rss() { awk '/^VmRSS/ {print $2}' "/proc/$agent/status" 2>/dev/null || echo 0; }
messages() { { wc -l <"$work/lengths"; } 2>/dev/null || echo 0; }
: >"$work/rss"
t=0
while kill -0 "$agent" 2>/dev/null; do
    echo "$t $(rss) $(messages)" >>"$work/rss"
    if [ "$seconds" -gt 0 ] && [ "$t" -ge "$seconds" ]; then
        kill -TERM "$agent"
        break
    fi
    sleep 1
    t=$((t + 1))
done
wait "$agent" || true
kill "$churner" 2>/dev/null || true
wait "$churner" 2>/dev/null || true
wait "$counter" || true

lines=$(wc -l <"$work/rss")
if [ "$lines" -lt 10 ]; then
    echo "run too short to judge ($lines s)"; exit 1
fi
warm=$((lines / 10 + 1)); mid=$((lines / 2)); last=$((lines - 1))
[ "$mode" = churn ] && warm=16
at() { sed -n "${1}p" "$work/rss"; }
read -r tw rw mw <<<"$(at $warm)"; read -r tm rm mm <<<"$(at $mid)"; read -r te re me <<<"$(at $last)"
started=$(( lines * rate ))
described=$(cat "$work/described")
echo "samples asked: $samples, run time: ${lines} s, messages: $(messages)"
echo "resident memory (kB): after warm-up (t=${tw}s) $rw, middle (t=${tm}s) $rm, end (t=${te}s) $re"
echo "processes described over the run: $described (the script started about $started, the rest are the host's)"
echo "growth after warm-up: $((re - rw)) kB"
if [ "$described" -gt 0 ]; then
    echo "growth per process described: $(( (re - rw) * 1024 / described )) bytes (upper bound: the run's whole growth over every process)"
fi
# Each "Unable to open file /proc/N/..." line names a process that had ended.
named=$(grep -o 'Unable to open file [^ ]*/proc/[0-9]*/' "$work/agent.out" | sort | uniq -c | sort -rn || true)
echo "\"Unable to open file\" lines: $(grep -c 'Unable to open file' "$work/agent.out" || true)," \
    "processes named: $(echo -n "$named" | grep -c . || true), most lines for one process: $(echo "$named" | awk 'NR == 1 {print $1 + 0}')"
[ "$mode" = long ] && echo "rate: $(( samples / lines )) samples/s, $(( $(messages) / lines )) messages/s"
echo "work folder: $work"
