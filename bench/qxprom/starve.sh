#!/usr/bin/env bash
# Scrape latency of libqxprom.so while other clients try to starve it (idle
# connections, requests trickled a byte every 5 s, readers that never read),
# against the same scrapes unloaded in the same run; then the same for
# prometheus-node-exporter when it is installed. Everything it starts it
# stops by pid.
#   bench/qxprom/starve.sh [build-folder] [scrapes]
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
count=${2:-200}
cmake -S . -B "$build" -DSUITE_BENCH=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target Cadmeter procsift qxprom bench_qxprom_starve >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/qxprom-starve-XXXXXX")
started=()
cleanup() {
    [ ${#started[@]} -eq 0 ] || kill "${started[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 10000))
        [ -z "$(ss -Hltn "sport = :$p")" ] && { echo "$p"; return; }
    done
}

agent_port=$(free_port)
QXC_INTERVAL=1000 QXC_LISTEN=127.0.0.1:$agent_port \
    "$build/bin/Cadmeter" "$build/bin/libprocsift.so" "$build/bin/libqxprom.so" >/dev/null 2>"$work/agent.err" &
agent=$!
started+=($agent)
for _ in $(seq 120); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$agent_port/metrics")" = 200 ] && break
    sleep 0.5
done
echo "libqxprom.so ($count scrapes a phase, one every 50 ms):"
"$build/bin/bench_qxprom_starve" "$agent_port" "$count" "$agent"

exporter=$(command -v prometheus-node-exporter || true)
if [ -n "$exporter" ]; then
    node_port=$(free_port)
    "$exporter" --web.listen-address=127.0.0.1:$node_port >/dev/null 2>&1 &
    node=$!
    started+=($node)
    sleep 1
    echo "prometheus-node-exporter, the same clients:"
    "$build/bin/bench_qxprom_starve" "$node_port" "$count" "$node"
fi
