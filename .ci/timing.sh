#!/usr/bin/env bash
# CI: the tests most exposed to timing and scheduling, run again on the
# build of scripts/test.sh, first under a CPU load of twice the processors
# (busy loops this script starts and stops), then with the whole run pinned
# to two processors.  A verdict that depends on how fast or how busy the
# machine is fails here, not on a user's machine.
#
#   bash .ci/timing.sh                  the build in build/
#   TOLVE_BUILD=DIR bash .ci/timing.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TOLVE_BUILD:-build}
[ -f "$build/CTestTestfile.cmake" ] || {
  echo "timing.sh: no test build in $build (run scripts/test.sh first)" >&2
  exit 2
}
# The threads, signals, pipes, terminals and servers of the programs and
# bindings; the JavaScript tests bring their dependencies' fixture along.
tests='^(batch_|everyday_use$|doc_pipelines$|python_module$|python_consumers$|js_|Engine\.|IdentifyMany\.|PosixPlatform\.)'
processors=$(nproc)

loaders=()
stop_load() {
  [ ${#loaders[@]} -eq 0 ] || kill "${loaders[@]}" 2>/dev/null || true
  wait "${loaders[@]}" 2>/dev/null || true
  loaders=()
}
trap stop_load EXIT

echo "== under a load of $((2 * processors)) busy processes on $processors processors"
for _ in $(seq 1 $((2 * processors))); do
  sh -c 'while :; do :; done' &
  loaders+=($!)
done
ctest --test-dir "$build" --output-on-failure -j "$processors" -R "$tests"
stop_load

if command -v taskset >/dev/null && [ "$processors" -ge 2 ]; then
  echo "== pinned to two processors (taskset -c 0,1)"
  taskset -c 0,1 ctest --test-dir "$build" --output-on-failure -j 2 -R "$tests"
else
  echo "timing.sh: cannot pin to two processors here (taskset, or fewer than two)" >&2
  [ "${CI:-}" != true ] || exit 1
fi
