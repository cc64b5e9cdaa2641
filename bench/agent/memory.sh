#!/usr/bin/env bash
# The agent's resident and peak memory per extra process: Cadmeter with the
# real collector and libqxc.so, every counter wanted, interval 1 s, read
# after 25 s with no and with 4000 extra idle processes. It runs in a
# private process-id namespace with its own /proc, so that the collector
# sees the benchmark's processes only and not the host's, which come and go
# on a shared machine; each given build folder is measured in turn within
# one run (figures of an older build beside the current one).
#   bench/agent/memory.sh [build-folder ...]     (default: build-bench, built)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" != --inside ]; then
    if [ $# -eq 0 ]; then
        cmake -S . -B build-bench -DBUILD_TESTING=OFF -DSUITE_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build build-bench -j4 --target Cadmeter procsift qxc >/dev/null
        set -- build-bench
    fi
    # As root a namespace of its own; otherwise inside a user namespace.
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --pid --fork --mount-proc "$0" --inside "$@"
    fi
    exec unshare --user --map-root-user --pid --fork --mount-proc "$0" --inside "$@"
fi
shift

agent_memory() { # prints "<VmRSS kB> <VmHWM kB> <processes>"
    QXC_INTERVAL=1000 QXC_SAMPLES=0 QXC_OUTPUT=/dev/null \
        "$1/bin/Cadmeter" "$1/bin/libprocsift.so" "$1/bin/libqxc.so" >/dev/null 2>&1 &
    local agent=$! status
    sleep "${MEMORY_SECONDS:-25}"
    status="$(awk '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2} END {print r, h}' "/proc/$agent/status")"
    status="$status $(ls /proc | grep -c '^[0-9]')"
    kill -TERM "$agent"
    wait "$agent" 2>/dev/null || true
    echo "$status"
}

declare -a rss0 hwm0 procs0 rss4 hwm4 procs4
builds=("$@")
for i in "${!builds[@]}"; do
    read -r rss0[i] hwm0[i] procs0[i] <<<"$(agent_memory "${builds[i]}")"
done
# The sleepers are this script's children, ended by pid (and with the
# namespace when the script ends).
sleepers=()
trap 'kill "${sleepers[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 4000); do
    sleep 3600 &
    sleepers+=($!)
done
for i in "${!builds[@]}"; do
    read -r rss4[i] hwm4[i] procs4[i] <<<"$(agent_memory "${builds[i]}")"
done
echo "Cadmeter with libprocsift and libqxc, every counter wanted, interval 1 s, own process namespace:"
for i in "${!builds[@]}"; do
    extra=$((procs4[i] - procs0[i]))
    echo "  ${builds[i]}: +0 resident ${rss0[i]} kB, peak ${hwm0[i]} kB;" \
        "+${extra} resident ${rss4[i]} kB, peak ${hwm4[i]} kB;" \
        "per extra process resident $(((rss4[i] - rss0[i]) * 1024 / extra)) bytes," \
        "peak $(((hwm4[i] - hwm0[i]) * 1024 / extra)) bytes"
done
