#!/usr/bin/env bash
# Builds the DNS codec fuzzer with clang/libFuzzer in build-fuzz/ and runs it
# for a bounded time from the committed seed corpus.
#   scripts/fuzz.sh              60 seconds
#   FUZZ_SECONDS=600 scripts/fuzz.sh
# New inputs found during the run go to a scratch directory and are thrown
# away; a crashing input is kept as build-fuzz/crash-* and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
cxx="$(command -v clang++-14 || command -v clang++ || true)"
if [[ -z "$cxx" ]]; then
  echo "fuzz.sh: clang++ not found" >&2
  exit 1
fi

cmake -S internal/dns/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
echo "fuzzing the DNS codec for ${seconds}s"
./build-fuzz/dns_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/ "$scratch" internal/dns/fuzz_corpus 2>build-fuzz/fuzz.log || {
  status=$?
  tail -n 60 build-fuzz/fuzz.log >&2
  echo "fuzz.sh: the fuzzer failed (status $status); see build-fuzz/fuzz.log and build-fuzz/crash-*" >&2
  exit 1
}
grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" build-fuzz/fuzz.log || true
echo "fuzz.sh: no failures"
