#!/usr/bin/env bash
# libqxprom.so against prometheus-node-exporter (default collectors) and
# prometheus-process-exporter (grouped by command name, as our default
# groups are; smaps and threads off), in one run on this host with 1000
# extra idle processes: every exporter scraped once a second with gzip asked
# for, as Prometheus does, while the agent samples at a 1 s interval, in
# group mode and in pid mode. Reports series per scrape, CPU per scrape,
# whole-process CPU per second and resident memory; then the series of every
# process mode, and the agent's resident memory before, during and after a
# burst of 4000 processes. Everything it starts it stops by pid; a peer that
# is not installed is skipped with its reason.
#   bench/qxprom/run.sh [build-folder] [seconds]
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
seconds=${2:-30}
node_exporter=$(command -v prometheus-node-exporter || true)
process_exporter=$(command -v prometheus-process-exporter || true)
[ -n "$node_exporter" ] || echo "skipping prometheus-node-exporter: not installed (apt-get install -y prometheus-node-exporter)" >&2
[ -n "$process_exporter" ] || echo "skipping prometheus-process-exporter: not installed (apt-get install -y prometheus-process-exporter)" >&2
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
samples_of() { curl -s "http://127.0.0.1:$1/metrics" | sed -n 's/^cadmeter_exporter_samples_total //p'; }

# start_agent NAME ENV...: an agent with libqxprom.so on a port of its own.
declare -A port pid
start_agent() {
    local name=$1
    shift
    port[$name]=$(free_port)
    env "$@" QXC_INTERVAL=1000 QXC_LISTEN=127.0.0.1:${port[$name]} \
        "$build/bin/Cadmeter" "$build/bin/libprocsift.so" "$build/bin/libqxprom.so" >/dev/null 2>"$work/$name.err" &
    pid[$name]=$!
    started+=($!)
}
wait_agent() {
    local s
    for _ in $(seq 120); do
        s=$(samples_of "${port[$1]}")
        [ "${s:-0}" -ge 2 ] && return
        sleep 0.5
    done
}

for _ in $(seq 1000); do
    sleep 3600 &
    started+=($!)
done

start_agent group
start_agent pid QXC_PROCESSES=pid QXC_MAX_SERIES=10000000
names=(group pid)
if [ -n "$node_exporter" ]; then
    port[node]=$(free_port)
    "$node_exporter" --web.listen-address=127.0.0.1:${port[node]} >/dev/null 2>&1 &
    pid[node]=$!
    started+=($!)
    names+=(node)
fi
if [ -n "$process_exporter" ]; then
    port[process]=$(free_port)
    cat >"$work/process-exporter.yml" <<'EOF'
process_names:
  - name: "{{.Comm}}"
    cmdline:
    - '.*'
EOF
    "$process_exporter" -web.listen-address=127.0.0.1:${port[process]} -config.path "$work/process-exporter.yml" \
        -gather-smaps=false -threads=false >/dev/null 2>&1 &
    pid[process]=$!
    started+=($!)
    names+=(process)
fi
wait_agent group
wait_agent pid
for n in "${names[@]}"; do scrape "${port[$n]}" "$work/$n.gz"; done

hz=$(getconf CLK_TCK)
declare -A t0 h0 t1 h1
declare -A s0 s1
for n in "${names[@]}"; do t0[$n]=$(ticks ${pid[$n]}); h0[$n]=$(thread_ns ${pid[$n]} qxprom-http); done
for n in group pid; do s0[$n]=$(samples_of "${port[$n]}"); done
start=$(date +%s%N)
for i in $(seq "$seconds"); do
    next=$(( start + i * 1000000000 ))
    for n in "${names[@]}"; do scrape "${port[$n]}" "$work/$n.gz"; done
    now=$(date +%s%N)
    [ "$now" -lt "$next" ] && sleep "$(awk -v d=$(( next - now )) 'BEGIN{printf "%.3f", d / 1e9}')"
done
stop=$(date +%s%N)
for n in "${names[@]}"; do t1[$n]=$(ticks ${pid[$n]}); h1[$n]=$(thread_ns ${pid[$n]} qxprom-http); done
for n in group pid; do s1[$n]=$(samples_of "${port[$n]}"); done

{
    echo "$(ls /proc | grep -c '^[0-9]') processes on the host, $seconds scrapes of each, one a second, gzip"
    printf "%-36s" ""
    for n in "${names[@]}"; do printf " %14s" "$n"; done
    echo
    row() {
        printf "%-36s" "$1"
        shift
        for v in "$@"; do printf " %14s" "$v"; done
        echo
    }
    wall=$(( stop - start ))
    series=() whole=() perscrape=() listener=() rss=()
    for n in "${names[@]}"; do
        series+=("$(series_in "$work/$n.gz")")
        whole+=("$(awk -v t=$(( t1[$n] - t0[$n] )) -v hz="$hz" -v w="$wall" 'BEGIN{printf "%.1f", t / hz / (w / 1e9) * 1000}')")
        # An agent samples at its own interval, whatever the scrapes: its
        # CPU per scrape is that of one sample (QXC_INTERVAL set to the
        # scrape interval), the listener's share included.
        per=$seconds
        if [ "$n" = group ] || [ "$n" = pid ]; then per=$(( s1[$n] - s0[$n] )); fi
        perscrape+=("$(awk -v t=$(( t1[$n] - t0[$n] )) -v hz="$hz" -v s="$per" 'BEGIN{printf "%.2f", t / hz * 1000 / s}')")
        if [ "$n" = group ] || [ "$n" = pid ]; then
            listener+=("$(awk -v h=$(( h1[$n] - h0[$n] )) -v s="$seconds" 'BEGIN{printf "%.2f", h / 1e6 / s}')")
        else
            listener+=("-")
        fi
        rss+=("$(awk -v r="$(rss_kb ${pid[$n]})" 'BEGIN{printf "%.1f", r / 1024}')")
    done
    row "series per scrape" "${series[@]}"
    row "CPU per scrape, one sample each (ms)" "${perscrape[@]}"
    row "whole process CPU per second (ms)" "${whole[@]}"
    row "listener CPU per scrape (ms)" "${listener[@]}"
    row "resident memory (MB)" "${rss[@]}"
    if [ -n "$process_exporter" ]; then
        awk -v g="${series[0]}" -v gc="${perscrape[0]}" -v p="${series[3]:-${series[2]}}" \
            -v pc="${perscrape[3]:-${perscrape[2]}}" 'BEGIN {
            printf "group mode against process-exporter: series %.3f (target below 1: %s), CPU per scrape %.3f (target at most 0.1: %s)\n",
                g / p, (g < p ? "met" : "NOT met"), gc / pc, (gc <= pc / 10 ? "met" : "NOT met")
        }'
    fi
} >&2

# The series of every process mode, on this host (no CPU measured).
kill "${pid[pid]}"
echo "series per mode:" >&2
for mode in "group" "pid QXC_MAX_SERIES=10000000" "both QXC_MAX_SERIES=10000000" "off" "group QXC_TOP_PROCESSES=10"; do
    set -- $mode
    m=$1
    shift
    start_agent mode QXC_PROCESSES=$m "$@"
    wait_agent mode
    curl -s "http://127.0.0.1:${port[mode]}/metrics" >"$work/mode.txt"
    printf "  %-40s %7d series (%s)\n" "$mode" "$(grep -vc '^#' "$work/mode.txt")" \
        "$(grep '^cadmeter_exporter_series ' "$work/mode.txt")" >&2
    kill "${pid[mode]}"
    wait "${pid[mode]}" 2>/dev/null || true
done

# Memory that follows the load: the group-mode agent (tree refresh every 5
# samples, its default) before, during and after 4000 more processes.
burst() {
    local name=$1 before during after b=()
    sleep 10
    before=$(rss_kb ${pid[$name]})
    for _ in $(seq 4000); do
        sleep 3600 &
        b+=($!)
    done
    started+=("${b[@]}")
    sleep 15
    during=$(rss_kb ${pid[$name]})
    kill "${b[@]}" 2>/dev/null || true
    wait "${b[@]}" 2>/dev/null || true
    sleep 40
    after=$(rss_kb ${pid[$name]})
    awk -v n="$name" -v b="$before" -v d="$during" -v a="$after" 'BEGIN {
        printf "burst of 4000 processes, %s mode: %.1f MB before, %.1f during, %.1f after (%+.1f MB; target within 10: %s)\n",
            n, b / 1024, d / 1024, a / 1024, (a - b) / 1024, (a - b <= 10240 ? "met" : "NOT met")
    }' >&2
}
burst group
start_agent pid QXC_PROCESSES=pid QXC_MAX_SERIES=10000000
wait_agent pid
sleep 20 # its first tree refreshes have run: the resident size is the steady one
burst pid
