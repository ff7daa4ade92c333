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
echo "Built the core library, keldrin-mcp ($build_dir/mcp-server/keldrin-mcp) and the tests."
echo "keldrin-desktop and keldrin-browser-helper come with later work; run scripts/test.sh to"
echo "exercise what exists."
