#!/usr/bin/env bash
# Benchmarks the DNS bridge against a local HTTP/2 DoH upstream: dnsperf over
# UDP at 1, 32 and 256 queries in flight, then the overload scenario (a
# stalled upstream under 50,000 qps, then its recovery). Not a test.
#
#   bench/bridge/run.sh [--build DIR] [--bridge PATH] [bench.py options]
#
# --build DIR     build directory holding the bridge (default: build)
# --bridge PATH   bridge binary (default: DIR/cmd/norvale-dns-bridge/norvale-dns-bridge);
#                 give an ASan build's binary to check the overload for leaks
# --also PATH     another bridge binary (repeatable) whose steady-load rows are
#                 measured in turn with the first, for before/after comparisons
# --rounds N      repeat the steady-load runs of every binary N times
# --instructions  user-space instructions per query of every binary under
#                 callgrind (needs valgrind): a figure the machine's load does not move
# --duration S    seconds per dnsperf run (default 10)
# --inflight L    comma-separated in-flight levels (default 1,32,256)
# --overload-qps N, --stall S, --after S   overload shape (50000, 20, 5)
# --skip-load, --skip-overload, --no-pin, --keep
# --reference     also measure the upstream's own capacity (h2load, one
#                 connection) and run the same load against dnsdist acting as a
#                 UDP-to-DoH forwarder on the bridge's cores, for side-by-side rows
# --perf-out FILE [--perf-at N]   perf profile of the bridge during the run at N in
#                 flight (0: the stalled-upstream phase); BENCH_CALLGRAPH=dwarf in the
#                 environment for full stacks through libcurl and OpenSSL
#
# Runs inside a simulated Mac (sim/run): a private loopback where ports are
# free and a system CA store that trusts the upstream's test certificate.
# Needs dnsdist, dnsperf, taskset, ss (Debian: dnsdist, dnsperf, util-linux,
# iproute2).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

build="$root/build"
bridge=""
rest=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --bridge) bridge="$(realpath "$2")"; shift 2 ;;
    --also) rest+=(--also "$(realpath "$2")"); shift 2 ;;
    *) rest+=("$1"); shift ;;
  esac
done
bridge="${bridge:-$build/cmd/norvale-dns-bridge/norvale-dns-bridge}"
if [[ ! -x "$bridge" ]]; then
  echo "run.sh: no bridge binary at $bridge (build it first: cmake --build $build --target norvale-dns-bridge)" >&2
  exit 1
fi
for tool in dnsdist dnsperf taskset ss; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done

if [[ -z "${SIM_STATE:-}" ]]; then
  exec "$root/sim/run" -- /usr/bin/python3 "$here/bench.py" --bridge "$bridge" --sim-dir "$root/sim" "${rest[@]}"
fi
exec /usr/bin/python3 "$here/bench.py" --bridge "$bridge" --sim-dir "$root/sim" "${rest[@]}"
