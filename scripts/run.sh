#!/usr/bin/env bash
# Sets up a machine, builds everything and starts the desktop program on a data folder.
# Usage: scripts/run.sh [--data-dir PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build_dir=${KELDRIN_BUILD_DIR:-build}
if [ -x "$build_dir/desktop/keldrin-desktop" ]; then
  exec "$build_dir/desktop/keldrin-desktop" "$@"
fi
echo "Built the core library and its tests. The programs (keldrin-desktop, keldrin-mcp,"
echo "keldrin-browser-helper) come with later work; run scripts/test.sh to exercise what exists."
