#!/usr/bin/env bash
# Cost of a small document that appends to one variable 2,000 times (under
# 1 KB, with entities), against two baselines measured in the same run: the
# document appending once, and the same document whose 2,000 elements are
# options stored nowhere (what the parser's entity expansion costs by
# itself).  Each is checked with serviceconfig-check (start, load, and the
# second reading): seconds, peak resident memory and their ratios, in a
# Release build and under AddressSanitizer.
# Usage: bench/config/appends.sh [plain|asan]...   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(plain asan)
work=$(mktemp -d "${TMPDIR:-/tmp}/appends-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

value=$(printf 'a%.0s' $(seq 290))
document() { # directory, references to the entity of 2000 elements (or one), element
    mkdir -p "$1"
    cat >"$1/serviceconfig.xml" <<DOC
<!DOCTYPE AgentControllerConfiguration [
<!ENTITY v "<${3:-Variable} name=&#34;LIBS&#34; type=&#34;t&#34; value=&#34;/opt/lib/$value&#34;/>">
<!ENTITY t "&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;"> <!ENTITY h "&t;&t;&t;&t;&t;&t;&t;&t;&t;&t;">
<!ENTITY k "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">]>
<AgentControllerConfiguration><${4:-AgentControllerEnvironment}>$2</${4:-AgentControllerEnvironment}></AgentControllerConfiguration>
DOC
}
document "$work/many" '&k;&k;'
document "$work/one" '&v;'
document "$work/inert" '&k;&k;' Option Hosts

# Seconds and peak kilobytes of one check, the best of three runs.
measure() { # tool, directory
    local best_s= best_k=
    for _ in 1 2 3; do
        /usr/bin/time -f '%e %M' -o "$work/time" "$1" "$2" >/dev/null 2>&1 || true
        read -r s k <"$work/time"
        if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
        if [ -z "$best_k" ] || [ "$k" -lt "$best_k" ]; then best_k=$k; fi
    done
    echo "$best_s $best_k"
}

for build in "${builds[@]}"; do
    case $build in
    plain) dir=build-bench; options=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) dir=build-asan; options=(-DSUITE_SANITIZE=ON) ;; # the build ./test.sh makes
    *) echo "unknown build: $build" >&2; exit 2 ;;
    esac
    cmake -S . -B "$dir" -DBUILD_TESTING=ON "${options[@]}" >/dev/null
    cmake --build "$dir" -j4 --target serviceconfig-check >/dev/null
    tool=$dir/bin/serviceconfig-check
    read -r one_s one_k < <(ASAN_OPTIONS=detect_leaks=0 measure "$tool" "$work/one")
    read -r many_s many_k < <(ASAN_OPTIONS=detect_leaks=0 measure "$tool" "$work/many")
    read -r inert_s inert_k < <(ASAN_OPTIONS=detect_leaks=0 measure "$tool" "$work/inert")
    echo "== $build: 2000 appends to one variable ($(wc -c <"$work/many/serviceconfig.xml") bytes)"
    echo "  one append:   ${one_s} s, ${one_k} KB"
    echo "  2000 appends: ${many_s} s, ${many_k} KB"
    echo "  2000 options stored nowhere: ${inert_s} s, ${inert_k} KB"
    awk -v a="$many_s" -v b="$one_s" -v c="$many_k" -v d="$one_k" -v e="$inert_s" -v f="$inert_k" \
        'BEGIN { printf "  ratio to one append: time %.1f, memory %.2f\n", (b > 0 ? a / b : 0), c / d;
                 printf "  ratio to the inert options: time %.2f, memory %.2f\n", (e > 0 ? a / e : 0), c / f }'
done
