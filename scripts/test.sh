#!/usr/bin/env bash
# Sets up a machine, builds everything and runs every test. CI calls this.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir=${KELDRIN_BUILD_DIR:-build}
jobs=${KELDRIN_JOBS:-$(nproc)}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
