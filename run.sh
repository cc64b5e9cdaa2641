#!/usr/bin/env bash
# The main job: builds what is missing, then runs the sampling agent with the
# Linux collector and the suite's communications library, printing the counter
# tree and a few samples to the terminal.
set -euo pipefail
. "$(dirname "$0")/scripts/setting_paths.sh"
absolute_setting_paths
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${RUN_PACKAGES[@]}"

echo "Building (log in build-run/build.log)..."
mkdir -p build-run
if ! { cmake -S . -B build-run -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build-run -j "$(nproc)"; } >build-run/build.log 2>&1; then
    tail -n 40 build-run/build.log
    echo "Build failed; the whole log is in build-run/build.log" >&2
    exit 1
fi
cd build-run/bin
# The communications library's settings: see the README.
export QXC_INTERVAL=${QXC_INTERVAL:-1000}
export QXC_SAMPLES=${QXC_SAMPLES:-3}
exec ./Cadmeter libprocsift.so libqxc.so
