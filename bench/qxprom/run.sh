#!/usr/bin/env bash
# libqxprom.so against prometheus-node-exporter (Debian, default collectors),
# in one run on this host with 1000 extra idle processes: both scraped once a
# second with gzip asked for, as Prometheus does, while the agent samples
# every counter at a 1 s interval. Reports CPU per scrape, per scrape and
# series, the agent's whole CPU per second against the exporter's, and
# resident memory. Everything it starts it stops by pid.
#   bench/qxprom/run.sh [build-folder] [seconds]
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
seconds=${2:-30}
exporter=$(command -v prometheus-node-exporter || true)
if [ -z "$exporter" ]; then
    echo "needs prometheus-node-exporter: apt-get install -y prometheus-node-exporter" >&2
    exit 1
fi
cmake -S . -B "$build" -DSUITE_BENCH=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target Cadmeter procsift qxprom >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/qxprom-bench-XXXXXX")
started=()
cleanup() {
    [ ${#started[@]} -eq 0 ] || kill "${started[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nothing listens on.
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 10000))
        [ -z "$(ss -Hltn "sport = :$p")" ] && { echo "$p"; return; }
    done
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# CPU time (ns) of the thread of pid named $2.
thread_ns() {
    local t
    for t in /proc/"$1"/task/*; do
        if [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ]; then
            awk '{print $1}' "$t/schedstat"
            return
        fi
    done
    echo 0
}
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
scrape() { curl -s -H 'Accept-Encoding: gzip' -o "$2" "http://127.0.0.1:$1/metrics"; }
series_in() { gunzip -c "$1" 2>/dev/null | grep -vc '^#' || true; }

for _ in $(seq 1000); do
    sleep 3600 &
    started+=($!)
done

agent_port=$(free_port)
QXC_INTERVAL=1000 QXC_LISTEN=127.0.0.1:$agent_port \
    "$build/bin/Cadmeter" "$build/bin/libprocsift.so" "$build/bin/libqxprom.so" >/dev/null 2>"$work/agent.err" &
agent=$!
started+=($agent)
node_port=$(free_port)
"$exporter" --web.listen-address=127.0.0.1:$node_port >/dev/null 2>&1 &
node=$!
started+=($node)

for _ in $(seq 120); do
    samples=$(curl -s "http://127.0.0.1:$agent_port/metrics" | sed -n 's/^cadmeter_exporter_samples_total //p')
    [ "${samples:-0}" -ge 2 ] && curl -s -o /dev/null "http://127.0.0.1:$node_port/metrics" && break
    sleep 0.5
done
scrape "$agent_port" "$work/agent.gz"
scrape "$node_port" "$work/node.gz"

hz=$(getconf CLK_TCK)
a0=$(ticks $agent); n0=$(ticks $node); h0=$(thread_ns $agent qxprom-http)
t0=$(date +%s%N)
for i in $(seq "$seconds"); do
    next=$(( t0 + i * 1000000000 ))
    scrape "$agent_port" "$work/agent.gz"
    scrape "$node_port" "$work/node.gz"
    now=$(date +%s%N)
    [ "$now" -lt "$next" ] && sleep "$(awk -v d=$(( next - now )) 'BEGIN{printf "%.3f", d / 1e9}')"
done
t1=$(date +%s%N)
a1=$(ticks $agent); n1=$(ticks $node); h1=$(thread_ns $agent qxprom-http)

agent_series=$(series_in "$work/agent.gz")
node_series=$(series_in "$work/node.gz")
awk -v s="$seconds" -v el=$(( t1 - t0 )) -v hz="$hz" -v a=$(( a1 - a0 )) -v n=$(( n1 - n0 )) \
    -v h=$(( h1 - h0 )) -v as="$agent_series" -v ns="$node_series" \
    -v ar="$(rss_kb $agent)" -v nr="$(rss_kb $node)" -v procs="$(ls /proc | grep -c '^[0-9]')" 'BEGIN {
    wall = el / 1e9
    agent_cpu = a / hz / wall * 1000; node_cpu = n / hz / wall * 1000   # ms of CPU per second
    agent_scrape = h / 1e6 / s; node_scrape = n / hz * 1000 / s            # ms per scrape
    printf "%d processes on the host, %d scrapes of each, one a second, gzip\n", procs, s
    printf "%-34s %14s %16s %8s\n", "", "libqxprom.so", "node-exporter", "ratio"
    printf "%-34s %14d %16d\n", "series per scrape", as, ns
    printf "%-34s %14.2f %16.2f %8.3f\n", "CPU per scrape (ms)", agent_scrape, node_scrape, agent_scrape / node_scrape
    printf "%-34s %14.3f %16.3f %8.3f\n", "CPU per scrape per series (us)", agent_scrape * 1000 / as, node_scrape * 1000 / ns, (agent_scrape / as) / (node_scrape / ns)
    printf "%-34s %14.1f %16.1f %8.3f\n", "whole process CPU per second (ms)", agent_cpu, node_cpu, agent_cpu / node_cpu
    printf "%-34s %14.1f %16.1f\n", "resident memory (MB)", ar / 1024, nr / 1024
    printf "target: CPU per scrape per series at most 0.3 us: %s\n", (agent_scrape * 1000 / as <= 0.3 ? "met" : "NOT met")
}' >&2
