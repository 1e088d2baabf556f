#!/usr/bin/env bash
# The demonstration: installs the built suite on a fresh simulated Mac and
# shows it at work (see tests/demo/story.py for the steps). Needs a build:
# scripts/run.sh builds first and then runs this.
#
#   bash scripts/demo.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
for p in norvale-dns-bridge norvale-watchdog norvale-repair norvale-ctl norvale-ledger norvale-report; do
  if [[ ! -x "$build/cmd/$p/$p" ]]; then
    echo "demo: $build/cmd/$p/$p is not built; run: bash scripts/run.sh" >&2
    exit 1
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "demo: the simulated Mac needs root (it creates namespaces); run it with sudo" >&2
  exit 1
fi

echo "Norvale demonstration on a simulated Mac (private namespace; nothing on this machine changes)"
exec sim/run -- /usr/bin/python3 tests/demo/story.py --build "$PWD/$build"
