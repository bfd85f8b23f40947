#!/usr/bin/env bash
# CI: builds the libFuzzer target fuzz/identify_fuzz with clang, writes its
# seed corpus and fuzzes for a bounded time.  Fails on any crash, failed
# check, leak or timeout, and prints the number of executions.
#
#   bash .ci/fuzz.sh                      120 seconds, build dir build-fuzz/
#   TOLVE_FUZZ_SECONDS=3600 TOLVE_FUZZ_BUILD=DIR bash .ci/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh
need_packages clang libclang-rt-dev cmake

build=${TOLVE_FUZZ_BUILD:-build-fuzz}
seconds=${TOLVE_FUZZ_SECONDS:-120}

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVE_FUZZ=ON -DTOLVE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target identify_fuzz

seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
rm -rf "$seeds"
mkdir -p "$corpus"
bash fuzz/make_seeds.sh "$seeds"

log=$build/fuzz.log
echo "fuzzing for ${seconds}s (log: $log)"
set +e
"$build/fuzz/identify_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds" >"$log" 2>&1 </dev/null
status=$?
set -e

executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
if [ "$status" -ne 0 ]; then
  echo "fuzz FAILED (exit $status); the end of the log:"
  tail -n 60 "$log"
  for artifact in "$build"/crash-* "$build"/leak-* "$build"/timeout-* "$build"/oom-*; do
    [ -f "$artifact" ] || continue
    echo "== $artifact"
    od -A d -t x1 "$artifact" | head -n 40
  done
  exit 1
fi
echo "fuzz: ${executions:-?} executions in ${seconds}s, $(find "$corpus" -type f | wc -l) inputs in the corpus, no failure"
