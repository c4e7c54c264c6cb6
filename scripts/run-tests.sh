#!/usr/bin/env bash
# Installs what is missing, builds everything the tests need and runs every unit test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build=${CORVAN_BUILD_DIR:-$root/build}
# The benchmarks are not part of the tests: a build folder that once had them
# switched on builds without them here.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVAN_BUILD_BENCH=OFF >/dev/null
bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
