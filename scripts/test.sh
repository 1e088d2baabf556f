#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh                    plain build in build/
#   scripts/test.sh --sanitize address ASan+UBSan build in build-asan/
#   scripts/test.sh --sanitize thread  TSan build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [[ "${1:-}" == "--sanitize" ]]; then
  sanitize="${2:?address or thread}"
fi

bash scripts/install-deps.sh

case "$sanitize" in
  "") dir=build ;;
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac

jobs=$(nproc)
# Sanitizer passes only run the tests; they skip building the benchmarks.
bench=ON
if [[ -n "$sanitize" ]]; then bench=OFF; fi
cmake -S . -B "$dir" -G Ninja -DNORVALE_SANITIZE="$sanitize" -DNORVALE_BUILD_BENCH="$bench" >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300

# The codec fuzzer runs for a short, bounded time on the plain pass.
if [[ -z "$sanitize" && -x scripts/fuzz.sh ]]; then
  bash scripts/fuzz.sh
fi
