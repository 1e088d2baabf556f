#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh                     plain build (g++, libstdc++) in build/, then the fuzzers
#   scripts/test.sh --sanitize address  ASan+UBSan build in build-asan/
#   scripts/test.sh --sanitize thread   TSan build in build-tsan/
#   scripts/test.sh --toolchain libcxx  clang 19 against libc++, a Mac's C++ library, in build-libcxx/
# With --build-only it stops after the build, with --tests-only it runs the
# tests (and fuzzers) of an existing build; .ci/run uses them to overlap passes.
# --no-fuzz leaves the fuzzers out of the plain pass (.ci/run runs them once
# the last build is done).
# NORVALE_JOBS sets the build's and CTest's parallelism (default: the core count).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="" toolchain="" build=1 tests=1 fuzz=1
while (($#)); do
  case "$1" in
    --sanitize) sanitize="${2:?address or thread}"; shift 2 ;;
    --toolchain) toolchain="${2:?libcxx}"; shift 2 ;;
    --build-only) tests=0; shift ;;
    --tests-only) build=0; shift ;;
    --no-fuzz) fuzz=0; shift ;;
    *) echo "test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

case "$sanitize" in
  "") dir=build ;;
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "test.sh: unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac
case "$toolchain" in
  "") ;;
  libcxx) dir=build-libcxx ;;
  *) echo "test.sh: unknown toolchain: $toolchain (libcxx)" >&2; exit 2 ;;
esac
if [[ -n "$sanitize" && -n "$toolchain" ]]; then
  echo "test.sh: --sanitize and --toolchain are separate passes" >&2
  exit 2
fi

jobs="${NORVALE_JOBS:-$(nproc)}"

if ((build)); then
  bash scripts/install-deps.sh
  # Line tables rather than full debug information in every pass: stack
  # traces keep file and line, and the compiler does a third less work.
  args=(-DNORVALE_SANITIZE="$sanitize" -DNORVALE_BUILD_BENCH=ON
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  if [[ -n "$sanitize" ]]; then
    # Sanitizer passes only run the tests: no benchmarks, and -O1, the level
    # the sanitizers are usually run at: instrumented code at -O2 takes a
    # third longer to compile for little gain in the tests.
    args=(-DNORVALE_SANITIZE="$sanitize" -DNORVALE_BUILD_BENCH=OFF
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  fi
  if [[ "$toolchain" == libcxx ]]; then
    # Google Benchmark has no libc++ build in Debian: no benchmarks here.
    args=(-DNORVALE_LIBCXX=ON -DNORVALE_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-19
          -DCMAKE_CXX_COMPILER=clang++-19 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  fi
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
fi
((tests)) || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Under a sanitizer, tests that run none of the suite's programs add nothing:
# the simulated Mac's own tests (Python only), the installer's test (shell
# scripts with stand-in programs) and the private-checkout test (those tests
# again, plus a control tool that ctl_e2e_status already runs).
exclude=()
if [[ -n "$sanitize" ]]; then
  exclude=(-E '^(sim_formats|sim_launchd|sim_simlib|sim_isolation|demo_install|private_checkout)$')
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "${exclude[@]}"

# The fuzzers run for a short, bounded time on the plain pass.
if [[ -z "$sanitize" && -z "$toolchain" ]] && ((fuzz)); then
  bash scripts/fuzz.sh
fi
