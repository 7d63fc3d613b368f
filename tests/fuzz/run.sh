#!/usr/bin/env bash
# Runs the libFuzzer targets of a build made with TAVRIN_L2_BUILD_FUZZERS=ON and clang.
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
#
# Each target first replays its seed corpus and kept regressions, then fuzzes for the
# given time. New inputs go to BUILD_DIR/fuzz-corpus/<target> (the checked-in corpus
# is only read), crash inputs to BUILD_DIR/fuzz-artifacts/<target>/. A crash fails the
# run; keep its input as tests/fuzz/regressions/<target>/<name> once it is fixed.
set -euo pipefail

build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(groundtruth index index_file)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Any sanitizer report ends the run (UBSan's with a stack trace); leaks count too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
declare -A max_len=([groundtruth]=4096 [index]=16384 [index_file]=16384)
# The readers must never ask for much, whatever a header says (the index file reader
# allocates what the file's own size vouches for). A failing index build may first
# allocate, and never touch, an array sized by two negative counts multiplied (up to
# 8 GiB) before the next allocation refuses; the RSS limit still catches any memory
# that is really used.
declare -A malloc_limit=([groundtruth]=2048 [index]=16384 [index_file]=2048)

for target in "${targets[@]}"; do
  exe="$build/tests/fuzz/fuzz_$target"
  if [ ! -x "$exe" ]; then
    echo "no libFuzzer binary $exe (configure with clang and TAVRIN_L2_BUILD_FUZZERS=ON)" >&2
    exit 1
  fi
  work="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$target: ${seconds}s"
  # -timeout: one input taking seconds is a hang. Threads between parallel regions
  # sleep rather than spin: on a busy machine a spinning team starves the fuzzer.
  OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive "$exe" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb="${malloc_limit[$target]}" \
    -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$work" "$here/corpus/$target" "$here/regressions/$target" 2>&1 |
    # Progress lines and the closing dictionary suggestions only bury the figures.
    awk '/^###### Recommended dictionary/ {skip = 1}
         !skip && !/^#[0-9]+[ \t]+(NEW|REDUCE|pulse)/ {print}
         /^###### End of recommended dictionary/ {skip = 0}' || {
      echo "fuzz_$target failed: inputs kept in $artifacts" >&2
      exit 1
    }
done
