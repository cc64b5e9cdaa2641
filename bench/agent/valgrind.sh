#!/usr/bin/env bash
# Cadmeter with the Linux collector and the communications library under
# valgrind memcheck: every counter wanted, DC_WAITTIME 0, a few hundred
# samples. Reports invalid accesses, uses of uninitialised values and what
# is lost at exit. Usage: bench/agent/valgrind.sh [samples]
set -euo pipefail
cd "$(dirname "$0")/../.."
samples=${1:-300}
cmake -S . -B build-valgrind -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-valgrind -j4 --target Cadmeter procsift qxc >/dev/null
log=$(mktemp /tmp/cadmeter-valgrind.XXXXXX)
cd build-valgrind/bin
start=$(date +%s)
QXC_INTERVAL=0 QXC_SAMPLES=$samples QXC_COUNTERS=all QXC_OUTPUT=/dev/null \
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --track-origins=yes --error-exitcode=3 --log-file="$log" \
    ./Cadmeter libprocsift.so libqxc.so >/dev/null 2>&1 || status=$?
end=$(date +%s)
echo "samples: $samples, wall time: $((end - start)) s, exit status: ${status:-0}"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|in use at exit" "$log" || true
grep -E "Invalid (read|write|free)|uninitialised|Conditional jump" "$log" | sort | uniq -c | head -20 || true
echo "full log: $log"
