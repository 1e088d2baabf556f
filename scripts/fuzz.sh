#!/usr/bin/env bash
# Builds the fuzzers with clang/libFuzzer/libc++ and runs them side by side
# for a bounded time from their seeds:
#   dns     the DNS codec (build-fuzz/, seeds in internal/dns/fuzz_corpus)
#   ledger  the ledger line reader (build-fuzz-ledger/, seed lines written by
#           the library's own encoder at each run)
#   report  the reporting server's request handling, event checks and store
#           (build-fuzz-report/, seeds in internal/report/fuzz/corpus)
#   codec   the chain block codec (built beside the report fuzzer, its log
#           build-fuzz-report/codec.log, seeds in internal/report/fuzz/codec_corpus)
#   scripts/fuzz.sh                    all four, 60 seconds each
#   FUZZ_SECONDS=600 scripts/fuzz.sh ledger
#   scripts/fuzz.sh --build-only       build them and stop
#   scripts/fuzz.sh --runs-only        run builds made before, without building
# New inputs found during a run go to a scratch directory and are thrown
# away; a crashing input is kept as <build dir>/crash-* and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build=1 runs=1 targets=()
for arg in "$@"; do
  case "$arg" in
    --build-only) runs=0 ;;
    --runs-only) build=0 ;;
    *) targets+=("$arg") ;;
  esac
done
if ((${#targets[@]} == 0)); then targets=(dns ledger report codec); fi

# clang 19: of the clangs Debian 12 ships, the first whose libc++ has every
# library feature the ledger code uses (std::stop_token).
cxx="$(command -v clang++-19 || true)"
if [[ -z "$cxx" ]]; then
  echo "fuzz.sh: clang++-19 not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# run NAME BUILD_DIR BINARY SEED_DIR [LOG]: one bounded run, its log in
# BUILD_DIR (fuzz.log unless named).
run() {
  local name="$1" dir="$2" bin="$3" seeds="$4" log="${5:-$2/fuzz.log}"
  mkdir -p "$scratch/$name"
  "$dir/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$scratch/$name" "$seeds" 2>"$log"
}

# build NAME SOURCE_DIR BUILD_DIR [cmake options...]: configure and build one
# fuzzer, quietly unless it fails.
build() {
  local name="$1" src="$2" dir="$3"
  shift 3
  if ! cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$scratch/$name.build" 2>&1 ||
    ! cmake --build "$dir" >>"$scratch/$name.build" 2>&1; then
    tail -n 40 "$scratch/$name.build" >&2
    echo "fuzz.sh: the $name fuzzer did not build" >&2
    exit 1
  fi
}

# Everything is built before any fuzzer starts, so a failed build never
# leaves a fuzzer running behind the script's exit.
for t in "${targets[@]}"; do
  ((build)) || break
  case "$t" in
    dns) build dns internal/dns/fuzz build-fuzz ;;
    ledger) build ledger internal/compliance/fuzz build-fuzz-ledger ;;
    # On the system's C++ library: Debian's libFuzzer runtime is built on it,
    # and the server's sources need no libc++ check here.
    report | codec) build "$t" internal/report/fuzz build-fuzz-report -DCMAKE_C_COMPILER="${cxx/clang++/clang}" ;;
    *)
      echo "fuzz.sh: unknown target $t (dns, ledger, report or codec)" >&2
      exit 2
      ;;
  esac
done

((runs)) || exit 0
pids=()
for t in "${targets[@]}"; do
  case "$t" in
    dns)
      echo "fuzzing the DNS codec for ${seconds}s"
      run dns build-fuzz dns_fuzzer internal/dns/fuzz_corpus &
      pids+=("$!:dns:build-fuzz")
      ;;
    ledger)
      mkdir -p "$scratch/seeds"
      ./build-fuzz-ledger/ledger_seeds "$scratch/seeds" >/dev/null
      echo "fuzzing the ledger line reader for ${seconds}s"
      run ledger build-fuzz-ledger ledger_line_fuzzer "$scratch/seeds" &
      pids+=("$!:ledger:build-fuzz-ledger")
      ;;
    report)
      echo "fuzzing the reporting server's requests for ${seconds}s"
      run report build-fuzz-report report_fuzzer internal/report/fuzz/corpus &
      pids+=("$!:report:build-fuzz-report")
      ;;
    codec)
      echo "fuzzing the chain block codec for ${seconds}s"
      run codec build-fuzz-report codec_fuzzer internal/report/fuzz/codec_corpus \
        build-fuzz-report/codec.log &
      pids+=("$!:codec:build-fuzz-report:build-fuzz-report/codec.log")
      ;;
  esac
done

failed=0
for entry in "${pids[@]}"; do
  IFS=: read -r pid name dir log <<<"$entry"
  log="${log:-$dir/fuzz.log}"
  if wait "$pid"; then
    echo "$name: $(grep -E "^#[0-9]+.*DONE" "$log" | tail -n 1)"
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log" | sed "s/^/$name: /"
  else
    failed=1
    tail -n 60 "$log" >&2
    echo "fuzz.sh: the $name fuzzer failed; see $log and $dir/crash-*" >&2
  fi
done
if ((failed)); then exit 1; fi
echo "fuzz.sh: no failures"
