#!/usr/bin/env bash
# Builds the whole suite and passes every test: a plain build, the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a few seconds of libFuzzer for every fuzz target.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${TEST_PACKAGES[@]}"

# The tests get a temporary folder of their own, removed at the end whatever
# happens, so that a run leaves nothing behind and collides with no other.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/cadmeter-suite-tests-XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

jobs=$(nproc)
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
configure_and_build build -DSUITE_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build-asan -DSUITE_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (threaded tests)"
configure_and_build build-tsan -DSUITE_TSAN=ON
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L threads -j "$jobs"

echo "== libFuzzer (brief runs)"
configure_and_build build-fuzz -DSUITE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"

echo "All tests passed."
