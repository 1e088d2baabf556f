#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demonstration on a simulated
# Mac (scripts/demo.sh). Needs root, like the tests: the simulated Mac is a
# private Linux namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
# The browser client that takes the closing screenshots (the system's Chromium).
(cd build/tests/web/npm && npm ci --no-audit --no-fund --prefer-offline >/dev/null)
exec bash scripts/demo.sh build
