#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [[ -x scripts/demo.sh ]]; then
  exec bash scripts/demo.sh
fi
echo "built; the demonstration script (scripts/demo.sh) is not part of this checkout yet"
