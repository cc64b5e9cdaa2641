#!/usr/bin/env bash
# Long run: Cadmeter with the Linux collector and the communications library,
# DC_WAITTIME 0, every counter wanted, the tree asked for again every 50
# samples so new processes are described, while short-lived processes start
# and end around it. Reports the agent's resident memory after warm-up, at
# the middle and at the end, and how much of the growth the processes that
# came and went account for: every process ever described stays in the
# collector's process table and in the agent's and library's tables.
# Usage: bench/agent/longrun.sh [samples] [new processes per second]
set -euo pipefail
cd "$(dirname "$0")/../.."
samples=${1:-100000}
rate=${2:-5}
cmake -S . -B build-run -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-run -j4 --target Cadmeter procsift qxc >/dev/null

work=$(mktemp -d /tmp/cadmeter-longrun.XXXXXX)
cd build-run/bin
# The messages go through a pipe that only counts the processes described,
# one "10040_<pid>" node each (the whole output would be many gigabytes).
mkfifo "$work/messages"
grep -o '<Descriptor parent="10050" id="10040_[0-9]*"' <"$work/messages" | wc -l >"$work/described" &
counter=$!
QXC_INTERVAL=0 QXC_SAMPLES=$samples QXC_COUNTERS=all QXC_TREE_REFRESH=50 QXC_OUTPUT="$work/messages" \
    QXC_MESSAGE_LOG="$work/lengths" ./Cadmeter libprocsift.so libqxc.so >"$work/agent.out" 2>"$work/agent.err" &
agent=$!

# Processes that come and go: each lives a fraction of a second.
churn() {
    while kill -0 "$agent" 2>/dev/null; do
        for ((i = 0; i < rate; i++)); do
            sleep 0.3 &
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
echo "rate: $(( samples / lines )) samples/s, $(( $(messages) / lines )) messages/s"
echo "work folder: $work"
