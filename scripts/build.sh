#!/usr/bin/env bash
# Configures (once) and builds the whole project into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KELDRIN_BUILD_DIR:-build}
jobs=${KELDRIN_JOBS:-$(nproc)}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir" -j "$jobs"
